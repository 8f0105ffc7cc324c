// The sentry-test command: refused in production; otherwise it succeeds
// only when reporting is on and the report was delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "proxy/commands.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::entry {
namespace {

using ::testing::HasSubstr;
using testsupport::ScopedEnv;

TEST(SentryTestCommandTest, RefusedOnlyInProduction) {
  struct Case {
    const char* stage;
    int status;
  };
  const Case cases[] = {{"prod", 1}, {" Production ", 1}, {"staging", 1}, {nullptr, 1}};
  ScopedEnv dsn("SENTRY_DSN", nullptr);
  for (const Case& c : cases) {
    ScopedEnv env("QUORVALENT_ENV", c.stage);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunSentryTest(std::vector<std::string>{"ignored"});
    std::fflush(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const char* name = c.stage ? c.stage : "(unset)";
    EXPECT_EQ(status, c.status) << name;
    EXPECT_EQ(out, "") << name;
    if (c.stage != nullptr && std::string_view(c.stage).find("rod") != std::string_view::npos) {
      EXPECT_EQ(err, "sentry-test: not available in prod\n") << name;
    } else {
      // Without a DSN the set-up says so, and nothing counts as sent.
      EXPECT_THAT(err, HasSubstr("sentry disabled")) << name;
      EXPECT_THAT(err, HasSubstr("sentry-test: error reporting is off; nothing was sent\n"))
          << name;
    }
  }
}

}  // namespace
}  // namespace qv::entry
