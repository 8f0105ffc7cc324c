// How the worker launches Chromium. The supervisor is given these at
// construction and hands them to every worker through its environment; the
// worker reads them back with LaunchOptionsFromWorkerEnvironment.
#ifndef QV_BROWSER_LAUNCH_OPTIONS_H_
#define QV_BROWSER_LAUNCH_OPTIONS_H_

#include <string>

namespace qv::browser {

// The variables that carry LaunchOptions from the supervisor to the worker.
inline constexpr char kEnvWorkerHeadless[] = "QUORVALENT_WORKER_HEADLESS";
inline constexpr char kEnvChromiumPath[] = "QUORVALENT_CHROMIUM_PATH";

struct LaunchOptions {
  bool headless = true;
  // The Chromium executable; empty: the automation driver's own Chromium.
  std::string chromium_executable;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// The options of the running worker: headless unless
// QUORVALENT_WORKER_HEADLESS is exactly "false"; the executable from
// QUORVALENT_CHROMIUM_PATH.
LaunchOptions LaunchOptionsFromWorkerEnvironment();

}  // namespace qv::browser

#endif  // QV_BROWSER_LAUNCH_OPTIONS_H_
