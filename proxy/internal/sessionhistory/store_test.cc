#include "proxy/internal/sessionhistory/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/internal/sessionhistory/time_layout.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::sessionhistory {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-16 05:33:44 UTC plus `ms`.
SystemTime T(int64_t ms = 0) { return SystemTime(seconds(1797399224)) + milliseconds(ms); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_sessionhistory_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sessions.db";
  }
  void TearDown() override {
    for (auto& s : stores_) (void)s->Close();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<Store> OpenStore() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    stores_.push_back(*s);
    return *s;
  }

  // A connection of the test's own for looking at and planting rows.
  sqlite::Db Peek() {
    auto db = sqlite::Db::Open(path_);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }

  void Exec(std::string_view sql) {
    auto db = Peek();
    auto st = db.Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  std::vector<std::string> Columns(std::string_view table) {
    auto db = Peek();
    auto st = db.Prepare("PRAGMA table_info(" + std::string(table) + ")");
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    while (st && *st->Step()) out.push_back(st->ColumnText(1));
    return out;
  }

  // Which of the observation's ten annotation columns are NULL, in table
  // order, as "1"/"0" characters.
  std::string NullMask(int64_t rowid) {
    auto db = Peek();
    auto st = db.Prepare(
        "SELECT box_x IS NULL, box_y IS NULL, box_width IS NULL, box_height IS NULL, "
        "click_x IS NULL, click_y IS NULL, viewport_width IS NULL, viewport_height IS NULL, "
        "url_before IS NULL, url_after IS NULL FROM observations WHERE id = ?");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->BindAll({rowid}));
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    std::string mask;
    for (int i = 0; i < 10; ++i) mask += st->ColumnInt64(i) ? '1' : '0';
    return mask;
  }

  std::string Text(std::string_view sql) {
    auto db = Peek();
    auto st = db.Prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->IsNull(0) ? "NULL" : st->ColumnText(0);
  }

  Session MustGet(Store& s, std::string_view id) {
    auto got = s.Get(id);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got && got->has_value()) << id;
    return got && *got ? **got : Session{};
  }

  std::string dir_;
  std::string path_;
  std::vector<std::shared_ptr<Store>> stores_;
};

Observation Obs(std::string session, std::string selector) {
  Observation o;
  o.session_id = std::move(session);
  o.ts = T(7);
  o.tool = "chrome.click";
  o.selector = std::move(selector);
  o.outcome = "success";
  return o;
}

TEST_F(StoreTest, FreshFileHasTheSchemaAndReopens) {
  // Under the usual umask a file SQLite made itself would be world-readable.
  const mode_t old_mask = ::umask(022);
  auto s = OpenStore();
  ::umask(old_mask);
  ASSERT_TRUE(s);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Columns("sessions"),
            (std::vector<std::string>{"id", "started_at", "ended_at", "project_id", "step_count",
                                      "bug_count", "interaction_failures", "last_event_at",
                                      "end_reason"}));
  EXPECT_EQ(Columns("observations"),
            (std::vector<std::string>{"id", "session_id", "ts", "tool", "selector", "outcome",
                                      "failure_class", "box_x", "box_y", "box_width", "box_height",
                                      "click_x", "click_y", "viewport_width", "viewport_height",
                                      "url_before", "url_after"}));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                 "('idx_sessions_started_at', 'idx_observations_session_id')"),
            "2");
  ASSERT_TRUE(s->RecordStart("s1", "p", T()));
  ASSERT_TRUE(s->Close());
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(MustGet(*again, "s1").project_id, "p");
}

TEST_F(StoreTest, OpenFailuresAreWrapped) {
  {
    auto s = Store::Open(dir_ + "/missing/sessions.db");
    ASSERT_FALSE(s);
    const std::string msg = s.error().message();
    EXPECT_TRUE(msg.starts_with("open sqlite: ") || msg.starts_with("create schema: ")) << msg;
  }
  {
    std::ofstream(path_) << std::string(4096, 'x');
    auto s = Store::Open(path_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("create schema: ")) << s.error().message();
  }
}

// The layout of the file before the failure counter and the annotation
// columns existed, with rows in forms the earlier writer left.
constexpr std::string_view kLegacyDDL = R"sql(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  started_at DATETIME NOT NULL,
  ended_at DATETIME,
  project_id TEXT NOT NULL DEFAULT '',
  step_count INTEGER NOT NULL DEFAULT 0,
  bug_count INTEGER NOT NULL DEFAULT 0,
  last_event_at DATETIME
);
CREATE INDEX idx_sessions_started_at ON sessions(started_at DESC);
CREATE TABLE observations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  ts DATETIME NOT NULL,
  tool TEXT NOT NULL,
  selector TEXT NOT NULL,
  outcome TEXT NOT NULL,
  failure_class TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_observations_session_id ON observations(session_id);
INSERT INTO sessions VALUES
  ('old1', '2025-03-04 05:06:07.5 +0000 UTC', '2025-03-04T06:00:00Z', 'p1', 4, 1,
   '2025-03-04 05:59:00+00:00'),
  ('old2', '2025-03-05 08:00', NULL, 'p2', 0, 0, NULL);
INSERT INTO observations (session_id, ts, tool, selector, outcome, failure_class) VALUES
  ('old1', '2025-03-04 05:10:00 +0000 UTC', 'chrome.click', '#a', 'success', ''),
  ('old1', '2025-03-04', 'chrome.type', '#b', 'failure', 'stale_ref');
)sql";

TEST_F(StoreTest, LegacyFileGainsColumnsAndKeepsItsRows) {
  Exec(kLegacyDDL);
  auto s = OpenStore();
  ASSERT_TRUE(s);
  const std::vector<std::string> session_cols = Columns("sessions");
  EXPECT_EQ(std::vector<std::string>(session_cols.end() - 2, session_cols.end()),
            (std::vector<std::string>{"interaction_failures", "end_reason"}));
  const std::vector<std::string> obs_cols = Columns("observations");
  ASSERT_EQ(obs_cols.size(), 17u);
  EXPECT_EQ(
      std::vector<std::string>(obs_cols.begin() + 7, obs_cols.end()),
      (std::vector<std::string>{"box_x", "box_y", "box_width", "box_height", "click_x", "click_y",
                                "viewport_width", "viewport_height", "url_before", "url_after"}));

  Session old1 = MustGet(*s, "old1");
  EXPECT_EQ(old1.started_at, SystemTime(seconds(1741064767)) + milliseconds(500));
  ASSERT_TRUE(old1.ended_at);
  EXPECT_EQ(*old1.ended_at, SystemTime(seconds(1741068000)));
  ASSERT_TRUE(old1.last_event_at);
  EXPECT_EQ(*old1.last_event_at, SystemTime(seconds(1741067940)));
  EXPECT_EQ(old1.step_count, 4);
  EXPECT_EQ(old1.bug_count, 1);
  EXPECT_EQ(old1.interaction_failures, 0);
  EXPECT_EQ(old1.interactions_observed, 2);
  Session old2 = MustGet(*s, "old2");
  EXPECT_EQ(old2.started_at, SystemTime(seconds(1741161600)));
  EXPECT_FALSE(old2.ended_at);
  EXPECT_FALSE(old2.last_event_at);

  auto obs = s->ListObservations("old1", 0);
  ASSERT_TRUE(obs) << obs.error().message();
  ASSERT_EQ(obs->size(), 2u);
  EXPECT_EQ((*obs)[0].selector, "#b");
  EXPECT_EQ((*obs)[0].failure_class, "stale_ref");
  EXPECT_EQ((*obs)[0].ts, SystemTime(seconds(1741046400)));
  EXPECT_FALSE((*obs)[0].box);
  EXPECT_EQ((*obs)[1].selector, "#a");

  // The migrated file takes new rows in every column, and a second opening
  // adds nothing.
  ASSERT_TRUE(s->BumpInteractionFailure("old1", T()));
  Observation o = Obs("old1", "#c");
  o.box = ObservationBox{1, 2, 3, 4};
  o.url_after = "http://127.0.0.1/x";
  ASSERT_TRUE(s->RecordObservation(o));
  ASSERT_TRUE(s->Close());
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(Columns("observations"), obs_cols);
  EXPECT_EQ(Columns("sessions"), session_cols);
  EXPECT_EQ(MustGet(*again, "old1").interaction_failures, 1);
  auto latest = again->ListObservations("old1", 1);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0], o);
}

// Addresses are stored as the dashboard shows them: a history file sent for
// support holds no password, token or signed value of the sites visited. A
// file written before that has them masked in place when it is opened, and
// what it stored masked, or without a secret, is left as it was.
TEST_F(StoreTest, AddressesAreStoredMaskedAndOlderFilesAreMaskedAtOpen) {
  struct Case {
    const char* url;
    const char* stored;
  };
  const Case cases[] = {
      {"http://alice:NAVPASS-91@127.0.0.1:8080/app?access_token=NAVTOK-77&tab=2#id_token=FRAG-55",
       "http://***@127.0.0.1:8080/app?access_token=***&tab=***#id_token=***"},
      {"http://127.0.0.1/docs#section-2", "http://127.0.0.1/docs#section-2"},
      {"http://127.0.0.1/plain", "http://127.0.0.1/plain"},
  };
  // A file from before masking, with one row per address as it came.
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Close());
  }
  for (const Case& c : cases) {
    Exec(fmt::format(
        "INSERT INTO observations (session_id, ts, tool, selector, outcome, url_before, url_after) "
        "VALUES ('old', '2025-03-04 05:06:07', 'chrome.click', '#a', 'success', '{0}', '{0}')",
        c.url));
  }
  Exec("PRAGMA user_version = 0");

  auto s = OpenStore();
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    Observation o = Obs("new", "#b");
    o.url_before = c.url;
    o.url_after = c.url;
    ASSERT_TRUE(s->RecordObservation(o));
  }
  for (const char* session : {"old", "new"}) {
    auto db = Peek();
    auto st = db.Prepare(
        "SELECT url_before, url_after FROM observations WHERE session_id = ? ORDER BY id");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindAll({std::string_view(session)}));
    for (const Case& c : cases) {
      auto row = st->Step();
      ASSERT_TRUE(row && *row) << session;
      EXPECT_EQ(st->ColumnText(0), c.stored) << session << " " << c.url;
      EXPECT_EQ(st->ColumnText(1), c.stored) << session << " " << c.url;
    }
  }
  EXPECT_EQ(Text("PRAGMA user_version"), "1");
}

TEST_F(StoreTest, PartlyMigratedFileGetsOnlyTheMissingColumnsInOrder) {
  Exec(R"sql(
CREATE TABLE observations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, ts DATETIME NOT NULL,
  tool TEXT NOT NULL, selector TEXT NOT NULL, outcome TEXT NOT NULL,
  failure_class TEXT NOT NULL DEFAULT '', box_x REAL, box_y REAL, box_width REAL,
  box_height REAL, url_after TEXT);
INSERT INTO observations (session_id, ts, tool, selector, outcome, box_x, box_y, box_width,
  box_height, url_after) VALUES ('s', '2026-12-16 05:33:44 +0000 UTC', 'chrome.hover', '#h',
  'success', 1, 2, 3, 4, 'http://127.0.0.1/after');
)sql");
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(Columns("observations"),
            (std::vector<std::string>{"id", "session_id", "ts", "tool", "selector", "outcome",
                                      "failure_class", "box_x", "box_y", "box_width", "box_height",
                                      "url_after", "click_x", "click_y", "viewport_width",
                                      "viewport_height", "url_before"}));
  auto obs = s->ListObservations("s", 0);
  ASSERT_TRUE(obs);
  ASSERT_EQ(obs->size(), 1u);
  EXPECT_EQ((*obs)[0].box, (ObservationBox{1, 2, 3, 4}));
  EXPECT_EQ((*obs)[0].url_after, "http://127.0.0.1/after");
  EXPECT_EQ((*obs)[0].url_before, "");
}

TEST_F(StoreTest, RecordStartWritesAnOpenRowAndRestartResetsIt) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("s1", "proj", T(250)));
  EXPECT_EQ(Text("SELECT started_at FROM sessions WHERE id = 's1'"),
            "2026-12-16 05:33:44.25 +0000 UTC");
  Session got = MustGet(*s, "s1");
  EXPECT_EQ(got, (Session{.id = "s1",
                          .started_at = T(250),
                          .ended_at = std::nullopt,
                          .project_id = "proj",
                          .last_event_at = T(250)}));

  ASSERT_TRUE(s->BumpEvent("s1", T(1000), true, true));
  ASSERT_TRUE(s->BumpInteractionFailure("s1", T(2000)));
  ASSERT_TRUE(s->RecordObservation(Obs("s1", "#a")));
  ASSERT_TRUE(s->RecordEnd("s1", T(3000), 9, 2));

  // A second start of the same id: counters back at zero, open again, the
  // earlier observations still there and counted.
  ASSERT_TRUE(s->RecordStart("s1", "proj2", T(5000)));
  got = MustGet(*s, "s1");
  EXPECT_EQ(got, (Session{.id = "s1",
                          .started_at = T(5000),
                          .ended_at = std::nullopt,
                          .project_id = "proj2",
                          .interactions_observed = 1,
                          .last_event_at = T(5000)}));
}

TEST_F(StoreTest, CountersMoveOnlyOnTheirRow) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("s1", "p", T()));
  ASSERT_TRUE(s->RecordStart("other", "p", T()));
  struct Step {
    bool step, bug;
    int64_t want_steps, want_bugs;
  } steps[] = {{true, false, 1, 0}, {true, true, 2, 1}, {false, false, 2, 1}, {false, true, 2, 2}};
  int64_t ms = 0;
  for (const auto& c : steps) {
    ms += 100;
    ASSERT_TRUE(s->BumpEvent("s1", T(ms), c.step, c.bug));
    Session got = MustGet(*s, "s1");
    EXPECT_EQ(got.step_count, c.want_steps);
    EXPECT_EQ(got.bug_count, c.want_bugs);
    EXPECT_EQ(got.last_event_at, T(ms));
  }
  ASSERT_TRUE(s->BumpInteractionFailure("s1", T(900)));
  ASSERT_TRUE(s->BumpInteractionFailure("s1", T(950)));
  Session got = MustGet(*s, "s1");
  EXPECT_EQ(got.interaction_failures, 2);
  EXPECT_EQ(got.last_event_at, T(950));
  EXPECT_EQ(got.step_count, 2);

  // Unknown ids (and the empty id of events before any session start)
  // change nothing and are no error.
  ASSERT_TRUE(s->BumpEvent("nobody", T(1000), true, true));
  ASSERT_TRUE(s->BumpInteractionFailure("", T(1000)));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM sessions"), "2");
  EXPECT_EQ(MustGet(*s, "other"), (Session{.id = "other",
                                           .started_at = T(),
                                           .ended_at = std::nullopt,
                                           .project_id = "p",
                                           .last_event_at = T()}));
}

TEST_F(StoreTest, RecordEndSetsAbsoluteCountsOrSaysNoSuchSession) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("s1", "p", T()));
  ASSERT_TRUE(s->BumpEvent("s1", T(10), true, false));
  ASSERT_TRUE(s->RecordEnd("s1", T(500), 7, 3));
  Session got = MustGet(*s, "s1");
  EXPECT_EQ(got.ended_at, T(500));
  EXPECT_EQ(got.step_count, 7);
  EXPECT_EQ(got.bug_count, 3);
  EXPECT_EQ(got.last_event_at, T(10));

  auto st = s->RecordEnd("nobody", T(500), 1, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such session");
  EXPECT_TRUE(Is(st.error(), kErrNoSuchSession));
}

TEST_F(StoreTest, FinalizeEndsOnlyOpenSessions) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("ended", "p", T(0)));
  ASSERT_TRUE(s->RecordEnd("ended", T(100), 0, 0));
  ASSERT_TRUE(s->RecordStart("open1", "p", T(200)));
  ASSERT_TRUE(s->RecordStart("open2", "p", T(300)));
  ASSERT_TRUE(s->FinalizePrior(T(400)));
  EXPECT_EQ(MustGet(*s, "ended").ended_at, T(100));
  EXPECT_EQ(MustGet(*s, "open1").ended_at, T(400));
  EXPECT_EQ(MustGet(*s, "open2").ended_at, T(400));

  ASSERT_TRUE(s->RecordStart("open3", "p", T(500)));
  ASSERT_TRUE(s->FinalizeAll(T(600)));
  EXPECT_EQ(MustGet(*s, "open1").ended_at, T(400));
  EXPECT_EQ(MustGet(*s, "open3").ended_at, T(600));
  // Counters still move on an ended row.
  ASSERT_TRUE(s->BumpEvent("open3", T(700), true, false));
  EXPECT_EQ(MustGet(*s, "open3").step_count, 1);
}

// Rows a dead process left open end at their last event, marked
// interrupted; rows that ended stay as they were, and a new start of an
// interrupted id opens it afresh.
TEST_F(StoreTest, CloseInterruptedEndsOpenRowsAtTheirLastEvent) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("ended", "p", T(0)));
  ASSERT_TRUE(s->BumpEvent("ended", T(50), true, false));
  ASSERT_TRUE(s->RecordEnd("ended", T(100), 1, 0));
  ASSERT_TRUE(s->RecordStart("busy", "p", T(200)));
  ASSERT_TRUE(s->BumpEvent("busy", T(250), true, false));
  ASSERT_TRUE(s->BumpInteractionFailure("busy", T(275)));
  ASSERT_TRUE(s->RecordStart("quiet", "p", T(300)));
  // A row another version wrote without a last event.
  Exec("INSERT INTO sessions (id, started_at) VALUES ('bare', '2026-12-16 05:33:45 +0000 UTC')");

  auto closed = s->CloseInterrupted();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, 3);
  struct Want {
    const char* id;
    SystemTime ended_at;
    bool interrupted;
  };
  for (const Want& w : {Want{"ended", T(100), false}, Want{"busy", T(275), true},
                        Want{"quiet", T(300), true}, Want{"bare", T(1000), true}}) {
    SCOPED_TRACE(w.id);
    Session got = MustGet(*s, w.id);
    EXPECT_EQ(got.ended_at, w.ended_at);
    EXPECT_EQ(got.interrupted, w.interrupted);
  }
  EXPECT_EQ(MustGet(*s, "busy").interaction_failures, 1);
  auto again = s->CloseInterrupted();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);

  ASSERT_TRUE(s->RecordStart("busy", "p", T(400)));
  Session restarted = MustGet(*s, "busy");
  EXPECT_FALSE(restarted.ended_at);
  EXPECT_FALSE(restarted.interrupted);
  auto listed = s->ListRecent(0);
  ASSERT_TRUE(listed);
  for (const Session& row : *listed) {
    EXPECT_EQ(row.interrupted, row.id == "quiet" || row.id == "bare") << row.id;
  }
}

TEST_F(StoreTest, ObservationNullRules) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::optional<ObservationBox> box;
    double click_x, click_y;
    int64_t vw, vh;
    const char* before;
    const char* after;
    const char* want_nulls;  // box x y w h, click x y, viewport w h, urls
  } cases[] = {
      {"nothing reported", std::nullopt, 0, 0, 0, 0, "", "", "1111111111"},
      {"click on the left edge", std::nullopt, 0, 5, 0, 0, "", "", "1111001111"},
      {"viewport width only", std::nullopt, 0, 0, 1280, 0, "", "", "1111110011"},
      {"zero box is a measured box", ObservationBox{0, 0, 0, 0}, 0, 0, 0, 0, "", "", "0000111111"},
      {"url after only", std::nullopt, 0, 0, 0, 0, "", "http://127.0.0.1/b", "1111111110"},
      {"everything", ObservationBox{1.5, 2.5, 30, 40}, 16.25, 22.5, 1280, 720, "http://127.0.0.1/a",
       "http://127.0.0.1/b", "0000000000"},
  };
  int64_t rowid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observation o = Obs("s-null", c.name);
    o.box = c.box;
    o.click_x = c.click_x;
    o.click_y = c.click_y;
    o.viewport_width = c.vw;
    o.viewport_height = c.vh;
    o.url_before = c.before;
    o.url_after = c.after;
    o.outcome = c.box ? "success" : "failure";
    o.failure_class = c.box ? "" : "matched_0_elements";
    ASSERT_TRUE(s->RecordObservation(o));
    ++rowid;
    EXPECT_EQ(NullMask(rowid), c.want_nulls);
    auto back = s->ListObservations("s-null", 1);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], o);
  }
  EXPECT_EQ(Text("SELECT ts FROM observations WHERE id = 1"), "2026-12-16 05:33:44.007 +0000 UTC");

  // A box with a column missing is no box.
  Exec(
      "INSERT INTO observations (session_id, ts, tool, selector, outcome, box_x, box_y, "
      "box_width) VALUES ('s-three', '2026-12-16 05:33:44 +0000 UTC', 'chrome.click', '#t', "
      "'success', 1, 2, 3)");
  auto three = s->ListObservations("s-three", 0);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 1u);
  EXPECT_FALSE((*three)[0].box);
}

TEST_F(StoreTest, ObservationsNeedNoSessionRow) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordObservation(Obs("", "#before-any-session")));
  ASSERT_TRUE(s->RecordObservation(Obs("later", "#early")));
  ASSERT_TRUE(s->RecordStart("later", "p", T()));
  EXPECT_EQ(MustGet(*s, "later").interactions_observed, 1);
  auto none = s->ListObservations("", 0);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].selector, "#before-any-session");
  auto missing = s->Get("nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, ListingsOrderAndLimit) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // Sixty sessions started in shuffled order; several within one second.
  for (int i = 0; i < 60; ++i) {
    const int k = (i * 37) % 60;
    ASSERT_TRUE(s->RecordStart("s" + std::to_string(k), "p", T(k * 10)));
  }
  auto recent = s->ListRecent(0);
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(recent->size(), 50u);
  for (size_t i = 0; i < recent->size(); ++i) {
    EXPECT_EQ((*recent)[i].id, "s" + std::to_string(59 - i));
  }
  auto three = s->ListRecent(3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].id, "s57");

  for (int i = 0; i < 210; ++i) {
    ASSERT_TRUE(s->RecordObservation(Obs("s1", "#" + std::to_string(i))));
  }
  ASSERT_TRUE(s->RecordObservation(Obs("s2", "#other")));
  auto obs = s->ListObservations("s1", -1);
  ASSERT_TRUE(obs);
  ASSERT_EQ(obs->size(), 200u);
  EXPECT_EQ(obs->front().selector, "#209");
  EXPECT_EQ(obs->back().selector, "#10");
  auto few = s->ListObservations("s1", 2);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 2u);
  auto listed = s->ListRecent(100);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 60u);
  EXPECT_EQ((*listed)[58].id, "s1");
  // The whole second (no fraction in its text) sorts before its fractions.
  EXPECT_EQ((*listed)[59].id, "s0");
  EXPECT_EQ((*listed)[58].interactions_observed, 210);
  EXPECT_EQ((*listed)[57].interactions_observed, 1);
}

TEST_F(StoreTest, UnreadableTimeFailsTheRead) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  Exec("INSERT INTO sessions (id, started_at, last_event_at) VALUES ('bad', 'soon', NULL)");
  Exec(
      "INSERT INTO sessions (id, started_at, last_event_at) VALUES ('bad2', "
      "'2026-12-16 05:33:44 +0000 UTC', 'never')");
  Exec(
      "INSERT INTO observations (session_id, ts, tool, selector, outcome) VALUES "
      "('bad', 'later', 'chrome.click', '#x', 'success')");
  for (const char* id : {"bad", "bad2"}) {
    auto got = s->Get(id);
    ASSERT_FALSE(got) << id;
    EXPECT_NE(got.error().message().find("as a time"), std::string::npos);
  }
  EXPECT_FALSE(s->ListRecent(0));
  EXPECT_FALSE(s->ListObservations("bad", 0));
}

TEST_F(StoreTest, ClosedStoreAnswersClosed) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());
  std::vector<Status> results = {
      s->RecordStart("s", "p", T()),       s->BumpEvent("s", T(), true, false),
      s->BumpInteractionFailure("s", T()), s->RecordObservation(Obs("s", "#a")),
      s->RecordEnd("s", T(), 1, 1),        s->FinalizePrior(T()),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrClosed)) << r.error().message();
  }
  EXPECT_FALSE(s->Get("s"));
  EXPECT_FALSE(s->ListRecent(0));
  EXPECT_FALSE(s->ListObservations("s", 0));
}

// Closing while other threads are mid-operation: each call either completes
// or answers kErrClosed; none touches a closed connection.
TEST_F(StoreTest, CloseWhileInUse) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("live", "p", T()));
  std::atomic<int> unexpected{0};
  std::atomic<int> calls{0};
  std::vector<std::jthread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (true) {
        ++calls;
        Status st = Ok();
        if (r == 0) {
          st = s->RecordObservation(Obs("live", "#x"));
        } else if (auto got = s->Get("live"); !got) {
          st = Err(got.error());
        }
        if (!st) {
          if (!Is(st.error(), kErrClosed)) ++unexpected;
          return;
        }
      }
    });
  }
  while (calls.load() < 50) std::this_thread::yield();
  ASSERT_TRUE(s->Close());
  threads.clear();
  EXPECT_EQ(unexpected.load(), 0);
}

// One writer (the history sink) and four readers (the dashboard and the
// statistics tool) on their own threads: every write lands and no read
// fails, even though they meet on the file's locks.
TEST_F(StoreTest, OneWriterFourReadersLoseNothing) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordStart("live", "p", T()));
  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::atomic<int> read_errors{0};
  std::atomic<int> reads{0};
  std::vector<std::string> errors[4];
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int64_t last_seen = 0;
      while (!done.load()) {
        auto got = s->Get("live");
        auto recent = s->ListRecent(0);
        auto obs = s->ListObservations("live", 0);
        if (!got || !recent || !obs) {
          ++read_errors;
          if (errors[r].size() < 3) {
            errors[r].push_back(!got      ? got.error().message()
                                : !recent ? recent.error().message()
                                          : obs.error().message());
          }
          continue;
        }
        ++reads;
        // What a reader saw never goes backwards.
        const int64_t seen = (*got)->interactions_observed;
        if (seen < last_seen) ++read_errors;
        last_seen = seen;
      }
    });
  }
  int write_errors = 0;
  std::string first_write_error;
  for (int i = 0; i < kWrites; ++i) {
    Observation o = Obs("live", "#w" + std::to_string(i));
    o.url_before = "http://127.0.0.1/" + std::to_string(i);
    Status st = s->RecordObservation(o);
    Status bump = s->BumpEvent("live", T(i), true, i % 3 == 0);
    Status fail = s->BumpInteractionFailure("live", T(i));
    for (const Status* x : {&st, &bump, &fail}) {
      if (!*x) {
        if (write_errors++ == 0) first_write_error = x->error().message();
      }
    }
  }
  done = true;
  readers.clear();
  EXPECT_EQ(write_errors, 0) << first_write_error;
  EXPECT_EQ(read_errors.load(), 0) << (errors[0].empty() ? "" : errors[0][0]);
  EXPECT_GT(reads.load(), 0);
  Session got = MustGet(*s, "live");
  EXPECT_EQ(got.interactions_observed, kWrites);
  EXPECT_EQ(got.step_count, kWrites);
  EXPECT_EQ(got.bug_count, kWrites / 3);
  EXPECT_EQ(got.interaction_failures, kWrites);
}

}  // namespace
}  // namespace qv::sessionhistory
