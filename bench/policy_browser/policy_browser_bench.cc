// What the browser-side policies cost the traffic they allow: two workers
// on two copies of one site, one with the navigation scope and the
// guardrail (/admin/**) enforced, one with both off, timed in turn. Every
// figure but the last is measured inside the page, so the worker's own
// round trips stay out of it:
//   upload   an allowed 32 MB POST, from fetch() to the answer's text;
//   post     a small loopback POST, likewise;
//   document the response start of a navigation (Navigation Timing);
//   call     an evaluate call's round trip through the supervisor, on a
//            quiet page and while the page keeps POSTing to long addresses
//            (200 KB by default) that the guardrail has to read (they begin
//            like the sensitive path), on both sides: the loaded calls run
//            from the first long POST's arrival until three more arrived.
//            The side with the policies off shows what such addresses cost
//            the browser itself; "call load" compares the two.
// Prints the medians, their ratios and the goals; exits non-zero when a
// figure could not be taken.
//
// Usage: policy_browser_bench [rounds] [long address bytes] (default 9 and
// 200000). Finds veskarn and the driver as the program does; Chromium from
// QUORVALENT_CHROMIUM_PATH or /usr/bin/chromium.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/load_average.h"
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

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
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
// Keeps POSTing addresses of `bytes` (two at a time) until told to stop;
// qvLongOpen counts those under way.
std::string StartLong(size_t bytes) {
  return fmt::format(
      "(() => {{ window.qvLongRun = true; window.qvLongOpen = 0; "
      "const u = '/adm/' + 'a/'.repeat({}); const loop = () => {{ if (!qvLongRun) return; "
      "qvLongOpen++; fetch(u, {{method: 'POST'}}).catch(() => 0).then(() => {{ qvLongOpen--; "
      "loop(); }}); }}; loop(); loop(); return 1; }})()",
      bytes / 2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using Clock = std::chrono::steady_clock;
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const size_t long_bytes = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 200000;
  const std::string start_long = StartLong(long_bytes);
  const std::string load_at_start = qv::bench::LoadAverage();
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
  // Tool calls on both sides: quiet, then while the page keeps POSTing long
  // addresses, interleaved. The loaded calls start once the server has seen
  // a long POST (the load flows) and go on until it has seen a few more, so
  // they span whole requests rather than the moment before the first.
  std::vector<double> calls[2][2];  // [side][loaded]
  size_t arrived[2] = {0, 0};
  auto long_posts = [&](int k) {
    size_t n = 0;
    for (const pageserver::Request& r : sites[k]->Requests()) n += r.path.starts_with("/adm/");
    return n;
  };
  auto timed_call = [&](int k, bool loaded) {
    const auto t = Clock::now();
    if (number(k, "1") < 0) return false;
    calls[k][loaded].push_back(Ms(Clock::now() - t));
    return true;
  };
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 5; ++j) {
        if (!timed_call(k, false)) return 1;
      }
      const size_t before = long_posts(k);
      if (number(k, start_long.c_str()) < 0) return 1;
      if (!sites[k]->WaitForRequests(
              [&](const std::vector<pageserver::Request>& got) {
                size_t n = 0;
                for (const pageserver::Request& r : got) n += r.path.starts_with("/adm/");
                return n > before;
              },
              std::chrono::seconds(60))) {
        std::fprintf(stderr, "policy_browser_bench: no long POST arrived\n");
        return 1;
      }
      const size_t flowing = long_posts(k);
      for (int j = 0; j < 5 || long_posts(k) < flowing + 3; ++j) {
        if (!timed_call(k, true)) return 1;
      }
      if (number(k, "(window.qvLongRun = false, 1)") < 0) return 1;
      // The page's last long POSTs end before the next quiet calls.
      for (double open = 1; open > 0;) {
        open = number(k, "qvLongOpen");
        if (open < 0) return 1;
      }
      arrived[k] = long_posts(k);
    }
  }
  for (auto& side : sides) side->Close();

  std::printf("policies in the browser: %d rounds, enforced against off, medians\n", rounds);
  std::printf("load average at start %s, at end %s\n", load_at_start.c_str(),
              qv::bench::LoadAverage().c_str());
  std::printf("%-10s %12s %12s %8s\n", "in page", "enforce ms", "off ms", "ratio");
  bool measured = true;
  for (const char* op : {"upload", "post", "document"}) {
    const double e = Median(ms[0][op]);
    const double o = Median(ms[1][op]);
    measured = measured && e > 0 && o > 0;
    std::printf("%-10s %12.2f %12.2f %8.3f  (goal: at most 1.1%s)\n", op, e, o, o > 0 ? e / o : 0,
                std::string(op) == "upload" ? "; 32 MB" : "");
  }
  // A call's wait depends on where in a long request it lands: the mean
  // and the slowest tell more of it than the median.
  for (int k = 0; k < 2; ++k) {
    const std::vector<double>& loaded = calls[k][1];
    const double q = Median(calls[k][0]), b = Median(loaded);
    measured = measured && q > 0 && b > 0;
    std::printf(
        "%-10s %12.2f %12.2f %8.3f  (%s: loaded against quiet; loaded mean %.1f, slowest %.1f "
        "ms over %zu calls; goal: at most 1.1; %zu long POSTs of %zu bytes arrived)\n",
        k == 0 ? "call" : "call off", b, q, q > 0 ? b / q : 0, k == 0 ? "enforce" : "off",
        Mean(loaded), loaded.empty() ? 0 : *std::max_element(loaded.begin(), loaded.end()),
        loaded.size(), arrived[k], long_bytes);
  }
  const double be = Mean(calls[0][1]), bo = Mean(calls[1][1]);
  std::printf("%-10s %12.2f %12.2f %8.3f  (means of the loaded calls, enforce against off)\n",
              "call load", be, bo, bo > 0 ? be / bo : 0);
  if (!measured) {
    std::fprintf(stderr, "policy_browser_bench: a figure could not be taken\n");
    return 1;
  }
  return 0;
}
