#include "proxy/browser/launch_options.h"

#include <cstdlib>
#include <string_view>

namespace qv::browser {

LaunchOptions LaunchOptionsFromWorkerEnvironment() {
  LaunchOptions opts;
  const char* headless = std::getenv(kEnvWorkerHeadless);
  // Only the exact word turns the window on: a typo must not pop up a
  // browser on the user's desktop.
  opts.headless = headless == nullptr || std::string_view(headless) != "false";
  if (const char* path = std::getenv(kEnvChromiumPath); path != nullptr) {
    opts.chromium_executable = path;
  }
  return opts;
}

}  // namespace qv::browser
