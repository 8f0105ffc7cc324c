/*
 * Turns what a page action caused besides its own result into answer fields, and checks a bug
 * report against those effects. AddEffectFields writes the folded refusal and dialog lists, the
 * closed tabs and one notice into a result being built; the json::Object overload reuses that raw
 * text. CheckBugReport reads the unfolded effects of the last action and matches the report's text
 * against every refused URL, its path and every dialog message.
 */
#include "proxy/mcp/effects.h"

#include <fmt/format.h>

#include "proxy/base/quote.h"
#include "proxy/browser/protocol.h"

namespace qv::mcp {

namespace {

// The path of `url` ("" when it has none worth naming).
std::string_view PathOf(std::string_view url) {
  // A URL without "://" counts as having no path, so only its full text can match a report.
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const size_t start = url.find('/', scheme + 3);
  if (start == std::string_view::npos) return "";
  std::string_view path = url.substr(start, url.find_first_of("?#", start) - start);
  // A bare "/" is dropped, since it would match nearly any report text.
  return path.size() > 1 ? path : "";
}

bool Names(std::string_view text, std::string_view part) {
  // An empty part never matches, so an empty path or dialog message cannot mark a report. The
  // search is case-sensitive.
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

void AddEffectFields(RawFields& fields, const browser::ActionEffects& e) {
  if (e.empty()) return;
  // The lists and their "_more" counts come from the folded copy; the closed tabs and the notice
  // read the full effects.
  const browser::ActionEffects shown = browser::FoldEffects(e);
  if (!shown.refused_requests.empty()) {
    fields["refused_requests"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const browser::RefusedRequest& r : shown.refused_requests) browser::WriteJSON(w, r);
      w.EndArray();
    });
  }
  if (shown.refused_requests_more > 0) {
    fields["refused_requests_more"] = std::to_string(shown.refused_requests_more);
  }
  if (!shown.dismissed_dialogs.empty()) {
    fields["dismissed_dialogs"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const browser::DismissedDialog& d : shown.dismissed_dialogs) browser::WriteJSON(w, d);
      w.EndArray();
    });
  }
  if (shown.dismissed_dialogs_more > 0) {
    fields["dismissed_dialogs_more"] = std::to_string(shown.dismissed_dialogs_more);
  }
  if (!e.closed_tabs.empty()) {
    fields["closed_tabs"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const std::string& url : e.closed_tabs) w.String(url);
      w.EndArray();
    });
  }
  // The notice is always added once the effects are not empty, even when every list above was left
  // out.
  fields["notice"] = EncodeJSON([&](json::Writer& w) { w.String(browser::EffectsNotice(e)); });
}

void AddEffectFields(json::Object& m, const browser::ActionEffects& e) {
  RawFields fields;
  AddEffectFields(fields, e);
  // Each raw field is parsed back into a value; a field whose text does not parse is skipped.
  for (auto& [key, text] : fields) {
    Result<json::Value> v = json::Parse(text);
    if (v) m[key] = std::move(*v);
  }
}

BugReportCheck CheckBugReport(const browser::ActionEffects& last, std::string_view last_tool,
                              std::string_view description, std::string_view steps) {
  BugReportCheck c;
  // No effects: an empty warning and about_effect false, so the report is filed with nothing
  // added.
  if (last.empty()) return c;
  const std::string tool = last_tool.empty() ? "action" : std::string(last_tool);
  c.warning = fmt::format("The last action on this page ({}) had this happen: {}", tool,
                          browser::EffectsNotice(last));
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
