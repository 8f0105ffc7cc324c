// bench_toolserver: what the tool server itself adds to a tool call.
//
// 1. tools/list, chrome.click, scoutrix.record_action, and chrome.snapshot
//    of a 2,000-row page, through the dispatcher with a scripted browser
//    that answers at once, without and with a knowledge store (which knows
//    the snapshot's page, so that its elements are recorded and their
//    coverage read back on every snapshot): the server's own cost per call.
//    The settle waits record_action makes after an interaction are skipped
//    by the clock here, since they are waits on purpose and not work.
// 2. chrome.navigate, chrome.click, and chrome.snapshot right after a
//    navigation (the first snapshot of a document, as an agent's flow takes
//    it) on a few-element page and on a 2,000-row page, with the real
//    worker, through the dispatcher and directly on the supervisor: what
//    the server adds to a real call. The snapshot is timed once without a
//    store and once with a store that knows the page. Needs the build's
//    veskarn, its driver and Chromium (QUORVALENT_CHROMIUM_PATH, default
//    /usr/bin/chromium); the program fails when the worker cannot start.
//    The two kinds of call alternate call by call, so a page or browser
//    that slows down as the run goes on weighs on both alike; the big page
//    takes a fifth of the pairs (at least 3).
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
#include "proxy/browser/aria_snapshot.h"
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

// The snapshot a 2,000-row table page gives, as the worker answers it.
qv::browser::SnapshotResult BigSnapshot(const std::string& url) {
  std::string text =
      "- generic [active] [ref=e1]:\n  - button \"Buy\" [ref=e2]\n  - table [ref=e3]:\n";
  text += "    - rowgroup [ref=e4]:\n";
  int ref = 5;
  for (int i = 0; i < 2000; ++i) {
    const std::string item = "Item " + std::to_string(i);
    const std::string price = std::to_string(i * 37 % 1000);
    text +=
        "      - row \"" + item + " " + price + " open\" [ref=e" + std::to_string(ref++) + "]:\n";
    text += "        - cell \"" + item + "\" [ref=e" + std::to_string(ref++) + "]\n";
    text += "        - cell \"" + price + "\" [ref=e" + std::to_string(ref++) + "]\n";
    text += "        - cell \"open\" [ref=e" + std::to_string(ref++) + "]:\n";
    text += "          - link \"open\" [ref=e" + std::to_string(ref++) + "]:\n";
    text += "            - /url: \"#r" + std::to_string(i) + "\"\n";
  }
  qv::browser::SnapshotResult r;
  r.nodes = qv::browser::ParseAriaSnapshot(text);
  r.snapshot = std::move(text);
  r.password_input_count = 0;
  r.viewport_width = 1280;
  r.viewport_height = 720;
  r.url = url;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is measured, also when the output goes
  // to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    // A snapshot of 2,000 table rows, on a page the store knows, so that its
    // 2,000 links are recorded and their coverage read back on every call.
    qv::browser::SnapshotResult big = BigSnapshot("http://127.0.0.1:1/orders");
    Check(full->Dispatch(
              bg, Call(5, "scoutrix.register_page", R"({"url":"http://127.0.0.1:1/orders"})")),
          "scoutrix.register_page");
    const std::string snapshot = Call(6, "chrome.snapshot", "{}");
    auto snapshots = [&](qv::mcp::ServerDispatcher& d) {
      return [&](int) {
        browser->ClearCalls();
        browser->PushSnapshot(big);
        Check(d.Dispatch(bg, snapshot), "chrome.snapshot");
      };
    };
    const int big_calls = std::max(5, calls / 100);
    double snap_bare = Time(big_calls, snapshots(*bare));
    double snap_full = Time(big_calls, snapshots(*full));
    std::printf("%-24s %12.1f %12.1f\n", "chrome.snapshot 2k rows", snap_bare, snap_full);
    (void)(*store)->Close();
  }

  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  // The real worker.
  auto pages = qv::pageserver::Server::Start();
  Must(pages.has_value(), "page server");
  (*pages)->Html("/",
                 "<!doctype html><title>bench</title><button id=buy onclick=\"1\">Buy</button>");
  std::string rows;
  for (int i = 0; i < 2000; ++i) {
    rows += "<tr><td>Item " + std::to_string(i) + "</td><td>" + std::to_string(i * 37 % 1000) +
            "</td><td><a href=\"#r" + std::to_string(i) + "\">open</a></td></tr>";
  }
  (*pages)->Html("/big",
                 "<!doctype html><title>big</title><button id=buy onclick=\"1\">Buy</button>"
                 "<table><tbody>" +
                     rows + "</tbody></table>");
  const std::string url = (*pages)->Url("/");
  const std::string big_url = (*pages)->Url("/big");
  auto sup = qv::browser::NewSupervisor({.headless = true, .chromium_executable = ""});
  if (!sup) {
    std::fprintf(stderr, "bench_toolserver: real worker cannot start: %s\n",
                 sup.error().message().c_str());
    return 1;
  }
  std::shared_ptr<qv::browser::Supervisor> supervisor(std::move(*sup));
  auto fail = [&](const char* what, const qv::Error& err) {
    std::fprintf(stderr, "bench_toolserver: real worker cannot %s: %s\n", what,
                 err.message().c_str());
    supervisor->Close();
    std::exit(1);
  };
  auto navigate = [&](const std::string& to) {
    if (auto nav = supervisor->Navigate(bg, to, "load", 0); !nav) fail("navigate", nav.error());
  };
  navigate(url);
  std::string store_root = std::filesystem::temp_directory_path() / "qv-bench-toolserver-XXXXXX";
  Must(mkdtemp(store_root.data()) != nullptr, "mkdtemp");
  auto store = qv::knowledge::Open(store_root, "bench", "bench", "", nullptr);
  Must(store.has_value(), "knowledge open");
  auto browser = qv::mcp::NewSupervisorBrowser(supervisor);
  auto d = qv::mcp::NewServerDispatcher(qv::mcp::NewMCPServer(
      browser, nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, {.clock = &clock}));
  auto known = qv::mcp::NewServerDispatcher(qv::mcp::NewMCPServer(
      browser, *store, nullptr, "", nullptr, nullptr, nullptr, nullptr, {.clock = &clock}));
  for (const std::string& page : {url, big_url}) {
    Check(known->Dispatch(bg, Call(5, "scoutrix.register_page",
                                   qv::json::Encode(qv::json::Value(
                                       qv::json::Object{{"url", qv::json::Value(page)}})))),
          "scoutrix.register_page");
  }

  // Medians of `n` pairs of calls, each call after `before` (untimed);
  // which kind goes first flips every pair, so neither always follows the
  // other's leftovers.
  auto pairs = [&](const char* what, int n, const std::function<void()>& before,
                   const std::function<void()>& direct_call,
                   const std::function<void()>& served_call) {
    auto timed = [&](const std::function<void()>& fn) {
      before();
      auto t0 = Steady::now();
      fn();
      return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
    };
    for (int i = 0; i < 3; ++i) {
      timed(direct_call);
      timed(served_call);
    }
    std::vector<double> direct, served, added;
    for (int i = 0; i < n; ++i) {
      double a, b;
      if (i % 2 == 0) {
        a = timed(direct_call);
        b = timed(served_call);
      } else {
        b = timed(served_call);
        a = timed(direct_call);
      }
      direct.push_back(a);
      served.push_back(b);
      added.push_back(b - a);
    }
    std::printf("%-28s %12.0f %12.0f %12.0f\n", what, MedianMicros(direct), MedianMicros(served),
                MedianMicros(added));
  };
  const int big_pairs = std::max(3, real_calls / 5);
  std::printf("\nreal worker, interleaved, median microseconds over %d pairs (big page: %d)\n",
              real_calls, big_pairs);
  std::printf("%-28s %12s %12s %12s\n", "call", "supervisor", "tool server", "added");
  auto nothing = [] {};
  pairs(
      "chrome.navigate", real_calls, nothing, [&] { navigate(url); },
      [&] {
        Check(d->Dispatch(bg, Call(7, "chrome.navigate",
                                   qv::json::Encode(qv::json::Value(qv::json::Object{
                                       {"url", qv::json::Value(url)},
                                       {"wait_until", qv::json::Value("load")}})))),
              "chrome.navigate");
      });
  pairs(
      "chrome.click", real_calls, nothing,
      [&] { Must(supervisor->Click(bg, "#buy", "", 0, 0).has_value(), "supervisor click"); },
      [&] { Check(d->Dispatch(bg, Call(4, "chrome.click", R"({"selector":"#buy"})")), "click"); });
  const std::string snapshot = Call(6, "chrome.snapshot", "{}");
  auto direct_snapshot = [&] {
    Must(supervisor->Snapshot(bg, true, 0).has_value(), "supervisor snapshot");
  };
  struct Page {
    const char* name;
    std::string url;
    int pairs;
  };
  for (const Page& page : {Page{"small", url, real_calls}, Page{"big", big_url, big_pairs}}) {
    auto fresh = [&] { navigate(page.url); };
    pairs((std::string("chrome.snapshot ") + page.name).c_str(), page.pairs, fresh, direct_snapshot,
          [&] { Check(d->Dispatch(bg, snapshot), "chrome.snapshot"); });
    pairs((std::string("chrome.snapshot ") + page.name + ", known").c_str(), page.pairs, fresh,
          direct_snapshot,
          [&] { Check(known->Dispatch(bg, snapshot), "chrome.snapshot with a store"); });
  }
  supervisor->Close();
  // The bench's own throw-away store: nothing is left to keep.
  qv::IgnoreError((*store)->Close());
  std::filesystem::remove_all(store_root, ec);
  return 0;
}
