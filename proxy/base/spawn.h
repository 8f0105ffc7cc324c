// Starting child processes: the one way the system runs another program.
//
// The child gets argv exactly as given (never a shell), its own process
// group, default signal dispositions and an empty signal mask, and no open
// descriptors but the three standard ones. Callers that ask for a
// parent-death signal must call Spawn from a thread that lives as long as the
// child should (the kernel sends the signal when the spawning thread ends).
#ifndef QV_BASE_SPAWN_H_
#define QV_BASE_SPAWN_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/error.h"

namespace qv {

struct SpawnOptions {
  // argv[0] is the program path; a name without "/" is looked up in this
  // process's PATH (not the child's env).
  std::vector<std::string> argv;
  // The child's whole environment; nullopt inherits the parent's.
  std::optional<std::vector<std::string>> env;
  // For each of the child's stdin, stdout, stderr: a pipe (the parent's end
  // is returned, close-on-exec), or inherit the parent's, or /dev/null.
  enum class Stdio { kInherit, kPipe, kNull };
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // Signal the child gets when the spawning thread ends (0: none).
  int parent_death_signal = 0;
  // Working directory of the child (empty: the parent's).
  std::string dir;
};

struct Child {
  pid_t pid = -1;      // also the child's process group id
  int stdin_fd = -1;   // parent's write end, when piped
  int stdout_fd = -1;  // parent's read end, when piped
  int stderr_fd = -1;  // parent's read end, when piped
};

// Whether `path` is a regular file this process may execute. The one rule
// of every program lookup, so a file found is one that Spawn can run.
bool IsExecutableFile(const std::string& path);
// The program `name` as the search path finds it: the first
// "<folder>/<name>" over PATH's folders, in order, that IsExecutableFile
// accepts (an empty entry is the working folder "."). nullopt when none is,
// or when PATH is unset or empty.
std::optional<std::string> LookPath(std::string_view name);
// The same over the folder list `path` ("a:b:c").
std::optional<std::string> LookPathIn(std::string_view name, std::string_view path);

// Starts the program. Fails when the program cannot be executed (the exec
// error is reported back through a close-on-exec pipe, so a missing program
// is an error here, not an exit status later).
Result<Child> Spawn(const SpawnOptions& options);

// Sends `sig` to the whole process group `pgid`; no error when it is gone.
void KillGroup(pid_t pgid, int sig);

// Waits for `pid` and returns its wait status; retries on EINTR.
Result<int> WaitPid(pid_t pid);

// Closes fd if it is >= 0 and sets it to -1.
void CloseFd(int& fd);

// The directory of the running executable (/proc/self/exe resolved).
Result<std::string> ExecutableDir();

// Ignores SIGPIPE process-wide, so a write to a closed pipe or socket fails
// with EPIPE instead of killing the program.
void IgnoreSigpipe();

// Takes SIGINT and SIGTERM on one thread of its own. The constructor blocks
// both in the calling thread; construct it in main before any other thread
// starts, so that every thread inherits the mask and the signals reach only
// the watcher. `on_signal` runs on the watcher's thread with the signal
// number. The signals stay blocked after Stop().
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Whether the watcher runs: an error when the system refused its thread,
  // and then the signals were left unblocked with their ordinary effect.
  const Status& Started() const { return started_; }

  // Ends the watcher thread (within about 100 ms) and waits for it.
  // Idempotent; from inside `on_signal` it only asks the thread to end.
  void Stop();

 private:
  std::function<void(int)> on_signal_;
  std::atomic<bool> stop_{false};
  Status started_ = Ok();
  std::thread thread_;
};

}  // namespace qv

#endif  // QV_BASE_SPAWN_H_
