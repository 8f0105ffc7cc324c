// The sign-in commands: login, logout and list-logins, and the sign-in step
// that install runs.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/quote.h"
#include "proxy/base/spawn.h"
#include "proxy/commands.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/login.h"

namespace qv::entry {

namespace {

// The program version recorded with a login stored by login.
constexpr std::string_view kLoginRecordVersion = "0.5.0";

// `s` padded with blanks on the right to `width` characters, counted as
// code points so a non-ASCII e-mail keeps the columns aligned; longer texts
// are not cut.
std::string PadRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// "2026-12-14 18:00:00 UTC", with a four-digit year for any year.
std::string UTCText(SystemTime t) {
  using namespace std::chrono;
  // SystemTime{} stands for the unknown expiry, stored as the zero time.
  if (t == SystemTime{}) return "0001-01-01 00:00:00 UTC";
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

auth::Mode Override(bool browser, bool device) {
  if (browser) return auth::Mode::kBrowser;
  if (device) return auth::Mode::kDevice;
  return auth::Mode::kAuto;
}

Result<auth::Tokens> SignIn(const Context& ctx, const auth::Client& client, auth::Mode mode,
                            const std::string& label) {
  if (mode == auth::Mode::kBrowser) {
    auth::PKCEConfig pkce{.client = client,
                          .client_id = std::string(auth::kClientID),
                          .scopes = auth::LoginScopes(),
                          .machine_label = label};
    return pkce.Login(ctx);
  }
  auth::DeviceConfig device{.client = client,
                            .client_id = std::string(auth::kClientID),
                            .scopes = auth::LoginScopes(),
                            .machine_label = label};
  return device.Login(ctx);
}

}  // namespace

std::string StillValidAtServer(const auth::Tokens& tokens) {
  return fmt::format(
      "the server still accepts this login's refresh token until it expires or is revoked there, "
      "and its access token until {}",
      UTCText(tokens.expires_at));
}

Result<auth::Tokens> PerformOAuth(const Context& ctx, const std::string& api_url,
                                  const std::string& label, bool device, bool browser) {
  const auth::ModeSelection sel =
      auth::SelectMode(Override(browser, device), auth::DefaultEnvProbe());
  return SignIn(ctx, auth::NewClient(api_url), sel.mode, label);
}

int RunLogin(Args args) {
  flag::FlagSet fs("login");
  std::string api_url, label, storage;
  bool browser = false, device = false, verbose = false;
  fs.StringVar(&api_url, "api-url", DefaultAPIURL(), "Quorvalent API base URL");
  fs.StringVar(&label, "label", svc::DefaultMachineLabel(), "Machine label stored with the token");
  fs.BoolVar(&browser, "browser", false, "Force PKCE browser flow");
  fs.BoolVar(&device, "device", false, "Force RFC 8628 device-code flow");
  fs.BoolVar(&verbose, "verbose", false, "Debug logging");
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());
  if (browser && device) {
    std::fprintf(stderr, "error: --browser and --device are mutually exclusive\n");
    return 2;
  }
  if (auto ok = httpclient::CheckCloudURL(api_url); !ok) {
    Print(stderr, fmt::format("error: --api-url: {}\n", ok.error().message()));
    return 2;
  }

  const auth::Mode override_mode = Override(browser, device);
  const auth::ModeSelection sel = auth::SelectMode(override_mode, auth::DefaultEnvProbe());
  if (verbose) {
    std::fprintf(stderr, "mode: %s (%s)\n", std::string(auth::String(sel.mode)).c_str(),
                 sel.reason.c_str());
  }

  // SIGINT or SIGTERM ends a sign-in that waits for the user.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalWatcher signals([cancel = cancel](int) { cancel(); });

  // Before the user is asked to approve anything: a login the store cannot
  // keep would be lost, with its refresh token still live at the cloud.
  auto store = svc::OpenStoreForSave(storage, paths::DataDir(), label);
  if (!store) {
    Print(stderr, fmt::format("token store: {}\n", store.error().message()));
    return 1;
  }

  const auth::Client client = auth::NewClient(api_url);
  Result<auth::Tokens> tokens = SignIn(ctx, client, sel.mode, label);
  if (!tokens && sel.mode == auth::Mode::kBrowser && override_mode == auth::Mode::kAuto &&
      Is(tokens.error(), auth::kErrBrowserLaunch) && !ctx.Done()) {
    std::fprintf(stderr, "Could not launch browser — falling back to device mode.\n");
    tokens = SignIn(ctx, client, auth::Mode::kDevice, label);
  }
  cancel();
  if (!tokens) {
    Print(stderr, fmt::format("Login failed: {}\n", tokens.error().message()));
    return 1;
  }

  // Dated, so a process that shares the store (the service, an agent)
  // tells this login from the older one it holds, and the keyring and the
  // file are told apart when both hold one.
  tokenstore::Record record{.version = 1,
                            .tokens = *tokens,
                            .written_at = client.WallNow(),
                            .proxy_version = std::string(kLoginRecordVersion)};
  // Stored under the lock that refreshes take, so none is half done.
  auto lock = (*store)->LockLogins();
  if (auto s = (*store)->Save(label, record); !s) {
    // Nothing keeps this login now: end it at the cloud rather than leave
    // a live refresh token nobody holds.
    auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), auth::kHTTPTimeout);
    const Status revoked = client.RevokeToken(rctx, tokens->refresh_token);
    rcancel();
    const char* instead = storage == "file" ? "--storage keyring" : "--storage file";
    Print(stderr, fmt::format("save token: {}\n", s.error().message()));
    if (revoked) {
      Print(stderr, fmt::format("The new login was revoked; run login again with {}.\n", instead));
    } else {
      Print(stderr,
            fmt::format("The new login could not be revoked ({}); run login again with {}.\n",
                        revoked.error().message(), instead));
    }
    return 1;
  }
  // A service waiting for a login takes this one; the mark is history.
  (*store)->NoteLoginNeeded(label, false);
  const std::string who =
      tokens->user_email.empty() ? std::string() : fmt::format(" as {}", tokens->user_email);
  Print(stdout,
        fmt::format("Logged in{}; stored as {} in {}.\n", who, Quote(label), (*store)->Backend()));
  if (tokens->refresh_token.empty()) {
    // Nothing can renew this login: say when it ends, before the service
    // finds out by itself.
    Print(stderr, fmt::format("warning: the server gave no refresh token: this login ends when its "
                              "access token expires ({}); run login again then.\n",
                              UTCText(tokens->expires_at)));
  }
  return 0;
}

int RunLogout(Args args) {
  flag::FlagSet fs("logout");
  std::string api_url, label, storage;
  fs.StringVar(&api_url, "api-url", DefaultAPIURL(), "Quorvalent API base URL");
  fs.StringVar(&label, "label", svc::DefaultMachineLabel(), "Machine label to remove");
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());
  if (auto ok = httpclient::CheckCloudURL(api_url); !ok) {
    Print(stderr, fmt::format("error: --api-url: {}\n", ok.error().message()));
    return 2;
  }

  auto store = svc::OpenStore(storage, paths::DataDir());
  if (!store) {
    Print(stderr, fmt::format("token store: {}\n", store.error().message()));
    return 1;
  }
  // Held to the end: a refresh by a running service either finished before
  // (and the newest refresh token is revoked here) or finds no login after.
  auto lock = (*store)->LockLogins();
  auto record = (*store)->Load(label);
  if (!record) {
    // A keyring without its collection holds no login; one the keyring
    // could not take would have been found in the encrypted file.
    if (Is(record.error(), tokenstore::kErrNoEntry) ||
        Is(record.error(), tokenstore::kErrNoCollection)) {
      // A stale mark with no login left would keep `status` warning.
      (*store)->NoteStale(label, false);
      Print(stdout, fmt::format("no stored login for label {}\n", Quote(label)));
      return 0;
    }
    Print(stderr, fmt::format("load token: {}\n", record.error().message()));
    return 1;
  }
  std::string revoke = "ok";
  const Status revoked =
      auth::NewClient(api_url).RevokeToken(Context::Background(), record->tokens.refresh_token);
  if (!revoked) {
    Print(stderr, fmt::format("quorvalent-proxy: server revoke failed: {} (continuing with local "
                              "delete)\n",
                              revoked.error().message()));
    revoke = fmt::format("failed ({})", revoked.error().message());
  }
  if (auto s = (*store)->Delete(label); !s) {
    Print(stderr, fmt::format("delete token: {}\n", s.error().message()));
    return 1;
  }
  // The login that was newer than the stored one is gone with it.
  (*store)->NoteStale(label, false);
  Print(stdout, fmt::format("Logged out label {} (server revoke: {}, local: removed).\n",
                            Quote(label), revoke));
  if (!revoked) {
    // Removing the copy here ends nothing at the server: whoever holds the
    // token can still use it, so this is a failure the user has to follow up.
    Print(stderr,
          fmt::format("error: logout is incomplete: {}\n", StillValidAtServer(record->tokens)));
    return 1;
  }
  return 0;
}

int RunListLogins(Args args) {
  flag::FlagSet fs("list-logins");
  std::string storage;
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  auto store = svc::OpenStore(storage, paths::DataDir());
  if (!store) {
    Print(stderr, fmt::format("token store: {}\n", store.error().message()));
    return 1;
  }
  auto labels = (*store)->List();
  if (!labels) {
    Print(stderr, fmt::format("list tokens: {}\n", labels.error().message()));
    return 1;
  }
  if (labels->empty()) {
    // A token file that cannot be opened lists no labels; that is damage to
    // report, not an empty store.
    if (auto readable = (*store)->CheckReadable(); !readable) {
      Print(stderr, fmt::format("list tokens: {}\n", readable.error().message()));
      return 1;
    }
    std::printf("No stored logins.\n");
    return 0;
  }
  Print(stdout, fmt::format("{}\t{}\t{}\t{}\n", PadRight("LABEL", 20), PadRight("EMAIL", 30),
                            PadRight("ACCOUNT_ID", 36), "EXPIRES"));
  for (const std::string& label : *labels) {
    auto record = (*store)->Load(label);
    if (!record) {
      if (Is(record.error(), tokenstore::kErrCorrupt)) {
        Print(stdout, fmt::format("{}\t<corrupt>\t-\t-\n", PadRight(label, 20)));
      } else {
        Print(stdout,
              fmt::format("{}\t<error: {}>\n", PadRight(label, 20), record.error().message()));
      }
      continue;
    }
    const auth::Tokens& t = record->tokens;
    Print(stdout, fmt::format("{}\t{}\t{}\t{}\n", PadRight(label, 20), PadRight(t.user_email, 30),
                              PadRight(t.account_id, 36), UTCText(t.expires_at)));
  }
  return 0;
}

}  // namespace qv::entry
