/*
 * Checks the worker's environment reading and the feature-switch helpers. The headless flag turns
 * off only for the exact value "false", while the executable path passes through unchanged. The
 * helpers must find every --disable-features copy, merge the copies in first-named order, and
 * judge whether the last copy covers all of them.
 */
#include "proxy/browser/launch_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
  // Each case sets or unsets the variable before reading, so no case sees the previous case's
  // value.
  for (const Case& c : cases) {
    if (c.headless == nullptr) {
      ::unsetenv(kEnvWorkerHeadless);
    } else {
      ::setenv(kEnvWorkerHeadless, c.headless, 1);
    }
    LaunchOptions opts = LaunchOptionsFromWorkerEnvironment();
    EXPECT_EQ(opts.headless, c.want_headless) << (c.headless ? c.headless : "(unset)");
    // The path is set once before the loop and must read back unchanged whatever the headless
    // value is.
    EXPECT_EQ(opts.chromium_executable, "/usr/bin/chromium");
  }
  ::unsetenv(kEnvWorkerHeadless);
  ::unsetenv(kEnvChromiumPath);
  // With both variables gone the options equal the defaults: headless, with no executable.
  EXPECT_EQ(LaunchOptionsFromWorkerEnvironment(), (LaunchOptions{true, ""}));
}

// Chromium honours only the last --disable-features: whatever one party
// turns off is lost unless the last copy names it too.
TEST(DisableFeaturesTest, TheLastCopyMustNameEveryFeatureOfEveryCopy) {
  struct Case {
    std::vector<std::string> copies;
    std::vector<std::string_view> more;
    bool holds;
  };
  // Copies are listed in argument order; `holds` is true only when the last copy names every name
  // of the earlier copies and of `more`.
  const Case cases[] = {
      {{}, {}, true},
      {{}, {"Reporting"}, false},
      {{"A,B"}, {}, true},
      {{"A,B", "Reporting"}, {"Reporting"}, false},    // the driver's list lost
      {{"A,B,Reporting", "A"}, {"Reporting"}, false},  // ours lost
      {{"A,B", "B,A,Reporting"}, {"Reporting"}, true},
      {{"A,,B", "A,B,Reporting,"}, {"Reporting"}, true},
      {{"A,B", "A,Bx,Reporting"}, {"Reporting"}, false},  // names match whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastCopyHoldsAll(c.copies, c.more), c.holds)
        << fmt::format("{} + {}", fmt::join(c.copies, " | "), fmt::join(c.more, ","));
  }
}

TEST(DisableFeaturesTest, OneMergedCopyHoldsWhatEveryCopyAsked) {
  // Only the two exact "--disable-features=" arguments count; the executable, the enable switch,
  // the "-x" variant and the switch without "=" are all skipped.
  const std::vector<std::string> argv = {"/usr/lib/chromium/chromium", "--disable-features=A,B",
                                         "--enable-features=C",        "--disable-features-x=D",
                                         "--disable-features=B,,E",    "--disable-features"};
  const std::vector<std::string> copies = DisableFeaturesCopies(argv);
  EXPECT_EQ(copies, (std::vector<std::string>{"A,B", "B,,E"}));
  const std::string merged = MergedDisableFeatures(copies, {"Reporting", "A"});
  // A, named twice, and B, repeated across copies, appear once each in the order first named, and
  // the empty name between commas is gone.
  EXPECT_EQ(merged, "--disable-features=A,B,E,Reporting");
  // Appending the merged value as the last copy makes the check pass.
  EXPECT_TRUE(LastCopyHoldsAll({copies[0], copies[1], merged.substr(kDisableFeaturesSwitch.size())},
                               {"Reporting"}));
}

}  // namespace
}  // namespace qv::browser
