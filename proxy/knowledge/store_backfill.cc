// The backfills that fill the columns older versions left empty, at each opening.
#include <fmt/format.h>
#include <sqlite3.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/log.h"
#include "proxy/base/space.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::LogFailedRollback;
using internal::Prepare;

namespace {

// The indexes over columns the backfills fill, each made right after its
// backfill at every opening (a no-op once it exists, so an upgrade cut off
// before one still gets it): the queue's twin by target, the element
// lookup by fingerprint and the rows still to fingerprint (empty once the
// backfill is done, so later openings read nothing), the page lookup by
// canonical URL, and, once the duplicate pages are linked, a page's
// canonical group and the same-template answer.
constexpr std::string_view kQueueTargetIndex =
    "CREATE INDEX IF NOT EXISTS idx_queue_pending_target ON exploration_queue(target_url) WHERE "
    "status = 'pending' AND element_id IS NULL";
constexpr std::string_view kElementFingerprintIndex =
    "CREATE INDEX IF NOT EXISTS idx_elements_page_fingerprint ON elements(page_id, fingerprint)";
constexpr std::string_view kElementsToFingerprintIndex =
    "CREATE INDEX IF NOT EXISTS idx_elements_unfingerprinted ON elements(id) WHERE fingerprint "
    "IS NULL";
constexpr std::string_view kPageCanonicalLookupIndex =
    "CREATE INDEX IF NOT EXISTS idx_pages_canonical_lookup ON pages(canonical_url)";
constexpr std::string_view kPageGroupIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_pages_duplicate_of ON pages(duplicate_of_page_id)",
    "CREATE INDEX IF NOT EXISTS idx_pages_primary_pattern ON pages(url_pattern, last_visited) "
    "WHERE duplicate_of_page_id IS NULL",
};

// How many rows one backfill transaction updates.
constexpr size_t kBackfillBatch = 5000;

// The queue items up to this id have been looked at for a target path.
constexpr std::string_view kQueueTargetsCheckedThrough = "queue_targets_checked_through";

// The pages up to this id have been given their fragment's route template.
constexpr std::string_view kFragmentTemplatesCheckedThrough = "fragment_templates_checked_through";

// A text argument of an SQL function; NULL reads as "", as a column read
// as text does.
std::string_view ArgText(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  int n = sqlite3_value_bytes(v);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

// Answers `make()` as the function's text result, or NULL for nullopt. The
// callbacks run inside SQLite, so nothing may leave them as an exception.
template <typename F>
void TextResult(sqlite3_context* c, F&& make) {
  try {
    std::optional<std::string> v = make();
    if (!v) {
      sqlite3_result_null(c);
      return;
    }
    sqlite3_result_text64(c, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(c);
  } catch (...) {
    sqlite3_result_error(c, "knowledge: backfill value failed", -1);
  }
}

// qv_element_fingerprint(element_type, label, location)
void ElementFingerprintFn(sqlite3_context* c, int, sqlite3_value** argv) {
  TextResult(c, [&]() -> std::optional<std::string> {
    return ComputeElementFingerprint(ArgText(argv[0]), ArgText(argv[1]), ArgText(argv[2]));
  });
}

// qv_canonical_page_url(url, origin_hint): the page's canonical URL, or its
// URL without surrounding space when it has none.
void CanonicalPageURLFn(sqlite3_context* c, int, sqlite3_value** argv) {
  TextResult(c, [&]() -> std::optional<std::string> {
    std::string_view url = ArgText(argv[0]);
    std::optional<std::string> canonical = CanonicalPageURL(url, ArgText(argv[1]));
    return canonical ? std::move(*canonical) : std::string(TrimSpace(url));
  });
}

// qv_reason_target(reason): the one target path the reason names, or NULL.
void ReasonTargetFn(sqlite3_context* c, int, sqlite3_value** argv) {
  TextResult(c, [&]() -> std::optional<std::string> {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return std::nullopt;
    std::string target = ExtractTargetURLFromReason(ArgText(argv[0]));
    if (target.empty()) return std::nullopt;
    return target;
  });
}

}  // namespace

Result<bool> Store::HasIndex(std::string_view name) {
  bool found = false;
  auto row = QueryRow(Context::Background(),
                      "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {name},
                      [&](const sqlite::Stmt&) -> Status {
                        found = true;
                        return Ok();
                      });
  if (!row) return Err(row.error());
  return found;
}

Status Store::RegisterBackfillFunctions() {
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  constexpr Fn kFns[] = {{"qv_element_fingerprint", 3, ElementFingerprintFn},
                         {"qv_canonical_page_url", 2, CanonicalPageURLFn},
                         {"qv_reason_target", 1, ReasonTargetFn}};
  MutexLock conn(conn_mu_);
  if (closed_) return Err(kErrStoreClosed);
  for (const Fn& f : kFns) {
    // Direct only: no trigger or view in a file can call into this program.
    int rc = sqlite3_create_function_v2(db_.handle(), f.name, f.args,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                        nullptr, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return Err(fmt::format("knowledge: register SQL function {}: {}", f.name, db_.ErrorText()));
    }
  }
  return Ok();
}

Status Store::FillInBatches(const Fill& fill) {
  const std::string batch_end = fmt::format(
      "SELECT MAX(id) FROM (SELECT id FROM {0} WHERE ({1}) AND id > ?1 AND id <= ?2 ORDER BY id "
      "LIMIT {2})",
      fill.table, fill.to_fill, kBackfillBatch);
  const std::string update = fmt::format("UPDATE {0} SET {1} WHERE ({2}) AND id > ?1 AND id <= ?2",
                                         fill.table, fill.set, fill.to_fill);
  const std::string rows =
      fmt::format("SELECT id FROM {0} WHERE ({1}) AND id > ?1 AND id <= ?2 ORDER BY id", fill.table,
                  fill.to_fill);
  auto params = [&](int64_t after, int64_t through) {
    return std::vector<sqlite::Param>{after, through};
  };
  auto run = [&](int64_t after, int64_t through) QV_REQUIRES(conn_mu_) -> Status {
    std::vector<sqlite::Param> p = params(after, through);
    p.insert(p.end(), fill.params.begin(), fill.params.end());
    sqlite::Stmt st;
    if (auto prepared = Prepare(db_, update, p, st); !prepared) return prepared;
    auto r = st.Run();
    if (!r) return Err(r.error());
    return Ok();
  };
  // The rows of (after, through] one by one, as the statement for all of
  // them failed: each row's failure is its own.
  auto row_by_row = [&](int64_t after, int64_t through) QV_REQUIRES(conn_mu_) -> Status {
    std::vector<int64_t> ids;
    {
      sqlite::Stmt st;
      if (auto p = Prepare(db_, rows, params(after, through), st); !p) return p;
      for (;;) {
        auto row = st.Step();
        if (!row) return Err(row.error());
        if (!*row) break;
        ids.push_back(st.ColumnInt64(0));
      }
    }
    for (int64_t id : ids) {
      auto ran = run(id - 1, id);
      if (ran) continue;
      Error e = Wrap(ran.error(), fill.describe(id));
      if (!fill.on_row_failure) return Err(std::move(e));
      fill.on_row_failure(e);
    }
    return Ok();
  };
  // The id of the last row of the next batch after `after`; nullopt when
  // no row is left.
  auto next_end = [&](int64_t after) QV_REQUIRES(conn_mu_) -> Result<std::optional<int64_t>> {
    sqlite::Stmt st;
    if (auto p = Prepare(db_, batch_end, params(after, fill.through), st); !p)
      return Err(p.error());
    auto row = st.Step();
    if (!row) return Err(row.error());
    if (!*row || st.IsNull(0)) return std::optional<int64_t>();
    return std::optional<int64_t>(st.ColumnInt64(0));
  };
  for (int64_t after = fill.after;;) {
    MutexLock conn(conn_mu_);
    if (closed_) return Err(kErrStoreClosed);
    if (auto b = db_.Exec("BEGIN IMMEDIATE"); !b) return b;
    auto end = next_end(after);
    Status done = end ? Ok() : Status(Err(end.error()));
    if (end && *end) {
      done = run(after, **end);
      // A statement that failed alone leaves the transaction open; an I/O
      // failure may have ended it, and then nothing of it is kept.
      if (!done && sqlite3_get_autocommit(db_.handle()) == 0) done = row_by_row(after, **end);
    }
    if (sqlite3_get_autocommit(db_.handle()) != 0) {
      return done ? Status(Err("knowledge: backfill transaction ended early")) : done;
    }
    // Rows done before a failure stay done: each one stands alone.
    if (auto c = db_.Exec("COMMIT"); !c) {
      LogFailedRollback(db_.Exec("ROLLBACK"), project_id_);
      return c;
    }
    if (!done || !*end) return done;
    after = **end;
  }
}

Status Store::BackfillQueueTargetURLs() {
  const Context bg = Context::Background();
  // Items the reason names no single path for stay without a target for
  // good; the mark keeps later openings from reading them again.
  int64_t checked = 0;
  auto mark = QueryRow(bg, "SELECT value FROM knowledge_meta WHERE key = ?",
                       {kQueueTargetsCheckedThrough}, [&](const sqlite::Stmt& s) -> Status {
                         checked = s.ColumnInt64(0);
                         return Ok();
                       });
  if (!mark) return Err(mark.error());
  int64_t last = checked;
  auto newest =
      QueryRow(bg, "SELECT MAX(id) FROM exploration_queue WHERE target_url IS NULL AND id > ?",
               {checked}, [&](const sqlite::Stmt& s) -> Status {
                 if (!s.IsNull(0)) last = s.ColumnInt64(0);
                 return Ok();
               });
  if (!newest) return Err(newest.error());
  if (last > checked) {
    if (auto u = FillInBatches(
            {.table = "exploration_queue",
             .to_fill = "target_url IS NULL AND qv_reason_target(reason) IS NOT NULL",
             .set = "target_url = qv_reason_target(reason)",
             .after = checked,
             .through = last,
             .describe = [](int64_t id) { return fmt::format("queue item id={}", id); }});
        !u) {
      return u;
    }
    auto r = Exec(bg,
                  "INSERT INTO knowledge_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO "
                  "UPDATE SET value = excluded.value",
                  {kQueueTargetsCheckedThrough, last});
    if (!r) return Err(r.error());
  }
  // Failing costs only speed (the twin lookup reads more); tried again at
  // the next opening.
  IgnoreError(Exec(bg, kQueueTargetIndex, {}));
  return Ok();
}

Status Store::BackfillFragmentRouteTemplates() {
  const Context bg = Context::Background();
  int64_t checked = 0;
  auto mark = QueryRow(bg, "SELECT value FROM knowledge_meta WHERE key = ?",
                       {kFragmentTemplatesCheckedThrough}, [&](const sqlite::Stmt& s) -> Status {
                         checked = s.ColumnInt64(0);
                         return Ok();
                       });
  if (!mark) return Err(mark.error());
  struct Row {
    int64_t id;
    std::string canonical, pattern;
  };
  std::vector<Row> rows;
  int64_t last = checked;
  auto read = Query(
      bg, "SELECT id, canonical_url, COALESCE(url_pattern, '') FROM pages WHERE id > ? ORDER BY id",
      {checked},
      [&](const sqlite::Stmt& s) -> Status {
        last = s.ColumnInt64(0);
        std::string canonical = s.ColumnText(1);
        if (canonical.find('#') != std::string::npos) {
          rows.push_back({s.ColumnInt64(0), std::move(canonical), s.ColumnText(2)});
        }
        return Ok();
      },
      {"knowledge: route template backfill query", "knowledge: route template backfill scan",
       "knowledge: route template backfill rows"});
  if (!read) return Err(read.error());
  for (const Row& r : rows) {
    std::string_view document = std::string_view(r.canonical).substr(0, r.canonical.find('#'));
    if (r.pattern != NormalizeURLPath(document)) continue;
    auto up = Exec(bg, "UPDATE pages SET url_pattern = ? WHERE id = ?",
                   {std::string_view(NormalizeURLPath(r.canonical)), r.id});
    if (!up) return Err(Wrap(up.error(), fmt::format("knowledge: route template id={}", r.id)));
  }
  if (last == checked) return Ok();
  auto r = Exec(bg,
                "INSERT INTO knowledge_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO "
                "UPDATE SET value = excluded.value",
                {kFragmentTemplatesCheckedThrough, last});
  if (!r) return Err(r.error());
  return Ok();
}

Status Store::BackfillElementFingerprints() {
  const Context bg = Context::Background();
  // The partial index holds exactly the rows still to do (none, once the
  // file is repaired); SQLite would rather read a whole other index. The
  // first upgrade reads the table itself: every row is still to do.
  auto indexed = HasIndex("idx_elements_unfingerprinted");
  if (!indexed) return Err(indexed.error());
  auto st = FillInBatches(
      {.table = *indexed ? "elements INDEXED BY idx_elements_unfingerprinted" : "elements",
       .to_fill = "fingerprint IS NULL",
       .set = "fingerprint = qv_element_fingerprint(element_type, label, location)",
       .describe = [](int64_t id) {
         return fmt::format("knowledge: backfill element fingerprint id={}", id);
       }});
  if (!st) return st;
  if (auto r = Exec(bg, kElementFingerprintIndex, {}); !r)
    return Err(Wrap(r.error(), "knowledge: create element fingerprint index"));
  // Failing costs later openings a read of the whole table, and is tried
  // again at the next one.
  IgnoreError(Exec(bg, kElementsToFingerprintIndex, {}));
  return Ok();
}

Status Store::BackfillPageCanonicalIdentity(std::string_view origin_hint) {
  auto unique = HasIndex("idx_pages_canonical_url");
  if (!unique) return Err(unique.error());
  auto lookup = HasIndex("idx_pages_canonical_lookup");
  if (!lookup) return Err(lookup.error());
  const bool indexed = *unique;
  if (auto filled = BackfillPageCanonicalURLs(origin_hint, indexed, *lookup); !filled)
    return filled;
  // Made once the column is filled; linking the groups looks pages up by
  // it.
  if (auto r = Exec(Context::Background(), kPageCanonicalLookupIndex, {}); !r)
    return Err(Wrap(r.error(), "knowledge: create page canonical_url index"));
  // Once the unique index exists, a page given its canonical URL joins its
  // group as it is filled, so only a file that never had the index needs
  // its groups linked.
  if (!indexed) {
    if (auto link = LinkDuplicatePageGroups(); !link) return link;
  }
  for (std::string_view ddl : kPageGroupIndexes) {
    if (auto r = Exec(Context::Background(), ddl, {}); !r)
      return Err(Wrap(r.error(), "knowledge: create page group index"));
  }
  if (indexed) return Ok();
  auto idx = Exec(Context::Background(),
                  "CREATE UNIQUE INDEX IF NOT EXISTS idx_pages_canonical_url ON "
                  "pages(canonical_url) WHERE duplicate_of_page_id IS NULL",
                  {});
  if (!idx) return Err(Wrap(idx.error(), "knowledge: create page canonical_url unique index"));
  return Ok();
}

Status Store::BackfillPageCanonicalURLs(std::string_view origin_hint, bool indexed, bool lookup) {
  // A row written by a version that knew no canonical URL may spell a page
  // that already has its primary (the unique index exists by then): it
  // joins that page's group in the same statement, so the index never sees
  // two primaries. Without the unique index the groups are linked in one
  // statement after all rows are filled, so each row is only written. A
  // row that fails keeps no canonical URL and is tried again at the next
  // opening; the rest of the file stays usable meanwhile.
  return FillInBatches(
      {.table = lookup ? "pages INDEXED BY idx_pages_canonical_lookup" : "pages",
       .to_fill = "canonical_url IS NULL",
       .set = indexed ? "canonical_url = qv_canonical_page_url(url, ?3), duplicate_of_page_id = "
                        "COALESCE(duplicate_of_page_id, (SELECT p.id FROM pages p WHERE "
                        "p.canonical_url = qv_canonical_page_url(pages.url, ?3) AND "
                        "p.duplicate_of_page_id IS NULL AND p.id <> pages.id ORDER BY p.id "
                        "LIMIT 1))"
                      : "canonical_url = qv_canonical_page_url(url, ?3)",
       .params = {origin_hint},
       .describe =
           [](int64_t id) {
             return fmt::format("knowledge: backfill page canonical_url id={}", id);
           },
       .on_row_failure =
           [&](const Error& e) {
             LogWarn("knowledge: page identity backfill skipped a page",
                     {{"project_id", project_id_}, {"err", e.message()}});
           }});
}

Status Store::LinkDuplicatePageGroups() {
  // Every primary page whose canonical URL a lower-numbered primary shares
  // joins that one, in one statement. The lowest primary of each URL is
  // found once, before any page joins (joining never changes which one is
  // lowest), instead of again for every page.
  auto r = Exec(Context::Background(),
                "UPDATE pages SET duplicate_of_page_id = g.first_id FROM (SELECT canonical_url "
                "AS url, MIN(id) AS first_id FROM pages WHERE duplicate_of_page_id IS NULL AND "
                "canonical_url IS NOT NULL GROUP BY canonical_url HAVING COUNT(*) > 1) AS g "
                "WHERE pages.canonical_url = g.url AND pages.duplicate_of_page_id IS NULL AND "
                "pages.id > g.first_id",
                {});
  if (!r) return Err(Wrap(r.error(), "knowledge: link duplicate page groups"));
  return Ok();
}

}  // namespace qv::knowledge
