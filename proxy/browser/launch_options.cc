#include "proxy/browser/launch_options.h"

#include <string_view>

#include "proxy/base/env.h"

namespace qv::browser {

LaunchOptions LaunchOptionsFromWorkerEnvironment() {
  LaunchOptions opts;
  // Only the exact word turns the window on: a typo must not pop up a
  // browser on the user's desktop.
  opts.headless = EnvValue(kEnvWorkerHeadless) != "false";
  opts.chromium_executable = EnvValue(kEnvChromiumPath);
  return opts;
}

}  // namespace qv::browser
