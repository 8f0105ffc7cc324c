#include "proxy/browser/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "proxy/base/quote.h"
#include "proxy/base/utf8.h"

namespace qv::browser {
namespace {

std::optional<json::Value> OptionalMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr) return std::nullopt;
  return *m;
}

std::string WhyRefused(const RefusedRequest& r) {
  if (r.policy == "nav_scope") {
    return fmt::format("it leaves the session's target scope {}", Quote(r.pattern));
  }
  return fmt::format("it matched the sensitive area {}", Quote(r.pattern));
}

std::string DialogLine(const DismissedDialog& d) {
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
  if (!(delay_ms > 0)) return wait_ms;
  const double per_key = std::min(delay_ms, 60000.0) + static_cast<double>(kTypingKeyMarginMs);
  const double keys = static_cast<double>(RuneCount(text)) * per_key;
  return static_cast<int64_t>(std::min<double>(wait_ms + keys, kMaxTypingMs));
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
  w.BeginObject().Field("id", id).Field("method", method).Key("params").Raw(params_json);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

std::string EncodeResponseLine(std::string_view id, std::string_view data_json,
                               std::string_view error) {
  json::Writer w;
  w.BeginObject().Field("id", id);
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
  resp.data = OptionalMember(*v, "data");
  return resp;
}

std::string EffectsNotice(const ActionEffects& e) {
  std::string out;
  for (const RefusedRequest& r : e.refused_requests) {
    if (!out.empty()) out += ' ';
    out += fmt::format(
        "{} {} was refused by this session's policy ({}), not a defect of the app: the request "
        "never reached the server, so whatever the page shows about it (an error, a change that "
        "did not happen) comes from that refusal. Do not report it as a bug.",
        r.method, r.url, WhyRefused(r));
  }
  for (const DismissedDialog& d : e.dismissed_dialogs) {
    if (!out.empty()) out += ' ';
    out += DialogLine(d);
  }
  for (const std::string& url : e.closed_tabs) {
    if (!out.empty()) out += ' ';
    out += fmt::format(
        "The oldest tab the page had opened ({}) was closed by Quorvalent, which keeps at most "
        "{} such tabs open in a session; the page sees it as closed by the user.",
        url, kMaxOpenTabs);
  }
  return out;
}

}  // namespace qv::browser
