// The worker's seventeen methods over the current page: navigation,
// screenshots, element interactions, keys, history, viewport, waiting,
// scripts, page reads, dialogs and the two policy settings.
//
// Dispatch runs on the request loop, one method at a time; the current page
// is read and written only there. The page's listeners (console, page
// errors, requests, responses, failures, dialogs, new tabs) and the
// interception (interception.h) run on the driver's reader thread and touch
// only the Session, the Policies and the interception's notes, each under
// its own locks; work that needs a driver answer
// (waiting for a new tab, a script evaluation) runs on a short task of its
// own.
#ifndef QV_CMD_VESKARN_WORKER_H_
#define QV_CMD_VESKARN_WORKER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
#include "proxy/cmd/veskarn/interception.h"
#include "proxy/cmd/veskarn/launcher.h"
#include "proxy/cmd/veskarn/loop.h"
#include "proxy/cmd/veskarn/policies.h"
#include "proxy/cmd/veskarn/session.h"
#include "proxy/cmd/veskarn/snapshot_cut.h"
#include "proxy/lib/playwright/objects.h"

namespace qv::veskarn {

// Crashed or unmade pages in a row after which the browser is restarted.
inline constexpr int kPageFailuresBeforeRestart = 2;
// The longest snapshot text answered, in bytes: inside the bound of an
// answer the agent reads, with room for the escapes of its quotes and the
// lists the tool server adds beside it.
inline constexpr size_t kMaxSnapshotBytes = browser::kMaxAnswerTextBytes - 64 * 1024;
// The longest result "evaluate" answers, as JSON text: twice what an
// answer to the agent holds, so the tool server has all it shows.
inline constexpr size_t kMaxEvaluateAnswerBytes = 2 * browser::kMaxAnswerTextBytes;
// How long "evaluate" waits for the page's script.
inline constexpr std::chrono::milliseconds kEvaluateLimit{5000};

// How long a snapshot may take: timeout_ms when above 0, else
// kSnapshotDefaultMs; at most kSnapshotMaxMs.
inline constexpr int64_t kSnapshotDefaultMs = 30000;
inline constexpr int64_t kSnapshotMaxMs = 120000;
int64_t SnapshotTimeoutMs(int64_t timeout_ms);

// `text` when it fits `limit` bytes; else its first whole lines and a last
// line that says it was cut and how to read the rest, within `limit`.
std::string CutSnapshot(std::string_view text, size_t limit);

// The snapshot answer of `text`: the text (cut to `text_limit` when longer)
// with its parsed nodes, the text cut further while the two together would
// not fit an answer line of `line_limit` bytes; `truncated` is set when
// anything was cut.
browser::SnapshotResult FitSnapshot(std::string text, size_t text_limit, size_t line_limit);

// Interaction timeout in milliseconds: `timeout_ms` when above 0, else 5000;
// at most 30000.
int64_t InteractionTimeoutMs(int64_t timeout_ms);

class Worker : public Dispatcher {
 public:
  // Holds the launcher's browsers and throw-away pages to this worker's
  // policies.
  explicit Worker(Launcher& launcher);
  // Waits (briefly) for the worker's own tasks; close the launcher first so
  // that their driver calls end.
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  MethodResult Dispatch(const std::string& method,
                        const std::optional<json::Value>& params) override;
  void BeginRequest(std::string_view id) override;
  // Ends the waits of the running call when it is the request `id`; a
  // cancellation that arrives after its call has answered does nothing.
  // Any thread.
  void Cancel(std::string_view id);

  Session& session() { return session_; }

 private:
  using Params = std::optional<json::Value>;
  using PagePtr = std::shared_ptr<playwright::Page>;

  MethodResult Navigate(const Params& p);
  MethodResult TakeScreenshot(const Params& p);
  MethodResult Click(const Params& p);
  MethodResult Type(const Params& p);
  MethodResult Hover(const Params& p);
  MethodResult SelectOption(const Params& p);
  MethodResult PressKey(const Params& p);
  MethodResult GoBack(const Params& p);
  MethodResult Resize(const Params& p);
  MethodResult WaitFor(const Params& p);
  MethodResult Evaluate(const Params& p);
  MethodResult Snapshot(const Params& p);
  MethodResult ConsoleMessages(const Params& p);
  MethodResult NetworkRequests(const Params& p);
  MethodResult Dialog(const Params& p);

  // One method on the current state; Dispatch words its failure.
  MethodResult Run(const std::string& method, const Params& params);
  // The current page, or null; a page whose browser or driver has gone is
  // dropped first.
  PagePtr LivePage();
  // The current page, created with its listeners when none: in the kept
  // browser context while it lives (its cookies and storage survive the
  // page), else in a new context.
  // A browser that can no longer open or keep pages (its renderers and
  // their zygote gone: an out-of-memory kill, a full task table) fails every
  // page it is asked for; after kPageFailuresBeforeRestart crashed or
  // unmade pages in a row it is restarted, and the answer says so and what
  // went with it.
  Result<PagePtr> EnsureCurrentPage();
  Result<PagePtr> OpenPage();
  // A navigation loaded: the pages work again.
  void PagesWork() { page_failures_ = 0; }
  // Forgets the current page (closing it when `close`); its browser context
  // stays. `why`, when not empty, is what the next call without a page says.
  void DropCurrentPage(bool close, std::string why = "");
  // The kept browser context, or null once its browser or driver ended.
  std::shared_ptr<playwright::BrowserContext> LiveContext();
  // Marks the browser session as gone and untold, with a console notice.
  void NoteContextLost();
  // When the browser context (and its logins) went with its browser and no
  // answer said so yet, a "navigate" is refused with why, once, after a
  // fresh page was opened; nothing otherwise.
  std::optional<std::string> LostSessionRefusal();
  // Why `method` is not run at all while the loss of the session is untold
  // ("navigate" and "dialog", whose answers have no place to say it), or
  // nothing.
  std::optional<std::string> LossRefusal(const std::string& method);
  // The notice of a session loss no answer has told yet, which the caller's
  // answer now carries (so it is told); "" when there is none.
  std::string TakeUntoldLoss();
  // The "no current page" error of `method`; it says so when a page was
  // lost with its browser rather than never opened.
  std::string NoPage(std::string_view method) const;
  // A failed "navigate" to `target`: the tab is kept as a browser keeps it
  // (the page it had, or the browser's error page in its history), a
  // navigation still on its way is stopped, and the error says where the
  // page stands. `replaced_twice`: the page's own navigations replaced the
  // one asked for, also when it was asked again.
  MethodResult NavigateFailed(const PagePtr& page, uint64_t generation, const std::string& target,
                              const std::string& url_before, const std::string& wait,
                              bool replaced_twice, const Error& err);
  // Whether a download of the call `generation` is told within a short look.
  bool AwaitNavigationDownload(uint64_t generation);
  // Whether a document answered with `status` gives the frame nothing to
  // show (204 and 205).
  static bool NoDocumentStatus(std::optional<int64_t> status);
  // Whether the browser's error page took `page`'s tab after a failed
  // navigation; waits (briefly) for it to be shown.
  bool AwaitErrorPage(const PagePtr& page);
  // Stops the current page's navigation that is still on its way.
  void StopLoading();
  void AttachListeners(const PagePtr& page);
  // configure_guardrail's or configure_navscope's answer, once the
  // browser's interception follows the new setting.
  MethodResult Configured(Result<std::string> answer);
  void OnDialog(const std::shared_ptr<playwright::Dialog>& dialog);
  // A page of the current page's context other than the page itself;
  // `own` is the current page, kept in front.
  void OnPopup(const std::shared_ptr<playwright::Page>& tab,
               const std::weak_ptr<playwright::Page>& own);
  void OnDownload(const playwright::Download& d);
  // Keeps `tab` among the open tabs the page opened; past
  // browser::kMaxOpenTabs the oldest is closed. Any thread.
  void KeepTab(const std::shared_ptr<playwright::Page>& tab);

  // Asks the driver for a debugging session on the new current `page`,
  // without waiting for it: a snapshot sets its time limit through it, and
  // opening it then would cost the snapshot's time.
  void OpenScriptStopper(const PagePtr& page);
  // That session's guid, once it is open (waiting for the driver's answer
  // when it is still on its way); "" when none could be opened.
  std::string ScriptStopper();
  // The limit of the next snapshot walk on `page`, its deadline `walk_end`
  // (see snapshot_cut.h); nothing when it cannot be set by `arm_end`, with
  // `page_busy` set when the page did not answer in time.
  std::optional<WalkLimit> LimitWalk(const PagePtr& page, const Context& ctx,
                                     std::chrono::steady_clock::time_point walk_end,
                                     std::chrono::steady_clock::time_point arm_end,
                                     bool* page_busy);
  // The title of the page a navigation loaded.
  std::string LoadedTitle(const PagePtr& page, const Context& ctx);
  // Counts what `method` left in the page's renderer and, once that is
  // enough, asks the renderer for a full collection through the page's
  // debugging session, without waiting for it (see worker.cc).
  void CollectPageGarbage(std::string_view method);
  // What the current page's renderer was given to do since its last
  // collection, in calls (a new document counts as several).
  int collect_due_ = 0;

  // Since when the page has been held by a cancelled snapshot, whose walk
  // goes on in the page; the error of a call that finds the page busy says
  // so.
  std::optional<std::chrono::steady_clock::time_point> page_busy_since_;
  // When a cancelled snapshot's walk, left to end by itself, ends at the
  // latest; read only while page_busy_since_ is set.
  std::optional<std::chrono::steady_clock::time_point> page_busy_until_;
  // The error text of a page script that ran out of its time, told plainly
  // when an abandoned snapshot still holds the page.
  std::string BusyPageText(std::string_view error);
  // The translated interaction error, else "<what> %q: %v".
  Error InteractionError(const PagePtr& page, std::string_view what, const std::string& selector,
                         const Error& err);

  struct Annotation {
    std::optional<browser::ElementBox> box;
    int64_t viewport_width = 0;
    int64_t viewport_height = 0;
  };
  // The annotation of the element `selector` after an interaction; `ctx`
  // ends its wait. `documents` is how many documents the main frame had
  // committed when the interaction began: once it shows another, the
  // element acted on is gone with its document, and nothing is measured.
  // `early`, when given, is the element as the selector found it while the
  // interaction ran: measured first, and released. Any thread.
  Annotation Measure(const PagePtr& page, const std::string& selector, const Context& ctx,
                     uint64_t documents,
                     const std::shared_ptr<playwright::ElementHandle>& early = nullptr);
  // The tab the call of `generation` opened, if any. Waits for one round
  // trip to the browser, after which every tab the call's own events made
  // is recorded; then for that tab's first load (see
  // Session::TakeLastPopupForGeneration). Without one, looks a little
  // longer after `action_end` for a tab or a download the action set going
  // (see worker_actions.cc); a download ends the look.
  std::optional<ObservedPopup> TabOpenedBy(uint64_t generation, const Context& ctx,
                                           std::chrono::steady_clock::time_point action_end);

  // Runs `fn` on a thread of its own, counted so the destructor can wait;
  // `what` names it in the error when the system refuses the thread (then
  // `fn` does not run and nothing is counted).
  Status StartTask(std::string_view what, std::function<void()> fn);

  Launcher& launcher_;
  Session session_;
  Policies policies_;
  Interception interception_;
  // The main frame ids of the current page and of the page being captured.
  std::string page_frame_;
  std::string capture_frame_;

  PagePtr page_;
  // The current page as the context's page events see it (they arrive on
  // the driver's thread); empty while there is none.
  Mutex front_mu_;
  std::weak_ptr<playwright::Page> front_ QV_GUARDED_BY(front_mu_);
  uint64_t page_epoch_ = 0;
  // The browser context of the current page, kept when the page goes, so
  // that the next page keeps the session's cookies and storage.
  std::shared_ptr<playwright::BrowserContext> context_;
  uint64_t context_epoch_ = 0;
  // Why the last page went, for the next call that finds none; empty once
  // a new page is open.
  std::string page_lost_;
  // Whether the browser context (and every login in it) went as well.
  bool context_lost_ = false;
  // Pages that crashed (told by the driver's reader) or could not be made
  // since a navigation last loaded.
  std::atomic<bool> page_crashed_{false};
  int page_failures_ = 0;
  // Whether that loss of the context was detected and no answer said so
  // yet: a failure that names it, the console read that holds its notice,
  // or the network read that carries it.
  bool loss_untold_ = false;
  // A console notice of the loss is still to be written.
  bool loss_notice_due_ = false;

  // The running call's context, cancelled by Cancel(). Set and read on the
  // request loop only; Cancel() reaches it through call_cancel_.
  Context call_ctx_ = Context::Background();
  Mutex call_mu_;
  std::string call_id_ QV_GUARDED_BY(call_mu_);
  CancelFunc call_cancel_ QV_GUARDED_BY(call_mu_);
  // The current page's debugging session (its guid, "" when none), on its
  // way from the driver; invalid while there is no current page.
  std::shared_future<std::string> stopper_;

  // The tabs the page opened that are still open, the oldest first.
  Mutex tabs_mu_;
  std::deque<std::weak_ptr<playwright::Page>> tabs_ QV_GUARDED_BY(tabs_mu_);

  Mutex tasks_mu_;
  std::condition_variable_any tasks_cv_;
  int tasks_ QV_GUARDED_BY(tasks_mu_) = 0;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_WORKER_H_
