#include "proxy/browser/protocol.h"

#include <gtest/gtest.h>

namespace qv::browser {
namespace {

TEST(ProtocolTest, LinesAreCompactObjectsEndingInOneLineFeed) {
  EXPECT_EQ(EncodeRequestLine("7", "click", R"({"selector":"a"})"),
            "{\"id\":\"7\",\"method\":\"click\",\"params\":{\"selector\":\"a\"}}\n");
  EXPECT_EQ(EncodeResponseLine("7", R"({"matched":true})", ""),
            "{\"id\":\"7\",\"data\":{\"matched\":true}}\n");
  EXPECT_EQ(EncodeResponseLine("", "", "parse request: bad\nline"),
            "{\"id\":\"\",\"error\":\"parse request: bad\\nline\"}\n");
}

TEST(ProtocolTest, ParsesWhatTheOtherSideWrites) {
  Result<Request> req = ParseRequestLine(R"({"id":"3","method":"snapshot","params":{"x":1}})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->id, "3");
  EXPECT_EQ(req->method, "snapshot");
  ASSERT_TRUE(req->params.has_value());
  EXPECT_TRUE(req->params->is_object());

  Result<Request> bare = ParseRequestLine(R"({"id":"4","method":"nope"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->params.has_value());

  Result<Response> ok = ParseResponseLine(R"({"id":"3","data":null})");
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->data.has_value());  // present, null
  EXPECT_TRUE(ok->data->is_null());
  EXPECT_TRUE(ok->error.empty());

  Result<Response> err = ParseResponseLine(R"({"ID":"3","Error":"click: boom"})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->id, "3");
  EXPECT_EQ(err->error, "click: boom");
  EXPECT_FALSE(err->data.has_value());

  for (const char* bad :
       {"", "not json", "[1]", R"({"id":3})", R"({"error":{"a":1}})", R"({"id":"1"} trailing)"}) {
    EXPECT_FALSE(ParseResponseLine(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ParseRequestLine(R"({"id":"1","method":5})").has_value());
}

TEST(ProtocolTest, TypingBoundGrowsWithEveryCharacter) {
  // Filled at once: only the element's wait.
  EXPECT_EQ(TypingWaitMs(5000, "héllo", 0), 5000);
  // Each character (not byte) adds its delay and the margin of its own
  // round trip.
  EXPECT_EQ(TypingWaitMs(5000, "héllo", 20), 5000 + 5 * (20 + kTypingKeyMarginMs));
  // The keys' time is capped, so typing never outlasts its call: the wait
  // stays the element's own on top.
  EXPECT_EQ(TypingWaitMs(5000, std::string(100000, 'k'), 50), 5000 + kMaxTypingMs);
  EXPECT_EQ(TypingWaitMs(30000, "abc", 1e308), 30000 + kMaxTypingMs);
}

}  // namespace
}  // namespace qv::browser
