// Memory of one veskarn worker over a long run of ordinary calls on one
// signed-in page: the slope in MiB per 1,000 calls, fitted over the batches
// after a warm-up, of the worker's own resident memory (the goal: under 0.2
// MiB per 1,000 calls), and beside it of the driver's Node process and of
// Chromium (all its processes, as proportional set size, so pages they
// share count once). A process that keeps something of every call grows
// without end.
//
// Exits 1 when it cannot measure (no browser, a call that fails, a process
// it cannot read); the figures themselves are printed, not judged.
//
//   bench_worker_memory [--calls N] [--batch N]
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace {

using namespace std::chrono_literals;
using qv::veskarn::testing::Q;
using qv::veskarn::testing::WorkerProcess;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_worker_memory: %s\n", why.c_str());
  std::exit(1);
}

// The value of `key` (in kB, as /proc writes it) in /proc/<pid>/<file>, in
// bytes, or -1.
long long ProcBytes(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string name;
  while (in >> name) {
    if (name == key) {
      long long kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// VmRSS of `pid` in bytes, or -1.
long long Resident(pid_t pid) { return ProcBytes(pid, "status", "VmRSS:"); }

// The summed proportional set size of `pids` in bytes, or -1 when there is
// none or one cannot be read.
long long Proportional(const std::vector<pid_t>& pids) {
  if (pids.empty()) return -1;
  long long sum = 0;
  for (pid_t p : pids) {
    const long long pss = ProcBytes(p, "smaps_rollup", "Pss:");
    if (pss < 0) return -1;
    sum += pss;
  }
  return sum;
}

constexpr double kMiB = 1024.0 * 1024.0;

// One process (or group of them) measured after each batch.
struct Series {
  const char* name;
  std::vector<double> x, y;
};

// The least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 6000;
  int batch = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--calls") calls = std::max(1000, atoi(argv[i + 1]));
    if (a == "--batch") batch = std::max(100, atoi(argv[i + 1]));
  }
  qv::veskarn::testing::EnsureTestEnvironment();
  // In a sanitizer build freed memory is held back in a quarantine, which
  // would read as growth; a release build ignores this.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 0);
  if (std::string why = qv::veskarn::testing::BrowserSkipReason(); !why.empty()) Die(why);
  auto site = qv::pageserver::Server::Start();
  if (!site) Die(site.error().message());
  (*site)->Handle("/login", [](const qv::pageserver::Request&) {
    qv::pageserver::Reply r;
    r.body = "<!doctype html><title>In</title>";
    r.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/");
    return r;
  });
  (*site)->Html(
      "/app", R"html(<!doctype html><title>App</title>
    <input id="q"><button id="go" onclick="console.log('clicked')">Go</button>
    <ul>)html" + [] {
        std::string items;
        for (int i = 0; i < 50; ++i)
          items += "<li><a href='#" + std::to_string(i) + "'>item</a></li>";
        return items;
      }() + "</ul>");

  std::unique_ptr<WorkerProcess> w = WorkerProcess::Start();
  auto ok = [&](std::string_view method, const std::string& params) {
    qv::veskarn::testing::Reply r = w->Call(method, params, 60s);
    if (!r.received) Die(std::string(method) + ": no answer");
    if (!r.error.empty()) Die(std::string(method) + ": " + r.error);
  };
  ok("navigate", R"({"url":)" + Q((*site)->Url("/login")) + "}");
  ok("navigate", R"({"url":)" + Q((*site)->Url("/app")) + "}");

  // One round of the calls an agent makes most, read-only and interacting.
  const std::vector<std::pair<std::string, std::string>> round = {
      {"snapshot", "{}"},
      {"click", R"({"selector":"#go"})"},
      {"type", R"({"selector":"#q","text":"hello","clear_first":true})"},
      {"hover", R"({"selector":"#go"})"},
      {"evaluate", R"({"expression":"document.title"})"},
      {"console_messages", R"({"clear_after_read":true})"},
      {"network_requests", R"({"limit":10})"},
      {"wait_for", R"({"selector":"#go"})"},
      {"press_key", R"({"key":"Tab"})"},
      {"click", R"({"selector":"#missing","timeout_ms":100})"},
  };
  // worker, driver, Chromium
  Series series[] = {{"worker resident", {}, {}},
                     {"driver (node) proportional", {}, {}},
                     {"chromium proportional (all processes)", {}, {}}};
  const int warmup = std::min(calls / 4, 1000);
  for (int done = 0; done < calls;) {
    for (int i = 0; i < batch && done < calls; ++i, ++done) {
      const auto& [method, params] = round[done % round.size()];
      qv::veskarn::testing::Reply r = w->Call(method, params, 60s);
      if (!r.received) Die(method + ": no answer");
      // The missing element fails on purpose; nothing else may.
      if (!r.error.empty() && params.find("#missing") == std::string::npos) {
        Die(method + ": " + r.error);
      }
    }
    const std::vector<pid_t> below = qv::veskarn::testing::Descendants(w->pid());
    const std::vector<pid_t> chromium = qv::veskarn::testing::WithCommand(below, "chrom");
    const long long now[] = {
        Resident(w->pid()),
        Proportional(qv::veskarn::testing::WithCommand(below, "run-driver")),
        Proportional(chromium),
    };
    std::printf("after %5d calls:", done);
    for (size_t k = 0; k < std::size(series); ++k) {
      if (now[k] < 0) Die(fmt::format("cannot read the memory of the {}", series[k].name));
      std::printf(" %s %.2f MiB;", series[k].name, now[k] / kMiB);
      if (done > warmup) {
        series[k].x.push_back(done / 1000.0);
        series[k].y.push_back(now[k] / kMiB);
      }
    }
    // A step in Chromium's figure is often a process it started or ended.
    std::printf(" %zu chromium processes\n", chromium.size());
    std::fflush(stdout);
  }
  if (series[0].x.size() < 3) Die("too few batches after the warm-up to fit a slope");
  for (const Series& s : series) {
    std::printf("%s memory slope: %.3f MiB per 1,000 calls over %d calls%s\n", s.name,
                Slope(s.x, s.y), calls - warmup, &s == &series[0] ? " (goal < 0.2)" : "");
  }
  w->CloseInput();
  // The figures are taken; a worker slow to end is only told of.
  if (!w->WaitExit(30s)) std::fprintf(stderr, "bench_worker_memory: the worker did not end\n");
  return 0;
}
