#include "proxy/testing/support/browser_required.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/lib/playwright/driver.h"

namespace qv::testsupport {

bool BrowserRequired() {
  const char* require = std::getenv("QV_REQUIRE_BROWSER");
  if (require != nullptr && std::string_view(require) == "0") return false;
  if (require != nullptr && std::string_view(require) == "1") return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::string BrowserMissing() {
  const char* chromium = std::getenv("QUORVALENT_CHROMIUM_PATH");
  const std::string path = chromium != nullptr && *chromium ? chromium : "/usr/bin/chromium";
  if (::access(path.c_str(), X_OK) != 0) return "no Chromium at " + path;
  Result<std::string> driver = playwright::FindDriver();
  if (!driver) return driver.error().message();
  if (Result<std::string> node = playwright::FindNode(*driver); !node) {
    return node.error().message();
  }
  return "";
}

std::string DriverNode() {
  Result<std::string> driver = playwright::FindDriver();
  if (!driver) return "node";
  Result<std::string> node = playwright::FindNode(*driver);
  return node ? *node : "node";
}

}  // namespace qv::testsupport
