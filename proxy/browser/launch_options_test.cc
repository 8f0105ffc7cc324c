#include "proxy/browser/launch_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::browser {
namespace {

TEST(LaunchOptionsTest, OnlyTheExactWordFalseGivesAWindow) {
  struct Case {
    const char* headless;  // null: unset
    bool want_headless;
  };
  const Case cases[] = {
      {nullptr, true}, {"", true},   {"true", true},   {"FALSE", true},
      {"0", true},     {"no", true}, {"false ", true}, {"false", false},
  };
  ::setenv(kEnvChromiumPath, "/usr/bin/chromium", 1);
  for (const Case& c : cases) {
    if (c.headless == nullptr) {
      ::unsetenv(kEnvWorkerHeadless);
    } else {
      ::setenv(kEnvWorkerHeadless, c.headless, 1);
    }
    LaunchOptions opts = LaunchOptionsFromWorkerEnvironment();
    EXPECT_EQ(opts.headless, c.want_headless) << (c.headless ? c.headless : "(unset)");
    EXPECT_EQ(opts.chromium_executable, "/usr/bin/chromium");
  }
  ::unsetenv(kEnvWorkerHeadless);
  ::unsetenv(kEnvChromiumPath);
  EXPECT_EQ(LaunchOptionsFromWorkerEnvironment(), (LaunchOptions{true, ""}));
}

}  // namespace
}  // namespace qv::browser
