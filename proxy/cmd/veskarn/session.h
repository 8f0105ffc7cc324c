// What the worker keeps around its current page for the tool server: the
// call generation, the console buffer (page messages and the worker's own
// notices), the network buffer of document and data requests, the cap on
// network notices, the requests the worker's own routing aborted, the armed
// dialog answer and the last tab the page opened.
//
// One Session exists per worker process and outlives pages. The request loop
// and the driver's event threads use it at the same time: every piece of
// state has a mutex of its own, held only while values are read or written.
// Where two are held at once the order is notice cap, console buffer, call
// generation.
#ifndef QV_CMD_VESKARN_SESSION_H_
#define QV_CMD_VESKARN_SESSION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/records.h"

namespace qv::veskarn {

// Capacities and limits of the buffers.
inline constexpr size_t kConsoleCapacity = 1000;
inline constexpr size_t kNetworkCapacity = 500;
inline constexpr int kNetworkNoticeCap = 25;
// Longest console text kept; a page can log megabytes in one message, and
// the answer to "console_messages" must stay well under the line limit.
inline constexpr size_t kMaxConsoleTextBytes = 8 * 1024;
// Refusals and dismissed dialogs kept for the answer of the running action;
// a page that retries a refused request keeps adding them.
inline constexpr size_t kMaxEffects = 200;

// Console levels of the worker's own notices.
inline constexpr char kLevelNetwork[] = "quorvalent-network";
inline constexpr char kLevelNavScope[] = "quorvalent-navscope";
inline constexpr char kLevelGuardrail[] = "quorvalent-guardrail";
inline constexpr char kLevelDialog[] = "quorvalent-dialog";
inline constexpr char kLevelNewTab[] = "quorvalent-newtab";
inline constexpr char kLevelDownload[] = "quorvalent-download";
// The loss of the browser session is told by the supervisor too, so its
// level is browser::kLevelSession.

struct CallInfo {
  uint64_t generation = 0;
  std::string name;
};

// Whether requests of this resource type and URL are recorded: documents
// and data requests, except favicon fetches.
bool IsTrackedRequest(std::string_view resource_type, std::string_view url);

// Whether a console message is the browser's report of its own failed
// favicon fetch (`location_url` is the resource that failed to load).
bool IsFaviconLoadFailure(std::string_view level, std::string_view location_url);

// `text` cut to kMaxConsoleTextBytes (on a character boundary) with a marker
// that says it was cut; shorter texts unchanged.
std::string CutConsoleText(std::string_view text);

struct DialogDisposition {
  std::string action;  // "accept" or "dismiss"
  std::string prompt_text;
};

struct ObservedPopup {
  std::string url;
  bool blocked = false;
  uint64_t generation = 0;
  std::string frame_guid;  // the tab's main frame, as the browser names it
  // Whether the URL and blocked flag are final: the tab loaded (or its wait
  // ended), or the route refused its navigation.
  bool settled = false;
};

class Session {
 public:
  explicit Session(Clock& clock = RealClock()) : clock_(clock) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- Call generation -------------------------------------------------
  // Advances the generation, names the current call, returns the new value.
  uint64_t BumpCallGeneration(std::string_view name);
  CallInfo CurrentCallInfo() const;

  // ---- Console buffer --------------------------------------------------
  void AppendConsole(std::string_view level, std::string_view text);
  // Every held entry, oldest first, marked new when not seen by an earlier
  // read; empties the buffer when `clear_after_read`.
  browser::ConsoleMessagesResult ReadConsole(bool clear_after_read);

  // ---- Network buffer --------------------------------------------------
  // Records a request (the caller has checked IsTrackedRequest); `key` names
  // the driver's request object until its response or failure arrives.
  void RecordRequest(const std::string& key, std::string_view method, std::string_view url,
                     std::string_view resource_type);
  // Sets status and body size on the request's record, if still held.
  void ResolveResponse(const std::string& key, int64_t status, std::optional<int64_t> body_size);
  // Sets the failure reason on the request's record, if still held. False,
  // and nothing set, when the request had already got its response: a body
  // cut off after its response is no failed request.
  bool ResolveFailure(const std::string& key, std::string_view reason);
  // Whether a recorded request of the call `generation` has neither its
  // response nor its failure yet.
  bool RequestPendingAt(uint64_t generation) const;
  // The status of the latest document of the call `generation` that got
  // its response, if one has.
  std::optional<int64_t> DocumentStatusAt(uint64_t generation) const;
  // The newest records up to `limit` (1 to 500, else 500), newest first.
  browser::NetworkRequestsResult ReadNetwork(int64_t limit) const;

  // ---- Network notices -------------------------------------------------
  void EmitNetworkNotice(std::string_view text);
  void ResetNetworkNoticeCap();

  // ---- Requests the worker's routing aborted -----------------------------
  void MarkAborted(const std::string& key);
  // Whether `key` was marked; the mark is removed.
  bool TakeAborted(const std::string& key);

  // ---- What the page's actions caused -------------------------------------
  // The position an action starts from: what is noted after it belongs to
  // that action's answer.
  int64_t EffectsMark() const;
  void NoteRefusedRequest(browser::RefusedRequest r);
  void NoteDismissedDialog(browser::DismissedDialog d);
  // The worker closed a tab the page had opened (at `url`) to keep the
  // number of open tabs bounded.
  void NoteClosedTab(std::string url);
  // What was noted since `mark`, oldest first.
  browser::ActionEffects EffectsSince(int64_t mark) const;

  // ---- Dialogs ---------------------------------------------------------
  void ArmDialog(DialogDisposition d);
  std::optional<DialogDisposition> TakeDialog();
  // A "beforeunload" dialog was dismissed during the call of `generation`,
  // which cancels the navigation that raised it.
  void NoteBeforeUnloadDismissed(uint64_t generation);
  bool BeforeUnloadDismissedAt(uint64_t generation) const;

  // ---- Downloads -------------------------------------------------------
  // A download the page started during the call of `generation`; its
  // number for CompleteDownload.
  int64_t RecordDownload(uint64_t generation, browser::DownloadInfo d);
  void CompleteDownload(int64_t number, browser::DownloadInfo d);
  // The last download started during the call of `generation`, if one has;
  // waits up to `finish` for it to complete.
  std::optional<browser::DownloadInfo> DownloadForGeneration(
      uint64_t generation, std::chrono::milliseconds finish) const;

  // ---- New tabs --------------------------------------------------------
  // Replaces the last tab, unless `p` is the same tab (same main frame):
  // then it updates it until the record is final.
  void RecordPopup(ObservedPopup p);
  // Completes the last tab's URL and blocked flag when it still carries
  // `generation`.
  void CompletePopup(uint64_t generation, std::string url, bool blocked);
  // Marks the last tab refused at `url` when its main frame is `frame_guid`.
  void RefusePopup(const std::string& frame_guid, std::string url);
  // A copy of the last tab when it carries `generation`, now.
  std::optional<ObservedPopup> PopupForGeneration(uint64_t generation) const;
  // The tab `generation` opened: woken as soon as its record appears (a
  // click that opens none waits `appear` at most), then as soon as its
  // navigation is decided and loaded (at most `settle` more). What is known
  // by then, settled or not; nothing when no tab appeared.
  std::optional<ObservedPopup> TakeLastPopupForGeneration(
      uint64_t generation, std::chrono::milliseconds appear = std::chrono::milliseconds(120),
      std::chrono::milliseconds settle = std::chrono::milliseconds(3000)) const;

 private:
  struct ConsoleEntry {
    std::string level;
    std::string text;
    std::string timestamp;
    int64_t seq = 0;
    uint64_t generation = 0;
    int64_t repeats = 1;
    std::string last_timestamp;  // set once it came again
  };
  struct Effect {
    int64_t seq = 0;
    std::optional<browser::RefusedRequest> refused;
    std::optional<browser::DismissedDialog> dialog;
    std::optional<std::string> closed_tab;
  };
  // Appends with the console lock held by the caller.
  void AppendConsoleLocked(std::string_view level, std::string_view text) QV_REQUIRES(console_mu_);
  std::string Now() const;

  Clock& clock_;

  // Where two are held at once: the notice cap, then the console, then the
  // call generation.
  mutable Mutex gen_mu_;
  uint64_t generation_ QV_GUARDED_BY(gen_mu_) = 0;
  std::string call_name_ QV_GUARDED_BY(gen_mu_);

  mutable Mutex console_mu_ QV_ACQUIRED_BEFORE(gen_mu_);
  std::deque<ConsoleEntry> console_ QV_GUARDED_BY(console_mu_);
  int64_t console_seq_ QV_GUARDED_BY(console_mu_) = 0;
  int64_t console_last_read_ QV_GUARDED_BY(console_mu_) = 0;

  mutable Mutex network_mu_;
  std::deque<browser::NetworkRequest> network_ QV_GUARDED_BY(network_mu_);
  int64_t network_seq_ QV_GUARDED_BY(network_mu_) = 0;

  Mutex pending_mu_;
  std::map<std::string, int64_t, std::less<>> pending_ QV_GUARDED_BY(pending_mu_);
  // The latest requests that got their response, oldest first (at most
  // kNetworkCapacity), until a late failure event takes them.
  std::deque<std::string> responded_order_ QV_GUARDED_BY(pending_mu_);
  std::set<std::string, std::less<>> responded_ QV_GUARDED_BY(pending_mu_);

  Mutex cap_mu_ QV_ACQUIRED_BEFORE(console_mu_);
  int notices_ QV_GUARDED_BY(cap_mu_) = 0;
  bool suppressed_ QV_GUARDED_BY(cap_mu_) = false;

  Mutex aborted_mu_;
  std::set<std::string, std::less<>> aborted_ QV_GUARDED_BY(aborted_mu_);

  // The latest effects, oldest first (at most kMaxEffects).
  mutable Mutex effects_mu_;
  std::deque<Effect> effects_ QV_GUARDED_BY(effects_mu_);
  int64_t effects_seq_ QV_GUARDED_BY(effects_mu_) = 0;
  // How many of each kind were ever noted, and what these counts were at
  // the latest marks (oldest forgotten first), so that an action that caused
  // more than the effects kept still says how many it caused.
  int64_t noted_refused_ QV_GUARDED_BY(effects_mu_) = 0;
  int64_t noted_dialogs_ QV_GUARDED_BY(effects_mu_) = 0;
  struct Noted {
    int64_t refused = 0;
    int64_t dialogs = 0;
  };
  mutable std::map<int64_t, Noted> noted_at_mark_ QV_GUARDED_BY(effects_mu_);

  mutable Mutex dialog_mu_;
  std::optional<DialogDisposition> dialog_ QV_GUARDED_BY(dialog_mu_);
  std::optional<uint64_t> beforeunload_dismissed_ QV_GUARDED_BY(dialog_mu_);

  mutable Mutex download_mu_;
  mutable std::condition_variable_any download_cv_;
  int64_t download_number_ QV_GUARDED_BY(download_mu_) = 0;
  uint64_t download_generation_ QV_GUARDED_BY(download_mu_) = 0;
  std::optional<browser::DownloadInfo> download_ QV_GUARDED_BY(download_mu_);

  mutable Mutex popup_mu_;
  mutable std::condition_variable_any popup_cv_;
  std::optional<ObservedPopup> popup_ QV_GUARDED_BY(popup_mu_);
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_SESSION_H_
