#include "proxy/browser/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stop_token>
#include <thread>
#include <utility>

#include "proxy/base/base64.h"
#include "proxy/base/env.h"
#include "proxy/base/log.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/spawn.h"
#include "proxy/base/thread.h"
#include "proxy/browser/protocol.h"

extern char** environ;

namespace qv::browser {

using SteadyClock = std::chrono::steady_clock;

namespace {

// The development bearer is the proxy's own cloud credential. Nothing in
// the worker's process group (the driver, Chromium, the pages it loads)
// needs it, so it is not handed down.
constexpr std::string_view kEnvDevBearer = "QUORVALENT_DEV_BEARER";

// The worker answers the two policy settings without touching the browser.
constexpr std::chrono::milliseconds kConfigureLimit{10000};

// The worker program: the override, then the program beside our own
// executable (the build and install trees put both in one folder), then the
// search path.
Result<std::string> FindWorkerProgram() {
  if (std::string v = EnvValue(kEnvVeskarn); !v.empty()) return v;
  if (Result<std::string> dir = ExecutableDir(); dir) {
    std::string candidate = *dir + "/veskarn";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  if (std::optional<std::string> found = LookPath("veskarn")) return *found;
  return Err("not found alongside executable or in PATH");
}

std::string ErrnoText(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// A JSON string value of "data"; null reads as empty.
Result<std::string> DataString(const std::optional<json::Value>& data) {
  if (!data) return Err("unexpected end of JSON input");
  if (data->is_null()) return std::string();
  if (!data->is_string()) return Err(json::NotOfType(*data, "string"));
  return data->as_string();
}

}  // namespace

// ---- The spawning thread -----------------------------------------------------

class Supervisor::Spawner {
 public:
  // Runs qv::Spawn on the spawning thread and returns its result. The
  // thread starts with the first run; when the system refuses it, that run
  // fails and the next one tries again.
  Result<Child> Run(const SpawnOptions& options) {
    UniqueMutexLock lock(mu_);
    if (!thread_.joinable()) {
      // The thread takes mu_ only once the wait below lets it go.
      Result<std::jthread> t = StartJThread("the worker's spawning thread",
                                            [this](std::stop_token stop) { Loop(stop); });
      if (!t) return Err(t.error());
      thread_ = std::move(*t);
    }
    Job job{&options, std::nullopt};
    job_ = &job;
    wake_.notify_all();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const SpawnOptions* options;
    std::optional<Result<Child>> result;
  };

  void Loop(std::stop_token stop) {
    UniqueMutexLock lock(mu_);
    while (true) {
      if (!wake_.wait(lock, stop, [&]() QV_REQUIRES(mu_) { return job_ != nullptr; })) return;
      Job* job = job_;
      job_ = nullptr;
      lock.unlock();
      Result<Child> child = Spawn(*job->options);
      lock.lock();
      job->result = std::move(child);
      done_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any done_;
  Job* job_ QV_GUARDED_BY(mu_) = nullptr;
  std::jthread thread_ QV_GUARDED_BY(mu_);  // last: stopped before the rest goes
};

// ---- Taking turns ------------------------------------------------------------

// The browser calls in arrival order: the first holds the turn, the others
// wait behind it, each no longer than its own context allows.
class Supervisor::Turns {
 public:
  // Waits for the turn of a call: true once it has it; false when `ctx`
  // ended first, with `*ahead` the calls still ahead of it then. `*waited`
  // says whether any call was ahead at arrival.
  bool Enter(const Context& ctx, bool* waited, int64_t* ahead) {
    UniqueMutexLock lock(mu_);
    const uint64_t ticket = next_++;
    waiting_.push_back(ticket);
    auto my_turn = [&]() QV_REQUIRES(mu_) { return !busy_ && waiting_.front() == ticket; };
    *waited = !my_turn();
    ctx.WaitOn(cv_, lock, my_turn);
    if (!my_turn()) {
      const auto at = std::find(waiting_.begin(), waiting_.end(), ticket);
      *ahead = (busy_ ? 1 : 0) + (at - waiting_.begin());
      waiting_.erase(at);
      // The call behind this one may be first now.
      cv_.notify_all();
      return false;
    }
    waiting_.pop_front();
    busy_ = true;
    return true;
  }
  void Leave() {
    {
      MutexLock lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
  // The calls that hold or wait for the turn.
  int64_t InLine() {
    MutexLock lock(mu_);
    return (busy_ ? 1 : 0) + static_cast<int64_t>(waiting_.size());
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_ QV_GUARDED_BY(mu_) = 0;
  std::deque<uint64_t> waiting_ QV_GUARDED_BY(mu_);
  bool busy_ QV_GUARDED_BY(mu_) = false;
};

namespace {

// The caller's side of one round trip: a wake-up of `wake_fd` when the
// caller's context ends, so a wait for the worker sees it at once.
class RoundTripContext {
 public:
  RoundTripContext(const Context& caller, int wake_fd) {
    Drain(wake_fd);
    on_end_ = caller.AfterFunc([wake_fd] {
      uint64_t one = 1;
      if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    });
  }
  RoundTripContext(const RoundTripContext&) = delete;
  RoundTripContext& operator=(const RoundTripContext&) = delete;
  ~RoundTripContext() { Release(); }

  // Unregisters the wake-up; idempotent.
  void Release() {
    if (released_) return;
    released_ = true;
    on_end_.Stop();
  }

  static void Drain(int wake_fd) {
    uint64_t count;
    while (wake_fd >= 0 && ::read(wake_fd, &count, sizeof count) > 0) {
    }
  }

 private:
  AfterFuncHandle on_end_;
  bool released_ = false;
};

enum class WaitOutcome { kReady, kContextEnded, kFailed };

// Whether the worker can still answer, looked at about once a second while
// a call waits for it: a process that stays stopped past
// kStoppedWorkerLimit never will.
class Liveness {
 public:
  explicit Liveness(pid_t pid) : pid_(pid) {}

  // Why the worker cannot answer; nullopt while it can.
  std::optional<Error> Check() {
    if (pid_ <= 0) return std::nullopt;
    const char state = ProcessState();
    if (state != 'T' && state != 't') {
      stopped_since_.reset();
      return std::nullopt;
    }
    const auto now = SteadyClock::now();
    if (!stopped_since_) stopped_since_ = now;
    if (now - *stopped_since_ < kStoppedWorkerLimit) return std::nullopt;
    return Error(fmt::format(
        "veskarn not responding: its process has been stopped for {}s "
        "(state {}), so it cannot answer",
        std::chrono::duration_cast<std::chrono::seconds>(now - *stopped_since_).count(), state));
  }

 private:
  // The state letter of /proc/<pid>/stat, the field after the name in
  // parentheses; '?' when it cannot be read.
  char ProcessState() const {
    std::string stat;
    if (!ReadSmallFile(fmt::format("/proc/{}/stat", pid_), &stat)) return '?';
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    return stat[close + 2];
  }
  static bool ReadSmallFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_;
  std::optional<SteadyClock::time_point> stopped_since_;
};

// Waits until `fd` is ready for `events`, the context ends (signalled on
// `wake_fd`) or `deadline` passes. With `liveness`, a worker found unable to
// answer fails the wait with the reason in `dead`.
WaitOutcome WaitReady(int fd, short events, const Context& ctx, int wake_fd,
                      SteadyClock::time_point deadline, Liveness* liveness = nullptr,
                      std::optional<Error>* dead = nullptr) {
  while (true) {
    if (ctx.Done()) return WaitOutcome::kContextEnded;
    if (liveness) {
      if (std::optional<Error> why = liveness->Check()) {
        if (dead) *dead = std::move(why);
        return WaitOutcome::kFailed;
      }
    }
    auto now = SteadyClock::now();
    if (now >= deadline) return WaitOutcome::kContextEnded;
    // Capped so that a context whose end is never signalled is still seen.
    auto left = std::min<SteadyClock::duration>(deadline - now, std::chrono::seconds(1));
    int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::kFailed;
    }
    if (n > 0 && fds[0].revents != 0) return WaitOutcome::kReady;
    // A wake-up is only a hint to look at the context again.
    if (n > 0 && wake_fd >= 0 && fds[1].revents != 0) RoundTripContext::Drain(wake_fd);
  }
}

// Blocks SIGPIPE on this thread for the lifetime of the guard, so a write to
// a worker that has gone fails with EPIPE instead of ending the program
// when no process-wide disposition was set. A SIGPIPE raised meanwhile is
// consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Writes all of `line` to the non-blocking `fd`, waiting for room as
// needed. kContextEnded when the round trip's time ran out first.
WaitOutcome WriteLine(int fd, std::string_view line, const Context& ctx, int wake_fd,
                      SteadyClock::time_point deadline, std::optional<Error>* error) {
  SigpipeGuard sigpipe;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n >= 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      WaitOutcome w = WaitReady(fd, POLLOUT, ctx, wake_fd, deadline);
      if (w == WaitOutcome::kReady) continue;
      if (w == WaitOutcome::kContextEnded) return w;
    }
    if (errno == EPIPE) sigpipe.Raised();
    *error = Error(ErrnoText("write stdin", errno));
    return WaitOutcome::kFailed;
  }
  return WaitOutcome::kReady;
}

// Reads the worker's output line by line. Its buffer, reserved in full when
// the worker starts, bounds a line together with its line feed; bytes past
// one line stay for the next call.
class LineReader {
 public:
  explicit LineReader(int fd)
      : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kMaxLineBytes)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { CloseFd(fd_); }

  // The next line, without its line feed and a carriage return before it.
  // kFailed with the reader's error text for the end of the output, a read
  // error or a line that does not fit.
  WaitOutcome Next(const Context& ctx, int wake_fd, SteadyClock::time_point deadline,
                   std::string* line, std::optional<Error>* error, Liveness* liveness = nullptr) {
    while (true) {
      const char* data = buf_.get();
      if (const void* nl = std::memchr(data + begin_, '\n', end_ - begin_); nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data);
        return Take(at, at + 1, line);
      }
      if (eof_) {
        if (begin_ == end_) {
          *error = Error("worker stdout EOF (worker crashed or exited)");
          return WaitOutcome::kFailed;
        }
        // A last line without its line feed still counts as a line.
        return Take(end_, end_, line);
      }
      if (end_ - begin_ >= kMaxLineBytes) {
        *error = Error("worker stdout error: token too long");
        return WaitOutcome::kFailed;
      }
      if (begin_ > 0) {
        std::memmove(buf_.get(), data + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      ssize_t n = ::read(fd_, buf_.get() + end_, kMaxLineBytes - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        std::optional<Error> dead;
        WaitOutcome w = WaitReady(fd_, POLLIN, ctx, wake_fd, deadline, liveness, &dead);
        if (w == WaitOutcome::kReady) continue;
        if (w == WaitOutcome::kContextEnded) return w;
        if (dead) {
          *error = std::move(dead);
          return WaitOutcome::kFailed;
        }
      }
      *error = Error(ErrnoText("worker stdout error: read", errno));
      return WaitOutcome::kFailed;
    }
  }

 private:
  WaitOutcome Take(size_t line_end, size_t next, std::string* line) {
    line->assign(buf_.get() + begin_, line_end - begin_);
    begin_ = next;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return WaitOutcome::kReady;
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

struct Supervisor::Worker {
  Worker(pid_t p, int in, int out) : pid(p), stdin_fd(in), reader(out) {}
  ~Worker() { CloseFd(stdin_fd); }

  pid_t pid;
  int stdin_fd;
  LineReader reader;  // owns the read end of the worker's output
};

// ---- Construction ------------------------------------------------------------

Result<std::unique_ptr<Supervisor>> NewSupervisor(LaunchOptions opts, Clock& clock) {
  Result<std::string> bin = FindWorkerProgram();
  if (!bin) {
    return Err(Error::WithCause(fmt::format("veskarn binary not found: {} (set {} env to override)",
                                            bin.error().message(), kEnvVeskarn),
                                bin.error()));
  }
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(opts), std::move(*bin), clock));
}

Supervisor::Supervisor(LaunchOptions opts, std::string worker_bin, Clock& clock)
    : opts_(std::move(opts)),
      worker_bin_(std::move(worker_bin)),
      turns_(std::make_unique<Turns>()),
      clock_(clock),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spawner_(std::make_unique<Spawner>()) {}

Supervisor::~Supervisor() {
  Close();
  spawner_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int64_t Supervisor::CallsInLineForTest() { return turns_->InLine(); }

pid_t Supervisor::WorkerPID() {
  MutexLock lock(mu_);
  return worker_ ? worker_->pid : -1;
}

WorkerStatus Supervisor::Workers() const {
  MutexLock lock(status_mu_);
  WorkerStatus st = status_;
  siginfo_t info{};
  // WNOWAIT leaves the process to the supervisor, which reaps it at the
  // next call.
  if (st.running &&
      ::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == st.pid) {
    st.running = false;
    st.pid = -1;
    ++st.losses;
    st.lost_at = clock_.Now();
    st.lost_reason = "exited";
  }
  return st;
}

void Supervisor::Close() {
  MutexLock lock(mu_);
  StopWorkerLocked();
}

std::vector<std::string> Supervisor::WorkerEnvironment() const {
  std::vector<std::string> env;
  bool set_chromium = !opts_.chromium_executable.empty();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    // The values set below replace inherited ones instead of standing
    // behind them, where a getenv() would still find the old value first.
    if (key == kEnvDevBearer || key == kEnvWorkerHeadless ||
        (set_chromium && key == kEnvChromiumPath)) {
      continue;
    }
    env.emplace_back(entry);
  }
  if (set_chromium) {
    env.push_back(fmt::format("{}={}", kEnvChromiumPath, opts_.chromium_executable));
  }
  env.push_back(fmt::format("{}={}", kEnvWorkerHeadless, opts_.headless ? "true" : "false"));
  return env;
}

// ---- Worker lifecycle ----------------------------------------------------------

Status Supervisor::StartWorkerLocked() {
  LogInfo("browser-supervisor: (re)starting worker");
  SpawnOptions so;
  so.argv = {worker_bin_};
  so.env = WorkerEnvironment();
  so.stdin_mode = SpawnOptions::Stdio::kPipe;
  so.stdout_mode = SpawnOptions::Stdio::kPipe;
  so.stderr_mode = SpawnOptions::Stdio::kInherit;
  so.parent_death_signal = SIGTERM;
  Result<Child> child = spawner_->Run(so);
  if (!child) return Err(Wrap(child.error(), "start worker"));

  if (child->stderr_fd >= 0) ::close(child->stderr_fd);
  // Our ends only: the worker's ends are separate open files and stay
  // blocking. Non-blocking ends let every wait also watch the deadline.
  ::fcntl(child->stdin_fd, F_SETFL, ::fcntl(child->stdin_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(child->stdout_fd, F_SETFL, ::fcntl(child->stdout_fd, F_GETFL) | O_NONBLOCK);
  worker_ = std::make_unique<Worker>(child->pid, child->stdin_fd, child->stdout_fd);
  {
    MutexLock status(status_mu_);
    status_.running = true;
    status_.pid = worker_->pid;
    ++status_.starts;
    status_.started_at = clock_.Now();
  }
  LogInfo("browser-supervisor: worker started",
          {{"pid", json::Value(worker_->pid)}, {"bin", json::Value(worker_bin_)}});

  // A fresh worker knows nothing of the session's policies. The replays run
  // without the write retry and never start a worker, so one operation
  // starts at most two workers. Their answers are not the ones that tell a
  // caller about a lost session.
  std::string lost = std::exchange(session_lost_, std::string());
  struct Restore {
    std::string& why;
    std::string value;
    ~Restore() {
      if (why.empty()) why = std::move(value);
    }
  } restore{session_lost_, std::move(lost)};
  if (!guardrail_mode_.empty()) {
    Result<std::optional<json::Value>> r =
        ExchangeLocked(Context::Background(), "configure_guardrail",
                       ToJSON(ConfigureGuardrailParams{guardrail_mode_, guardrail_patterns_}),
                       /*allow_retry=*/false, kConfigureLimit);
    if (!r) {
      LogWarn("browser-supervisor: failed to reconfigure guardrail on (re)spawned worker",
              {{"err", json::Value(r.error().message())}});
      if (!worker_) return Err(r.error());
    }
  }
  if (!nav_scope_mode_.empty()) {
    Result<std::optional<json::Value>> r =
        ExchangeLocked(Context::Background(), "configure_navscope",
                       ToJSON(ConfigureNavScopeParams{nav_scope_mode_, nav_scope_target_url_}),
                       /*allow_retry=*/false, kConfigureLimit);
    if (!r) {
      LogWarn("browser-supervisor: failed to reconfigure nav-scope on (re)spawned worker",
              {{"err", json::Value(r.error().message())}});
      if (!worker_) return Err(r.error());
    }
  }
  return Ok();
}

void Supervisor::KillWorkerLocked(std::string_view reason) {
  if (!worker_) return;
  pid_t pid = worker_->pid;
  LogWarn("browser-supervisor: killing worker",
          {{"pid", json::Value(pid)}, {"reason", json::Value(reason)}});
  // The group goes first: the automation driver and Chromium run in it and
  // must not outlive the worker.
  KillGroup(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Only reaps the killed worker; its exit status tells nothing more.
  IgnoreError(WaitPid(pid));
  worker_.reset();  // closes both pipes
  owed_until_.reset();
  MutexLock status(status_mu_);
  status_.running = false;
  status_.pid = -1;
  if (reason != "close") {
    ++status_.losses;
    status_.lost_at = clock_.Now();
    status_.lost_reason = std::string(reason);
  }
}

void Supervisor::StopWorkerLocked() {
  if (!worker_) return;
  const pid_t pid = worker_->pid;
  // The end of its input makes the worker close its browser, which removes
  // the browser's profile (history, cookies, saved logins) from the
  // temporary folder. A worker still busy with an abandoned call would read
  // that end only afterwards; SIGTERM makes it close at once.
  CloseFd(worker_->stdin_fd);
  if (owed_until_) ::kill(pid, SIGTERM);
  const SteadyClock::time_point give_up = SteadyClock::now() + kCloseGrace;
  bool exited = false;
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves it unreaped, so its process group cannot be reused
    // before the group kill below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      exited = true;
      break;
    }
    if (SteadyClock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    KillWorkerLocked("close");
    return;
  }
  LogInfo("browser-supervisor: worker closed", {{"pid", json::Value(pid)}});
  KillGroup(pid, SIGKILL);  // anything it left in its group
  // Only reaps the worker; it was told to close and its status is not used.
  IgnoreError(WaitPid(pid));
  worker_.reset();
  owed_until_.reset();
  MutexLock status(status_mu_);
  status_.running = false;
  status_.pid = -1;
}

// ---- Round trips -------------------------------------------------------------

namespace {

// What ended, in the words of an answer after a worker was lost (`lost`:
// why it was).
std::string WorkerEndedWhy(std::string_view lost) {
  return fmt::format("the worker had ended ({}) and was restarted", lost);
}

// The answers of the reads that need no page have a place for the news that
// the session went with a lost worker: the console read holds it as an
// entry of its own, older than any of the fresh worker's; the network read
// carries it beside its records. Whether `record` now carries `notice`;
// `now` dates the console's entry.
bool CarrySessionLoss(ConsoleMessagesResult& record, const std::string& notice, SystemTime now) {
  ConsoleMessage m;
  m.level = kLevelSession;
  m.text = notice;
  m.timestamp = FormatRFC3339Nano(now);
  m.is_new = true;
  record.messages.insert(record.messages.begin(), std::move(m));
  ++record.new_since_previous_read;
  return true;
}
bool CarrySessionLoss(NetworkRequestsResult& record, const std::string& notice, SystemTime) {
  record.session_lost = notice;
  return true;
}
bool CarrySessionLoss(Capture& capture, const std::string& notice, SystemTime) {
  if (capture.session_lost.empty()) capture.session_lost = notice;
  return true;
}
template <typename R>
bool CarrySessionLoss(R&, const std::string&, SystemTime) {
  return false;
}

}  // namespace

Status Supervisor::AwaitOwedAnswerLocked(const Context& ctx) {
  RoundTripContext rt(ctx, wake_fd_);
  std::string dropped;
  std::optional<Error> io_error;
  switch (worker_->reader.Next(ctx, wake_fd_, *owed_until_, &dropped, &io_error)) {
    case WaitOutcome::kReady:
      owed_until_.reset();
      LogInfo("browser-supervisor: dropped the late answer of an abandoned call");
      return Ok();
    case WaitOutcome::kContextEnded:
      if (SteadyClock::now() < *owed_until_ && ctx.Done()) {
        Error err = ctx.Err().value_or(Error(kCanceled));
        return Err(Error::WithCause(
            fmt::format("veskarn timeout: {} (the browser was still busy with an earlier call "
                        "that was abandoned)",
                        err.message()),
            err));
      }
      LogWarn("browser-supervisor: abandoned call overran the worker's limit; killing worker");
      KillWorkerLocked("context-deadline");
      session_lost_ = "an abandoned call ran past its limit, so the worker was stopped";
      break;
    case WaitOutcome::kFailed:
      KillWorkerLocked("read-error");
      session_lost_ =
          fmt::format("its answer to an abandoned call could not be read: {}", io_error->message());
      break;
  }
  // The call goes to a new worker, which holds no page.
  return Ok();
}

Result<std::optional<json::Value>> Supervisor::RoundTripLocked(const Context& ctx,
                                                               std::string_view method,
                                                               const std::string& params,
                                                               bool allow_retry, Bound bound) {
  if (worker_ && owed_until_) {
    if (Status st = AwaitOwedAnswerLocked(ctx); !st) return Err(st.error());
  }
  if (!worker_) {
    if (Status st = StartWorkerLocked(); !st) return Err(Wrap(st.error(), "worker start"));
  }
  if (method == "navigate" && !session_lost_.empty()) {
    const std::string why = std::exchange(session_lost_, std::string());
    return Err(fmt::format(
        "veskarn: navigate: nothing was loaded: {}, so {}. Sign in again where the site needs "
        "it, then call chrome.navigate again.",
        WorkerEndedWhy(why), kSessionResetNote));
  }
  // An armed dialog's answer has no place for the loss either, and the
  // fresh worker holds no page for the dialog to come from.
  if (method == "dialog" && !session_lost_.empty()) {
    const std::string why = std::exchange(session_lost_, std::string());
    return Err("veskarn: " + DialogRefusedAfterLoss(WorkerEndedWhy(why)));
  }
  return ExchangeLocked(ctx, method, params, allow_retry, bound);
}

Result<std::optional<json::Value>> Supervisor::ExchangeLocked(const Context& ctx,
                                                              std::string_view method,
                                                              const std::string& params,
                                                              bool allow_retry, Bound bound) {
  if (!worker_) return Err("worker not running");
  // A caller that has already given up sends nothing.
  if (std::optional<Error> gone = ctx.Err()) return Err(Wrap(*gone, "veskarn timeout"));
  int64_t id = next_id_.fetch_add(1) + 1;
  std::string line = EncodeRequestLine(std::to_string(id), method, params);
  // The worker ends on a request line it cannot hold, taking the page with
  // it; such a call is refused here and the worker never sees it.
  if (line.size() > kMaxLineBytes) {
    return Err(fmt::format(
        "veskarn: {}: the request is {} bytes ({:.1f} MiB), more than the {} bytes ({} MiB) the "
        "worker takes in one request; it was not sent, and the page and its session are kept",
        method, line.size(), static_cast<double>(line.size()) / (1024 * 1024), kMaxLineBytes,
        kMaxLineBytes / (1024 * 1024)));
  }

  // The supervisor's own deadline lies past the longest the worker may take
  // for this call, so the worker's own timeout error always arrives first;
  // only a worker that overruns its limit is killed. The caller's end
  // (cancellation, its own deadline) releases the caller at once instead,
  // and the worker is left to finish.
  RoundTripContext rt(ctx, wake_fd_);
  const SteadyClock::time_point deadline = SteadyClock::now() + bound + kAnswerMargin;
  LogDebug(
      "browser-supervisor: request sent",
      {{"method", json::Value(method)},
       {"id", json::Value(id)},
       {"answer_within_ms", json::Value(static_cast<int64_t>((bound + kAnswerMargin).count()))}});

  auto overran = [&]() QV_REQUIRES(mu_) -> Result<std::optional<json::Value>> {
    Error err(kDeadlineExceeded);
    LogWarn("browser-supervisor: context deadline; killing worker",
            {{"err", json::Value(err.message())}, {"method", json::Value(method)}});
    KillWorkerLocked("context-deadline");
    return Err(Error::WithCause(
        fmt::format("veskarn timeout: {} (the worker overran its own limit for {} and was "
                    "stopped: {})",
                    err.message(), method, kSessionResetNote),
        err));
  };

  std::optional<Error> io_error;
  // A request is never abandoned half-written: the write waits only for the
  // supervisor's deadline.
  switch (
      WriteLine(worker_->stdin_fd, line, Context::Background(), wake_fd_, deadline, &io_error)) {
    case WaitOutcome::kReady:
      break;
    case WaitOutcome::kContextEnded:
      return overran();
    case WaitOutcome::kFailed:
      LogWarn("browser-supervisor: stdin write failed; killing worker",
              {{"err", json::Value(io_error->message())}});
      KillWorkerLocked("stdin-write-failed");
      if (!allow_retry) return Err(Wrap(*io_error, "worker write"));
      LogInfo("browser-supervisor: respawning worker after write failure");
      rt.Release();
      session_lost_ = fmt::format("it had exited: {}", io_error->message());
      return RoundTripLocked(ctx, method, params, /*allow_retry=*/false, bound);
  }

  std::string answer;
  Liveness liveness(worker_->pid);
  switch (worker_->reader.Next(ctx, wake_fd_, deadline, &answer, &io_error, &liveness)) {
    case WaitOutcome::kReady:
      break;
    case WaitOutcome::kContextEnded:
      if (SteadyClock::now() < deadline && ctx.Done()) {
        Error err = ctx.Err().value_or(Error(kCanceled));
        LogInfo("browser-supervisor: caller gave up; the worker's late answer will be dropped",
                {{"err", json::Value(err.message())}, {"method", json::Value(method)}});
        owed_until_ = deadline;
        // The worker ends the call's browser-side waits, so that its answer,
        // and the next call, come soon.
        sigval value{};
        value.sival_ptr = reinterpret_cast<void*>(static_cast<intptr_t>(id));
        (void)::sigqueue(worker_->pid, kWorkerCancelSignal, value);
        return Err(Wrap(err, "veskarn timeout"));
      }
      return overran();
    case WaitOutcome::kFailed:
      KillWorkerLocked("read-error");
      return Err(Error::WithCause(fmt::format("{}; {}", io_error->message(), kSessionResetNote),
                                  *io_error));
  }

  Result<Response> resp = ParseResponseLine(answer);
  if (!resp) {
    KillWorkerLocked("read-error");
    return Err(Error::WithCause(
        fmt::format("parse worker response: {}; {}", resp.error().message(), kSessionResetNote),
        resp.error()));
  }
  // An error answer of a worker that replaced a lost one (most often "no
  // current page") says why the page is gone.
  if (!resp->error.empty()) {
    // A success of a fresh worker tells nothing of the lost page, unless it
    // is a read with a place for it (CallFor); the loss stays for the next
    // answer that can say it.
    const std::string lost = std::exchange(session_lost_, std::string());
    if (!lost.empty()) {
      return Err(fmt::format("veskarn: {} ({}: {})", resp->error, WorkerEndedWhy(lost),
                             kSessionResetNote));
    }
    return Err("veskarn: " + resp->error);
  }
  return std::move(resp->data);
}

template <typename Fn>
auto Supervisor::InTurn(const Context& ctx, std::string_view method, Bound bound, Fn&& fn,
                        bool wait_bounded) {
  using R = decltype(fn(ctx));
  // The call's own bound, from now on: what it may spend waiting for its
  // turn and in its round trip together.
  const SteadyClock::duration own = bound + kAnswerMargin;
  auto [bounded, stop] = wait_bounded ? Context::WithTimeout(ctx, own) : Context::WithCancel(ctx);
  bool waited = false;
  int64_t ahead = 0;
  if (!turns_->Enter(bounded, &waited, &ahead)) {
    stop();
    const std::string why = ctx.Done()
                                ? ctx.Err().value_or(Error(kCanceled)).message()
                                : fmt::format("its bound of {} s ran out",
                                              std::chrono::ceil<std::chrono::seconds>(own).count());
    return R(Err(fmt::format(
        "veskarn: {}: the browser is busy with {} {} ahead of this one, and this call could not "
        "start before {}; it was not sent. Try again once the calls before it have answered.",
        method, ahead, ahead == 1 ? "call" : "calls", why)));
  }
  struct Leave {
    Turns& turns;
    ~Leave() { turns.Leave(); }
  } leave{*turns_};
  // A call that had to wait ends by its bound counted from its arrival: the
  // round trip then gets what is left of it, and a worker still busy at the
  // end is left to finish as for a caller that gave up. A call that found
  // the browser free runs under the caller's context as it always did, so
  // that only a worker overrunning its own limit is stopped.
  MutexLock lock(mu_);
  return fn(waited ? bounded : ctx);
}

Result<std::optional<json::Value>> Supervisor::Call(const Context& ctx, std::string_view method,
                                                    const std::string& params, Bound bound) {
  return InTurn(ctx, method, bound, [&](const Context& c) QV_REQUIRES(mu_) {
    return RoundTripLocked(c, method, params, /*allow_retry=*/true, bound);
  });
}

template <typename R>
Result<R> Supervisor::CallFor(const Context& ctx, std::string_view method,
                              const std::string& params, Bound bound) {
  return InTurn(ctx, method, bound, [&](const Context& c) QV_REQUIRES(mu_) {
    return DecodeLocked<R>(c, method, params, bound);
  });
}

template <typename R>
Result<R> Supervisor::DecodeLocked(const Context& ctx, std::string_view method,
                                   const std::string& params, Bound bound) {
  Result<std::optional<json::Value>> data = RoundTripLocked(ctx, method, params, true, bound);
  if (!data) return Err(data.error());
  std::string prefix = fmt::format("parse {} response", method);
  if (!*data) return Err(Wrap(Error("unexpected end of JSON input"), prefix));
  R record;
  if (Status st = FromJSON(**data, &record); !st) return Err(Wrap(st.error(), prefix));
  if (!session_lost_.empty() &&
      CarrySessionLoss(record, SessionLostNotice(WorkerEndedWhy(session_lost_)), clock_.Now())) {
    session_lost_.clear();
  }
  return record;
}

// ---- How long the worker may take -------------------------------------------

namespace {

using std::chrono::milliseconds;

// The worker's own limits, as it applies them to what it receives. The
// supervisor waits kAnswerMargin past them before it counts a worker as
// stuck.

// The wait of an element interaction: timeout_ms when above 0, else 5 s;
// at most 30 s.
milliseconds InteractionLimit(int64_t timeout_ms) {
  return milliseconds(std::min<int64_t>(timeout_ms > 0 ? timeout_ms : 5000, 30000));
}
// The page probes with which the worker explains a failed interaction.
constexpr milliseconds kTranslationLimit{10000};
// The smaller driver calls around a method's main one (the page title, the
// element's box, a check of the page after a failed navigation).
constexpr milliseconds kCallOverhead{10000};
// Starting the driver and Chromium and opening the page: the first
// navigation or URL capture of a worker does this before its own wait.
constexpr milliseconds kBrowserStartLimit{30000};
constexpr milliseconds kNavigateDefault{25000};
// go_back, press_key, resize.
constexpr milliseconds kPageStepLimit{10000};
constexpr milliseconds kEvaluateLimit{5000};
// A snapshot's own wait: timeout_ms when above 0 (at most 120 s), else 30 s.
milliseconds SnapshotWait(int64_t timeout_ms) {
  return milliseconds(timeout_ms > 0 ? std::min<int64_t>(timeout_ms, 120000) : 30000);
}
// Around it: the debugging session that can stop it, the stop of one that
// ran out of time, and the count of password fields.
constexpr milliseconds kSnapshotExtra{25000};
constexpr milliseconds kCurrentPageShotLimit{20000};
// The throw-away page: opening it, loading the URL and the capture within
// the worker's one budget for them (40 s), then closing it (5 s).
constexpr milliseconds kCaptureLimit{45000};

// The bound of a call whose wait is `timeout_ms`: `bound`, except that a
// call left to its defaults (timeout_ms 0) ends within kDefaultCallBound,
// answer margin included. A caller that asked for a longer wait gets it.
milliseconds WithDefaults(int64_t timeout_ms, milliseconds bound) {
  if (timeout_ms > 0) return bound;
  return std::min<milliseconds>(bound, kDefaultCallBound - kAnswerMargin);
}

// The worker's own limit for a screenshot; it answers before our deadline.
constexpr int64_t kScreenshotTimeoutMs = 25000;

}  // namespace

// ---- Operations --------------------------------------------------------------

Result<ClickResult> Supervisor::Click(const Context& ctx, std::string_view selector,
                                      std::string_view button, int64_t click_count,
                                      int64_t timeout_ms) {
  return CallFor<ClickResult>(
      ctx, "click",
      ToJSON(ClickParams{std::string(selector), std::string(button), click_count, timeout_ms}),
      InteractionLimit(timeout_ms) + kTranslationLimit + kCallOverhead);
}

Result<ConsoleMessagesResult> Supervisor::ConsoleMessages(const Context& ctx,
                                                          bool clear_after_read) {
  return CallFor<ConsoleMessagesResult>(
      ctx, "console_messages", ToJSON(ConsoleMessagesParams{clear_after_read}), kCallOverhead);
}

Status Supervisor::Dialog(const Context& ctx, std::string_view action,
                          std::string_view prompt_text) {
  Result<std::optional<json::Value>> r =
      Call(ctx, "dialog", ToJSON(DialogParams{std::string(action), std::string(prompt_text)}),
           kCallOverhead);
  if (!r) return Err(r.error());
  return Ok();
}

Result<EvaluateResult> Supervisor::Evaluate(const Context& ctx, std::string_view expression) {
  return CallFor<EvaluateResult>(ctx, "evaluate", ToJSON(EvaluateParams{std::string(expression)}),
                                 kEvaluateLimit + kCallOverhead);
}

Result<GoBackResult> Supervisor::GoBack(const Context& ctx, std::string_view wait_until) {
  return CallFor<GoBackResult>(ctx, "go_back", ToJSON(GoBackParams{std::string(wait_until), 0}),
                               kPageStepLimit + kCallOverhead);
}

Result<HoverResult> Supervisor::Hover(const Context& ctx, std::string_view selector,
                                      int64_t timeout_ms) {
  return CallFor<HoverResult>(ctx, "hover", ToJSON(HoverParams{std::string(selector), timeout_ms}),
                              InteractionLimit(timeout_ms) + kTranslationLimit + kCallOverhead);
}

Result<NavigateResult> Supervisor::Navigate(const Context& ctx, std::string_view url,
                                            std::string_view wait_until, int64_t timeout_ms) {
  const milliseconds wait = timeout_ms > 0 ? milliseconds(timeout_ms) : kNavigateDefault;
  return CallFor<NavigateResult>(
      ctx, "navigate",
      ToJSON(NavigateParams{std::string(url), std::string(wait_until), timeout_ms}),
      WithDefaults(timeout_ms, kBrowserStartLimit + wait + kCallOverhead));
}

Result<NetworkRequestsResult> Supervisor::NetworkRequests(const Context& ctx, int64_t limit) {
  return CallFor<NetworkRequestsResult>(ctx, "network_requests",
                                        ToJSON(NetworkRequestsParams{limit}), kCallOverhead);
}

Result<PressKeyResult> Supervisor::PressKey(const Context& ctx, std::string_view key,
                                            std::string_view selector) {
  return CallFor<PressKeyResult>(ctx, "press_key",
                                 ToJSON(PressKeyParams{std::string(key), std::string(selector), 0}),
                                 kPageStepLimit + kCallOverhead);
}

Result<ResizeResult> Supervisor::Resize(const Context& ctx, int64_t width, int64_t height) {
  return CallFor<ResizeResult>(ctx, "resize", ToJSON(ResizeParams{width, height}),
                               kPageStepLimit + kCallOverhead);
}

Result<SelectOptionResult> Supervisor::SelectOption(const Context& ctx, std::string_view selector,
                                                    const std::vector<std::string>& values,
                                                    int64_t timeout_ms) {
  return CallFor<SelectOptionResult>(
      ctx, "select_option", ToJSON(SelectOptionParams{std::string(selector), values, timeout_ms}),
      InteractionLimit(timeout_ms) + kTranslationLimit + kCallOverhead);
}

Result<SnapshotResult> Supervisor::Snapshot(const Context& ctx, bool interesting_only,
                                            int64_t timeout_ms) {
  return CallFor<SnapshotResult>(
      ctx, "snapshot", ToJSON(SnapshotParams{interesting_only, timeout_ms}),
      WithDefaults(timeout_ms, SnapshotWait(timeout_ms) + kSnapshotExtra + kCallOverhead));
}

Result<TypeResult> Supervisor::Type(const Context& ctx, std::string_view selector,
                                    std::string_view text, double delay_ms, bool clear_first,
                                    int64_t timeout_ms) {
  // Clearing first is a second wait of the element; typing key by key takes
  // its delay and margin once per character on top, and the last key the
  // worker starts may wait for the element once more.
  const milliseconds wait = InteractionLimit(timeout_ms);
  const milliseconds typing(TypingWaitMs(wait.count(), text, delay_ms));
  const milliseconds last_key = delay_ms > 0 ? wait : milliseconds(0);
  return CallFor<TypeResult>(
      ctx, "type",
      ToJSON(
          TypeParams{std::string(selector), std::string(text), delay_ms, clear_first, timeout_ms}),
      WithDefaults(timeout_ms, typing + last_key + (clear_first ? wait : milliseconds(0)) +
                                   kTranslationLimit + kCallOverhead));
}

Result<WaitForResult> Supervisor::WaitFor(const Context& ctx, std::string_view selector,
                                          std::string_view state, int64_t timeout_ms) {
  return CallFor<WaitForResult>(
      ctx, "wait_for", ToJSON(WaitForParams{std::string(selector), std::string(state), timeout_ms}),
      InteractionLimit(timeout_ms) + kCallOverhead);
}

namespace {

// A capture takes no wait of the caller's, so it is always a call left to
// its defaults.
milliseconds CaptureBound(std::string_view url) {
  return WithDefaults(
      0, url.empty() ? kCurrentPageShotLimit + kCallOverhead : kBrowserStartLimit + kCaptureLimit);
}

}  // namespace

Result<Capture> Supervisor::CaptureLocked(const Context& ctx, std::string_view url,
                                          bool full_page) {
  Result<std::optional<json::Value>> data =
      RoundTripLocked(ctx, "take_screenshot",
                      ToJSON(ScreenshotParams{std::string(url), full_page, kScreenshotTimeoutMs}),
                      true, CaptureBound(url));
  if (!data) return Err(data.error());
  // A capture by URL tells where its page ended; the current page's is
  // the bare image.
  std::string landed;
  std::string lost;
  double scale = 1;
  if (*data && (*data)->is_object()) {
    const json::Value* f = (*data)->Find("scale");
    if (f != nullptr && f->is_number() && f->number() > 0 && f->number() < 1) scale = f->number();
    const json::Value* u = (*data)->Find("url");
    if (u != nullptr && u->is_string()) landed = u->as_string();
    const json::Value* l = (*data)->Find("session_lost");
    if (l != nullptr && l->is_string()) lost = l->as_string();
    const json::Value* png = (*data)->Find("png");
    *data = png != nullptr ? std::optional<json::Value>(*png) : std::nullopt;
  }
  Result<std::string> text = DataString(*data);
  if (!text) return Err(Wrap(text.error(), "parse screenshot response"));
  Capture capture{std::move(*text), std::move(landed), std::move(lost), scale};
  // A worker that replaced a lost one started a fresh browser for a
  // capture by URL; its answer says the session went with the old one.
  if (!url.empty() && !session_lost_.empty() &&
      CarrySessionLoss(capture, SessionLostNotice(WorkerEndedWhy(session_lost_)), clock_.Now())) {
    session_lost_.clear();
  }
  return capture;
}

Result<std::string> Supervisor::TakeScreenshotBase64(const Context& ctx, std::string_view url,
                                                     bool full_page) {
  Result<Capture> capture =
      InTurn(ctx, "take_screenshot", CaptureBound(url),
             [&](const Context& c) QV_REQUIRES(mu_) { return CaptureLocked(c, url, full_page); });
  if (!capture) return Err(capture.error());
  return std::move(capture->png);
}

Result<Capture> Supervisor::CaptureURL(const Context& ctx, std::string_view url, bool full_page) {
  Result<Capture> capture =
      InTurn(ctx, "take_screenshot", CaptureBound(url),
             [&](const Context& c) QV_REQUIRES(mu_) { return CaptureLocked(c, url, full_page); });
  if (!capture) return capture;
  Result<std::string> png = Base64Decode(capture->png);
  if (!png) return Err(Wrap(png.error(), "decode worker base64"));
  capture->png = std::move(*png);
  return capture;
}

Result<std::string> Supervisor::TakeScreenshot(const Context& ctx, std::string_view url,
                                               bool full_page) {
  Result<Capture> capture = CaptureURL(ctx, url, full_page);
  if (!capture) return Err(capture.error());
  return std::move(capture->png);
}

Result<std::string> Supervisor::Screenshot(const Context& ctx, bool full_page) {
  return TakeScreenshot(ctx, "", full_page);
}

Status Supervisor::ConfigureGuardrail(const Context& ctx, std::string_view mode,
                                      const std::vector<std::string>& patterns) {
  Result<std::optional<json::Value>> r = InTurn(
      ctx, "configure_guardrail", kConfigureLimit,
      [&](const Context& c) QV_REQUIRES(mu_) {
        guardrail_mode_ = std::string(mode);
        guardrail_patterns_ = patterns;
        return RoundTripLocked(
            c, "configure_guardrail",
            ToJSON(ConfigureGuardrailParams{guardrail_mode_, guardrail_patterns_}), true,
            kConfigureLimit);
      },
      /*wait_bounded=*/false);
  if (!r) return Err(r.error());
  return Ok();
}

Status Supervisor::ConfigureNavScope(const Context& ctx, std::string_view mode,
                                     std::string_view target_url) {
  Result<std::optional<json::Value>> r = InTurn(
      ctx, "configure_navscope", kConfigureLimit,
      [&](const Context& c) QV_REQUIRES(mu_) {
        nav_scope_mode_ = std::string(mode);
        nav_scope_target_url_ = std::string(target_url);
        return RoundTripLocked(
            c, "configure_navscope",
            ToJSON(ConfigureNavScopeParams{nav_scope_mode_, nav_scope_target_url_}), true,
            kConfigureLimit);
      },
      /*wait_bounded=*/false);
  if (!r) return Err(r.error());
  return Ok();
}

}  // namespace qv::browser
