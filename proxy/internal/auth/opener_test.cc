#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::auth {
namespace {

// A temporary PATH of fake openers. Each fake appends its name and its
// arguments to a log file and exits with the status it was made with.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-auth-opener-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"a", "b"}) ASSERT_TRUE(MakeDirs(root_ + "/" + d).has_value());
    log_ = root_ + "/log";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Fake(const std::string& dir, const std::string& name, int status, mode_t mode = 0755) {
    std::string path = fmt::format("{}/{}/{}", root_, dir, name);
    std::string script = fmt::format(
        "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"{} $*\" >> '{}'\nexit {}\n", name, log_, status);
    ASSERT_TRUE(WriteFileAtomic(path, script, mode).has_value());
  }
  std::string Path(std::vector<std::string> dirs) {
    std::string out;
    for (const auto& d : dirs) out += (out.empty() ? "" : ":") + root_ + "/" + d;
    return out;
  }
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

TEST_F(OpenerTest, SkipsFilesThatAreNotExecutablePrograms) {
  Fake("a", "xdg-open", 0, 0644);
  ASSERT_TRUE(MakeDirs(root_ + "/a/x-www-browser").has_value());
  Fake("b", "www-browser", 0);
  testsupport::ScopedEnv path("PATH", Path({"a", "b"}));
  EXPECT_TRUE(OpenURL("u").has_value());
  EXPECT_EQ(Log(), "www-browser u\n");
}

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

TEST_F(OpenerTest, BrowserFlowWithoutAnyOpenerIsABrowserLaunchError) {
  testsupport::ScopedEnv path("PATH", Path({"a"}));
  PKCEConfig c;
  c.Client = NewClient("http://127.0.0.1:1");
  c.ClientID = "quorvalent-proxy";
  auto got = c.Login(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrBrowserLaunch));
  EXPECT_EQ(got.error().message(),
            "could not launch default browser: no URL opener found on PATH (tried xdg-open, "
            "x-www-browser, www-browser)");
}

}  // namespace
}  // namespace qv::auth
