// Where a large page's snapshot time goes. On table pages of growing size
// (a button, then rows of a name, a number and a link), in alternating
// rounds, each page laid out before it is timed:
//   floor   the driver's own snapshot, as a user's script takes it
//           (snapshot.js), and the same snapshot taken again;
//   ours    the worker's snapshot through the supervisor;
//   fit     the worker's own part of that: parsing the text into its nodes
//           and writing the answer line (FitSnapshot), timed here;
//   decode  the supervisor's part: reading that line back into the result.
// Then the cut: the worker's snapshot of a page of --cut-rows rows (the
// largest of --rows unless told), right after its navigation, with a
// timeout_ms too short for it, its
// time against that bound and whether it came back cut with references. Prints medians and the load
// average; exits non-zero when a figure could not be taken.
//
// Usage: bench_snapshot [--rows 2000,10000,20000] [--rounds 3] [--cut-rows N]
//                       [--cut-ms 3000]
// Finds veskarn and the driver as the program does; Chromium from
// QUORVALENT_CHROMIUM_PATH or /usr/bin/chromium.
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
#include <vector>

#include "bench/line_reader.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
#include "proxy/browser/supervisor.h"
#include "proxy/cmd/veskarn/worker.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/testing/pageserver/page_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Table(int rows) {
  std::string html =
      "<!doctype html><title>Rows</title>"
      "<button id=\"buy\" onclick=\"this.textContent='Bought'\">Buy</button>"
      "<table><thead><tr><th>Name</th><th>Price</th><th>Link</th></tr></thead><tbody>";
  for (int i = 0; i < rows; ++i) {
    html += fmt::format("<tr><td>Item {}</td><td>{}</td><td><a href=\"#r{}\">open</a></td></tr>", i,
                        i * 37 % 1000, i);
  }
  return html + "</tbody></table>";
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string Chromium() {
  const char* c = std::getenv("QUORVALENT_CHROMIUM_PATH");
  return c != nullptr && *c ? c : "/usr/bin/chromium";
}

std::optional<std::string> Arg(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::string(argv[i + 1]);
  }
  return std::nullopt;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_snapshot: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using Clock = std::chrono::steady_clock;
  std::vector<int> row_counts;
  {
    std::stringstream list(Arg(argc, argv, "--rows").value_or("2000,10000,20000"));
    for (std::string n; std::getline(list, n, ',');) row_counts.push_back(std::atoi(n.c_str()));
  }
  const int rounds = std::max(1, std::atoi(Arg(argc, argv, "--rounds").value_or("3").c_str()));
  const int64_t cut_ms = std::atoll(Arg(argc, argv, "--cut-ms").value_or("3000").c_str());
  if (row_counts.empty() || std::ranges::any_of(row_counts, [](int n) { return n <= 0; })) {
    return Fail("--rows takes row counts: 2000,10000");
  }
  IgnoreSigpipe();
  SetLogger(NewTextLogger(LogLevel::kError));
  Result<std::string> driver = playwright::FindDriver();
  if (!driver) return Fail(driver.error().message());
  Result<std::string> node = playwright::FindNode(*driver);
  if (!node) return Fail(node.error().message());
  auto server = pageserver::Server::Start();
  if (!server) return Fail("no page server");
  const int cut_rows =
      std::atoi(Arg(argc, argv, "--cut-rows")
                    .value_or(std::to_string(*std::ranges::max_element(row_counts)))
                    .c_str());
  if (cut_rows <= 0) return Fail("--cut-rows takes a row count");
  for (int n : row_counts) (*server)->Html("/rows" + std::to_string(n), Table(n));
  (*server)->Html("/rows" + std::to_string(cut_rows), Table(cut_rows));

  SpawnOptions so;
  so.argv = {*node, SNAPSHOT_BENCH_JS, *driver, Chromium()};
  so.stdin_mode = SpawnOptions::Stdio::kPipe;
  so.stdout_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> child = Spawn(so);
  if (!child) return Fail(child.error().message());
  bench::LineReader lines(child->stdout_fd);
  auto read_line = [&lines] { return lines.Next(); };
  if (read_line() != "ready") return Fail("the floor's script did not start");

  browser::LaunchOptions opts;
  opts.chromium_executable = Chromium();
  Result<std::unique_ptr<browser::Supervisor>> sup = browser::NewSupervisor(opts);
  if (!sup) return Fail(sup.error().message());
  const Context ctx = Context::Background();

  struct Figures {
    std::vector<double> floor, again, ours, fit, decode;
    double bytes = 0;
  };
  std::map<int, Figures> figures;
  for (int round = 0; round < rounds; ++round) {
    for (int n : row_counts) {
      const std::string url = (*server)->Url("/rows" + std::to_string(n));
      Figures& f = figures[n];
      // The floor.
      const std::string line = url + "\n";
      if (::write(child->stdin_fd, line.data(), line.size()) != ssize_t(line.size())) {
        return Fail("cannot reach the floor's script");
      }
      std::optional<std::string> answer = read_line();
      if (!answer) return Fail("the floor's script ended");
      Result<json::Value> v = json::Parse(*answer);
      if (!v || !v->Find("snapshot") || !v->Find("again") || !v->Find("bytes")) {
        return Fail("the floor's script answered " + *answer);
      }
      f.floor.push_back(v->Find("snapshot")->number());
      f.again.push_back(v->Find("again")->number());
      f.bytes = v->Find("bytes")->number();

      // Ours, on a page laid out alike.
      if (auto r = (*sup)->Navigate(ctx, url, "", 120000); !r) {
        return Fail("navigate: " + r.error().message());
      }
      if (auto r = (*sup)->Evaluate(ctx, "document.body.getBoundingClientRect().height"); !r) {
        return Fail("layout: " + r.error().message());
      }
      const auto t = Clock::now();
      Result<browser::SnapshotResult> snap = (*sup)->Snapshot(ctx, false, 120000);
      if (!snap) return Fail("snapshot: " + snap.error().message());
      f.ours.push_back(Ms(Clock::now() - t));
      if (snap->truncated) return Fail(fmt::format("the {}-row page came back cut", n));

      // Our own parts of it, on the same text.
      const auto fit_start = Clock::now();
      browser::SnapshotResult fitted =
          veskarn::FitSnapshot(snap->snapshot, veskarn::kMaxSnapshotBytes, browser::kMaxLineBytes);
      const std::string data = browser::ToJSON(fitted);
      f.fit.push_back(Ms(Clock::now() - fit_start));
      const std::string wire = browser::EncodeResponseLine("1", data, "");
      const auto decode_start = Clock::now();
      Result<browser::Response> resp =
          browser::ParseResponseLine(std::string_view(wire).substr(0, wire.size() - 1));
      browser::SnapshotResult decoded;
      if (!resp || !resp->data || !browser::FromJSON(*resp->data, &decoded)) {
        return Fail("the answer line does not read back");
      }
      f.decode.push_back(Ms(Clock::now() - decode_start));
    }
  }

  std::printf("bench_snapshot: %d rounds, load average %s (before the cut)\n", rounds,
              LoadAverage().c_str());
  std::printf("%8s %9s %9s %9s %9s %8s %8s %9s\n", "rows", "bytes", "floor ms", "again ms",
              "ours ms", "fit ms", "decode", "ours/floor");
  for (int n : row_counts) {
    const Figures& f = figures[n];
    std::printf("%8d %9.0f %9.0f %9.0f %9.0f %8.0f %8.0f %9.2f\n", n, f.bytes, Median(f.floor),
                Median(f.again), Median(f.ours), Median(f.fit), Median(f.decode),
                Median(f.ours) / Median(f.floor));
  }

  // The cut: a bound too short for the page.
  const std::string url = (*server)->Url("/rows" + std::to_string(cut_rows));
  // Right after the navigation, as an agent takes it: the page's first
  // layout falls in the snapshot's time.
  if (auto r = (*sup)->Navigate(ctx, url, "", 120000); !r) {
    return Fail("navigate: " + r.error().message());
  }
  const auto t = Clock::now();
  Result<browser::SnapshotResult> cut = (*sup)->Snapshot(ctx, false, cut_ms);
  const double took = Ms(Clock::now() - t);
  if (!cut) return Fail("the cut snapshot: " + cut.error().message());
  const size_t last = cut->snapshot.rfind('\n');
  std::printf(
      "cut: %d rows, timeout_ms %lld: answered in %.0f ms (%.2f of the bound), truncated %s, "
      "%zu nodes, %zu bytes; its last line: %s\n",
      cut_rows, static_cast<long long>(cut_ms), took, took / static_cast<double>(cut_ms),
      cut->truncated ? "true" : "false", cut->nodes.size(), cut->snapshot.size(),
      last == std::string::npos ? cut->snapshot.c_str() : cut->snapshot.c_str() + last + 1);
  std::printf("load average %s (after)\n", LoadAverage().c_str());
  // The end of its input ends the floor's script.
  CloseFd(child->stdin_fd);
  IgnoreError(WaitPid(child->pid));  // its exit status says nothing more
  if (!cut->truncated || cut->nodes.empty()) return Fail("the short bound did not give a cut tree");
  return 0;
}
