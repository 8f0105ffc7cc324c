#include "proxy/base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RealClockTest, SleepsOrEndsWithContext) {
  Clock& clock = RealClock();
  const SystemTime wall = clock.Now();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 1min);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.SleepOrDone(Context::Background(), 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 10ms);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(clock.SleepOrDone(ctx, 1h)) << "the cancel must cut the sleep short";
  t.join();
  EXPECT_FALSE(clock.SleepOrDone(ctx, 0ms)) << "an ended context never sleeps";
}

TEST(FakeClockTest, TimeMovesOnlyWhenTold) {
  const SystemTime start = SystemTime{} + 1000h;
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), start + 90s);
  clock.Set(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_TRUE(clock.SleepOrDone(Context::Background(), 0s));
}

TEST(FakeClockTest, SleeperWakesWhenTimeReachesItsEnd) {
  FakeClock clock(SystemTime{});
  auto done =
      std::async(std::launch::async, [&] { return clock.SleepOrDone(Context::Background(), 10s); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  EXPECT_THAT(clock.Wakeups(), ElementsAre(SystemTime{} + 10s)) << "woke before its time";
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout) << "woke before its time";
  clock.Advance(1s);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_THAT(clock.Wakeups(), IsEmpty());
}

TEST(FakeClockTest, SetPastTheEndWakesSleeper) {
  FakeClock clock(SystemTime{});
  auto done = std::async(std::launch::async,
                         [&] { return clock.SleepOrDone(Context::Background(), 1min); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Set(SystemTime{} + 2min);
  EXPECT_TRUE(done.get());
}

TEST(FakeClockTest, ContextEndWakesSleeper) {
  FakeClock clock(SystemTime{});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return clock.SleepOrDone(ctx, 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_FALSE(clock.SleepOrDone(ctx, 1s));
}

// Two sleepers of different lengths: each is listed until its own end, and
// a watcher sees every sleep begin and end without polling.
TEST(FakeClockTest, WakeupsListEverySleeperUntilItsEnd) {
  FakeClock clock(SystemTime{});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto long_sleep =
      std::async(std::launch::async, [&, ctx = ctx] { return clock.SleepOrDone(ctx, 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1, 1));
  auto short_sleep =
      std::async(std::launch::async, [&] { return clock.SleepOrDone(Context::Background(), 5s); });
  ASSERT_TRUE(clock.AwaitSleepers(2, 2));
  EXPECT_THAT(clock.Wakeups(), ElementsAre(SystemTime{} + 5s, SystemTime{} + 1h));

  clock.Advance(5s);
  EXPECT_TRUE(short_sleep.get());
  ASSERT_TRUE(clock.AwaitSleepers(1, 2));
  EXPECT_THAT(clock.Wakeups(), ElementsAre(SystemTime{} + 1h));
  cancel();
  EXPECT_FALSE(long_sleep.get());
  ASSERT_TRUE(clock.AwaitSleepers(0, 2));
  EXPECT_THAT(clock.Wakeups(), IsEmpty());
  // A wait for a sleep that never begins gives up after its timeout.
  EXPECT_FALSE(clock.AwaitSleepers(0, 3, 10ms));
}

}  // namespace
}  // namespace qv
