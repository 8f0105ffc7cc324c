/*
 * Checks the label's fallback order by setting the variable, then emptying it so the host name
 * applies.
 */
#include "proxy/internal/svc/machine_label.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::svc {
namespace {

TEST(DefaultMachineLabelTest, VariableWinsElseHostName) {
  setenv("QUORVALENT_MACHINE_LABEL", "ci-box", 1);
  EXPECT_EQ(DefaultMachineLabel(), "ci-box");
  setenv("QUORVALENT_MACHINE_LABEL", "", 1);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  // Repeats the code's own host lookup, so the expectation holds on any machine.
  EXPECT_EQ(DefaultMachineLabel(), host[0] ? std::string(host) : std::string("proxy"));
  unsetenv("QUORVALENT_MACHINE_LABEL");
}

}  // namespace
}  // namespace qv::svc
