// The status and webui commands.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "proxy/base/digits.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/space.h"
#include "proxy/base/spawn.h"
#include "proxy/commands.h"
#include "proxy/install.h"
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
       r.ChromiumMirrorRevisionPinned +
           (MirrorChromiumAvailable() ? " (opt-in via --mirror-chromium; NOT the browser above)"
                                      : " (--mirror-chromium is unavailable in this build: no "
                                        "archive digest is pinned; NOT the browser above)"));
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
// is an error. The opener (and the browser it may leave running) gets none
// of our streams: a caller reading our output through a pipe must see it
// end when we do, not when the browser exits.
Status OpenBrowserDetached(const std::string& url) {
  auto child = Spawn({.argv = {"xdg-open", url},
                      .stdin_mode = SpawnOptions::Stdio::kNull,
                      .stdout_mode = SpawnOptions::Stdio::kNull,
                      .stderr_mode = SpawnOptions::Stdio::kNull});
  if (!child) return Err(child.error());
  return Ok();
}

// An RFC 3339 time as a file holds it, shown with whole seconds in the
// file's own offset ("Z" stays "Z"); "" when `text` is no such time.
std::string WholeSecondsInOwnOffset(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return "";
  std::string zone = "Z";
  std::chrono::minutes offset{0};
  if (text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')) {
    zone = std::string(text.substr(text.size() - 6));
    int hh = 0, mm = 0;
    if (!ParseFixedDigits(text, text.size() - 5, 2, hh) ||
        !ParseFixedDigits(text, text.size() - 2, 2, mm)) {
      return "";
    }
    offset = std::chrono::minutes(hh * 60 + mm);
    if (zone[0] == '-') offset = -offset;
  }
  using namespace std::chrono;
  const auto local = floor<seconds>(*t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), zone);
}

// The time under `key` in the JSON file at `path`, as WholeSecondsInOwnOffset
// shows it; `t` in UTC when the file's text cannot be had.
std::string RecordedTime(const std::string& path, std::string_view key, SystemTime t) {
  if (auto text = ReadFile(path)) {
    if (auto doc = json::Parse(*text); doc && doc->is_object()) {
      if (const json::Value* v = doc->Find(key); v && v->is_string()) {
        if (std::string shown = WholeSecondsInOwnOffset(v->as_string()); !shown.empty()) {
          return shown;
        }
      }
    }
  }
  return FormatRFC3339(t);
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
      const SystemTime exp = rec->tokens.expires_at;
      r.TokenExpiresAt = exp == SystemTime{} ? "0001-01-01T00:00:00Z" : FormatRFC3339(exp);
      r.TokenExpired = !(exp > std::chrono::system_clock::now());
    }
  }
  if (auto m = browserinstall::Read(r.DataDir); m && m->installed) {
    r.BrowserInstalled = true;
    r.BrowserInstalledAt =
        RecordedTime(browserinstall::Path(r.DataDir), "installed_at", m->installed_at);
    r.BrowserInstalledByVersion = m->proxy_version;
  }
  r.ChromiumMirrorRevisionPinned = std::string(chromium::kPinnedRevision);
  const std::string mirror_dir = paths::ChromiumDir(chromium::kPinnedRevision);
  if (chromium::StampPresent(mirror_dir)) {
    r.ChromiumMirrorInstalled = true;
    r.ChromiumMirrorTargetDir = mirror_dir;
  }
  if (auto st = runtimestate::Load(); st && !st->NeverConnected()) {
    r.LastTunnelConnectAt =
        RecordedTime(paths::StateFile(), "last_tunnel_connect_at", st->last_tunnel_connect_at);
  }
  r.ServiceState = std::string(kServiceStateUnknown);
  if (auto u = updatecheck::Check(Context::Background(), kVersion); u && u->has_value()) {
    r.UpdateAvailable = true;
    r.LatestVersion = (*u)->latest;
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
