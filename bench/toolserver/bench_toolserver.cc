// bench_toolserver: what the tool server itself adds to a tool call.
//
// 1. tools/list, chrome.click and scoutrix.record_action through the
//    dispatcher with a scripted browser that answers at once, without and
//    with a knowledge store: the server's own cost per call. The settle
//    waits record_action makes after an interaction are skipped by the
//    clock here, since they are waits on purpose and not work.
// 2. chrome.click on a loopback page with the real worker, through the
//    dispatcher and directly on the supervisor: what the server adds to a
//    real click. Needs the build's veskarn, its driver and Chromium
//    (QUORVALENT_CHROMIUM_PATH, default /usr/bin/chromium); the program
//    fails when the worker cannot start. The two kinds of click alternate
//    call by call, so a page or browser that slows down as the run goes on
//    weighs on both alike.
//
// Usage: bench_toolserver [--calls N] [--real-calls N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/supervisor.h"
#include "proxy/knowledge/store.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/testing/fakes/mcp_fakes.h"
#include "proxy/testing/pageserver/page_server.h"

namespace {

using Steady = std::chrono::steady_clock;

// The real wall time, with sleeps that return at once.
class NoWaitClock final : public qv::Clock {
 public:
  qv::SystemTime Now() override { return std::chrono::system_clock::now(); }
  bool SleepOrDone(const qv::Context&, std::chrono::nanoseconds) override { return true; }
};

double MedianMicros(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median microseconds of `fn` over `n` calls (after a few warm-up calls).
double Time(int n, const std::function<void(int)>& fn) {
  for (int i = 0; i < 5; ++i) fn(i);
  std::vector<double> t;
  t.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    fn(i);
    t.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  return MedianMicros(std::move(t));
}

std::string Call(int id, std::string_view tool, const std::string& args) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + std::string(tool) +
         "\",\"arguments\":" + args + "}}";
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_toolserver: %s failed\n", what);
    std::exit(1);
  }
}

void Check(const qv::Result<std::optional<std::string>>& reply, const char* what) {
  Must(reply.has_value() && reply->has_value() &&
           (*reply)->find("\"isError\":true") == std::string::npos,
       what);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  int real_calls = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--calls") calls = std::max(1, atoi(argv[i + 1]));
    if (a == "--real-calls") real_calls = std::max(1, atoi(argv[i + 1]));
  }
  qv::IgnoreSigpipe();
  const qv::Context bg = qv::Context::Background();
  NoWaitClock clock;
  std::string root = std::filesystem::temp_directory_path() / "qv-bench-toolserver-XXXXXX";
  Must(mkdtemp(root.data()) != nullptr, "mkdtemp");

  std::printf("median time per call in microseconds\n");
  std::printf("%-24s %12s %12s\n", "call", "no store", "with store");
  {
    auto browser = std::make_shared<qv::fakes::FakeBrowser>();
    auto store = qv::knowledge::Open(root, "bench", "bench", "", nullptr);
    Must(store.has_value(), "knowledge open");
    qv::mcp::ToolServerOptions opts{.clock = &clock};
    auto bare = qv::mcp::NewServerDispatcher(qv::mcp::NewMCPServer(
        browser, nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, opts));
    auto full = qv::mcp::NewServerDispatcher(qv::mcp::NewMCPServer(
        browser, *store, nullptr, "bench-session", std::make_shared<qv::fakes::FakeSink>(), nullptr,
        nullptr, nullptr, opts));
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto run = [&](qv::mcp::ServerDispatcher& d, const std::string& msg, const char* what) {
      return [&d, msg, what, &bg](int) { Check(d.Dispatch(bg, msg), what); };
    };
    const std::string click = Call(2, "chrome.click", R"({"selector":"#buy"})");
    const std::string record =
        Call(3, "scoutrix.record_action", R"({"action_type":"click","element_id":0})");
    auto clicks = [&](qv::mcp::ServerDispatcher& d) {
      return [&](int) {
        browser->ClearCalls();
        browser->PushClick(qv::browser::ClickResult{});
        Check(d.Dispatch(bg, click), "chrome.click");
      };
    };
    double list_bare = Time(calls, run(*bare, list, "tools/list"));
    double list_full = Time(calls, run(*full, list, "tools/list"));
    std::printf("%-24s %12.1f %12.1f\n", "tools/list", list_bare, list_full);
    double click_bare = Time(calls, clicks(*bare));
    double click_full = Time(calls, clicks(*full));
    std::printf("%-24s %12.1f %12.1f\n", "chrome.click", click_bare, click_full);
    double rec_full = Time(calls, run(*full, record, "scoutrix.record_action"));
    std::printf("%-24s %12s %12.1f\n", "scoutrix.record_action", "-", rec_full);
    (void)(*store)->Close();
  }

  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  // The real worker.
  auto pages = qv::pageserver::Server::Start();
  Must(pages.has_value(), "page server");
  (*pages)->Html("/",
                 "<!doctype html><title>bench</title><button id=buy onclick=\"1\">Buy</button>");
  const std::string url = (*pages)->Url("/");
  auto sup = qv::browser::NewSupervisor({.headless = true, .chromium_executable = ""});
  if (!sup) {
    std::fprintf(stderr, "bench_toolserver: real worker cannot start: %s\n",
                 sup.error().message().c_str());
    return 1;
  }
  std::shared_ptr<qv::browser::Supervisor> supervisor(std::move(*sup));
  auto nav = supervisor->Navigate(bg, url, "load", 0);
  if (!nav) {
    std::fprintf(stderr, "bench_toolserver: real worker cannot navigate: %s\n",
                 nav.error().message().c_str());
    supervisor->Close();
    return 1;
  }
  auto d = qv::mcp::NewServerDispatcher(
      qv::mcp::NewMCPServer(qv::mcp::NewSupervisorBrowser(supervisor), nullptr, nullptr, "",
                            nullptr, nullptr, nullptr, nullptr, {.clock = &clock}));
  const std::string click = Call(4, "chrome.click", R"({"selector":"#buy"})");
  auto direct_click = [&] {
    Must(supervisor->Click(bg, "#buy", "", 0, 0).has_value(), "supervisor click");
  };
  auto served_click = [&] { Check(d->Dispatch(bg, click), "real chrome.click"); };
  for (int i = 0; i < 3; ++i) {
    direct_click();
    served_click();
  }
  // Which kind goes first flips every pair, so neither always follows the
  // other's leftovers.
  std::vector<double> direct, served, added;
  auto timed = [](const std::function<void()>& fn) {
    auto t0 = Steady::now();
    fn();
    return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
  };
  for (int i = 0; i < real_calls; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = timed(direct_click);
      b = timed(served_click);
    } else {
      b = timed(served_click);
      a = timed(direct_click);
    }
    direct.push_back(a);
    served.push_back(b);
    added.push_back(b - a);
  }
  std::printf(
      "\nreal click, interleaved, median microseconds over %d pairs: supervisor %.0f, "
      "tool server %.0f, added (median of per-pair differences) %.0f\n",
      real_calls, MedianMicros(direct), MedianMicros(served), MedianMicros(added));
  supervisor->Close();
  return 0;
}
