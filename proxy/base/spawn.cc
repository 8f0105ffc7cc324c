#include "proxy/base/spawn.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "proxy/base/env.h"
#include "proxy/base/thread.h"

extern char** environ;

namespace qv {

namespace {

// What a child that failed before exec writes to the error pipe.
enum class Stage : int { kExec, kChdir, kSetup };
struct ChildFailure {
  Stage stage;
  int err;
};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ChildFail(int fd, Stage stage, int err) {
  ChildFailure f{stage, err};
  ssize_t unused = ::write(fd, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

void CloseRangeInChild(unsigned first, unsigned last, int max_fd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (long fd = first; fd <= static_cast<long>(last) && fd < max_fd; ++fd)
    ::close(static_cast<int>(fd));
}

// Moves `fd` above the standard descriptors (keeping close-on-exec), so
// that the child's dup2 onto 0..2 never overwrites one it still needs.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> LookPath(std::string_view name) {
  return LookPathIn(name, EnvValue("PATH"));
}

std::optional<std::string> LookPathIn(std::string_view name, std::string_view path) {
  if (path.empty()) return std::nullopt;
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<Child> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Err("spawn: no program given");
  const std::string& prog = options.argv[0];
  std::string exec_path = prog;
  if (prog.find('/') == std::string::npos) {
    auto found = LookPath(prog);
    if (!found) return Err(fmt::format("spawn {}: executable file not found in $PATH", prog));
    exec_path = std::move(*found);
  }

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envv;
  char** envp = environ;
  if (options.env) {
    envv.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envv.push_back(const_cast<char*>(e.c_str()));
    envv.push_back(nullptr);
    envp = envv.data();
  }
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const int pdeath = options.parent_death_signal;

  int child_fd[3] = {-1, -1, -1};
  int parent_fd[3] = {-1, -1, -1};
  int devnull = -1;
  int errpipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] != devnull) CloseFd(child_fd[i]);
      CloseFd(parent_fd[i]);
    }
    CloseFd(devnull);
    CloseFd(errpipe[0]);
    CloseFd(errpipe[1]);
  };
  auto fail = [&](std::string_view what, int err) {
    close_all();
    return Err(fmt::format("spawn {}: {}: {}", prog, what, ErrnoText(err)));
  };

  const SpawnOptions::Stdio modes[3] = {options.stdin_mode, options.stdout_mode,
                                        options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == SpawnOptions::Stdio::kPipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe", errno);
      // stdin: the child reads, the parent writes; stdout/stderr the reverse.
      child_fd[i] = AboveStdio(i == 0 ? p[0] : p[1]);
      parent_fd[i] = i == 0 ? p[1] : p[0];
      if (child_fd[i] < 0) return fail("pipe", errno);
    } else if (modes[i] == SpawnOptions::Stdio::kNull) {
      if (devnull < 0) {
        devnull = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (devnull < 0) return fail("open /dev/null", errno);
      }
      child_fd[i] = devnull;
    }
  }
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  errpipe[1] = AboveStdio(errpipe[1]);
  if (errpipe[1] < 0) return fail("pipe", errno);
  const int errw = errpipe[1];

  struct rlimit rl;
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(INT_MAX)) {
    max_fd = static_cast<int>(rl.rlim_cur);
  }
  const pid_t parent_pid = ::getpid();

  // No handler of ours may run in the child between fork and the reset.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setpgid(0, 0) != 0) ChildFail(errw, Stage::kSetup, errno);
    if (pdeath != 0) {
      if (::prctl(PR_SET_PDEATHSIG, pdeath) != 0) ChildFail(errw, Stage::kSetup, errno);
      // The parent may have died before the signal was armed.
      if (::getppid() != parent_pid) ::_exit(1);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved ones
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] >= 0 && ::dup2(child_fd[i], i) < 0) ChildFail(errw, Stage::kSetup, errno);
    }
    if (errw > 3) CloseRangeInChild(3, static_cast<unsigned>(errw - 1), max_fd);
    CloseRangeInChild(static_cast<unsigned>(errw + 1), ~0U, max_fd);
    if (dir != nullptr && ::chdir(dir) != 0) ChildFail(errw, Stage::kChdir, errno);
    ::execve(exec_path.c_str(), argv.data(), envp);
    ChildFail(errw, Stage::kExec, errno);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return fail("fork", fork_err);

  // Also from this side, so the group exists before anyone signals it; the
  // child may already have exec'd (EACCES) and then it did this itself.
  ::setpgid(pid, pid);
  for (int i = 0; i < 3; ++i) {
    if (child_fd[i] != devnull) CloseFd(child_fd[i]);
  }
  CloseFd(devnull);
  CloseFd(errpipe[1]);

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(errpipe[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  CloseFd(errpipe[0]);
  if (got == 0) return Child{pid, parent_fd[0], parent_fd[1], parent_fd[2]};

  // The child never got to run the program: reap it and report why.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close_all();
  if (got != sizeof failure) return Err(fmt::format("spawn {}: child failed to start", prog));
  switch (failure.stage) {
    case Stage::kExec:
      return Err(fmt::format("spawn {}: {}", prog, ErrnoText(failure.err)));
    case Stage::kChdir:
      return Err(fmt::format("spawn {}: chdir {}: {}", prog, options.dir, ErrnoText(failure.err)));
    case Stage::kSetup:
      break;
  }
  return Err(fmt::format("spawn {}: setup: {}", prog, ErrnoText(failure.err)));
}

void KillGroup(pid_t pgid, int sig) {
  // kill(0) or kill(-1) would reach our own group or every process: never.
  if (pgid <= 1) return;
  ::kill(-pgid, sig);  // ESRCH: already gone
}

Result<int> WaitPid(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return Err(fmt::format("waitpid {}: {}", pid, ErrnoText(errno)));
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<std::string> ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Err(fmt::format("readlink /proc/self/exe: {}", ErrnoText(errno)));
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Err(fmt::format("executable path {} has no folder", path));
  if (slash == 0) return std::string("/");
  path.resize(slash);
  return path;
}

void IgnoreSigpipe() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  // The thread inherits the mask just set and takes the signals with
  // sigtimedwait; the timeout lets it see Stop().
  Result<std::thread> t = StartThread("the signal watcher", [this, set] {
    const struct timespec tick = {0, 100 * 1000 * 1000};
    while (!stop_.load()) {
      int sig = ::sigtimedwait(&set, nullptr, &tick);
      if (sig > 0 && !stop_.load()) on_signal_(sig);
    }
  });
  if (!t) {
    // Nobody would take the signals: they keep their ordinary effect (the
    // process ends) rather than being held for ever.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    started_ = Err(t.error());
    return;
  }
  thread_ = std::move(*t);
}

SignalWatcher::~SignalWatcher() {
  Stop();
  // Destroyed from inside the callback: the thread cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

void SignalWatcher::Stop() {
  stop_.store(true);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace qv
