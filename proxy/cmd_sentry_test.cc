// The sentry-test command: refused in production, otherwise one report is
// sent (or dropped when reporting is off) and the command succeeds.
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
  const Case cases[] = {{"prod", 1}, {" Production ", 1}, {"staging", 0}, {nullptr, 0}};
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
    if (c.status == 1) {
      EXPECT_EQ(err, "sentry-test: not available in prod\n") << name;
    } else {
      EXPECT_THAT(err, HasSubstr("sentry-test: error sent, flushing…\n")) << name;
    }
  }
}

}  // namespace
}  // namespace qv::entry
