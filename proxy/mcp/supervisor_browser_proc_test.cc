// The tool server over the real supervisor and the scripted fake worker:
// what the worker answers reaches the agent through the adapter.
#include <gtest/gtest.h>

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
  void BuildOverSupervisor() {
    ToolServerOptions opts;
    opts.clock = &clock_;
    dispatcher_ =
        NewServerDispatcher(NewMCPServer(NewSupervisorBrowser(supervisor_), nullptr, nullptr,
                                         "sess-1", sink_, nullptr, nullptr, nullptr, opts));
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

  Reply nav =
      Call("chrome.navigate",
           R"({"url":"https://a.test/","wait_until":"fake:{\"error\":\"navigate: boom\"}"})");
  EXPECT_TRUE(nav.is_error);
  EXPECT_EQ(nav.text, "navigate failed: veskarn: navigate: boom");

  Reply shot = Call("chrome.take_screenshot", R"({"url":"https://a.test/"})");
  ASSERT_FALSE(shot.is_error) << shot.text;
  EXPECT_EQ(shot.content.as_array()[1].Find("data")->as_string().rfind("iVBORw0KGgo", 0), 0u);
}

}  // namespace
}  // namespace qv::mcp
