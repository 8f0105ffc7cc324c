/*
 * Checks the hex helpers: digits read in either case, -1 when text runs out or holds a non-digit,
 * and lower-case, zero-padded output of only the low digits.
 */
#include "proxy/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(HexTest, DigitsReadInEitherCase) {
  struct Case {
    const char* in;
    size_t pos;
    size_t n;
    int want;
  } cases[] = {
      {"%2F", 1, 2, 0x2F},    {"%2f", 1, 2, 0x2F}, {"d83D", 0, 4, 0xD83D},
      {"ffff", 0, 4, 0xFFFF}, {"%2", 1, 2, -1},    // the text ends first
      {"%2g", 1, 2, -1},      {"12 4", 0, 4, -1},  // not a hexadecimal digit
      {"ab", 3, 1, -1},       {"", 0, 0, 0},
  };
  // Streaming c.in labels any failing case.
  for (const Case& c : cases) EXPECT_EQ(HexDigitsValue(c.in, c.pos, c.n), c.want) << c.in;
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('G'), -1);
}

TEST(HexTest, AppendsLowerCasePadded) {
  std::string out = "\\u";
  AppendHex(out, 0x1F, 4);
  EXPECT_EQ(out, "\\u001f");
  out.clear();
  // Shifts 4 then 0 keep just c and d.
  AppendHex(out, 0x1ABCD, 2);  // only the low digits
  EXPECT_EQ(out, "cd");
}

}  // namespace
}  // namespace qv
