// A machine at its task limit refuses the worker a thread: the call that
// needed it fails with a text naming the cause, and the browser, its
// signed-in page and the worker itself stay for the next call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "proxy/base/spawn.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

std::string Str(const json::Value& v) { return v.is_string() ? v.as_string() : ""; }

TEST(ThreadRefusalTest, ARefusedThreadFailsOnlyItsCall) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto s = pageserver::Server::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::unique_ptr<pageserver::Server> site = std::move(*s);
  site->Handle("/login", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.body =
        "<!doctype html><title>App</title><button id=go "
        "onclick=\"document.title='went'\">Go</button>";
    r.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/");
    return r;
  });
  site->Html("/next", "<!doctype html><title>Next</title>");

  Result<std::string> dir = ExecutableDir();
  ASSERT_TRUE(dir.has_value());
  const std::string arm = ::testing::TempDir() + "qv-refuse-thread-" + std::to_string(::getpid());
  // The library comes before the sanitizer's runtime, which is told so
  // (in this process's environment, which the worker's starts from).
  const char* asan = std::getenv("ASAN_OPTIONS");
  testsupport::ScopedEnv asan_options(
      "ASAN_OPTIONS", (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  auto w = WorkerProcess::Start(
      {"LD_PRELOAD=" + *dir + "/qv_refuse_thread.so", "QV_REFUSE_THREAD_FILE=" + arm});
  ASSERT_TRUE(w);
  Succeeded(*w, "navigate", R"({"url":)" + Q(site->Url("/login")) + "}");
  Succeeded(*w, "evaluate",
            R"({"expression":"sessionStorage.setItem('login', 'tok-123'); window.mark = 7; 1"})");
  const std::vector<pid_t> browser = BrowserProcesses(Descendants(w->pid()));
  ASSERT_FALSE(browser.empty());

  struct Case {
    const char* method;
    std::string params;
  };
  const Case cases[] = {
      {"evaluate", R"({"expression":"1 + 1"})"},
      {"click", R"({"selector":"#go"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::ofstream(arm) << "armed";
    Reply r = Answered(*w, c.method, c.params);
    EXPECT_TRUE(r.error.starts_with(std::string(c.method) + ": ")) << r.error;
    EXPECT_NE(r.error.find("the system refused a new thread"), std::string::npos) << r.error;
    EXPECT_FALSE(std::filesystem::exists(arm)) << "no thread start took the refusal";
    std::filesystem::remove(arm);

    // The same worker, browser and page, still signed in.
    Reply state = Succeeded(
        *w, "evaluate",
        R"({"expression":"sessionStorage.getItem('login') + ':' + window.mark + ':' + document.cookie"})");
    EXPECT_EQ(Str(state["result"]), "tok-123:7:sid=s3cret");
    EXPECT_EQ(BrowserProcesses(Descendants(w->pid())), browser);
  }
  Succeeded(*w, "click", R"({"selector":"#go"})");
  Reply next = Succeeded(*w, "navigate", R"({"url":)" + Q(site->Url("/next")) + "}");
  EXPECT_EQ(Str(next["title"]), "Next");
  EXPECT_EQ(w->Stderr().find("terminate"), std::string::npos) << w->Stderr();
}

}  // namespace
}  // namespace qv::veskarn::testing
