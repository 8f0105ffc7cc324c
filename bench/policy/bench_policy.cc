// bench_policy: how long one policy decision takes for the URLs a page can
// send, from ordinary addresses to one of 2 MB (the longest URL the browser
// sends). Each decision is the whole judgement the tool gate and the worker
// make of a request: the sensitive-area check (both readings of the path,
// every pattern of the shipped defaults plus /admin/**) and the host-scope
// check, each reading the URL as the browser does.
//
// For each URL it times --runs decisions and prints the median and the
// slowest, in milliseconds, beside the URL's length. The long URLs are
// shaped the way a page would shape them to make the reading work hard:
// many short segments, dot segments that undo each other, "./" runs,
// escapes, and a host the browser's reading refuses (judged on its path
// as written). The goal is every decision on a 2 MB URL under 10 ms.
//
// It also checks each decision against the one expected (refused or
// allowed): a fast wrong answer is no measurement. It exits non-zero when a
// decision is wrong or nothing could be timed. The machine's load average
// is printed first and last: the figures mean little on a busy machine.
//
// Usage: bench_policy [--runs 21] [--bytes 2097152] [--only NAME]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load_average.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"

namespace {

namespace guardrail = qv::guardrail;
namespace navscope = qv::navscope;

using Clock = std::chrono::steady_clock;

struct Options {
  int runs = 21;
  size_t bytes = 2 * 1024 * 1024;
  std::string only;  // time only the URLs whose name holds this text
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      o.runs = std::max(1, atoi(argv[++i]));
    } else if (a == "--bytes" && i + 1 < argc) {
      o.bytes = static_cast<size_t>(std::max(1024L, atol(argv[++i])));
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_policy [--runs N] [--bytes N] [--only NAME]\n");
      return false;
    }
  }
  return true;
}

// `prefix` followed by `unit` repeated until the text is about `bytes`
// long, then `suffix`.
std::string Repeated(std::string_view prefix, std::string_view unit, std::string_view suffix,
                     size_t bytes) {
  std::string out(prefix);
  out.reserve(bytes + suffix.size());
  while (out.size() + unit.size() + suffix.size() <= bytes) out += unit;
  out += suffix;
  return out;
}

struct Case {
  std::string name;
  std::string url;
  bool refused;  // what the decision must be
};

struct Policies {
  guardrail::Policy guard;
  navscope::HostPolicy scope;
};

// The decision the gate makes for a state-changing request.
bool Refused(const Policies& p, const std::string& url) {
  if (p.scope.CheckHost(url).decision == navscope::DecisionBlock) return true;
  return p.guard.CheckURL(url).decision == guardrail::DecisionBlock;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;
  std::printf("bench_policy: load average at start %s\n", qv::bench::LoadAverage().c_str());

  std::vector<guardrail::CompiledPattern> patterns;
  for (const char* raw : {"/admin/**", "**/delete", "/account/billing/**", "/users/*/remove"}) {
    auto p = guardrail::CompilePattern(raw);
    if (!p) {
      std::fprintf(stderr, "bench_policy: pattern %s: %s\n", raw, p.error().message().c_str());
      return 1;
    }
    patterns.push_back(*std::move(p));
  }
  const Policies policies{
      guardrail::NewPolicy(guardrail::Mode::kEnforce, std::move(patterns)),
      navscope::NewHostPolicy(navscope::Mode::kEnforce, "http://127.0.0.1:3000/")};

  const std::string origin = "http://127.0.0.1:3000";
  const std::vector<Case> cases = {
      {"ordinary page", origin + "/products/42?ref=home#reviews", false},
      {"ordinary refused", origin + "/admin/users", true},
      {"escaped refused", origin + "/x/%2E%2E/%61dmin/users", true},
      {"other host", "http://127.0.0.2:3000/other", true},
      {"2 MB of segments", Repeated(origin + "/x/", "a/", "", o.bytes), false},
      {"2 MB of segments into /admin", Repeated(origin + "/", "a/../", "admin/x", o.bytes), true},
      {"2 MB of ./", Repeated(origin + "/", "./", "admin/x", o.bytes), true},
      {"2 MB of escaped dots", Repeated(origin + "/", "b/%2e%2E/", "admin/x", o.bytes), true},
      {"2 MB of one segment", Repeated(origin + "/admin/", "a", "", o.bytes), true},
      {"2 MB query", Repeated(origin + "/search?q=", "a%2F", "", o.bytes), false},
      // Unreadable host: the scope refuses, the path as written is judged too.
      {"2 MB unreadable host", Repeated("http://exa mple/", "a/", "", o.bytes), true},
  };

  bool ok = true;
  bool measured = false;
  double worst_long_ms = 0;
  std::printf("%-32s %10s %10s %10s\n", "url", "bytes", "median ms", "max ms");
  for (const Case& c : cases) {
    if (c.name.find(o.only) == std::string::npos) continue;
    std::vector<double> ms;
    ms.reserve(o.runs);
    for (int i = 0; i < o.runs; ++i) {
      const auto start = Clock::now();
      const bool refused = Refused(policies, c.url);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (refused != c.refused) {
        std::fprintf(stderr, "bench_policy: %s: decided %s, expected %s\n", c.name.c_str(),
                     refused ? "refused" : "allowed", c.refused ? "refused" : "allowed");
        ok = false;
        break;
      }
    }
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%-32s %10zu %10.3f %10.3f\n", c.name.c_str(), c.url.size(), median, ms.back());
    measured = true;
    if (c.url.size() >= o.bytes / 2) worst_long_ms = std::max(worst_long_ms, median);
  }
  std::printf("bench_policy: slowest median on a %zu-byte URL %.3f ms (goal under 10 ms: %s)\n",
              o.bytes, worst_long_ms, worst_long_ms < 10 ? "met" : "missed");
  std::printf("bench_policy: load average at end %s\n", qv::bench::LoadAverage().c_str());
  if (!measured) {
    std::fprintf(stderr, "bench_policy: nothing was timed\n");
    return 1;
  }
  return ok ? 0 : 1;
}
