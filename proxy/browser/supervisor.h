// The Supervisor owns the one veskarn worker process of this program and
// talks to it over the worker protocol: one request line on the worker's
// standard input, then its one answer line on its standard output.
//
// The worker starts with the first operation that needs it, in a process
// group of its own that receives SIGTERM when this process dies. Each call
// has a deadline of the worker's own limit for it (its wait, the browser
// start, the smaller driver calls) plus kAnswerMargin, so a timeout inside
// the worker always answers first. The worker is killed (the whole group,
// SIGKILL) only when it overruns that deadline or its answer cannot be read
// or parsed; the next operation then starts a fresh one. When a request
// cannot be written, the worker is replaced at once and the request sent
// once more. Every new worker first receives the last guardrail settings,
// then the last navigation-scope settings.
//
// A caller whose context ends first (cancelled, or its own shorter
// deadline) gets "veskarn timeout: <why>" at once, the worker is told to
// end that call's waits (kWorkerCancelSignal), and the worker, with its
// page, is kept: the next operation reads and drops the late answer first,
// waiting for it within its own context and at most until the abandoned
// call's deadline. A request line longer than the worker takes is refused
// without being sent.
//
// Thread-safe. The worker's pipes have one owner at a time: the call whose
// turn it is. Browser calls take turns in arrival order, and the turn's
// holder alone writes the request and reads the answer, so round trips
// never overlap by construction (the tunnel's link, link.cc, is the same
// pattern with a thread as the owner). A call's bound counts from its
// arrival, the wait for its turn included: one that cannot start within it
// is answered "the browser is busy with N calls ..." the moment its bound
// or its caller's context runs out, and one that waited is released at its
// bound as a caller that gives up is, the worker being left to finish. A
// worker error answer fails only that call, as "veskarn: <text>".
#ifndef QV_BROWSER_SUPERVISOR_H_
#define QV_BROWSER_SUPERVISOR_H_

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/capture.h"
#include "proxy/browser/launch_options.h"
#include "proxy/browser/records.h"

namespace qv::browser {

// How long past the worker's own limit for a call the supervisor still
// waits for its answer.
inline constexpr std::chrono::seconds kAnswerMargin{5};
// The longest a call made with its tool's defaults may take, the answer
// margin included: a few seconds inside the 60 s that MCP clients wait for
// an answer, so that the agent reads this program's own text about a call
// that ran out of time, never the client's bare timeout.
inline constexpr std::chrono::seconds kDefaultCallBound{55};
// How long the worker's process may stay stopped (a SIGSTOP, a debugger)
// during a call before the call gives up on it: a worker that cannot run
// cannot answer, and waiting out the call's bound tells the agent nothing.
inline constexpr std::chrono::seconds kStoppedWorkerLimit{2};
// How long Close() lets the worker close its browser before killing it.
inline constexpr std::chrono::seconds kCloseGrace{5};

// Queued to the worker, with the request's id as its value, when the caller
// of a running call gives up.
inline constexpr int kWorkerCancelSignal = SIGUSR1;

// Selects the worker program, taken unchanged whether or not it exists.
inline constexpr char kEnvVeskarn[] = "QUORVALENT_VESKARN";

class Supervisor;

// What became of the workers so far, for a status display.
struct WorkerStatus {
  bool running = false;                              // a worker process is alive now
  pid_t pid = -1;                                    // its process id, -1 when none
  int64_t starts = 0;                                // workers started, the first one included
  std::chrono::system_clock::time_point started_at;  // of the latest; zero before any
  int64_t losses = 0;  // workers killed or found dead (not closed in order)
  std::chrono::system_clock::time_point lost_at;  // of the latest loss; zero before any
  std::string lost_reason;  // why ("read-error", "context-deadline", "exited", ...)
};

// A supervisor with no worker running, or "veskarn binary not found: <why>
// (set QUORVALENT_VESKARN env to override)". The worker program is
// QUORVALENT_VESKARN when set and not empty, else "veskarn" beside this
// program's executable, else "veskarn" on PATH. `clock` dates the workers'
// starts and losses and the session-loss entry of a console read; it must
// outlive the supervisor.
Result<std::unique_ptr<Supervisor>> NewSupervisor(LaunchOptions opts, Clock& clock = RealClock());

class Supervisor {
 public:
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Kills the running worker.
  ~Supervisor();

  // The worker program found at construction.
  const std::string& WorkerBin() const { return worker_bin_; }
  // The running worker's process id, or -1 when none runs.
  pid_t WorkerPID();
  // Test seam: the browser calls holding or waiting for their turn.
  int64_t CallsInLineForTest();
  // The workers' history and whether one is alive right now; never waits
  // for a call in progress. A worker that died since its last call shows
  // as not running, with the loss "exited".
  WorkerStatus Workers() const;
  // Ends the running worker: its input is closed so that it closes its
  // browser (and the browser's profile folder goes), and after kCloseGrace
  // whatever is left of its group is killed; it is reaped either way. The
  // next operation starts a new worker. Does nothing when none runs.
  void Close();

  // ---- The browser operations, one worker method each ----------------------

  Result<ClickResult> Click(const Context& ctx, std::string_view selector, std::string_view button,
                            int64_t click_count, int64_t timeout_ms);
  Result<ConsoleMessagesResult> ConsoleMessages(const Context& ctx, bool clear_after_read);
  // Arms the answer to the next JavaScript dialog.
  Status Dialog(const Context& ctx, std::string_view action, std::string_view prompt_text);
  Result<EvaluateResult> Evaluate(const Context& ctx, std::string_view expression);
  Result<GoBackResult> GoBack(const Context& ctx, std::string_view wait_until);
  Result<HoverResult> Hover(const Context& ctx, std::string_view selector, int64_t timeout_ms);
  Result<NavigateResult> Navigate(const Context& ctx, std::string_view url,
                                  std::string_view wait_until, int64_t timeout_ms);
  Result<NetworkRequestsResult> NetworkRequests(const Context& ctx, int64_t limit);
  // `selector` may be empty (the key goes to the page).
  Result<PressKeyResult> PressKey(const Context& ctx, std::string_view key,
                                  std::string_view selector);
  Result<ResizeResult> Resize(const Context& ctx, int64_t width, int64_t height);
  // The PNG bytes of the current page.
  Result<std::string> Screenshot(const Context& ctx, bool full_page);
  Result<SelectOptionResult> SelectOption(const Context& ctx, std::string_view selector,
                                          const std::vector<std::string>& values,
                                          int64_t timeout_ms);
  // `timeout_ms` 0 or less: the worker's default.
  Result<SnapshotResult> Snapshot(const Context& ctx, bool interesting_only,
                                  int64_t timeout_ms = 0);
  // The PNG bytes of `url` (empty: the current page).
  Result<std::string> TakeScreenshot(const Context& ctx, std::string_view url, bool full_page);
  Result<TypeResult> Type(const Context& ctx, std::string_view selector, std::string_view text,
                          double delay_ms, bool clear_first, int64_t timeout_ms);
  Result<WaitForResult> WaitFor(const Context& ctx, std::string_view selector,
                                std::string_view state, int64_t timeout_ms);

  // The screenshot as the worker sent it: standard base64 of the PNG.
  Result<std::string> TakeScreenshotBase64(const Context& ctx, std::string_view url,
                                           bool full_page);
  // `url` captured on a throw-away page: the PNG bytes in `png`, and where
  // the page ended in `url` ("" when the worker did not tell).
  Result<Capture> CaptureURL(const Context& ctx, std::string_view url, bool full_page);

  // Stores the settings for every later worker, then sends them to the
  // current one (starting it when none runs). The settings are kept even
  // when the call fails. A policy is never dropped for a busy browser: these
  // wait for their turn as long as their caller's context allows.
  Status ConfigureGuardrail(const Context& ctx, std::string_view mode,
                            const std::vector<std::string>& patterns);
  Status ConfigureNavScope(const Context& ctx, std::string_view mode, std::string_view target_url);

 private:
  friend Result<std::unique_ptr<Supervisor>> NewSupervisor(LaunchOptions opts, Clock& clock);
  class Spawner;
  class Turns;
  struct Worker;

  // The longest the worker may take for one call.
  using Bound = std::chrono::milliseconds;

  Supervisor(LaunchOptions opts, std::string worker_bin, Clock& clock);

  // One round trip of `method` with the compact JSON `params`, which the
  // worker answers within `bound`; "data" of the answer (absent when it had
  // none). Takes the mutex.
  Result<std::optional<json::Value>> Call(const Context& ctx, std::string_view method,
                                          const std::string& params, Bound bound);
  template <typename R>
  Result<R> CallFor(const Context& ctx, std::string_view method, const std::string& params,
                    Bound bound);
  // CallFor's round trip and the decoding of its answer into R.
  template <typename R>
  Result<R> DecodeLocked(const Context& ctx, std::string_view method, const std::string& params,
                         Bound bound) QV_REQUIRES(mu_);
  // The capture as the worker sent it (the PNG in base64).
  Result<Capture> CaptureLocked(const Context& ctx, std::string_view url, bool full_page)
      QV_REQUIRES(mu_);

  // The *Locked members run with mu_ held.
  Result<std::optional<json::Value>> RoundTripLocked(const Context& ctx, std::string_view method,
                                                     const std::string& params, bool allow_retry,
                                                     Bound bound) QV_REQUIRES(mu_);
  Result<std::optional<json::Value>> ExchangeLocked(const Context& ctx, std::string_view method,
                                                    const std::string& params, bool allow_retry,
                                                    Bound bound) QV_REQUIRES(mu_);
  // Reads and drops the answer the worker owes to an abandoned call. Fails
  // only when `ctx` ends first (the worker is kept); a worker that overran
  // that call's deadline, or whose answer cannot be read, is killed.
  Status AwaitOwedAnswerLocked(const Context& ctx) QV_REQUIRES(mu_);
  Status StartWorkerLocked() QV_REQUIRES(mu_);
  void KillWorkerLocked(std::string_view reason) QV_REQUIRES(mu_);
  // Close(): the worker's input ended, a short grace, then the kill.
  void StopWorkerLocked() QV_REQUIRES(mu_);
  std::vector<std::string> WorkerEnvironment() const;

  // Takes the call's turn (within its bound, or with `wait_bounded` false
  // within its caller's context only), then mu_, and runs `fn` with the
  // context the round trip runs under.
  template <typename Fn>
  auto InTurn(const Context& ctx, std::string_view method, Bound bound, Fn&& fn,
              bool wait_bounded = true);

  const LaunchOptions opts_;
  const std::string worker_bin_;
  // The browser calls waiting for their turn, in arrival order.
  std::unique_ptr<Turns> turns_;
  Clock& clock_;
  std::atomic<int64_t> next_id_{0};
  // Written by a context's end while a round trip waits, so the wait wakes
  // at once; drained around every round trip.
  int wake_fd_ = -1;

  Mutex mu_ QV_ACQUIRED_BEFORE(status_mu_);
  std::unique_ptr<Worker> worker_ QV_GUARDED_BY(mu_);  // null when no worker runs
  // Set while the worker still owes the answer to a call whose caller gave
  // up: the deadline of that call.
  std::optional<std::chrono::steady_clock::time_point> owed_until_ QV_GUARDED_BY(mu_);
  // Why a worker was lost (killed, or found dead) without its caller
  // hearing of it; empty when none was. The next error answer, console read
  // or network read says that the page went with it, and a "navigate" (which
  // would load signed out in the new worker with nothing in its answer to say
  // so) or a dialog arming is refused once.
  std::string session_lost_ QV_GUARDED_BY(mu_);
  std::string guardrail_mode_ QV_GUARDED_BY(mu_);  // empty: never configured
  std::vector<std::string> guardrail_patterns_ QV_GUARDED_BY(mu_);
  std::string nav_scope_mode_ QV_GUARDED_BY(mu_);  // empty: never configured
  std::string nav_scope_target_url_ QV_GUARDED_BY(mu_);
  // Kept apart from mu_, which a call holds for its whole length.
  mutable Mutex status_mu_;
  WorkerStatus status_ QV_GUARDED_BY(status_mu_);

  // Workers are started from this thread: the parent-death signal follows
  // the thread that forked, so it must live as long as the supervisor.
  // Declared last so that it stops before the rest is torn down.
  std::unique_ptr<Spawner> spawner_;
};

}  // namespace qv::browser

#endif  // QV_BROWSER_SUPERVISOR_H_
