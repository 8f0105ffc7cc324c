// Opening: the file's schema, migrations of older files, backfills, the
// session row, the app context and the closed store.
#include "proxy/knowledge/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/first_schema_test_data.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

using Columns = std::vector<std::string>;

// The schema every file must end up with: the created columns, then those
// the migration groups add, in group order.
const std::map<std::string, Columns>& WantSchema() {
  static const std::map<std::string, Columns> schema = {
      {"sessions",
       {"id", "started_at", "ended_at", "goal", "status", "steps_taken", "token_estimate"}},
      {"pages",
       {"id", "url", "title", "screenshot_path", "first_seen", "last_visited", "visit_count",
        "ai_description", "confidence", "url_type", "url_pattern", "data_persistence",
        "canonical_url", "duplicate_of_page_id"}},
      {"elements",
       {"id", "page_id", "element_type", "label", "location", "ai_purpose", "state",
        "previous_state", "explored", "last_interaction", "confidence", "is_dynamic",
        "depends_on_data", "depends_on_elements", "data_source", "fingerprint", "sightings",
        "last_seen"}},
      {"actions",
       {"id",
        "session_id",
        "element_id",
        "action_type",
        "input_value",
        "timestamp",
        "expected_result",
        "actual_result",
        "screenshot_before",
        "screenshot_after",
        "page_before_id",
        "page_after_id",
        "console_errors",
        "bug_detected",
        "click_x",
        "click_y",
        "element_bbox",
        "viewport_width",
        "viewport_height",
        "console_snapshot",
        "network_snapshot",
        "refused_requests"}},
      {"element_dependencies",
       {"id", "source_element_id", "target_element_id", "dependency_type",
        "discovered_in_action_id", "ai_description"}},
      {"bugs",
       {"id", "action_id", "bug_type", "severity", "description", "reproduction_steps", "confirmed",
        "verification_status", "screenshot_before_url", "screenshot_after_url", "fingerprint",
        "duplicate_of", "console_snapshot", "network_snapshot"}},
      {"exploration_queue",
       {"id", "page_id", "element_id", "priority", "reason", "status", "completed_at",
        "completed_by_session_id", "completion_note", "target_url", "sightings", "last_seen",
        "completion_source", "breadth_rank"}},
      {"element_state_history",
       {"id", "element_id", "page_id", "previous_state", "new_state", "changed_at", "session_id"}},
  };
  // Callers iterate this map in key order, which is alphabetical by table name rather than the
  // order written above. Each table is checked on its own, so the iteration order does not affect
  // the result.
  return schema;
}

// A file as the first versions left it, with a few rows.
constexpr std::string_view kLegacyRows = R"sql(
INSERT INTO sessions (started_at, goal, status) VALUES ('2025-01-01T00:00:00Z', 'old', 'active');
INSERT INTO pages (url, first_seen, visit_count, url_pattern) VALUES
  ('https://Shop.test/cart/', '2025-01-01T00:00:00Z', 3, '/cart'),
  ('https://shop.test:443/cart', '2025-01-01T00:00:00Z', 1, '/cart'),
  ('/orders/12', '2025-01-01T00:00:00Z', 1, '/orders/{id}'),
  ('https://shop.test/orders/12', '2025-01-01T00:00:00Z', 1, '/orders/{id}'),
  ('  http://bad host/  ', '2025-01-01T00:00:00Z', 1, '/');
INSERT INTO elements (page_id, element_type, label, location) VALUES
  (1, 'Button', '  Save   Changes ', 'Header'),
  (2, 'link', NULL, NULL);
INSERT INTO actions (session_id, element_id, action_type, timestamp) VALUES
  (1, 1, 'click', '2025-01-01T00:00:01Z');
INSERT INTO bugs (action_id, bug_type, severity, description) VALUES
  (1, 'visual', 'minor', 'old bug');
INSERT INTO exploration_queue (page_id, element_id, priority, reason) VALUES
  (1, 1, 7, 'try the form at /settings/ next'),
  (1, NULL, 5, 'compare /a and /b'),
  (2, NULL, 5, NULL);
)sql";

Columns TableColumns(sqlite::Db& db, std::string_view table) {
  auto st = db.Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->BindText(1, table));
  Columns out;
  while (true) {
    auto row = st->Step();
    // Step yields either a failed result or a false value once the rows run out, and both end the
    // loop. A failed step therefore returns a shorter list, which then fails the caller's
    // comparison.
    if (!row || !*row) break;
    out.push_back(st->ColumnText(0));
  }
  return out;
}

// Only names starting with idx_ are collected, so indexes SQLite makes on its own are not counted.
// COALESCE turns an index whose sql is NULL into empty text, so ColumnText always reads a string.
std::map<std::string, std::string> Indexes(sqlite::Db& db) {
  auto st = db.Prepare(
      "SELECT name, COALESCE(sql, '') FROM sqlite_master WHERE type = 'index' AND name LIKE "
      "'idx_%' ORDER BY name");
  EXPECT_TRUE(st);
  std::map<std::string, std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row || !*row) break;
    out[st->ColumnText(0)] = st->ColumnText(1);
  }
  return out;
}

void ExpectCurrentSchema(sqlite::Db& db) {
  for (const auto& [table, cols] : WantSchema()) {
    EXPECT_EQ(TableColumns(db, table), cols) << table;
  }
  // knowledge_meta is checked on its own line because WantSchema does not list it.
  EXPECT_EQ(TableColumns(db, "knowledge_meta"), (Columns{"key", "value"}));
  auto version = db.Prepare("PRAGMA user_version");
  ASSERT_TRUE(version);
  ASSERT_TRUE(version->Step());
  EXPECT_EQ(version->ColumnInt64(0), kSchemaVersion);
  auto idx = Indexes(db);
  // 24 is the 21 indexes in the list below plus the 3 checked after the loop.
  ASSERT_EQ(idx.size(), 24u);
  for (const auto& [name, on] : std::map<std::string, std::string>{
           {"idx_pages_duplicate_of", "pages(duplicate_of_page_id)"},
           {"idx_pages_primary_pattern",
            "pages(url_pattern, last_visited) WHERE duplicate_of_page_id IS NULL"},
           {"idx_actions_page_before", "actions(page_before_id)"},
           {"idx_actions_page_after", "actions(page_after_id)"},
           {"idx_actions_element", "actions(element_id)"},
           {"idx_bugs_action", "bugs(action_id)"},
           {"idx_history_page", "element_state_history(page_id, id)"},
           {"idx_dependencies_source", "element_dependencies(source_element_id)"},
           {"idx_dependencies_target", "element_dependencies(target_element_id)"},
           {"idx_queue_pending_target",
            "exploration_queue(target_url) WHERE status = 'pending' AND element_id IS NULL"},
           {"idx_elements_unfingerprinted", "elements(id) WHERE fingerprint IS NULL"},
           {"idx_pages_canonical_lookup", "pages(canonical_url)"},
           {"idx_bugs_fingerprint", "bugs(fingerprint)"},
           {"idx_bugs_duplicate_of", "bugs(duplicate_of)"},
           {"idx_bugs_canonical_by_type", "bugs(bug_type, id) WHERE duplicate_of IS NULL"},
           {"idx_queue_status_priority", "exploration_queue(status, priority)"},
           {"idx_queue_element_id", "exploration_queue(element_id)"},
           {"idx_actions_session_id", "actions(session_id)"},
           {"idx_queue_page", "exploration_queue(page_id)"},
           {"idx_queue_depth_pending",
            "exploration_queue(status, (CASE WHEN element_id IS NOT NULL THEN 0 ELSE 1 END), "
            "priority DESC, id DESC)"},
           {"idx_queue_breadth_pending",
            "exploration_queue(status, breadth_rank, priority DESC, id DESC) WHERE breadth_rank "
            "IS NOT NULL"}}) {
    // This is a substring search on the stored CREATE INDEX text, so it verifies the columns and
    // any partial WHERE clause without matching the whole statement. A name that is missing is
    // inserted by operator[] as empty text, and the search in it fails.
    EXPECT_NE(idx[name].find(on), std::string::npos) << name << ": " << idx[name];
  }
  EXPECT_NE(idx["idx_elements_page_id"].find("elements(page_id)"), std::string::npos);
  EXPECT_NE(idx["idx_elements_page_fingerprint"].find("elements(page_id, fingerprint)"),
            std::string::npos);
  // The whole prefix is matched, so that both UNIQUE and the WHERE clause are proven. Only primary
  // pages need distinct canonical URLs; pages linked as duplicates may share one.
  EXPECT_NE(idx["idx_pages_canonical_url"].find(
                "UNIQUE INDEX idx_pages_canonical_url ON pages(canonical_url) WHERE "
                "duplicate_of_page_id IS NULL"),
            std::string::npos)
      << idx["idx_pages_canonical_url"];
}

TEST_F(StoreTest, FreshFileHasTheWholeSchemaAndOneActiveSession) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->ProjectID(), "p1");
  {
    // The inner scope closes this second connection before the store is used again.
    sqlite::Db db = Peek();
    ExpectCurrentSchema(db);
  }
  // The store switches the file to write-ahead logging when it opens it.
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
  auto sessions = Rows("SELECT * FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], std::to_string(store->SessionID()));
  // The start time comes from the fixture's fixed clock, not from wall time.
  EXPECT_EQ(sessions[0]["started_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(sessions[0]["goal"], "goal");
  EXPECT_EQ(sessions[0]["status"], "active");
  // Rows renders SQL NULL as the text "<null>".
  EXPECT_EQ(sessions[0]["ended_at"], "<null>");
  ASSERT_TRUE(store->Close());

  // Reopening changes no column and only adds a session row.
  auto again = OpenStore();
  ASSERT_NE(again, nullptr);
  {
    sqlite::Db db = Peek();
    ExpectCurrentSchema(db);
  }
  EXPECT_EQ(Count("sessions"), 2);
  // Each opening inserts a new session row, and here its id is one above the previous session's
  // id.
  EXPECT_EQ(again->SessionID(), store->SessionID() + 1);
}

TEST_F(StoreTest, EmptyGoalIsStoredAsEmptyText) {
  // The arguments are the data dir, project id, goal, app-context path, app context and clock.
  auto s = Open(dir_, "p1", "", "", nullptr, clock_);
  ASSERT_TRUE(s) << s.error().message();
  stores_.push_back(*s);
  // quote() separates the two cases: an empty string prints as '' and a NULL would print as NULL.
  EXPECT_EQ(Scalar("SELECT quote(goal) FROM sessions"), "''");
}

TEST_F(StoreTest, LegacyFileMigratesWithoutLosingARow) {
  // The project directory is made beforehand so that sqlite::Db::Open can create the file at
  // DBPath.
  std::filesystem::create_directories(dir_ + "/projects/p1");
  {
    auto db = sqlite::Db::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(testdata::kFirstSchema)) << db->ErrorText();
    ASSERT_TRUE(db->Exec(kLegacyRows)) << db->ErrorText();
  }
  // The target URL in the app context is what the relative page URL gets resolved against during
  // migration.
  auto store = OpenStore(MakeAppContext(R"({"target_url":"https://shop.test/"})"));
  ASSERT_NE(store, nullptr);
  {
    sqlite::Db db = Peek();
    ExpectCurrentSchema(db);
  }
  // Nothing lost; one session added.
  EXPECT_EQ(Count("pages"), 5);
  EXPECT_EQ(Count("elements"), 2);
  EXPECT_EQ(Count("actions"), 1);
  EXPECT_EQ(Count("bugs"), 1);
  EXPECT_EQ(Count("exploration_queue"), 3);
  EXPECT_EQ(Count("sessions"), 2);
  EXPECT_EQ(Scalar("SELECT description FROM bugs"), "old bug");

  // Every element fingerprinted (a NULL text counts as empty), new columns
  // with their defaults.
  auto els = Rows("SELECT id, fingerprint, sightings, last_seen FROM elements ORDER BY id");
  // The raw type, label and location stored in this row fingerprint like their lower-cased,
  // trimmed, space-collapsed forms.
  EXPECT_EQ(els[0]["fingerprint"], ComputeElementFingerprint("button", "save changes", "header"));
  // The NULL label and location are hashed as empty text.
  EXPECT_EQ(els[1]["fingerprint"], ComputeElementFingerprint("link", "", ""));
  EXPECT_EQ(els[0]["sightings"], "1");
  EXPECT_EQ(els[0]["last_seen"], "<null>");

  // Canonical URLs filled (relative ones against the target), the two
  // spellings of each page linked to the lower id before the unique index.
  auto pages = Rows("SELECT id, canonical_url, duplicate_of_page_id FROM pages ORDER BY id");
  ASSERT_EQ(pages.size(), 5u);
  // The host is lower-cased and the trailing slash dropped.
  EXPECT_EQ(pages[0]["canonical_url"], "https://shop.test/cart");
  EXPECT_EQ(pages[0]["duplicate_of_page_id"], "<null>");
  // The default port 443 is dropped for https, so page 2 gets the same canonical URL and is linked
  // to the lower id, 1.
  EXPECT_EQ(pages[1]["canonical_url"], "https://shop.test/cart");
  EXPECT_EQ(pages[1]["duplicate_of_page_id"], "1");
  // The relative path is resolved against the target URL from the app context.
  EXPECT_EQ(pages[2]["canonical_url"], "https://shop.test/orders/12");
  EXPECT_EQ(pages[2]["duplicate_of_page_id"], "<null>");
  EXPECT_EQ(pages[3]["duplicate_of_page_id"], "3");
  // The URL with a space in its host is not rejected; it is kept with its surrounding spaces
  // trimmed.
  EXPECT_EQ(pages[4]["canonical_url"], "http://bad host/");

  // Queue items: target path where the reason names exactly one; defaults.
  auto q = Rows(
      "SELECT target_url, status, sightings, completion_source FROM exploration_queue "
      "ORDER BY id");
  // The single path in the reason becomes the target, with its trailing slash dropped.
  EXPECT_EQ(q[0]["target_url"], "/settings");
  // This reason names two paths, so no target is set.
  EXPECT_EQ(q[1]["target_url"], "<null>");
  EXPECT_EQ(q[2]["target_url"], "<null>");
  EXPECT_EQ(q[0]["status"], "pending");
  EXPECT_EQ(q[0]["sightings"], "1");
  EXPECT_EQ(q[0]["completion_source"], "<null>");

  // A page identity read follows the link to the primary.
  auto info = store->GetPageInfo(ctx_, "", 2);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["id"], json::Value(1));
  EXPECT_EQ((*info)["element_count"], json::Value(2));
  ASSERT_TRUE(store->Close());

  // A second opening finds nothing left to repair.
  auto again = OpenStore();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Count("sessions"), 3);
  // The links to pages 2 and 4 survive the second opening unchanged.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pages WHERE duplicate_of_page_id IS NOT NULL"), "2");
}

// A wiki that routes by its fragment, as the first versions left it: one
// page per route, each with the route template cut before the "#", and
// queue items whose reasons name the routes.
TEST_F(StoreTest, AHashRoutedFileUpgradesKeepingEveryRouteApart) {
  std::filesystem::create_directories(dir_ + "/projects/p1");
  {
    auto db = sqlite::Db::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(testdata::kFirstSchema)) << db->ErrorText();
    ASSERT_TRUE(db->Exec(R"sql(
INSERT INTO sessions (started_at, goal, status) VALUES ('2025-01-01T00:00:00Z', 'old', 'active');
INSERT INTO pages (url, first_seen, visit_count, url_pattern) VALUES
  ('https://wiki.test/', '2025-01-01T00:00:00Z', 1, '/'),
  ('https://wiki.test/#Known%20Issue', '2025-01-01T00:00:00Z', 1, '/'),
  ('https://wiki.test/#/orders/12', '2025-01-01T00:00:00Z', 1, '/'),
  ('https://wiki.test/#Release%20Notes', '2025-01-01T00:00:00Z', 1, '/release-notes');
INSERT INTO exploration_queue (page_id, element_id, priority, reason) VALUES
  (1, NULL, 5, 'read /#Known%20Issue next'),
  (1, NULL, 5, 'then /#Release%20Notes.'),
  (1, NULL, 5, 'and the control panel at /#%24%3A%2FControlPanel');
)sql")) << db->ErrorText();
  }
  // No app context is given here; every URL in this file is absolute.
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // Every item kept, each with its own route.
  EXPECT_EQ(Rows("SELECT target_url FROM exploration_queue ORDER BY id"),
            (std::vector<std::map<std::string, std::string>>{
                {{"target_url", "/#Known%20Issue"}},
                {{"target_url", "/#Release%20Notes"}},
                {{"target_url", "/#%24%3A%2FControlPanel"}}}));
  // Templates made without the fragment now carry it; the one the agent
  // chose stays.
  EXPECT_EQ(Rows("SELECT url_pattern FROM pages ORDER BY id"),
            (std::vector<std::map<std::string, std::string>>{{{"url_pattern", "/"}},
                                                             {{"url_pattern", "/#known issue"}},
                                                             {{"url_pattern", "/#/orders/{id}"}},
                                                             {{"url_pattern", "/release-notes"}}}));
  // The same route queued again joins its item; the page identity and the
  // queue agree on where each route ends.
  auto again = store->QueueExploration(
      ctx_, {.page_id = 1, .reason = "again", .target_url = "https://wiki.test/#Known Issue"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->queue_id, 1);
  auto page = store->ResolvePageIDByURL(ctx_, "https://wiki.test/#Known Issue");
  ASSERT_TRUE(page);
  // Resolving the same spelling finds page 2, the page whose fragment the queue item names.
  EXPECT_EQ(*page, std::optional<int64_t>(2));
  // Another order under the same route template is found as its sibling.
  auto info = store->GetPageInfo(ctx_, "https://wiki.test/#/orders/31", 0);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["sibling_page_id"], json::Value(3));
  EXPECT_EQ((*info)["url_pattern"], json::Value("/#/orders/{id}"));
  ASSERT_TRUE(store->Close());

  // The next opening changes nothing more.
  auto reopened = OpenStore();
  ASSERT_NE(reopened, nullptr);
  // Still three items: the QueueExploration call above joined item 1.
  EXPECT_EQ(Count("exploration_queue"), 3);
  // The second opening does not overwrite a template that the first one kept.
  EXPECT_EQ(Scalar("SELECT url_pattern FROM pages WHERE id = 4"), "/release-notes");
}

TEST_F(StoreTest, RowsOfAnOlderWriterBesideTheCurrentIndexesAreRepaired) {
  auto store = OpenStore(MakeAppContext(R"({"target_url":"https://v.test"})"));
  ASSERT_NE(store, nullptr);
  // The home page becomes page 1 and gets its canonical URL from this writer.
  auto home = store->RegisterPage(ctx_, {.url = "https://v.test/home"});
  ASSERT_TRUE(home);
  ASSERT_TRUE(store->Close());
  {
    // What a version that knew none of the identity columns writes into the
    // file the current one made: its spelling of a known page, a new page
    // spelled twice, an element without fingerprint, a queue item without
    // target path; page 5 will refuse its repair once.
    sqlite::Db db = Peek();
    // These rows leave canonical_url, fingerprint and target_url NULL, as a writer unaware of
    // those columns would. The trigger makes any canonical_url update of page 5 abort.
    ASSERT_TRUE(
        db.Exec("INSERT INTO pages (url, first_seen, visit_count) VALUES "
                "('https://V.test/home/', '2020-01-01T00:00:00Z', 1), "
                "('https://v.test/new', '2020-01-01T00:00:00Z', 1), "
                "('/new/', '2020-01-01T00:00:00Z', 1), "
                "('https://v.test/stuck', '2020-01-01T00:00:00Z', 1);"
                "INSERT INTO elements (page_id, element_type, label) VALUES (1, 'button', 'Go');"
                "INSERT INTO exploration_queue (page_id, reason) VALUES (1, 'open /settings next');"
                "CREATE TRIGGER stuck BEFORE UPDATE OF canonical_url ON pages WHEN NEW.id = 5 "
                "BEGIN SELECT RAISE(ABORT, 'stuck'); END;"))
        << db.ErrorText();
  }
  // The first opening runs while the trigger still blocks page 5; the second runs after the
  // trigger is dropped.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    auto again = OpenStore(MakeAppContext(R"({"target_url":"https://v.test"})"));
    ASSERT_NE(again, nullptr);
    auto pages = Rows("SELECT id, canonical_url, duplicate_of_page_id FROM pages ORDER BY id");
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[1]["canonical_url"], "https://v.test/home");
    // An older spelling of a page the current writer made is linked to that page.
    EXPECT_EQ(pages[1]["duplicate_of_page_id"], "1");
    EXPECT_EQ(pages[2]["canonical_url"], "https://v.test/new");
    EXPECT_EQ(pages[2]["duplicate_of_page_id"], "<null>");
    EXPECT_EQ(pages[3]["canonical_url"], "https://v.test/new");
    EXPECT_EQ(pages[3]["duplicate_of_page_id"], "3");
    // Left for a later opening, and usable meanwhile.
    EXPECT_EQ(pages[4]["canonical_url"], opening == 1 ? "<null>" : "https://v.test/stuck");
    EXPECT_EQ(Scalar("SELECT fingerprint FROM elements"),
              ComputeElementFingerprint("button", "Go", ""));
    EXPECT_EQ(Scalar("SELECT target_url FROM exploration_queue"), "/settings");

    // Registering the older spelling again lands on the existing home page instead of creating a
    // new page.
    auto visit = again->RegisterPage(ctx_, {.url = "https://V.test/home/"});
    ASSERT_TRUE(visit) << visit.error().message();
    EXPECT_EQ(visit->page_id, home->page_id);
    // Page 5 can be registered even while its canonical URL is still missing.
    ASSERT_TRUE(again->RegisterPage(ctx_, {.url = "https://v.test/stuck"}));
    ASSERT_TRUE(again->Close());
    if (opening == 1) {
      // The temporary connection closes at the end of this statement.
      ASSERT_TRUE(Peek().Exec("DROP TRIGGER stuck"));
    }
  }
}

TEST_F(StoreTest, AFileOfANewerSchemaIsRefusedAndLeftAsItIs) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Close());
  {
    // What a newer build leaves: a higher version and a column this build
    // would never fill.
    sqlite::Db db = Peek();
    // This adds a column with a default and raises user_version one above kSchemaVersion.
    ASSERT_TRUE(
        db.Exec("ALTER TABLE actions ADD COLUMN trace_id TEXT NOT NULL DEFAULT 'x'; "
                "PRAGMA user_version = " +
                std::to_string(kSchemaVersion + 1)));
  }
  auto newer = Open(dir_, "p1", "goal", "", nullptr, clock_);
  ASSERT_FALSE(newer);
  // The message names the file path, both versions, and that the file is left unchanged.
  EXPECT_EQ(newer.error().message(),
            "knowledge.Open: " + DBPath() + " has schema version " +
                std::to_string(kSchemaVersion + 1) + ", newer than the version " +
                std::to_string(kSchemaVersion) +
                " this quorvalent-proxy knows; it was written by a newer quorvalent-proxy: update "
                "quorvalent-proxy to open this project (the file is left unchanged)");
  // No session row is added, so the refusal happens before anything is written.
  EXPECT_EQ(Count("sessions"), 1);
  // user_version is left as the newer writer set it.
  EXPECT_EQ(Scalar("PRAGMA user_version"), std::to_string(kSchemaVersion + 1));
}

TEST_F(StoreTest, ACutOffBackfillKeepsItsWorkAndTheNextOpeningFinishesIt) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Close());
  {
    // Elements an older writer left without fingerprints, more than one
    // backfill transaction holds, and a row that refuses its update once.
    sqlite::Db db = Peek();
    // 12000 elements are inserted without fingerprints. The trigger aborts the fingerprint update
    // of id 7000.
    ASSERT_TRUE(db.Exec(
        "INSERT INTO pages (url, first_seen) VALUES ('https://c.test/', '2020-01-01T00:00:00Z');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
        "INSERT INTO elements (page_id, element_type, label) SELECT 1, 'button', 'b' || i FROM n;"
        "CREATE TRIGGER cut BEFORE UPDATE OF fingerprint ON elements WHEN NEW.id = 7000 "
        "BEGIN SELECT RAISE(ABORT, 'cut off'); END;"))
        << db.ErrorText();
  }
  auto cut = Open(dir_, "p1", "goal", "", nullptr, clock_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "knowledge: backfill element fingerprint id=7000: cut off");
  // 12000 − 6999 = 5001 rows remain without a fingerprint. The work committed for ids below 7000
  // is kept after the failed opening.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM elements WHERE fingerprint IS NULL"), "5001");
  EXPECT_EQ(Scalar("SELECT MIN(id) FROM elements WHERE fingerprint IS NULL"), "7000");
  EXPECT_EQ(Scalar("SELECT fingerprint FROM elements WHERE id = 6999"),
            ComputeElementFingerprint("button", "b6999", ""));

  ASSERT_TRUE(Peek().Exec("DROP TRIGGER cut"));
  auto resumed = OpenStore();
  ASSERT_NE(resumed, nullptr);
  // With the trigger gone, the next opening fills in all the remaining rows.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM elements WHERE fingerprint IS NULL"), "0");
  EXPECT_EQ(Scalar("SELECT fingerprint FROM elements WHERE id = 12000"),
            ComputeElementFingerprint("button", "b12000", ""));
}

TEST_F(StoreTest, InvalidProjectIDsCreateNothing) {
  // An empty id is refused with its own message.
  auto empty = Open(dir_, "", "", "", nullptr, clock_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "knowledge.Open: ProjectID is required");
  // Each of these ids is refused: a path separator, a dot, two dots, an absolute path, and an
  // embedded NUL. The NUL survives because the string is built with an explicit length of 3.
  for (std::string id : {std::string("a/b"), std::string("."), std::string(".."),
                         std::string("/abs"), std::string("a\0b", 3)}) {
    auto s = Open(dir_, id, "", "", nullptr, clock_);
    ASSERT_FALSE(s) << id;
    EXPECT_NE(s.error().message().find("ProjectID"), std::string::npos) << s.error().message();
  }
  // A refused id creates no directories at all.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/projects"));
}

TEST_F(StoreTest, OpenFailuresNameTheirStep) {
  std::string file = dir_ + "/plain-file";
  // A regular file used as the data dir makes the creation of the project directory under it fail.
  std::ofstream(file) << "x";
  auto mkdir = Open(file, "p1", "", "", nullptr, clock_);
  ASSERT_FALSE(mkdir);
  EXPECT_TRUE(
      mkdir.error().message().starts_with("knowledge.Open: mkdir " + file + "/projects/p1: "))
      << mkdir.error().message();

  std::filesystem::create_directories(dir_ + "/projects/bad");
  // 4096 bytes of one letter do not start with a SQLite header, so the first statement run on the
  // file fails.
  std::ofstream(dir_ + "/projects/bad/scoutrix.db") << std::string(4096, 'z');
  auto corrupt = Open(dir_, "bad", "", "", nullptr, clock_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(),
            "knowledge: pragma \"PRAGMA journal_mode=WAL\": file is not a database");
}

TEST_F(StoreTest, EmptyDataDirMeansDotData) {
  std::string cwd = std::filesystem::current_path().string();
  // The working directory is restored before any ASSERT, so a failing opening cannot leave the
  // process in the temporary directory.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto s = Open("", "p9", "", "", nullptr, clock_);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(s) << s.error().message();
  stores_.push_back(*s);
  // An empty data dir resolves to "data" under the current directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/projects/p9/scoutrix.db"));
}

TEST_F(StoreTest, DataDirNamedLikeAURIIsAPlainFolder) {
  // The name contains "file:" and "?mode=memory", which look like SQLite URI syntax.
  std::string odd = dir_ + "/file:x?mode=memory";
  auto s = Open(odd, "p1", "", "", nullptr, clock_);
  ASSERT_TRUE(s) << s.error().message();
  stores_.push_back(*s);
  // The name is used as an ordinary folder, and a real database file is created on disk under it.
  EXPECT_TRUE(std::filesystem::exists(odd + "/projects/p1/scoutrix.db"));
}

TEST_F(StoreTest, AppContextSources) {
  std::string path = dir_ + "/ctx.json";
  // A given app context wins; the file is not even read.
  auto given = Open(dir_, "p1", "", dir_ + "/missing.json",
                    MakeAppContext(R"({"target_url":"https://a.test"})"), clock_);
  ASSERT_TRUE(given) << given.error().message();
  stores_.push_back(*given);
  EXPECT_EQ(Encode((*given)->GetAppContext(ctx_)), R"({"target_url":"https://a.test"})");

  // Neither: no app context, read as an empty map.
  auto none = Open(dir_, "p2", "", "", nullptr, clock_);
  ASSERT_TRUE(none);
  stores_.push_back(*none);
  EXPECT_EQ((*none)->AppCtx(), nullptr);
  // A store without an app context encodes it as an empty object.
  EXPECT_EQ(Encode((*none)->GetAppContext(ctx_)), "{}");

  // From the file, numbers read as reals.
  std::ofstream(path) << R"({"max_steps_per_session": 3, "target_url": "https://f.test"})";
  auto file = Open(dir_, "p3", "", path, nullptr, clock_);
  ASSERT_TRUE(file) << file.error().message();
  stores_.push_back(*file);
  AppContext app = (*file)->AppCtx();
  ASSERT_NE(app, nullptr);
  // JSON numbers from the file are parsed as doubles, even when they have no fraction.
  EXPECT_EQ(app->Find("max_steps_per_session")->kind(), json::Value::Kind::kDouble);
  EXPECT_EQ(MaxStepsFromAppContext(app.get()), 3);

  // A file holding null gives no app context rather than an error.
  std::ofstream(path, std::ios::trunc) << "null";
  auto null_file = Open(dir_, "p4", "", path, nullptr, clock_);
  ASSERT_TRUE(null_file);
  stores_.push_back(*null_file);
  EXPECT_EQ((*null_file)->AppCtx(), nullptr);

  auto missing = Open(dir_, "p5", "", dir_ + "/missing.json", nullptr, clock_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("knowledge.Open: read app-context-path " +
                                                    dir_ + "/missing.json: "))
      << missing.error().message();

  // A JSON array is valid JSON but not an object, so the opening fails with a parse error.
  std::ofstream(path, std::ios::trunc) << "[1, 2]";
  auto array = Open(dir_, "p6", "", path, nullptr, clock_);
  ASSERT_FALSE(array);
  EXPECT_TRUE(
      array.error().message().starts_with("knowledge.Open: parse app-context-path " + path + ": "))
      << array.error().message();

  // SetAppContext replaces the whole map; a non-object counts as none.
  (*none)->SetAppContext(MakeAppContext(R"({"a":1})"));
  EXPECT_EQ(Encode((*none)->GetAppContext(ctx_)), R"({"a":1})");
  (*none)->SetAppContext(MakeAppContext("[1]"));
  EXPECT_EQ((*none)->AppCtx(), nullptr);
}

TEST_F(StoreTest, FinalizeSessionOnlyOnce) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // The epoch plus 61.5 s is stored as 61 s after started_at: the fraction is dropped.
  ASSERT_TRUE(store->FinalizeSession(ctx_, TestEpoch() + std::chrono::milliseconds(61500)));
  // The second call succeeds but leaves the stored end time and status as they are.
  ASSERT_TRUE(store->FinalizeSession(ctx_, TestEpoch() + std::chrono::hours(5)));
  auto row = Rows("SELECT status, ended_at FROM sessions")[0];
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["ended_at"], "2026-01-02T03:05:06Z");
  auto info = store->GetSessionInfo(ctx_, 0);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["status"], json::Value("completed"));
}

TEST(MaxStepsTest, Table) {
  struct Case {
    std::string json;
    int64_t want;
  };
  // Fractions truncate toward zero (40.9 gives 40, 0.5 gives 0). Negative numbers, zero and
  // non-numbers give 0. Values beyond int64 clamp to its maximum; 18446744073709551615 is 2^64−1.
  const Case cases[] = {
      {R"({"max_steps_per_session": 40})", 40},
      {R"({"max_steps_per_session": 40.9})", 40},
      {R"({"max_steps_per_session": 0.5})", 0},
      {R"({"max_steps_per_session": -1})", 0},
      {R"({"max_steps_per_session": 0})", 0},
      {R"({"max_steps_per_session": "40"})", 0},
      {R"({"max_steps_per_session": true})", 0},
      {R"({"max_steps_per_session": null})", 0},
      {R"({"other": 5})", 0},
      {R"({"max_steps_per_session": 1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"max_steps_per_session": 18446744073709551615})", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    AppContext app = MakeAppContext(c.json);
    EXPECT_EQ(MaxStepsFromAppContext(app.get()), c.want) << c.json;
  }
  EXPECT_EQ(MaxStepsFromAppContext(nullptr), 0);
  // NaN and infinity cannot be written as JSON text, so they are built directly. Both give 0,
  // whereas the finite 1e300 clamps to the maximum.
  json::Object nan;
  nan["max_steps_per_session"] = std::nan("");
  json::Value nan_ctx(nan);
  EXPECT_EQ(MaxStepsFromAppContext(&nan_ctx), 0);
  json::Object inf;
  inf["max_steps_per_session"] = std::numeric_limits<double>::infinity();
  json::Value inf_ctx(inf);
  EXPECT_EQ(MaxStepsFromAppContext(&inf_ctx), 0);
}

TEST_F(StoreTest, ClosedStoreRefusesEveryOperation) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  auto page = store->RegisterPage(ctx_, {.url = "https://h.test/"});
  ASSERT_TRUE(page);
  ASSERT_TRUE(store->Close());
  // A second Close also succeeds.
  ASSERT_TRUE(store->Close());

  // The lambda checks both the message and that the error matches kErrStoreClosed through Is.
  auto closed = [](const auto& r) {
    return !r && r.error().message() == "knowledge: store closed" && Is(r.error(), kErrStoreClosed);
  };
  EXPECT_TRUE(closed(store->FinalizeSession(ctx_, TestEpoch())));
  EXPECT_TRUE(closed(store->RegisterPage(ctx_, {.url = "https://h.test/x"})));
  EXPECT_TRUE(closed(store->RegisterElements(ctx_, page->page_id, {{.element_type = "button"}})));
  EXPECT_TRUE(closed(store->RecordAction(ctx_, {.action_type = "click"})));
  EXPECT_TRUE(closed(store->UpdateElementState(ctx_, {.element_id = 1})));
  EXPECT_TRUE(
      closed(store->ReportBug(ctx_, {.action_id = 1, .bug_type = "visual", .severity = "minor"})));
  EXPECT_TRUE(closed(store->QueueExploration(ctx_, {.page_id = 1})));
  EXPECT_TRUE(closed(store->CompleteQueueItem(ctx_, {.queue_id = 1})));
  EXPECT_TRUE(closed(store->AutoCompleteQueueItemForElement(ctx_, 1)));
  EXPECT_TRUE(closed(store->RecordElementDependency(ctx_, {.dependency_type = "enables"})));
  EXPECT_TRUE(closed(store->UpdatePageDescription(ctx_, {.page_id = 1})));
  EXPECT_TRUE(closed(store->GetPageInfo(ctx_, "https://h.test/", 0)));
  EXPECT_TRUE(closed(store->GetUnexploredElements(ctx_, 1)));
  EXPECT_TRUE(closed(store->GetExplorationQueue(ctx_, 0, false, "")));
  EXPECT_TRUE(closed(store->GetKnownBugs(ctx_, "", false)));
  EXPECT_TRUE(closed(store->GetSessionInfo(ctx_, 0)));
  EXPECT_TRUE(closed(store->GetVisibilityChanges(ctx_, 0)));
  EXPECT_TRUE(closed(store->SearchElements(ctx_, "", "", 0)));
  EXPECT_TRUE(closed(store->GetActionHistory(ctx_, 0, 0, 0)));
  EXPECT_TRUE(closed(store->GetElementDependencies(ctx_, 1)));
  EXPECT_TRUE(closed(store->ResolvePageIDByURL(ctx_, "https://h.test/")));
  EXPECT_TRUE(closed(store->UntriedElementIDs(ctx_, 1, {1})));
  EXPECT_TRUE(closed(store->ElementStateChanges(ctx_, {1})));
  EXPECT_TRUE(closed(store->ElementLabel(ctx_, 1)));
  EXPECT_TRUE(closed(store->DisabledElementLabels(ctx_, {1})));
  EXPECT_TRUE(closed(store->EnabledElementLabels(ctx_, {1})));
  EXPECT_TRUE(closed(store->GetActionScreenshots(ctx_, 1)));
  EXPECT_TRUE(closed(store->ListRenderableActions(ctx_, 0)));
  EXPECT_TRUE(closed(store->CanonicalGroupPageIDs(ctx_, 1)));
  // What needs no database still answers.
  EXPECT_EQ(store->CanonicalizeURL("HTTPS://H.test/"), "https://h.test/");
  EXPECT_EQ(Encode(store->GetAppContext(ctx_)), "{}");
}

TEST_F(StoreTest, CancelledContextStopsAnOperation) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // The context is cancelled before RegisterPage is called.
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto r = store->RegisterPage(ctx, {.url = "https://h.test/"});
  ASSERT_FALSE(r);
  // The operation stops when its transaction begins, so nothing is written, as the zero page count
  // confirms.
  EXPECT_EQ(r.error().message(), "register_page begin: context canceled");
  EXPECT_EQ(Count("pages"), 0);
}

}  // namespace
}  // namespace qv::knowledge
