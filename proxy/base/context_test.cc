#include "proxy/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

void ExpectErr(const Context& ctx, const Sentinel& want) {
  ASSERT_TRUE(ctx.Done());
  std::optional<Error> err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, want)) << err->message();
  EXPECT_EQ(err->message(), want.text);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  bool ran = false;
  AfterFuncHandle h = bg.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(h.Stop()) << "a callback on Background never runs";
  EXPECT_FALSE(ran);
}

TEST(ContextTest, SentinelTexts) {
  EXPECT_STREQ(kCanceled.text, "context canceled");
  EXPECT_STREQ(kDeadlineExceeded.text, "context deadline exceeded");
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  ExpectErr(child, kCanceled);
  ExpectErr(grandchild, kCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_child();  // idempotent
  ExpectErr(child, kCanceled);

  cancel_parent();
  ExpectErr(parent, kCanceled);
  ExpectErr(sibling, kCanceled);

  // A child of an ended parent is born ended, with the parent's reason.
  auto [late, cancel_late] = Context::WithCancel(parent);
  ExpectErr(late, kCanceled);
  CancelFunc().operator()();  // an empty CancelFunc does nothing
}

TEST(ContextTest, ChildOfExpiredParentCarriesDeadlineExceeded) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), -1s);
  ExpectErr(parent, kDeadlineExceeded);
  auto [child, cancel_child] = Context::WithCancel(parent);
  ExpectErr(child, kDeadlineExceeded);
  cancel_child();
  ExpectErr(child, kDeadlineExceeded);  // a later cancel keeps the first reason
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  const auto now = Clock::now();
  auto [far, c1] = Context::WithDeadline(Context::Background(), now + 1h);
  auto [near, c2] = Context::WithDeadline(far, now + 1min);
  EXPECT_EQ(near.Deadline(), now + 1min);
  auto [later, c3] = Context::WithDeadline(near, now + 2h);
  EXPECT_EQ(later.Deadline(), now + 1min);
  auto [plain, c4] = Context::WithCancel(near);
  EXPECT_EQ(plain.Deadline(), now + 1min);
}

TEST(ContextTest, ParentDeadlineEndsChildWithLaterDeadline) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  // Nobody else holds the parent: the child alone must keep its deadline alive.
  { auto drop = std::move(parent); }
  { auto drop = std::move(cancel_parent); }
  child.Wait();
  ExpectErr(child, kDeadlineExceeded);
}

TEST(ContextTest, DeadlineWakesWaitOnWithoutPolling) {
  std::mutex mu;
  std::condition_variable cv;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::unique_lock<std::mutex> lock(mu);
  // The predicate never holds and nobody notifies cv: only the deadline can
  // end this wait.
  EXPECT_FALSE(ctx.WaitOn(cv, lock, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_GE(Clock::now(), *ctx.Deadline()) << "ended before its deadline";
  ExpectErr(ctx, kDeadlineExceeded);
}

TEST(ContextTest, WaitOnReturnsWhenPredicateHolds) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] {
    // Once the waiter holds its wake-up, it is asleep or about to be.
    while (internal::CallbackCountForTest(ctx) == 0) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(ctx.WaitOn(cv, lock, [&] { return ready; }));
  lock.unlock();
  t.join();
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(internal::CallbackCountForTest(ctx), 0u) << "the wait left its wake-up behind";
}

TEST(ContextTest, WaitOnAlreadyEndedContextDoesNotDeadlock) {
  std::mutex mu;
  std::condition_variable cv;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::unique_lock<std::mutex> lock(mu);
  // The wake-up callback runs inline and takes mu itself.
  EXPECT_FALSE(ctx.WaitOn(cv, lock, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  bool flag = true;
  EXPECT_TRUE(ctx.WaitOn(cv, lock, [&] { return flag; }));
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(ctx.WaitFor(0ms));
  ctx.Wait();
  ExpectErr(ctx, kCanceled);
  EXPECT_TRUE(ctx.WaitFor(1h)) << "an ended context returns at once";
  t.join();
}

TEST(ContextTest, AfterFuncRunsInRegistrationOrderOnCancellingThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  AfterFuncHandle h[3];
  for (int i = 0; i < 3; ++i) {
    h[i] = ctx.AfterFunc([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  EXPECT_TRUE(h[1].Stop());
  EXPECT_FALSE(h[1].Stop()) << "a second Stop has nothing left to stop";
  cancel();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(h[0].Stop()) << "already ran";
  cancel();
  EXPECT_EQ(order.size(), 2u) << "callbacks run once";
}

TEST(ContextTest, AfterFuncOnEndedContextRunsInline) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  AfterFuncHandle h = ctx.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(ran) << "ran before AfterFunc returned";
  EXPECT_FALSE(h.Stop());
}

TEST(ContextTest, AfterFuncRunsOnTimerThreadAtDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::promise<std::thread::id> ran_on;
  ctx.AfterFunc([&] { ran_on.set_value(std::this_thread::get_id()); });
  auto fut = ran_on.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  ExpectErr(ctx, kDeadlineExceeded);
}

TEST(ContextTest, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  AfterFuncHandle h = ctx.AfterFunc([&] {
    started.set_value();
    release_f.wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread canceller([&cancel] { cancel(); });
  started.get_future().wait();
  std::atomic<bool> stop_returned{false};
  bool stop_result = true;
  std::thread stopper([&] {
    stop_result = h.Stop();
    stop_returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop_returned) << "Stop returned while the callback was still running";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished) << "Stop returned before the callback finished";
  EXPECT_FALSE(stop_result);
  canceller.join();
}

TEST(ContextTest, StopFromInsideOwnCallbackDoesNotWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  AfterFuncHandle h;
  bool inner = true;
  h = ctx.AfterFunc([&] { inner = h.Stop(); });
  cancel();
  EXPECT_FALSE(inner);
}

TEST(ContextTest, CallbackMayDropTheCancelFuncBeingRun) {
  struct Holder {
    CancelFunc cancel;
  };
  auto holder = std::make_unique<Holder>();
  bool ran = false;
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    holder->cancel = cancel;
    ctx.AfterFunc([&] {
      holder->cancel();  // re-entrant: a no-op
      holder.reset();    // frees the CancelFunc whose call runs this
      ran = true;
    });
  }
  // The holder is the last owner of the context now.
  holder->cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(holder, nullptr);
}

TEST(ContextTest, EndedAndDroppedChildrenLeaveNothingBehind) {
  const size_t base = internal::PendingDeadlinesForTest();
  // One timeout per call on Background, as a server does per request.
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    if (i % 2 == 0) cancel();  // the other half is dropped without a cancel
  }
  EXPECT_EQ(internal::PendingDeadlinesForTest(), base);

  // The same under a long-lived parent that keeps a child list.
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(parent, 1h);
    auto [leaf, cancel_leaf] = Context::WithCancel(ctx);
    if (i % 2 == 0) cancel();
  }
  EXPECT_EQ(internal::ChildCountForTest(parent), 0u);
  EXPECT_EQ(internal::PendingDeadlinesForTest(), base);

  auto [kept, cancel_kept] = Context::WithCancel(parent);
  EXPECT_EQ(internal::ChildCountForTest(parent), 1u);
  cancel_kept();
  EXPECT_EQ(internal::ChildCountForTest(parent), 0u);
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ContextDroppedBeforeItsDeadlineFires) {
  const size_t base = internal::PendingDeadlinesForTest();
  bool ran = false;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
    ctx.AfterFunc([&] { ran = true; });
  }
  EXPECT_EQ(internal::PendingDeadlinesForTest(), base);
  // A later deadline still fires after the dropped one would have.
  auto [other, cancel_other] = Context::WithTimeout(Context::Background(), 40ms);
  other.Wait();
  EXPECT_FALSE(ran) << "a dropped context never runs its callbacks";
}

TEST(ContextTest, ManyConcurrentDeadlinesAllFire) {
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  // Registered out of order; the timer keeps them sorted.
  for (int i = 0; i < 50; ++i) {
    ctxs.push_back(
        Context::WithTimeout(Context::Background(), std::chrono::milliseconds((i * 7) % 50)));
  }
  for (auto& [ctx, cancel] : ctxs) {
    ctx.Wait();
    ExpectErr(ctx, kDeadlineExceeded);
  }
}

}  // namespace
}  // namespace qv
