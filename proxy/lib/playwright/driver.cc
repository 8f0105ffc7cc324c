/*
 * Locates an installed browser driver and the Node.js that runs it, and installs both into the
 * user's cache folder. FindDriver builds a DriverLookup from the environment and passes it to
 * FindDriverIn, which tries the DriverCandidates folders in order. FindNode takes the Node beside
 * the driver, or else checks a node on PATH against the driver's engines.node range. InstallDriver
 * runs npm, then the driver's browser install, through a CommandRunner, by default
 * SpawnCommandRunner. RunStep turns each command's wait status and output tail into an error.
 */
#include "proxy/lib/playwright/driver.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/space.h"
#include "proxy/base/spawn.h"
#include "proxy/lib/playwright/connection.h"
#include "proxy/lib/playwright/driver_lock.h"

namespace qv::playwright {

namespace {

// Joined to the program folder's parent, so "<exe>/bin" resolves to "<exe>/lib/...".
constexpr std::string_view kDriverSubdir = "lib/quorvalent/driver/node_modules/playwright-core";

// How much of a command's output is kept for its error text.
constexpr size_t kOutputTail = 4096;

// How long `node --version` may take before the node counts as broken.
constexpr std::chrono::seconds kNodeVersionTimeout{10};

// A stat failure of any kind (missing, no permission) counts as absent, as do folders and other
// non-regular files.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Up to three dot-separated numbers ("20", "18.20.4"); missing parts are 0.
bool ParseVersion(std::string_view text, int (&parts)[3]) {
  // Parts are zeroed first, so "20" yields {20,0,0}. Leading spaces, a 'v' or an empty text make
  // from_chars fail and return false.
  parts[0] = parts[1] = parts[2] = 0;
  for (int i = 0; i < 3; ++i) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, parts[i]);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<size_t>(p - text.data()));
    // Stops after a number. The result is true only at the end of the text, so "20.x" and "20."
    // both fail, the latter on the next from_chars.
    if (text.empty() || text[0] != '.') return text.empty();
    text.remove_prefix(1);
  }
  return true;
}

// The driver's engines.node range, or "" when its package.json has none.
std::string EnginesNode(const std::string& driver_dir) {
  // Any failure on the way (unreadable file, bad JSON, missing or non-string field) gives "",
  // which NodeVersionSatisfies treats as no constraint.
  Result<std::string> text = ReadFileLimited(JoinPath({driver_dir, "package.json"}));
  if (!text) return "";
  Result<json::Value> pkg = json::Parse(*text);
  if (!pkg) return "";
  const json::Value* engines = pkg->FindExact("engines");
  const json::Value* node = engines != nullptr ? engines->FindExact("node") : nullptr;
  if (node == nullptr || !node->is_string()) return "";
  return node->as_string();
}

// What `node --version` prints, trimmed.
Result<std::string> NodeVersion(const std::string& node) {
  // cancel() runs right after the command so the timeout's resources are released on every path,
  // including the error return.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kNodeVersionTimeout);
  Result<CommandResult> r = SpawnCommandRunner()(ctx, {node, "--version"});
  cancel();
  if (!r) return Err(r.error());
  if (!WIFEXITED(r->wait_status) || WEXITSTATUS(r->wait_status) != 0) {
    return Err(fmt::format("'{} --version' failed", node));
  }
  return std::string(TrimSpace(r->output));
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Trims only when above twice the tail size, and then back to one tail. Output therefore stays
// under 8192 bytes without an erase on every read.
void KeepTail(std::string& out) {
  if (out.size() > 2 * kOutputTail) out.erase(0, out.size() - kOutputTail);
}

// A step fails in three ways: the runner errors (wrapped with `what`), the command exits non-zero,
// or it dies by a signal. The last two get the status text and up to 4096 trailing bytes of
// output.
Status RunStep(const Context& ctx, const CommandRunner& run, const std::vector<std::string>& argv,
               std::string_view what) {
  Result<CommandResult> r = run(ctx, argv);
  if (!r) return Err(Wrap(r.error(), what));
  if (WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 0) return Ok();
  std::string tail = r->output;
  if (tail.size() > kOutputTail) tail.erase(0, tail.size() - kOutputTail);
  std::string text = fmt::format("{}: {}", what, WaitStatusText(r->wait_status));
  if (std::string_view t = TrimSpace(tail); !t.empty()) text += fmt::format(": {}", t);
  return Err(std::move(text));
}

}  // namespace

// A relative XDG_CACHE_HOME is ignored and falls through to HOME.
std::string UserCacheDir() {
  const std::string xdg = EnvValue("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  const std::string home = EnvValue("HOME");
  if (!home.empty()) return JoinPath({home, ".cache"});
  return "";
}

std::string InstallPrefix(const std::string& cache_dir) {
  return JoinPath({cache_dir, "quorvalent", "driver"});
}

// Each source is skipped when empty, so the list holds zero to three folders in lookup order.
std::vector<std::string> DriverCandidates(const DriverLookup& lookup) {
  std::vector<std::string> out;
  if (!lookup.env_driver.empty()) out.push_back(lookup.env_driver);
  if (!lookup.exe_dir.empty()) out.push_back(JoinPath({lookup.exe_dir, "..", kDriverSubdir}));
  if (!lookup.cache_dir.empty()) {
    out.push_back(JoinPath({InstallPrefix(lookup.cache_dir), "node_modules", "playwright-core"}));
  }
  return out;
}

Result<std::string> FindDriverIn(const DriverLookup& lookup) {
  const std::vector<std::string> candidates = DriverCandidates(lookup);
  for (const std::string& dir : candidates) {
    if (IsFile(JoinPath({dir, "cli.js"}))) return dir;
  }
  std::string looked;
  for (const std::string& dir : candidates) {
    if (!looked.empty()) looked += ", ";
    looked += dir;
  }
  // Reached only when all three lookup sources were empty.
  if (looked.empty()) looked = "nowhere (no driver folder, program folder or cache folder known)";
  return Err(fmt::format(
      "browser driver (playwright-core {}) not found; looked in {} (and "
      "QUORVALENT_PLAYWRIGHT_DRIVER is {}); run 'quorvalent-proxy install' to install it, or "
      "'./dev deps' in a source tree",
      kPlaywrightCoreVersion, looked, lookup.env_driver.empty() ? "not set" : "no driver folder"));
}

Result<std::string> FindDriver() {
  DriverLookup lookup;
  lookup.env_driver = EnvValue("QUORVALENT_PLAYWRIGHT_DRIVER");
  if (Result<std::string> dir = ExecutableDir(); dir) lookup.exe_dir = *dir;
  lookup.cache_dir = UserCacheDir();
  return FindDriverIn(lookup);
}

std::string NodeBesideDriver(const std::string& driver_dir) {
  return JoinPath({driver_dir, "..", kNodePackage, "bin", "node"});
}

// Example: range ">=20" gives want {20,0,0}, and "v18.20.4" gives have {18,20,4}. want is neither
// less than nor equal to have, so the result is false. "v22.1.0-rc" is cut at '-' to 22.1.0 and
// passes.
bool NodeVersionSatisfies(std::string_view version, std::string_view range) {
  range = TrimSpace(range);
  int want[3];
  // A range not starting with ">=", or whose bound does not parse, is accepted without looking at
  // the version.
  if (!range.starts_with(">=") || !ParseVersion(TrimSpace(range.substr(2)), want)) return true;
  version = TrimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  int have[3];
  if (!ParseVersion(version.substr(0, version.find_first_of("-+")), have)) return false;
  return std::lexicographical_compare(want, want + 3, have, have + 3) ||
         std::equal(want, want + 3, have);
}

Result<std::string> FindNode(const std::string& driver_dir) {
  const std::string beside = NodeBesideDriver(driver_dir);
  // The Node beside the driver is taken without a version check; only a node on PATH is checked
  // against engines.node.
  if (IsExecutableFile(beside)) return beside;
  const std::string range = EnginesNode(driver_dir);
  std::string on_path;
  if (std::optional<std::string> node = LookPath("node"); !node) {
    on_path = "no node on PATH";
  } else if (Result<std::string> version = NodeVersion(*node); !version) {
    on_path = fmt::format("{} on PATH does not run ({})", *node, version.error().message());
  } else if (!NodeVersionSatisfies(*version, range)) {
    on_path = fmt::format("{} on PATH is {}", *node, *version);
  } else {
    return *node;
  }
  return Err(fmt::format(
      "the driver needs Node.js {}: none beside it at {}, and {}; run 'quorvalent-proxy "
      "install' to install the driver with its Node, or './dev deps' in a source tree",
      range.empty() ? std::string(">=20") : range, beside, on_path));
}

// A command without '/' in argv[0] is resolved on PATH here, so an unknown command fails before
// anything is spawned.
CommandRunner SpawnCommandRunner() {
  return [](const Context& ctx, const std::vector<std::string>& argv) -> Result<CommandResult> {
    if (argv.empty()) return Err("empty command line");
    SpawnOptions so;
    so.argv = argv;
    if (argv[0].find('/') == std::string::npos) {
      std::optional<std::string> path = LookPath(argv[0]);
      if (!path) return Err(fmt::format("{} not found on PATH", argv[0]));
      so.argv[0] = *path;
    }
    // npm and node never see our terminal or our output: they read nothing,
    // and what they write is kept for the error text. They run in a group
    // of their own, which is killed whole when ctx ends, so no helper they
    // started outlives the step.
    so.stdin_mode = SpawnOptions::Stdio::kNull;
    so.stdout_mode = SpawnOptions::Stdio::kPipe;
    so.stderr_mode = SpawnOptions::Stdio::kPipe;
    Result<Child> child = Spawn(so);
    if (!child) return Err(child.error());
    CommandResult result;
    int fds[2] = {child->stdout_fd, child->stderr_fd};
    bool killed = false;
    // Once the command itself has ended, a helper it left behind may still
    // hold the pipes; what is left is read for a moment, then abandoned.
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      // The 100 ms timeout bounds how late a cancelled ctx or an ended command is noticed, even
      // while the pipes stay silent.
      const int r = ::poll(p, 2, 100);
      if (r < 0 && errno != EINTR) break;
      // SIGKILL goes to the whole process group once. Reading continues so the pipes drain and
      // close.
      if (!killed && ctx.Done()) {
        KillGroup(child->pid, SIGKILL);
        killed = true;
      }
      if (!ended_at) {
        siginfo_t info{};
        // WNOWAIT only observes the exit without reaping, so the later WaitPid still collects the
        // status.
        if (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid == child->pid) {
          ended_at = std::chrono::steady_clock::now();
        }
      } else if (std::chrono::steady_clock::now() - *ended_at > std::chrono::milliseconds(500)) {
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t k = ::read(fds[i], buf, sizeof buf);
        if (k > 0) {
          result.output.append(buf, static_cast<size_t>(k));
          KeepTail(result.output);
        } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
          CloseFd(fds[i]);
        }
      }
    }
    CloseFd(fds[0]);
    CloseFd(fds[1]);
    // Helpers still running in the command's group end with it.
    KillGroup(child->pid, SIGKILL);
    Result<int> status = WaitPid(child->pid);
    if (!status) return Err(status.error());
    if (killed) {
      // When the command was killed for a cancelled or expired ctx, the context's error is
      // returned instead of the signal status.
      if (auto e = ctx.Err()) return Err(*e);
    }
    result.wait_status = *status;
    return result;
  };
}

Result<std::string> InstallDriver(const Context& ctx, const InstallOptions& options) {
  // An explicit cache_dir overrides the environment, which keeps installs into a chosen folder
  // independent of XDG_CACHE_HOME and HOME.
  const std::string cache = options.cache_dir.empty() ? UserCacheDir() : options.cache_dir;
  if (cache.empty()) {
    return Err("install driver: no cache folder (neither XDG_CACHE_HOME nor HOME is set)");
  }
  // The PATH check applies only to the default runner. A custom runner or an npm given as a path
  // is used as is.
  if (options.npm.find('/') == std::string::npos && !options.runner && !LookPath(options.npm)) {
    return Err(fmt::format(
        "install driver: {} not found on PATH (installing the driver needs npm, and the "
        "Node.js npm runs on; on Debian: apt-get install npm)",
        options.npm));
  }
  const std::string prefix = InstallPrefix(cache);
  // npm fills a folder of its own beside the destination; only a complete
  // install takes the destination's place.
  const std::string staging = fmt::format("{}.tmp.{}", prefix, ::getpid());
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (Status s = MakeDirs(staging, 0700); !s) return Err(Wrap(s.error(), "install driver"));
  // Shares `ec` with the surrounding code, so every call overwrites the last error code. Later
  // checks read `ec` only right after a rename.
  auto drop_staging = [&] { std::filesystem::remove_all(staging, ec); };
  const CommandRunner run = options.runner ? options.runner : SpawnCommandRunner();
  // Only what the shipped lock names, each package checked against the
  // digest it pins (a registry or mirror serving other content is refused),
  // and none of their install scripts run: the driver and its Node need none.
  for (const auto& [name, text] : {std::pair{"package.json", kDriverPackageJSON},
                                   std::pair{"package-lock.json", kDriverPackageLock}}) {
    if (Status s = WriteFileAtomic(JoinPath({staging, name}), text, 0600); !s) {
      drop_staging();
      return Err(Wrap(s.error(), "install driver"));
    }
  }
  if (Status s = RunStep(
          ctx, run,
          {options.npm, "ci", "--prefix", staging, "--ignore-scripts", "--no-audit", "--no-fund"},
          fmt::format("install driver: npm ci (playwright-core@{} {}@{} from the "
                      "shipped lock, digests checked, scripts off)",
                      kPlaywrightCoreVersion, kNodePackage, kNodeVersion));
      !s) {
    drop_staging();
    return Err(s.error());
  }
  // npm succeeding is not taken as proof: both cli.js and the Node beside it must exist before the
  // staged tree replaces the installed one.
  const std::string staged_driver = JoinPath({staging, "node_modules", "playwright-core"});
  for (const std::string& want :
       {JoinPath({staged_driver, "cli.js"}), NodeBesideDriver(staged_driver)}) {
    if (!IsFile(want)) {
      drop_staging();
      return Err(fmt::format("install driver: npm finished but {} is missing", want));
    }
  }
  const std::string old = fmt::format("{}.old.{}", prefix, ::getpid());
  std::filesystem::remove_all(old, ec);
  // The previous install is moved aside rather than deleted, so it can be put back if the next
  // rename fails.
  std::filesystem::rename(prefix, old, ec);  // absent the first time
  std::filesystem::rename(staging, prefix, ec);
  if (ec) {
    const std::string why = ec.message();
    std::filesystem::rename(old, prefix, ec);
    drop_staging();
    return Err(fmt::format("install driver: rename {} to {}: {}", staging, prefix, why));
  }
  // From here on the new driver stays in place. A failing browser install returns its error but
  // does not restore the old folder.
  std::filesystem::remove_all(old, ec);
  const std::string driver = JoinPath({prefix, "node_modules", "playwright-core"});
  std::vector<std::string> argv{NodeBesideDriver(driver), JoinPath({driver, "cli.js"}), "install"};
  if (options.with_deps) argv.push_back("--with-deps");
  for (const std::string& b : options.browsers) argv.push_back(b);
  std::string what = "install browsers:";
  // Describes the step from the third argument on, e.g. "install browsers: install --with-deps
  // chromium".
  for (size_t i = 2; i < argv.size(); ++i) what += " " + argv[i];
  if (Status s = RunStep(ctx, run, argv, what); !s) return Err(s.error());
  return driver;
}

}  // namespace qv::playwright
