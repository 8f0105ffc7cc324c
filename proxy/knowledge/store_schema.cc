// The tables of a project's file and the upgrade of an older file to them.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::LogFailedRollback;

namespace {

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
      // The requests of an action that the session's own policy refused: a
      // bug filed on such an action may describe the refusal, not the app.
      {{"ALTER TABLE actions ADD COLUMN refused_requests TEXT"}},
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
    "SELECT console_snapshot, network_snapshot, refused_requests FROM actions LIMIT 0",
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

}  // namespace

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
}  // namespace qv::knowledge
