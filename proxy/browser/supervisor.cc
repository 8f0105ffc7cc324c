#include "proxy/browser/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <thread>

#include "proxy/base/base64.h"
#include "proxy/base/log.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/protocol.h"

extern char** environ;

namespace qv::browser {

using SteadyClock = std::chrono::steady_clock;

namespace {

// The development bearer is the proxy's own cloud credential. Nothing in
// the worker's process group (the driver, Chromium, the pages it loads)
// needs it, so it is not handed down.
constexpr std::string_view kEnvDevBearer = "QUORVALENT_DEV_BEARER";

// The worker program: the override, then the program beside our own
// executable (the build and install trees put both in one folder), then the
// search path, where an empty entry means the current directory.
Result<std::string> FindWorkerProgram() {
  if (const char* v = std::getenv(kEnvVeskarn); v != nullptr && *v != '\0') return std::string(v);
  if (Result<std::string> dir = ExecutableDir(); dir) {
    std::string candidate = *dir + "/veskarn";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  std::string_view path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/veskarn";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return Err("not found alongside executable or in PATH");
}

std::string ErrnoText(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

// A JSON string value of "data"; null reads as empty.
Result<std::string> DataString(const std::optional<json::Value>& data) {
  if (!data) return Err("unexpected end of JSON input");
  if (data->is_null()) return std::string();
  if (!data->is_string()) {
    const char* kind = data->is_number()  ? "number"
                       : data->is_bool()  ? "bool"
                       : data->is_array() ? "array"
                                          : "object";
    return Err(fmt::format("json: cannot unmarshal {} into value of type string", kind));
  }
  return data->as_string();
}

}  // namespace

// ---- The spawning thread -----------------------------------------------------

class Supervisor::Spawner {
 public:
  Spawner() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  // Runs qv::Spawn on the spawning thread and returns its result.
  Result<Child> Run(const SpawnOptions& options) {
    std::unique_lock<std::mutex> lock(mu_);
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
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (!wake_.wait(lock, stop, [&] { return job_ != nullptr; })) return;
      Job* job = job_;
      job_ = nullptr;
      lock.unlock();
      Result<Child> child = Spawn(*job->options);
      lock.lock();
      job->result = std::move(child);
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  std::jthread thread_;  // last: started after, and stopped before, the rest
};

namespace {

// The context of one round trip: the caller's, with the default deadline
// added when it has none, and a wake-up of `wake_fd` when it ends.
class RoundTripContext {
 public:
  RoundTripContext(const Context& caller, int wake_fd) : ctx_(caller) {
    if (!caller.Deadline()) {
      auto [child, cancel] = Context::WithTimeout(caller, kDefaultRoundTripTimeout);
      ctx_ = child;
      cancel_ = cancel;
    }
    Drain(wake_fd);
    on_end_ = ctx_.AfterFunc([wake_fd] {
      uint64_t one = 1;
      if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    });
  }
  RoundTripContext(const RoundTripContext&) = delete;
  RoundTripContext& operator=(const RoundTripContext&) = delete;
  ~RoundTripContext() { Release(); }

  const Context& ctx() const { return ctx_; }
  SteadyClock::time_point deadline() const { return *ctx_.Deadline(); }

  // Unregisters the wake-up and ends the added deadline; idempotent.
  void Release() {
    if (released_) return;
    released_ = true;
    on_end_.Stop();
    if (cancel_) (*cancel_)();
  }

  static void Drain(int wake_fd) {
    uint64_t count;
    while (wake_fd >= 0 && ::read(wake_fd, &count, sizeof count) > 0) {
    }
  }

 private:
  Context ctx_;
  std::optional<CancelFunc> cancel_;
  AfterFuncHandle on_end_;
  bool released_ = false;
};

enum class WaitOutcome { kReady, kContextEnded, kFailed };

// Waits until `fd` is ready for `events`, the context ends (signalled on
// `wake_fd`) or `deadline` passes.
WaitOutcome WaitReady(int fd, short events, const Context& ctx, int wake_fd,
                      SteadyClock::time_point deadline) {
  while (true) {
    if (ctx.Done()) return WaitOutcome::kContextEnded;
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
                   std::string* line, std::optional<Error>* error) {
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
        WaitOutcome w = WaitReady(fd_, POLLIN, ctx, wake_fd, deadline);
        if (w == WaitOutcome::kReady) continue;
        if (w == WaitOutcome::kContextEnded) return w;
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

Result<std::unique_ptr<Supervisor>> NewSupervisor(LaunchOptions opts) {
  Result<std::string> bin = FindWorkerProgram();
  if (!bin) {
    return Err(Error::WithCause(fmt::format("veskarn binary not found: {} (set {} env to override)",
                                            bin.error().message(), kEnvVeskarn),
                                bin.error()));
  }
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(opts), std::move(*bin)));
}

Supervisor::Supervisor(LaunchOptions opts, std::string worker_bin)
    : opts_(std::move(opts)),
      worker_bin_(std::move(worker_bin)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spawner_(std::make_unique<Spawner>()) {}

Supervisor::~Supervisor() {
  Close();
  spawner_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

pid_t Supervisor::WorkerPID() {
  std::lock_guard<std::mutex> lock(mu_);
  return worker_ ? worker_->pid : -1;
}

void Supervisor::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  KillWorkerLocked("close");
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
  LogInfo("browser-supervisor: worker started",
          {{"pid", json::Value(worker_->pid)}, {"bin", json::Value(worker_bin_)}});

  // A fresh worker knows nothing of the session's policies. The replays run
  // without the write retry and never start a worker, so one operation
  // starts at most two workers.
  if (!guardrail_mode_.empty()) {
    Result<std::optional<json::Value>> r =
        ExchangeLocked(Context::Background(), "configure_guardrail",
                       ToJSON(ConfigureGuardrailParams{guardrail_mode_, guardrail_patterns_}),
                       /*allow_retry=*/false);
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
                       /*allow_retry=*/false);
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
  (void)WaitPid(pid);
  worker_.reset();  // closes both pipes
}

// ---- Round trips -------------------------------------------------------------

Result<std::optional<json::Value>> Supervisor::RoundTripLocked(const Context& ctx,
                                                               std::string_view method,
                                                               const std::string& params,
                                                               bool allow_retry) {
  if (!worker_) {
    if (Status st = StartWorkerLocked(); !st) return Err(Wrap(st.error(), "worker start"));
  }
  return ExchangeLocked(ctx, method, params, allow_retry);
}

Result<std::optional<json::Value>> Supervisor::ExchangeLocked(const Context& ctx,
                                                              std::string_view method,
                                                              const std::string& params,
                                                              bool allow_retry) {
  if (!worker_) return Err("worker not running");
  int64_t id = next_id_.fetch_add(1) + 1;
  std::string line = EncodeRequestLine(std::to_string(id), method, params);

  // The round trip's own context: the caller's, or one with the default
  // deadline when the caller set none. It covers the write as well, so a
  // worker that stops reading cannot hold the mutex forever either.
  RoundTripContext rt(ctx, wake_fd_);
  const Context& rt_ctx = rt.ctx();
  SteadyClock::time_point deadline = rt.deadline();

  auto timed_out = [&]() -> Result<std::optional<json::Value>> {
    Error err = rt_ctx.Err().value_or(Error(kDeadlineExceeded));
    LogWarn("browser-supervisor: context deadline; killing worker",
            {{"err", json::Value(err.message())}});
    KillWorkerLocked("context-deadline");
    return Err(Wrap(err, "veskarn timeout"));
  };

  std::optional<Error> io_error;
  switch (WriteLine(worker_->stdin_fd, line, rt_ctx, wake_fd_, deadline, &io_error)) {
    case WaitOutcome::kReady:
      break;
    case WaitOutcome::kContextEnded:
      return timed_out();
    case WaitOutcome::kFailed:
      LogWarn("browser-supervisor: stdin write failed; killing worker",
              {{"err", json::Value(io_error->message())}});
      KillWorkerLocked("stdin-write-failed");
      if (!allow_retry) return Err(Wrap(*io_error, "worker write"));
      LogInfo("browser-supervisor: respawning worker after write failure");
      rt.Release();
      return RoundTripLocked(ctx, method, params, /*allow_retry=*/false);
  }

  std::string answer;
  switch (worker_->reader.Next(rt_ctx, wake_fd_, deadline, &answer, &io_error)) {
    case WaitOutcome::kReady:
      break;
    case WaitOutcome::kContextEnded:
      return timed_out();
    case WaitOutcome::kFailed:
      KillWorkerLocked("read-error");
      return Err(*io_error);
  }

  Result<Response> resp = ParseResponseLine(answer);
  if (!resp) {
    KillWorkerLocked("read-error");
    return Err(Wrap(resp.error(), "parse worker response"));
  }
  if (!resp->error.empty()) return Err("veskarn: " + resp->error);
  return std::move(resp->data);
}

Result<std::optional<json::Value>> Supervisor::Call(const Context& ctx, std::string_view method,
                                                    const std::string& params) {
  std::lock_guard<std::mutex> lock(mu_);
  return RoundTripLocked(ctx, method, params, /*allow_retry=*/true);
}

template <typename R>
Result<R> Supervisor::CallFor(const Context& ctx, std::string_view method,
                              const std::string& params) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::optional<json::Value>> data = RoundTripLocked(ctx, method, params, true);
  if (!data) return Err(data.error());
  std::string prefix = fmt::format("parse {} response", method);
  if (!*data) return Err(Wrap(Error("unexpected end of JSON input"), prefix));
  R record;
  if (Status st = FromJSON(**data, &record); !st) return Err(Wrap(st.error(), prefix));
  return record;
}

// ---- Operations --------------------------------------------------------------

Result<ClickResult> Supervisor::Click(const Context& ctx, std::string_view selector,
                                      std::string_view button, int64_t click_count,
                                      int64_t timeout_ms) {
  return CallFor<ClickResult>(
      ctx, "click",
      ToJSON(ClickParams{std::string(selector), std::string(button), click_count, timeout_ms}));
}

Result<ConsoleMessagesResult> Supervisor::ConsoleMessages(const Context& ctx,
                                                          bool clear_after_read) {
  return CallFor<ConsoleMessagesResult>(ctx, "console_messages",
                                        ToJSON(ConsoleMessagesParams{clear_after_read}));
}

Status Supervisor::Dialog(const Context& ctx, std::string_view action,
                          std::string_view prompt_text) {
  Result<std::optional<json::Value>> r =
      Call(ctx, "dialog", ToJSON(DialogParams{std::string(action), std::string(prompt_text)}));
  if (!r) return Err(r.error());
  return Ok();
}

Result<EvaluateResult> Supervisor::Evaluate(const Context& ctx, std::string_view expression) {
  return CallFor<EvaluateResult>(ctx, "evaluate", ToJSON(EvaluateParams{std::string(expression)}));
}

Result<GoBackResult> Supervisor::GoBack(const Context& ctx, std::string_view wait_until) {
  return CallFor<GoBackResult>(ctx, "go_back", ToJSON(GoBackParams{std::string(wait_until), 0}));
}

Result<HoverResult> Supervisor::Hover(const Context& ctx, std::string_view selector,
                                      int64_t timeout_ms) {
  return CallFor<HoverResult>(ctx, "hover", ToJSON(HoverParams{std::string(selector), timeout_ms}));
}

Result<NavigateResult> Supervisor::Navigate(const Context& ctx, std::string_view url,
                                            std::string_view wait_until, int64_t timeout_ms) {
  return CallFor<NavigateResult>(
      ctx, "navigate",
      ToJSON(NavigateParams{std::string(url), std::string(wait_until), timeout_ms}));
}

Result<NetworkRequestsResult> Supervisor::NetworkRequests(const Context& ctx, int64_t limit) {
  return CallFor<NetworkRequestsResult>(ctx, "network_requests",
                                        ToJSON(NetworkRequestsParams{limit}));
}

Result<PressKeyResult> Supervisor::PressKey(const Context& ctx, std::string_view key,
                                            std::string_view selector) {
  return CallFor<PressKeyResult>(
      ctx, "press_key", ToJSON(PressKeyParams{std::string(key), std::string(selector), 0}));
}

Result<ResizeResult> Supervisor::Resize(const Context& ctx, int64_t width, int64_t height) {
  return CallFor<ResizeResult>(ctx, "resize", ToJSON(ResizeParams{width, height}));
}

Result<SelectOptionResult> Supervisor::SelectOption(const Context& ctx, std::string_view selector,
                                                    const std::vector<std::string>& values,
                                                    int64_t timeout_ms) {
  return CallFor<SelectOptionResult>(
      ctx, "select_option", ToJSON(SelectOptionParams{std::string(selector), values, timeout_ms}));
}

Result<SnapshotResult> Supervisor::Snapshot(const Context& ctx, bool interesting_only) {
  return CallFor<SnapshotResult>(ctx, "snapshot", ToJSON(SnapshotParams{interesting_only}));
}

Result<TypeResult> Supervisor::Type(const Context& ctx, std::string_view selector,
                                    std::string_view text, double delay_ms, bool clear_first,
                                    int64_t timeout_ms) {
  return CallFor<TypeResult>(ctx, "type",
                             ToJSON(TypeParams{std::string(selector), std::string(text), delay_ms,
                                               clear_first, timeout_ms}));
}

Result<WaitForResult> Supervisor::WaitFor(const Context& ctx, std::string_view selector,
                                          std::string_view state, int64_t timeout_ms) {
  return CallFor<WaitForResult>(
      ctx, "wait_for",
      ToJSON(WaitForParams{std::string(selector), std::string(state), timeout_ms}));
}

// The worker's own limit for a screenshot; it answers before our default
// deadline passes.
constexpr int64_t kScreenshotTimeoutMs = 25000;

Result<std::string> Supervisor::ScreenshotBase64Locked(const Context& ctx, std::string_view url,
                                                       bool full_page) {
  Result<std::optional<json::Value>> data = RoundTripLocked(
      ctx, "take_screenshot",
      ToJSON(ScreenshotParams{std::string(url), full_page, kScreenshotTimeoutMs}), true);
  if (!data) return Err(data.error());
  Result<std::string> text = DataString(*data);
  if (!text) return Err(Wrap(text.error(), "parse screenshot response"));
  return text;
}

Result<std::string> Supervisor::TakeScreenshotBase64(const Context& ctx, std::string_view url,
                                                     bool full_page) {
  std::lock_guard<std::mutex> lock(mu_);
  return ScreenshotBase64Locked(ctx, url, full_page);
}

Result<std::string> Supervisor::TakeScreenshot(const Context& ctx, std::string_view url,
                                               bool full_page) {
  Result<std::string> b64 = TakeScreenshotBase64(ctx, url, full_page);
  if (!b64) return b64;
  Result<std::string> png = Base64Decode(*b64);
  if (!png) return Err(Wrap(png.error(), "decode worker base64"));
  return png;
}

Result<std::string> Supervisor::Screenshot(const Context& ctx, bool full_page) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::string> b64 = ScreenshotBase64Locked(ctx, "", full_page);
  if (!b64) return b64;
  Result<std::string> png = Base64Decode(*b64);
  if (!png) return Err(Wrap(png.error(), "decode screenshot base64"));
  return png;
}

Status Supervisor::ConfigureGuardrail(const Context& ctx, std::string_view mode,
                                      const std::vector<std::string>& patterns) {
  std::lock_guard<std::mutex> lock(mu_);
  guardrail_mode_ = std::string(mode);
  guardrail_patterns_ = patterns;
  Result<std::optional<json::Value>> r =
      RoundTripLocked(ctx, "configure_guardrail",
                      ToJSON(ConfigureGuardrailParams{guardrail_mode_, guardrail_patterns_}), true);
  if (!r) return Err(r.error());
  return Ok();
}

Status Supervisor::ConfigureNavScope(const Context& ctx, std::string_view mode,
                                     std::string_view target_url) {
  std::lock_guard<std::mutex> lock(mu_);
  nav_scope_mode_ = std::string(mode);
  nav_scope_target_url_ = std::string(target_url);
  Result<std::optional<json::Value>> r = RoundTripLocked(
      ctx, "configure_navscope",
      ToJSON(ConfigureNavScopeParams{nav_scope_mode_, nav_scope_target_url_}), true);
  if (!r) return Err(r.error());
  return Ok();
}

}  // namespace qv::browser
