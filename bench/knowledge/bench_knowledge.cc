// bench_knowledge: how the knowledge store's main operations scale with the
// size of a project's file.
//
// For each size N it builds a fresh store holding N pages, N elements, N
// actions, N bugs and N exploration-queue items, then times single calls of
// RegisterPage, RegisterElements (10 elements), RecordAction, ReportBug and
// GetExplorationQueue and prints the median of each. Pages, elements and
// actions are filled through the store's own operations; bugs and queue
// items are inserted in bulk (with the fingerprints and target paths the
// store would write), because filling them one report at a time would itself
// take as long as the benchmark is meant to show.
//
// Then, on the file of the first size, it times RecordAction and ReportBug
// (each bug against the action just recorded) in one process alone, and in
// two processes that write to the same file at the same moment, as an IDE's
// stdio server beside the service would.
//
// Usage: bench_knowledge [--sizes 1000,10000,100000] [--samples 200]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace {

using qv::knowledge::Store;
using Clock = std::chrono::steady_clock;

constexpr const char* kWords[] = {
    "checkout", "payment",  "spinner",  "button",  "freezes",    "invoice", "profile", "settings",
    "modal",    "dropdown", "filter",   "sorting", "pagination", "upload",  "avatar",  "timezone",
    "currency", "rounding", "overflow", "tooltip", "keyboard",   "focus",   "scroll",  "banner"};

struct Options {
  std::vector<int64_t> sizes = {1000, 10000, 100000};
  int samples = 200;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--samples" && i + 1 < argc) {
      o.samples = std::max(1, atoi(argv[++i]));
    } else if (a == "--sizes" && i + 1 < argc) {
      o.sizes.clear();
      std::string s = argv[++i];
      size_t pos = 0;
      while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string part =
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!part.empty()) o.sizes.push_back(std::max<int64_t>(1, atoll(part.c_str())));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: bench_knowledge [--sizes 1000,10000,100000] [--samples N]\n");
      return false;
    }
  }
  return !o.sizes.empty();
}

[[noreturn]] void Die(const std::string& what, const qv::Error& e) {
  std::fprintf(stderr, "bench_knowledge: %s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

template <typename T>
T Must(qv::Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

std::string Description(std::mt19937_64& rng) {
  std::string d;
  for (int i = 0; i < 5; ++i) {
    if (i) d += ' ';
    d += kWords[rng() % std::size(kWords)];
  }
  d += " case " + std::to_string(rng() % 1000000);
  return d;
}

const std::string& BugType(std::mt19937_64& rng) {
  const auto& types = qv::knowledge::AllowedBugTypes();
  return types[rng() % types.size()];
}

// N pages, N elements (ten per page on the first N/10 pages) and N actions
// through the store; N bugs and N queue items in bulk.
void Fill(Store& store, const std::string& db_path, int64_t n, std::mt19937_64& rng,
          std::vector<int64_t>& element_ids, std::vector<int64_t>& page_ids) {
  const qv::Context ctx = qv::Context::Background();
  for (int64_t i = 0; i < n; ++i) {
    auto p =
        Must(store.RegisterPage(ctx, {.url = "https://bench.test/section/" +
                                             std::to_string(i % 97) + "/item/" + std::to_string(i),
                                      .title = "Item " + std::to_string(i)}),
             "fill pages");
    page_ids.push_back(p.page_id);
  }
  for (int64_t i = 0; i < (n + 9) / 10; ++i) {
    std::vector<qv::knowledge::ElementInput> els;
    for (int k = 0; k < 10 && i * 10 + k < n; ++k) {
      els.push_back({.element_type = k % 3 ? "button" : "link",
                     .label = std::string(kWords[k % std::size(kWords)]) + " " + std::to_string(k),
                     .location = "main"});
    }
    auto r = Must(store.RegisterElements(ctx, page_ids[i], els), "fill elements");
    element_ids.insert(element_ids.end(), r.element_ids.begin(), r.element_ids.end());
  }
  for (int64_t i = 0; i < n; ++i) {
    int64_t el = element_ids[rng() % element_ids.size()];
    int64_t page = page_ids[rng() % page_ids.size()];
    Must(store.RecordAction(ctx, {.element_id = el,
                                  .action_type = "click",
                                  .page_before_id = page,
                                  .page_after_id = page,
                                  .click_x = 10,
                                  .click_y = 20,
                                  .element_bbox = R"({"x":1,"y":2,"width":3,"height":4})",
                                  .viewport_width = 1280,
                                  .viewport_height = 720}),
         "fill actions");
  }

  auto db = Must(qv::sqlite::Db::Open(db_path), "open for bulk fill");
  if (auto st = db.Exec("PRAGMA busy_timeout=5000; BEGIN"); !st) Die("begin", st.error());
  auto bug = Must(db.Prepare("INSERT INTO bugs (action_id, bug_type, severity, description, "
                             "fingerprint) VALUES (?, ?, 'minor', ?, ?)"),
                  "prepare bugs");
  for (int64_t i = 0; i < n; ++i) {
    std::string desc = Description(rng);
    const std::string& type = BugType(rng);
    std::string fp = qv::knowledge::ComputeFingerprint(type, "/section/{id}/item/{id}", desc);
    bug.Reset();
    if (auto st = bug.BindAll(
            {int64_t{1 + i}, std::string_view(type), std::string_view(desc), std::string_view(fp)});
        !st) {
      Die("bind bug", st.error());
    }
    Must(bug.Run(), "insert bug");
  }
  auto item = Must(db.Prepare("INSERT INTO exploration_queue (page_id, element_id, priority, "
                              "reason, target_url, last_seen) VALUES (?, ?, ?, ?, ?, "
                              "'2026-01-01T00:00:00Z')"),
                   "prepare queue");
  for (int64_t i = 0; i < n; ++i) {
    item.Reset();
    std::string target = "/section/" + std::to_string(i % 97);
    qv::sqlite::Param el =
        i % 2 ? qv::sqlite::Param(element_ids[i % element_ids.size()]) : qv::sqlite::Param(nullptr);
    if (auto st = item.BindAll({page_ids[i % page_ids.size()], el, int64_t(1 + rng() % 9),
                                std::string_view("explore"), std::string_view(target)});
        !st) {
      Die("bind queue", st.error());
    }
    Must(item.Run(), "insert queue item");
  }
  if (auto st = db.Exec("COMMIT"); !st) Die("commit", st.error());
}

double MedianMicros(std::vector<Clock::duration>& v) {
  std::sort(v.begin(), v.end());
  auto mid = v[v.size() / 2];
  return std::chrono::duration<double, std::micro>(mid).count();
}

struct Row {
  double register_page, register_elements, record_action, report_bug, queue;
};

// Each operation is timed in a loop of its own, so that one operation's
// scans do not evict the pages another one needs from SQLite's cache.
Row Measure(Store& store, int samples, std::mt19937_64& rng, const std::vector<int64_t>& els,
            int64_t round) {
  const qv::Context ctx = qv::Context::Background();
  std::vector<Clock::duration> rp, re, ra, rb, gq;
  std::vector<int64_t> pages, actions;
  for (int i = 0; i < samples; ++i) {
    std::string url = "https://bench.test/new/" + std::to_string(round) + "-" + std::to_string(i);
    auto t0 = Clock::now();
    auto page = Must(store.RegisterPage(ctx, {.url = url}), "RegisterPage");
    rp.push_back(Clock::now() - t0);
    pages.push_back(page.page_id);
  }
  for (int i = 0; i < samples; ++i) {
    std::vector<qv::knowledge::ElementInput> batch;
    for (int k = 0; k < 10; ++k) {
      batch.push_back(
          {.element_type = "button", .label = "new " + std::to_string(k), .location = "form"});
    }
    auto t0 = Clock::now();
    Must(store.RegisterElements(ctx, pages[i], batch), "RegisterElements");
    re.push_back(Clock::now() - t0);
  }
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    auto act = Must(store.RecordAction(ctx, {.element_id = els[rng() % els.size()],
                                             .action_type = "click",
                                             .page_before_id = pages[i],
                                             .page_after_id = pages[i],
                                             .click_x = 5,
                                             .click_y = 6,
                                             .viewport_width = 1280,
                                             .viewport_height = 720}),
                    "RecordAction");
    ra.push_back(Clock::now() - t0);
    actions.push_back(act.action_id);
  }
  for (int i = 0; i < samples; ++i) {
    std::string desc = Description(rng);
    const std::string& type = BugType(rng);
    auto t0 = Clock::now();
    Must(store.ReportBug(
             ctx,
             {.action_id = actions[i], .bug_type = type, .severity = "minor", .description = desc}),
         "ReportBug");
    rb.push_back(Clock::now() - t0);
  }
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    Must(store.GetExplorationQueue(ctx, 10, false, ""), "GetExplorationQueue");
    gq.push_back(Clock::now() - t0);
  }
  return {MedianMicros(rp), MedianMicros(re), MedianMicros(ra), MedianMicros(rb), MedianMicros(gq)};
}

void PrintRow(int64_t n, const char* schema, const Row& r) {
  std::printf("%9lld  %-13s %12.1f %17.1f %13.1f %10.1f %20.1f\n", static_cast<long long>(n),
              schema, r.register_page, r.register_elements, r.record_action, r.report_bug, r.queue);
  std::fflush(stdout);
}

struct WriterRow {
  double record_action, report_bug;
};

// One writer process: its own opening of the project, `samples` actions
// with a bug on each, the medians of both.
WriterRow Writer(const std::string& root, const std::string& project, int samples, int seed) {
  const qv::Context ctx = qv::Context::Background();
  std::mt19937_64 rng(seed);
  auto store = Must(qv::knowledge::Open(root, project, "writer", "", nullptr), "Open writer");
  std::vector<Clock::duration> ra, rb;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    auto act = Must(store->RecordAction(ctx, {.action_type = "click", .click_x = 1, .click_y = 2}),
                    "RecordAction");
    ra.push_back(Clock::now() - t0);
    std::string desc = Description(rng);
    const std::string& type = BugType(rng);
    t0 = Clock::now();
    Must(store->ReportBug(ctx, {.action_id = act.action_id,
                                .bug_type = type,
                                .severity = "minor",
                                .description = desc}),
         "ReportBug");
    rb.push_back(Clock::now() - t0);
  }
  (void)store->Close();
  return {MedianMicros(ra), MedianMicros(rb)};
}

// `procs` writer processes released at the same moment; the slowest
// medians among them. The parent holds no connection while it forks.
WriterRow Writers(const std::string& root, const std::string& project, int samples, int procs) {
  int gate[2], results[2];
  if (::pipe(gate) != 0 || ::pipe(results) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < procs; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
      WriterRow r = Writer(root, project, samples, 100 + i);
      (void)!::write(results[1], &r, sizeof r);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every writer at once
  ::close(results[1]);
  WriterRow worst{0, 0};
  WriterRow r;
  while (::read(results[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
    worst.record_action = std::max(worst.record_action, r.record_action);
    worst.report_bug = std::max(worst.report_bug, r.report_bug);
  }
  ::close(results[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_knowledge: a writer process failed\n");
      std::exit(1);
    }
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) return 2;
  char tmpl[] = "/tmp/bench_knowledge.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  std::printf("median time per call in microseconds (%d samples per size)\n", opts.samples);
  std::printf("%9s  %-13s %12s %17s %13s %10s %20s\n", "rows", "schema", "RegisterPage",
              "RegisterElements", "RecordAction", "ReportBug", "GetExplorationQueue");
  std::mt19937_64 rng(42);
  int64_t round = 0;
  for (int64_t n : opts.sizes) {
    std::string project = "bench" + std::to_string(n);
    auto store = Must(qv::knowledge::Open(root, project, "bench", "", nullptr), "Open");
    std::string db_path = root + "/projects/" + project + "/scoutrix.db";
    std::vector<int64_t> elements, pages;
    auto t0 = Clock::now();
    Fill(*store, db_path, n, rng, elements, pages);
    double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();
    PrintRow(n, "as shipped", Measure(*store, opts.samples, rng, elements, round++));
    std::fprintf(stderr, "  (filled %lld rows per table in %.1f s)\n", static_cast<long long>(n),
                 fill_s);
    (void)store->Close();
  }
  const std::string shared = "bench" + std::to_string(opts.sizes.front());
  std::printf("\none file written by several processes: median time per call in microseconds\n");
  std::printf("%-32s %13s %10s\n", "", "RecordAction", "ReportBug");
  WriterRow alone = Writers(root, shared, opts.samples, 1);
  std::printf("%-32s %13.1f %10.1f\n", "one process alone", alone.record_action, alone.report_bug);
  WriterRow two = Writers(root, shared, opts.samples, 2);
  std::printf("%-32s %13.1f %10.1f\n", "two processes at once (slowest)", two.record_action,
              two.report_bug);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
