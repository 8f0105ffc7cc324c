#include "proxy/base/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace qv {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

SystemTime FromUnix(int64_t secs, int64_t nanos = 0) {
  return SystemTime(seconds(secs) + nanoseconds(nanos));
}

TEST(RFC3339Test, Format) {
  EXPECT_EQ(FormatRFC3339(FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(1767323045, 999'999'999)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(-1, 500'000'000)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1767323045)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1767323045, 500'000'000)), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1767323045, 1)), "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1767323045, 120'000)), "2026-01-02T03:04:05.00012Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(-1, 250'000'000)), "1969-12-31T23:59:59.25Z");
}

TEST(RFC3339Test, Parse) {
  struct Case {
    const char* in;
    SystemTime want;
    const char* nano;  // FormatRFC3339Nano of the result
  } cases[] = {
      {"2026-01-02T03:04:05Z", FromUnix(1767323045), "2026-01-02T03:04:05Z"},
      {"2026-01-02t03:04:05z", FromUnix(1767323045), "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.5Z", FromUnix(1767323045, 500'000'000), "2026-01-02T03:04:05.5Z"},
      {"2026-01-02T03:04:05.123456789Z", FromUnix(1767323045, 123456789),
       "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05.1234567891Z", FromUnix(1767323045, 123456789),
       "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T05:04:05+02:00", FromUnix(1767323045), "2026-01-02T03:04:05Z"},
      {"2026-01-01T22:34:05.25-04:30", FromUnix(1767323045, 250'000'000),
       "2026-01-02T03:04:05.25Z"},
      {"2024-02-29T00:00:00Z", FromUnix(1709164800), "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.75Z", FromUnix(-1, 750'000'000), "1969-12-31T23:59:59.75Z"},
  };
  for (const Case& c : cases) {
    Result<SystemTime> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
  }
}

TEST(RFC3339Test, ParseRejects) {
  const char* cases[] = {
      "",
      "2026-01-02",
      "2026-01-02T03:04:05",
      "2026-13-02T03:04:05Z",
      "2026-00-02T03:04:05Z",
      "2026-02-29T03:04:05Z",
      "2026-04-31T03:04:05Z",
      "2026-01-02T24:00:00Z",
      "2026-01-02T03:60:05Z",
      "2026-01-02T03:04:60Z",
      "2026-01-02 03:04:05Z",
      "2026-01-02T03:04:05.Z",
      "2026-01-02T03:04:05+0200",
      "2026-01-02T03:04:05+24:00",
      "2026-01-02T03:04:05Z ",
      "+026-01-02T03:04:05Z",
      "0001-01-01T00:00:00Z",  // before what a system_clock time can hold
  };
  for (const char* c : cases) {
    Result<SystemTime> t = ParseRFC3339(c);
    EXPECT_FALSE(t.has_value()) << c;
    if (!t.has_value()) {
      EXPECT_NE(t.error().message().find("parsing time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv
