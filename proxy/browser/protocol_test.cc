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

// However much an action causes, its notice is a few sentences: effects
// alike are told once, by the first, with how many more there were, and
// every address and message is cut as the network log cuts them.
TEST(ProtocolTest, EffectsAreToldOnceByTheFirstOfEachKind) {
  ActionEffects e;
  for (int i = 0; i < 300; ++i) {
    e.refused_requests.push_back(
        {"POST", "http://127.0.0.1:1/admin/" + std::to_string(i) + "?" + std::string(9000, 'q'),
         "guardrail", "/admin/**"});
  }
  e.refused_requests.push_back({"DELETE", "http://127.0.0.1:1/admin/x", "guardrail", "/admin/**"});
  for (int i = 0; i < 2000; ++i) {
    e.dismissed_dialogs.push_back({"confirm", std::to_string(i) + std::string(12000, 'd'), false});
  }
  const std::string notice = EffectsNotice(e);
  EXPECT_LT(notice.size(), 3 * kMaxShownTextBytes + 2000);
  EXPECT_NE(notice.find("POST http://127.0.0.1:1/admin/0?qq"), std::string::npos);
  EXPECT_NE(notice.find("bytes in all]"), std::string::npos);
  EXPECT_NE(notice.find("299 more POST requests were refused the same way, like the first."),
            std::string::npos)
      << notice.substr(notice.size() - 2000);
  EXPECT_NE(notice.find("DELETE http://127.0.0.1:1/admin/x was refused"), std::string::npos);
  EXPECT_NE(notice.find("1999 more confirm dialogs were dismissed the same way, like the first."),
            std::string::npos);

  const ActionEffects shown = FoldEffects(e);
  ASSERT_EQ(shown.refused_requests.size(), kShownEffects);
  EXPECT_EQ(shown.refused_requests_more, 301 - static_cast<int64_t>(kShownEffects));
  EXPECT_EQ(shown.dismissed_dialogs_more, 2000 - static_cast<int64_t>(kShownEffects));
  EXPECT_LE(shown.refused_requests[0].url.size(), kMaxShownTextBytes + 40);
  EXPECT_LE(shown.dismissed_dialogs[0].message.size(), kMaxShownTextBytes + 40);
  // Written for the agent, the counts travel with the lists and read back.
  ClickResult click{.clicked = true, .effects = shown};
  ClickResult back;
  ASSERT_TRUE(FromJSON(*json::Parse(ToJSON(click)), &back));
  EXPECT_EQ(back.effects, shown);
  // A few effects are listed whole, and nothing is said of more.
  ActionEffects few;
  few.refused_requests.push_back({"PUT", "https://app.test/wiki/t1", "guardrail", "/wiki/**"});
  EXPECT_EQ(FoldEffects(few), few);
  EXPECT_EQ(EffectsNotice(few).find("more"), std::string::npos);
}

}  // namespace
}  // namespace qv::browser
