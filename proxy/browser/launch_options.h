// How the worker launches Chromium. The supervisor is given these at
// construction and hands them to every worker through its environment; the
// worker reads them back with LaunchOptionsFromWorkerEnvironment.
#ifndef QV_BROWSER_LAUNCH_OPTIONS_H_
#define QV_BROWSER_LAUNCH_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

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

// Chromium's switch that turns features off by name. Chromium honours only
// the last copy of a switch it is given, so every party that turns
// features off (the automation driver, the worker) must say so in one copy.
inline constexpr std::string_view kDisableFeaturesSwitch = "--disable-features=";

// The values of every --disable-features switch in `argv`, in order.
std::vector<std::string> DisableFeaturesCopies(const std::vector<std::string>& argv);

// One --disable-features switch naming every feature of `copies` (each a
// comma-separated list) and then of `more`, each once, in the order first
// named.
std::string MergedDisableFeatures(const std::vector<std::string>& copies,
                                  const std::vector<std::string_view>& more);

// Whether the copy Chromium honours (the last of `copies`) names every
// feature that any copy names, and `more` besides. No copy at all holds
// nothing, so it holds only an empty `more`.
bool LastCopyHoldsAll(const std::vector<std::string>& copies,
                      const std::vector<std::string_view>& more);

}  // namespace qv::browser

#endif  // QV_BROWSER_LAUNCH_OPTIONS_H_
