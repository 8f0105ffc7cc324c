// The machine's processes as tests see them, read from /proc: to check that
// a program left no child, grandchild or browser behind.
#ifndef QV_TESTING_SUPPORT_PROCESSES_H_
#define QV_TESTING_SUPPORT_PROCESSES_H_

#include <sys/types.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace qv::testsupport {

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;  // as /proc/<pid>/stat writes it ('R', 'S', 'Z' ...)
};

// Every process now.
std::vector<ProcInfo> AllProcesses();
// The live (not zombie) children of `ppid`.
std::vector<pid_t> ChildrenOf(pid_t ppid);
// Every live process descended from `pid` (children, grandchildren ...).
std::vector<pid_t> Descendants(pid_t pid);
// The processes among `pids` whose command line mentions `needle`.
std::vector<pid_t> WithCommand(const std::vector<pid_t>& pids, std::string_view needle);
// The Chromium browser processes among `pids`: the ones that started the
// others (their command line has no --type=), not the renderers, GPU and
// utility processes, which come and go while the browser lives.
std::vector<pid_t> BrowserProcesses(const std::vector<pid_t>& pids);
// Whether the process is gone, or a zombie nobody reaped yet.
bool ProcessGone(pid_t pid);
// Waits until every process in `pids` is gone; the ones still there.
std::vector<pid_t> WaitGone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_PROCESSES_H_
