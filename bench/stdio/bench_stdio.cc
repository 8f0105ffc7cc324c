// bench_stdio: the stdio mode as an MCP client meets it.
//
// 1. Time from starting `quorvalent-proxy --stdio` to the answer of its
//    first tools/list (no browser is started for that), median of several
//    starts, with a fresh data folder and with one an earlier start made,
//    alternating.
// 2. The memory of the program's whole process tree (the program, the
//    worker, the driver and the browser's processes), resident and
//    proportional, when idle, then after 1,000 tool calls against a real
//    loopback page (navigate once, then snapshots, clicks and console
//    reads), with a knowledge store. The program alone is printed beside it.
//
// Any part that cannot run makes the program fail.
//
// The program is taken from beside this one (<build>/bin); the worker it
// starts needs the build's driver and Chromium (QUORVALENT_CHROMIUM_PATH,
// default /usr/bin/chromium).
//
// Usage: bench_stdio [--starts N] [--calls N]
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/testing/pageserver/page_server.h"

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_stdio: %s\n", what.c_str());
  std::exit(1);
}

// One running program with a line reader over its standard output.
class Proxy {
 public:
  Proxy(const std::string& bin, const std::string& data_dir, const std::string& project) {
    qv::SpawnOptions o;
    o.argv = {bin, "--stdio", "--data-dir", data_dir};
    if (!project.empty()) {
      o.argv.push_back("--project-id");
      o.argv.push_back(project);
    }
    o.stdin_mode = o.stdout_mode = qv::SpawnOptions::Stdio::kPipe;
    o.stderr_mode = qv::SpawnOptions::Stdio::kNull;
    auto c = qv::Spawn(o);
    if (!c) Die(c.error().message());
    child_ = *c;
  }
  ~Proxy() {
    qv::CloseFd(child_.stdin_fd);
    auto deadline = Steady::now() + std::chrono::seconds(10);
    while (Steady::now() < deadline && kill(child_.pid, 0) == 0) {
      std::string ignored;
      if (!ReadLine(ignored, 200)) break;
    }
    qv::KillGroup(child_.pid, SIGKILL);
    (void)qv::WaitPid(child_.pid);
    qv::CloseFd(child_.stdout_fd);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (write(child_.stdin_fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      Die("write to the program failed");
    }
  }
  // The next reply line; false on end of output or after `timeout_ms`.
  bool ReadLine(std::string& line, int timeout_ms = 30000) {
    auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count());
      if (left <= 0) return false;
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char b[65536];
      ssize_t n = read(child_.stdout_fd, b, sizeof(b));
      if (n <= 0) return false;
      buf_.append(b, n);
    }
  }
  // Sends a request and returns its reply.
  std::string Call(int id, const std::string& method, const std::string& params) {
    Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
         "\",\"params\":" + params + "}");
    std::string line;
    if (!ReadLine(line)) Die("no reply to " + method);
    return line;
  }
  pid_t pid() const { return child_.pid; }

 private:
  qv::Child child_;
  std::string buf_;
};

// Resident and proportional memory in KiB.
struct Memory {
  long rss = 0;
  long pss = 0;
  int processes = 0;
};

// One process's figures from smaps_rollup; false when it is gone.
bool AddProcess(pid_t pid, Memory& m) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return false;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      m.rss += std::strtol(line.c_str() + 4, nullptr, 10);
      any = true;
    } else if (line.rfind("Pss:", 0) == 0) {
      m.pss += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  if (any) ++m.processes;
  return any;
}

Memory ProcessMemory(pid_t pid) {
  Memory m;
  if (!AddProcess(pid, m)) Die("cannot read the memory of process " + std::to_string(pid));
  return m;
}

// `root` and every process below it, found through each process's parent.
Memory TreeMemory(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* d = opendir("/proc");
  if (d == nullptr) Die("cannot list /proc");
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The name in parentheses may hold spaces; the parent follows the state.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    long ppid;
    if (rest >> state >> ppid) children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  closedir(d);
  Memory m = ProcessMemory(root);
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      AddProcess(it->second, m);
      todo.push_back(it->second);
    }
  }
  return m;
}

std::string Describe(const Memory& tree, const Memory& alone) {
  char b[200];
  std::snprintf(b, sizeof(b),
                "tree %.1f MB resident, %.1f MB proportional (%d processes); "
                "program alone %.1f MB resident",
                tree.rss / 1024.0, tree.pss / 1024.0, tree.processes, alone.rss / 1024.0);
  return b;
}

std::string ToolCall(const std::string& name, const std::string& args) {
  return "{\"name\":\"" + name + "\",\"arguments\":" + args + "}";
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 20;
  int calls = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--starts") starts = std::max(1, atoi(argv[i + 1]));
    if (a == "--calls") calls = std::max(1, atoi(argv[i + 1]));
  }
  qv::IgnoreSigpipe();
  auto dir = qv::ExecutableDir();
  if (!dir) Die(dir.error().message());
  const std::string bin = *dir + "/quorvalent-proxy";
  std::string root = std::filesystem::temp_directory_path() / "qv-bench-stdio-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) Die("mkdtemp");
  const std::string list_params = "{}";

  // A fresh data folder creates its files; a used one only opens them.
  std::vector<double> fresh, used;
  const std::string used_dir = root + "/used";
  std::filesystem::create_directories(used_dir);
  {
    Proxy p(bin, used_dir, "");
    (void)p.Call(1, "tools/list", list_params);
  }
  for (int i = 0; i < 2 * starts; ++i) {
    const bool is_fresh = i % 2 == 0;
    const std::string dir = is_fresh ? root + "/fresh-" + std::to_string(i) : used_dir;
    auto t0 = Steady::now();
    std::string reply;
    {
      Proxy p(bin, dir, "");
      reply = p.Call(1, "tools/list", list_params);
      (is_fresh ? fresh : used)
          .push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    if (reply.find("\"tools\"") == std::string::npos) Die("tools/list: " + reply);
  }
  for (auto* v : {&fresh, &used}) std::sort(v->begin(), v->end());
  std::printf(
      "start to first tools/list answer (%d starts each, alternating): fresh data folder median "
      "%.1f ms, best %.1f ms; used data folder median %.1f ms, best %.1f ms\n",
      starts, fresh[fresh.size() / 2], fresh.front(), used[used.size() / 2], used.front());

  auto pages = qv::pageserver::Server::Start();
  if (!pages) Die(pages.error().message());
  (*pages)->Html("/",
                 "<!doctype html><title>bench</title><h1>Shop</h1>"
                 "<button onclick=\"console.log('clicked')\">Buy</button>");
  Proxy p(bin, root, "bench");
  p.Call(
      1, "initialize",
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
  p.Call(2, "tools/list", list_params);
  usleep(500 * 1000);
  const Memory idle = TreeMemory(p.pid()), idle_alone = ProcessMemory(p.pid());
  std::string nav = p.Call(3, "tools/call",
                           ToolCall("chrome.navigate", "{\"url\":\"" + (*pages)->Url("/") + "\"}"));
  if (nav.find("\"isError\":true") != std::string::npos) Die("chrome.navigate: " + nav);
  const char* tools[] = {"chrome.snapshot", "chrome.click", "chrome.console_messages"};
  const char* args[] = {"{}", R"({"selector":"button"})", "{}"};
  Memory after_100, after_100_alone;
  auto t0 = Steady::now();
  for (int i = 0; i < calls; ++i) {
    std::string r = p.Call(10 + i, "tools/call", ToolCall(tools[i % 3], args[i % 3]));
    if (r.find("\"isError\":true") != std::string::npos) Die(std::string(tools[i % 3]) + ": " + r);
    if (i == 99) {
      after_100 = TreeMemory(p.pid());
      after_100_alone = ProcessMemory(p.pid());
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const Memory after = TreeMemory(p.pid()), after_alone = ProcessMemory(p.pid());
  std::printf("memory idle (before the browser starts): %s\n", Describe(idle, idle_alone).c_str());
  if (calls > 99) {
    std::printf("memory after 100 calls: %s\n", Describe(after_100, after_100_alone).c_str());
  }
  std::printf("memory after %d calls: %s\n", calls, Describe(after, after_alone).c_str());
  std::printf("%d calls in %.1f s (%.2f ms per call, browser included)\n", calls, secs,
              secs * 1000 / calls);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
