/*
 * Starts a child with piped stdout and stderr through Spawn and keeps one reader thread, Collect,
 * draining both into three strings under mu_, while the test thread writes stdin, polls for text,
 * signals and waits. Wait reaps the child, joins the reader so the collected output is complete,
 * then kills the process group; the destructor does the same, with SIGKILL first, when nobody
 * waited.
 */
#include "proxy/testing/support/running_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proxy/base/mutex.h"
#include "proxy/testing/support/wait.h"

namespace qv::testsupport {

RunningProgram::RunningProgram(std::vector<std::string> argv, std::vector<std::string> env,
                               bool stdin_pipe) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.stdin_mode = stdin_pipe ? SpawnOptions::Stdio::kPipe : SpawnOptions::Stdio::kNull;
  o.stdout_mode = o.stderr_mode = SpawnOptions::Stdio::kPipe;
  auto child = Spawn(o);
  // On a failed Spawn child_ keeps its default and no reader thread starts, so started() is false
  // and the destructor finds nothing to join.
  if (!child) return;
  child_ = *child;
  reader_ = std::thread([this] { Collect(); });
}

RunningProgram::~RunningProgram() {
  if (child_.pid > 0 && !waited_) {
    KillGroup(child_.pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (reader_.joinable()) reader_.join();
}

// Only the child itself gets sig; the rest of its group is reached by the KillGroup calls.
void RunningProgram::Signal(int sig) {
  if (child_.pid > 0) ::kill(child_.pid, sig);
}

bool RunningProgram::WriteStdin(const std::string& data) {
  size_t at = 0;
  // With stdin closed or never piped the loop does not run, so nonempty data gives false and empty
  // data gives true.
  while (at < data.size() && child_.stdin_fd >= 0) {
    const ssize_t n = ::write(child_.stdin_fd, data.data() + at, data.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return at == data.size();
}

void RunningProgram::CloseStdin() { CloseFd(child_.stdin_fd); }

// This timeout is not stretched by TimeScale, unlike WaitForOutput's, which goes through
// WaitUntil.
int RunningProgram::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (child_.pid > 0 && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
      waited_ = true;
      if (reader_.joinable()) reader_.join();
      KillGroup(child_.pid, SIGKILL);  // nothing it started may be left
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string RunningProgram::Output() {
  MutexLock g(mu_);
  return all_;
}
std::string RunningProgram::Stdout() {
  MutexLock g(mu_);
  return out_;
}
std::string RunningProgram::Stderr() {
  MutexLock g(mu_);
  return err_;
}

bool RunningProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout,
                   std::chrono::milliseconds(20));
}

void RunningProgram::Collect() {
  int fds[2] = {child_.stdout_fd, child_.stderr_fd};
  std::string* streams[2] = {&out_, &err_};
  // The loop ends once both pipes have given EOF or an error; poll's 100 ms limit only bounds each
  // pass.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    ::poll(p, 2, 100);
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or -1 then closes that pipe.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
      } else {
        MutexLock g(mu_);
        streams[i]->append(buf, static_cast<size_t>(n));
        // all_ interleaves the two streams by read chunk, not by line.
        all_.append(buf, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace qv::testsupport
