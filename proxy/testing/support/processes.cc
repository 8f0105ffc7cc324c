#include "proxy/testing/support/processes.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "proxy/testing/support/wait.h"

namespace qv::testsupport {
namespace {

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char StateOf(pid_t pid, pid_t* ppid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may hold blanks and parentheses; the fields after it
  // start behind its last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  if (ppid != nullptr) *ppid = parent;
  return state;
}

}  // namespace

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    pid_t parent = 0;
    if (char state = StateOf(pid, &parent); state != 0) out.push_back({pid, parent, state});
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t ppid) {
  std::vector<pid_t> out;
  for (const ProcInfo& i : AllProcesses()) {
    if (i.ppid == ppid && i.state != 'Z') out.push_back(i.pid);
  }
  return out;
}

std::vector<pid_t> Descendants(pid_t pid) {
  const std::vector<ProcInfo> all = AllProcesses();
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const ProcInfo& i : all) {
      if (i.ppid == p && i.state != 'Z') {
        out.push_back(i.pid);
        frontier.push_back(i.pid);
      }
    }
  }
  return out;
}

std::vector<pid_t> WithCommand(const std::vector<pid_t>& pids, std::string_view needle) {
  std::vector<pid_t> out;
  for (pid_t p : pids) {
    std::ifstream f("/proc/" + std::to_string(p) + "/cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(needle) != std::string::npos) out.push_back(p);
  }
  return out;
}

std::vector<pid_t> BrowserProcesses(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t p : WithCommand(pids, "chrom")) {
    if (WithCommand({p}, "--type=").empty()) out.push_back(p);
  }
  return out;
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const char state = StateOf(pid, nullptr);
  return state == 0 || state == 'Z' || state == 'X';
}

std::vector<pid_t> WaitGone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  std::vector<pid_t> left = pids;
  WaitUntil(
      [&] {
        std::erase_if(left, [](pid_t p) { return ProcessGone(p); });
        return left.empty();
      },
      timeout, std::chrono::milliseconds(50));
  return left;
}

}  // namespace qv::testsupport
