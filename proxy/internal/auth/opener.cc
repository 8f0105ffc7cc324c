// The desktop's URL opener, used by the browser flow.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "proxy/base/mutex.h"
#include "proxy/base/spawn.h"
#include "proxy/base/thread.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

namespace {

Status ExitOutcome(const char* name, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Err(fmt::format("{}: exit status {}", name, WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Err(fmt::format("{}: signal: {}", name, ::strsignal(WTERMSIG(status))));
  }
  return Err(fmt::format("{}: wait status {}", name, status));
}

}  // namespace

// What the reaping thread and the flow share about one opener.
struct StartedOpener::State {
  Mutex mu;
  std::condition_variable_any cv;
  pid_t pid = -1;  // set before the state is shared, then fixed
  // Set before the child is reaped, so Kill never hits a reused pid.
  bool ended QV_GUARDED_BY(mu) = false;
  Status outcome QV_GUARDED_BY(mu) = Ok();
};

StartedOpener::StartedOpener(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::optional<Status> StartedOpener::WaitFor(std::chrono::nanoseconds d) const {
  UniqueMutexLock lock(state_->mu);
  if (!state_->cv.wait_for(lock, d, [this]() QV_REQUIRES(state_->mu) { return state_->ended; })) {
    return std::nullopt;
  }
  return state_->outcome;
}

void StartedOpener::Kill() const {
  MutexLock lock(state_->mu);
  if (!state_->ended) KillGroup(state_->pid, SIGTERM);
}

Result<StartedOpener> StartOpenURL(const std::string& url, std::function<void(Status)> on_end) {
  static constexpr const char* kOpeners[] = {"xdg-open", "x-www-browser", "www-browser"};
  std::optional<std::string> program;
  const char* name = nullptr;
  for (const char* candidate : kOpeners) {
    program = internal::LookPath(candidate);
    if (program) {
      name = candidate;
      break;
    }
  }
  if (!program) {
    return Err("no URL opener found on PATH (tried xdg-open, x-www-browser, www-browser)");
  }
  SpawnOptions opts;
  opts.argv = {*program, url};
  // The opener must not read the terminal the sign-in prompts are on, nor
  // write into our output. A browser it starts lives on after it and would
  // otherwise keep our standard output and error open: whoever reads them
  // through a pipe would wait for that browser to exit.
  opts.stdin_mode = SpawnOptions::Stdio::kNull;
  opts.stdout_mode = SpawnOptions::Stdio::kNull;
  opts.stderr_mode = SpawnOptions::Stdio::kNull;
  auto child = Spawn(opts);
  if (!child) return Err(Wrap(child.error(), name));
  auto state = std::make_shared<StartedOpener::State>();
  state->pid = child->pid;
  // Some openers stay until the browser they started is closed; they are
  // reaped here, whenever that is, and nobody waits for them.
  Status reaping =
      RunDetached(std::string("the reaping of ") + name, [state, name, on_end = std::move(on_end)] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        Status outcome = Ok();
        {
          MutexLock lock(state->mu);
          state->ended = true;
          auto status = WaitPid(state->pid);
          state->outcome = status ? ExitOutcome(name, *status) : Err(Wrap(status.error(), name));
          outcome = state->outcome;
        }
        state->cv.notify_all();
        if (on_end) on_end(outcome);
      });
  // The opener runs on unreaped (it may be showing the page already); the
  // caller learns the start failed and offers the address itself.
  if (!reaping) return Err(reaping.error());
  return StartedOpener(std::move(state));
}

Status OpenURL(const std::string& url) {
  auto started = StartOpenURL(url, nullptr);
  if (!started) return Err(started.error());
  return *started->WaitFor(std::chrono::hours(24 * 365));
}

}  // namespace qv::auth
