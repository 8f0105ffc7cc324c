/*
 * Table-driven checks of ParseDuration. One table of accepted texts is compared by nanosecond
 * count, and one of rejected texts by the exact error message. Together they cover signs,
 * fractions, mixed units, the int64 limits and the byte quoting of error texts.
 */
#include "proxy/lib/flag/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qv::flag {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseDurationTest, Accepts) {
  // Cases include bare fractions, components in any unit order, both int64 extremes, and fractions
  // longer than fit, whose extra digits are dropped before scaling.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // U+00B5
      {"12\xCE\xBCs", 12us},  // U+03BC
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"9223372036854775.807us", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"-9223372036854775.808us", nanoseconds(INT64_MIN)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& [in, want] : cases) {
    Result<nanoseconds> d = ParseDuration(in);
    // ASSERT ends the case before d is dereferenced, and shows the parser's message when parsing
    // fails.
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error().message();
    EXPECT_EQ(d->count(), want.count()) << in;
  }
}

TEST(ParseDurationTest, RejectsWithTexts) {
  // "s" and ".s" report invalid, not a missing unit, because a component must start with a digit
  // or dot. The literal split in two keeps the following letters from being read as more hex
  // digits of the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x2s", R"(time: unknown unit "x" in duration "1.5x2s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      // Two halves of the range that would wrap when added.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& [in, want] : cases) {
    Result<nanoseconds> d = ParseDuration(in);
    // The streamed count is evaluated only when the assertion fails, which is exactly when d holds
    // a value.
    ASSERT_FALSE(d.has_value()) << in << " gave " << d->count();
    // The whole message is compared, so the quoting of the input in error texts is checked as
    // well.
    EXPECT_EQ(d.error().message(), want) << in;
  }
}

}  // namespace
}  // namespace qv::flag
