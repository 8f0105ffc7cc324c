#include "proxy/knowledge/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/space.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

const Sentinel kErrStoreClosed{"knowledge: store closed"};

namespace {

// A ROLLBACK that fails leaves the connection inside the transaction, so
// every later BEGIN of this store fails too: the cause belongs in the log.
template <typename T>
void LogFailedRollback(const Result<T>& r, std::string_view project_id) {
  if (r) return;
  LogError("knowledge: rollback failed, the connection stays inside a transaction",
           {{"project_id", std::string(project_id)}, {"err", r.error().message()}});
}

constexpr std::string_view kDBFileName = "scoutrix.db";
constexpr std::string_view kDefaultDataDir = "./data";

// The creating statements, in the order they run. Columns added later by a
// migration group are not here: on a new file they follow these in group
// order, exactly as on a file that grew through the versions.
constexpr std::string_view kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "started_at TEXT NOT NULL, "
    "ended_at TEXT, "
    "goal TEXT, "
    "status TEXT NOT NULL DEFAULT 'active', "
    "steps_taken INTEGER NOT NULL DEFAULT 0, "
    "token_estimate INTEGER NOT NULL DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS pages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url TEXT NOT NULL UNIQUE, "
    "title TEXT, "
    "screenshot_path TEXT, "
    "first_seen TEXT NOT NULL, "
    "last_visited TEXT, "
    "visit_count INTEGER NOT NULL DEFAULT 0, "
    "ai_description TEXT, "
    "confidence INTEGER NOT NULL DEFAULT 0, "
    "url_type TEXT NOT NULL DEFAULT 'unknown', "
    "url_pattern TEXT, "
    "data_persistence TEXT NOT NULL DEFAULT 'unknown')",

    "CREATE TABLE IF NOT EXISTS elements ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "page_id INTEGER NOT NULL REFERENCES pages(id), "
    "element_type TEXT NOT NULL, "
    "label TEXT, "
    "location TEXT, "
    "ai_purpose TEXT, "
    "state TEXT NOT NULL DEFAULT 'enabled', "
    "previous_state TEXT, "
    "explored INTEGER NOT NULL DEFAULT 0, "
    "last_interaction TEXT, "
    "confidence INTEGER NOT NULL DEFAULT 0, "
    "is_dynamic INTEGER NOT NULL DEFAULT 0, "
    "depends_on_data TEXT, "
    "depends_on_elements TEXT, "
    "data_source TEXT NOT NULL DEFAULT 'unknown')",

    "CREATE INDEX IF NOT EXISTS idx_elements_page_id ON elements(page_id)",

    "CREATE TABLE IF NOT EXISTS actions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL REFERENCES sessions(id), "
    "element_id INTEGER REFERENCES elements(id), "
    "action_type TEXT NOT NULL, "
    "input_value TEXT, "
    "timestamp TEXT NOT NULL, "
    "expected_result TEXT, "
    "actual_result TEXT, "
    "screenshot_before TEXT, "
    "screenshot_after TEXT, "
    "page_before_id INTEGER REFERENCES pages(id), "
    "page_after_id INTEGER REFERENCES pages(id), "
    "console_errors TEXT, "
    "bug_detected INTEGER NOT NULL DEFAULT 0, "
    "click_x INTEGER, "
    "click_y INTEGER, "
    "element_bbox TEXT, "
    "viewport_width INTEGER, "
    "viewport_height INTEGER)",

    "CREATE TABLE IF NOT EXISTS element_dependencies ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source_element_id INTEGER NOT NULL REFERENCES elements(id), "
    "target_element_id INTEGER NOT NULL REFERENCES elements(id), "
    "dependency_type TEXT NOT NULL, "
    "discovered_in_action_id INTEGER REFERENCES actions(id), "
    "ai_description TEXT)",

    "CREATE TABLE IF NOT EXISTS bugs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "action_id INTEGER NOT NULL REFERENCES actions(id), "
    "bug_type TEXT NOT NULL, "
    "severity TEXT NOT NULL, "
    "description TEXT, "
    "reproduction_steps TEXT, "
    "confirmed INTEGER NOT NULL DEFAULT 0, "
    "verification_status TEXT NOT NULL DEFAULT 'open', "
    "screenshot_before_url TEXT, "
    "screenshot_after_url TEXT)",

    "CREATE TABLE IF NOT EXISTS exploration_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "page_id INTEGER NOT NULL REFERENCES pages(id), "
    "element_id INTEGER REFERENCES elements(id), "
    "priority INTEGER NOT NULL DEFAULT 5, "
    "reason TEXT)",

    "CREATE TABLE IF NOT EXISTS element_state_history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "element_id INTEGER NOT NULL REFERENCES elements(id), "
    "page_id INTEGER NOT NULL REFERENCES pages(id), "
    "previous_state TEXT NOT NULL, "
    "new_state TEXT NOT NULL, "
    "changed_at TEXT NOT NULL, "
    "session_id INTEGER REFERENCES sessions(id))",
};

struct MigrationGroup {
  std::vector<std::string_view> statements;
};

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

// Run at every opening, in this order. On a file that already has a column
// its ADD COLUMN fails, which is expected and ignored.
const std::vector<MigrationGroup>& Migrations() {
  static const std::vector<MigrationGroup> groups = {
      {{"ALTER TABLE bugs ADD COLUMN screenshot_before_url TEXT",
        "ALTER TABLE bugs ADD COLUMN screenshot_after_url TEXT"}},
      {{"ALTER TABLE bugs ADD COLUMN fingerprint TEXT"}},
      {{"ALTER TABLE bugs ADD COLUMN duplicate_of INTEGER REFERENCES bugs(id)"}},
      {{"ALTER TABLE elements ADD COLUMN fingerprint TEXT"}},
      {{"ALTER TABLE elements ADD COLUMN sightings INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE elements ADD COLUMN last_seen TEXT"}},
      {{"ALTER TABLE exploration_queue ADD COLUMN status TEXT NOT NULL DEFAULT 'pending'",
        "ALTER TABLE exploration_queue ADD COLUMN completed_at TEXT",
        "ALTER TABLE exploration_queue ADD COLUMN completed_by_session_id INTEGER REFERENCES "
        "sessions(id)",
        "ALTER TABLE exploration_queue ADD COLUMN completion_note TEXT"}},
      {{"ALTER TABLE exploration_queue ADD COLUMN target_url TEXT",
        "ALTER TABLE exploration_queue ADD COLUMN sightings INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE exploration_queue ADD COLUMN last_seen TEXT"}},
      {{"ALTER TABLE pages ADD COLUMN canonical_url TEXT",
        "ALTER TABLE pages ADD COLUMN duplicate_of_page_id INTEGER REFERENCES pages(id)"}},
      {{"ALTER TABLE actions ADD COLUMN console_snapshot TEXT"}},
      {{"ALTER TABLE bugs ADD COLUMN console_snapshot TEXT"}},
      {{"ALTER TABLE actions ADD COLUMN network_snapshot TEXT"}},
      {{"ALTER TABLE bugs ADD COLUMN network_snapshot TEXT"}},
      {{"ALTER TABLE exploration_queue ADD COLUMN completion_source TEXT"}},
      // Lookup indexes, so that reporting a bug, reading the queue and
      // resolving a page by URL stay indexed however large the project
      // grows. Older versions of the program never look at them.
      {{"CREATE INDEX IF NOT EXISTS idx_bugs_fingerprint ON bugs(fingerprint)",
        "CREATE INDEX IF NOT EXISTS idx_bugs_duplicate_of ON bugs(duplicate_of)",
        "CREATE INDEX IF NOT EXISTS idx_bugs_canonical_by_type ON bugs(bug_type, id) "
        "WHERE duplicate_of IS NULL",
        "CREATE INDEX IF NOT EXISTS idx_queue_status_priority ON "
        "exploration_queue(status, priority)",
        "CREATE INDEX IF NOT EXISTS idx_queue_element_id ON exploration_queue(element_id)",
        "CREATE INDEX IF NOT EXISTS idx_actions_session_id ON actions(session_id)"}},
      // The reads' indexes: the actions and bugs of a page, an element's
      // history and links. Those over a column a backfill fills are made
      // after it (see kQueueTargetIndex): built from the filled rows at
      // once, instead of kept up to date row by row while the column fills.
      {{"CREATE INDEX IF NOT EXISTS idx_actions_page_before ON actions(page_before_id)",
        "CREATE INDEX IF NOT EXISTS idx_actions_page_after ON actions(page_after_id)",
        "CREATE INDEX IF NOT EXISTS idx_actions_element ON actions(element_id)",
        "CREATE INDEX IF NOT EXISTS idx_bugs_action ON bugs(action_id)",
        "CREATE INDEX IF NOT EXISTS idx_history_page ON element_state_history(page_id, id)",
        "CREATE INDEX IF NOT EXISTS idx_dependencies_source ON "
        "element_dependencies(source_element_id)",
        "CREATE INDEX IF NOT EXISTS idx_dependencies_target ON "
        "element_dependencies(target_element_id)",
        "CREATE TABLE IF NOT EXISTS knowledge_meta (key TEXT PRIMARY KEY, value INTEGER NOT "
        "NULL)"}},
  };
  return groups;
}

// Every column the migration groups add, read once after they ran: when
// one is missing a group failed for another reason than an existing
// column, and the file is not marked as being at the current schema.
constexpr std::string_view kMigratedColumnsCheck[] = {
    "SELECT screenshot_before_url, screenshot_after_url, fingerprint, duplicate_of, "
    "console_snapshot, network_snapshot FROM bugs LIMIT 0",
    "SELECT fingerprint, sightings, last_seen FROM elements LIMIT 0",
    "SELECT status, completed_at, completed_by_session_id, completion_note, target_url, "
    "sightings, last_seen, completion_source FROM exploration_queue LIMIT 0",
    "SELECT canonical_url, duplicate_of_page_id FROM pages LIMIT 0",
    "SELECT console_snapshot, network_snapshot FROM actions LIMIT 0",
    "SELECT key, value FROM knowledge_meta LIMIT 0",
    "SELECT breadth_rank FROM exploration_queue LIMIT 0",
};

// The queue's listings, without reading every item at each call. The
// breadth-first order ranks an item by its page's visits, so the rank is
// kept on the item (breadth_rank: 0 for a page visited at most once, 1 for
// one visited more, NULL for a page that does not exist), and every listing
// answers with its total, so the totals are kept in knowledge_meta. The
// triggers live in the file, so every writer keeps both, older versions of
// the program and other tools included.
std::vector<std::string> QueueOrderStatements() {
  // The rank of the page `page` names, by the breadth-first order's rule.
  auto rank = [](std::string_view page) {
    return fmt::format(
        "(SELECT CASE WHEN p.visit_count <= 1 THEN 0 ELSE 1 END FROM pages p WHERE p.id = {})",
        page);
  };
  // What the item `row` (NEW or OLD) adds to the totals that depend on its
  // status and rank, or takes from them: a status or rank change moves it
  // between them.
  auto moved = [](std::string_view sign, std::string_view row) {
    return fmt::format(
        "UPDATE knowledge_meta SET value = value {0} ({1}.status IS 'pending') WHERE key = "
        "'queue_items_pending'; "
        "UPDATE knowledge_meta SET value = value {0} ({1}.breadth_rank IS NOT NULL) WHERE key = "
        "'queue_items_paged'; "
        "UPDATE knowledge_meta SET value = value {0} ({1}.status IS 'pending' AND "
        "{1}.breadth_rank IS NOT NULL) WHERE key = 'queue_items_pending_paged'; ",
        sign, row);
  };
  // What it adds to every total, or takes from it, when it comes or goes.
  auto totals = [&](std::string_view sign, std::string_view row) {
    return fmt::format("UPDATE knowledge_meta SET value = value {} 1 WHERE key = 'queue_items'; ",
                       sign) +
           moved(sign, row);
  };
  constexpr std::string_view kPageRank = "CASE WHEN NEW.visit_count <= 1 THEN 0 ELSE 1 END";
  return {
      // Once the triggers exist they keep every rank right, so only items
      // without one (all of them at the first upgrade) are looked at.
      fmt::format("UPDATE exploration_queue SET breadth_rank = {} WHERE breadth_rank IS NULL",
                  rank("exploration_queue.page_id")),
      "CREATE INDEX IF NOT EXISTS idx_queue_page ON exploration_queue(page_id)",
      "CREATE INDEX IF NOT EXISTS idx_queue_depth_pending ON exploration_queue(status, (CASE "
      "WHEN element_id IS NOT NULL THEN 0 ELSE 1 END), priority DESC, id DESC)",
      "CREATE INDEX IF NOT EXISTS idx_queue_breadth_pending ON exploration_queue(status, "
      "breadth_rank, priority DESC, id DESC) WHERE breadth_rank IS NOT NULL",
      // A new item is counted without its rank; setting the rank then
      // moves it, through the update trigger.
      fmt::format("CREATE TRIGGER IF NOT EXISTS trg_queue_insert AFTER INSERT ON "
                  "exploration_queue BEGIN {}UPDATE exploration_queue SET breadth_rank = {} "
                  "WHERE id = NEW.id; END",
                  totals("+", "NEW"), rank("NEW.page_id")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS trg_queue_delete AFTER DELETE ON "
                  "exploration_queue BEGIN {}END",
                  totals("-", "OLD")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS trg_queue_update AFTER UPDATE OF status, "
                  "breadth_rank ON exploration_queue WHEN OLD.status IS NOT NEW.status OR "
                  "OLD.breadth_rank IS NOT NEW.breadth_rank BEGIN {}{}END",
                  moved("-", "OLD"), moved("+", "NEW")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS trg_queue_page AFTER UPDATE OF page_id ON "
                  "exploration_queue BEGIN UPDATE exploration_queue SET breadth_rank = {} WHERE "
                  "id = NEW.id; END",
                  rank("NEW.page_id")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS trg_pages_insert_queue AFTER INSERT ON pages "
                  "BEGIN UPDATE exploration_queue SET breadth_rank = {} WHERE page_id = NEW.id; "
                  "END",
                  kPageRank),
      fmt::format("CREATE TRIGGER IF NOT EXISTS trg_pages_visits_queue AFTER UPDATE OF "
                  "visit_count ON pages WHEN (CASE WHEN OLD.visit_count <= 1 THEN 0 ELSE 1 END) "
                  "<> ({0}) BEGIN UPDATE exploration_queue SET breadth_rank = {0} WHERE page_id "
                  "= NEW.id; END",
                  kPageRank),
      "CREATE TRIGGER IF NOT EXISTS trg_pages_delete_queue AFTER DELETE ON pages BEGIN UPDATE "
      "exploration_queue SET breadth_rank = NULL WHERE page_id = OLD.id; END",
      // Counted last, in the transaction that made the triggers: from here
      // on they keep the totals.
      "INSERT OR REPLACE INTO knowledge_meta (key, value) VALUES "
      "('queue_items', (SELECT COUNT(*) FROM exploration_queue)), "
      "('queue_items_pending', (SELECT COUNT(*) FROM exploration_queue WHERE status = "
      "'pending')), "
      "('queue_items_paged', (SELECT COUNT(*) FROM exploration_queue WHERE breadth_rank IS NOT "
      "NULL)), "
      "('queue_items_pending_paged', (SELECT COUNT(*) FROM exploration_queue WHERE status = "
      "'pending' AND breadth_rank IS NOT NULL))",
  };
}

// A log at least this large after an opening is copied into the file in
// the background.
constexpr uintmax_t kBackgroundCheckpointBytes = 16u << 20;

// How many rows one backfill transaction updates.
constexpr size_t kBackfillBatch = 5000;

// The queue items up to this id have been looked at for a target path.
constexpr std::string_view kQueueTargetsCheckedThrough = "queue_targets_checked_through";

// The pages up to this id have been given their fragment's route template.
constexpr std::string_view kFragmentTemplatesCheckedThrough = "fragment_templates_checked_through";

constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

// The app-context file is read the way older versions read it: every number
// as a real.
json::Value NumbersAsReals(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
      return json::Value(v.number());
    case json::Value::Kind::kArray: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const json::Value& item : v.as_array()) out.push_back(NumbersAsReals(item));
      return json::Value(std::move(out));
    }
    case json::Value::Kind::kObject: {
      json::Object out;
      for (const auto& [k, item] : v.as_object()) out.emplace(k, NumbersAsReals(item));
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

Result<AppContext> ReadAppContextFile(const std::string& path) {
  auto text = ReadFileLimited(path);
  if (!text) {
    return Err(Error::WithCause(
        fmt::format("knowledge.Open: read app-context-path {}: {}", path, text.error().message()),
        text.error()));
  }
  auto parsed = json::Parse(*text);
  if (!parsed) {
    return Err(Error::WithCause(fmt::format("knowledge.Open: parse app-context-path {}: {}", path,
                                            parsed.error().message()),
                                parsed.error()));
  }
  if (parsed->is_null()) return AppContext();
  if (!parsed->is_object()) {
    return Err(fmt::format(
        "knowledge.Open: parse app-context-path {}: the app context must be a JSON object", path));
  }
  return std::make_shared<const json::Value>(NumbersAsReals(*parsed));
}

json::Value ColumnValue(const sqlite::Stmt& st, int i) {
  switch (st.Type(i)) {
    case sqlite::ColumnType::kInteger:
      return json::Value(static_cast<int64_t>(st.ColumnInt64(i)));
    case sqlite::ColumnType::kFloat:
      return json::Value(st.ColumnDouble(i));
    case sqlite::ColumnType::kText:
      return json::Value(st.ColumnText(i));
    case sqlite::ColumnType::kBlob:
      return json::Value(st.ColumnBlob(i));
    case sqlite::ColumnType::kNull:
      break;
  }
  return json::Value();
}

}  // namespace

// ---- Vocabularies and the step limit --------------------------------------

const std::vector<std::string>& AllowedBugTypes() {
  static const std::vector<std::string> v = {"console_error", "no_response", "semantic",
                                             "visual",        "responsive",  "form_validation",
                                             "persistence"};
  return v;
}

const std::vector<std::string>& AllowedSeverities() {
  static const std::vector<std::string> v = {"critical", "major", "minor"};
  return v;
}

const std::vector<std::string>& AllowedElementStates() {
  static const std::vector<std::string> v = {"enabled", "disabled", "hidden", "active"};
  return v;
}

const std::vector<std::string>& AllowedDependencyTypes() {
  static const std::vector<std::string> v = {"enables", "disables",  "shows",
                                             "hides",   "populates", "clears"};
  return v;
}

int64_t MaxStepsFromAppContext(const json::Value* app_context) {
  if (app_context == nullptr || !app_context->is_object()) return 0;
  const json::Object& obj = app_context->as_object();
  auto it = obj.find("max_steps_per_session");
  if (it == obj.end()) return 0;
  const json::Value& v = it->second;
  switch (v.kind()) {
    case json::Value::Kind::kInt:
      return v.as_int() > 0 ? v.as_int() : 0;
    case json::Value::Kind::kUint:
      return std::numeric_limits<int64_t>::max();
    case json::Value::Kind::kDouble: {
      // Saturating, so a huge limit stays huge; NaN and infinities are no limit.
      std::optional<int64_t> n = json::TruncateToInt64(v.as_double());
      if (!n || std::isinf(v.as_double())) return 0;
      return *n > 0 ? *n : 0;
    }
    default:
      return 0;
  }
}

// ---- Store basics ---------------------------------------------------------

Store::Store(sqlite::Db db, std::string project_id, AppContext app_context, Clock& clock)
    : db_(std::move(db)),
      project_id_(std::move(project_id)),
      clock_(&clock),
      app_ctx_(std::move(app_context)) {}

Store::~Store() {
  // Nobody is left to tell: an explicit Close() reports its failure.
  IgnoreError(Close());
}

Status Store::Close() {
  MutexLock write(mu_);
  MutexLock conn(conn_mu_);
  if (closed_) return Ok();
  closed_ = true;
  // The checkpoint after the opening ends before the file may go away.
  if (checkpointer_.joinable()) checkpointer_.join();
  return db_.Close();
}

Status Store::CheckOpen() const {
  MutexLock conn(conn_mu_);
  if (closed_) return Err(kErrStoreClosed);
  return Ok();
}

std::string Store::NowText() const { return FormatRFC3339(clock_->Now()); }

AppContext Store::AppCtx() const {
  MutexLock l(app_ctx_mu_);
  return app_ctx_;
}

void Store::SetAppContext(AppContext app_context) {
  if (app_context != nullptr && !app_context->is_object()) app_context = nullptr;
  MutexLock l(app_ctx_mu_);
  app_ctx_ = std::move(app_context);
}

Status Store::FinalizeSession(const Context& ctx, SystemTime t) {
  if (auto st = CheckOpen(); !st) return st;
  auto r = Exec(ctx,
                "UPDATE sessions SET status = 'completed', ended_at = ? WHERE id = ? AND status = "
                "'active'",
                {std::string_view(FormatRFC3339(t)), session_id_});
  if (!r) return Err(r.error());
  return Ok();
}

// ---- Write transactions ---------------------------------------------------

Store::WriteTx::~WriteTx() {
  if (open_)
    LogFailedRollback(store_.Exec(Context::Background(), "ROLLBACK", {}), store_.project_id_);
}

Status Store::WriteTx::Begin(const Context& ctx, std::string_view op) {
  auto r = store_.Exec(ctx, "BEGIN IMMEDIATE", {});
  if (!r) {
    if (Is(r.error(), sqlite::kErrBusy)) {
      return Err(Error::WithCause(
          fmt::format("{}: the project's knowledge file stayed locked by another program for {} "
                      "s; nothing was written, try again: {}",
                      op, kBusyTimeoutMillis / 1000, r.error().message()),
          r.error()));
    }
    return Err(Wrap(r.error(), fmt::format("{} begin", op)));
  }
  open_ = true;
  return Ok();
}

Status Store::WriteTx::Commit(std::string_view op) {
  // Not cancellable: once the work is done it is kept or rolled back whole.
  auto r = store_.Exec(Context::Background(), "COMMIT", {});
  if (!r) return Err(Wrap(r.error(), fmt::format("{} commit", op)));
  open_ = false;
  return Ok();
}

// ---- Statement helpers ----------------------------------------------------

namespace {

// `err` behind `prefix`, or as it is when there is no prefix.
Error WrapIf(Error err, std::string_view prefix) {
  return prefix.empty() ? err : Wrap(std::move(err), prefix);
}

Status Guard(const Context& ctx, bool closed) {
  if (closed) return Err(kErrStoreClosed);
  if (auto e = ctx.Err()) return Err(*e);
  return Ok();
}

Status Prepare(sqlite::Db& db, std::string_view sql, const std::vector<sqlite::Param>& params,
               sqlite::Stmt& out) {
  auto st = db.Prepare(sql);
  if (!st) return Err(st.error());
  int i = 1;
  for (const sqlite::Param& p : params) {
    if (auto b = st->Bind(i++, p); !b) return b;
  }
  out = std::move(*st);
  return Ok();
}

}  // namespace

Result<sqlite::RunResult> Store::Exec(const Context& ctx, std::string_view sql,
                                      const Params& params) const {
  // Text parameters may point into temporaries of the caller's full
  // expression; they are bound (and copied) before this returns.
  MutexLock conn(conn_mu_);
  if (auto g = Guard(ctx, closed_); !g) return Err(g.error());
  sqlite::Stmt st;
  if (auto p = Prepare(db_, sql, params, st); !p) return Err(p.error());
  return st.Run();
}

Status Store::Query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& fn,
                    const Msgs& msgs) const {
  MutexLock conn(conn_mu_);
  if (auto g = Guard(ctx, closed_); !g) return Err(WrapIf(g.error(), msgs.query));
  sqlite::Stmt st;
  if (auto p = Prepare(db_, sql, params, st); !p) return Err(WrapIf(p.error(), msgs.query));
  for (;;) {
    auto row = st.Step();
    if (!row) return Err(WrapIf(row.error(), msgs.rows));
    if (!*row) return Ok();
    if (auto s = fn(st); !s) return Err(WrapIf(s.error(), msgs.scan));
  }
}

Result<bool> Store::QueryRow(const Context& ctx, std::string_view sql, const Params& params,
                             const RowFn& fn) const {
  MutexLock conn(conn_mu_);
  if (auto g = Guard(ctx, closed_); !g) return Err(g.error());
  sqlite::Stmt st;
  if (auto p = Prepare(db_, sql, params, st); !p) return Err(p.error());
  auto row = st.Step();
  if (!row) return Err(row.error());
  if (!*row) return false;
  if (auto s = fn(st); !s) return Err(s.error());
  return true;
}

Result<int64_t> Store::CountRows(const Context& ctx, std::string_view sql, const Params& params,
                                 const Msgs& msgs) const {
  int64_t n = 0;
  auto st = Query(
      ctx, sql, params,
      [&](const sqlite::Stmt& s) -> Status {
        n = s.ColumnInt64(0);
        return Ok();
      },
      msgs);
  if (!st) return Err(st.error());
  return n;
}

Result<json::Array> Store::QueryMaps(const Context& ctx, std::string_view sql, const Params& params,
                                     const Msgs& msgs) const {
  json::Array rows;
  std::vector<std::string> names;
  auto st = Query(
      ctx, sql, params,
      [&](const sqlite::Stmt& s) -> Status {
        if (names.empty()) {
          int n = s.ColumnCount();
          for (int i = 0; i < n; ++i) names.push_back(s.ColumnName(i));
        }
        json::Object row;
        for (size_t i = 0; i < names.size(); ++i) {
          row.insert_or_assign(names[i], ColumnValue(s, static_cast<int>(i)));
        }
        rows.emplace_back(std::move(row));
        return Ok();
      },
      msgs);
  if (!st) return Err(st.error());
  return rows;
}

// ---- Opening --------------------------------------------------------------

Status Store::ApplyPragmas(std::chrono::steady_clock::time_point open_give_up) {
  // What the opening waited already (reading the schema version of a file
  // another program holds) counts against the same busy timeout.
  auto left_ms = [&](std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  if (left_ms(open_give_up) < kBusyTimeoutMillis) {
    // A shorter wait is an improvement only; the pragmas below still run.
    IgnoreError(Exec(
        Context::Background(),
        fmt::format("PRAGMA busy_timeout={}", std::max<int64_t>(left_ms(open_give_up), 0)), {}));
  }
  for (std::string_view pragma : kPragmas) {
    // Switching a file to WAL needs it to itself for a moment, and SQLite
    // answers "database is locked" at once, without its busy wait, when
    // another program is opening the same file: try again, but within one
    // busy timeout in all, counted from the first try (a file another
    // program holds in rollback-journal mode makes the first try itself
    // wait the whole busy timeout).
    const auto give_up = std::min(open_give_up, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(kBusyTimeoutMillis));
    auto r = Exec(Context::Background(), pragma, {});
    bool shortened = false;
    while (!r && r.error().message().find("database is locked") != std::string::npos) {
      auto left = left_ms(give_up);
      if (left <= 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Only shortens the wait; the retried pragma reports what matters.
      IgnoreError(
          Exec(Context::Background(), fmt::format("PRAGMA busy_timeout={}", left - 20), {}));
      shortened = true;
      r = Exec(Context::Background(), pragma, {});
    }
    if (shortened) {
      // Restoring the usual wait cannot fail where setting it just worked.
      IgnoreError(Exec(Context::Background(),
                       fmt::format("PRAGMA busy_timeout={}", kBusyTimeoutMillis), {}));
    }
    if (!r) {
      return Err(Error::WithCause(
          fmt::format("knowledge: pragma {}: {}", Quote(pragma), r.error().message()), r.error()));
    }
  }
  return Ok();
}

Result<int64_t> Store::SchemaVersion() {
  int64_t v = 0;
  auto row = QueryRow(Context::Background(), "PRAGMA user_version", {},
                      [&](const sqlite::Stmt& s) -> Status {
                        v = s.ColumnInt64(0);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "knowledge: read schema version"));
  return v;
}

Status Store::Bootstrap(int64_t file_version) {
  const Context bg = Context::Background();
  // IMMEDIATE: the write lock is taken (or waited for) at once, so a second
  // process creating the same tables at the same moment waits here instead
  // of failing when its read of the schema turns into a write.
  if (auto r = Exec(bg, "BEGIN IMMEDIATE", {}); !r)
    return Err(Wrap(r.error(), "knowledge: begin bootstrap tx"));
  for (std::string_view ddl : kCreateStatements) {
    if (auto r = Exec(bg, ddl, {}); !r) {
      LogFailedRollback(Exec(bg, "ROLLBACK", {}), project_id_);
      return Err(Wrap(r.error(), "knowledge: bootstrap DDL"));
    }
  }
  if (auto r = Exec(bg, "COMMIT", {}); !r) {
    LogFailedRollback(Exec(bg, "ROLLBACK", {}), project_id_);
    return Err(Wrap(r.error(), "knowledge: commit bootstrap tx"));
  }
  // A file at the current schema has every column and index already.
  if (file_version < kSchemaVersion) {
    for (const MigrationGroup& group : Migrations()) {
      for (std::string_view stmt : group.statements) {
        // An existing column refuses its ADD COLUMN; the check below
        // finds any other failure.
        IgnoreError(Exec(bg, stmt, {}));
      }
    }
    if (auto st = PrepareQueueOrder(); !st) {
      return Err(Wrap(st.error(), "knowledge: prepare the queue's order and totals"));
    }
    bool complete = true;
    for (std::string_view check : kMigratedColumnsCheck) {
      if (!Exec(bg, check, {})) complete = false;
    }
    if (complete) {
      auto r = Exec(bg, fmt::format("PRAGMA user_version = {}", kSchemaVersion), {});
      if (!r) return Err(Wrap(r.error(), "knowledge: record schema version"));
    }
  }
  if (auto st = BackfillQueueTargetURLs(); !st) {
    return Err(Wrap(st.error(), "knowledge: backfill queue target_url"));
  }
  return Ok();
}

Status Store::PrepareQueueOrder() {
  const Context bg = Context::Background();
  // One transaction: no other writer adds an item between the counting and
  // the triggers that count from then on.
  if (auto r = Exec(bg, "BEGIN IMMEDIATE", {}); !r) return Err(r.error());
  auto fail = [&](Error e) -> Status {
    LogFailedRollback(Exec(bg, "ROLLBACK", {}), project_id_);
    return Err(std::move(e));
  };
  if (!Exec(bg, "SELECT breadth_rank FROM exploration_queue LIMIT 0", {})) {
    auto r = Exec(bg, "ALTER TABLE exploration_queue ADD COLUMN breadth_rank INTEGER", {});
    if (!r) return fail(r.error());
  }
  for (const std::string& stmt : QueueOrderStatements()) {
    if (auto r = Exec(bg, stmt, {}); !r) return fail(r.error());
  }
  if (auto r = Exec(bg, "COMMIT", {}); !r) return fail(r.error());
  return Ok();
}

namespace {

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

Status Store::InsertInitialSession(std::string_view goal) {
  MutexLock write(mu_);
  std::string now = NowText();
  auto r = Exec(Context::Background(),
                "INSERT INTO sessions (started_at, goal, status) VALUES (?, ?, 'active')",
                {std::string_view(now), goal});
  if (!r) return Err(Wrap(r.error(), "knowledge: insert initial session"));
  session_id_ = r->last_insert_id;
  return Ok();
}

void Store::CheckpointAfterOpening(const std::string& path) {
  // An upgrade leaves all it wrote in the log (about a hundred megabytes at
  // 100,000 pages): copying that into the file and syncing both takes about
  // a second that nobody needs to wait for. The log keeps every write safe
  // meanwhile, and this connection reads and writes beside the copying.
  std::error_code ec;
  const uintmax_t log_bytes = std::filesystem::file_size(path + "-wal", ec);
  MutexLock write(mu_);
  if (!ec && log_bytes >= kBackgroundCheckpointBytes && !checkpointer_.joinable()) {
    try {
      checkpointer_ = std::thread([path] {
        auto db = sqlite::Db::Open(path, {.create = false});
        // A checkpoint that fails or is cut short is redone by the next
        // one (every later commit tries): nothing is lost meanwhile.
        if (!db) return;
        IgnoreError(db->Exec("PRAGMA wal_checkpoint(PASSIVE)"));
        IgnoreError(db->Close());
      });
      return;
    } catch (const std::system_error&) {
      // No thread to spare: the copying is done here instead.
    }
  }
  // Redone by the next checkpoint when it fails.
  IgnoreError(Exec(Context::Background(), "PRAGMA wal_checkpoint(PASSIVE)", {}));
}

bool knowledge::internal::IsPlainComponent(std::string_view id) {
  if (id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string knowledge::internal::ProjectDir(std::string_view data_dir,
                                            std::string_view project_id) {
  return JoinPath({data_dir.empty() ? kDefaultDataDir : data_dir, "projects", project_id});
}

std::string knowledge::internal::ProjectFile(std::string_view data_dir,
                                             std::string_view project_id) {
  return JoinPath({knowledge::internal::ProjectDir(data_dir, project_id), kDBFileName});
}

Result<std::shared_ptr<Store>> Open(std::string_view data_dir, std::string_view project_id,
                                    std::string_view goal, std::string_view app_context_path,
                                    AppContext app_context, Clock& clock) {
  if (project_id.empty()) return Err("knowledge.Open: ProjectID is required");
  if (!knowledge::internal::IsPlainComponent(project_id)) {
    return Err(
        fmt::format("knowledge.Open: ProjectID {} is not a plain folder name", Quote(project_id)));
  }
  std::string dir = knowledge::internal::ProjectDir(data_dir, project_id);
  if (auto st = MakeDirs(dir, 0755); !st) {
    return Err(Error::WithCause(
        fmt::format("knowledge.Open: mkdir {}: {}", dir, st.error().message()), st.error()));
  }
  std::string path = knowledge::internal::ProjectFile(data_dir, project_id);
  auto db = sqlite::Db::Open(path, {.busy_timeout_ms = kBusyTimeoutMillis});
  if (!db) {
    return Err(Error::WithCause(
        fmt::format("knowledge.Open: sql.Open {}: {}", path, db.error().message()), db.error()));
  }

  if (app_context != nullptr && !app_context->is_object()) app_context = nullptr;
  bool read_file = app_context == nullptr && !app_context_path.empty();
  std::shared_ptr<Store> store(
      new Store(std::move(*db), std::string(project_id), std::move(app_context), clock));
  // From here on every failure closes the database (the store's destructor).
  // A file of a newer build is refused before anything is written to it.
  // (A file that cannot be read at all fails at the pragmas below, which
  // name the step.)
  auto newer = [&](int64_t v) {
    return Err(
        fmt::format("knowledge.Open: {} has schema version {}, newer than the version {} this "
                    "quorvalent-proxy knows; it was written by a newer quorvalent-proxy: update "
                    "quorvalent-proxy to open this project (the file is left unchanged)",
                    path, v, kSchemaVersion));
  };
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
  auto version = store->SchemaVersion();
  if (version && *version > kSchemaVersion) return newer(*version);
  if (auto st = store->ApplyPragmas(give_up); !st) return Err(st.error());
  if (!version) version = store->SchemaVersion();
  if (!version) return Err(version.error());
  if (*version > kSchemaVersion) return newer(*version);
  if (read_file) {
    auto ctx = ReadAppContextFile(std::string(app_context_path));
    if (!ctx) return Err(ctx.error());
    MutexLock l(store->app_ctx_mu_);
    store->app_ctx_ = std::move(*ctx);
  }
  // An upgrade touches every row of the large tables: a larger page cache
  // (which also keeps the sorts of its index builds in one buffer of
  // memory), and one checkpoint at the end instead of one each thousand
  // pages. Both are speed only: the upgrade is the same without them.
  // (temp_store=MEMORY would make those sorts allocate row by row.)
  IgnoreError(store->Exec(Context::Background(), "PRAGMA cache_size=-65536", {}));
  IgnoreError(store->Exec(Context::Background(), "PRAGMA wal_autocheckpoint=0", {}));
  struct RestoreAfterRepair {
    Store& s;
    ~RestoreAfterRepair() {
      // Speed settings again.
      IgnoreError(s.Exec(Context::Background(), "PRAGMA wal_autocheckpoint=1000", {}));
      s.CheckpointAfterOpening(path);
      IgnoreError(s.Exec(Context::Background(), "PRAGMA cache_size=-2000", {}));
    }
    const std::string& path;
  } restore{*store, path};
  if (auto st = store->RegisterBackfillFunctions(); !st) return Err(st.error());
  if (auto st = store->Bootstrap(*version); !st) return Err(st.error());
  if (auto st = store->BackfillElementFingerprints(); !st) return Err(st.error());
  AppContext published = store->AppCtx();
  std::string hint =
      published == nullptr ? std::string() : navscope::TargetURLFromAppContext(*published);
  if (auto st = store->BackfillPageCanonicalIdentity(hint); !st) {
    // Page identity is repaired again at every opening; until then the
    // project opens with the pages as they are.
    LogWarn("knowledge: page identity backfill incomplete, retried at the next opening",
            {{"project_id", std::string(project_id)}, {"err", st.error().message()}});
  } else if (auto st = store->BackfillFragmentRouteTemplates(); !st) {
    // Costs only the same-template lookups of those pages until the next
    // opening tries again.
    LogWarn("knowledge: route template backfill incomplete, retried at the next opening",
            {{"project_id", std::string(project_id)}, {"err", st.error().message()}});
  }
  if (auto st = store->InsertInitialSession(goal); !st) return Err(st.error());
  return store;
}

}  // namespace qv::knowledge
