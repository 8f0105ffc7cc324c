#include "proxy/base/lists.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(FormatListTest, JoinsWithBlanks) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace qv
