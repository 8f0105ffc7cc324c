/*
 * Checks the UTF-8 helpers from proxy/base/utf8.h against tables of inputs and expected results.
 * DecodeRune and DecodeLastRune return a rune and its byte size. Any malformed byte gives
 * kRuneError with size 1: overlong forms, surrogates, values above U+10FFFF and cut-short
 * sequences. Size 0 comes only from empty text or a start past the end. The other tests pin how
 * ToValidUTF8, CutUTF8, RuneCount and AppendRune treat the same malformed input.
 */
#include "proxy/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(DecodeRuneTest, GoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\x80", kRuneError, 1},          // lone continuation
      {"\xc0\x80", kRuneError, 1},      // overlong NUL
      {"\xc1\xbf", kRuneError, 1},      // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},  // overlong three-byte
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate U+D800
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  // cut short
      {"\xc3", kRuneError, 1},
      {"\xc3(", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    // Each case holds at most one character, so validity matches "not an error of size 1". The
    // empty string still counts as valid, and so does a whole U+FFFD of size 3.
    EXPECT_EQ(ValidUTF8(c.in), c.rune != kRuneError || c.size != 1) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(DecodeRune("ab\xc3\xa9", 2).rune, 0xE9u);
  // A start past the end, here 5 in a 2-byte string, gives size 0 rather than failing.
  EXPECT_EQ(DecodeRune("ab", 5).size, 0u);
}

TEST(DecodeLastRuneTest, FindsTheCharacterEndingTheText) {
  EXPECT_EQ(DecodeLastRune("a\xe2\x82\xac").rune, 0x20ACu);
  EXPECT_EQ(DecodeLastRune("a\xe2\x82\xac").size, 3u);
  EXPECT_EQ(DecodeLastRune("ab").rune, static_cast<char32_t>('b'));
  EXPECT_EQ(DecodeLastRune("a\xe2\x82").size, 1u);  // cut short: the last byte alone
  // The backward scan does not merge stray continuation bytes into one rune; the last byte stands
  // alone.
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").size, 1u);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

TEST(ToValidUTF8Test, EachInvalidRunOnce) {
  struct Case {
    std::string in;
    std::string replacement;
    std::string want;
  } cases[] = {
      {"abc", "?", "abc"},
      {"a\xff\xfe\xfd"
       "b",
       "?", "a?b"},
      {"\xffz\xff", "?", "?z?"},
      {"a\xe2\x82"
       "b",
       "\uFFFD", "a\uFFFDb"},
      {"\xed\xa0\x80\xc3\xa9", "", "\xc3\xa9"},
      {"\xc3\xa9\xc3", "?", "\xc3\xa9?"},
  };
  // Each run of invalid bytes becomes one replacement: "\xff\xfe\xfd" gives a single "?". An empty
  // replacement simply drops the surrogate's three bytes.
  for (const Case& c : cases) EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.want);
  // Without a replacement argument, U+FFFD is written.
  EXPECT_EQ(ToValidUTF8("x\x80"), "x\uFFFD");
}

TEST(CutUTF8Test, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"a\xc3\xa9", 2, "a"},
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80!", 3, ""},
      {"\xf0\x9f\x98\x80!", 4, "\xf0\x9f\x98\x80"},
      {"ab\xff\xfe", 3, "ab\xff"},                // invalid bytes may be cut anywhere
      {"a\xe2\x82\xe2\x82\xac", 3, "a\xe2\x82"},  // a broken sequence is not a character
  };
  // A limit that falls inside a valid character drops that whole character. Two euro signs with
  // max 5 keep only the first 3 bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
  }
}

TEST(RuneCountTest, InvalidBytesCountOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
  // The truncated "\xe2\x82" counts as two, then "z" and "\xff" make 4.
  EXPECT_EQ(RuneCount("\xe2\x82z\xff"), 4u);
}

TEST(AppendRuneTest, EncodesAndReplacesInvalid) {
  struct Case {
    char32_t in;
    std::string want;
  } cases[] = {
      {'a', "a"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // Starting from "x" shows that AppendRune appends rather than overwriting.
    std::string out = "x";
    AppendRune(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace qv
