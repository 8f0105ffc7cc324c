// A browser that can no longer make renderers (its zygote and renderers
// gone, as an out-of-memory kill or a full task table leaves it) is
// replaced: the answer says the session's browser was restarted and that
// its logins went, and the navigations after it load again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/browser/protocol.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

TEST(BrowserRestartTest, ABrowserWithoutRenderersIsReplaced) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto s = pageserver::Server::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::unique_ptr<pageserver::Server> site = std::move(*s);
  site->Html("/", "<!doctype html><title>App</title><p>app</p>");
  const std::string navigate = R"({"url":)" + Q(site->Url("/")) + "}";

  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  Succeeded(*w, "navigate", navigate);
  const std::vector<pid_t> all = Descendants(w->pid());
  const std::vector<pid_t> browser = BrowserProcesses(all);
  ASSERT_EQ(browser.size(), 1u);
  std::vector<pid_t> renderers = WithCommand(all, "--type=zygote");
  for (pid_t r : WithCommand(all, "--type=renderer")) renderers.push_back(r);
  ASSERT_GE(renderers.size(), 2u) << "a zygote and a renderer";
  for (pid_t r : renderers) ::kill(r, SIGKILL);
  ASSERT_EQ(WaitGone(renderers, Scaled(10s)), std::vector<pid_t>{});

  // Each navigation fails as the page crashed or could not be made, until
  // the browser is restarted, which its answer says; then they load.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  Reply r;
  for (int i = 0; i < 4; ++i) {
    r = Answered(*w, "navigate", navigate, 90s);
    if (r.error.empty()) break;
    errors.push_back(r.error);
  }
  ASSERT_EQ(r.error, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(90s));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("the session's browser was restarted"), std::string::npos)
      << errors.back();
  EXPECT_NE(errors.back().find(browser::kSessionResetNote), std::string::npos) << errors.back();
  EXPECT_EQ(errors.size(), 2u) << "the crash, then the page that could not be made";
  // The old browser is gone, a new one serves.
  EXPECT_EQ(WaitGone(browser, Scaled(10s)), std::vector<pid_t>{});
  EXPECT_EQ(BrowserProcesses(Descendants(w->pid())).size(), 1u);
  const auto again = std::chrono::steady_clock::now();
  Succeeded(*w, "navigate", navigate);
  Succeeded(*w, "evaluate", R"({"expression":"document.title"})");
  EXPECT_LT(std::chrono::steady_clock::now() - again, Scaled(10s));
}

}  // namespace
}  // namespace qv::veskarn::testing
