/*
 * Checks TimeScale against unset, empty, in-range, below-one, malformed and too-large values, then
 * Scaled with a factor of 3.
 */
#include "proxy/testing/support/time_scale.h"

#include <gtest/gtest.h>

#include "proxy/testing/support/scoped_env.h"

namespace qv {
namespace {

TEST(TimeScaleTest, ReadsAFactorFromOneToFifty) {
  struct Case {
    const char* value;  // nullptr: unset
    double scale;
  };
  // " 4" and "4x" fail because the whole string must parse; "nan" parses but fails the scale >= 1
  // check; "1e9" is capped at 50.
  const Case cases[] = {
      {nullptr, 1}, {"", 1},     {"4", 4},   {"2.5", 2.5}, {"1", 1},
      {"0.5", 1},   {"0", 1},    {"-3", 1},  {"4x", 1},    {"four", 1},
      {"nan", 1},   {"1e9", 50}, {"50", 50}, {"51", 50},   {" 4", 1},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv env("QV_TIME_SCALE", c.value);
    EXPECT_EQ(TimeScale(), c.scale) << (c.value ? c.value : "(unset)");
  }
  testsupport::ScopedEnv env("QV_TIME_SCALE", "3");
  EXPECT_EQ(Scaled(std::chrono::milliseconds(500)), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace qv
