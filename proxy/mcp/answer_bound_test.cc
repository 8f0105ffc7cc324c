/*
 * Tests BoundAnswer from the outside, in two groups. The first shows that address members are cut
 * wherever they sit in a record and that the fields keep their order. It also shows that a long
 * text under a key that is not an address, and under the answer bound, comes back unchanged. The
 * second shows that every oversized answer either fits in kMaxAnswerTextBytes or becomes an error
 * result naming its size, and that image content passes through untouched.
 */
#include "proxy/mcp/answer_bound.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/base/json.h"
#include "proxy/browser/protocol.h"

namespace qv::mcp {
namespace {

using mcpserver::CallToolResult;
using mcpserver::TextResult;

std::string Field(const std::string& text, std::string_view key) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return "<not JSON>";
  const json::Value* f = v->Find(key);
  return f && f->is_string() ? f->as_string() : "<none>";
}

TEST(AnswerBoundTest, AddressesAreCutWhereverTheyStandAndFieldsKeepTheirOrder) {
  const std::string address = "https://app.test/q#" + std::string(1900000, 'c');
  const std::string record = R"({"pressed":"Enter","url_before":")" + address +
                             R"(","url_after":")" + address + R"(","observed":{"url":")" + address +
                             R"(","tab_urls":[")" + address + R"("],"target_url":"/a"}})";
  const CallToolResult r = BoundAnswer("chrome.press_key", TextResult(record));
  ASSERT_FALSE(r.is_error);
  const std::string& text = r.content[0].text;
  // Four long addresses are cut (url_before, url_after, the nested url and the tab_urls item), so
  // five times the shown length plus slack bounds the whole text.
  EXPECT_LT(text.size(), 5 * (browser::kMaxShownTextBytes + 100));
  // A match at position 0 shows that the record still begins with its first two fields in order,
  // and that the cut address keeps its own beginning.
  EXPECT_EQ(text.find(R"({"pressed":"Enter","url_before":"https://app.test/q#cc)"), 0u) << text;
  const std::string before = Field(text, "url_before");
  EXPECT_TRUE(before.ends_with("[cut: 1900019 bytes in all]")) << before.substr(8000);
  EXPECT_EQ(before.rfind(address.substr(0, browser::kMaxShownTextBytes), 0), 0u);
  // Nested records and lists of addresses too; short ones stay.
  EXPECT_EQ(text.find(address), std::string::npos);
  EXPECT_NE(text.find(R"("target_url":"/a")"), std::string::npos);
  // Other long texts below the bound are the tool's own to cut.
  const std::string long_text = R"({"result":")" + std::string(300000, 'r') + R"("})";
  EXPECT_EQ(BoundAnswer("chrome.evaluate", TextResult(long_text)).content[0].text, long_text);
}

TEST(AnswerBoundTest, NoAnswerPassesTheBound) {
  struct Case {
    std::string name;
    std::string text;
    bool error;           // replaced by an error result
    std::string cut_key;  // a JSON member whose text was cut
  };
  // 200000 records of {"n":1} hold only member names and no string values, so no common cut can
  // shrink them and the answer must become an error.
  std::string many = "[";
  for (int i = 0; i < 200000; ++i) many += std::string(i ? "," : "") + R"({"n":1})";
  many += "]";
  // A thousand texts of 3000 bytes, all longer than any common cut that fits, so every one is cut
  // to the same length and answer_cut is added.
  std::string console = R"({"messages":[)";
  for (int i = 0; i < 1000; ++i) {
    console += std::string(i ? "," : "") + R"({"level":"log","text":")" + std::string(3000, 'm') +
               R"(","seq":)" + std::to_string(i) + "}";
  }
  console += R"(],"new_since_previous_read":1000})";
  const Case cases[] = {
      {"one long text", R"({"snapshot":")" + std::string(3 << 20, 's') + R"(","generation":7})",
       false, "snapshot"},
      {"many long texts", console, false, ""},
      {"countless short items", many, true, ""},
      {"not JSON", std::string(2 << 20, 'p'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallToolResult r = BoundAnswer("chrome.x", TextResult(c.text));
    const std::string& text = r.content[0].text;
    EXPECT_LE(text.size(), kMaxAnswerTextBytes);
    EXPECT_EQ(r.is_error, c.error) << text.substr(0, 300);
    if (c.error) {
      EXPECT_NE(text.find("chrome.x: the answer was " + std::to_string(c.text.size()) + " bytes"),
                std::string::npos)
          << text;
      continue;
    }
    EXPECT_NE(text.find("bytes in all]"), std::string::npos);
    // Text that is not JSON is cut as a whole and gets no answer_cut member, so the remaining
    // checks apply only to JSON objects.
    if (text.front() != '{') continue;
    const std::string said = Field(text, "answer_cut");
    EXPECT_NE(said.find("this answer was " + std::to_string(c.text.size()) + " bytes"),
              std::string::npos)
        << said;
    if (!c.cut_key.empty()) {
      EXPECT_TRUE(Field(text, c.cut_key).ends_with("bytes in all]"));
      // The member after the cut snapshot survives, showing that the rewrite keeps what follows a
      // cut string.
      EXPECT_NE(text.find(R"("generation":7)"), std::string::npos);
    }
  }
  // Images are bounded on their own.
  CallToolResult shot =
      mcpserver::ImageResult("Screenshot", std::string(3 << 20, 'A'), "image/png");
  // BoundAnswer rewrites only text content, so the 3 << 20 bytes of image data keep their full
  // size.
  EXPECT_EQ(BoundAnswer("chrome.take_screenshot", shot).content[1].data.size(), size_t{3} << 20);
}

}  // namespace
}  // namespace qv::mcp
