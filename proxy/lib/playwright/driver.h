// Where the driver (the pinned npm playwright-core) is found, and how it is
// installed for a user.
//
// Lookup order: QUORVALENT_PLAYWRIGHT_DRIVER (a playwright-core folder), then
// <exe dir>/../lib/quorvalent/driver/node_modules/playwright-core (the build
// and install trees), then the folder the installer fills under the user's
// cache directory. A folder counts when it holds cli.js.
#ifndef QV_LIB_PLAYWRIGHT_DRIVER_H_
#define QV_LIB_PLAYWRIGHT_DRIVER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"

namespace qv::playwright {

// The playwright-core release this client speaks to. The protocol changes
// between releases, so exactly this one is installed.
inline constexpr std::string_view kPlaywrightCoreVersion = "1.66.0";

// What the lookup starts from; FindDriver() fills it from the process.
struct DriverLookup {
  std::string env_driver;  // QUORVALENT_PLAYWRIGHT_DRIVER, may be empty
  std::string exe_dir;     // folder of the running program, may be empty
  std::string cache_dir;   // the user's cache directory, may be empty
};

// XDG_CACHE_HOME when set and absolute, else $HOME/.cache; empty when
// neither is known.
std::string UserCacheDir();
// The npm prefix the installer uses under `cache_dir`.
std::string InstallPrefix(const std::string& cache_dir);
// The folders the lookup tries, in order.
std::vector<std::string> DriverCandidates(const DriverLookup& lookup);
// The first candidate holding cli.js; otherwise an error listing where it
// looked and what to run.
Result<std::string> FindDriverIn(const DriverLookup& lookup);
// FindDriverIn over this process's environment and executable.
Result<std::string> FindDriver();

// The outcome of one command the installer ran.
struct CommandResult {
  int wait_status = 0;  // as waitpid reports it
  std::string output;   // standard output and error together (the tail)
};
// Runs a command to completion (or until ctx ends, then kills it).
using CommandRunner =
    std::function<Result<CommandResult>(const Context& ctx, const std::vector<std::string>& argv)>;
// The runner the installer uses unless told otherwise: argv[0] looked up on
// PATH, standard input from /dev/null, output collected.
CommandRunner SpawnCommandRunner();

struct InstallOptions {
  std::string cache_dir;                          // empty: UserCacheDir()
  std::vector<std::string> browsers{"chromium"};  // for `cli.js install`
  bool with_deps = false;                         // also the browsers' system packages
  std::string npm = "npm";
  std::string node = "node";
  CommandRunner runner;  // empty: SpawnCommandRunner()
};

// Installs playwright-core@kPlaywrightCoreVersion with npm into the user's
// cache folder, then asks it to install the browsers. Returns the installed
// playwright-core folder; a failing step's error names the command and ends
// with the tail of its output.
Result<std::string> InstallDriver(const Context& ctx, const InstallOptions& options);

}  // namespace qv::playwright

#endif  // QV_LIB_PLAYWRIGHT_DRIVER_H_
