// The lines of the worker protocol: one JSON object per line on the
// worker's standard input (a request) and one per line on its standard
// output (the answer), strictly alternating. Both programs build and read
// the lines through these functions.
#ifndef QV_BROWSER_PROTOCOL_H_
#define QV_BROWSER_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/browser/records.h"

namespace qv::browser {

// The longest line either side reads, its line feed included (20 MiB).
inline constexpr size_t kMaxLineBytes = 20 * 1024 * 1024;

struct Request {
  std::string id;
  std::string method;
  std::optional<json::Value> params;  // absent when the line had none
};

struct Response {
  std::string id;
  std::optional<json::Value> data;  // absent when the line had none
  std::string error;                // non-empty: the method failed
};

// {"id","method","params"} and a line feed. `params_json` is the JSON text of
// the method's parameter record.
std::string EncodeRequestLine(std::string_view id, std::string_view method,
                              std::string_view params_json);

// {"id","data","error"} and a line feed; "data" is left out when
// `data_json` is empty, "error" when `error` is.
std::string EncodeResponseLine(std::string_view id, std::string_view data_json,
                               std::string_view error);

// A request line (without its line feed). Fails on text that is not JSON or
// whose "id" or "method" is not a string.
Result<Request> ParseRequestLine(std::string_view line);

// A response line (without its line feed). Fails on text that is not JSON or
// whose "id" or "error" is not a string.
Result<Response> ParseResponseLine(std::string_view line);

// The most the delays between keys of one "type" may come to: delay_ms
// times the text's characters. With the element's waits and the driver's
// own time per key on top, more would hold the browser past the bound of a
// call (inside the minute MCP clients wait for an answer), so the tool
// refuses it before the browser is asked.
inline constexpr int64_t kMaxTypingDelayMs = 20000;
// How long "type" with a delay between keys may go on starting keys: the
// element's wait (`wait_ms`) plus, per character of `text`, its delay and
// kTypingKeyMarginMs for the key's own round trip through the driver and
// the page, which a loaded machine stretches; of these keys' time at most
// kMaxTypingMs, so typing never holds the browser past the call's bound
// (the keys not started by then are reported as not typed). A key started
// within that time may take `wait_ms` more. With no delay the text is
// filled at once: `wait_ms`.
inline constexpr int64_t kMaxTypingMs = kMaxTypingDelayMs + 5000;
inline constexpr int64_t kTypingKeyMarginMs = 100;
int64_t TypingWaitMs(int64_t wait_ms, std::string_view text, double delay_ms);

// What both programs say when the browser session went with the page: the
// browser or its driver ended in the worker, or the worker itself did.
inline constexpr std::string_view kSessionResetNote =
    "the browser session was reset and logins in it are gone";
// The console level of the notice below.
inline constexpr char kLevelSession[] = "quorvalent-session";
// How many tabs the page opened stay open at once in a session; the worker
// closes the oldest when the page opens one more, and the answer of the
// action that opened it says so.
inline constexpr size_t kMaxOpenTabs = 8;
// The notice that a read which needs no page (console, network) carries in
// the first answer after the session went; `why` says what ended.
std::string SessionLostNotice(std::string_view why);
// The refusal of the first dialog arming after the session went: there is
// no page for the dialog to come from, and the agent must sign in again.
std::string DialogRefusedAfterLoss(std::string_view why);

// The most text one answer of the tool server gives the agent, in bytes:
// about 130,000 tokens, which an agent reads in one go with room left in
// its context for its own work. The worker cuts what it can cut (a
// snapshot) inside it.
inline constexpr size_t kMaxAnswerTextBytes = 512 * 1024;

// The longest address, dialog message or console text an answer shows:
// past it the text keeps its beginning and says how long it was, as the
// network log and the console keep them.
inline constexpr size_t kMaxShownTextBytes = 8 * 1024;
// `text` cut to `max` bytes (on a character boundary), followed by
// " … [cut: N bytes in all]"; unchanged when it fits.
std::string CutShownText(std::string_view text, size_t max = kMaxShownTextBytes);

// What the requests a session policy refused and the dialogs dismissed
// during an action mean for the page, in the agent's words; "" when `e` is
// empty. A successful action's answer carries it beside the lists, a failed
// one's error text ends with it. Effects alike (the same method refused by
// the same rule, dialogs of one kind answered the same way) are told once,
// by the first, with how many more there were; every address and message
// is cut to kMaxShownTextBytes. So the text stays a few lines long however
// much the page sends.
std::string EffectsNotice(const ActionEffects& e);

// The longest beginning of `text` whose JSON string encoding takes at most
// `max_encoded` bytes (escapes make it longer than the text), on a
// character boundary.
std::string_view CutToEncoded(std::string_view text, size_t max_encoded);

// `r` with its result cut, when the JSON of the result is longer than
// `max_encoded`: a string keeps its beginning, any other value the beginning
// of its JSON text, and result_bytes and result_json say what it was.
// Unchanged when it fits.
void CutEvaluateResult(EvaluateResult& r, size_t max_encoded);

// How many effects of each kind an answer lists in full: enough for every
// way one action of a page sends what it sends (a form, a fetch, a beacon,
// its workers), few enough that a page sending hundreds is counted.
inline constexpr size_t kShownEffects = 10;
// `e` as an answer lists it: the first kShownEffects of each list, their
// addresses and messages cut, and the number of those left out in the
// "_more" counts.
ActionEffects FoldEffects(const ActionEffects& e);

}  // namespace qv::browser

#endif  // QV_BROWSER_PROTOCOL_H_
