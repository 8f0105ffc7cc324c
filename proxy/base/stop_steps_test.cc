#include "proxy/base/stop_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(StopStepsTest, RunsFirstStepThenNewestFirstAndEachStepOnce) {
  std::vector<std::string> ran;
  {
    StopSteps stops([&ran] { ran.push_back("cancel"); });
    stops.Add([&ran] { ran.push_back("broker"); });
    stops.Add([&ran] { ran.push_back("history"); });
    stops.Add([&ran] { ran.push_back("supervisor"); });
    stops.RunAll();
    EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "supervisor", "history", "broker"}));
    // A step added after the run is taken by the destructor, the earlier
    // ones are not run again.
    stops.Add([&ran] { ran.push_back("late"); });
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "supervisor", "history", "broker", "cancel",
                                           "late"}));
}

TEST(StopStepsTest, DestructorStopsWhatAFailedStartBuilt) {
  std::vector<std::string> ran;
  auto start = [&ran]() -> int {
    StopSteps stops;
    stops.Add([&ran] { ran.push_back("manager"); });
    stops.Add([&ran] { ran.push_back("broker"); });
    return 1;  // the next part failed to build
  };
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"broker", "manager"}));
}

}  // namespace
}  // namespace qv
