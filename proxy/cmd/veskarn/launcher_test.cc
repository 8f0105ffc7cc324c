/*
 * Checks that a capture rejects an empty or scheme-less address before any driver or browser
 * starts, so no driver runs, the epoch stays zero and Close does nothing.
 */
#include "proxy/cmd/veskarn/launcher.h"

#include <gtest/gtest.h>

namespace qv::veskarn {
namespace {

TEST(LauncherTest, CaptureChecksTheAddressBeforeStartingAnything) {
  Launcher l(browser::LaunchOptions{});
  const Context ctx = Context::Background();
  Result<std::string> r = l.TakeScreenshot(ctx, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "url is required");
  r = l.TakeScreenshotBase64(ctx, "no scheme here", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid url \"no scheme here\": "))
      << r.error().message();
  EXPECT_EQ(l.DriverPID(), -1);
  // Closing what never started does nothing, any number of times.
  l.Close();
  l.Close();
  EXPECT_EQ(l.Epoch(), 0u);
}

}  // namespace
}  // namespace qv::veskarn
