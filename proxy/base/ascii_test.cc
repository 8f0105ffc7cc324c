#include "proxy/base/ascii.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AsciiCaseTest, LowerAndFold) {
  EXPECT_EQ(ToLowerASCII("HeLLo-ÄB"), "hello-Äb");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("Ä", "ä"));  // only ASCII letters fold
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 are not letters
}

}  // namespace
}  // namespace qv
