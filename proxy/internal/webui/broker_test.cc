#include "proxy/internal/webui/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/json.h"
#include "proxy/base/rfc3339.h"

namespace qv::webui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

SystemTime T(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// A broker without its flush task: the test decides when a tick happens.
std::shared_ptr<Broker> ManualBroker(FakeClock* clock, BrokerOptions opts = {}) {
  opts.tick = std::chrono::milliseconds(0);
  opts.clock = clock;
  return NewBroker(opts);
}

std::vector<std::string> Drain(Subscription& sub) {
  std::vector<std::string> out;
  while (auto f = sub.Frames().TryPop()) out.push_back(*f);
  return out;
}

std::string TypeOf(const std::string& frame) {
  auto v = json::Parse(frame);
  if (!v || !v->Find("type")) return "?";
  return v->Find("type")->as_string();
}

std::vector<std::string> Types(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(TypeOf(f));
  return out;
}

ActionEvent Action(int64_t step, std::string type) {
  ActionEvent a;
  a.step = step;
  a.action_type = std::move(type);
  a.element_label = "Sign in";
  a.screenshot_after_url = "https://cdn.test/a.png";
  a.expected = "dashboard";
  a.actual = "error page";
  a.bug_detected = true;
  a.ts = T("2026-03-04T05:06:07.900Z");
  return a;
}

class BrokerTest : public ::testing::Test {
 protected:
  FakeClock clock_{T("2026-03-04T10:00:00Z")};
  std::shared_ptr<Broker> broker_ = ManualBroker(&clock_);
};

// Each kind's tick frame, byte for byte: keys, their order, time format.
TEST_F(BrokerTest, TickFramesCarryEveryKeyInOrder) {
  auto sub = broker_->Subscribe("s1");
  broker_->PublishSessionStart("s1", "p1", T("2026-03-04T09:59:58.5+02:00"));
  broker_->PublishAction("s1", Action(3, "click"));
  broker_->PublishPage("s1", {"https://app.test/a?x=<b>", "A & B"});
  broker_->PublishNavScopeEvent("s1", {"chrome.navigate", "https://evil.test/", "host", "app.test",
                                       true, "blocked", T("2026-03-04T10:00:01Z")});
  broker_->PublishGuardrailEvent("s1", {"chrome.click", "https://app.test/delete", "/delete", false,
                                        "warned", T("2026-03-04T10:00:02Z")});
  EXPECT_EQ(broker_->PublishScreenshot("s1", "png-bytes", "image/png"), 1);
  broker_->Flush();
  EXPECT_THAT(
      Drain(*sub),
      ElementsAre(
          R"({"type":"session_start","session_id":"s1","project_id":"p1","started_at":"2026-03-04T07:59:58Z"})",
          R"({"type":"action","session_id":"s1","step":3,"action_type":"click","element_label":"Sign in","screenshot_before_url":"","screenshot_after_url":"https://cdn.test/a.png","expected":"dashboard","actual":"error page","bug_detected":true,"ts":"2026-03-04T05:06:07Z"})",
          R"({"type":"page","session_id":"s1","url":"https://app.test/a?x=\u003cb\u003e","title":"A \u0026 B"})",
          R"({"type":"nav_scope","session_id":"s1","seq":1,"tool":"chrome.navigate","url":"https://evil.test/","reason":"host","target_host":"app.test","blocked":true,"detail":"blocked","ts":"2026-03-04T10:00:01Z"})",
          R"({"type":"guardrail","session_id":"s1","seq":2,"tool":"chrome.click","url":"https://app.test/delete","pattern":"/delete","blocked":false,"detail":"warned","ts":"2026-03-04T10:00:02Z"})",
          R"({"type":"screenshot","session_id":"s1","seq":1,"url":"/shot/s1/1","ts":"2026-03-04T10:00:00Z"})"));
  // Nothing changed since: the next tick sends nothing.
  broker_->Flush();
  EXPECT_THAT(Drain(*sub), IsEmpty());
}

// The addresses in the frames reach the dashboard without the secrets they
// carried: user information, query and fragment values.
TEST_F(BrokerTest, FramesShowAddressesWithoutTheirSecrets) {
  auto sub = broker_->Subscribe("s1");
  broker_->PublishPage("s1", {"https://alice:S3cr1@app.test/a?token=S3cr2#k=S3cr3", "A"});
  broker_->PublishNavScopeEvent(
      "s1", {"chrome.navigate", "HTTP:\\\\evil.test/cb?code=S3cr4", "host", "app.test", false,
             "allowed", T("2026-03-04T10:00:01Z")});
  broker_->PublishGuardrailEvent(
      "s1", {"chrome.click", "https://app.test/x?q=red shoes&t=S3cr5", "/x", true,
             "blocked at http://u:S3cr6@h/", T("2026-03-04T10:00:02Z")});
  broker_->Flush();
  const std::vector<std::string> frames = Drain(*sub);
  ASSERT_EQ(frames.size(), 3u);
  for (const std::string& f : frames) EXPECT_EQ(f.find("S3cr"), std::string::npos) << f;
  EXPECT_NE(frames[0].find(R"("url":"https://***@app.test/a?token=***#k=***")"), std::string::npos)
      << frames[0];
}

TEST_F(BrokerTest, ActionsWithinOneTickBecomeOneFrameWithTheLatest) {
  auto sub = broker_->Subscribe("s1");
  broker_->PublishAction("s1", Action(1, "click"));
  broker_->PublishAction("s1", Action(2, "type"));
  broker_->PublishAction("s1", Action(3, "hover"));
  broker_->Flush();
  auto frames = Drain(*sub);
  ASSERT_EQ(frames.size(), 1u);
  auto v = json::Parse(frames[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("step")->as_int(), 3);
  EXPECT_EQ(v->Find("action_type")->as_string(), "hover");
}

// A viewer who opens the page between two actions sees the whole last
// action and the latest safety decisions of both kinds, in the order they
// were made.
TEST_F(BrokerTest, SubscribeQueuesTheWholeActionAndTheRecentSafetyDecisions) {
  broker_->PublishSessionStart("s1", "p1", T("2026-03-04T09:00:00Z"));
  broker_->PublishAction("s1", Action(7, "click"));
  for (int i = 0; i < 12; ++i) {
    const SystemTime ts = T("2026-03-04T09:10:00Z") + std::chrono::seconds(i);
    if (i % 3 == 0) {
      broker_->PublishGuardrailEvent(
          "s1", {"chrome.click", "u" + std::to_string(i), "/p", true, "blocked", ts});
    } else {
      broker_->PublishNavScopeEvent(
          "s1", {"chrome.navigate", "u" + std::to_string(i), "host", "a.test", false, "w", ts});
    }
  }
  broker_->PublishScreenshot("s1", "img", "image/png");
  broker_->Flush();  // nobody watched: the history stays for the next viewer
  auto sub = broker_->Subscribe("s1");
  auto frames = Drain(*sub);
  ASSERT_EQ(frames.size(), 3 + kSafetyHistory);
  EXPECT_EQ(TypeOf(frames.front()), "session_start");
  EXPECT_EQ(
      frames[1],
      R"({"type":"action","session_id":"s1","step":7,"action_type":"click","element_label":"Sign in","screenshot_before_url":"","screenshot_after_url":"https://cdn.test/a.png","expected":"dashboard","actual":"error page","bug_detected":true,"ts":"2026-03-04T05:06:07Z"})");
  std::vector<std::string> urls;
  for (size_t i = 2; i < 2 + kSafetyHistory; ++i) {
    urls.push_back(json::Parse(frames[i])->Find("url")->as_string());
  }
  EXPECT_THAT(urls, ElementsAre("u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "u10", "u11"));
  EXPECT_EQ(TypeOf(frames.back()), "screenshot");
  EXPECT_LE(frames.size(), FrameQueue::kCapacity);
}

// Decisions are events: a tick sends each one made since the last tick, not
// only the latest of its kind.
TEST_F(BrokerTest, ATickSendsEverySafetyDecisionSinceTheLast) {
  auto sub = broker_->Subscribe("s1");
  broker_->PublishNavScopeEvent("s1", {"chrome.navigate", "a", "host", "", true, "", {}});
  broker_->PublishNavScopeEvent("s1", {"chrome.navigate", "b", "host", "", true, "", {}});
  broker_->PublishGuardrailEvent("s1", {"chrome.click", "c", "/p", false, "", {}});
  broker_->Flush();
  std::vector<std::string> seqs;
  for (const auto& f : Drain(*sub)) {
    auto v = json::Parse(f);
    seqs.push_back(v->Find("url")->as_string() + std::to_string(v->Find("seq")->as_int()));
  }
  EXPECT_THAT(seqs, ElementsAre("a1", "b2", "c3"));
  broker_->PublishGuardrailEvent("s1", {"chrome.click", "d", "/p", false, "", {}});
  broker_->Flush();
  auto next = Drain(*sub);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(json::Parse(next[0])->Find("seq")->as_int(), 4);
}

TEST_F(BrokerTest, SubscribingToASessionWithoutStateQueuesNothing) {
  broker_->PublishPage("other", {"https://a.test/", "A"});
  auto sub = broker_->Subscribe("s1");
  EXPECT_EQ(sub->Frames().Size(), 0u);
}

// Without a viewer a tick forgets every change but the screenshot, which the
// first viewer then gets in its snapshot and once more at its first tick.
TEST_F(BrokerTest, UnwatchedTickKeepsOnlyTheScreenshotMark) {
  broker_->PublishSessionStart("s1", "p1", T("2026-03-04T09:00:00Z"));
  broker_->PublishPage("s1", {"https://a.test/", "A"});
  broker_->PublishScreenshot("s1", "img", "image/png");
  broker_->Flush();
  auto sub = broker_->Subscribe("s1");
  EXPECT_THAT(Types(Drain(*sub)), ElementsAre("session_start", "page", "screenshot"));
  broker_->Flush();
  EXPECT_THAT(Types(Drain(*sub)), ElementsAre("screenshot"));
}

TEST_F(BrokerTest, AViewerThatNeverReadsLosesFramesAndOthersDoNot) {
  auto stuck = broker_->Subscribe("s1");
  auto reader = broker_->Subscribe("s1");
  int received = 0;
  for (int i = 1; i <= 20; ++i) {
    broker_->PublishAction("s1", Action(i, "click"));
    broker_->Flush();
    received += static_cast<int>(Drain(*reader).size());
  }
  EXPECT_EQ(received, 20);
  auto kept = Drain(*stuck);
  ASSERT_EQ(kept.size(), FrameQueue::kCapacity);
  // The oldest frames stay; the later ones were dropped.
  EXPECT_EQ(json::Parse(kept.back())->Find("step")->as_int(), 16);
}

TEST_F(BrokerTest, UnsubscribeStopsDeliveryAndIsIdempotent) {
  auto a = broker_->Subscribe("s1");
  auto b = broker_->Subscribe("s1");
  a->Unsubscribe();
  a->Unsubscribe();
  EXPECT_TRUE(a->Frames().Closed());
  EXPECT_EQ(broker_->Viewers("s1"), 1u);
  broker_->PublishPage("s1", {"https://a.test/", "A"});
  broker_->Flush();
  EXPECT_EQ(a->Frames().Size(), 0u);
  EXPECT_EQ(b->Frames().Size(), 1u);
}

TEST_F(BrokerTest, CloseClosesEveryQueueAndLaterCallsAreHarmless) {
  auto a = broker_->Subscribe("s1");
  auto b = broker_->Subscribe("s2");
  broker_->Close();
  EXPECT_TRUE(a->Frames().Closed());
  EXPECT_TRUE(b->Frames().Closed());
  a->Unsubscribe();  // already closed by the broker: nothing happens
  broker_->Close();
  // A viewer arriving after the close must not wait for frames forever.
  auto late = broker_->Subscribe("s1");
  EXPECT_TRUE(late->Frames().Closed());
  EXPECT_EQ(late->Frames().Pop(Context::Background()), std::nullopt);
}

TEST_F(BrokerTest, PopWakesOnFrameCloseAndContextEnd) {
  auto sub = broker_->Subscribe("s1");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  EXPECT_EQ(sub->Frames().Pop(ctx), std::nullopt);
  EXPECT_FALSE(sub->Frames().Closed());

  broker_->PublishPage("s1", {"u", "t"});
  broker_->Flush();
  EXPECT_TRUE(sub->Frames().Pop(Context::Background()).has_value());

  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    broker_->Close();
  });
  EXPECT_EQ(sub->Frames().Pop(Context::Background()), std::nullopt);
  EXPECT_TRUE(sub->Frames().Closed());
}

TEST(BrokerTicker, FlushTaskDeliversWithoutAManualFlush) {
  BrokerOptions opts;
  opts.tick = std::chrono::milliseconds(20);
  auto broker = NewBroker(opts);
  auto sub = broker->Subscribe("s1");
  broker->PublishPage("s1", {"https://a.test/", "A"});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto frame = sub->Frames().Pop(ctx);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(TypeOf(*frame), "page");
  broker->Close();
  EXPECT_TRUE(sub->Frames().Closed());
}

// ---- Screenshot store -----------------------------------------------------

TEST_F(BrokerTest, ScreenshotRingHoldsTwentyPerSessionAndNumbersKeepCounting) {
  for (int i = 1; i <= 20; ++i)
    broker_->PublishScreenshot("s1", "img" + std::to_string(i), "image/png");
  EXPECT_EQ(broker_->PublishScreenshot("s1", "img21", "image/png"), 21);
  EXPECT_FALSE(broker_->Screenshot("s1", 1).has_value());
  auto second = broker_->Screenshot("s1", 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, "img2");
  EXPECT_EQ(second->content_type, "image/png");
  EXPECT_EQ(second->etag.size(), 64u);
  EXPECT_EQ(broker_->Screenshot("s1", 21)->data, "img21");
  EXPECT_EQ(broker_->PublishScreenshot("s2", "x", "image/png"), 1);
  EXPECT_FALSE(broker_->Screenshot("s1", 22).has_value());
  EXPECT_FALSE(broker_->Screenshot("nobody", 1).has_value());
}

TEST(BrokerShots, ByteBudgetEvictsOldestAcrossSessionsButKeepsTheNewest) {
  FakeClock clock(T("2026-03-04T10:00:00Z"));
  BrokerOptions opts;
  opts.max_total_shot_bytes = 10;
  auto broker = ManualBroker(&clock, opts);
  broker->PublishScreenshot("a", std::string(4, 'a'), "image/png");  // a1
  broker->PublishScreenshot("b", std::string(4, 'b'), "image/png");  // b1
  broker->PublishScreenshot("a", std::string(4, 'c'), "image/png");  // a2: 12 > 10, a1 goes
  EXPECT_FALSE(broker->Screenshot("a", 1));
  EXPECT_TRUE(broker->Screenshot("b", 1));
  EXPECT_TRUE(broker->Screenshot("a", 2));
  // One image bigger than the whole budget: everything older goes, it stays.
  EXPECT_EQ(broker->PublishScreenshot("b", std::string(50, 'd'), "image/png"), 2);
  EXPECT_FALSE(broker->Screenshot("b", 1));
  EXPECT_FALSE(broker->Screenshot("a", 2));
  ASSERT_TRUE(broker->Screenshot("b", 2));
  EXPECT_EQ(broker->Screenshot("b", 2)->data.size(), 50u);
  // Numbers keep counting after evictions.
  EXPECT_EQ(broker->PublishScreenshot("a", "z", "image/png"), 3);
}

// An ended session's shots leave the store at once: no page can show them,
// and the room they took goes to the sessions that still run. A later
// viewer of the ended session is pointed at no shot; a session of the same
// id that comes back numbers on.
TEST(BrokerShots, AnEndedSessionsShotsLeaveMemory) {
  FakeClock clock(T("2026-03-04T10:00:00Z"));
  BrokerOptions opts;
  opts.max_total_shot_bytes = 12;
  auto broker = ManualBroker(&clock, opts);
  broker->PublishSessionStart("old", "p", T("2026-03-04T09:00:00Z"));
  broker->PublishScreenshot("old", std::string(4, 'o'), "image/png");   // old1
  broker->PublishScreenshot("old", std::string(4, 'o'), "image/png");   // old2
  broker->PublishScreenshot("live", std::string(4, 'l'), "image/png");  // live1
  broker->EndSession("old");
  EXPECT_FALSE(broker->Screenshot("old", 1));
  EXPECT_FALSE(broker->Screenshot("old", 2));
  // The freed bytes hold the live session's next two shots: nothing of it
  // is evicted.
  broker->PublishScreenshot("live", std::string(4, 'l'), "image/png");
  broker->PublishScreenshot("live", std::string(4, 'l'), "image/png");
  for (int64_t seq : {1, 2, 3}) EXPECT_TRUE(broker->Screenshot("live", seq)) << seq;

  auto sub = broker->Subscribe("old");
  std::vector<std::string> types;
  for (const std::string& f : Drain(*sub)) types.push_back(TypeOf(f));
  EXPECT_THAT(types, ElementsAre("session_start"));
  broker->Flush();
  for (const std::string& f : Drain(*sub)) EXPECT_NE(TypeOf(f), "screenshot") << f;
  EXPECT_EQ(broker->PublishScreenshot("old", "z", "image/png"), 3);
  broker->EndSession("never-seen");
}

}  // namespace
}  // namespace qv::webui
