#include "proxy/base/space.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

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

}  // namespace
}  // namespace qv
