/*
 * Tests the JSON encoding and decoding of the browser's result and parameter records. Each record
 * is encoded with ToJSON and compared byte for byte with the expected text, then parsed, decoded
 * back with DecodeRecord and compared for equality. Full records pin the key order on the wire.
 * Empty records show that result records drop members left at their zero value, while parameter
 * records keep every key. The last test checks that decoding matches names without regard to case,
 * ignores unknown members and leaves null at the zero value, but rejects a value of the wrong JSON
 * kind with an error naming the field and its type.
 */
#include "proxy/browser/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::browser {
namespace {

// On a parse failure it records a non-fatal failure naming the text and returns a default
// json::Value, so the calling test goes on and reports its own mismatch instead of dereferencing
// an empty Result.
json::Value MustParse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Encodes `record`, compares with `want`, decodes the text again and
// compares with the record.
template <typename T>
void ExpectRoundTrip(const T& record, std::string_view want) {
  std::string text = ToJSON(record);
  EXPECT_EQ(text, want);
  // Decoding starts from the parsed text, not the record, so the round trip also checks that the
  // encoder's escapes read back as the same strings.
  Result<T> back = DecodeRecord<T>(MustParse(text));
  // ASSERT stops here because the comparison below dereferences the result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The record's operator== compares every member, optional and nested ones included.
  EXPECT_TRUE(*back == record) << "decoded differently: " << text;
}

// The positional initializers follow each record's member order, and the expected text lists keys
// in that same order, so a reordered member shows up as a text mismatch even when decoding still
// succeeds.
TEST(RecordsTest, FullRecordsKeepWireOrder) {
  ClickResult click{true,
                    ElementBox{1.5, 2, 30, 40},
                    16.5,
                    22,
                    1280,
                    720,
                    "http://a/1",
                    "http://a/2",
                    7,
                    NewTabInfo{"http://b/", true},
                    DownloadInfo{"a.csv", "http://a/f", "/t/a", 12, true, ""}};
  // The empty last string of DownloadInfo has no key in the expected text, so an empty member of a
  // result is left out, while "complete":true stays.
  ExpectRoundTrip(click,
                  R"({"clicked":true,"box":{"x":1.5,"y":2,"width":30,"height":40},)"
                  R"("click_x":16.5,"click_y":22,"viewport_width":1280,"viewport_height":720,)"
                  R"("url_before":"http://a/1","url_after":"http://a/2","generation":7,)"
                  R"("new_tab":{"url":"http://b/","blocked":true},)"
                  R"("download":{"name":"a.csv","url":"http://a/f","path":"/t/a","size":12,)"
                  R"("complete":true}})");

  ExpectRoundTrip(TypeResult{5, ElementBox{0, 0, 1, 1}, 800, 600, "u1", "u2", 3},
                  R"({"typed":5,"box":{"x":0,"y":0,"width":1,"height":1},"viewport_width":800,)"
                  R"("viewport_height":600,"url_before":"u1","url_after":"u2","generation":3})");
  // The absent box, the zero viewport and the empty url_before are all dropped, but url_after and
  // generation are kept even though members before them are empty.
  ExpectRoundTrip(HoverResult{true, std::nullopt, 0, 0, "", "u", 2},
                  R"({"hovered":true,"url_after":"u","generation":2})");
  // Here the viewport is kept because it is non-zero, while the empty URLs and the zero generation
  // are dropped.
  ExpectRoundTrip(SelectOptionResult{{"a", "b"}, std::nullopt, 1, 2, "", "", 0},
                  R"({"selected":["a","b"],"viewport_width":1,"viewport_height":2})");
  ExpectRoundTrip(PressKeyResult{"Enter", "u1", "u2"},
                  R"({"pressed":"Enter","url_before":"u1","url_after":"u2"})");
  ExpectRoundTrip(NavigateResult{"http://x/", "X <&>", 200},
                  R"({"url":"http://x/","title":"X \u003c\u0026\u003e","status":200})");
  // An unset status is dropped and a true same_document is kept.
  ExpectRoundTrip(NavigateResult{"http://x/#b", "X", std::nullopt, true},
                  R"({"url":"http://x/#b","title":"X","same_document":true})");
  // A false same_document is dropped, but a set moved_to is kept.
  ExpectRoundTrip(NavigateResult{"http://x/a", "", 200, false, "http://x/b"},
                  R"({"url":"http://x/a","title":"","status":200,"moved_to":"http://x/b"})");
  ExpectRoundTrip(GoBackResult{"u", "v", true}, R"({"url":"u","url_before":"v","navigated":true})");
  ExpectRoundTrip(WaitForResult{true}, R"({"matched":true})");
  ExpectRoundTrip(ResizeResult{1024, 768}, R"({"width":1024,"height":768})");
  // The input lists "b" before "a", but the expected text has "a" first, so the value's members
  // are written in key order and the decoded record still compares equal.
  ExpectRoundTrip(EvaluateResult{MustParse(R"({"b":[1,2.5,"x"],"a":null})"), "u1", "u2"},
                  R"({"result":{"a":null,"b":[1,2.5,"x"]},"url_before":"u1","url_after":"u2"})");

  // is_new is written even when false, while a zero generation is dropped, as the second message
  // shows.
  ConsoleMessagesResult console{
      {ConsoleMessage{"error", "boom", "2026-01-02T03:04:05.123456789Z", 4, true, 9},
       ConsoleMessage{"log", "hi", "2026-01-02T03:04:05Z", 5, false, 0}},
      1};
  ExpectRoundTrip(
      console, R"({"messages":[{"level":"error","text":"boom",)"
               R"("timestamp":"2026-01-02T03:04:05.123456789Z","seq":4,"is_new":true,)"
               R"("generation":9},{"level":"log","text":"hi","timestamp":"2026-01-02T03:04:05Z",)"
               R"("seq":5,"is_new":false}],"new_since_previous_read":1})");

  // The first request's generation is the largest uint64, checked as the exact integer
  // 18446744073709551615. Its response_body_size of 0 is kept because it is set, while the second
  // request's unset size and zero generation are dropped and its status 0 is kept.
  NetworkRequestsResult network{
      {NetworkRequest{"POST", "http://a/api", 201, "fetch", "t", "http://a", "click e5", 0, "", 3,
                      std::numeric_limits<uint64_t>::max()},
       NetworkRequest{"GET", "http://a/x", 0, "image", "t", "http://a", "", std::nullopt,
                      "net::ERR_FAILED", 4, 0}},
      10,
      true,
      "Quorvalent: Chromium closed or crashed"};
  ExpectRoundTrip(network,
                  R"({"requests":[{"method":"POST","url":"http://a/api","status":201,)"
                  R"("resource_type":"fetch","timestamp":"t","origin":"http://a",)"
                  R"("caused_by":"click e5","response_body_size":0,"seq":3,)"
                  R"("generation":18446744073709551615},{"method":"GET","url":"http://a/x",)"
                  R"("status":0,"resource_type":"image","timestamp":"t","origin":"http://a",)"
                  R"("failure_reason":"net::ERR_FAILED","seq":4}],"total_count":10,)"
                  R"("truncated":true,"session_lost":"Quorvalent: Chromium closed or crashed"})");

  SnapshotResult snap{"- button \"Go\" [ref=e1]",
                      4,
                      {AriaNode{"button", "Go", "e1", "self#0", true},
                       AriaNode{"link", "", "e2", "main#0 > self#0", false}},
                      0,
                      1280,
                      720,
                      "http://a/list",
                      true};
  ExpectRoundTrip(snap,
                  R"({"snapshot":"- button \"Go\" [ref=e1]","generation":4,"nodes":[)"
                  R"({"role":"button","name":"Go","ref":"e1","location":"self#0","disabled":true},)"
                  R"({"role":"link","name":"","ref":"e2","location":"main#0 \u003e self#0"}],)"
                  R"("password_input_count":0,"viewport_width":1280,"viewport_height":720,)"
                  R"("url":"http://a/list","truncated":true})");
}

// A default result keeps only the members that say what happened: its flag or count, empty arrays
// as [], and both strings of NavigateResult. ElementBox and NewTabInfo keep all their members.
TEST(RecordsTest, EmptyRecordsKeepOnlyTheirAlwaysPresentKeys) {
  ExpectRoundTrip(ClickResult{}, R"({"clicked":false})");
  ExpectRoundTrip(TypeResult{}, R"({"typed":0})");
  ExpectRoundTrip(HoverResult{}, R"({"hovered":false})");
  ExpectRoundTrip(SelectOptionResult{}, R"({"selected":[]})");
  ExpectRoundTrip(PressKeyResult{}, R"({"pressed":""})");
  ExpectRoundTrip(NavigateResult{}, R"({"url":"","title":""})");
  ExpectRoundTrip(GoBackResult{}, R"({"url":"","navigated":false})");
  // A null json::Value result is written as null, not dropped.
  ExpectRoundTrip(EvaluateResult{}, R"({"result":null})");
  ExpectRoundTrip(ConsoleMessagesResult{}, R"({"messages":[],"new_since_previous_read":0})");
  ExpectRoundTrip(NetworkRequestsResult{}, R"({"requests":[],"total_count":0,"truncated":false})");
  ExpectRoundTrip(SnapshotResult{}, R"({"snapshot":""})");
  ExpectRoundTrip(ElementBox{}, R"({"x":0,"y":0,"width":0,"height":0})");
  ExpectRoundTrip(NewTabInfo{}, R"({"url":"","blocked":false})");
}

// Parameter records, unlike results, write every member at zero or empty, so NavigateParams{}
// still has an empty url and wait_until and a timeout_ms of 0.
TEST(RecordsTest, ParamsAlwaysCarryEveryKey) {
  ExpectRoundTrip(NavigateParams{}, R"({"url":"","wait_until":"","timeout_ms":0})");
  ExpectRoundTrip(ScreenshotParams{"http://a/", true, 25000},
                  R"({"url":"http://a/","full_page":true,"timeout_ms":25000})");
  ExpectRoundTrip(ConfigureGuardrailParams{"enforce", {"/admin/*"}},
                  R"({"mode":"enforce","patterns":["/admin/*"]})");
  ExpectRoundTrip(ConfigureGuardrailParams{}, R"({"mode":"","patterns":[]})");
  ExpectRoundTrip(ConfigureNavScopeParams{"warn", "http://a/"},
                  R"({"mode":"warn","target_url":"http://a/"})");
  ExpectRoundTrip(DialogParams{"accept", "hi"}, R"({"action":"accept","prompt_text":"hi"})");
  ExpectRoundTrip(ClickParams{"aria-ref=e1", "left", 2, 500},
                  R"({"selector":"aria-ref=e1","button":"left","click_count":2,"timeout_ms":500})");
  // delay_ms is a double, so 12.5 keeps its fraction on the wire.
  ExpectRoundTrip(TypeParams{"#q", "abc", 12.5, true, 0},
                  R"({"selector":"#q","text":"abc","delay_ms":12.5,"clear_first":true,)"
                  R"("timeout_ms":0})");
  ExpectRoundTrip(HoverParams{"a", 1}, R"({"selector":"a","timeout_ms":1})");
  ExpectRoundTrip(SelectOptionParams{"s", {}, 0}, R"({"selector":"s","value":[],"timeout_ms":0})");
  ExpectRoundTrip(PressKeyParams{"Tab", "", 0}, R"({"key":"Tab","selector":"","timeout_ms":0})");
  ExpectRoundTrip(GoBackParams{"load", 0}, R"({"wait_until":"load","timeout_ms":0})");
  ExpectRoundTrip(ResizeParams{320, 480}, R"({"width":320,"height":480})");
  ExpectRoundTrip(WaitForParams{"a", "hidden", 9},
                  R"({"selector":"a","state":"hidden","timeout_ms":9})");
  ExpectRoundTrip(EvaluateParams{"1+1"}, R"({"expression":"1+1"})");
  ExpectRoundTrip(ConsoleMessagesParams{true}, R"({"clear_after_read":true})");
  ExpectRoundTrip(NetworkRequestsParams{50}, R"({"limit":50})");
  ExpectRoundTrip(SnapshotParams{true, 40000}, R"({"interesting_only":true,"timeout_ms":40000})");
}

TEST(RecordsTest, DecodingIsLenientAboutNamesAndStrictAboutKinds) {
  // Case-insensitive names, unknown members ignored, null leaves the zero.
  Result<ClickResult> click = DecodeRecord<ClickResult>(
      MustParse(R"({"CLICKED":true,"Box":{"X":3},"extra":[1],"url_after":null,"new_tab":null})"));
  ASSERT_TRUE(click.has_value()) << click.error().message();
  EXPECT_TRUE(click->clicked);
  // "Box" matches box regardless of case and fills the optional box; "X" fills x and the other
  // members stay zero.
  ASSERT_TRUE(click->box.has_value());
  EXPECT_EQ(click->box->x, 3);
  // A null new_tab leaves the optional unset, just as an absent key would.
  EXPECT_FALSE(click->new_tab.has_value());
  EXPECT_EQ(click->url_after, "");

  // An exact match wins over a case-folded one.
  Result<NavigateResult> nav =
      DecodeRecord<NavigateResult>(MustParse(R"({"URL":"folded","url":"exact"})"));
  ASSERT_TRUE(nav.has_value());
  EXPECT_EQ(nav->url, "exact");

  // A null record decodes to the empty record.
  EXPECT_TRUE(DecodeRecord<WaitForResult>(json::Value()).has_value());

  // Each entry pairs an input with a substring of the expected error. It is matched with find, so
  // the wording around that substring may change.
  struct Bad {
    const char* json;
    const char* error_part;
  };
  // The messages name the JSON kind found, the record and field, and the target type. A bool, a
  // fraction or a string cannot fill an int, -1 cannot fill a uint64, and a non-object cannot fill
  // a record, whether nested (box) or at the top.
  const Bad bad[] = {
      {R"({"typed":true})", "bool into field TypeResult.typed of type int"},
      {R"({"typed":1.5})", "number 1.5 into field TypeResult.typed of type int"},
      {R"({"typed":"3"})", "string into field TypeResult.typed of type int"},
      {R"({"generation":-1})", "number -1 into field TypeResult.generation of type uint64"},
      {R"({"box":{"x":"1"}})", "string into field ElementBox.x of type float64"},
      {R"({"box":[]})", "array into value of type ElementBox"},
      {R"([])", "array into value of type TypeResult"},
      {R"("text")", "string into value of type TypeResult"},
  };
  for (const Bad& b : bad) {
    Result<TypeResult> r = DecodeRecord<TypeResult>(MustParse(b.json));
    // ASSERT_FALSE ends the whole test at the first input that decodes, since r.error() below
    // needs a failed Result.
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_NE(r.error().message().find(b.error_part), std::string::npos)
        << b.json << " gave " << r.error().message();
  }

  // A wrong kind in one array element fails the whole decode; only the failure is checked here.
  Result<SelectOptionResult> sel =
      DecodeRecord<SelectOptionResult>(MustParse(R"({"selected":["a",1]})"));
  ASSERT_FALSE(sel.has_value());
  // An error inside an array element names the element type and field, ConsoleMessage.seq.
  Result<ConsoleMessagesResult> cm =
      DecodeRecord<ConsoleMessagesResult>(MustParse(R"({"messages":[{"seq":"1"}]})"));
  ASSERT_FALSE(cm.has_value());
  EXPECT_NE(cm.error().message().find("ConsoleMessage.seq"), std::string::npos);
}

}  // namespace
}  // namespace qv::browser
