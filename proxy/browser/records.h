// The records of the worker protocol: what the proxy sends to veskarn for each
// method (the parameter records) and what veskarn answers in "data" (the
// result records).
//
// Both programs compile this file: veskarn writes the result records with
// WriteJSON and reads the parameter records with FromJSON; the supervisor
// does the opposite. WriteJSON lists a record's keys in their wire order and
// leaves out the keys the protocol marks as omitted when empty. FromJSON
// reads as the rest of the system reads JSON: member names match exactly,
// else without regard to ASCII case; unknown members are ignored; a null
// member leaves the field at its zero value; a member of the wrong JSON kind
// (or a fraction for an integer field) fails the whole decode.
//
// Records are plain values, copied across packages; nothing here is shared.
#ifndef QV_BROWSER_RECORDS_H_
#define QV_BROWSER_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"

namespace qv::browser {

// ---- Result records ------------------------------------------------------

// An element's bounding box in page pixels. Always all four keys.
struct ElementBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const ElementBox&, const ElementBox&) = default;
};

// A tab that an interaction opened; "blocked" when the navigation scope
// closed it.
struct NewTabInfo {
  std::string url;
  bool blocked = false;

  friend bool operator==(const NewTabInfo&, const NewTabInfo&) = default;
};

// A file the page downloaded during a click: where the worker keeps it (its
// temporary folder, removed when the browser closes).
struct DownloadInfo {
  std::string name;  // the name the page suggested
  std::string url;
  std::string path;       // empty while it is still arriving
  int64_t size = -1;      // bytes; -1 (omitted) while unknown
  bool complete = false;  // the whole file has arrived
  std::string failure;    // why it did not arrive (omitted when empty)

  friend bool operator==(const DownloadInfo&, const DownloadInfo&) = default;
};

// A request that a policy of the session refused before it went out.
struct RefusedRequest {
  std::string method;  // upper case
  std::string url;
  std::string policy;   // "guardrail" (a sensitive area) or "nav_scope" (off the target)
  std::string pattern;  // the sensitive-area pattern as configured, or the target host

  friend bool operator==(const RefusedRequest&, const RefusedRequest&) = default;
};

// A JavaScript dialog the worker dismissed: on its own when nothing was
// armed, or as the agent armed it ("armed", omitted when false).
struct DismissedDialog {
  std::string type;  // "alert", "confirm", "prompt"
  std::string message;
  bool armed = false;

  friend bool operator==(const DismissedDialog&, const DismissedDialog&) = default;
};

// What a page action caused besides its own result, from its start to its
// answer. Both lists are written into the result record and left out when
// empty.
struct ActionEffects {
  std::vector<RefusedRequest> refused_requests;
  std::vector<DismissedDialog> dismissed_dialogs;
  // In an answer for the agent: how many more of each the lists above stand
  // for ("refused_requests_more", "dismissed_dialogs_more"; omitted when 0).
  // The worker's own lists are whole, and these are 0.
  int64_t refused_requests_more = 0;
  int64_t dismissed_dialogs_more = 0;
  // The addresses of tabs the page had opened that the worker closed, the
  // oldest first, to keep the session's number of open tabs bounded.
  std::vector<std::string> closed_tabs;

  bool empty() const {
    return refused_requests.empty() && dismissed_dialogs.empty() && closed_tabs.empty();
  }
  friend bool operator==(const ActionEffects&, const ActionEffects&) = default;
};

struct ClickResult {
  bool clicked = false;
  std::optional<ElementBox> box;
  double click_x = 0;
  double click_y = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;
  uint64_t generation = 0;
  std::optional<NewTabInfo> new_tab;
  std::optional<DownloadInfo> download;

  ActionEffects effects;

  friend bool operator==(const ClickResult&, const ClickResult&) = default;
};

struct TypeResult {
  int64_t typed = 0;  // characters typed
  std::optional<ElementBox> box;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;
  uint64_t generation = 0;

  ActionEffects effects;

  friend bool operator==(const TypeResult&, const TypeResult&) = default;
};

struct HoverResult {
  bool hovered = false;
  std::optional<ElementBox> box;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;
  uint64_t generation = 0;

  ActionEffects effects;

  friend bool operator==(const HoverResult&, const HoverResult&) = default;
};

struct SelectOptionResult {
  std::vector<std::string> selected;  // always written, [] when empty
  std::optional<ElementBox> box;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;
  uint64_t generation = 0;

  ActionEffects effects;

  friend bool operator==(const SelectOptionResult&, const SelectOptionResult&) = default;
};

struct PressKeyResult {
  std::string pressed;
  std::string url_before;
  std::string url_after;

  ActionEffects effects;

  friend bool operator==(const PressKeyResult&, const PressKeyResult&) = default;
};

struct NavigateResult {
  std::string url;
  std::string title;
  // HTTP status of the main response; absent (and left out of the JSON)
  // when the navigation produced no response.
  std::optional<int64_t> status;
  // Only the fragment changed: the document was not reloaded (written only
  // when true).
  bool same_document = false;
  // Where the page went at once after loading `url` (its own script, a
  // refresh), when it did; `title` is then empty, as the loaded document's
  // own title could not be read (written only when not empty).
  std::string moved_to;
  // The address answered with a file: the download, while the page stays
  // where it was ("url" and "title" are then that page's).
  std::optional<DownloadInfo> download;

  ActionEffects effects;

  friend bool operator==(const NavigateResult&, const NavigateResult&) = default;
};

struct GoBackResult {
  std::string url;
  std::string url_before;
  bool navigated = false;

  ActionEffects effects;

  friend bool operator==(const GoBackResult&, const GoBackResult&) = default;
};

struct WaitForResult {
  bool matched = false;

  friend bool operator==(const WaitForResult&, const WaitForResult&) = default;
};

struct ResizeResult {
  int64_t width = 0;
  int64_t height = 0;

  friend bool operator==(const ResizeResult&, const ResizeResult&) = default;
};

struct EvaluateResult {
  json::Value result;  // always written; null when the script produced nothing
  std::string url_before;
  std::string url_after;
  // Set when the worker cut a result too long to carry: "result" is then a
  // string holding the beginning of the value (of its JSON text when
  // `result_json`), and this the whole one's size in bytes
  // ("result_bytes", "result_json"; omitted when 0 and false).
  int64_t result_bytes = 0;
  bool result_json = false;

  ActionEffects effects;

  friend bool operator==(const EvaluateResult&, const EvaluateResult&) = default;
};

struct ConsoleMessage {
  std::string level;
  std::string text;
  std::string timestamp;  // UTC RFC 3339 with up to nine fraction digits
  int64_t seq = 0;
  bool is_new = false;
  uint64_t generation = 0;
  // The same message again and again is held once: how many times it came
  // (written when above 1) and when it came last (written when it came
  // again; "timestamp" stays the first time).
  int64_t repeat_count = 1;
  std::string last_timestamp;

  friend bool operator==(const ConsoleMessage&, const ConsoleMessage&) = default;
};

struct ConsoleMessagesResult {
  std::vector<ConsoleMessage> messages;  // always written, [] when empty
  int64_t new_since_previous_read = 0;

  friend bool operator==(const ConsoleMessagesResult&, const ConsoleMessagesResult&) = default;
};

struct NetworkRequest {
  std::string method;
  std::string url;
  int64_t status = 0;  // 0 until a response arrives
  std::string resource_type;
  std::string timestamp;
  std::string origin;
  std::string caused_by;
  std::optional<int64_t> response_body_size;  // absent when unknown
  std::string failure_reason;
  int64_t seq = 0;
  uint64_t generation = 0;

  friend bool operator==(const NetworkRequest&, const NetworkRequest&) = default;
};

struct NetworkRequestsResult {
  std::vector<NetworkRequest> requests;  // always written, [] when empty
  int64_t total_count = 0;
  bool truncated = false;
  // Set in the first answer after the browser session went (what ended, and
  // that its logins are gone); omitted when empty.
  std::string session_lost;

  friend bool operator==(const NetworkRequestsResult&, const NetworkRequestsResult&) = default;
};

// One element of an accessibility snapshot that carries a reference.
struct AriaNode {
  std::string role;
  std::string name;      // at most 256 bytes
  std::string ref;       // "e12", "f1e12"; never empty in parser output
  std::string location;  // where the element sits in the tree ("main#0 > self#1")
  bool disabled = false;

  friend bool operator==(const AriaNode&, const AriaNode&) = default;
};

struct SnapshotResult {
  std::string snapshot;
  uint64_t generation = 0;
  std::vector<AriaNode> nodes;
  // Absent only when the count could not be taken, so 0 is written.
  std::optional<int64_t> password_input_count;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  // The page the snapshot was taken of (omitted when empty).
  std::string url;
  // The text was cut to the size limit (omitted when false).
  bool truncated = false;

  friend bool operator==(const SnapshotResult&, const SnapshotResult&) = default;
};

// ---- Parameter records (every key always written) --------------------------

struct NavigateParams {
  std::string url;
  std::string wait_until;
  int64_t timeout_ms = 0;
  friend bool operator==(const NavigateParams&, const NavigateParams&) = default;
};

struct ScreenshotParams {
  std::string url;  // empty: the current page
  bool full_page = false;
  int64_t timeout_ms = 0;
  friend bool operator==(const ScreenshotParams&, const ScreenshotParams&) = default;
};

struct ConfigureGuardrailParams {
  std::string mode;
  std::vector<std::string> patterns;
  friend bool operator==(const ConfigureGuardrailParams&,
                         const ConfigureGuardrailParams&) = default;
};

struct ConfigureNavScopeParams {
  std::string mode;
  std::string target_url;
  friend bool operator==(const ConfigureNavScopeParams&, const ConfigureNavScopeParams&) = default;
};

struct DialogParams {
  std::string action;
  std::string prompt_text;
  friend bool operator==(const DialogParams&, const DialogParams&) = default;
};

struct ClickParams {
  std::string selector;
  std::string button;
  int64_t click_count = 0;
  int64_t timeout_ms = 0;
  friend bool operator==(const ClickParams&, const ClickParams&) = default;
};

struct TypeParams {
  std::string selector;
  std::string text;
  double delay_ms = 0;
  bool clear_first = false;
  int64_t timeout_ms = 0;
  friend bool operator==(const TypeParams&, const TypeParams&) = default;
};

struct HoverParams {
  std::string selector;
  int64_t timeout_ms = 0;
  friend bool operator==(const HoverParams&, const HoverParams&) = default;
};

struct SelectOptionParams {
  std::string selector;
  std::vector<std::string> value;
  int64_t timeout_ms = 0;
  friend bool operator==(const SelectOptionParams&, const SelectOptionParams&) = default;
};

struct PressKeyParams {
  std::string key;
  std::string selector;
  int64_t timeout_ms = 0;
  friend bool operator==(const PressKeyParams&, const PressKeyParams&) = default;
};

struct GoBackParams {
  std::string wait_until;
  int64_t timeout_ms = 0;
  friend bool operator==(const GoBackParams&, const GoBackParams&) = default;
};

struct ResizeParams {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const ResizeParams&, const ResizeParams&) = default;
};

struct WaitForParams {
  std::string selector;
  std::string state;
  int64_t timeout_ms = 0;
  friend bool operator==(const WaitForParams&, const WaitForParams&) = default;
};

struct EvaluateParams {
  std::string expression;
  friend bool operator==(const EvaluateParams&, const EvaluateParams&) = default;
};

struct ConsoleMessagesParams {
  bool clear_after_read = false;
  friend bool operator==(const ConsoleMessagesParams&, const ConsoleMessagesParams&) = default;
};

struct NetworkRequestsParams {
  int64_t limit = 0;
  friend bool operator==(const NetworkRequestsParams&, const NetworkRequestsParams&) = default;
};

struct SnapshotParams {
  bool interesting_only = false;
  int64_t timeout_ms = 0;  // 0 or less: the worker's default
  friend bool operator==(const SnapshotParams&, const SnapshotParams&) = default;
};

// ---- Encoding and decoding --------------------------------------------------

#define QV_BROWSER_RECORD_CODEC(T)             \
  void WriteJSON(json::Writer& w, const T& r); \
  Status FromJSON(const json::Value& v, T* out);

QV_BROWSER_RECORD_CODEC(ElementBox)
QV_BROWSER_RECORD_CODEC(NewTabInfo)
QV_BROWSER_RECORD_CODEC(DownloadInfo)
QV_BROWSER_RECORD_CODEC(RefusedRequest)
QV_BROWSER_RECORD_CODEC(DismissedDialog)
QV_BROWSER_RECORD_CODEC(ClickResult)
QV_BROWSER_RECORD_CODEC(TypeResult)
QV_BROWSER_RECORD_CODEC(HoverResult)
QV_BROWSER_RECORD_CODEC(SelectOptionResult)
QV_BROWSER_RECORD_CODEC(PressKeyResult)
QV_BROWSER_RECORD_CODEC(NavigateResult)
QV_BROWSER_RECORD_CODEC(GoBackResult)
QV_BROWSER_RECORD_CODEC(WaitForResult)
QV_BROWSER_RECORD_CODEC(ResizeResult)
QV_BROWSER_RECORD_CODEC(EvaluateResult)
QV_BROWSER_RECORD_CODEC(ConsoleMessage)
QV_BROWSER_RECORD_CODEC(ConsoleMessagesResult)
QV_BROWSER_RECORD_CODEC(NetworkRequest)
QV_BROWSER_RECORD_CODEC(NetworkRequestsResult)
QV_BROWSER_RECORD_CODEC(AriaNode)
QV_BROWSER_RECORD_CODEC(SnapshotResult)
QV_BROWSER_RECORD_CODEC(NavigateParams)
QV_BROWSER_RECORD_CODEC(ScreenshotParams)
QV_BROWSER_RECORD_CODEC(ConfigureGuardrailParams)
QV_BROWSER_RECORD_CODEC(ConfigureNavScopeParams)
QV_BROWSER_RECORD_CODEC(DialogParams)
QV_BROWSER_RECORD_CODEC(ClickParams)
QV_BROWSER_RECORD_CODEC(TypeParams)
QV_BROWSER_RECORD_CODEC(HoverParams)
QV_BROWSER_RECORD_CODEC(SelectOptionParams)
QV_BROWSER_RECORD_CODEC(PressKeyParams)
QV_BROWSER_RECORD_CODEC(GoBackParams)
QV_BROWSER_RECORD_CODEC(ResizeParams)
QV_BROWSER_RECORD_CODEC(WaitForParams)
QV_BROWSER_RECORD_CODEC(EvaluateParams)
QV_BROWSER_RECORD_CODEC(ConsoleMessagesParams)
QV_BROWSER_RECORD_CODEC(NetworkRequestsParams)
QV_BROWSER_RECORD_CODEC(SnapshotParams)

#undef QV_BROWSER_RECORD_CODEC

// Writes the keys of `e` ("refused_requests", "dismissed_dialogs") into the
// object being written, each left out when empty.
void WriteEffectFields(json::Writer& w, const ActionEffects& e);

// The compact JSON text of a record.
template <typename T>
std::string ToJSON(const T& record) {
  json::Writer w;
  WriteJSON(w, record);
  return w.Take();
}

// A record decoded from `v`, or the decoding error.
template <typename T>
Result<T> DecodeRecord(const json::Value& v) {
  T out;
  if (Status st = FromJSON(v, &out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace qv::browser

#endif  // QV_BROWSER_RECORDS_H_
