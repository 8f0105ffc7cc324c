// The status and webui commands.
#include "proxy/cmd_status.h"

#include <fmt/core.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "proxy/base/clock.h"
#include "proxy/base/digits.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/base/redact.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/space.h"
#include "proxy/base/spawn.h"
#include "proxy/commands.h"
#include "proxy/install.h"
#include "proxy/internal/browserinstall/browserinstall.h"
#include "proxy/internal/chromium/chromium.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/internal/svc/bridge.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/internal/updatecheck/updatecheck.h"
#include "proxy/internal/webui/server.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/version.h"

namespace qv::entry {

namespace {

std::string ValueOrUnknown(const std::string& v) { return v.empty() ? "unknown" : v; }

// What the user manager says of the service's unit. The manager is asked within a few seconds; a
// machine without one gets "unknown" and why.
std::string UserManagerState() {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return "unknown — no temporary file for systemctl's answer";
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  SystemctlResult shown =
      RunSystemctl(ctx, out, false,
                   {"--user", "show", std::string(kServiceName),
                    "--property=LoadState,UnitFileState,ActiveState,SubState,NRestarts"});
  cancel();
  std::string text;
  std::rewind(out);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  if (!shown.status) {
    std::string why = shown.status.error().message();
    if (why.find('\n') != std::string::npos) why = why.substr(0, why.find('\n'));
    return "unknown — the user manager could not be asked (" + why + ")";
  }
  std::map<std::string, std::string, std::less<>> props;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (props["LoadState"] == "not-found" || props["LoadState"].empty()) {
    return "not installed (no systemd user unit; 'quorvalent-proxy install --service' sets one up)";
  }
  std::string state =
      fmt::format("installed, {}, {} ({}), {} restarts", ValueOrUnknown(props["UnitFileState"]),
                  ValueOrUnknown(props["ActiveState"]), ValueOrUnknown(props["SubState"]),
                  ValueOrUnknown(props["NRestarts"]));
  return state;
}
constexpr std::string_view kDownloadsPage = "https://quorvalent.com/downloads";

struct StatusReport {
  std::string version, commit, build_date, data_dir, config_path, log_file;
  std::string token_store_backend, token_label;
  bool token_present = false;
  std::string token_expires_at;
  bool token_expired = false;
  // A running process holds a newer login than the store (it could not
  // save it); a restart would go back to the stored one.
  bool token_stale = false;
  // The cloud refused the stored login; a running service waits for a new one.
  bool login_needed = false;
  bool browser_installed = false;
  std::string browser_installed_at, browser_installed_by_version;
  std::string chromium_mirror_revision_pinned;
  bool chromium_mirror_installed = false;
  std::string chromium_mirror_target_dir, last_tunnel_connect_at, service_state;
  bool update_available = false;
  std::string latest_version;
  // Why the running service has no dashboard; empty when it has one or no
  // service runs.
  std::string webui_error;
};

std::string EncodeReport(const StatusReport& r) {
  json::Writer w(2);
  auto opt = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  w.BeginObject();
  w.Field("version", r.version).Field("commit", r.commit).Field("build_date", r.build_date);
  w.Field("data_dir", r.data_dir).Field("config_path", r.config_path).Field("log_file", r.log_file);
  w.Field("token_store_backend", r.token_store_backend).Field("token_label", r.token_label);
  w.Field("token_present", r.token_present);
  opt("token_expires_at", r.token_expires_at);
  w.Field("token_expired", r.token_expired);
  if (r.token_stale) w.Field("token_stale", true);
  if (r.login_needed) w.Field("login_needed", true);
  w.Field("browser_installed", r.browser_installed);
  opt("browser_installed_at", r.browser_installed_at);
  opt("browser_installed_by_proxy_version", r.browser_installed_by_version);
  w.Field("chromium_mirror_revision_pinned", r.chromium_mirror_revision_pinned);
  w.Field("chromium_mirror_installed", r.chromium_mirror_installed);
  opt("chromium_mirror_target_dir", r.chromium_mirror_target_dir);
  opt("last_tunnel_connect_at", r.last_tunnel_connect_at);
  w.Field("service_state", r.service_state);
  opt("webui_error", r.webui_error);
  w.Field("update_available", r.update_available);
  opt("latest_version", r.latest_version);
  w.EndObject();
  return w.Take();
}

const char* TF(bool b) { return b ? "true" : "false"; }

void PrintText(const StatusReport& r) {
  std::string out = "quorvalent-proxy status\n";
  auto line = [&out](std::string_view name, std::string_view value) {
    out += fmt::format("  {:<24}{}\n", std::string(name) + ":", value);
  };
  line("version", r.version);
  line("commit", r.commit);
  line("build date", r.build_date);
  line("data dir", r.data_dir);
  line("log file (reserved)", r.log_file);
  line("token store backend", r.token_store_backend);
  line("token label", r.token_label);
  line("token present", TF(r.token_present));
  if (r.token_present) {
    line("token expires at", r.token_expires_at);
    line("token expired", TF(r.token_expired));
  }
  if (r.token_stale) {
    line("token stale",
         "true (a running service holds a newer login it could not save; see its log, make the "
         "store writable, or run 'quorvalent-proxy login' after a restart)");
  }
  if (r.login_needed) {
    line("login needed",
         "true (the cloud refused the stored login; run 'quorvalent-proxy login' and a running "
         "service resumes with the new one)");
  }
  line("browser installed", TF(r.browser_installed));
  if (r.browser_installed) {
    line("browser installed at",
         fmt::format("{} (by proxy {})", r.browser_installed_at, r.browser_installed_by_version));
  }
  line("chromium mirror rev",
       r.chromium_mirror_revision_pinned +
           (MirrorChromiumAvailable() ? " (opt-in via --mirror-chromium; NOT the browser above)"
                                      : " (--mirror-chromium is unavailable in this build: no "
                                        "archive digest is pinned; NOT the browser above)"));
  out += fmt::format("  chromium mirror present:{}\n", TF(r.chromium_mirror_installed));
  if (r.chromium_mirror_installed) line("chromium mirror dir", r.chromium_mirror_target_dir);
  line("last tunnel connect", r.last_tunnel_connect_at.empty()
                                  ? "(never — no successful tunnel connection recorded)"
                                  : r.last_tunnel_connect_at);
  line("service state", r.service_state);
  if (!r.webui_error.empty()) {
    line("dashboard", "not running (the service runs on without it): " + r.webui_error);
  }
  if (r.update_available) {
    out += fmt::format("\n  ⚠ a newer version is available: {} (you have {})\n", r.latest_version,
                       r.version);
    out += fmt::format("    update: see {}\n", kDownloadsPage);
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
  if (auto text = ReadFileLimited(path)) {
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

int RunStatus(Args args) { return RunStatusAt(args, RealClock()); }

int RunStatusAt(Args args, Clock& clock) {
  flag::FlagSet fs("status");
  std::string label, storage;
  bool as_json = false;
  fs.StringVar(&label, "label", svc::DefaultMachineLabel(), "Machine label");
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  fs.BoolVar(&as_json, "json", false, "Emit JSON instead of human-readable text");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  StatusReport r;
  r.version = kVersion;
  r.commit = kCommit;
  r.build_date = kBuildDate;
  r.data_dir = paths::DataDir();
  r.config_path = r.data_dir;
  r.log_file = paths::LogFile();
  r.token_label = label;
  r.token_store_backend = "unavailable";
  if (auto store = svc::OpenStore(storage, r.data_dir)) {
    auto rec = (*store)->Load(label);
    // After the look-up: the keyring, or the file when the login is there.
    r.token_store_backend = (*store)->Backend();
    r.token_stale = (*store)->StaleNoted(label);
    r.login_needed = (*store)->LoginNeededNoted(label);
    if (rec) {
      r.token_present = true;
      const SystemTime exp = rec->tokens.expires_at;
      r.token_expires_at = exp == SystemTime{} ? "0001-01-01T00:00:00Z" : FormatRFC3339(exp);
      r.token_expired = !(exp > clock.Now());
    }
  }
  if (auto m = browserinstall::Read(r.data_dir); m && m->installed) {
    r.browser_installed = true;
    r.browser_installed_at =
        RecordedTime(browserinstall::Path(r.data_dir), "installed_at", m->installed_at);
    r.browser_installed_by_version = m->proxy_version;
  }
  r.chromium_mirror_revision_pinned = std::string(chromium::kPinnedRevision);
  const std::string mirror_dir = paths::ChromiumDir(chromium::kPinnedRevision);
  if (chromium::StampPresent(mirror_dir)) {
    r.chromium_mirror_installed = true;
    r.chromium_mirror_target_dir = mirror_dir;
  }
  if (auto st = runtimestate::Load(); st && !st->NeverConnected()) {
    r.last_tunnel_connect_at =
        RecordedTime(paths::StateFile(), "last_tunnel_connect_at", st->last_tunnel_connect_at);
  }
  r.service_state = UserManagerState();
  // A service that runs outside the unit (typed in a terminal) tells its
  // state all the same.
  if (auto why = svc::ReadServiceWaiting(r.data_dir)) r.service_state += "; waiting: " + *why;
  r.webui_error = svc::ReadWebUIFailure(r.data_dir).value_or("");
  if (auto u = updatecheck::Check(Context::Background(), kVersion); u && u->has_value()) {
    r.update_available = true;
    r.latest_version = (*u)->latest;
  }

  if (as_json) {
    std::fputs((EncodeReport(r) + "\n").c_str(), stdout);
  } else {
    PrintText(r);
  }
  return 0;
}

namespace {

// Asks the listener on `base` to prove it holds `token` (see
// webui::DashboardProof); true only when its answer is right. Nothing
// secret goes out with the question.
Result<bool> ListenerIsOurDashboard(httpclient::Client& client, const std::string& base, int port,
                                    const std::string& token) {
  auto nonce = webui::RandomCode();
  if (!nonce) return std::unexpected(nonce.error());
  httpclient::Request req;
  req.method = "GET";
  req.url = base + "/proof?nonce=" + *nonce;
  req.timeout = std::chrono::seconds(10);
  req.follow_redirects = false;
  req.max_body = 4 << 10;
  auto res = client.Do(Context::Background(), req);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return false;
  auto v = json::Parse(res->body);
  if (!v || !v->is_object()) return false;
  const json::Value* proof = v->Find("proof");
  return proof != nullptr && proof->is_string() &&
         proof->as_string() == webui::DashboardProof(token, port, *nonce);
}

// An address the browser may use for the dashboard's name.
struct BrowserAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
  std::string text;                       // as a URL's host: "127.0.0.1", "[::1]"
};

const BrowserAddress kLoopback4{false, {127, 0, 0, 1}, "127.0.0.1"};
const BrowserAddress kLoopback6{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[::1]"};

// A listening socket as the kernel's table shows it.
struct Listening {
  std::array<unsigned char, 16> bytes{};
  int port = 0;
  uid_t uid = 0;
};

// The TCP sockets listening in one of the kernel's tables (/proc/net/tcp or
// tcp6). Each address word there is printed as the hexadecimal of a 32-bit
// value in the machine's byte order.
std::vector<Listening> ListeningSockets(bool v6) {
  std::vector<Listening> out;
  std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  const size_t words = v6 ? 4 : 1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    const size_t colon = local.find(':');
    if (colon != words * 8) continue;
    Listening l;
    for (size_t w = 0; w < words; ++w) {
      const uint32_t v = static_cast<uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
      std::memcpy(&l.bytes[w * 4], &v, 4);
    }
    l.port = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
    l.uid = static_cast<uid_t>(uid);
    out.push_back(l);
  }
  return out;
}

// The account whose socket takes connections to `a` on `port`: a socket
// bound to that address, else one bound to every address (the kernel
// prefers the first). None when nothing listens there.
std::optional<uid_t> ListenerOwner(const BrowserAddress& a, int port) {
  std::optional<uid_t> wildcard;
  const size_t len = a.v6 ? 16 : 4;
  const std::array<unsigned char, 16> any{};
  for (bool v6 : {a.v6, true}) {
    for (const Listening& l : ListeningSockets(v6)) {
      if (l.port != port) continue;
      if (v6 == a.v6 && std::memcmp(l.bytes.data(), a.bytes.data(), len) == 0) return l.uid;
      if (l.bytes == any && !wildcard) wildcard = l.uid;
    }
    if (a.v6) break;  // an IPv4 socket never takes an IPv6 connection
  }
  return wildcard;
}

// Whether this machine has the IPv6 loopback address at all; without it a
// browser cannot reach the dashboard's name there.
bool HasIPv6Loopback() {
  std::ifstream in("/proc/net/if_inet6");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("00000000000000000000000000000001")) return true;
  }
  return false;
}

// The page that hands the browser its sign-in address: the address holds
// a one-time code, so it goes through a file only this user can read, and
// the opener's command line (which every user of the machine can read)
// names just the file.
Result<std::string> WriteSignInPage(const std::string& dir, const std::string& url) {
  const std::string path = dir + "/webui-signin.html";
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      url + "\"><title>Opening the dashboard…</title><p><a href=\"" + url +
      "\">Open the dashboard</a></p>\n";
  if (auto st = MakeDirs(dir, 0700); !st) return std::unexpected(st.error());
  if (auto st = WriteFileAtomic(path, page, 0600); !st) return std::unexpected(st.error());
  return "file://" + path;
}

}  // namespace

int RunWebUI(Args args) {
  flag::FlagSet fs("webui");
  int port = 9100;
  bool print_only = false;
  fs.IntVar(&port, "port", 9100, "Port the running daemon listens on");
  fs.BoolVar(&print_only, "print-only", false, "Do not open the browser; just print the URL");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  const std::string file = paths::WebUITokenFile();
  auto content = ReadFileLimited(file);
  if (!content) {
    if (Is(content.error(), kErrNotExist)) {
      if (auto why = svc::ReadWebUIFailure(paths::DataDir())) {
        std::fprintf(stderr,
                     "error: the service runs, but its dashboard could not start: %s\n\n"
                     "hint: free the port or choose another with `service run --webui-port`.\n",
                     why->c_str());
        return 3;
      }
      std::fprintf(stderr,
                   "error: no running daemon — token file %s not found\n\n"
                   "hint: start the daemon with `quorvalent-proxy service run` first.\n",
                   file.c_str());
      return 3;
    }
    std::fprintf(stderr, "error: read token file %s: %s\n", file.c_str(),
                 RedactText(content.error().message()).c_str());
    return 1;
  }
  const std::string token(TrimSpace(*content));
  if (token.empty()) {
    std::fprintf(stderr, "error: token file %s is empty\n", file.c_str());
    return 1;
  }
  // Every address the browser will try for the dashboard's name must be
  // this account's: a socket of another account there (one that relays to
  // the dashboard passes every other check) would see the sign-in and
  // every page after it. The kernel's tables say whose each socket is, and
  // asking them contacts nobody.
  std::vector<BrowserAddress> addresses;
  if (HasIPv6Loopback()) addresses.push_back(kLoopback6);
  addresses.push_back(kLoopback4);
  bool name_reaches_ours = true;
  for (const BrowserAddress& a : addresses) {
    const std::optional<uid_t> owner = ListenerOwner(a, port);
    if (owner && *owner != ::geteuid()) {
      std::fprintf(stderr,
                   "error: another account (uid %u) listens on %s:%d, where the browser would "
                   "open the dashboard; nothing was sent to it\n\nhint: stop that program, or "
                   "restart the service so that its dashboard holds the address itself.\n",
                   static_cast<unsigned>(*owner), a.text.c_str(), port);
      return 1;
    }
    // A service that does not hold ::1 (it listens on another address)
    // leaves it free for anyone to take before the browser arrives; the
    // browser is then sent to the IPv4 address, which the dashboard holds.
    if (!owner && a.v6) name_reaches_ours = false;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto client = httpclient::NewCurlClient();
  // Another user's server may hold the port: the token goes only to a
  // listener that has shown it already knows it.
  auto ours = ListenerIsOurDashboard(*client, base, port, token);
  if (!ours) {
    std::fprintf(stderr,
                 "error: no dashboard answers on port %d: %s\n\n"
                 "hint: a dashboard on another port needs --port.\n",
                 port, RedactText(ours.error().message()).c_str());
    return 1;
  }
  if (!*ours) {
    std::fprintf(stderr,
                 "error: what listens on port %d is not this service's dashboard; nothing was "
                 "sent to it\n\nhint: a dashboard on another port needs --port.\n",
                 port);
    return 1;
  }
  if (name_reaches_ours) {
    auto ours6 = ListenerIsOurDashboard(*client, fmt::format("http://[::1]:{}", port), port, token);
    if (!ours6 || !*ours6) {
      std::fprintf(stderr,
                   "error: what listens on [::1]:%d, where the browser would open the "
                   "dashboard, is not this service's dashboard; nothing was sent to it\n",
                   port);
      return 1;
    }
  }
  // The browser is handed a one-time sign-in code, never the token: the
  // browser's history and every Referer then hold only a code that is
  // spent or soon expired.
  httpclient::Request req;
  req.method = "POST";
  req.url = base + "/signin/code";
  req.headers = {{"X-Quorvalent-Token", token}};
  req.timeout = std::chrono::seconds(10);
  req.follow_redirects = false;
  req.max_body = 64 << 10;
  auto res = client->Do(Context::Background(), req);
  if (!res) {
    std::fprintf(stderr, "error: the dashboard on port %d did not answer: %s\n", port,
                 RedactText(res.error().message()).c_str());
    return 1;
  }
  std::string code;
  if (res->status == 200) {
    if (auto v = json::Parse(res->body); v && v->is_object()) {
      if (const json::Value* c = v->Find("code"); c != nullptr && c->is_string()) {
        code = c->as_string();
      }
    }
  }
  if (code.empty()) {
    std::fprintf(stderr, "error: the dashboard on port %d gave no sign-in code (status %d)\n", port,
                 res->status);
    return 1;
  }
  // The browser signs in under the dashboard's own name, so the cookie it
  // is given stays with this dashboard and never goes to another server on
  // 127.0.0.1.
  const std::string home =
      name_reaches_ours ? webui::BrowserOrigin(port) : fmt::format("http://127.0.0.1:{}", port);
  const std::string url = home + "/signin?code=" + QueryEscape(code);
  if (print_only) {
    std::printf("%s\n", url.c_str());
    return 0;
  }
  auto page = WriteSignInPage(paths::DataDir(), url);
  if (!page) {
    std::fprintf(stderr,
                 "warning: failed to write the sign-in page: %s\ncopy this URL into your browser "
                 "manually:\n%s\n",
                 RedactText(page.error().message()).c_str(), url.c_str());
    return 0;
  }
  std::printf("opening %s\n", home.c_str());
  std::fflush(stdout);
  if (auto s = OpenBrowserDetached(*page); !s) {
    std::fprintf(stderr,
                 "warning: failed to open browser: %s\ncopy this URL into your browser "
                 "manually:\n%s\n",
                 RedactText(s.error().message()).c_str(), url.c_str());
  }
  return 0;
}

}  // namespace qv::entry
