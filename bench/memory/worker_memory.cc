// Resident memory of one veskarn worker (its own process, not the driver or
// Chromium) over a long run of ordinary calls on one signed-in page: the
// slope in MiB per 1,000 calls, fitted over the batches after a warm-up.
// A worker that keeps something of every call grows without end; the goal
// is a slope under 0.2 MiB per 1,000 calls.
//
//   bench_worker_memory [--calls N] [--batch N]
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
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

// VmRSS of `pid` in bytes, or -1.
long long Resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long long kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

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
  std::vector<double> xs, ys;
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
    const long long rss = Resident(w->pid());
    if (rss < 0) Die("cannot read the worker's resident memory");
    std::printf("after %5d calls: worker resident %.2f MiB\n", done, rss / (1024.0 * 1024.0));
    std::fflush(stdout);
    if (done > warmup) {
      xs.push_back(done / 1000.0);
      ys.push_back(rss / (1024.0 * 1024.0));
    }
  }
  if (xs.size() < 3) Die("too few batches after the warm-up to fit a slope");
  const double slope = Slope(xs, ys);
  std::printf("worker memory slope: %.3f MiB per 1,000 calls over %d calls (goal < 0.2)\n", slope,
              calls - warmup);
  w->CloseInput();
  (void)w->WaitExit(30s);
  return 0;
}
