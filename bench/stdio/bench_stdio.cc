// bench_stdio: the stdio mode as an MCP client meets it.
//
// 1. Time from starting `quorvalent-proxy --stdio` to the answer of its
//    first tools/list (no browser is started for that), median of several
//    starts.
// 2. The program's resident memory when idle, then after 1,000 tool calls
//    against a real loopback page (navigate once, then snapshots, clicks and
//    console reads), with a knowledge store.
//
// The program is taken from beside this one (<build>/bin); the worker it
// starts needs the build's driver and Chromium (QUORVALENT_CHROMIUM_PATH,
// default /usr/bin/chromium).
//
// Usage: bench_stdio [--starts N] [--calls N]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  // Resident memory in KiB (VmRSS).
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(child_.pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

 private:
  qv::Child child_;
  std::string buf_;
};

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

  std::vector<double> first;
  for (int i = 0; i < starts; ++i) {
    auto t0 = Steady::now();
    Proxy p(bin, root, "");
    std::string reply = p.Call(1, "tools/list", list_params);
    first.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (reply.find("\"tools\"") == std::string::npos) Die("tools/list: " + reply);
  }
  std::sort(first.begin(), first.end());
  std::printf("start to first tools/list answer: median %.1f ms, best %.1f ms (%d starts)\n",
              first[first.size() / 2], first.front(), starts);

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
  const long idle = p.RssKiB();
  std::string nav = p.Call(3, "tools/call",
                           ToolCall("chrome.navigate", "{\"url\":\"" + (*pages)->Url("/") + "\"}"));
  if (nav.find("\"isError\":true") != std::string::npos) {
    std::printf("idle resident memory: %.1f MB\n1,000 calls: unavailable (%s)\n", idle / 1024.0,
                nav.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
  }
  const char* tools[] = {"chrome.snapshot", "chrome.click", "chrome.console_messages"};
  const char* args[] = {"{}", R"({"selector":"button"})", "{}"};
  long after_100 = 0;
  auto t0 = Steady::now();
  for (int i = 0; i < calls; ++i) {
    std::string r = p.Call(10 + i, "tools/call", ToolCall(tools[i % 3], args[i % 3]));
    if (r.find("\"isError\":true") != std::string::npos) Die(std::string(tools[i % 3]) + ": " + r);
    if (i == 99) after_100 = p.RssKiB();
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const long after = p.RssKiB();
  std::printf("resident memory: idle %.1f MB, after 100 calls %.1f MB, after %d calls %.1f MB\n",
              idle / 1024.0, after_100 / 1024.0, calls, after / 1024.0);
  std::printf("%d calls in %.1f s (%.2f ms per call, browser included)\n", calls, secs,
              secs * 1000 / calls);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
