// The worker's overhead over the driver it wraps: the flow navigate,
// snapshot, click, type, snapshot on a loopback page, timed through the
// Supervisor and veskarn, and by plain.js (a user's own script on the same
// playwright-core and Chromium: no listeners, no route, no box, no new-tab
// look), in alternating rounds. Prints the median of each operation for
// both, their ratio against its goal (navigate against the script's goto
// and title; click, its look for a new tab included, against the script's click
// plus its box), the cold start (first navigation including driver and
// Chromium launch) and veskarn's own peak resident memory (without node and
// Chromium).
//
// Then what an agent waits for on two answers: a reference to an element
// the page re-created (a toolbar drawn anew after each click), answered as
// stale (goal: under 100 ms on a quiet machine), and a 42-character text
// typed with a 30 ms delay, against plain.js typing it with the same delay
// (goal: at most 1.2).
//
// Then a click's answer on a page that opens no tab and on one that opens a
// tab 50 ms after the click (the answer must carry it, every time).
//
// Then the cost of tabs: hover and click medians on a page before and after
// 10 tabs were opened from it, frames the page draws in half a second, and
// the resident memory and process count of the worker's whole tree before
// and after 50 tab-opening clicks.
//
// Then what the policies cost: two workers on two copies of one page, one
// with the navigation scope and the guardrail enforced, one with both off,
// timed in turn on navigate, click and a POST the page sends; and how often
// each fetched the page's cacheable script over 6 navigations (once, as the
// browser's cache alone would). Exits non-zero when a figure could not be
// taken.
//
// Usage: worker_bench [rounds] (default 15). Finds veskarn and the driver as
// the program does (QUORVALENT_VESKARN, QUORVALENT_PLAYWRIGHT_DRIVER, or the
// build tree); Chromium from QUORVALENT_CHROMIUM_PATH or /usr/bin/chromium.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/line_reader.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/supervisor.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/processes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPage =
    R"html(<!doctype html><html><head><title>Bench</title></head><body>
<h1>Benchmark page</h1>
<nav><a href="#a">One</a> <a href="#b">Two</a> <a href="#c">Three</a></nav>
<form><label>Name <input id="name"></label> <label>Password <input type="password"></label>
<button id="go" type="button" onclick="document.getElementById('out').textContent='go'">Go</button>
<textarea id="code"></textarea></form>
<ul>)html"
    R"html(<li>Row 1</li><li>Row 2</li><li>Row 3</li><li>Row 4</li><li>Row 5</li>
</ul><p id="out">idle</p></body></html>)html";

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The resident memory of `pid` and its descendants, in KiB, and how many
// processes that is.
std::pair<long, int> TreeRssKiB(pid_t pid) {
  std::vector<pid_t> pids = qv::testsupport::Descendants(pid);
  pids.push_back(pid);
  long sum = 0;
  for (pid_t p : pids) {
    std::ifstream f("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) sum += std::atol(line.c_str() + 6);
    }
  }
  return {sum, static_cast<int>(pids.size())};
}

// A toolbar that is drawn anew after each click: the reference to its
// button from an earlier snapshot is gone.
constexpr const char* kToolbarPage = R"html(<!doctype html><title>Toolbar</title>
<div id="bar"></div><script>
function draw() {
  bar.innerHTML = '<button>Save</button>';
  bar.querySelector('button').onclick = draw;
}
draw();
</script>)html";
constexpr const char* kCode = "const total = items.reduce((a, b) => a+b);";
constexpr double kTypeDelayMs = 30;

constexpr const char* kTabsPage = R"html(<!doctype html><title>Tabs</title>
<button id="h" onmouseover="this.dataset.n=(+this.dataset.n||0)+1">hover</button>
<button id="c" onclick="this.dataset.n=(+this.dataset.n||0)+1">click</button>
<a id="t" href="/tab" target="_blank">tab</a>)html";

// A button that opens its tab from a timer, 50 ms after the click.
constexpr const char* kLateTabPage = R"html(<!doctype html><title>Late tab</title>
<button id="late" onclick="setTimeout(() => window.open('/tab'), 50)">later</button>)html";

// Frames the page draws in 500 ms.
constexpr const char* kFrames =
    "new Promise(done => { let n = 0; const t0 = performance.now(); const f = () => { n++; "
    "if (performance.now() - t0 < 500) requestAnimationFrame(f); else done(n); }; "
    "requestAnimationFrame(f); })";

// The policies' page: a cacheable script, a button, and a POST it sends.
constexpr const char* kPolicyPage = R"html(<!doctype html><title>Policies</title>
<script src="/app.js"></script>
<button id="go" onclick="document.getElementById('out').textContent='go'">Go</button>
<p id="out">idle</p>)html";
constexpr const char* kPost =
    "fetch('/api/save', {method: 'POST', body: JSON.stringify({a: 1}), headers: "
    "{'content-type': 'application/json'}}).then(r => r.status)";

std::string Chromium() {
  const char* c = std::getenv("QUORVALENT_CHROMIUM_PATH");
  return c != nullptr && *c ? c : "/usr/bin/chromium";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  // The steady clock above: qv::Clock, the wall-clock seam, would make the
  // name ambiguous here.
  using Clock = std::chrono::steady_clock;
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
  IgnoreSigpipe();
  SetLogger(NewTextLogger(LogLevel::kError));
  Result<std::string> driver = playwright::FindDriver();
  if (!driver) {
    std::fprintf(stderr, "worker_bench: %s\n", driver.error().message().c_str());
    return 1;
  }
  auto server = pageserver::Server::Start();
  if (!server) return 1;
  (*server)->Html("/", kPage);
  const std::string url = (*server)->Url("/");
  // Two copies of the policies' page, one for each worker.
  std::unique_ptr<pageserver::Server> policy_sites[2];
  for (auto& site : policy_sites) {
    auto started = pageserver::Server::Start();
    if (!started) return 1;
    site = std::move(*started);
    site->Html("/", kPolicyPage);
    site->Handle("/app.js", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.content_type = "text/javascript";
      r.headers.push_back({"Cache-Control", "public, max-age=3600"});
      r.body = "window.app = '" + std::string(200 * 1024, 'x') + "'.length;";
      return r;
    });
    site->Json("/api/save", R"({"saved":true})");
  }

  // ---- The plain script, started first so both sides stay warm ----
  std::string script = WORKER_BENCH_PLAIN_JS_DEFAULT;
  if (const char* s = std::getenv("WORKER_BENCH_PLAIN_JS")) script = s;
  SpawnOptions so;
  // The same Node the worker's driver runs on, so both sides compare alike.
  Result<std::string> node = playwright::FindNode(*driver);
  if (!node) {
    std::fprintf(stderr, "worker_bench: %s\n", node.error().message().c_str());
    return 1;
  }
  so.argv = {*node, script, *driver, Chromium(), url};
  so.stdin_mode = SpawnOptions::Stdio::kPipe;
  so.stdout_mode = SpawnOptions::Stdio::kPipe;
  const auto spawned = Clock::now();
  Result<Child> child = Spawn(so);
  if (!child) {
    std::fprintf(stderr, "worker_bench: %s\n", child.error().message().c_str());
    return 1;
  }
  bench::LineReader lines(child->stdout_fd);
  auto read_line = [&lines] { return lines.Next(); };
  // From spawn to "cold" is its cold start, node's own start-up included as
  // ours includes the worker's and the driver's.
  if (read_line() != "cold") {
    std::fprintf(stderr, "worker_bench: the plain script did not start\n");
    return 1;
  }
  const double plain_cold = Ms(Clock::now() - spawned);

  // ---- Through the supervisor and veskarn ----
  browser::LaunchOptions opts;
  opts.chromium_executable = Chromium();
  Result<std::unique_ptr<browser::Supervisor>> sup = browser::NewSupervisor(opts);
  if (!sup) {
    std::fprintf(stderr, "worker_bench: %s\n", sup.error().message().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  std::map<std::string, std::vector<double>> ours;
  std::map<std::string, std::vector<double>> theirs;
  auto a = Clock::now();
  if (auto r = (*sup)->Navigate(ctx, url, "", 0); !r) {
    std::fprintf(stderr, "navigate: %s\n", r.error().message().c_str());
    return 1;
  }
  const double ours_cold = Ms(Clock::now() - a);

  // Rounds alternate between the two, so a change in the machine's load
  // falls on both alike.
  // A step that fails leaves no figure: the benchmark fails instead.
  auto step = [&](const char* op, auto&& call) -> bool {
    const auto t = Clock::now();
    auto r = call();
    if (!r) {
      std::fprintf(stderr, "worker_bench: %s: %s\n", op, r.error().message().c_str());
      return false;
    }
    ours[op].push_back(Ms(Clock::now() - t));
    return true;
  };
  for (int i = 0; i < rounds; ++i) {
    if (!step("navigate", [&] { return (*sup)->Navigate(ctx, url, "", 0); }) ||
        !step("snapshot", [&] { return (*sup)->Snapshot(ctx, false); }) ||
        !step("click", [&] { return (*sup)->Click(ctx, "#go", "", 0, 0); }) ||
        !step("type", [&] { return (*sup)->Type(ctx, "#name", "hello world", 0, false, 0); }) ||
        !step("snapshot", [&] { return (*sup)->Snapshot(ctx, false); })) {
      return 1;
    }

    const std::string cmd = "round\n";
    if (::write(child->stdin_fd, cmd.data(), cmd.size()) != ssize_t(cmd.size())) return 1;
    std::optional<std::string> line = read_line();
    Result<json::Value> round = line ? json::Parse(*line) : Result<json::Value>(Err("no answer"));
    if (!round || !round->is_object()) {
      std::fprintf(stderr, "worker_bench: the plain script said: %s\n", line ? line->c_str() : "");
      return 1;
    }
    for (const auto& [op, v] : round->as_object()) {
      if (v.is_array()) {
        for (const json::Value& x : v.as_array()) theirs[op].push_back(x.number());
      } else {
        theirs[op].push_back(v.number());
      }
    }
  }
  // The fixed cost of one round trip: a method that asks nothing of the driver.
  std::vector<double> trips;
  for (int i = 0; i < 50; ++i) {
    a = Clock::now();
    (void)(*sup)->NetworkRequests(ctx, 1);
    trips.push_back(Ms(Clock::now() - a));
  }
  const long rss = PeakRssKiB((*sup)->WorkerPID());

  // ---- Typing with a delay, then stale references ----
  std::vector<double> typed_ours, typed_plain;
  for (int i = 0; i < std::max(3, rounds / 3); ++i) {
    a = Clock::now();
    if (auto r = (*sup)->Type(ctx, "#code", kCode, kTypeDelayMs, true, 0); !r || r->typed != 42) {
      std::fprintf(stderr, "worker_bench: type with a delay: %s\n",
                   r ? "not every character was typed" : r.error().message().c_str());
      return 1;
    }
    typed_ours.push_back(Ms(Clock::now() - a));
    const std::string cmd = fmt::format("typedelay {} {}\n", kTypeDelayMs, kCode);
    if (::write(child->stdin_fd, cmd.data(), cmd.size()) != ssize_t(cmd.size())) return 1;
    std::optional<std::string> line = read_line();
    Result<json::Value> typed = line ? json::Parse(*line) : Result<json::Value>(Err("no answer"));
    const json::Value* ms = typed ? typed->Find("typedelay") : nullptr;
    if (ms == nullptr || !ms->is_number()) {
      std::fprintf(stderr, "worker_bench: the plain script said: %s\n", line ? line->c_str() : "");
      return 1;
    }
    typed_plain.push_back(ms->number());
  }
  (*server)->Html("/toolbar", kToolbarPage);
  std::vector<double> stale;
  if (auto r = (*sup)->Navigate(ctx, (*server)->Url("/toolbar"), "", 0); !r) return 1;
  for (int i = 0; i < rounds; ++i) {
    Result<browser::SnapshotResult> shot = (*sup)->Snapshot(ctx, false);
    std::string ref;
    for (const browser::AriaNode& n : shot ? shot->nodes : std::vector<browser::AriaNode>{}) {
      if (n.name == "Save") ref = "aria-ref=" + n.ref;
    }
    if (ref.empty() || !(*sup)->Click(ctx, ref, "", 0, 0)) {
      std::fprintf(stderr, "worker_bench: the toolbar's button could not be clicked\n");
      return 1;
    }
    a = Clock::now();
    auto r = (*sup)->Click(ctx, ref, "", 0, 0);
    const double took = Ms(Clock::now() - a);
    if (r || r.error().message().find("stale_ref:") == std::string::npos) {
      std::fprintf(stderr,
                   "worker_bench: the re-created button's old reference was not stale: %s\n",
                   r ? "it was clicked" : r.error().message().c_str());
      return 1;
    }
    stale.push_back(took);
  }

  // ---- Tabs ----
  (*server)->Html("/tabs", kTabsPage);
  (*server)->Html("/tab", "<!doctype html><title>Tab</title><p>a tab</p>");
  // A click's answer: on the flow's page, which opens no tab, and on one
  // whose tab comes 50 ms after the click.
  (*server)->Html("/late-tab", kLateTabPage);
  std::vector<double> click_no_tab, click_late_tab;
  int late_told = 0;
  if (auto r = (*sup)->Navigate(ctx, url, "", 0); !r) return 1;
  for (int i = 0; i < rounds; ++i) {
    a = Clock::now();
    if (!(*sup)->Click(ctx, "#go", "", 0, 0)) return 1;
    click_no_tab.push_back(Ms(Clock::now() - a));
  }
  if (auto r = (*sup)->Navigate(ctx, (*server)->Url("/late-tab"), "", 0); !r) return 1;
  for (int i = 0; i < rounds; ++i) {
    a = Clock::now();
    Result<browser::ClickResult> r = (*sup)->Click(ctx, "#late", "", 0, 0);
    if (!r) return 1;
    click_late_tab.push_back(Ms(Clock::now() - a));
    late_told += r->new_tab.has_value() ? 1 : 0;
  }
  const std::string tabs_url = (*server)->Url("/tabs");
  auto speeds = [&](std::vector<double>& hover, std::vector<double>& click) {
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      (void)(*sup)->Hover(ctx, i % 2 ? "#h" : "#c", 0);
      hover.push_back(Ms(Clock::now() - t));
      t = Clock::now();
      (void)(*sup)->Click(ctx, "#c", "", 0, 0);
      click.push_back(Ms(Clock::now() - t));
    }
  };
  auto frames = [&]() -> double {
    Result<browser::EvaluateResult> r = (*sup)->Evaluate(ctx, kFrames);
    return r && r->result.is_number() ? r->result.number() : -1;
  };
  auto open_tabs = [&](int n) {
    for (int i = 0; i < n; ++i) (void)(*sup)->Click(ctx, "#t", "", 0, 0);
    // Each tab is reported once it has loaded (within 3 s), then closed.
    std::this_thread::sleep_for(std::chrono::seconds(4));
  };
  (void)(*sup)->Navigate(ctx, tabs_url, "", 0);
  std::vector<double> hover_before, click_before, hover_after, click_after;
  speeds(hover_before, click_before);
  const double frames_before = frames();
  open_tabs(10);
  speeds(hover_after, click_after);
  const double frames_after = frames();
  const auto [tree_before, procs_before] = TreeRssKiB((*sup)->WorkerPID());
  open_tabs(50);
  const auto [tree_after, procs_after] = TreeRssKiB((*sup)->WorkerPID());
  (*sup)->Close();

  // ---- The policies: enforced against off ----
  std::unique_ptr<browser::Supervisor> sides[2];  // 0: enforce, 1: off
  std::map<std::string, std::vector<double>> policy_ms[2];
  int script_fetches[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    Result<std::unique_ptr<browser::Supervisor>> s = browser::NewSupervisor(opts);
    if (!s) {
      std::fprintf(stderr, "worker_bench: %s\n", s.error().message().c_str());
      return 1;
    }
    sides[k] = std::move(*s);
    const std::string mode = k == 0 ? "enforce" : "off";
    if (Status st = sides[k]->ConfigureNavScope(ctx, mode, policy_sites[k]->Url("/")); !st) {
      std::fprintf(stderr, "worker_bench: configure_navscope: %s\n", st.error().message().c_str());
      return 1;
    }
    if (Status st = sides[k]->ConfigureGuardrail(ctx, mode, {"/admin/**"}); !st) {
      std::fprintf(stderr, "worker_bench: configure_guardrail: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  for (int i = 0; i < rounds + 6; ++i) {
    for (int k = 0; k < 2; ++k) {
      const std::string page = policy_sites[k]->Url("/");
      auto t = Clock::now();
      if (auto r = sides[k]->Navigate(ctx, page, "load", 0); !r) {
        std::fprintf(stderr, "worker_bench: navigate: %s\n", r.error().message().c_str());
        return 1;
      }
      const double nav = Ms(Clock::now() - t);
      // The first 6 navigations count the script's fetches.
      if (i == 5) script_fetches[k] = int(policy_sites[k]->RequestsFor("/app.js").size());
      if (i < 6) continue;
      policy_ms[k]["navigate"].push_back(nav);
      t = Clock::now();
      if (auto r = sides[k]->Click(ctx, "#go", "", 0, 0); !r) {
        std::fprintf(stderr, "worker_bench: click: %s\n", r.error().message().c_str());
        return 1;
      }
      policy_ms[k]["click"].push_back(Ms(Clock::now() - t));
      t = Clock::now();
      Result<browser::EvaluateResult> posted = sides[k]->Evaluate(ctx, kPost);
      if (!posted || !posted->result.is_number() || posted->result.number() != 200) {
        std::fprintf(stderr, "worker_bench: the page's POST did not answer 200\n");
        return 1;
      }
      policy_ms[k]["post"].push_back(Ms(Clock::now() - t));
    }
  }
  for (auto& side : sides) side->Close();
  CloseFd(child->stdin_fd);
  CloseFd(child->stdout_fd);
  (void)WaitPid(child->pid);

  std::printf("worker benchmark: %d rounds of navigate, snapshot, click, type, snapshot\n", rounds);
  std::printf("%-10s %12s %12s %8s\n", "operation", "veskarn ms", "plain ms", "ratio");
  const double plain_box = Median(theirs["box"]);
  for (const char* op : {"navigate", "snapshot", "click", "type"}) {
    const std::string o = op;
    double mine = Median(ours[op]);
    double base = Median(theirs[op]);
    std::string note;
    if (o == "navigate") note = "  (plain: goto and title; goal: at most 1.2)";
    if (o == "click") {
      base += plain_box;
      note = fmt::format(
          "  (new-tab look included; plain: click {:.2f} plus box {:.2f}; goal: at most 1.1)",
          base - plain_box, plain_box);
    }
    if (o == "type") note = "  (plain: fill alone; veskarn measures the box too)";
    std::printf("%-10s %12.2f %12.2f %8.3f%s\n", op, mine, base, base > 0 ? mine / base : 0,
                note.c_str());
  }
  std::printf("%-10s %12.2f %12.2f %8.3f  (driver and Chromium launch plus first navigation)\n",
              "cold", ours_cold, plain_cold, plain_cold > 0 ? ours_cold / plain_cold : 0);
  std::printf("%-10s %12.2f %12s %8s  (one supervisor round trip without driver work)\n", "trip",
              Median(trips), "-", "-");
  std::printf("veskarn peak resident memory: %.1f MB (VmHWM, without node and Chromium)\n",
              rss / 1024.0);

  std::printf("\nanswers an agent waits for\n");
  std::printf("%-10s %12s %12s %8s\n", "operation", "veskarn ms", "plain ms", "ratio");
  const double to = Median(typed_ours), tp = Median(typed_plain);
  std::printf(
      "%-10s %12.2f %12.2f %8.3f  (42 characters, %.0f ms delay; veskarn also measures the box; "
      "goal: at most 1.2)\n",
      "type+delay", to, tp, tp > 0 ? to / tp : 0, kTypeDelayMs);
  std::printf("%-10s %12.2f %12s %8s  (a re-created element's reference; goal: under 100 ms)\n",
              "stale ref", Median(stale), "-", "-");

  std::printf("\nclick answers, medians of %d\n", rounds);
  std::printf("%-10s %12.2f  (a page that opens no tab)\n", "no tab", Median(click_no_tab));
  std::printf("%-10s %12.2f  (a tab opened 50 ms after the click; told in %d of %d answers)\n",
              "late tab", Median(click_late_tab), late_told, rounds);

  std::printf("\ntabs: %d hovers and clicks before and after 10 tabs were opened from the page\n",
              rounds);
  std::printf("%-10s %12s %12s %8s\n", "operation", "before ms", "after ms", "ratio");
  const double hb = Median(hover_before), ha = Median(hover_after);
  const double cb = Median(click_before), ca = Median(click_after);
  std::printf("%-10s %12.2f %12.2f %8.3f  (goal: at most 1.2)\n", "hover", hb, ha,
              hb > 0 ? ha / hb : 0);
  std::printf("%-10s %12.2f %12.2f %8.3f  (goal: at most 1.2)\n", "click", cb, ca,
              cb > 0 ? ca / cb : 0);
  std::printf("%-10s %12.0f %12.0f %8.3f  (animation frames drawn in 500 ms)\n", "frames",
              frames_before, frames_after, frames_before > 0 ? frames_after / frames_before : 0);
  std::printf(
      "process tree after 50 tab-opening clicks: %.1f MB in %d processes (before: %.1f MB "
      "in %d processes; ratio %.3f)\n",
      tree_after / 1024.0, procs_after, tree_before / 1024.0, procs_before,
      tree_before > 0 ? double(tree_after) / double(tree_before) : 0);

  std::printf("\npolicies: %d rounds, scope and guardrail enforced against both off\n", rounds);
  std::printf("%-10s %12s %12s %8s\n", "operation", "enforce ms", "off ms", "ratio");
  bool measured = true;
  for (const char* op : {"navigate", "click", "post"}) {
    const double e = Median(policy_ms[0][op]);
    const double o = Median(policy_ms[1][op]);
    measured = measured && e > 0 && o > 0;
    std::printf("%-10s %12.2f %12.2f %8.3f  (goal: at most 1.05)\n", op, e, o, o > 0 ? e / o : 0);
  }
  std::printf(
      "cacheable script fetched over 6 navigations: enforce %d, off %d (goal: as off, "
      "once)\n",
      script_fetches[0], script_fetches[1]);
  if (!measured || script_fetches[1] == 0) {
    std::fprintf(stderr, "worker_bench: the policies' figures could not be taken\n");
    return 1;
  }
  return 0;
}
