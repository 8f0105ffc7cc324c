#include "proxy/internal/historysink/sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy/lib/sqlite/sqlite.h"

namespace qv::historysink {
namespace {

using sessionhistory::Observation;
using sessionhistory::ObservationBox;
using sessionhistory::Session;
using sessionhistory::Store;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-16 05:33:44 UTC plus `ms`.
SystemTime T(int64_t ms = 0) { return SystemTime(seconds(1797399224)) + milliseconds(ms); }

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_historysink_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::Open(dir_ + "/sessions.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }

  Session MustGet(std::string_view id) {
    auto got = store_->Get(id);
    EXPECT_TRUE(got && got->has_value()) << id;
    return got && *got ? **got : Session{};
  }

  // Every row of both tables as text, to show that an event wrote nothing.
  std::string Dump() {
    auto db = sqlite::Db::Open(dir_ + "/sessions.db");
    EXPECT_TRUE(db);
    std::string out;
    for (const char* sql : {"SELECT * FROM sessions ORDER BY id", "SELECT * FROM observations"}) {
      auto st = db->Prepare(sql);
      EXPECT_TRUE(st);
      while (*st->Step()) {
        for (int i = 0; i < st->ColumnCount(); ++i) {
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
  FakeClock clock_{T(60'000)};
};

TEST_F(SinkTest, SessionStartEndsEveryOpenSessionAndOpensTheNewOne) {
  Sink sink(store_, clock_);
  sink.PublishSessionStart("a", "p1", T(0));
  // Two sessions open at once (as an earlier run may have left them).
  ASSERT_TRUE(store_->RecordStart("b", "p1", T(100)));
  sink.PublishSessionStart("c", "p2", T(1000));
  EXPECT_EQ(MustGet("a").ended_at, T(1000));
  EXPECT_EQ(MustGet("b").ended_at, T(1000));
  EXPECT_EQ(MustGet("c"), (Session{.id = "c",
                                   .started_at = T(1000),
                                   .ended_at = std::nullopt,
                                   .project_id = "p2",
                                   .last_event_at = T(1000)}));
}

TEST_F(SinkTest, RestartOfAnEndedSessionReopensItWithZeroCounters) {
  Sink sink(store_, clock_);
  sink.PublishSessionStart("a", "p1", T(0));
  sink.PublishAction("a", {.bug_detected = true, .ts = T(10)});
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
  Sink sink(store_, clock_);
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
  Sink sink(store_, clock_);
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishAction("s", {.bug_detected = true, .ts = T(100)});
  sink.PublishPage("s", {.url = "http://127.0.0.1/x", .title = "X"});
  Session s = MustGet("s");
  EXPECT_EQ(s.last_event_at, T(60'000));
  EXPECT_EQ(s.step_count, 1);
  EXPECT_EQ(s.bug_count, 1);
  EXPECT_EQ(s.interaction_failures, 0);
}

TEST_F(SinkTest, InteractionFailureCountsOnTheSessionRowOnly) {
  Sink sink(store_, clock_);
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishInteractionFailure(
      "s", {.tool = "chrome.click", .selector = "#x", .failure_class = "stale_ref", .ts = T(500)});
  Session s = MustGet("s");
  EXPECT_EQ(s.interaction_failures, 1);
  EXPECT_EQ(s.last_event_at, T(500));

  // Before the first session start events come under the empty id.
  const std::string before = Dump();
  sink.PublishInteractionFailure("", {.tool = "chrome.click", .failure_class = "other"});
  EXPECT_EQ(Dump(), before);
}

TEST_F(SinkTest, ObservedInteractionsBecomeRows) {
  Sink sink(store_, clock_);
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
  EXPECT_EQ(nulls, (std::vector<int64_t>{4, 0, 4}));
}

TEST_F(SinkTest, SessionEndSetsAbsoluteCounts) {
  Sink sink(store_, clock_);
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishSessionEnd("s", T(900), 12, 4);
  Session s = MustGet("s");
  EXPECT_EQ(s.ended_at, T(900));
  EXPECT_EQ(s.step_count, 12);
  EXPECT_EQ(s.bug_count, 4);
  // An unknown session's end is dropped, like every other failed write.
  sink.PublishSessionEnd("nobody", T(900), 1, 1);
  EXPECT_FALSE(*store_->Get("nobody"));
}

TEST_F(SinkTest, ScopeGuardrailAndScreenshotEventsWriteNothing) {
  Sink sink(store_, clock_);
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

TEST_F(SinkTest, WritesToAClosedStoreAreDropped) {
  Sink sink(store_, clock_);
  ASSERT_TRUE(store_->Close());
  // None of these may fail the publisher.
  sink.PublishSessionStart("s", "p", T(0));
  sink.PublishAction("s", {.ts = T(1)});
  sink.PublishPage("s", {});
  sink.PublishInteractionFailure("s", {});
  sink.PublishInteractionObserved("s", {});
  sink.PublishSessionEnd("s", T(2), 1, 1);
}

}  // namespace
}  // namespace qv::historysink
