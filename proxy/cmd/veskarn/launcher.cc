#include "proxy/cmd/veskarn/launcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "proxy/base/base64.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/temp_folder.h"
#include "proxy/cmd/veskarn/limits.h"
#include "proxy/cmd/veskarn/page_shot.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/lib/url/url.h"

extern char** environ;

namespace qv::veskarn {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInitializeTimeout{30000};
constexpr milliseconds kLaunchTimeout{60000};
// A capture by URL opens its throw-away page, loads the URL and captures it
// within one budget, and closes the page within a limit of its own: 45 s in
// all, inside the supervisor's wait for the call (which stays within the
// minute MCP clients wait), so the worker's own error always comes first.
constexpr milliseconds kThrowAwayBudget{40000};
// The load takes at most this much of the budget, so that a page that never
// loads still ends with the load's own error rather than an empty budget.
constexpr milliseconds kGotoTimeout{20000};
constexpr milliseconds kThrowAwayCloseTimeout{5000};

// Chromium's own traffic (updates, sync, sign-in, safe-browsing lists,
// first-run fetches) would reach third parties during a session, through the
// user's proxy when one is set; none of it is wanted. The driver already
// adds some of these, repeating them is harmless.
// Two kinds still went out with these switches alone: an on-demand component
// fetch (which ignores the update switch) and the sign-in service's account
// probes; both are pointed at a loopback port nothing listens on, which no
// proxy sees.
const std::vector<std::string> kChromiumArgs = {
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-breakpad",
    "--component-updater=url-source=http://127.0.0.1:1/",
    "--gaia-url=http://127.0.0.1:1/",
};

// Features the worker's browser has off besides the driver's own. The
// browser's own reports (content-security and other reports of the
// reporting interface, and network-error logging) are uploaded by its
// network service, outside every page, frame and worker, where no request
// pausing sees them: the policies could never judge where they go. A site's
// network-error-logging policy would also stay with the browser and keep
// reporting into later sessions. With "Reporting" off nothing of the kind
// is uploaded; with "NetworkErrorLogging" off no such policy is kept.
const std::vector<std::string_view> kWorkerDisabledFeatures = {"Reporting", "NetworkErrorLogging"};

// The driver's own --disable-features value, as the pinned driver passes
// it. It passes its copy before the worker's switches, and Chromium honours
// only the last copy: the worker leaves the driver's copy out and passes one
// with both lists. A driver with another list is noticed on the browser's
// command line, and the browser is launched again with that list.
constexpr std::string_view kDriverDisabledFeatures =
    "AvoidUnnecessaryBeforeUnloadCheckSync,DestroyProfileOnBrowserClose,HttpsUpgrades,"
    "HttpsFirstBalancedModeAutoEnable,LensOverlay,MediaRouter,PaintHolding,"
    "SuppressFullscreenFromUnfocusedView,ThirdPartyStoragePartitioning,"
    "AvoidCorsURLLoaderRestartOnRedirect,TcpPortRandomizationWin,OptimizationHints,"
    "NetworkTimeServiceQuerying,AimEnabled,PreconnectToSearch,msForceBrowserSignIn,"
    "msEdgeUpdateLaunchServicesPreferredVersion";

// The profile's preferences: preloading off (a page's speculation rules
// would fetch or render other sites without any request the policies could
// judge), and no sign-in, safe-browsing, suggestion, translation or
// error-page lookups of the browser's own. Contexts opened later on the
// browser read them through from this profile.
constexpr std::string_view kProfilePreferences = R"({
  "net": {"network_prediction_options": 2},
  "signin": {"allowed": false, "allowed_on_next_startup": false},
  "safebrowsing": {"enabled": false},
  "search": {"suggest_enabled": false},
  "alternate_error_pages": {"enabled": false},
  "translate": {"enabled": false}
})";

constexpr std::string_view kScratchPrefix = "quorvalent-veskarn-";

// The program beside veskarn that the driver starts instead of the browser
// (it becomes the browser, with request bodies taken out of what the
// browser tells the driver), and how it is told the browser.
constexpr std::string_view kBrowserPipe = "veskarn-browser-pipe";
constexpr std::string_view kBrowserPipeFlag = "--veskarn-browser=";

// Has the driver start `browser` through the browser pipe. Without the
// pipe (an install that lacks it) the browser is started directly, and an
// upload of a few hundred megabytes may end the driver; without a browser
// the driver's own words on its absence are kept.
void ThroughBrowserPipe(const std::string& browser, playwright::LaunchOptions& lo) {
  if (browser.empty() || !IsExecutableFile(browser)) return;
  Result<std::string> dir = ExecutableDir();
  const std::string pipe = dir ? *dir + "/" + std::string(kBrowserPipe) : "";
  if (pipe.empty() || !IsExecutableFile(pipe)) {
    LogWarn("browser: the browser pipe is missing; request bodies reach the driver",
            {{"expected", pipe}});
    return;
  }
  lo.executable_path = pipe;
  lo.args.insert(lo.args.begin(), std::string(kBrowserPipeFlag) + browser);
}

// The folder this worker gives the driver as TMPDIR: every browser profile
// and artifact lands there, so a worker that is killed outright leaves
// exactly one folder behind, which the next worker removes. It lies under
// TMPDIR unless that is too long for the browser's socket paths below it.
Result<std::string> MakeScratchDir() {
  namespace fs = std::filesystem;
  // Named by process and launcher, so launchers never share one.
  static std::atomic<int> seq{0};
  const std::string name = std::string(kScratchPrefix) + std::to_string(getpid()) + "-" +
                           std::to_string(seq.fetch_add(1));
  Result<std::string> base = browser::ShortTempBase(1 + name.size() + browser::kBrowserSocketRoom);
  if (!base) return Err(Wrap(base.error(), "worker scratch folder"));
  std::error_code ec;
  for (fs::directory_iterator it(*base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(kScratchPrefix)) continue;
    int pid = 0;
    const char* first = entry.data() + kScratchPrefix.size();
    const char* last = entry.data() + entry.size();
    auto [ptr, err] = std::from_chars(first, last, pid);
    if (err != std::errc() || ptr == last || *ptr != '-' || pid <= 0) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // its worker still runs
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
  const fs::path dir = fs::path(*base) / name;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("worker scratch folder {}: {}", dir.string(), ec.message()));
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir.string();
}

// Whether a failed launch is one that installing the browser mends: the
// executable or the libraries it needs are missing.
bool MissingBrowser(const std::string& err) {
  for (std::string_view part : {"Executable doesn't exist", "error while loading shared libraries",
                                "ENOENT", "Host system is missing dependencies"}) {
    if (err.find(part) != std::string::npos) return true;
  }
  return false;
}

// The browser's profile folder under `scratch`, its preferences written;
// empty when it cannot be made (the driver then makes a profile of its own).
std::string MakeProfileDir(const std::string& scratch) {
  namespace fs = std::filesystem;
  if (scratch.empty()) return "";
  const fs::path dir = fs::path(scratch) / "profile";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "Default", ec);
  if (ec) return "";
  std::ofstream out(dir / "Default" / "Preferences", std::ios::binary | std::ios::trunc);
  out << kProfilePreferences;
  out.close();
  if (!out) return "";
  return dir.string();
}

// The profile's own context opens with a blank page that nothing uses:
// every page of a session lives in a context of its own. Left open, it holds
// a renderer (and the spare one the browser keeps beside each) for the whole
// run, so it goes before anything else is opened. A page that will not close
// costs only that memory.
void CloseStartupPages(playwright::Browser& browser) {
  const Context ctx = Context::Background();
  Result<std::shared_ptr<playwright::CDPSession>> cdp =
      browser.NewBrowserCDPSession(ctx, kSetupTimeout);
  if (!cdp) {
    LogWarn("browser: cannot close the start-up page", {{"err", cdp.error().message()}});
    return;
  }
  Result<json::Value> targets =
      (*cdp)->Send(ctx, "Target.getTargets", json::Object{}, kSetupTimeout);
  const json::Value* infos = targets ? targets->Find("targetInfos") : nullptr;
  if (infos != nullptr && infos->is_array()) {
    for (const json::Value& t : infos->as_array()) {
      const std::optional<std::string> type = json::ArgString(t, "type");
      const std::optional<std::string> id = json::ArgString(t, "targetId");
      if (type != "page" || !id) continue;
      if (auto r = (*cdp)->Send(ctx, "Target.closeTarget", json::Object{{"targetId", *id}},
                                kCloseTimeout);
          !r) {
        LogWarn("browser: cannot close the start-up page", {{"err", r.error().message()}});
      }
    }
  }
  IgnoreError((*cdp)->Detach(ctx, kCloseTimeout));
}

// The command line of `browser`'s own process, as the system shows it.
Result<std::vector<std::string>> BrowserCommandLine(playwright::Browser& browser) {
  const Context ctx = Context::Background();
  Result<std::shared_ptr<playwright::CDPSession>> cdp =
      browser.NewBrowserCDPSession(ctx, kSetupTimeout);
  if (!cdp) return Err(cdp.error());
  Result<json::Value> info =
      (*cdp)->Send(ctx, "SystemInfo.getProcessInfo", json::Object{}, kSetupTimeout);
  IgnoreError((*cdp)->Detach(ctx, kCloseTimeout));
  if (!info) return Err(info.error());
  const json::Value* procs = info->Find("processInfo");
  std::optional<int64_t> pid;
  for (const json::Value& p :
       procs != nullptr && procs->is_array() ? procs->as_array() : json::Array{}) {
    if (json::ArgString(p, "type") == "browser") pid = json::ArgInt(p, "id");
  }
  if (!pid || *pid <= 0) return Err("the browser names no process of its own");
  std::ifstream in(fmt::format("/proc/{}/cmdline", *pid), std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(std::move(arg));
  if (argv.empty()) return Err(fmt::format("cannot read the command line of process {}", *pid));
  return argv;
}

}  // namespace

Launcher::~Launcher() { Close(); }

bool Launcher::AliveLocked() const {
  return conn_ && !conn_->Ended() && browser_ && !browser_->IsClosed();
}

Status Launcher::StartLocked() {
  if (conn_ && !AliveLocked()) {
    LogWarn("browser: driver or browser is gone; starting a new one");
    ResetLocked();
  }
  if (conn_) return Ok();
  const Context ctx = Context::Background();
  Result<std::string> dir = playwright::FindDriver();
  if (!dir) return Err(Wrap(dir.error(), "start playwright driver"));
  playwright::ConnectionOptions copts;
  // The driver and the pages it runs have no use for the service's secrets.
  if (scratch_.empty()) {
    Result<std::string> made = MakeScratchDir();
    if (!made) return Err(made.error());
    scratch_ = *made;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("QUORVALENT_DEV_BEARER=")) continue;
    if (!scratch_.empty() && kv.starts_with("TMPDIR=")) continue;
    env.emplace_back(kv);
  }
  if (!scratch_.empty()) env.push_back("TMPDIR=" + scratch_);
  copts.env = std::move(env);
  // The driver dies with the worker even when the worker is killed outright.
  copts.parent_death_signal = SIGKILL;
  Result<std::shared_ptr<playwright::Connection>> conn =
      playwright::Connection::StartDriver(*dir, copts);
  if (!conn) return Err(Wrap(conn.error(), "start playwright driver"));
  Result<std::shared_ptr<playwright::Playwright>> pw = (*conn)->Initialize(ctx, kInitializeTimeout);
  if (!pw || !(*pw)->Chromium()) {
    (*conn)->Close();
    return Err(
        Wrap(pw ? Error("the driver offers no chromium") : pw.error(), "start playwright driver"));
  }
  playwright::LaunchOptions lo;
  lo.headless = opts_.headless;
  lo.executable_path = opts_.chromium_executable;
  // Launches with one --disable-features made of `driver_copies` and the
  // worker's features, leaving the driver's own copies out.
  const std::string scratch = scratch_;
  const std::string browser_path = opts_.chromium_executable.empty()
                                       ? (*pw)->Chromium()->ExecutablePath()
                                       : opts_.chromium_executable;
  auto launch = [&](const std::vector<std::string>& driver_copies) {
    lo.executable_path = opts_.chromium_executable;
    lo.args = kChromiumArgs;
    lo.args.push_back(browser::MergedDisableFeatures(driver_copies, kWorkerDisabledFeatures));
    ThroughBrowserPipe(browser_path, lo);
    lo.ignore_default_args.clear();
    for (const std::string& copy : driver_copies) {
      lo.ignore_default_args.push_back(std::string(browser::kDisableFeaturesSwitch) + copy);
    }
    lo.user_data_dir = MakeProfileDir(scratch);
    if (lo.user_data_dir.empty()) {
      return Result<std::shared_ptr<playwright::Browser>>(
          Err("start chromium: cannot write the browser profile's preferences"));
    }
    return (*pw)->Chromium()->Launch(ctx, lo, kLaunchTimeout);
  };
  Result<std::shared_ptr<playwright::Browser>> br = launch({std::string(kDriverDisabledFeatures)});
  if (br) {
    // Chromium honours only the last copy: one left by the driver that the
    // worker's does not cover would lose the driver's features, or (were it
    // the last) keep the browser's own reports on.
    Result<std::vector<std::string>> argv = BrowserCommandLine(**br);
    const std::vector<std::string> copies =
        argv ? browser::DisableFeaturesCopies(*argv) : std::vector<std::string>{};
    if (!argv) {
      LogWarn("browser: cannot read the browser's command line to check its features",
              {{"err", argv.error().message()}});
    } else if (!browser::LastCopyHoldsAll(copies, kWorkerDisabledFeatures)) {
      LogWarn(
          "browser: the driver turns other features off than expected; starting again with "
          "them",
          {{"copies", fmt::format("{}", fmt::join(copies, " "))}});
      IgnoreError((*br)->Close(ctx, kCloseTimeout));
      br = launch(copies);
      if (br) {
        argv = BrowserCommandLine(**br);
        if (argv && !browser::LastCopyHoldsAll(browser::DisableFeaturesCopies(*argv),
                                               kWorkerDisabledFeatures)) {
          IgnoreError((*br)->Close(ctx, kCloseTimeout));
          (*conn)->Close();
          return Err(
              "start chromium: the browser's own reports cannot be turned off (another "
              "--disable-features follows the worker's)");
        }
      }
    }
  }
  if (!br) {
    (*conn)->Close();
    const std::string& why = br.error().message();
    if (MissingBrowser(why)) {
      return Err(Error::WithCause(
          fmt::format("chromium launch: {} (install the driver's Chromium with its system "
                      "dependencies: node <playwright-core>/cli.js install --with-deps chromium)",
                      why),
          br.error()));
    }
    // Anything else is not mended by installing: say what the browser was
    // given, so that its own words can be read against it.
    return Err(Error::WithCause(
        fmt::format("chromium launch: {} (executable {}, temporary folder {})", why,
                    opts_.chromium_executable.empty() ? "the driver's own"
                                                      : Quote(opts_.chromium_executable),
                    Quote(scratch_)),
        br.error()));
  }
  CloseStartupPages(**br);
  if (hooks_.started) {
    if (Status st = hooks_.started(*br); !st) {
      // The driver's connection goes next and takes the browser with it.
      IgnoreError((*br)->Close(ctx, kCloseTimeout));
      (*conn)->Close();
      return Err(st.error());
    }
  }
  conn_ = *conn;
  browser_ = *br;
  ++epoch_;
  return Ok();
}

void Launcher::ResetLocked() {
  const Context ctx = Context::Background();
  if (browser_) {
    // A browser that will not close ends with the driver's connection below.
    if (conn_ && !conn_->Ended() && !browser_->IsClosed()) {
      IgnoreError(browser_->Close(ctx, kCloseTimeout));
    }
    browser_.reset();
  }
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

Result<std::shared_ptr<playwright::Browser>> Launcher::Browser() {
  MutexLock lock(mu_);
  if (Status st = StartLocked(); !st) return Err(st.error());
  return browser_;
}

uint64_t Launcher::Epoch() {
  MutexLock lock(mu_);
  return epoch_;
}

pid_t Launcher::DriverPID() {
  MutexLock lock(mu_);
  return conn_ ? conn_->pid() : -1;
}

std::shared_ptr<playwright::Connection> Launcher::DriverConnection() {
  MutexLock lock(mu_);
  return conn_;
}

void Launcher::Close() {
  MutexLock lock(mu_);
  ResetLocked();
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    scratch_.clear();
  }
}

void Launcher::SetThrowAwayHooks(ThrowAwayHooks hooks) {
  MutexLock lock(mu_);
  hooks_ = std::move(hooks);
}

Result<std::string> Launcher::TakeScreenshot(const Context&, const std::string& url, bool full_page,
                                             std::string* landed, double* scale) {
  if (url.empty()) return Err("url is required");
  // A fragment is allowed: a hash-routed app names its pages with one.
  if (auto u = url::Parse(url, url::Grammar::kURI); !u) {
    return Err(fmt::format("invalid url {}: {}", Quote(url), u.error().message()));
  }
  MutexLock lock(mu_);
  if (Status st = StartLocked(); !st) return Err(st.error());
  const Context ctx = Context::Background();
  const auto budget_end = std::chrono::steady_clock::now() + kThrowAwayBudget;
  // What is left of the budget for the next step, at most `limit`; nothing
  // once it is spent.
  auto left = [&](milliseconds limit) {
    const auto rest =
        std::chrono::duration_cast<milliseconds>(budget_end - std::chrono::steady_clock::now());
    return std::min(limit, rest);
  };
  auto spent = [&](std::string_view before) {
    return Err(fmt::format("the capture of {} used up its {} s before {}", Quote(url),
                           kThrowAwayBudget.count() / 1000, before));
  };
  Result<std::shared_ptr<playwright::Page>> page = browser_->NewPage(ctx, left(kNewPageTimeout));
  if (!page) {
    LogWarn("browser: NewPage failed for the throw-away page", {{"err", page.error().message()}});
    return Err(Wrap(page.error(), "new page"));
  }
  if (hooks_.prepare) {
    if (Status st = hooks_.prepare(*page); !st) {
      // The preparation's failure is the one reported; the page goes either way.
      IgnoreError((*page)->Close(ctx, kThrowAwayCloseTimeout));
      return Err(st.error());
    }
  }
  Result<std::string> png;
  bool refused = false;
  if (left(kGotoTimeout) <= milliseconds(0)) {
    png = spent("loading it");
  } else if (auto r = (*page)->Goto(ctx, url, "domcontentloaded", left(kGotoTimeout)); !r) {
    std::optional<std::string> refusal = hooks_.refusal ? hooks_.refusal(*page) : std::nullopt;
    refused = refusal.has_value();
    png = refused ? Err(*refusal)
                  : Err(Error::WithCause(
                        fmt::format("goto {}: {}", Quote(url), r.error().message()), r.error()));
  } else if (left(kThrowAwayBudget) <= milliseconds(0)) {
    png = spent("the capture");
  } else if (auto shot = TakePageShot(ctx, **page, full_page, left(kThrowAwayBudget)); !shot) {
    png = Err(Wrap(shot.error(), "screenshot"));
  } else {
    png = std::move(shot->png);
    if (scale != nullptr) *scale = shot->scale;
    if (landed != nullptr) *landed = (*page)->Url();
  }
  // A failure stays with the throw-away page: closing it also closes the
  // browser context it was opened with, while the browser, which holds the
  // persistent page and its login, stays.
  if (!png && !refused) {
    LogWarn("browser: throw-away page failed; closing it with its context",
            {{"err", png.error().message()}});
  }
  if (Status st = (*page)->Close(ctx, kThrowAwayCloseTimeout); !st) {
    LogWarn("browser: closing the throw-away page failed", {{"err", st.error().message()}});
  }
  return png;
}

Result<std::string> Launcher::TakeScreenshotBase64(const Context& ctx, const std::string& url,
                                                   bool full_page, std::string* landed,
                                                   double* scale) {
  Result<std::string> png = TakeScreenshot(ctx, url, full_page, landed, scale);
  if (!png) return Err(png.error());
  return Base64Encode(*png);
}

}  // namespace qv::veskarn
