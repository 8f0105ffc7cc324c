// What the browser-side policies cost the traffic they allow: two workers
// on two copies of one site, one with the navigation scope and the
// guardrail (/admin/**) enforced, one with both off, timed in turn. Every
// figure but the last is measured inside the page, so the worker's own
// round trips stay out of it:
//   upload   an allowed 32 MB POST, from fetch() to the answer's text;
//   post     a small loopback POST, likewise;
//   document the response start of a navigation (Navigation Timing);
//   call     an evaluate call's round trip through the supervisor, on a
//            quiet page and while the page keeps POSTing to addresses of
//            200 KB that the guardrail has to read (they begin like the
//            sensitive path), on the enforcing side only; how many of those
//            were decided and arrived by the end is printed beside it.
// Prints the medians, their ratios and the goals; exits non-zero when a
// figure could not be taken.
//
// Usage: policy_browser_bench [rounds] (default 9). Finds veskarn and the
// driver as the program does; Chromium from QUORVALENT_CHROMIUM_PATH or
// /usr/bin/chromium.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/supervisor.h"
#include "proxy/testing/pageserver/page_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Chromium() {
  const char* c = std::getenv("QUORVALENT_CHROMIUM_PATH");
  return c != nullptr && *c ? c : "/usr/bin/chromium";
}

// Fills a 32 MB body once per page.
constexpr const char* kMakeBody =
    "(() => { const n = 32 << 20; const b = new Uint8Array(n); for (let i = 0; i < 260; i++) "
    "b[i] = 97 + (i * 7) % 26; for (let k = 260; k < n; k *= 2) b.copyWithin(k, 0, "
    "Math.min(k, n - k)); window.qvBody = b; return 1; })()";
constexpr const char* kUpload =
    "(async () => { const t = performance.now(); const r = await fetch('/upload', {method: "
    "'POST', body: qvBody}); await r.text(); return performance.now() - t; })()";
constexpr const char* kPost =
    "(async () => { const t = performance.now(); const r = await fetch('/api/save', {method: "
    "'POST', body: '{\"a\":1}'}); await r.text(); return performance.now() - t; })()";
constexpr const char* kResponseStart =
    "(() => { const e = performance.getEntriesByType('navigation')[0]; "
    "return e.responseStart - e.startTime; })()";
// Keeps POSTing long addresses until told to stop.
constexpr const char* kStartLong =
    "(() => { window.qvLongRun = true; const u = '/adm/' + 'a/'.repeat(100000); "
    "const loop = () => { if (!qvLongRun) return; fetch(u, {method: 'POST'}).catch(() => 0)"
    ".then(loop); }; loop(); loop(); return 1; })()";

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using Clock = std::chrono::steady_clock;
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  IgnoreSigpipe();
  SetLogger(NewTextLogger(LogLevel::kError));
  std::unique_ptr<pageserver::Server> sites[2];  // 0: enforce, 1: off
  std::unique_ptr<browser::Supervisor> sides[2];
  const Context ctx = Context::Background();
  for (int k = 0; k < 2; ++k) {
    auto started = pageserver::Server::Start();
    if (!started) return 1;
    sites[k] = std::move(*started);
    sites[k]->Html("/", "<!doctype html><title>Policies</title><p>page</p>");
    sites[k]->Json("/api/save", R"({"saved":true})");
    sites[k]->Handle("/upload", [](const pageserver::Request& req) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      r.body = std::to_string(req.body.size());
      return r;
    });
    sites[k]->Json("/adm", "{}");
    browser::LaunchOptions opts;
    opts.chromium_executable = Chromium();
    Result<std::unique_ptr<browser::Supervisor>> s = browser::NewSupervisor(opts);
    if (!s) {
      std::fprintf(stderr, "policy_browser_bench: %s\n", s.error().message().c_str());
      return 1;
    }
    sides[k] = std::move(*s);
    const std::string mode = k == 0 ? "enforce" : "off";
    if (Status st = sides[k]->ConfigureNavScope(ctx, mode, sites[k]->Url("/")); !st) return 1;
    if (Status st = sides[k]->ConfigureGuardrail(ctx, mode, {"/admin/**"}); !st) return 1;
  }
  auto number = [&](int k, const char* expr) -> double {
    Result<browser::EvaluateResult> r = sides[k]->Evaluate(ctx, expr);
    if (!r || !r->result.is_number()) {
      std::fprintf(stderr, "policy_browser_bench: %s: %s\n", expr,
                   r ? json::Encode(r->result).c_str() : r.error().message().c_str());
      return -1;
    }
    return r->result.number();
  };
  std::map<std::string, std::vector<double>> ms[2];
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      if (auto r =
              sides[k]->Navigate(ctx, sites[k]->Url("/") + "?r=" + std::to_string(i), "load", 0);
          !r) {
        std::fprintf(stderr, "policy_browser_bench: navigate: %s\n", r.error().message().c_str());
        return 1;
      }
      const double start = number(k, kResponseStart);
      const double post = number(k, kPost);
      const double made = number(k, kMakeBody);
      const double upload = number(k, kUpload);
      if (start < 0 || post < 0 || made < 0 || upload < 0) return 1;
      ms[k]["document"].push_back(start);
      ms[k]["post"].push_back(post);
      ms[k]["upload"].push_back(upload);
    }
  }
  // Tool calls on the enforcing side: quiet, then under long addresses,
  // interleaved.
  std::vector<double> quiet, busy;
  for (int i = 0; i < rounds; ++i) {
    for (const bool loaded : {false, true}) {
      if (loaded && number(0, kStartLong) < 0) return 1;
      for (int j = 0; j < 5; ++j) {
        const auto t = Clock::now();
        if (number(0, "1") < 0) return 1;
        (loaded ? busy : quiet).push_back(Ms(Clock::now() - t));
      }
      if (loaded && number(0, "(window.qvLongRun = false, 1)") < 0) return 1;
    }
  }
  size_t decided = 0;
  for (const pageserver::Request& r : sites[0]->Requests()) decided += r.path.starts_with("/adm/");
  for (auto& side : sides) side->Close();

  std::printf("policies in the browser: %d rounds, enforced against off, medians\n", rounds);
  std::printf("%-10s %12s %12s %8s\n", "in page", "enforce ms", "off ms", "ratio");
  bool measured = true;
  for (const char* op : {"upload", "post", "document"}) {
    const double e = Median(ms[0][op]);
    const double o = Median(ms[1][op]);
    measured = measured && e > 0 && o > 0;
    std::printf("%-10s %12.2f %12.2f %8.3f  (goal: at most 1.1%s)\n", op, e, o, o > 0 ? e / o : 0,
                std::string(op) == "upload" ? "; 32 MB" : "");
  }
  const double q = Median(quiet), b = Median(busy);
  measured = measured && q > 0 && b > 0;
  std::printf(
      "%-10s %12.2f %12.2f %8.3f  (loaded against quiet; goal: at most 1.1; %zu of the "
      "long POSTs of 200 KB had arrived by the end)\n",
      "call", b, q, q > 0 ? b / q : 0, decided);
  if (!measured) {
    std::fprintf(stderr, "policy_browser_bench: a figure could not be taken\n");
    return 1;
  }
  return 0;
}
