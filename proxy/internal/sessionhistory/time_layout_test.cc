/*
 * Checks FormatTime and ParseTime against each other. For chosen instants it tests the exact
 * canonical text and that parsing it gives the same instant back. It also covers round trips for
 * fractions with trailing zeros, text order matching time order within one second, the older ISO
 * 8601 and offset forms, and texts that must be refused with the "cannot read" message. Every
 * instant is built by At from a fixed second plus a nanosecond count.
 */
#include "proxy/internal/sessionhistory/time_layout.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::sessionhistory {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-16 05:33:44 UTC plus `ns`.
SystemTime At(int64_t ns = 0, int64_t secs = 1797399224) {
  // A negative `ns` moves the instant before the given second, as At(-1, 0) does for the epoch.
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(ns)));
}

TEST(TimeLayoutTest, FormatsUTCWithTrimmedFraction) {
  struct Case {
    SystemTime t;
    const char* want;
  } cases[] = {
      {At(0), "2026-12-16 05:33:44 +0000 UTC"},
      {At(123'000'000), "2026-12-16 05:33:44.123 +0000 UTC"},
      {At(1), "2026-12-16 05:33:44.000000001 +0000 UTC"},
      {At(999'999'999), "2026-12-16 05:33:44.999999999 +0000 UTC"},
      {At(100'000'000), "2026-12-16 05:33:44.1 +0000 UTC"},
      {At(0, 0), "1970-01-01 00:00:00 +0000 UTC"},
      // Before 1970 the fraction still counts forward from the whole second.
      {At(-1, 0), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {At(0, 951782400), "2000-02-29 00:00:00 +0000 UTC"},
  };
  // Each case is checked in both directions, so a format that ParseTime cannot read back fails
  // here.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.want);
    auto back = ParseTime(c.want);
    // ASSERT ends the case before *back is read from a failed result.
    ASSERT_TRUE(back) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(TimeLayoutTest, RoundTripsEveryNanosecondPattern) {
  // The values cover several trim lengths: 10 formats as ".00000001", 120 as ".00000012" and 4'500
  // as ".0000045".
  for (int64_t ns : {0LL, 1LL, 10LL, 120LL, 4'500LL, 67'000'000LL, 123'456'789LL, 900'000'001LL}) {
    const SystemTime t = At(ns);
    auto back = ParseTime(FormatTime(t));
    ASSERT_TRUE(back) << FormatTime(t);
    EXPECT_EQ(*back, t) << FormatTime(t);
  }
}

TEST(TimeLayoutTest, TextOrderIsTimeOrder) {
  // Same second, different fractions, and the whole second itself.
  const SystemTime times[] = {At(0),           At(5),           At(90'000'000),   At(100'000'000),
                              At(120'000'000), At(999'999'999), At(1'000'000'000)};
  // Neighbours are compared as strings: "05:33:44 +0000" precedes "05:33:44.000000005", and ".09"
  // precedes ".1", which precedes ".12".
  for (size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(FormatTime(times[i - 1]), FormatTime(times[i]))
        << FormatTime(times[i - 1]) << " vs " << FormatTime(times[i]);
  }
}

TEST(TimeLayoutTest, ReadsOlderForms) {
  struct Case {
    const char* text;
    SystemTime want;
  } cases[] = {
      {"2026-12-16T05:33:44Z", At(0)},
      {"2026-12-16T05:33:44.5Z", At(500'000'000)},
      {"2026-12-16 05:33:44.123456789+00:00", At(123'456'789)},
      {"2026-12-16T07:33:44+02:00", At(0)},
      {"2026-12-16 03:33:44-0200", At(0)},
      {"2026-12-16 05:33:44", At(0)},
      {"2026-12-16T05:33:44.25", At(250'000'000)},
      {"2026-12-16 05:33", At(-44'000'000'000)},
      {"2026-12-16T05:33", At(-44'000'000'000)},
      {"2026-12-16", At(0, 1797379200)},
      {"2026-12-16 07:33:44.1 +0200 CEST", At(100'000'000)},
      {"2026-12-16 05:33:44.1 +0000 UTC m=+0.000123", At(100'000'000)},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-12-16 05:33:44.1234567899 +0000 UTC", At(123'456'789)},
  };
  // "2026-12-16 05:33" has no seconds, so it is 44 seconds before At(0). A bare date is At(0)
  // minus 5*3600 + 33*60 + 44 = 20024 seconds, which is 1797379200.
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    // Printing the parsed time in canonical form shows how far it missed.
    EXPECT_EQ(*t, c.want) << c.text << " read as " << FormatTime(*t);
  }
}

TEST(TimeLayoutTest, RefusesWhatIsNoTime) {
  // "2026-12-16 05:33:44 UTC" is refused because a zone name is accepted only after a numeric
  // offset.
  for (const char* text :
       {"", "yesterday", "2026-12", "2026-13-01", "2026-02-29", "2026-12-32", "2026-12-16 24:00:00",
        "2026-12-16 05:60", "2026-12-16 05:33:61", "2026-12-16 05:33:44.",
        "2026-12-16 05:33:44 +0000 UTC trailing", "2026-12-16 05:33:44 UTC", "2026-12-16X05:33",
        "2026-12-16 5:33", "1700000000",
        // Outside what a nanosecond time point holds.
        "0001-01-01 00:00:00 +0000 UTC", "9999-12-31 23:59:59 +0000 UTC"}) {
    auto t = ParseTime(text);
    // gtest evaluates the streamed message only when the expectation fails, that is when t holds a
    // value, so *t is read only then.
    EXPECT_FALSE(t) << text << " read as " << FormatTime(*t);
    if (!t) {
      // Every refusal in ParseTime goes through its one failure lambda, so each message carries
      // this phrase.
      EXPECT_NE(t.error().message().find("cannot read"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv::sessionhistory
