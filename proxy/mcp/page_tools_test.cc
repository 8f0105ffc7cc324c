/*
 * Exercises the page tools through the ToolServerTest fixture: each test queues canned results on
 * the fake browser, calls a tool by name, and checks the answer's text or parsed JSON together
 * with the arguments the browser recorded. PageToolsTest covers argument handling, bounds and
 * output shape without a store. SnapshotSignalsTest opens a store first and registers pages
 * through tool calls, so its snapshots produce coverage, state, dependency and outcome signals
 * that later clicks, hovers and lookups rely on. Call order matters within a test because each
 * snapshot replaces the reference index.
 */
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/base/base64.h"
#include "proxy/mcp/handlers.h"
#include "proxy/testing/fakes/mcp_fixture.h"

namespace qv::mcp {
namespace {

using browser::AriaNode;
using browser::SnapshotResult;

// Adds nothing to the fixture; it only groups the tests that need no store.
class PageToolsTest : public ToolServerTest {};

TEST_F(PageToolsTest, NetworkLimitDefaultsAndCap) {
  struct Case {
    const char* args;
    int64_t want;
  };
  // Absent, zero, negative and non-numeric limits fall to 30; 1000 is capped at 100; a fractional
  // 2.9 becomes 2 and the string "40" is read as 40.
  const Case cases[] = {{"{}", 30},
                        {R"({"limit":0})", 30},
                        {R"({"limit":-5})", 30},
                        {R"({"limit":"abc"})", 30},
                        {R"({"limit":1000})", 100},
                        {R"({"limit":2.9})", 2},
                        {R"({"limit":"40"})", 40}};
  for (const Case& c : cases) {
    // Clears the recorded calls so each case sees exactly the one call it made.
    browser_->ClearCalls();
    Reply r = Call("chrome.network_requests", c.args);
    ASSERT_FALSE(r.is_error) << r.text;
    ASSERT_EQ(browser_->Calls().size(), 1u);
    // Checks the clamped value actually sent to the browser, not what the answer says.
    EXPECT_EQ(browser_->Calls()[0].args["limit"], json::Value(c.want)) << c.args;
  }
}

TEST_F(PageToolsTest, NetworkRequestsAreCopiedWithoutGeneration) {
  browser::NetworkRequestsResult res;
  // Generation 7 and the empty failure_reason must both be absent from the expected text.
  res.requests.push_back({.method = "GET",
                          .url = "https://app.test/api",
                          .status = 200,
                          .resource_type = "fetch",
                          .timestamp = "2026-01-02T03:04:05Z",
                          .origin = "page",
                          .caused_by = "click",
                          .response_body_size = 12,
                          .failure_reason = "",
                          .seq = 3,
                          .generation = 7});
  // An unset response_body_size and generation 8 are absent too, while a non-empty failure_reason
  // appears.
  res.requests.push_back({.method = "POST",
                          .url = "https://app.test/x",
                          .status = 0,
                          .resource_type = "xhr",
                          .timestamp = "2026-01-02T03:04:06Z",
                          .origin = "injected",
                          .caused_by = "",
                          .response_body_size = {},
                          .failure_reason = "net::ERR_FAILED",
                          .seq = 4,
                          .generation = 8});
  // total_count and truncated are passed through after the records, 9 and true here even though
  // two records are shown.
  res.total_count = 9;
  res.truncated = true;
  browser_->PushNetworkRequests(res);
  Reply r = Call("chrome.network_requests");
  EXPECT_EQ(r.text,
            R"({"requests":[{"method":"GET","url":"https://app.test/api","status":200,)"
            R"("resource_type":"fetch","timestamp":"2026-01-02T03:04:05Z","origin":"page",)"
            R"("caused_by":"click","response_body_size":12,"seq":3},)"
            R"({"method":"POST","url":"https://app.test/x","status":0,"resource_type":"xhr",)"
            R"("timestamp":"2026-01-02T03:04:06Z","origin":"injected",)"
            R"("failure_reason":"net::ERR_FAILED","seq":4}],"total_count":9,"truncated":true})");

  // The news that the browser session went leads the answer that carries it.
  browser_->PushNetworkRequests(
      browser::NetworkRequestsResult{{}, 0, false, "Quorvalent: Chromium closed or crashed"});
  // An empty record list still writes requests as [] along with a zero count and false.
  EXPECT_EQ(Call("chrome.network_requests").text,
            R"({"session_lost":"Quorvalent: Chromium closed or crashed","requests":[],)"
            R"("total_count":0,"truncated":false})");
}

TEST_F(PageToolsTest, ConsoleMessagesNeverNullAndWithoutGeneration) {
  // No messages yields an empty array, not null or a missing key.
  browser_->PushConsoleMessages(browser::ConsoleMessagesResult{{}, 0});
  EXPECT_EQ(Call("chrome.console_messages").text, R"({"messages":[],"new_since_previous_read":0})");

  browser::ConsoleMessagesResult res;
  // The trailing 6 is a generation the answer must not show.
  res.messages.push_back({"error", "Uncaught boom", "2026-01-02T03:04:05Z", 1, true, 6});
  res.new_since_previous_read = 1;
  browser_->PushConsoleMessages(res);
  EXPECT_EQ(Call("chrome.console_messages", R"({"clear_after_read":true})").text,
            R"({"messages":[{"level":"error","text":"Uncaught boom",)"
            R"("timestamp":"2026-01-02T03:04:05Z","seq":1,"is_new":true}],)"
            R"("new_since_previous_read":1})");
  // clear_after_read reaches the browser as a boolean.
  EXPECT_EQ(browser_->Calls().back().args["clear_after_read"], json::Value(true));

  // A browser error becomes a tool error whose text is the browser's message behind the handler's
  // prefix.
  browser_->PushConsoleMessages(Err("veskarn: console_messages: no page"));
  Reply failed = Call("chrome.console_messages");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "console_messages failed: veskarn: console_messages: no page");
}

TEST_F(PageToolsTest, DialogActionMustBeExact) {
  struct Case {
    const char* args;
    const char* want;
    bool is_error;
  };
  // The match is case-sensitive and the action is required; prompt_text is accepted alongside a
  // valid action.
  const Case cases[] = {
      {R"({"action":"Accept"})", R"(dialog: action must be "accept" or "dismiss", got "Accept")",
       true},
      {"{}", R"(dialog: action must be "accept" or "dismiss", got "")", true},
      {R"({"action":"accept","prompt_text":"hi"})", R"({"armed_for_next_dialog":"accept"})", false},
      {R"({"action":"dismiss"})", R"({"armed_for_next_dialog":"dismiss"})", false},
  };
  for (const Case& c : cases) {
    Reply r = Call("chrome.dialog", c.args);
    EXPECT_EQ(r.is_error, c.is_error) << c.args;
    EXPECT_EQ(r.text, c.want) << c.args;
  }
  // Only the two valid cases are recorded, and the first carries prompt_text through unchanged.
  auto calls = browser_->Calls();
  ASSERT_EQ(calls.size(), 2u);  // the refused ones never reach the browser
  EXPECT_EQ(json::Encode(calls[0].args), R"({"action":"accept","prompt_text":"hi"})");
}

// The wait knows four states; any other would be waited for as "visible"
// and answered as matched, so it is refused, naming the four, before the
// browser is asked.
TEST_F(PageToolsTest, WaitForStateTable) {
  struct Case {
    const char* state;  // null: absent
    bool reaches_browser;
  };
  // An absent state and the four named ones reach the browser; a near miss in case and unknown
  // words do not.
  const Case cases[] = {
      {nullptr, true},    {"visible", true},  {"hidden", true},   {"attached", true},
      {"detached", true}, {"enabled", false}, {"Visible", false}, {"stable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "(absent)");
    // Counting calls before and after tells whether this case reached the browser.
    const size_t before = browser_->Calls().size();
    // A result is queued in every case so the accepted ones have something to return.
    browser_->PushWaitFor(browser::WaitForResult{true});
    std::string args = c.state ? fmt::format(R"({{"selector":"#b","state":"{}"}})", c.state)
                               : std::string(R"({"selector":"#b"})");
    Reply r = Call("chrome.wait_for", args);
    const size_t after = browser_->Calls().size();
    if (c.reaches_browser) {
      EXPECT_FALSE(r.is_error) << r.text;
      ASSERT_EQ(after, before + 1);
      // An absent state is forwarded as an empty string.
      EXPECT_EQ(browser_->Calls().back().args["state"], json::Value(c.state ? c.state : ""));
    } else {
      EXPECT_TRUE(r.is_error);
      // Only refused cases reach this branch, and each of them has a non-null state to format.
      EXPECT_EQ(r.text, fmt::format("wait_for: state must be one of visible, hidden, attached, "
                                    "detached, got \"{}\"",
                                    c.state));
      EXPECT_EQ(after, before);
    }
  }
}

// A PNG of `width` x `height` px whose file is `bytes` long (its header is
// real; the rest is filler, which is all the bound looks at).
std::string FakePNG(uint32_t width, uint32_t height, size_t bytes) {
  // The explicit length keeps the embedded zero bytes; these 16 bytes put the width at offset 16
  // and the height at 20, where the handler reads them.
  std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  for (uint32_t v : {width, height}) {
    // Each side is written big-endian, high byte first.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(v >> shift));
  }
  // Pads with filler up to `bytes` but never cuts the header, so a small `bytes` still leaves a
  // 24-byte file.
  png.resize(std::max(bytes, png.size()), '\x42');
  return png;
}

// A screenshot goes to the agent only as an image a client carries and a
// model reads (5 MB, 8000 px a side); a larger one is refused with how to
// get a smaller one, never sent to break the connection.
TEST_F(PageToolsTest, ScreenshotsAreBoundedWithAWayToASmallerOne) {
  struct Case {
    std::string name;
    std::string png;
    bool full_page;
    const char* refusal;  // null: the image is sent
  };
  // The byte bound is inclusive: exactly kMaxImageBytes passes and one more is refused; the 16000
  // px page is refused on its height at only 2 MiB, and the 8001 px viewport on its width.
  const std::vector<Case> cases = {
      {"viewport", FakePNG(1280, 720, 300 << 10), false, nullptr},
      {"just under the bytes", FakePNG(1280, 7000, kMaxImageBytes), true, nullptr},
      {"tall page", FakePNG(1280, 16000, 2 << 20), true, "1280x16000 px"},
      {"photo-like page", FakePNG(1280, 7000, kMaxImageBytes + 1), true, "full_page false"},
      {"huge viewport", FakePNG(8001, 900, 1 << 20), false, "chrome.resize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_->PushScreenshot(c.png);
    // The full_page flag decides which remedy the refusal names.
    Reply r = Call("chrome.take_screenshot", c.full_page ? R"({"full_page":true})" : "{}");
    ASSERT_TRUE(r.ok);
    if (!c.refusal) {
      EXPECT_FALSE(r.is_error) << r.text;
      // A sent image comes as a second content item whose data is the PNG in base64, byte for
      // byte.
      ASSERT_EQ(r.content.as_array().size(), 2u);
      EXPECT_EQ(r.content.as_array()[1].Find("data")->as_string(), Base64Encode(c.png));
      continue;
    }
    EXPECT_TRUE(r.is_error);
    // A refused image yields only the text item.
    EXPECT_EQ(r.content.as_array().size(), 1u);
    EXPECT_THAT(r.text, ::testing::StartsWith("screenshot too large to send: "));
    EXPECT_THAT(r.text, ::testing::HasSubstr(c.refusal));
  }
}

// A long evaluate result is cut to its bound with a notice of how much was
// left out and how to read the rest; escapes that lengthen the encoding
// count, so the answer stays inside the bound whatever the text holds.
TEST_F(PageToolsTest, LongEvaluateResultsAreCutWithANotice) {
  struct Case {
    std::string name;
    json::Value result;
    size_t total;  // bytes of the text cut from; 0: not cut
  };
  json::Array rows;
  // Enough rows that the encoded array exceeds the bound, so a non-string result is cut too.
  for (int i = 0; i < 200000; ++i) rows.push_back(json::Value("row number " + std::to_string(i)));
  // The cut of a non-string result is taken from its encoded JSON text, so this text is what the
  // kept start is compared with.
  const std::string rows_text = json::Encode(json::Value(rows));
  const std::vector<Case> cases = {
      {"fits", json::Value(std::string(kMaxEvaluateBytes - 2, 'a')), 0},
      {"12 MiB string", json::Value(std::string(12 << 20, 'a')), 12 << 20},
      {"escapes", json::Value(std::string(2 << 20, '<')), 2 << 20},
      {"large array", json::Value(rows), rows_text.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same URL before and after; url_after must survive the cut.
    browser_->PushEvaluate(browser::EvaluateResult{c.result, "http://a.test/", "http://a.test/"});
    Reply r = Call("chrome.evaluate", R"({"expression":"x"})");
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.is_error);
    // The 1024 bytes of slack are room for the notice and the other fields around the cut result.
    EXPECT_LE(r.text.size(), kMaxEvaluateBytes + 1024);
    json::Value v = r.JSON();
    ASSERT_TRUE(v.is_object()) << r.text.substr(0, 200);
    if (c.total == 0) {
      EXPECT_EQ(v.Find("truncated"), nullptr);
      // An uncut result is returned as the same JSON value, not turned into a string.
      EXPECT_EQ(*v.Find("result"), c.result);
      continue;
    }
    EXPECT_TRUE(v.Find("truncated")->as_bool());
    EXPECT_EQ(v.Find("result_bytes")->as_int(), static_cast<int64_t>(c.total));
    const std::string& cut = v.Find("result")->as_string();
    const std::string& from = c.result.is_string() ? c.result.as_string() : rows_text;
    EXPECT_EQ(from.compare(0, cut.size(), cut), 0) << "the start is kept";
    EXPECT_THAT(v.Find("notice")->as_string(),
                ::testing::HasSubstr(fmt::format("{} were left out", c.total - cut.size())));
    EXPECT_EQ(v.Find("url_after")->as_string(), "http://a.test/");
  }
}

// A snapshot before any navigation registers nothing, empties the index and
// carries no coverage keys; the viewport pair needs both sides above 0.
TEST_F(PageToolsTest, SnapshotWithoutPageHasOnlyTheSnapshot) {
  OpenStore();
  // Nothing was navigated to or registered, so even this interactive button yields no coverage
  // fields.
  browser_->PushSnapshot(SnapshotResult{.snapshot = "- button \"Go\" [ref=e1]",
                                        .generation = 1,
                                        .nodes = {{"button", "Go", "e1", "main#0", false}},
                                        .password_input_count = {},
                                        .viewport_width = 1280,
                                        .viewport_height = 0});
  Reply r = Call("chrome.snapshot");
  EXPECT_EQ(r.text, R"({"snapshot":"- button \"Go\" [ref=e1]"})");

  browser_->PushSnapshot(
      SnapshotResult{.snapshot = "x", .viewport_width = 375, .viewport_height = 812});
  EXPECT_EQ(Call("chrome.snapshot").text,
            R"({"snapshot":"x","viewport_height":812,"viewport_width":375})");

  // The failure text passes through behind the handler's prefix.
  browser_->PushSnapshot(Err("veskarn: snapshot_too_large: 6000000 bytes"));
  Reply failed = Call("chrome.snapshot");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "snapshot failed: veskarn: snapshot_too_large: 6000000 bytes");
}

// Every test here starts with an open store, which registration and coverage need.
class SnapshotSignalsTest : public ToolServerTest {
 protected:
  void SetUp() override {
    ToolServerTest::SetUp();
    OpenStore();
  }
  // Navigates to `url` and registers it as a page; its id.
  int64_t RegisterPage(const std::string& url) {
    Reply nav = Call("chrome.navigate", "{\"url\":\"" + url + "\"}");
    EXPECT_FALSE(nav.is_error) << nav.text;
    Reply reg = Call("scoutrix.register_page", "{\"url\":\"" + url + "\",\"title\":\"T\"}");
    json::Value body = reg.JSON();
    const json::Value* id = body.Find("page_id");
    EXPECT_TRUE(id) << reg.text;
    // Returns 0 when the answer has no page_id, after the expectation above has already failed.
    return id ? id->as_int() : 0;
  }
  // Pushes one snapshot of the given nodes and generation and returns the parsed answer; passwords
  // defaults to 0, so a probe count is reported unless a test passes nullopt.
  json::Value Snapshot(std::vector<AriaNode> nodes, uint64_t generation,
                       std::optional<int64_t> passwords = 0) {
    browser_->PushSnapshot(SnapshotResult{.snapshot = "tree",
                                          .generation = generation,
                                          .nodes = std::move(nodes),
                                          .password_input_count = passwords});
    Reply r = Call("chrome.snapshot");
    EXPECT_FALSE(r.is_error) << r.text;
    return r.JSON();
  }
};

TEST_F(SnapshotSignalsTest, RegisteredPageGetsCoverageAndStateSignals) {
  RegisterPage("https://app.test/items?b=2&a=1");
  // Each node gives role, name, reference, location and a disabled flag; Save is disabled, and
  // Home, inside a frame, is enabled.
  json::Value v = Snapshot({{"button", "Save", "e1", "main#0 > self#1", true},
                            {"heading", "Items", "e2", "main#0", false},
                            {"link", "Home", "f1e3", "frame#1 > self#0", false}},
                           3);
  // The heading is not counted, leaving the link and the button as untried.
  EXPECT_EQ(json::Encode(*v.Find("untried_refs")), R"(["f1e3","e1"])") << json::Encode(v);
  EXPECT_EQ(v.Find("untried_count")->as_int(), 2);
  EXPECT_EQ(v.Find("tried_count")->as_int(), 0);
  // The page is reported under the store's canonical form of the URL, not as typed.
  EXPECT_EQ(v.Find("snapshot_page_url")->as_string(),
            store_->CanonicalizeURL("https://app.test/items?b=2&a=1"));
  EXPECT_EQ(json::Encode(*v.Find("observed_disabled_elements")),
            R"([{"label":"Save","location":"main#0 \u003e self#1"}])");
  EXPECT_EQ(json::Encode(*v.Find("observed_enabled_elements")),
            R"([{"label":"Home","location":"frame#1 \u003e self#0"}])");
  // The navigation and the probe show up as the session outcome.
  EXPECT_EQ(json::Encode(*v.Find("session_outcome")),
            R"({"auth_outcome":"no_password_form_seen","target_reachability":"ok"})");

  // A click through the short reference form reaches the same element.
  Reply click = Call("chrome.click", R"({"selector":"f1e3"})");
  ASSERT_FALSE(click.is_error) << click.text;
  // The bare reference is rewritten into the aria-ref form before it reaches the browser.
  EXPECT_EQ(browser_->Calls().back().args["selector"], json::Value("aria-ref=f1e3"));
  json::Value click_body = click.JSON();
  const json::Value* observed = click_body.Find("observed_interaction");
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->Find("selector_kind")->as_string(), "aria_ref");
  // The click is tied to a stored element through the snapshot's reference index.
  EXPECT_TRUE(observed->Find("proxy_element_id"));

  // The clicked link now counts as tried, so only the button stays untried.
  json::Value again = Snapshot({{"button", "Save", "e1", "main#0 > self#1", true},
                                {"link", "Home", "f1e3", "frame#1 > self#0", false}},
                               5);
  EXPECT_EQ(json::Encode(*again.Find("untried_refs")), R"(["e1"])");
  EXPECT_EQ(again.Find("tried_count")->as_int(), 1);
}

// A navigation the agent gave up on may still have moved the page: the
// snapshot's own URL says where its elements belong, not the last answer's.
TEST_F(SnapshotSignalsTest, SnapshotIsRegisteredUnderThePageItWasTakenOf) {
  RegisterPage("https://app.test/old");
  RegisterPage("https://app.test/new");
  // Both pages are registered, and navigating back to the first leaves the last answer naming it,
  // not the page the snapshot shows.
  Reply back = Call("chrome.navigate", R"({"url":"https://app.test/old"})");
  ASSERT_FALSE(back.is_error) << back.text;
  // The snapshot itself reports the other page, which is where its elements must be registered.
  browser_->PushSnapshot(SnapshotResult{.snapshot = "- button \"Go\" [ref=e1]",
                                        .generation = 2,
                                        .nodes = {{"button", "Go", "e1", "main#0", false}},
                                        .password_input_count = 0,
                                        .url = "https://app.test/new",
                                        .truncated = true});
  Reply r = Call("chrome.snapshot", R"({"timeout_ms":45000})");
  ASSERT_FALSE(r.is_error) << r.text;
  // timeout_ms is forwarded to the browser unchanged.
  EXPECT_EQ(browser_->Calls().back().args["timeout_ms"].number(), 45000);
  json::Value v = r.JSON();
  EXPECT_EQ(v.Find("snapshot_page_url")->as_string(),
            store_->CanonicalizeURL("https://app.test/new"));
  // A truncated snapshot is flagged with a JSON true.
  EXPECT_EQ(*v.Find("truncated"), json::Value(true));
}

// An application that routes by its fragment sets its own "#": the
// snapshot follows it onto that route, registered as a page of its own,
// while a page that continues no registered document is named and left.
TEST_F(SnapshotSignalsTest, CoverageFollowsTheRouteTheAppMovedTo) {
  int64_t editor = RegisterPage("https://app.test/editor");
  const std::string route = "https://app.test/editor#flow/tab1";
  // The URL differs from the registered one only by its fragment.
  browser_->PushSnapshot(SnapshotResult{.snapshot = "tree",
                                        .generation = 2,
                                        .nodes = {{"button", "Deploy", "e4", "main#0", false}},
                                        .password_input_count = 0,
                                        .url = route});
  json::Value v = Call("chrome.snapshot").JSON();
  EXPECT_EQ(json::Encode(*v.Find("untried_refs")), R"(["e4"])") << json::Encode(v);
  EXPECT_EQ(v.Find("snapshot_page_url")->as_string(), store_->CanonicalizeURL(route));
  // A followed route has coverage, so no reason for not following it is given.
  EXPECT_EQ(v.Find("page_not_followed"), nullptr);
  // The route is a page of its own, holding the element.
  auto followed = store_->ResolvePageIDByURL(Context::Background(), route);
  ASSERT_TRUE(followed && followed->has_value());
  // The route got its own page id, distinct from the editor page.
  EXPECT_NE(**followed, editor);
  auto elements = store_->GetUnexploredElements(Context::Background(), **followed);
  ASSERT_TRUE(elements);
  // The one button from the snapshot is stored under the route's page.
  EXPECT_EQ((*elements)["elements"].as_array().size(), 1u);

  Reply click = Call("chrome.click", R"({"selector":"e4"})");
  ASSERT_FALSE(click.is_error) << click.text;
  EXPECT_TRUE(click.JSON().Find("observed_interaction")->Find("proxy_element_id"));
  // The page info for the route finds the page the snapshot created.
  json::Value info = Call("scoutrix.get_page_info", R"({"page_url":")" + route + R"("})").JSON();
  EXPECT_EQ(info.Find("error"), nullptr) << json::Encode(info);
  EXPECT_EQ(info.Find("id")->as_int(), **followed);

  // A route the agent is on, asked for before any snapshot, is followed too.
  Call("chrome.navigate", R"({"url":"https://app.test/editor#flow/tab2"})");
  // Navigating to tab2 alone, with no snapshot, is enough for its lookup to succeed.
  json::Value tab2 =
      Call("scoutrix.get_page_info", R"({"page_url":"https://app.test/editor#flow/tab2"})").JSON();
  EXPECT_EQ(tab2.Find("error"), nullptr) << json::Encode(tab2);
  // Another URL is only looked up: it may be nowhere near the agent.
  json::Value elsewhere =
      Call("scoutrix.get_page_info", R"({"page_url":"https://app.test/editor#flow/tab9"})").JSON();
  EXPECT_EQ(elsewhere.Find("error")->as_string(), "page_not_found");

  // Another document is the agent's to register; the answer says so, and
  // names the registered page that shares its route template.
  RegisterPage("https://app.test/orders/12");
  // Another document on the same route template as a registered page is not registered
  // automatically.
  Call("chrome.navigate", R"({"url":"https://app.test/orders/31"})");
  json::Value order = Snapshot({{"button", "Pay", "e1", "main#0", false}}, 3);
  // No coverage without registration, so no untried_refs.
  EXPECT_EQ(order.Find("untried_refs"), nullptr);
  const json::Value* why = order.Find("page_not_followed");
  ASSERT_TRUE(why) << json::Encode(order);
  // The reason names the URL, the route template and the registration tool.
  EXPECT_NE(why->as_string().find("https://app.test/orders/31"), std::string::npos);
  EXPECT_NE(why->as_string().find("route template"), std::string::npos);
  EXPECT_NE(why->as_string().find("scoutrix.register_page"), std::string::npos);
  EXPECT_FALSE(
      store_->ResolvePageIDByURL(Context::Background(), "https://app.test/orders/31")->has_value());
  json::Value order_info =
      Call("scoutrix.get_page_info", R"({"page_url":"https://app.test/orders/31"})").JSON();
  // The page info lookup returns the same reason word for word.
  EXPECT_EQ(order_info.Find("page_not_followed")->as_string(), why->as_string());
}

TEST_F(SnapshotSignalsTest, UntriedRefsAreCutAt25) {
  RegisterPage("https://app.test/many");
  std::vector<AriaNode> nodes;
  // Forty enabled buttons, all untried.
  for (int i = 1; i <= 40; ++i) {
    nodes.push_back({"button", "B" + std::to_string(i), "e" + std::to_string(i),
                     "main#0 > self#" + std::to_string(i), false});
  }
  json::Value v = Snapshot(nodes, 1);
  // The list stops at 25 while the count still reports all 40.
  EXPECT_EQ(v.Find("untried_refs")->as_array().size(), 25u);
  EXPECT_EQ(v.Find("untried_count")->as_int(), 40);
  EXPECT_EQ(v.Find("tried_count")->as_int(), 0);
}

TEST_F(SnapshotSignalsTest, UnregisteredPageOrNoInteractiveNodesGiveNoSignals) {
  // Only navigated to, never registered, so the snapshot gets no coverage.
  Call("chrome.navigate", R"({"url":"https://app.test/unregistered"})");
  json::Value v = Snapshot({{"button", "Go", "e1", "main#0", false}}, 1);
  EXPECT_EQ(v.Find("untried_refs"), nullptr);
  // The index is empty, so the reference resolves to nothing.
  Reply click = Call("chrome.click", R"({"selector":"aria-ref=e1"})");
  // The interaction is still reported, but without a stored element id.
  EXPECT_EQ(click.JSON().Find("observed_interaction")->Find("proxy_element_id"), nullptr);

  RegisterPage("https://app.test/text");
  // A heading and an image are not interactive here, so even a registered page gets no coverage or
  // enabled list.
  json::Value text_only = Snapshot(
      {{"heading", "Hi", "e1", "main#0", false}, {"img", "logo", "e2", "main#0", false}}, 3);
  EXPECT_EQ(text_only.Find("untried_refs"), nullptr) << json::Encode(text_only);
  EXPECT_EQ(text_only.Find("observed_enabled_elements"), nullptr);
}

TEST_F(SnapshotSignalsTest, OlderSnapshotReferencesStopResolving) {
  RegisterPage("https://app.test/a");
  // The first snapshot indexes e1 on the registered page.
  Snapshot({{"button", "Go", "e1", "main#0", false}}, 1);
  Call("chrome.navigate", R"({"url":"https://app.test/unregistered"})");
  // A snapshot of an unregistered page replaces the index with an empty one.
  Snapshot({{"button", "Other", "e9", "main#0", false}}, 2);
  Reply click = Call("chrome.click", R"({"selector":"e1"})");
  EXPECT_EQ(click.JSON().Find("observed_interaction")->Find("proxy_element_id"), nullptr);
}

TEST_F(SnapshotSignalsTest, ClickOnReferenceCompletesItsQueueItem) {
  int64_t page = RegisterPage("https://app.test/q");
  Snapshot({{"button", "Open", "e5", "main#0", false}}, 1);
  // Hovering records the element id that the queue item is then tied to.
  Reply click0 = Call("chrome.hover", R"({"selector":"e5"})");
  int64_t element = click0.JSON().Find("observed_interaction")->Find("proxy_element_id")->as_int();
  // The queue item names the element, so a later click on it can complete the item.
  Reply q = Call("scoutrix.queue_exploration",
                 "{\"page_id\":" + std::to_string(page) + ",\"reason\":\"modal\",\"element_id\":" +
                     std::to_string(element) + ",\"target_url\":\"/q/modal\"}");
  int64_t queue_id = q.JSON().Find("queue_id")->as_int();

  // The [ref=...] form resolves to the same element.
  Reply click = Call("chrome.click", R"({"selector":"[ref=e5]"})");
  json::Value click_body = click.JSON();
  const json::Value* done = click_body.Find("queue_item_auto_completed");
  ASSERT_TRUE(done) << click.text;
  EXPECT_EQ(json::Encode(*done),
            "{\"queue_id\":" + std::to_string(queue_id) + ",\"target_url\":\"/q/modal\"}");
  // Completed once: the next click has nothing left to complete.
  Reply again = Call("chrome.click", R"({"selector":"[ref=e5]"})");
  EXPECT_EQ(again.JSON().Find("queue_item_auto_completed"), nullptr);
}

// A bracketed snapshot derives "enables" and "disables" dependencies from
// the registered state changes; a change through "hidden" says nothing.
TEST_F(SnapshotSignalsTest, BracketedSnapshotDerivesDependencies) {
  int64_t page = RegisterPage("https://app.test/form");
  // Generation 5 records the first states: Submit disabled, Reset and Help enabled.
  Snapshot({{"checkbox", "Agree", "e1", "main#0 > self#0", false},
            {"button", "Submit", "e2", "main#0 > self#1", true},
            {"button", "Reset", "e3", "main#0 > self#2", false},
            {"button", "Help", "e4", "main#0 > self#3", false}},
           5);
  // The agent saw Help hidden; the next snapshot shows it enabled again.
  Reply hidden = Call("scoutrix.register_elements",
                      "{\"page_id\":" + std::to_string(page) +
                          R"(,"elements":"[{\"element_type\":\"button\",\"label\":\"Help\",)"
                          R"(\"location\":\"main#0 > self#3\",\"state\":\"hidden\"}]"})");
  ASSERT_FALSE(hidden.is_error) << hidden.text;
  // The click at generation 6 sits between the two snapshots.
  browser_->PushClick(browser::ClickResult{.clicked = true, .generation = 6});
  ASSERT_FALSE(Call("chrome.click", R"({"selector":"aria-ref=e1"})").is_error);
  // At generation 6 Submit has become enabled and Reset disabled after the Agree click, giving one
  // enables and one disables.
  browser_->PushSnapshot(
      SnapshotResult{.snapshot = "tree",
                     .generation = 6,
                     .nodes = {{"checkbox", "Agree", "e1", "main#0 > self#0", false},
                               {"button", "Submit", "e2", "main#0 > self#1", false},
                               {"button", "Reset", "e3", "main#0 > self#2", true},
                               {"button", "Help", "e4", "main#0 > self#3", false}}});
  Reply r = Call("chrome.snapshot");
  // Items are records: their keys keep their defined order.
  EXPECT_NE(
      r.text.find(R"("observed_dependencies":[{"source_label":"Agree","target_label":"Submit",)"
                  R"("dependency_type":"enables"},{"source_label":"Agree","target_label":"Reset",)"
                  R"("dependency_type":"disables"}],)"),
      std::string::npos)
      << r.text;
  // A map: its keys in ascending order.
  std::vector<size_t> at;
  // Keys expected in the answer, listed in ascending order.
  for (const char* key : {"observed_dependencies", "observed_disabled_elements",
                          "observed_enabled_elements", "session_outcome", "snapshot",
                          "snapshot_page_url", "tried_count", "untried_count", "untried_refs"}) {
    at.push_back(r.text.find("\"" + std::string(key) + "\":"));
    ASSERT_NE(at.back(), std::string::npos) << key << " in " << r.text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.text;
  // Help did change (hidden to enabled), which names no dependency.
  std::string changes = Call("scoutrix.get_visibility_changes").text;
  // The Help change is recorded as a visibility change even though no dependency names it.
  EXPECT_NE(changes.find(R"("new_state":"enabled","page_id":1,"previous_state":"hidden")"),
            std::string::npos)
      << changes;

  // A repeat snapshot at the same generation is not bracketed.
  json::Value repeat = Snapshot({{"button", "Submit", "e2", "main#0 > self#1", true}}, 6);
  EXPECT_EQ(repeat.Find("observed_dependencies"), nullptr);
}

}  // namespace
}  // namespace qv::mcp
