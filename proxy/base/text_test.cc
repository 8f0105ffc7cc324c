#include "proxy/base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qv {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, GoEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"<&> '", R"("<&> '")"},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028\u2029", R"("\u200b\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatListTest, JoinsWithBlanks) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(FormatDurationTest, GoText) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {microseconds(1), "1µs"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(30), "30s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {nanoseconds(61'000'000'001), "1m1.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(24), "24h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {seconds(-2), "-2s"},
      {milliseconds(-1), "-1ms"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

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

TEST(AsciiCaseTest, LowerAndFold) {
  EXPECT_EQ(ToLowerASCII("HeLLo-ÄB"), "hello-Äb");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("Ä", "ä"));  // only ASCII letters fold
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 are not letters
}

TEST(TrimSpaceTest, AsciiAndUnicodeSpace) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00a0x\u2000\u200a\u3000", "x"},
      {"\u2028\u2029\u202f\u205f\u1680x", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},
      {" \xe2\x80 ", "\xe2\x80"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(IsSpaceRuneTest, EdgesOfTheSet) {
  for (char32_t r : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  // The information separators, NEL's neighbours, the Mongolian vowel
  // separator, zero-width space and the BOM are not white space.
  for (char32_t r : {U'\x08', U'\x0e', U'\x1c', U'\x1f', U'\u0084', U'\u0086', U'\u180e', U'\u1fff',
                     U'\u200b', U'\ufeff', U'\ufffd'}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
}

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
