#include "proxy/cmd/veskarn/message_string_cut.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/base/json.h"

namespace qv::veskarn {
namespace {

std::string Cut(std::string_view in, size_t piece, uint64_t event_budget, uint64_t answer_budget,
                uint64_t short_string) {
  MessageStringCut f(event_budget, answer_budget, short_string);
  std::string out;
  for (size_t i = 0; i < in.size(); i += piece) f.Feed(in.substr(i, piece), out);
  return out;
}

TEST(MessageStringCutTest, KeepsEachMessageWithinItsBudget) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    uint64_t short_string = 0;
  };
  // Budgets of 30 string bytes for an event, 60 for an answer; member names
  // count too ("method", "M", "params" and "v" take 14 of an event's).
  const std::string a16 = "abcdefghijklmnop";
  const Case cases[] = {
      {"within the budget, unchanged", R"({"method":"M","params":{"v":"ab"}})",
       R"({"method":"M","params":{"v":"ab"}})"},
      {"an event's long string", R"({"method":"M","params":{"v":")" + a16 + R"(qrstu"}})",
       R"({"method":"M","params":{"v":")" + a16 + R"( … [cut: 21 bytes in all]"}})"},
      {"later strings keep only the marker",
       R"({"method":"M","params":{"v":")" + a16 + R"(qr","w":"xyz"}})",
       R"({"method":"M","params":{"v":")" + a16 +
           R"( … [cut: 18 bytes in all]"," … [cut: 1 bytes in all]":" … [cut: 3 bytes in all]"}})"},
      {"an answer gets the larger budget",
       R"({"id":4,"result":{"v":")" + std::string(60, 'a') + R"("}})",
       R"({"id":4,"result":{"v":")" + std::string(51, 'a') + R"( … [cut: 60 bytes in all]"}})"},
      {"an escape is never split", R"({"method":"M","p":"abcdefghijklmnopqrs\"\"\"\""})",
       R"({"method":"M","p":"abcdefghijklmnopqrs\"\" … [cut: 27 bytes in all]"})"},
      {"a \\u escape is never split", R"({"method":"M","p":"abcdefghijklmnopqrst\u00e9\u00e9"})",
       R"({"method":"M","p":"abcdefghijklmnopqrst\u00e9 … [cut: 32 bytes in all]"})"},
      {"a UTF-8 sequence is never split",
       "{\"method\":\"M\",\"p\":\"abcdefghijklmnopqrstu\xF0\x9F\x98\x80xyz\"}",
       "{\"method\":\"M\",\"p\":\"abcdefghijklmnopqrstu\xF0\x9F\x98\x80 … [cut: 28 bytes in "
       "all]\"}"},
      {"short members after a long one stay whole",
       R"({"method":"M","params":{"v":")" + a16 + R"(qrstuvwxyz"},"sid":"S1"})",
       R"({"method":"M","params":{"v":")" + a16 +
           R"(qrstuvwx … [cut: 26 bytes in all]"},"sid":"S1"})",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message alone and three in one stream, in pieces of any size: the
    // budget is the message's own.
    const std::string in = c.in + '\0';
    const std::string want = c.want + '\0';
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, in.size()}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Cut(in, piece, 30, 60, c.short_string), want);
      EXPECT_EQ(Cut(in + in + in, piece, 30, 60, c.short_string), want + want + want);
    }
    // Whatever was cut, the driver still reads JSON.
    EXPECT_TRUE(json::Parse(c.want).has_value());
  }
}

}  // namespace
}  // namespace qv::veskarn
