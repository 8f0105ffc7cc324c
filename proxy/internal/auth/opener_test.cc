/*
 * Tests the desktop URL opener and the browser sign-in against fake openers: shell scripts written
 * into two temporary directories that become PATH for one scope. OpenerTest makes the directories
 * and writes each fake, and a test sets PATH through ScopedEnv, calls OpenURL or
 * PKCEConfig::Login, then compares the log the scripts append to with the run it expects.
 * LingeringOpenerTest adds a page server that answers the token exchange, and a script that
 * records its pid and URL before staying or failing late. A helper thread reads that record to
 * play the browser's callback, cancel the wait or check whether the opener still lives.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/query.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::auth {
namespace {

// A temporary PATH of fake openers. Each fake appends its name and its
// arguments to a log file and exits with the status it was made with.
class OpenerTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl names the real directory afterwards; the
  // log file itself is only created by a fake's first run.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-auth-opener-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"a", "b"}) ASSERT_TRUE(MakeDirs(root_ + "/" + d).has_value());
    log_ = root_ + "/log";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The script resets its own PATH to /usr/bin:/bin so that echo resolves while the test's PATH
  // holds only fakes. It appends one line, "name args", with >>, so runs accumulate. A mode
  // without execute bits, such as 0644, makes a file the opener has to pass over.
  void Fake(const std::string& dir, const std::string& name, int status, mode_t mode = 0755) {
    std::string path = fmt::format("{}/{}/{}", root_, dir, name);
    std::string script = fmt::format(
        "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"{} $*\" >> '{}'\nexit {}\n", name, log_, status);
    ASSERT_TRUE(WriteFileAtomic(path, script, mode).has_value());
  }
  // Joins root/dir for each dir with colons in the given order: {"a", "b"} gives "root/a:root/b",
  // and an empty list gives an empty PATH.
  std::string Path(std::vector<std::string> dirs) {
    std::string out;
    for (const auto& d : dirs) out += (out.empty() ? "" : ":") + root_ + "/" + d;
    return out;
  }
  // A log that was never written reads as "", which is what a case where no opener ran expects.
  std::string Log() { return ReadFile(log_).value_or(""); }

  std::string root_;
  std::string log_;
};

TEST_F(OpenerTest, RunsTheFirstOpenerFoundInPreferenceOrder) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, int>> fakes;  // dir, name, status
    std::vector<std::string> path;
    std::string ran;  // what the log shows
    std::string error;
  };
  const std::string url = "https://cloud.test/api/auth/proxy/authorize?a=1&b=2";
  // In the first case www-browser is first on PATH, yet xdg-open from b runs, because each name in
  // the order xdg-open, x-www-browser, www-browser is searched over the whole PATH before the next
  // name is tried.
  const std::vector<Case> cases = {
      // The name order beats the PATH order.
      {{{"a", "www-browser", 0}, {"b", "xdg-open", 0}}, {"a", "b"}, "xdg-open " + url + "\n", ""},
      {{{"a", "www-browser", 0}, {"b", "x-www-browser", 0}},
       {"a", "b"},
       "x-www-browser " + url + "\n",
       ""},
      {{{"b", "www-browser", 0}}, {"a", "b"}, "www-browser " + url + "\n", ""},
      // A failing run is the error; the next opener is not tried.
      {{{"a", "xdg-open", 3}, {"a", "www-browser", 0}},
       {"a"},
       "xdg-open " + url + "\n",
       "xdg-open: exit status 3"},
      {{},
       {"a", "b"},
       "",
       "no URL opener found on PATH (tried xdg-open, x-www-browser, www-browser)"},
  };
  // Each case starts from empty directories and no log, so fakes and log lines from one case
  // cannot leak into the next.
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ + "/a");
    std::filesystem::remove_all(root_ + "/b");
    std::filesystem::remove(log_);
    ASSERT_TRUE(MakeDirs(root_ + "/a").has_value());
    ASSERT_TRUE(MakeDirs(root_ + "/b").has_value());
    for (const auto& [dir, name, status] : c.fakes) Fake(dir, name, status);
    testsupport::ScopedEnv path("PATH", Path(c.path));
    Status st = OpenURL(url);
    EXPECT_EQ(Log(), c.ran) << c.ran;
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// xdg-open has no execute bit and x-www-browser is a directory, so neither counts as a program and
// www-browser from b runs with "u" as its one argument.
TEST_F(OpenerTest, SkipsFilesThatAreNotExecutablePrograms) {
  Fake("a", "xdg-open", 0, 0644);
  ASSERT_TRUE(MakeDirs(root_ + "/a/x-www-browser").has_value());
  Fake("b", "www-browser", 0);
  testsupport::ScopedEnv path("PATH", Path({"a", "b"}));
  EXPECT_TRUE(OpenURL("u").has_value());
  EXPECT_EQ(Log(), "www-browser u\n");
}

// The fake reads its fds 0, 1 and 2 through /proc/$$/fd, so this test relies on a Linux /proc.
TEST_F(OpenerTest, OpenerGetsNoneOfOurStandardStreams) {
  // A browser the opener starts outlives it; with our streams it would hold
  // our output pipe open after we exit.
  ASSERT_TRUE(
      WriteFileAtomic(root_ + "/a/xdg-open",
                      fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$(readlink /proc/$$/fd/0) "
                                  "$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" "
                                  ">> '{}'\n",
                                  log_),
                      0755)
          .has_value());
  testsupport::ScopedEnv path("PATH", Path({"a"}));
  ASSERT_TRUE(OpenURL("u").has_value());
  EXPECT_EQ(Log(), "/dev/null /dev/null /dev/null\n");
}

// open_browser is left unset, so Login goes through StartOpenURL; with only the empty directory a
// on PATH the launch fails, and Login returns before it waits or contacts port 1.
TEST_F(OpenerTest, BrowserFlowWithoutAnyOpenerIsABrowserLaunchError) {
  testsupport::ScopedEnv path("PATH", Path({"a"}));
  PKCEConfig c;
  c.client = NewClient("http://127.0.0.1:1");
  c.client_id = "quorvalent-proxy";
  auto got = c.Login(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrBrowserLaunch));
  EXPECT_EQ(got.error().message(),
            "could not launch default browser: no URL opener found on PATH (tried xdg-open, "
            "x-www-browser, www-browser)");
}

// The desktop opener of the real flow, played by a script that records the
// URL and its pid and then behaves as `tail` says: an opener that stays (as
// one running the browser in the foreground does) or one that fails late.
class LingeringOpenerTest : public OpenerTest {
 protected:
  // The page server answers only the token exchange; the fake opener and Callback play the
  // authorize page and the browser.
  void SetUp() override {
    OpenerTest::SetUp();
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    cloud_ = std::move(*s);
    cloud_->Json("/api/auth/proxy/token", R"({"access_token":"at","expires_in":3600})");
  }
  // The line "pid url" is written to log.tmp and then renamed onto the log, so Started never reads
  // a half-written line; $$ is the shell's pid and $1 the URL it was given.
  void Opener(const std::string& tail) {
    ASSERT_TRUE(WriteFileAtomic(root_ + "/a/xdg-open",
                                fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$$ $1\" > "
                                            "'{}.tmp'\nmv '{}.tmp' '{}'\n{}\n",
                                            log_, log_, log_, tail),
                                0755)
                    .has_value());
  }
  PKCEConfig Config() {
    PKCEConfig c;
    c.client = NewClient(cloud_->Url(""));
    c.client_id = "quorvalent-proxy";
    return c;
  }
  // The opener's pid and the URL it was given, once it has written them.
  std::pair<pid_t, std::string> Started() {
    for (int i = 0; i < 500 && Log().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string line = Log();
    EXPECT_FALSE(line.empty()) << "the opener never ran";
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return {-1, ""};
    std::string url = line.substr(sp + 1);
    while (!url.empty() && url.back() == '\n') url.pop_back();
    return {static_cast<pid_t>(std::stol(line.substr(0, sp))), url};
  }
  // Plays the browser coming back with a code for `authorize_url`.
  void Callback(const std::string& authorize_url) {
    // The state is escaped again because ParseQuery returns it decoded. The GET goes to
    // redirect_uri?code=c&state=…, which is what the browser sends back.
    auto q = ParseQuery(authorize_url.substr(authorize_url.find('?') + 1));
    ASSERT_TRUE(q.has_value());
    std::string target =
        (*q)["redirect_uri"].at(0) + "?code=c&state=" + QueryEscape((*q)["state"].at(0));
    auto r = httpclient::NewCurlClient(std::chrono::seconds(5))
                 ->Do(Context::Background(), {.url = target});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Signal 0 delivers nothing and only tests whether the pid exists, so a nonzero return means the
  // process is gone; the check gives up after about 500 × 10 ms.
  static bool Gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::unique_ptr<pageserver::Server> cloud_;
};

// The opener sleeps for 30 s, so Login can finish only because it does not wait for the opener;
// the browser thread posts the callback once the opener has logged its URL.
TEST_F(LingeringOpenerTest, TheCallbackIsExchangedWhileTheOpenerStays) {
  Opener("sleep 30");
  testsupport::ScopedEnv path("PATH", Path({"a"}));
  const auto begun = std::chrono::steady_clock::now();
  std::thread browser([&] { Callback(Started().second); });
  auto got = Config().Login(Context::Background());
  browser.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->access_token, "at");
  EXPECT_EQ(cloud_->RequestsFor("/api/auth/proxy/token").size(), 1u);
  // A hang detector, far below the opener's 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, Scaled(std::chrono::seconds(15)));
  // The opener is the user's browser session: a sign-in that worked leaves
  // it alone.
  const pid_t pid = Started().first;
  // A zero return shows the opener still runs after a successful sign-in; the negative pid then
  // addresses the process group numbered pid.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(-pid, SIGKILL);
}

// The user thread cancels only after the opener has logged, so Login's KillOnCancel has a running
// opener to end; no token request may follow.
TEST_F(LingeringOpenerTest, CancellingTheWaitEndsTheOpener) {
  Opener("sleep 30");
  testsupport::ScopedEnv path("PATH", Path({"a"}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  pid_t pid = -1;
  std::thread user([&, cancel = cancel] {
    pid = Started().first;
    cancel();
  });
  auto got = Config().Login(ctx);
  user.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().message();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid)) << "the opener outlived the cancelled sign-in";
  EXPECT_TRUE(cloud_->RequestsFor("/api/auth/proxy/token").empty());
}

// The opener exits with status 4 without a callback; its outcome is offered to the callback
// server, which ends the wait. The 20 s timeout bounds the test if that offer never arrives.
TEST_F(LingeringOpenerTest, AnOpenerThatFailsLateIsABrowserLaunchError) {
  Opener("sleep 0.3; exit 4");
  testsupport::ScopedEnv path("PATH", Path({"a"}));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto got = Config().Login(ctx);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrBrowserLaunch)) << got.error().message();
  EXPECT_EQ(got.error().message(), "could not launch default browser: xdg-open: exit status 4");
}

}  // namespace
}  // namespace qv::auth
