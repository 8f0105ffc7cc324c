#include "proxy/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv {
namespace {

TEST(ThreadTest, StartsRunAndRefusalsAreErrorsNamingTheWork) {
  std::atomic<int> ran{0};
  Result<std::thread> t = StartThread("probe", [&] { ran++; });
  ASSERT_TRUE(t) << t.error().message();
  t->join();
  Result<std::jthread> j = StartJThread("probe", [&](std::stop_token) { ran++; });
  ASSERT_TRUE(j);
  j->join();
  EXPECT_EQ(ran.load(), 2);

  // A refused start runs nothing and says which work could not start.
  RefuseNextThreadStartsForTest(3);
  Result<std::thread> refused = StartThread("the page's script", [&] { ran++; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrThreadRefused));
  EXPECT_EQ(refused.error().message().rfind("start the page's script: the system refused", 0), 0u)
      << refused.error().message();
  EXPECT_FALSE(StartJThread("x", [] {}));
  Status detached = RunDetached("x", [&] { ran++; });
  EXPECT_FALSE(detached);
  EXPECT_EQ(ran.load(), 2);

  // The seam counts down: the next start is the system's again.
  Result<std::thread> again = StartThread("probe", [&] { ran++; });
  ASSERT_TRUE(again);
  again->join();
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace qv
