/*
 * Builds and reads the worker protocol's lines and shapes what an answer tells the agent. Requests
 * and responses are written as one compact JSON object and a line feed. They are parsed back into
 * Request and Response, with "params" and "data" kept only when the line has them. CutShownText
 * bounds each address and message, FoldEffects trims each effect list to kShownEffects and counts
 * the rest, and EffectsNotice turns effects into sentences. CutToEncoded and CutEvaluateResult
 * keep an evaluation's JSON under a byte bound.
 */
#include "proxy/browser/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "proxy/base/quote.h"
#include "proxy/base/utf8.h"

namespace qv::browser {
namespace {

// A missing key gives nullopt, while an explicit null stays a present null value, as the response
// test with "data":null shows.
std::optional<json::Value> OptionalMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr) return std::nullopt;
  return *m;
}

std::string WhyRefused(const RefusedRequest& r) {
  // Only the "nav_scope" policy gets the scope wording; every other policy is told as a
  // sensitive-area match.
  if (r.policy == "nav_scope") {
    return fmt::format("it leaves the session's target scope {}", Quote(r.pattern));
  }
  return fmt::format("it matched the sensitive area {}", Quote(r.pattern));
}

std::string DialogLine(const DismissedDialog& d) {
  // An armed dismissal was asked for and needs no advice; an unarmed one tells the agent how to
  // reach the accepting path.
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

}  // namespace

int64_t TypingWaitMs(int64_t wait_ms, std::string_view text, double delay_ms) {
  // Written as a negated comparison, so zero, negative and NaN delays all mean the text is filled
  // at once.
  if (!(delay_ms > 0)) return wait_ms;
  // Capping the delay keeps the product finite: with a delay of 1e308 each key counts 60100 ms,
  // and the total still stops at kMaxTypingMs.
  const double per_key = std::min(delay_ms, 60000.0) + static_cast<double>(kTypingKeyMarginMs);
  // Counts characters, not bytes: "héllo" is 5 keys, so with delay 20 the wait grows by 5 × 120 =
  // 600 ms.
  const double keys = static_cast<double>(RuneCount(text)) * per_key;
  // The cap is applied while the value is still a double, so the conversion to int64_t stays in
  // range.
  return wait_ms + static_cast<int64_t>(std::min<double>(keys, kMaxTypingMs));
}

std::string SessionLostNotice(std::string_view why) {
  return fmt::format("Quorvalent: {}: {}; the next chrome.navigate opens a fresh browser", why,
                     kSessionResetNote);
}

std::string DialogRefusedAfterLoss(std::string_view why) {
  return fmt::format(
      "dialog: not armed: {}: {}, and no page is open for a dialog to come from. Call "
      "chrome.navigate (and sign in again where the site needs it), then arm the dialog again.",
      why, kSessionResetNote);
}

std::string EncodeRequestLine(std::string_view id, std::string_view method,
                              std::string_view params_json) {
  json::Writer w;
  // params_json goes into the line as given, so the caller must pass valid JSON text.
  w.BeginObject().Field("id", id).Field("method", method).Key("params").Raw(params_json);
  w.EndObject();
  std::string line = w.Take();
  // String fields are escaped (a newline in an error becomes \n), so this line feed is the only
  // one and ends the record.
  line.push_back('\n');
  return line;
}

std::string EncodeResponseLine(std::string_view id, std::string_view data_json,
                               std::string_view error) {
  json::Writer w;
  w.BeginObject().Field("id", id);
  // Leaving out empty parts lets the reader tell an absent "data" from one sent as null.
  if (!data_json.empty()) w.Key("data").Raw(data_json);
  if (!error.empty()) w.Field("error", error);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

Result<Request> ParseRequestLine(std::string_view line) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return std::unexpected(v.error());
  Request req;
  json::RecordReader rd(*v, "workerRequest");
  rd.Get("id", &req.id);
  rd.Get("method", &req.method);
  // id and method are both read before one status check; params are looked at only when that check
  // passes.
  if (Status st = rd.status(); !st) return std::unexpected(st.error());
  req.params = OptionalMember(*v, "params");
  return req;
}

Result<Response> ParseResponseLine(std::string_view line) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return std::unexpected(v.error());
  Response resp;
  json::RecordReader rd(*v, "supervisorResponse");
  rd.Get("id", &resp.id);
  rd.Get("error", &resp.error);
  if (Status st = rd.status(); !st) return std::unexpected(st.error());
  // An absent "error" leaves the string empty, which means the method succeeded.
  resp.data = OptionalMember(*v, "data");
  return resp;
}

std::string CutShownText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // A text the browser pipe cut already ends with the same marker, which
  // names the size the page wrote: that one stays.
  constexpr std::string_view kOpen = " \u2026 [cut: ";
  constexpr std::string_view kClose = " bytes in all]";
  // Example: a 9000-byte address with max 8192 becomes its first 8192 bytes (fewer if that would
  // split a character) and " … [cut: 9000 bytes in all]".
  std::string marker = fmt::format("{}{}{}", kOpen, text.size(), kClose);
  // The marker must sit in the last 64 bytes and close the text, so only a marker at the end is
  // reused, keeping the size the page first wrote.
  if (const size_t at = text.rfind(kOpen);
      at != std::string_view::npos && text.ends_with(kClose) && text.size() - at <= 64) {
    marker = std::string(text.substr(at));
  }
  // The marker is appended after the cut, so the result can exceed `max` by the marker's length.
  std::string out(CutUTF8(text, max));
  out += marker;
  return out;
}

std::string EffectsNotice(const ActionEffects& e) {
  std::string out;
  auto add = [&](std::string_view sentence) {
    if (!out.empty()) out += ' ';
    out += sentence;
  };
  // Requests refused by one rule are one story; the first tells it.
  std::vector<bool> told(e.refused_requests.size(), false);
  for (size_t i = 0; i < e.refused_requests.size(); ++i) {
    if (told[i]) continue;
    const RefusedRequest& r = e.refused_requests[i];
    size_t alike = 0;
    for (size_t j = i + 1; j < e.refused_requests.size(); ++j) {
      const RefusedRequest& o = e.refused_requests[j];
      if (!told[j] && o.method == r.method && o.policy == r.policy && o.pattern == r.pattern) {
        told[j] = true;
        ++alike;
      }
    }
    add(fmt::format(
        "{} {} was refused by this session's policy ({}), not a defect of the app: the request "
        "never reached the server, so whatever the page shows about it (an error, a change that "
        "did not happen) comes from that refusal. Do not report it as a bug.",
        r.method, CutShownText(r.url), WhyRefused(r)));
    // Singular and plural are chosen from the count: 1 gives "1 more POST request was".
    if (alike > 0) {
      add(fmt::format("{} more {} request{} refused the same way, like the first.", alike, r.method,
                      alike == 1 ? " was" : "s were"));
    }
  }
  // This count carries what FoldEffects dropped from the list, so the notice still mentions those
  // requests.
  if (e.refused_requests_more > 0) {
    add(fmt::format("{} more refused request{} of this action are not listed.",
                    e.refused_requests_more, e.refused_requests_more == 1 ? "" : "s"));
  }
  std::vector<bool> said(e.dismissed_dialogs.size(), false);
  for (size_t i = 0; i < e.dismissed_dialogs.size(); ++i) {
    if (said[i]) continue;
    // Copied, not referenced, so its message can be cut without touching `e`.
    DismissedDialog d = e.dismissed_dialogs[i];
    size_t alike = 0;
    for (size_t j = i + 1; j < e.dismissed_dialogs.size(); ++j) {
      const DismissedDialog& o = e.dismissed_dialogs[j];
      // Dialogs are grouped by type and armed only; the messages of the later ones are not shown.
      if (!said[j] && o.type == d.type && o.armed == d.armed) {
        said[j] = true;
        ++alike;
      }
    }
    d.message = CutShownText(d.message);
    add(DialogLine(d));
    if (alike > 0) {
      add(fmt::format("{} more {} dialog{} dismissed the same way, like the first.", alike, d.type,
                      alike == 1 ? " was" : "s were"));
    }
  }
  if (e.dismissed_dialogs_more > 0) {
    add(fmt::format("{} more dismissed dialog{} of this action are not listed.",
                    e.dismissed_dialogs_more, e.dismissed_dialogs_more == 1 ? "" : "s"));
  }
  // Each closed tab gets its own sentence; tabs are not grouped.
  for (const std::string& url : e.closed_tabs) {
    if (!out.empty()) out += ' ';
    out += fmt::format(
        "The oldest tab the page had opened ({}) was closed by Quorvalent, which keeps at most "
        "{} such tabs open in a session; the page sees it as closed by the user.",
        url, kMaxOpenTabs);
  }
  return out;
}

std::string_view CutToEncoded(std::string_view text, size_t max_encoded) {
  // The budget starts at no more than the text itself, since encoding never makes text shorter.
  size_t budget = std::min(text.size(), max_encoded);
  std::string_view cut = CutUTF8(text, budget);
  for (size_t grown = json::Encode(json::Value(cut)).size(); grown > max_encoded && budget > 0;
       grown = json::Encode(json::Value(cut)).size()) {
    // Shrinks in proportion to the overshoot, then takes 16 more off as margin. Example: 1000
    // quote characters with max 1000 encode to 2002 bytes, so the budget becomes 499 - 16 = 483,
    // which encodes to 968.
    budget = budget * max_encoded / grown;
    // Reaching 0 ends the loop with an empty cut.
    budget = budget > 16 ? budget - 16 : 0;
    cut = CutUTF8(text, budget);
  }
  return cut;
}

void CutEvaluateResult(EvaluateResult& r, size_t max_encoded) {
  // A positive result_bytes means the result was already cut; cutting again would overwrite the
  // size first recorded.
  if (r.result_bytes > 0) return;
  std::string encoded = json::Encode(r.result);
  if (encoded.size() <= max_encoded) return;
  const bool is_string = r.result.is_string();
  // A non-string value is cut as its JSON text and becomes a string; result_json tells the reader
  // that the string holds JSON.
  std::string text = is_string ? r.result.as_string() : std::move(encoded);
  // The full size of that text, taken before the cut.
  r.result_bytes = static_cast<int64_t>(text.size());
  r.result_json = !is_string;
  r.result = json::Value(std::string(CutToEncoded(text, max_encoded)));
}

ActionEffects FoldEffects(const ActionEffects& e) {
  ActionEffects out;
  for (const RefusedRequest& r : e.refused_requests) {
    // Past the first kShownEffects entries, each one only adds to its "_more" count.
    if (out.refused_requests.size() == kShownEffects) {
      ++out.refused_requests_more;
      continue;
    }
    RefusedRequest shown = r;
    shown.url = CutShownText(r.url);
    out.refused_requests.push_back(std::move(shown));
  }
  for (const DismissedDialog& d : e.dismissed_dialogs) {
    if (out.dismissed_dialogs.size() == kShownEffects) {
      ++out.dismissed_dialogs_more;
      continue;
    }
    DismissedDialog shown = d;
    shown.message = CutShownText(d.message);
    out.dismissed_dialogs.push_back(std::move(shown));
  }
  // Adding the counts `e` already had keeps them when a folded set is folded again; 301 fresh
  // requests give 10 listed and 291 more.
  out.refused_requests_more += e.refused_requests_more;
  out.dismissed_dialogs_more += e.dismissed_dialogs_more;
  return out;
}

}  // namespace qv::browser
