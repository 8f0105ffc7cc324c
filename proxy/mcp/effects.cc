#include "proxy/mcp/effects.h"

#include <fmt/format.h>

#include "proxy/base/quote.h"

namespace qv::mcp {

namespace {

std::string WhyRefused(const browser::RefusedRequest& r) {
  if (r.policy == "nav_scope") {
    return fmt::format("it leaves the session's target scope {}", Quote(r.pattern));
  }
  return fmt::format("it matched the sensitive area {}", Quote(r.pattern));
}

std::string DialogLine(const browser::DismissedDialog& d) {
  if (d.armed) {
    return fmt::format(
        "A {} dialog {} was dismissed, as chrome.dialog armed it; the page went on as if it was "
        "cancelled.",
        d.type, Quote(d.message));
  }
  return fmt::format(
      "A {} dialog {} was dismissed automatically, because no chrome.dialog was armed before "
      "this action: the page went on as if it was cancelled, so what accepting it does did not "
      "happen. That is how this session answers dialogs, not a defect of the app; to go on, call "
      "chrome.dialog with action=accept and repeat the action.",
      d.type, Quote(d.message));
}

// The path of `url` ("" when it has none worth naming).
std::string_view PathOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const size_t start = url.find('/', scheme + 3);
  if (start == std::string_view::npos) return "";
  std::string_view path = url.substr(start, url.find_first_of("?#", start) - start);
  return path.size() > 1 ? path : "";
}

bool Names(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

std::string EffectsNotice(const browser::ActionEffects& e) {
  std::string out;
  for (const browser::RefusedRequest& r : e.refused_requests) {
    if (!out.empty()) out += ' ';
    out += fmt::format(
        "{} {} was refused by this session's policy ({}), not a defect of the app: the request "
        "never reached the server, so whatever the page shows about it (an error, a change that "
        "did not happen) comes from that refusal. Do not report it as a bug.",
        r.method, r.url, WhyRefused(r));
  }
  for (const browser::DismissedDialog& d : e.dismissed_dialogs) {
    if (!out.empty()) out += ' ';
    out += DialogLine(d);
  }
  return out;
}

void AddEffectFields(RawFields& fields, const browser::ActionEffects& e) {
  if (e.empty()) return;
  if (!e.refused_requests.empty()) {
    fields["refused_requests"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const browser::RefusedRequest& r : e.refused_requests) browser::WriteJSON(w, r);
      w.EndArray();
    });
  }
  if (!e.dismissed_dialogs.empty()) {
    fields["dismissed_dialogs"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const browser::DismissedDialog& d : e.dismissed_dialogs) browser::WriteJSON(w, d);
      w.EndArray();
    });
  }
  fields["notice"] = EncodeJSON([&](json::Writer& w) { w.String(EffectsNotice(e)); });
}

void AddEffectFields(json::Object& m, const browser::ActionEffects& e) {
  RawFields fields;
  AddEffectFields(fields, e);
  for (auto& [key, text] : fields) {
    Result<json::Value> v = json::Parse(text);
    if (v) m[key] = std::move(*v);
  }
}

BugReportCheck CheckBugReport(const browser::ActionEffects& last, std::string_view last_tool,
                              std::string_view description, std::string_view steps) {
  BugReportCheck c;
  if (last.empty()) return c;
  const std::string tool = last_tool.empty() ? "action" : std::string(last_tool);
  c.warning = fmt::format("The last action on this page ({}) had this happen: {}", tool,
                          EffectsNotice(last));
  auto named = [&](std::string_view part) {
    return Names(description, part) || Names(steps, part);
  };
  for (const browser::RefusedRequest& r : last.refused_requests) {
    if (named(r.url) || named(PathOf(r.url))) c.about_effect = true;
  }
  for (const browser::DismissedDialog& d : last.dismissed_dialogs) {
    if (named(d.message)) c.about_effect = true;
  }
  if (c.about_effect) {
    c.warning +=
        " This report names that refusal or dialog, so it was not filed: it describes what the "
        "session did, not the app. File it only for what the app does wrong on its own.";
  } else {
    c.warning +=
        " The bug was filed; if it only describes that refusal or dialog, it is no defect of the "
        "app.";
  }
  return c;
}

}  // namespace qv::mcp
