// The status and webui commands.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/base/text.h"
#include "proxy/commands.h"
#include "proxy/internal/browserinstall/browserinstall.h"
#include "proxy/internal/chromium/chromium.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/internal/updatecheck/updatecheck.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/version.h"

namespace qv::entry {

namespace {

constexpr std::string_view kServiceStateUnknown =
    "unknown — this command does not currently detect a registered systemd/launchd/SCM unit";
constexpr std::string_view kDownloadsPage = "https://quorvalent.com/downloads";

struct StatusReport {
  std::string Version, Commit, BuildDate, DataDir, ConfigPath, LogFile;
  std::string TokenStoreBackend, TokenLabel;
  bool TokenPresent = false;
  std::string TokenExpiresAt;
  bool TokenExpired = false;
  bool BrowserInstalled = false;
  std::string BrowserInstalledAt, BrowserInstalledByVersion;
  std::string ChromiumMirrorRevisionPinned;
  bool ChromiumMirrorInstalled = false;
  std::string ChromiumMirrorTargetDir, LastTunnelConnectAt, ServiceState;
  bool UpdateAvailable = false;
  std::string LatestVersion;
};

std::string EncodeReport(const StatusReport& r) {
  json::Writer w(2);
  auto opt = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  w.BeginObject();
  w.Field("version", r.Version).Field("commit", r.Commit).Field("build_date", r.BuildDate);
  w.Field("data_dir", r.DataDir).Field("config_path", r.ConfigPath).Field("log_file", r.LogFile);
  w.Field("token_store_backend", r.TokenStoreBackend).Field("token_label", r.TokenLabel);
  w.Field("token_present", r.TokenPresent);
  opt("token_expires_at", r.TokenExpiresAt);
  w.Field("token_expired", r.TokenExpired);
  w.Field("browser_installed", r.BrowserInstalled);
  opt("browser_installed_at", r.BrowserInstalledAt);
  opt("browser_installed_by_proxy_version", r.BrowserInstalledByVersion);
  w.Field("chromium_mirror_revision_pinned", r.ChromiumMirrorRevisionPinned);
  w.Field("chromium_mirror_installed", r.ChromiumMirrorInstalled);
  opt("chromium_mirror_target_dir", r.ChromiumMirrorTargetDir);
  opt("last_tunnel_connect_at", r.LastTunnelConnectAt);
  w.Field("service_state", r.ServiceState);
  w.Field("update_available", r.UpdateAvailable);
  opt("latest_version", r.LatestVersion);
  w.EndObject();
  return w.Take();
}

const char* TF(bool b) { return b ? "true" : "false"; }

void PrintText(const StatusReport& r) {
  std::string out = "quorvalent-proxy status\n";
  auto line = [&out](std::string_view name, std::string_view value) {
    out += fmt::format("  {:<24}{}\n", std::string(name) + ":", value);
  };
  line("version", r.Version);
  line("commit", r.Commit);
  line("build date", r.BuildDate);
  line("data dir", r.DataDir);
  line("log file (reserved)", r.LogFile);
  line("token store backend", r.TokenStoreBackend);
  line("token label", r.TokenLabel);
  line("token present", TF(r.TokenPresent));
  if (r.TokenPresent) {
    line("token expires at", r.TokenExpiresAt);
    line("token expired", TF(r.TokenExpired));
  }
  line("browser installed", TF(r.BrowserInstalled));
  if (r.BrowserInstalled) {
    line("browser installed at",
         fmt::format("{} (by proxy {})", r.BrowserInstalledAt, r.BrowserInstalledByVersion));
  }
  line("chromium mirror rev",
       fmt::format("{} (opt-in via --mirror-chromium; NOT the browser above)",
                   r.ChromiumMirrorRevisionPinned));
  out += fmt::format("  chromium mirror present:{}\n", TF(r.ChromiumMirrorInstalled));
  if (r.ChromiumMirrorInstalled) line("chromium mirror dir", r.ChromiumMirrorTargetDir);
  line("last tunnel connect", r.LastTunnelConnectAt.empty()
                                  ? "(never — no successful tunnel connection recorded)"
                                  : r.LastTunnelConnectAt);
  line("service state", r.ServiceState);
  if (r.UpdateAvailable) {
    out += fmt::format("\n  ⚠ a newer version is available: {} (you have {})\n", r.LatestVersion,
                       r.Version);
    out += fmt::format("    update: see {} or docs/user/updating.md\n", kDownloadsPage);
    out += fmt::format("    disable this check: set {}=1\n", updatecheck::kDisableEnv);
  }
  std::fputs(out.c_str(), stdout);
}

// Starts xdg-open on `url` without waiting for it; only a failure to start
// is an error.
Status OpenBrowserDetached(const std::string& url) {
  auto child = Spawn({.argv = {"xdg-open", url}});
  if (!child) return Err(child.error());
  return Ok();
}

// RFC 3339 with whole seconds in the local zone ("Z" when that is UTC): the
// marker records the install time in the local zone, and status shows it
// with the offset the file holds.
std::string FormatLocalRFC3339(SystemTime t) {
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) return out + "Z";
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  return out +
         fmt::format("{}{:02d}:{:02d}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

}  // namespace

int RunStatus(Args args) {
  flag::FlagSet fs("status");
  std::string label, storage;
  bool as_json = false;
  fs.StringVar(&label, "label", svc::DefaultMachineLabel(), "Machine label");
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  fs.BoolVar(&as_json, "json", false, "Emit JSON instead of human-readable text");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  StatusReport r;
  r.Version = kVersion;
  r.Commit = kCommit;
  r.BuildDate = kBuildDate;
  r.DataDir = paths::DataDir();
  r.ConfigPath = r.DataDir;
  r.LogFile = paths::LogFile();
  r.TokenLabel = label;
  r.TokenStoreBackend = "unavailable";
  if (auto store = svc::OpenStore(storage, r.DataDir)) {
    r.TokenStoreBackend = (*store)->Backend();
    if (auto rec = (*store)->Load(label)) {
      r.TokenPresent = true;
      const SystemTime exp = rec->tokens.ExpiresAt;
      r.TokenExpiresAt = exp == SystemTime{} ? "0001-01-01T00:00:00Z" : FormatRFC3339(exp);
      r.TokenExpired = !(exp > std::chrono::system_clock::now());
    }
  }
  if (auto m = browserinstall::Read(r.DataDir); m && m->Installed) {
    r.BrowserInstalled = true;
    r.BrowserInstalledAt = FormatLocalRFC3339(m->InstalledAt);
    r.BrowserInstalledByVersion = m->ProxyVersion;
  }
  r.ChromiumMirrorRevisionPinned = std::string(chromium::kPinnedRevision);
  const std::string mirror_dir = paths::ChromiumDir(chromium::kPinnedRevision);
  if (chromium::StampPresent(mirror_dir)) {
    r.ChromiumMirrorInstalled = true;
    r.ChromiumMirrorTargetDir = mirror_dir;
  }
  if (auto st = runtimestate::Load(); st && !st->NeverConnected()) {
    r.LastTunnelConnectAt = FormatRFC3339(st->LastTunnelConnectAt);
  }
  r.ServiceState = std::string(kServiceStateUnknown);
  if (auto u = updatecheck::Check(Context::Background(), kVersion); u && u->has_value()) {
    r.UpdateAvailable = true;
    r.LatestVersion = (*u)->Latest;
  }

  if (as_json) {
    std::fputs((EncodeReport(r) + "\n").c_str(), stdout);
  } else {
    PrintText(r);
  }
  return 0;
}

int RunWebUI(Args args) {
  flag::FlagSet fs("webui");
  int port = 9100;
  bool print_only = false;
  fs.IntVar(&port, "port", 9100, "Port the running daemon listens on");
  fs.BoolVar(&print_only, "print-only", false, "Do not open the browser; just print the URL");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  const std::string file = paths::WebUITokenFile();
  auto content = ReadFile(file);
  if (!content) {
    if (Is(content.error(), kErrNotExist)) {
      std::fprintf(stderr,
                   "error: no running daemon — token file %s not found\n\n"
                   "hint: start the daemon with `quorvalent-proxy service run` first.\n",
                   file.c_str());
      return 3;
    }
    std::fprintf(stderr, "error: read token file %s: %s\n", file.c_str(),
                 content.error().message().c_str());
    return 1;
  }
  const std::string token(TrimSpace(*content));
  if (token.empty()) {
    std::fprintf(stderr, "error: token file %s is empty\n", file.c_str());
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/?t={}", port, token);
  if (print_only) {
    std::printf("%s\n", url.c_str());
    return 0;
  }
  std::printf("opening %s\n", url.c_str());
  std::fflush(stdout);
  if (auto s = OpenBrowserDetached(url); !s) {
    std::fprintf(stderr,
                 "warning: failed to open browser: %s\ncopy this URL into your browser "
                 "manually:\n%s\n",
                 s.error().message().c_str(), url.c_str());
  }
  return 0;
}

}  // namespace qv::entry
