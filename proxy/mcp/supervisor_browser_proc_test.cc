// The tool server over the real supervisor and the scripted fake worker:
// what the worker answers reaches the agent through the adapter.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "proxy/base/log.h"
#include "proxy/browser/supervisor.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/testing/fakes/mcp_fixture.h"

namespace qv::mcp {
namespace {

class SupervisorBrowserTest : public ToolServerTest {
 protected:
  void SetUp() override {
    ToolServerTest::SetUp();
    auto sup = browser::NewSupervisor(browser::LaunchOptions{});
    ASSERT_TRUE(sup) << sup.error().message();
    supervisor_ = std::shared_ptr<browser::Supervisor>(std::move(*sup));
  }
  void TearDown() override {
    dispatcher_.reset();
    if (supervisor_) supervisor_->Close();
    ToolServerTest::TearDown();
  }
  // Without a store and uploader unless asked for (OpenStore first); on
  // the test's clock unless given another.
  void BuildOverSupervisor(bool with_store = false, Clock* clock = nullptr) {
    ToolServerOptions opts;
    opts.clock = clock != nullptr ? clock : &clock_;
    dispatcher_ = NewServerDispatcher(NewMCPServer(
        NewSupervisorBrowser(supervisor_), with_store ? store_ : nullptr,
        with_store ? uploader_ : nullptr, "sess-1", sink_, nullptr, nullptr, nullptr, opts));
  }
  std::shared_ptr<browser::Supervisor> supervisor_;
};

TEST_F(SupervisorBrowserTest, WorkerAnswersAndErrorsReachTheAgent) {
  BuildOverSupervisor();
  Reply click =
      Call("chrome.click",
           R"({"selector":"fake:{\"data\":{\"clicked\":true,\"url_before\":\"https://a.test/\",)"
           R"(\"url_after\":\"https://a.test/b\",\"generation\":3}}"})");
  ASSERT_FALSE(click.is_error) << click.text;
  json::Value v = click.JSON();
  EXPECT_TRUE(v.Find("clicked")->as_bool());
  EXPECT_EQ(v.Find("observed_interaction")->Find("url_after")->as_string(), "https://a.test/b");
  EXPECT_EQ(v.Find("observed_interaction")->Find("generation")->as_int(), 3);

  // The worker's error, under the tool's name (the key is the one text that
  // reaches the fake worker unchecked).
  Reply key = Call("chrome.press_key", R"({"key":"fake:{\"error\":\"press_key: boom\"}"})");
  EXPECT_TRUE(key.is_error);
  EXPECT_EQ(key.text, "press_key failed: veskarn: press_key: boom");

  Reply shot = Call("chrome.take_screenshot", R"({"url":"https://a.test/"})");
  ASSERT_FALSE(shot.is_error) << shot.text;
  EXPECT_EQ(shot.content.as_array()[1].Find("data")->as_string().rfind("iVBORw0KGgo", 0), 0u);
}

// The supervisor's word, at each request it sends, of how long it waits for
// the worker's answer.
class AnswerWaits : public Logger {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel, std::string_view msg, const LogAttrs& attrs) override {
    if (msg != "browser-supervisor: request sent") return;
    std::lock_guard<std::mutex> l(mu_);
    for (const LogAttr& a : attrs) {
      if (a.key == "answer_within_ms" && a.value.is_number()) waits_.push_back(a.value.as_int());
    }
  }
  // The waits since the last call, and forgets them.
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(waits_, {});
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> waits_;
};

// Every tool left to its defaults ends within the minute an MCP client
// waits for its answer, a few seconds under it, whatever the worker does:
// the supervisor's waits for the worker, over all the requests one call
// makes, add up to no more than the call bound. So a worker that never
// answers still ends the call with this program's own text.
TEST_F(SupervisorBrowserTest, EveryToolLeftToItsDefaultsEndsWithinTheCallBound) {
  OpenStore();
  // The real clock: recording an action lets the page settle for a moment.
  BuildOverSupervisor(/*with_store=*/true, &RealClock());
  auto waits = std::make_shared<AnswerWaits>();
  struct Restore {
    std::shared_ptr<Logger> previous = GetLogger();
    ~Restore() { SetLogger(previous); }
  } restore;
  SetLogger(waits);
  struct Case {
    const char* tool;
    std::string args;
  };
  std::vector<Case> cases = {
      {"chrome.take_screenshot", "{}"},
      {"chrome.take_screenshot", R"({"full_page":true})"},
      {"chrome.take_screenshot", R"({"url":"https://app.test/"})"},
      {"chrome.take_screenshot", R"({"url":"https://app.test/","full_page":true})"},
      {"chrome.navigate", R"({"url":"https://app.test/"})"},
      {"chrome.click", R"({"selector":"#a"})"},
      {"chrome.type", R"({"selector":"#a","text":"hello"})"},
      {"chrome.hover", R"({"selector":"#a"})"},
      {"chrome.select_option", R"({"selector":"#a","values":["x"]})"},
      {"chrome.press_key", R"({"key":"Enter"})"},
      {"chrome.go_back", "{}"},
      {"chrome.resize", R"({"width":800,"height":600})"},
      {"chrome.wait_for", R"({"selector":"#a"})"},
      {"chrome.evaluate", R"({"expression":"1"})"},
      {"chrome.console_messages", "{}"},
      {"chrome.network_requests", "{}"},
      {"chrome.snapshot", "{}"},
      {"chrome.dialog", R"({"action":"accept"})"},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    waits->Take();
    Reply r = Call(c.tool, c.args);
    EXPECT_TRUE(r.ok) << json::Encode(r.message);
    std::vector<int64_t> got = waits->Take();
    EXPECT_FALSE(got.empty()) << "no request reached the worker";
    int64_t total = 0;
    for (int64_t w : got) total += w;
    EXPECT_LE(total, std::chrono::milliseconds(browser::kDefaultCallBound).count())
        << got.size() << " requests";
    return r;
  };
  for (const Case& c : cases) check(c);

  // The knowledge tools that read the browser: an action recorded after an
  // interaction reads its console and network, and a bug filed without a
  // screenshot of its own takes one.
  Reply page = Call("scoutrix.register_page", R"({"url":"https://app.test/a"})");
  ASSERT_FALSE(page.is_error) << page.text;
  Reply elements = Call("scoutrix.register_elements",
                        R"({"page_id":)" + json::Encode(*page.JSON().Find("page_id")) +
                            R"(,"elements":"[{\"element_type\":\"button\",\"label\":\"Go\"}]"})");
  ASSERT_FALSE(elements.is_error) << elements.text;
  const std::string element = json::Encode(elements.JSON().Find("element_ids")->as_array()[0]);
  Call("chrome.click", R"({"selector":"fake:{\"data\":{\"clicked\":true,\"generation\":3}}"})");
  Reply action = check(
      {"scoutrix.record_action", R"({"element_id":)" + element + R"(,"action_type":"click"})"});
  ASSERT_FALSE(action.is_error) << action.text;
  check({"scoutrix.report_bug", R"({"action_id":)" +
                                    json::Encode(*action.JSON().Find("action_id")) +
                                    R"(,"bug_type":"visual","severity":"minor",)"
                                    R"("description":"the button does nothing"})"});
}

}  // namespace
}  // namespace qv::mcp
