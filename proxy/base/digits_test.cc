#include "proxy/base/digits.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qv {
namespace {

TEST(TimeDigitsTest, FixedDigitsAndFraction) {
  int v = -1;
  EXPECT_TRUE(ParseFixedDigits("x2026-", 1, 4, v));
  EXPECT_EQ(v, 2026);
  // A failed read leaves the value alone, so a caller may treat an optional
  // field as absent.
  v = 7;
  EXPECT_FALSE(ParseFixedDigits("+051x", 3, 2, v));
  EXPECT_FALSE(ParseFixedDigits("12", 1, 2, v));  // past the end
  EXPECT_FALSE(ParseFixedDigits("12", 3, 0, v));
  EXPECT_EQ(v, 7);

  const struct {
    const char* in;
    size_t end;  // pos after the read; 0: no digits
    int64_t nanos;
  } cases[] = {
      {"5Z", 1, 500'000'000},
      {"123456789", 9, 123'456'789},
      {"1234567891+01:00", 10, 123'456'789},
      {"000000001", 9, 1},
      {"Z", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    int64_t nanos = -1;
    EXPECT_EQ(ParseFractionNanos(c.in, pos, nanos), c.end != 0) << c.in;
    EXPECT_EQ(pos, c.end) << c.in;
    EXPECT_EQ(nanos, c.end != 0 ? c.nanos : -1) << c.in;
  }
}

}  // namespace
}  // namespace qv
