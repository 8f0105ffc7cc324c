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

TEST(LauncherTest, Base64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo="},
      {"\xff\xfe", "//4="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

}  // namespace
}  // namespace qv::veskarn
