// bench_knowledge: how the knowledge store's operations scale with the size
// of a project's file.
//
// For each size N it writes a file the way an older version of the program
// left it (the first schema, without any column or index a migration adds)
// holding N pages (some under a second spelling), N elements without
// fingerprints, N actions, N bugs, N exploration-queue items, N state
// changes and N dependencies, then times the first opening (which upgrades
// it) of several fresh copies of it, and a second opening. On the upgraded
// file it times every knowledge tool's store operation, its answer written
// as JSON as the tool writes it: the median and the 99th percentile of
// single calls, and, at the end, how each median grew from the first size
// to the last. report_bug is timed twice: on a route of its own (its window
// of the newest 500 canonical bugs of its type is full from 10,000 bugs on),
// and with the whole window of 500 on its own route, so that every
// candidate is compared with it. At the last size it prints the query plan
// of each read and of every statement report_bug runs, which shows the
// index it uses. register_elements is also timed as a snapshot of a page of
// 2,000 rows that the store already knows records it (at most 20 calls),
// with the thread's CPU time per call beside the wall time.
//
// Last, it opens a file that another program holds in rollback-journal
// mode and prints how long the opening waited before it gave up. The
// machine's load average is printed at the start and at the end: the
// figures mean little on a machine busy with other work.
//
// It exits non-zero when something it measures fails.
//
// Usage: bench_knowledge [--sizes 1000,10000,100000] [--samples 200] [--open-runs 3]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/first_schema_test_data.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace {

using qv::knowledge::Store;
using Clock = std::chrono::steady_clock;

constexpr const char* kWords[] = {
    "checkout", "payment",  "spinner",  "button",  "freezes",    "invoice", "profile", "settings",
    "modal",    "dropdown", "filter",   "sorting", "pagination", "upload",  "avatar",  "timezone",
    "currency", "rounding", "overflow", "tooltip", "keyboard",   "focus",   "scroll",  "banner",
    "export",   "header",   "footer",   "search",  "results",    "coupon",  "address", "password"};

struct Options {
  std::vector<int64_t> sizes = {1000, 10000, 100000};
  int samples = 200;
  // First openings of a fresh copy of each older file.
  int open_runs = 3;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--samples" && i + 1 < argc) {
      o.samples = std::max(2, atoi(argv[++i]));
    } else if (a == "--open-runs" && i + 1 < argc) {
      o.open_runs = std::max(1, atoi(argv[++i]));
    } else if (a == "--sizes" && i + 1 < argc) {
      o.sizes.clear();
      std::string s = argv[++i];
      size_t pos = 0;
      while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string part =
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!part.empty()) o.sizes.push_back(std::max<int64_t>(10, atoll(part.c_str())));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: bench_knowledge [--sizes 1000,10000,100000] [--samples N] "
                   "[--open-runs N]\n");
      return false;
    }
  }
  return !o.sizes.empty();
}

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "bench_knowledge: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

template <typename T>
T Must(qv::Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error().message());
  return std::move(*r);
}

void Must(const qv::Status& st, const std::string& what) {
  if (!st) Die(what, st.error().message());
}

std::string Description(std::mt19937_64& rng) {
  std::string d;
  for (int i = 0; i < 6; ++i) {
    if (i) d += ' ';
    d += kWords[rng() % std::size(kWords)];
  }
  return d;
}

const std::string& BugType(std::mt19937_64& rng) {
  const auto& types = qv::knowledge::AllowedBugTypes();
  return types[rng() % types.size()];
}

std::string PageURL(int64_t i) {
  return "https://bench.test/section/" + std::to_string(i % 97) + "/item/" + std::to_string(i);
}

// The older file of size n, written in one transaction.
void WriteOlderFile(const std::string& path, int64_t n, std::mt19937_64& rng) {
  auto db = Must(qv::sqlite::Db::Open(path), "create older file");
  Must(db.Exec(qv::knowledge::testdata::kFirstSchema), "older schema");
  Must(db.Exec("INSERT INTO sessions (started_at, goal) VALUES ('2025-01-01T00:00:00Z', "
               "'older')"),
       "older session");
  Must(db.Exec("BEGIN"), "begin");
  auto page = Must(db.Prepare("INSERT INTO pages (url, title, first_seen, last_visited, "
                              "visit_count, url_pattern) VALUES (?, ?, '2025-01-01T00:00:00Z', "
                              "'2025-01-02T00:00:00Z', ?, '/section/{id}/item/{id}')"),
                   "prepare pages");
  for (int64_t i = 0; i < n; ++i) {
    // Every 50th page also under a second spelling, as older versions
    // stored variants before pages had a canonical URL.
    std::string url = i % 50 == 49 ? "https://Bench.test:443/section/" + std::to_string(i % 97) +
                                         "/item/" + std::to_string(i - 1) + "/"
                                   : PageURL(i);
    std::string title = "Item " + std::to_string(i);
    page.Reset();
    Must(page.BindAll({std::string_view(url), std::string_view(title), int64_t(1 + i % 3)}),
         "bind page");
    Must(page.Run(), "insert page");
  }
  auto el = Must(db.Prepare("INSERT INTO elements (page_id, element_type, label, location, state, "
                            "previous_state, explored) VALUES (?, ?, ?, 'main', ?, ?, ?)"),
                 "prepare elements");
  for (int64_t i = 0; i < n; ++i) {
    std::string label = std::string(kWords[i % std::size(kWords)]) + " " + std::to_string(i % 10);
    el.Reset();
    Must(el.BindAll({int64_t(1 + i / 10), std::string_view(i % 3 ? "button" : "link"),
                     std::string_view(label), std::string_view(i % 7 ? "enabled" : "disabled"),
                     std::string_view("enabled"), int64_t(i % 4 == 0)}),
         "bind element");
    Must(el.Run(), "insert element");
  }
  auto act = Must(db.Prepare("INSERT INTO actions (session_id, element_id, action_type, timestamp, "
                             "page_before_id, page_after_id, click_x, click_y) VALUES (1, ?, "
                             "'click', '2025-01-01T00:00:01Z', ?, ?, 10, 20)"),
                  "prepare actions");
  for (int64_t i = 0; i < n; ++i) {
    int64_t p = 1 + static_cast<int64_t>(rng() % n);
    act.Reset();
    Must(act.BindAll({int64_t(1 + static_cast<int64_t>(rng() % n)), p, p}), "bind action");
    Must(act.Run(), "insert action");
  }
  auto bug = Must(db.Prepare("INSERT INTO bugs (action_id, bug_type, severity, description) "
                             "VALUES (?, ?, 'minor', ?)"),
                  "prepare bugs");
  for (int64_t i = 0; i < n; ++i) {
    std::string desc = Description(rng);
    bug.Reset();
    Must(bug.BindAll({int64_t(1 + i), std::string_view(BugType(rng)), std::string_view(desc)}),
         "bind bug");
    Must(bug.Run(), "insert bug");
  }
  auto item = Must(db.Prepare("INSERT INTO exploration_queue (page_id, element_id, priority, "
                              "reason) VALUES (?, ?, ?, ?)"),
                   "prepare queue");
  for (int64_t i = 0; i < n; ++i) {
    // Half of the reasons name a path, half name none.
    std::string reason = i % 2 ? "open /section/" + std::to_string(i % 97) + "/tab next"
                               : std::string("try the filters here");
    qv::sqlite::Param e = i % 3 ? qv::sqlite::Param(int64_t(1 + i)) : qv::sqlite::Param(nullptr);
    item.Reset();
    Must(item.BindAll({int64_t(1 + i), e, int64_t(1 + i % 9), std::string_view(reason)}),
         "bind queue");
    Must(item.Run(), "insert queue item");
  }
  auto hist = Must(db.Prepare("INSERT INTO element_state_history (element_id, page_id, "
                              "previous_state, new_state, changed_at, session_id) VALUES (?, ?, "
                              "'enabled', 'disabled', '2025-01-01T00:00:02Z', 1)"),
                   "prepare history");
  auto dep = Must(db.Prepare("INSERT INTO element_dependencies (source_element_id, "
                             "target_element_id, dependency_type) VALUES (?, ?, 'enables')"),
                  "prepare dependencies");
  for (int64_t i = 0; i < n; ++i) {
    hist.Reset();
    Must(hist.BindAll({int64_t(1 + i), int64_t(1 + i / 10)}), "bind history");
    Must(hist.Run(), "insert history");
    dep.Reset();
    Must(dep.BindAll({int64_t(1 + i), int64_t(1 + (i + 1) % n)}), "bind dependency");
    Must(dep.Run(), "insert dependency");
  }
  Must(db.Exec("COMMIT"), "commit");
}

struct Stat {
  double median_us = 0, p99_us = 0;
};

Stat Summarise(std::vector<Clock::duration>& v) {
  std::sort(v.begin(), v.end());
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  size_t p99 = std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1);
  return {us(v[v.size() / 2]), us(v[p99])};
}

// Times `op` `samples` times; `op(i)` does call i and returns its answer's
// size in bytes (0 for a typed result).
Stat Time(int samples, const std::function<size_t(int)>& op, size_t* largest = nullptr) {
  std::vector<Clock::duration> v;
  v.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    size_t bytes = op(i);
    v.push_back(Clock::now() - t0);
    if (largest) *largest = std::max(*largest, bytes);
  }
  return Summarise(v);
}

// CPU time of the calling thread: on a machine busy with other work it
// shows what a call costs apart from the wait for a core.
Clock::duration ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                     std::chrono::nanoseconds(t.tv_nsec));
}

size_t Answer(qv::Result<qv::json::Object> r, const char* what) {
  if (!r) Die(what, r.error().message());
  return qv::json::Encode(qv::json::Value(std::move(*r))).size();
}

// The plan SQLite chooses for `sql`, on one line.
std::string Plan(qv::sqlite::Db& db, const std::string& sql) {
  auto st = db.Prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) Die("explain", st.error().message());
  std::string out;
  for (;;) {
    auto row = st->Step();
    if (!row) Die("explain", row.error().message());
    if (!*row) break;
    if (!out.empty()) out += "; ";
    out += st->ColumnText(3);
  }
  return out;
}

using Results = std::map<std::string, Stat>;

// Fills the candidate window of `bug_type` with kWindow canonical bugs on
// the one route of `action`'s page, written by another connection as
// another program's session would have left them, each distinct from the
// others.
constexpr int kWindow = 500;
void FillWindow(const std::string& path, int64_t action, const std::string& url,
                std::string_view bug_type) {
  auto db = Must(qv::sqlite::Db::Open(path), "open for the window");
  Must(db.Exec("PRAGMA busy_timeout=5000; BEGIN"), "begin window");
  auto ins = Must(db.Prepare("INSERT INTO bugs (action_id, bug_type, severity, description, "
                             "fingerprint) VALUES (?, ?, 'minor', ?, ?)"),
                  "prepare window");
  for (int i = 0; i < kWindow; ++i) {
    std::string desc =
        "Filler defect number " + std::to_string(i) + " in widget w" + std::to_string(i) + "x";
    ins.Reset();
    Must(ins.BindAll({action, bug_type, std::string_view(desc),
                      std::string_view(qv::knowledge::ComputeFingerprint(bug_type, url, desc))}),
         "bind window");
    Must(ins.Run(), "insert window");
  }
  Must(db.Exec("COMMIT"), "commit window");
}

Results MeasureTools(Store& store, const std::string& path, int64_t n, int samples,
                     std::mt19937_64& rng, int round) {
  const qv::Context ctx = qv::Context::Background();
  Results out;
  auto pick = [&]() { return 1 + static_cast<int64_t>(rng() % n); };
  std::vector<int64_t> pages, actions, queued;

  out["register_page"] = Time(samples, [&](int i) {
    auto r = Must(store.RegisterPage(ctx, {.url = "https://bench.test/new/" +
                                                  std::to_string(round) + "/" + std::to_string(i),
                                           .title = "New"}),
                  "RegisterPage");
    pages.push_back(r.page_id);
    return size_t{0};
  });
  out["register_elements"] = Time(samples, [&](int i) {
    std::vector<qv::knowledge::ElementInput> batch;
    for (int k = 0; k < 10; ++k) {
      batch.push_back({.element_type = "button",
                       .label = std::string(kWords[k]) + " " + std::to_string(k),
                       .location = "form",
                       .state = k % 4 ? "enabled" : "disabled"});
    }
    Must(store.RegisterElements(ctx, pages[i], batch), "RegisterElements");
    return size_t{0};
  });
  // What a snapshot of a 2,000-row page the store already knows records:
  // every element is found again and its sighting counted; a few change
  // state between two snapshots.
  {
    constexpr int kRows = 2000;
    int64_t page =
        Must(store.RegisterPage(ctx, {.url = "https://bench.test/rows/" + std::to_string(round)}),
             "RegisterPage rows")
            .page_id;
    auto snapshot = [&](int call) {
      std::vector<qv::knowledge::ElementInput> rows;
      rows.reserve(kRows);
      for (int k = 0; k < kRows; ++k) {
        rows.push_back({.element_type = k % 5 ? "link" : "button",
                        .label = "Row " + std::to_string(k),
                        .location = "main#0 > table#0 > row#" + std::to_string(k),
                        .state = (k + call) % 200 == 0 ? "disabled" : "enabled",
                        .data_source = "proxy_snapshot"});
      }
      return rows;
    };
    Must(store.RegisterElements(ctx, page, snapshot(-1)), "RegisterElements rows");
    const int calls = std::min(samples, 20);
    std::vector<std::vector<qv::knowledge::ElementInput>> snapshots;
    for (int i = 0; i < calls; ++i) snapshots.push_back(snapshot(i));
    std::vector<Clock::duration> cpu;
    out["register_elements (2,000 of a known page)"] = Time(calls, [&](int i) {
      auto c0 = ThreadCPU();
      Must(store.RegisterElements(ctx, page, snapshots[i]), "RegisterElements rows");
      cpu.push_back(ThreadCPU() - c0);
      return size_t{0};
    });
    out["register_elements (2,000 of a known page), CPU"] = Summarise(cpu);
  }
  out["record_action"] = Time(samples, [&](int i) {
    auto r = Must(store.RecordAction(ctx, {.element_id = pick(),
                                           .action_type = "click",
                                           .page_before_id = pages[i],
                                           .page_after_id = pages[i],
                                           .click_x = 5,
                                           .click_y = 6,
                                           .viewport_width = 1280,
                                           .viewport_height = 720}),
                  "RecordAction");
    actions.push_back(r.action_id);
    return size_t{0};
  });
  out["report_bug"] = Time(samples, [&](int i) {
    Must(store.ReportBug(ctx, {.action_id = actions[i],
                               .bug_type = BugType(rng),
                               .severity = "minor",
                               .description = Description(rng)}),
         "ReportBug");
    return size_t{0};
  });
  // Every candidate of the window on the report's own route, so each one
  // is compared with the report: the most work one report can cost.
  {
    const std::string url = "https://bench.test/window/" + std::to_string(round);
    int64_t page = Must(store.RegisterPage(ctx, {.url = url}), "RegisterPage window").page_id;
    std::vector<int64_t> on_route;
    for (int i = 0; i < samples + 1; ++i) {
      on_route.push_back(
          Must(store.RecordAction(
                   ctx, {.action_type = "click", .page_before_id = page, .page_after_id = page}),
               "RecordAction window")
              .action_id);
    }
    FillWindow(path, on_route.back(), url, "visual");
    out["report_bug (window on its route)"] = Time(samples, [&](int i) {
      Must(store.ReportBug(ctx, {.action_id = on_route[i],
                                 .bug_type = "visual",
                                 .severity = "minor",
                                 .description = Description(rng)}),
           "ReportBug window");
      return size_t{0};
    });
  }
  out["queue_exploration"] = Time(samples, [&](int i) {
    auto r = Must(store.QueueExploration(ctx, {.page_id = pick(),
                                               .reason = "explore",
                                               .target_url = "/new/" + std::to_string(round) + "/" +
                                                             std::to_string(i)}),
                  "QueueExploration");
    queued.push_back(r.queue_id);
    return size_t{0};
  });
  out["complete_queue_item"] = Time(samples, [&](int i) {
    Must(store.CompleteQueueItem(ctx, {.queue_id = queued[i], .note = "done"}),
         "CompleteQueueItem");
    return size_t{0};
  });
  out["get_page_info (url)"] = Time(samples, [&](int) {
    return Answer(store.GetPageInfo(ctx, PageURL(pick() - 1), 0), "GetPageInfo");
  });
  out["get_page_info (template)"] = Time(samples, [&](int i) {
    // Never registered: answered by a sibling of the same route template.
    return Answer(
        store.GetPageInfo(ctx, "https://bench.test/section/3/item/x" + std::to_string(i), 0),
        "GetPageInfo fallback");
  });
  out["get_unexplored_elements"] = Time(samples, [&](int) {
    return Answer(store.GetUnexploredElements(ctx, 1 + static_cast<int64_t>(rng() % (n / 10))),
                  "GetUnexploredElements");
  });
  out["get_exploration_queue"] = Time(samples, [&](int) {
    return Answer(store.GetExplorationQueue(ctx, 10, false, ""), "GetExplorationQueue");
  });
  out["get_exploration_queue (breadth)"] = Time(samples, [&](int) {
    return Answer(store.GetExplorationQueue(ctx, 100, false, "breadth_first"),
                  "GetExplorationQueue breadth");
  });
  out["get_exploration_queue (depth)"] = Time(samples, [&](int) {
    return Answer(store.GetExplorationQueue(ctx, 100, false, "depth_first"),
                  "GetExplorationQueue depth");
  });
  out["get_exploration_queue (all, offset 500)"] = Time(samples, [&](int) {
    return Answer(store.GetExplorationQueue(ctx, 100, true, "breadth_first", 500),
                  "GetExplorationQueue all");
  });
  out["get_known_bugs"] = Time(samples, [&](int i) {
    return Answer(store.GetKnownBugs(ctx, "", false, 0, (i * 50) % n), "GetKnownBugs");
  });
  out["get_known_bugs (page)"] = Time(samples, [&](int) {
    return Answer(store.GetKnownBugs(ctx, PageURL(pick() - 1), false), "GetKnownBugs page");
  });
  out["get_app_context"] = Time(samples, [&](int) {
    return qv::json::Encode(qv::json::Value(store.GetAppContext(ctx))).size();
  });
  out["get_session_info"] =
      Time(samples, [&](int) { return Answer(store.GetSessionInfo(ctx, 0), "GetSessionInfo"); });
  out["get_visibility_changes"] = Time(samples, [&](int) {
    return Answer(store.GetVisibilityChanges(ctx, 0), "GetVisibilityChanges");
  });
  out["get_visibility_changes (page)"] = Time(samples, [&](int) {
    return Answer(store.GetVisibilityChanges(ctx, 1 + static_cast<int64_t>(rng() % (n / 10))),
                  "GetVisibilityChanges page");
  });
  // What every snapshot pays for its signals.
  out["snapshot signals"] = Time(samples, [&](int) {
    int64_t page = 1 + static_cast<int64_t>(rng() % (n / 10));
    auto id = Must(store.ResolvePageIDByURL(ctx, PageURL(page - 1)), "ResolvePageIDByURL");
    std::vector<int64_t> ids;
    for (int k = 0; k < 10; ++k) ids.push_back((page - 1) * 10 + 1 + k);
    Must(store.UntriedElementIDs(ctx, id.value_or(page), ids), "UntriedElementIDs");
    Must(store.DisabledElementLabels(ctx, ids), "DisabledElementLabels");
    Must(store.EnabledElementLabels(ctx, ids), "EnabledElementLabels");
    return size_t{0};
  });
  return out;
}

void PrintPlans(const std::string& path) {
  auto db = Must(qv::sqlite::Db::Open(path), "open for plans");
  const std::pair<const char*, std::string> queries[] = {
      {"page by canonical URL", "SELECT id FROM pages WHERE canonical_url = 'x'"},
      {"canonical group", "SELECT id FROM pages WHERE id = 1 OR duplicate_of_page_id = 1"},
      {"same route template",
       "SELECT id, url, title FROM pages WHERE url_pattern = 'x' AND duplicate_of_page_id IS NULL "
       "ORDER BY last_visited DESC LIMIT 1"},
      {"actions of a page",
       "SELECT id FROM actions WHERE (page_before_id = 1 OR page_after_id = 1) ORDER BY id DESC "
       "LIMIT 20"},
      {"bugs of a page",
       "SELECT b.id FROM bugs b JOIN actions a ON b.action_id = a.id JOIN pages p ON "
       "(a.page_before_id = p.id OR a.page_after_id = p.id) WHERE p.url = 'x' ORDER BY b.id "
       "LIMIT 50"},
      {"queue twin by target",
       "SELECT id FROM exploration_queue WHERE status = 'pending' AND element_id IS NULL AND "
       "target_url = '/x' LIMIT 1"},
      {"queue page",
       "SELECT q.id FROM exploration_queue q WHERE q.status = 'pending' ORDER BY "
       "q.priority DESC, q.id DESC LIMIT 10"},
      {"queue page, depth-first",
       "SELECT q.id FROM exploration_queue q WHERE q.status = 'pending' ORDER BY CASE WHEN "
       "q.element_id IS NOT NULL THEN 0 ELSE 1 END ASC, q.priority DESC, q.id DESC LIMIT 10"},
      {"queue page, breadth-first",
       "SELECT q.id FROM exploration_queue q WHERE q.status = 'pending' AND q.breadth_rank IS NOT "
       "NULL ORDER BY q.breadth_rank ASC, q.priority DESC, q.id DESC LIMIT 10"},
      {"queue page, breadth-first, all",
       "SELECT q.id FROM exploration_queue q WHERE q.breadth_rank IS NOT NULL ORDER BY "
       "q.breadth_rank ASC, q.priority DESC, q.id DESC LIMIT 10"},
      {"queue total",
       "SELECT COALESCE((SELECT value FROM knowledge_meta WHERE key = 'queue_items_pending'), "
       "(SELECT COUNT(*) FROM exploration_queue q WHERE q.status = 'pending'))"},
      {"report_bug: action's session", "SELECT session_id FROM actions WHERE id = 1"},
      {"report_bug: action's page URLs",
       "SELECT pe.url, pb.url, pa.url FROM actions a LEFT JOIN elements e ON e.id = a.element_id "
       "LEFT JOIN pages pe ON pe.id = e.page_id LEFT JOIN pages pb ON pb.id = a.page_before_id "
       "LEFT JOIN pages pa ON pa.id = a.page_after_id WHERE a.id = 1"},
      {"report_bug: bug by fingerprint",
       "SELECT id, description FROM bugs WHERE fingerprint = 'x' AND duplicate_of IS NULL ORDER "
       "BY id LIMIT 1"},
      {"report_bug: candidates (newest 500)",
       "SELECT id, action_id, description FROM bugs WHERE bug_type = 'visual' AND duplicate_of "
       "IS NULL ORDER BY id DESC LIMIT 500"},
      {"report_bug: pages of new candidates",
       "SELECT a.id, pe.url, pb.url, pa.url FROM actions a LEFT JOIN elements e ON e.id = "
       "a.element_id LEFT JOIN pages pe ON pe.id = e.page_id LEFT JOIN pages pb ON pb.id = "
       "a.page_before_id LEFT JOIN pages pa ON pa.id = a.page_after_id WHERE a.id IN (1, 2, 3)"},
      {"report_bug: occurrences", "SELECT COUNT(*) FROM bugs WHERE id = 1 OR duplicate_of = 1"},
      {"report_bug: canonical's session",
       "SELECT a.session_id FROM bugs b JOIN actions a ON a.id = b.action_id WHERE b.id = 1"},
      {"report_bug: evidence onto canonical",
       "UPDATE bugs SET console_snapshot = 'x' WHERE id = 1 AND console_snapshot IS NULL"},
      {"state changes of a page",
       "SELECT h.id FROM element_state_history h WHERE h.page_id = 1 ORDER BY h.id DESC LIMIT "
       "100"},
      // What a later opening reads to find rows an older writer left for
      // a backfill: none of it may read a whole table.
      {"elements still to fingerprint",
       "SELECT MAX(id) FROM (SELECT id FROM elements INDEXED BY idx_elements_unfingerprinted "
       "WHERE (fingerprint IS NULL) AND id > 0 AND id <= 9223372036854775807 ORDER BY id LIMIT "
       "5000)"},
      {"pages still without canonical URL",
       "SELECT MAX(id) FROM (SELECT id FROM pages INDEXED BY idx_pages_canonical_lookup WHERE "
       "(canonical_url IS NULL) AND id > 0 AND id <= 9223372036854775807 ORDER BY id LIMIT "
       "5000)"},
      {"queue items still to look at",
       "SELECT MAX(id) FROM exploration_queue WHERE target_url IS NULL AND id > 100000"},
  };
  std::printf("\nquery plans on the largest file (each read, and the index it uses)\n");
  for (const auto& [name, sql] : queries) {
    std::printf("  %-40s %s\n", name, Plan(db, sql).c_str());
  }
}

// Seconds an opening waited for a file that another connection holds in
// rollback-journal mode with its write lock taken.
double LockedOpeningSeconds(const std::string& root) {
  const std::string dir = root + "/projects/locked";
  std::filesystem::create_directories(dir);
  auto holder = Must(qv::sqlite::Db::Open(dir + "/scoutrix.db"), "open locked file");
  Must(holder.Exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x); BEGIN EXCLUSIVE; "
                   "INSERT INTO t VALUES (1)"),
       "hold the lock");
  auto t0 = Clock::now();
  auto store = qv::knowledge::Open(root, "locked", "bench", "", nullptr);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (store) Die("locked opening", "opened a file another program held locked");
  // The holder goes away right after; its rollback changes nothing measured.
  qv::IgnoreError(holder.Exec("ROLLBACK"));
  return s;
}

// CPU seconds this process has used so far (user and system): on a shared
// machine they show what an opening costs apart from the wait for a core.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The machine's load average over 1, 5 and 15 minutes, as the kernel tells.
std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char buf[128] = {0};
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "unknown";
  std::fclose(f);
  // The first three fields only.
  size_t cut = 0;
  for (int k = 0; k < 3 && cut != std::string::npos; ++k) cut = out.find(' ', cut + 1);
  return out.substr(0, cut);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  std::mt19937_64 rng(42);
  std::vector<Results> all;
  std::vector<double> first_open_medians;
  std::printf("load average at start: %s\n\n", LoadAverage().c_str());
  std::printf("%9s %14s %15s %14s   %s\n", "pages", "write file s", "first open s", "second open s",
              "first openings of fresh copies, s (cpu: the opening's; close: right after it)");
  std::string last_path;
  for (size_t k = 0; k < opts.sizes.size(); ++k) {
    const int64_t n = opts.sizes[k];
    const std::string older = root + "/older" + std::to_string(n) + ".db";
    auto t0 = Clock::now();
    WriteOlderFile(older, n, rng);
    double write_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Each run upgrades its own copy of the older file; the last copy is
    // measured on.
    std::vector<double> first_s, first_cpu, close_s;
    std::string project;
    for (int run = 0; run < opts.open_runs; ++run) {
      project = "older" + std::to_string(n) + "_" + std::to_string(run);
      const std::string dir = root + "/projects/" + project;
      std::filesystem::create_directories(dir);
      last_path = dir + "/scoutrix.db";
      std::error_code ec;
      std::filesystem::copy_file(older, last_path, ec);
      if (ec) Die("copy older file", ec.message());
      t0 = Clock::now();
      double cpu0 = CPUSeconds();
      auto first = Must(qv::knowledge::Open(root, project, "bench", "", nullptr), "first opening");
      first_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      first_cpu.push_back(CPUSeconds() - cpu0);
      // Right away: the close waits for what the opening left to finish
      // in the background (copying the upgrade's log into the file).
      t0 = Clock::now();
      Must(first->Close(), "close");
      close_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (run + 1 < opts.open_runs) std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::remove(older);
    t0 = Clock::now();
    auto store = Must(qv::knowledge::Open(root, project, "bench", "", nullptr), "second opening");
    double second_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string runs;
    for (size_t r = 0; r < first_s.size(); ++r) {
      runs +=
          fmt::format(" {:.3f} (cpu {:.3f}, close {:.3f})", first_s[r], first_cpu[r], close_s[r]);
    }
    first_open_medians.push_back(Median(first_s));
    std::printf("%9lld %14.2f %15.3f %14.3f  %s\n", static_cast<long long>(n), write_s,
                first_open_medians.back(), second_s, runs.c_str());
    std::fflush(stdout);
    all.push_back(MeasureTools(*store, last_path, n, opts.samples, rng, static_cast<int>(k)));
    Must(store->Close(), "close");
  }
  std::printf("(first open s: the median of the runs)\n");

  std::printf("\nmicroseconds per call, median / p99 (%d calls each; answers written as JSON)\n",
              opts.samples);
  std::printf("%-40s", "operation");
  for (int64_t n : opts.sizes) std::printf(" %20lld", static_cast<long long>(n));
  std::printf(" %10s\n", "growth");
  for (const auto& [name, first_stat] : all.front()) {
    std::printf("%-40s", name.c_str());
    for (const Results& r : all) {
      auto it = r.find(name);
      if (it == r.end()) Die("summary", "no figure for " + name);
      std::printf(" %9.1f / %8.1f", it->second.median_us, it->second.p99_us);
    }
    double growth = all.back().at(name).median_us / std::max(first_stat.median_us, 0.001);
    std::printf(" %9.2fx\n", growth);
  }
  std::printf("%-40s", "first opening of an older file (s)");
  for (double s : first_open_medians) std::printf(" %20.3f", s);
  std::printf(" %9.2fx\n", first_open_medians.back() / std::max(first_open_medians.front(), 1e-6));
  std::printf("(growth: the median at %lld pages over the median at %lld)\n",
              static_cast<long long>(opts.sizes.back()),
              static_cast<long long>(opts.sizes.front()));
  PrintPlans(last_path);

  double locked = LockedOpeningSeconds(root);
  std::printf(
      "\nopening a rollback-journal file another program holds locked: gave up after "
      "%.2f s (busy timeout %.0f s)\n",
      locked, qv::knowledge::kBusyTimeoutMillis / 1000.0);
  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
