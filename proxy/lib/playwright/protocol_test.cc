/*
 * Table-driven checks of the protocol helpers on literal driver payloads. They cover frame byte
 * order, escape stripping, error-answer text with the name out-parameter, each serialized value
 * kind including references, cycles and deep nesting, and base64 with and without padding.
 */
#include "proxy/lib/playwright/protocol.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::playwright {
namespace {

// A parse failure counts as a test failure but yields a null value, so the remaining cases still
// run.
json::Value ParseOrDie(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(FrameTest, LengthPrefixIsLittleEndian) {
  // 0x010203 gives three distinct non-zero prefix bytes and a zero top byte, so any swap in byte
  // order would show.
  const std::string payload(0x010203, 'a');
  const std::string frame = EncodeFrame(payload);
  ASSERT_EQ(frame.size(), payload.size() + 4);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(DecodeFrameLength(reinterpret_cast<const unsigned char*>(frame.data())), 0x010203u);
}

// The cases cover dim and colour CSI codes, an OSC hyperlink ended by BEL, the 8-bit CSI,
// non-ASCII text that must pass untouched, and an introducer cut off at the end.
TEST(StripAnsiTest, RemovesEscapeSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[2m  - waiting for locator('button')\x1b[22m", "  - waiting for locator('button')"},
      {"\x1b[31;1mred\x1b[0m and \x1b[38;5;208morange\x1b[39m", "red and orange"},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", "link"},
      {"8-bit \xc2\x9b"
       "1mCSI\xc2\x9b"
       "0m",
       "8-bit CSI"},
      {"unicode ✓ stays", "unicode ✓ stays"},
      {"trailing escape \x1b[", "trailing escape "},
  };
  // The input is printed on failure because several cases differ only in invisible control bytes.
  for (const Case& c : cases) EXPECT_EQ(StripAnsi(c.in), c.want) << c.in;
}

// Each case checks the name as well as the text; thrown values that are not Errors must leave the
// name empty.
TEST(FormatErrorAnswerTest, MessageThenCallLog) {
  struct Case {
    const char* error;
    const char* log;
    const char* want;
    const char* name;
  } cases[] = {
      {R"({"error":{"message":"Timeout 500ms exceeded.","name":"TimeoutError"}})",
       R"j(["  - waiting for locator('button')","\u001b[2m  - locator resolved\u001b[22m"])j",
       "Timeout 500ms exceeded.\nCall log:\n  - waiting for locator('button')\n  - locator "
       "resolved",
       "TimeoutError"},
      // An empty log, or one of empty lines only, adds nothing.
      {R"({"error":{"message":"\u001b[31mboom\u001b[39m","name":"Error"}})", R"([])", "boom",
       "Error"},
      {R"({"error":{"message":"boom","name":"Error"}})", R"(["",""])", "boom", "Error"},
      // A thrown non-Error value arrives as a serialized value.
      {R"({"value":{"s":"just a string"}})", "null", "just a string", ""},
      {R"({"value":{"n":42}})", "null", "42", ""},
      {R"({})", "null", "unknown error from the driver", ""},
  };
  // A "null" log is not an array, so in those cases the expected text is the message alone.
  for (const Case& c : cases) {
    json::Value error = ParseOrDie(c.error);
    json::Value log = ParseOrDie(c.log);
    std::string name;
    EXPECT_EQ(FormatErrorAnswer(&error, &log, &name), c.want) << c.error;
    EXPECT_EQ(name, c.name);
  }
}

// Expected values are compared as encoded JSON, so in the object case the key order is whatever
// json::Encode produces.
TEST(DecodeSerializedValueTest, CommonKinds) {
  struct Case {
    const char* in;
    const char* want;  // JSON of the decoded value
  } cases[] = {
      {R"({"v":"undefined"})", "null"},
      {R"({"v":"null"})", "null"},
      {R"({"v":"NaN"})", "null"},
      {R"({"v":"Infinity"})", "null"},
      {R"({"b":true})", "true"},
      {R"({"n":3.5})", "3.5"},
      {R"({"n":10})", "10"},
      {R"({"s":"héllo"})", R"("héllo")"},
      {R"({"d":"2026-01-02T03:04:05.000Z"})", R"("2026-01-02T03:04:05.000Z")"},
      {R"({"u":"https://example.test/a"})", R"("https://example.test/a")"},
      {R"({"bi":"12345678901234567890"})", R"("12345678901234567890")"},
      {R"({"r":{"p":"a+b","f":"gi"}})", R"("/a+b/gi")"},
      {R"({"e":{"m":"bad thing","n":"TypeError","s":"TypeError: bad thing\n at x"}})",
       R"("TypeError: bad thing")"},
      {R"({"a":[{"n":1},{"s":"two"},{"v":"undefined"}],"id":1})", R"([1,"two",null])"},
      {R"({"o":[{"k":"b","v":{"n":2}},{"k":"a","v":{"a":[],"id":3}}],"id":2})",
       R"({"a":[],"b":2})"},
      // The same object twice: the second occurrence is a reference.
      {R"({"a":[{"o":[{"k":"x","v":{"n":1}}],"id":2},{"ref":2}],"id":1})", R"([{"x":1},{"x":1}])"},
      // A cycle: the inner reference to the unfinished object becomes null.
      {R"({"o":[{"k":"self","v":{"ref":1}}],"id":1})", R"({"self":null})"},
      {R"({"h":0})", "null"},
      {R"({"ta":{"b":"AQID","k":"ui8"}})", "[1,2,3]"},
      {R"("not an object")", "null"},
  };
  // Each input goes through the JSON parser first, so the cases exercise decoding from parsed
  // driver text rather than hand-built values.
  for (const Case& c : cases) {
    EXPECT_EQ(json::Encode(DecodeSerializedValue(ParseOrDie(c.in))), c.want) << c.in;
  }
}

TEST(DecodeSerializedValueTest, NegativeZeroKeepsItsSign) {
  // Comparing with 0.0 would not tell -0.0 apart, so the sign bit is tested directly.
  json::Value v = DecodeSerializedValue(ParseOrDie(R"({"v":"-0"})"));
  ASSERT_TRUE(v.is_number());
  EXPECT_TRUE(std::signbit(v.number()));
}

// 3000 levels goes past kMaxDepth of 1000, where decoding yields null. The outermost value must
// still come back as an array.
TEST(DecodeSerializedValueTest, DeepNestingDoesNotOverflow) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += R"({"a":[)";
  text += R"({"n":1})";
  for (int i = 0; i < 3000; ++i) text += "]}";
  json::Value v = DecodeSerializedValue(ParseOrDie(text));
  EXPECT_TRUE(v.is_array());
}

// The cases cover empty input, padded and unpadded forms of one text, binary output containing CR
// and LF bytes, a length no byte count produces, and a character outside the alphabet.
TEST(DecodeBase64Test, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"aGVsbG8=", std::string("hello")},
      {"aGVsbG8", std::string("hello")},
      {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n")},
      {"a", std::nullopt},
      {"aGV$bG8=", std::nullopt},
  };
  // Comparing optionals checks both acceptance and the decoded bytes in one expectation.
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::playwright
