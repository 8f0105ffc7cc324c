/*
 * Drives a Sink against a real Store opened in a fresh temporary directory, with a FakeClock for
 * page times and a LineLog that records every line the sink logs. Reads go through Settle, which
 * waits for the writer via Sync, then query the store or a second sqlite connection. Dump renders
 * both tables so a test can show an event wrote nothing. The lock tests hold a write transaction
 * on that second connection with BEGIN IMMEDIATE, so the writer meets a busy file.
 */
#include "proxy/internal/historysink/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/base/thread.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::historysink {
namespace {

using sessionhistory::Observation;
using sessionhistory::ObservationBox;
using sessionhistory::Session;
using sessionhistory::Store;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The lines the sink logged.
class LineLog : public Logger {
 public:
  // One logged line, copied with its attributes so the tests can read them after the writer thread
  // logged them.
  struct Line {
    LogLevel level;
    std::string msg;
    LogAttrs attrs;
    // Returns the first matching attribute's string. A missing key and a non-string value such as
    // bug_detected both give the empty string.
    std::string Attr(std::string_view key) const {
      for (const auto& a : attrs) {
        if (a.key == key) return a.value.is_string() ? a.value.as_string() : "";
      }
      return "";
    }
  };
  // Every level is enabled, so nothing the sink logs is filtered out before Log.
  bool Enabled(LogLevel) const override { return true; }
  // Locked because the writer thread and the test thread both log.
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(msg), attrs});
  }
  // Returns a copy under the lock, so the caller can iterate while the writer keeps logging.
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// 2026-12-16 05:33:44 UTC plus `ms`.
SystemTime T(int64_t ms = 0) { return SystemTime(seconds(1797399224)) + milliseconds(ms); }

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_historysink_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so each test gets its own database file.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::Open(dir_ + "/sessions.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    // The sink goes first: its destructor joins the writer, which may still be using the store
    // closed on the next line.
    sink_.reset();
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }

  // A sink whose writes the fixture's reads wait for.
  Sink& NewSink(SinkOptions options = {}) {
    // Losses go to the fixture's log unless a test supplies its own. A second call replaces, and
    // so closes, the earlier sink.
    if (options.log == nullptr) options.log = log_;
    sink_ = std::make_unique<Sink>(store_, clock_, std::move(options));
    return *sink_;
  }
  // Lets the queued writes land before a read.
  void Settle() {
    if (sink_) {
      // A ten-second bound covers writes that wait out a released lock. ASSERT here only leaves
      // this helper, not the calling test.
      ASSERT_TRUE(sink_->Sync(std::chrono::seconds(10)));
    }
  }

  Session MustGet(std::string_view id) {
    Settle();
    auto got = store_->Get(id);
    // On a missing row the test fails but goes on with a default Session.
    EXPECT_TRUE(got && got->has_value()) << id;
    return got && *got ? **got : Session{};
  }

  // Every row of both tables as text, to show that an event wrote nothing.
  std::string Dump() {
    Settle();
    // A separate connection, so the read does not go through the Store under test.
    auto db = sqlite::Db::Open(dir_ + "/sessions.db");
    EXPECT_TRUE(db);
    std::string out;
    for (const char* sql : {"SELECT * FROM sessions ORDER BY id", "SELECT * FROM observations"}) {
      auto st = db->Prepare(sql);
      EXPECT_TRUE(st);
      while (*st->Step()) {
        for (int i = 0; i < st->ColumnCount(); ++i) {
          // NULL is spelled out and each column ends in '|', so a NULL and an empty string render
          // differently.
          out += st->IsNull(i) ? "NULL" : st->ColumnText(i);
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
  // Page events take their time from here, so PublishPage is expected to stamp T(60'000).
  FakeClock clock_{T(60'000)};
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  std::unique_ptr<Sink> sink_;
};

TEST_F(SinkTest, SessionStartEndsEveryOpenSessionAndOpensTheNewOne) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("a", "p1", T(0));
  // Settle lets a's row exist before b is inserted straight through the store, bypassing the sink.
  Settle();
  // Two sessions open at once (as an earlier run may have left them).
  ASSERT_TRUE(store_->RecordStart("b", "p1", T(100)));
  sink.PublishSessionStart("c", "p2", T(1000));
  EXPECT_EQ(MustGet("a").ended_at, T(1000));
  EXPECT_EQ(MustGet("b").ended_at, T(1000));
  // The new row's last event time is its start, with every other field at its default.
  EXPECT_EQ(MustGet("c"), (Session{.id = "c",
                                   .started_at = T(1000),
                                   .ended_at = std::nullopt,
                                   .project_id = "p2",
                                   .last_event_at = T(1000)}));
}

TEST_F(SinkTest, RestartOfAnEndedSessionReopensItWithZeroCounters) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("a", "p1", T(0));
  sink.PublishAction("a", {.bug_detected = true, .ts = T(10)});
  // b's start ends a at T(20). a's second start then ends b at T(30) and replaces a's row,
  // dropping the step and bug from T(10).
  sink.PublishSessionStart("b", "p1", T(20));
  sink.PublishSessionStart("a", "p1", T(30));
  Session a = MustGet("a");
  EXPECT_FALSE(a.ended_at);
  EXPECT_EQ(a.started_at, T(30));
  EXPECT_EQ(a.step_count, 0);
  EXPECT_EQ(a.bug_count, 0);
  EXPECT_EQ(MustGet("b").ended_at, T(30));
}

TEST_F(SinkTest, ActionsCountStepsAndBugs) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishAction("s", {.action_type = "click", .bug_detected = false, .ts = T(100)});
  Session s = MustGet("s");
  EXPECT_EQ(s.step_count, 1);
  EXPECT_EQ(s.bug_count, 0);
  EXPECT_EQ(s.last_event_at, T(100));
  sink.PublishAction("s", {.action_type = "type", .bug_detected = true, .ts = T(200)});
  s = MustGet("s");
  EXPECT_EQ(s.step_count, 2);
  EXPECT_EQ(s.bug_count, 1);
  EXPECT_EQ(s.last_event_at, T(200));
  // A bug filed on its own adds a bug and no step.
  sink.PublishBugReported("s", T(300));
  s = MustGet("s");
  EXPECT_EQ(s.step_count, 2);
  EXPECT_EQ(s.bug_count, 2);
  EXPECT_EQ(s.last_event_at, T(300));
}

TEST_F(SinkTest, PageMovesOnlyTheLastEventTimeToNow) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishAction("s", {.bug_detected = true, .ts = T(100)});
  sink.PublishPage("s", {.url = "http://127.0.0.1/x", .title = "X"});
  Session s = MustGet("s");
  // The page event carries no time, so the sink used the fake clock's T(60'000), later than the
  // action's T(100), and left the counters alone.
  EXPECT_EQ(s.last_event_at, T(60'000));
  EXPECT_EQ(s.step_count, 1);
  EXPECT_EQ(s.bug_count, 1);
  EXPECT_EQ(s.interaction_failures, 0);
}

TEST_F(SinkTest, InteractionFailureCountsOnTheSessionRowOnly) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishInteractionFailure(
      "s", {.tool = "chrome.click", .selector = "#x", .failure_class = "stale_ref", .ts = T(500)});
  Session s = MustGet("s");
  EXPECT_EQ(s.interaction_failures, 1);
  EXPECT_EQ(s.last_event_at, T(500));

  // Before the first session start events come under the empty id.
  const std::string before = Dump();
  // No row has the empty id, so the bump matches nothing and both tables stay as they were.
  sink.PublishInteractionFailure("", {.tool = "chrome.click", .failure_class = "other"});
  EXPECT_EQ(Dump(), before);
}

TEST_F(SinkTest, ObservedInteractionsBecomeRows) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  mcp::InteractionObservedEvent failure{.tool = "chrome.type",
                                        .selector = "aria-ref=e7",
                                        .outcome = "failure",
                                        .failure_class = "matched_0_elements",
                                        .ts = T(10)};
  sink.PublishInteractionObserved("s", failure);
  mcp::InteractionObservedEvent success{.tool = "chrome.click",
                                        .selector = "#go",
                                        .outcome = "success",
                                        .ts = T(20),
                                        .box = browser::ElementBox{10, 20, 30.5, 40},
                                        .click_x = 25,
                                        .click_y = 40,
                                        .viewport_width = 1280,
                                        .viewport_height = 720,
                                        .url_before = "http://127.0.0.1/a",
                                        .url_after = "http://127.0.0.1/b"};
  sink.PublishInteractionObserved("s", success);
  // Also with no session row: the row is written all the same.
  sink.PublishInteractionObserved("", failure);

  Settle();
  // Rows come back newest first, with the T(20) success before the T(10) failure. The orphan with
  // the empty id is listed separately.
  auto rows = store_->ListObservations("s", 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (Observation{.session_id = "s",
                                     .ts = T(20),
                                     .tool = "chrome.click",
                                     .selector = "#go",
                                     .outcome = "success",
                                     .failure_class = "",
                                     .box = ObservationBox{10, 20, 30.5, 40},
                                     .click_x = 25,
                                     .click_y = 40,
                                     .viewport_width = 1280,
                                     .viewport_height = 720,
                                     .url_before = "http://127.0.0.1/a",
                                     .url_after = "http://127.0.0.1/b"}));
  EXPECT_EQ((*rows)[1], (Observation{.session_id = "s",
                                     .ts = T(10),
                                     .tool = "chrome.type",
                                     .selector = "aria-ref=e7",
                                     .outcome = "failure",
                                     .failure_class = "matched_0_elements"}));
  // Only the two rows under s count; the orphan does not.
  EXPECT_EQ(MustGet("s").interactions_observed, 2);
  auto orphan = store_->ListObservations("", 0);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->size(), 1u);

  // The failure's box columns are NULL, the success's are all set.
  auto db = sqlite::Db::Open(dir_ + "/sessions.db");
  ASSERT_TRUE(db);
  auto st = db->Prepare(
      "SELECT (box_x IS NULL) + (box_y IS NULL) + (box_width IS NULL) + (box_height IS NULL) "
      "FROM observations ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<int64_t> nulls;
  while (*st->Step()) nulls.push_back(st->ColumnInt64(0));
  // In publish order: the failure, the success, then the orphan failure.
  EXPECT_EQ(nulls, (std::vector<int64_t>{4, 0, 4}));
}

TEST_F(SinkTest, SessionEndSetsAbsoluteCounts) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  // The end's 12 steps and 4 bugs replace the counters outright; the session had none from
  // actions.
  sink.PublishSessionEnd("s", T(900), 12, 4);
  Session s = MustGet("s");
  EXPECT_EQ(s.ended_at, T(900));
  EXPECT_EQ(s.step_count, 12);
  EXPECT_EQ(s.bug_count, 4);
  // An unknown session's end is dropped, like every other failed write.
  sink.PublishSessionEnd("nobody", T(900), 1, 1);
  // RecordEnd's no-such-session error is turned into success, so no row appears.
  EXPECT_FALSE(*store_->Get("nobody"));
}

TEST_F(SinkTest, ScopeGuardrailAndScreenshotEventsWriteNothing) {
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  const std::string before = Dump();
  sink.PublishNavScopeEvent("s", {.tool = "chrome.navigate",
                                  .url = "ftp://127.0.0.1/",
                                  .reason = "scheme",
                                  .blocked = true,
                                  .ts = T(5)});
  sink.PublishGuardrailEvent("s", {.tool = "chrome.navigate",
                                   .url = "http://127.0.0.1/admin",
                                   .pattern = "/admin",
                                   .ts = T(6)});
  sink.PublishScreenshot("s", std::string("\x89PNG", 4), "image/png");
  EXPECT_EQ(Dump(), before);
}

TEST_F(SinkTest, LostWritesAreLoggedWithWhatTheyHeld) {
  Sink& sink = NewSink({.max_queued = 1});
  // With the store closed, every apply fails with an error that is not busy, so each write is lost
  // at once rather than retried.
  ASSERT_TRUE(store_->Close());
  // None of these may fail the publisher; each loss says what it was.
  sink.PublishSessionStart("s", "p", T(0));
  // Syncing between publishes empties the one-slot queue, so the next write is lost to the closed
  // store, not to a full queue.
  ASSERT_TRUE(sink.Sync(std::chrono::seconds(10)));
  sink.PublishInteractionObserved("s", {.tool = "chrome.click", .selector = "#go", .ts = T(1)});
  ASSERT_TRUE(sink.Sync(std::chrono::seconds(10)));
  sink.Close(std::chrono::milliseconds(0));
  // Published after Close, so Enqueue loses it with the closing reason.
  sink.PublishAction("s", {.ts = T(2)});
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, LogLevel::kWarn);
    EXPECT_EQ(l.msg, "history: write lost");
    EXPECT_EQ(l.Attr("session_id"), "s");
  }
  EXPECT_EQ(lines[0].Attr("write"), "session_start");
  EXPECT_EQ(lines[0].Attr("project_id"), "p");
  EXPECT_EQ(lines[0].Attr("err"), "sessionhistory: store closed");
  EXPECT_EQ(lines[1].Attr("write"), "observation");
  EXPECT_EQ(lines[1].Attr("selector"), "#go");
  EXPECT_EQ(lines[2].Attr("write"), "action");
  EXPECT_EQ(lines[2].Attr("err"), "history writer stopped");
}

// A sink the system gave no writer thread costs its writes, each said in the
// log with why, and nothing else: publishing, syncing and closing go on.
TEST_F(SinkTest, WithoutAWriterThreadEveryWriteIsLostAndLogged) {
  // The constructor's StartThread is refused, so the sink has no writer.
  RefuseNextThreadStartsForTest(1);
  Sink& sink = NewSink();
  sink.PublishSessionStart("s", "p", T(0));
  // True at once: the lost write never entered published_, so there is nothing to wait for.
  EXPECT_TRUE(sink.Sync(std::chrono::seconds(10)));
  // Returns at once since writer_ never became joinable.
  sink.Close(std::chrono::seconds(1));
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "history: write lost");
  EXPECT_EQ(lines[0].Attr("write"), "session_start");
  EXPECT_THAT(lines[0].Attr("err"), ::testing::HasSubstr("start the history writer: the system "
                                                         "refused a new thread"));
  EXPECT_FALSE(*store_->Get("s"));
}

// Another program holds a write transaction on the file (a user inspecting
// it): publishes return without waiting for it, nothing is lost, and every
// write lands, in order, once the transaction ends.
TEST_F(SinkTest, WritesWaitOutAnotherProgramsLock) {
  Sink& sink = NewSink();
  auto other = sqlite::Db::Open(dir_ + "/sessions.db");
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock, so every apply from the sink meets a busy file until
  // COMMIT.
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));

  sink.PublishSessionStart("s", "p", T(0));
  for (int i = 0; i < 10; ++i) {
    sink.PublishInteractionObserved(
        "s", {.tool = "chrome.click", .selector = "#b" + std::to_string(i), .ts = T(10 + i)});
    sink.PublishAction("s", {.ts = T(10 + i)});
  }
  // Every publish returned while the lock is still held, so none of them
  // waited for it; the writer is still retrying the first write.
  EXPECT_FALSE(sink.Sync(std::chrono::milliseconds(0)));
  {
    auto during = other->Prepare("SELECT COUNT(*) FROM observations");
    ASSERT_TRUE(during);
    ASSERT_TRUE(*during->Step());
    // The first write has not landed, so the observations table is still empty.
    EXPECT_EQ(during->ColumnInt64(0), 0);
  }
  ASSERT_TRUE(other->Exec("COMMIT"));

  // MustGet's Settle waits up to ten seconds while the writer's pauses, capped at max_retry_pause,
  // wake it after the commit.
  Session s = MustGet("s");
  EXPECT_EQ(s.step_count, 10);
  EXPECT_EQ(s.interactions_observed, 10);
  // The last action, published at T(19), sets the last event time.
  EXPECT_EQ(s.last_event_at, T(19));
  auto rows = store_->ListObservations("s", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Latest written first: the order of publishing is kept.
    EXPECT_EQ((*rows)[9 - i].selector, "#b" + std::to_string(i));
  }
  // A lock that is released costs nothing, so no write was logged as lost.
  EXPECT_TRUE(log_->Lines().empty());
}

// A lock that outlasts the queue and the shutdown's bound: a write beyond the
// queue's room is lost at once, Close returns, and the writes it could not
// make are in the log, in order.
TEST_F(SinkTest, AFullQueueAndCloseGiveUpOnALock) {
  Sink& sink = NewSink({.max_queued = 2});
  auto other = sqlite::Db::Open(dir_ + "/sessions.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  // The start and the action fill the two slots. The writer keeps retrying the start, which stays
  // at the head.
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishAction("s", {.ts = T(1)});
  // Lost at once to the full queue, so its line comes before the two writes Close gives up on.
  sink.PublishPage("s", {});
  // The 100 ms wait ends with nothing done. stop_ then ends the writer's retrying, and the drain
  // logs both waiting writes in order.
  sink.Close(std::chrono::milliseconds(100));
  std::vector<std::string> lost;
  for (const auto& l : log_->Lines()) lost.push_back(l.Attr("write") + ": " + l.Attr("err"));
  EXPECT_EQ(lost, (std::vector<std::string>{
                      "page: history queue full",
                      "session_start: history writer stopped before the write could be made",
                      "action: history writer stopped before the write could be made"}));
  // Released only after the sink is closed, so the writer never saw the lock lift.
  ASSERT_TRUE(other->Exec("ROLLBACK"));
}

}  // namespace
}  // namespace qv::historysink
