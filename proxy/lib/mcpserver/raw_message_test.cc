#include "proxy/lib/mcpserver/raw_message.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::mcpserver {
namespace {

TEST(RawMessageTest, TellsWellFormedTextFromTheRest) {
  struct Case {
    std::string text;
    bool well_formed;
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\n"],"b":{}})", true},
      {" [ ] ", true},
      {"1e400", true},
      {R"("\ud800")", true},
      {"", false},
      {"{", false},
      {R"({"a"})", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"tru", false},
      {R"("abc)", false},
      {"\"a\tb\"", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {"{} {}", false},
      {"[}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanRawMessage(c.text).well_formed, c.well_formed) << c.text;
  }
}

TEST(RawMessageTest, ReadsTheIdAsWrittenAtAnyDepthOfTheRest) {
  std::string deep(30000, '[');
  deep += std::string(30000, ']');
  const RawMessage m = ScanRawMessage(R"({"params":{"id":"inner","a":)" + deep +
                                      R"(},"id":18446744073709551617,"n":-1e400})");
  EXPECT_TRUE(m.well_formed);
  EXPECT_TRUE(m.is_object);
  EXPECT_EQ(m.depth, 30002u);
  ASSERT_TRUE(m.id.has_value());
  EXPECT_EQ(*m.id, "18446744073709551617");
  EXPECT_EQ(m.huge_number, "-1e400");

  // A name spelled with escapes is still "id"; a string id keeps its escapes.
  const RawMessage escaped = ScanRawMessage(R"({"\u0069d" : "a\ud800b"})");
  ASSERT_TRUE(escaped.id.has_value());
  EXPECT_EQ(*escaped.id, R"("a\ud800b")");
  EXPECT_TRUE(escaped.huge_number.empty());
}

TEST(RawMessageTest, ReadsEachBatchMembersId) {
  const RawMessage m = ScanRawMessage(R"([{"id":1.50},7,{"method":"x"},{"x":{"id":2},"id":"b"}])");
  EXPECT_TRUE(m.well_formed);
  EXPECT_FALSE(m.is_object);
  ASSERT_EQ(m.member_ids.size(), 4u);
  EXPECT_EQ(m.member_ids[0], "1.50");
  EXPECT_EQ(m.member_ids[1], std::nullopt);
  EXPECT_EQ(m.member_ids[2], std::nullopt);
  EXPECT_EQ(m.member_ids[3], R"("b")");
}

}  // namespace
}  // namespace qv::mcpserver
