// One of the build's programs running under a test: started in its own
// process group, its standard output and error collected on a thread of
// its own, stopped by signal, and killed with its whole group at the end
// so nothing it started outlives the test.
#ifndef QV_TESTING_SUPPORT_RUNNING_PROGRAM_H_
#define QV_TESTING_SUPPORT_RUNNING_PROGRAM_H_

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/mutex.h"
#include "proxy/base/spawn.h"

namespace qv::testsupport {

class RunningProgram {
 public:
  // Starts `argv` with `env` as its whole environment and standard input
  // from /dev/null (or a pipe with `stdin_pipe`, fed by WriteStdin). Check
  // started() before using it.
  RunningProgram(std::vector<std::string> argv, std::vector<std::string> env,
                 bool stdin_pipe = false);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return child_.pid > 0; }
  pid_t pid() const { return child_.pid; }
  void Signal(int sig);
  // Writes to the program's standard input; CloseStdin ends it.
  bool WriteStdin(const std::string& data);
  void CloseStdin();
  // The exit status (or 128 + signal), -1 when it did not end in time.
  // Once it ended, its process group is killed.
  int Wait(std::chrono::milliseconds timeout);
  // Both streams in the order they arrived, and each on its own.
  std::string Output();
  std::string Stdout();
  std::string Stderr();
  // Waits until Output() contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void Collect();

  Child child_;
  bool waited_ = false;
  std::thread reader_;
  Mutex mu_;
  std::string all_ QV_GUARDED_BY(mu_);
  std::string out_ QV_GUARDED_BY(mu_);
  std::string err_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_RUNNING_PROGRAM_H_
