// Records, sentinels, error values, flow choice and PKCE of the sign-in
// client. The network parts live in client.cc and the two flows beside it.
#include "proxy/internal/auth/auth.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "proxy/base/base64.h"
#include "proxy/base/env.h"
#include "proxy/base/held_secrets.h"
#include "proxy/base/quote.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/sha256.h"
#include "proxy/base/utf8.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

const Sentinel kErrAccessDenied{"access_denied"};
const Sentinel kErrExpiredToken{"expired_token"};
const Sentinel kErrInvalidGrant{"invalid_grant"};
const Sentinel kErrBrowserLaunch{"could not launch default browser"};
const Sentinel kErrReLoginRequired{"auth: re-login required (refresh token rejected)"};
const Sentinel kErrNoAnswer{"auth: no answer from the server"};
const Sentinel kErrNoCode{"the login callback carried no code"};

namespace {

// The leaf of an OAuth error whose code stands for no sentinel.
const Sentinel kOAuthDetail{"oauth error"};
// Starts the hidden link of an OAuth error's chain that carries its fields,
// so AsOAuthError gives the record back after any amount of wrapping. No
// message of ours begins with a control character.
constexpr std::string_view kDetailPrefix = "\x1eoauth\x1e";

// The stored form of the zero time; system_clock cannot hold year 1.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string FormatStoredTime(SystemTime t) {
  if (t == SystemTime{}) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(t);
}

Result<SystemTime> ParseStoredTime(std::string_view s) {
  if (s == kZeroTimeText) return SystemTime{};
  return ParseRFC3339(s);
}

}  // namespace

std::vector<std::string> LoginScopes() {
  return {"agent:read", "agent:write", "agent:resolve", "tunnel"};
}

// ---- Tokens ----------------------------------------------------------------

bool Tokens::ExpiresSoon(std::chrono::nanoseconds d, SystemTime now) const {
  return expires_at != SystemTime{} && expires_at - now < d;
}

void WriteTokensJSON(json::Writer& w, const Tokens& t) {
  w.BeginObject();
  w.Field("AccessToken", t.access_token);
  w.Field("RefreshToken", t.refresh_token);
  w.Field("ExpiresAt", FormatStoredTime(t.expires_at));
  w.Field("RefreshExpiresAt", FormatStoredTime(t.refresh_expires_at));
  w.Key("Scopes");
  if (t.scopes) {
    w.BeginArray();
    for (const std::string& s : *t.scopes) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("AccountID", t.account_id);
  w.Field("UserEmail", t.user_email);
  w.Field("MachineLabel", t.machine_label);
  w.EndObject();
}

void HoldTokens(const Tokens& t) {
  HoldSecret(t.access_token);
  HoldSecret(t.refresh_token);
}

Result<Tokens> TokensFromJSON(const json::Value& v) {
  Tokens t;
  json::RecordReader rd(v, "Tokens");
  rd.Get("AccessToken", &t.access_token);
  rd.Get("RefreshToken", &t.refresh_token);
  rd.Parsed("ExpiresAt", &t.expires_at, ParseStoredTime);
  rd.Parsed("RefreshExpiresAt", &t.refresh_expires_at, ParseStoredTime);
  if (rd.Member("Scopes") != nullptr) {
    // Every scope must be a string: a stored list never holds null.
    std::vector<std::string> scopes;
    rd.Records("Scopes", &scopes, "[]string", [](const json::Value& item, std::string* out) {
      if (!item.is_string()) return Status(Err(json::NotOfType(item, "string")));
      *out = item.as_string();
      return Ok();
    });
    if (rd.ok()) t.scopes = std::move(scopes);
  }
  rd.Get("AccountID", &t.account_id);
  rd.Get("UserEmail", &t.user_email);
  rd.Get("MachineLabel", &t.machine_label);
  if (!rd.ok()) return Err(Wrap(rd.status().error(), "tokens"));
  HoldTokens(t);
  return t;
}

// ---- OAuthError --------------------------------------------------------------

std::string OAuthError::Error() const {
  // Both come from the network (a redirect's query, a server's answer) and
  // end up on the user's terminal.
  if (description.empty()) return internal::Printable(code);
  return internal::Printable(code) + ": " + internal::Printable(description);
}

namespace internal {

std::string Printable(std::string_view text) {
  bool plain = ValidUTF8(text);
  for (size_t i = 0; plain && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls, DEL, and C1 controls (U+0080..U+009F, 0xC2 0x80..0x9F).
    if (c < 0x20 || c == 0x7f) plain = false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      plain = false;
    }
  }
  if (plain) return std::string(text);
  const std::string quoted = Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace internal

bool OAuthError::Is(const Sentinel& target) const {
  if (&target == &kErrAccessDenied) return code == "access_denied";
  if (&target == &kErrExpiredToken) return code == "expired_token";
  if (&target == &kErrInvalidGrant) return code == "invalid_grant";
  return false;
}

qv::Error OAuthError::ToError() const {
  // Below the visible text hangs one link holding the fields (never shown:
  // wrapping repeats only the top text), and under it the sentinel the code
  // stands for, so qv::Is sees it.
  json::Writer w;
  w.BeginObject().Field("code", code).Field("description", description);
  w.Field("status", http_status).EndObject();
  qv::Error leaf(kOAuthDetail);
  for (const Sentinel* s : {&kErrAccessDenied, &kErrExpiredToken, &kErrInvalidGrant}) {
    if (Is(*s)) leaf = qv::Error(*s);
  }
  qv::Error detail = qv::Error::WithCause(std::string(kDetailPrefix) + w.Take(), std::move(leaf));
  return qv::Error::WithCause(Error(), std::move(detail));
}

std::optional<OAuthError> AsOAuthError(const qv::Error& err) {
  for (const qv::Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->message().starts_with(kDetailPrefix)) continue;
    auto v = json::Parse(std::string_view(e->message()).substr(kDetailPrefix.size()));
    if (!v || !v->is_object()) continue;
    OAuthError out;
    if (const json::Value* x = v->Find("code"); x && x->is_string()) out.code = x->as_string();
    if (const json::Value* x = v->Find("description"); x && x->is_string()) {
      out.description = x->as_string();
    }
    if (const json::Value* x = v->Find("status"); x && x->kind() == json::Value::Kind::kInt) {
      out.http_status = static_cast<int>(x->as_int());
    }
    return out;
  }
  return std::nullopt;
}

// ---- Choosing a flow -----------------------------------------------------------

std::string_view String(Mode m) {
  switch (m) {
    case Mode::kBrowser:
      return "browser";
    case Mode::kDevice:
      return "device";
    default:
      return "auto";
  }
}

EnvProbe DefaultEnvProbe() {
  auto set = [](const char* name) { return !EnvValue(name).empty(); };
  EnvProbe p;
  p.ci = set("CI") || set("GITHUB_ACTIONS");
  p.ssh = set("SSH_CONNECTION") || set("SSH_CLIENT");
  p.no_tty = ::isatty(STDIN_FILENO) != 1;
  p.no_display = !set("DISPLAY") && !set("WAYLAND_DISPLAY");
  p.no_console = false;
  return p;
}

ModeSelection SelectMode(Mode override_mode, const EnvProbe& probe) {
  if (override_mode == Mode::kBrowser) return {Mode::kBrowser, "override:--browser"};
  if (override_mode == Mode::kDevice) return {Mode::kDevice, "override:--device"};
  int score = 0;
  std::string hits;
  auto hit = [&](bool on, int weight, std::string_view name) {
    if (!on) return;
    score += weight;
    if (!hits.empty()) hits += '+';
    hits += name;
  };
  hit(probe.ci, 2, "CI");
  hit(probe.ssh, 2, "SSH");
  hit(probe.no_tty, 1, "noTTY");
  hit(probe.no_display, 1, "noDISPLAY");
  hit(probe.no_console, 1, "noConsole");
  std::string reason = hits.empty() ? fmt::format("heuristic: score={}", score)
                                    : fmt::format("heuristic: score={} ({})", score, hits);
  return {score >= 2 ? Mode::kDevice : Mode::kBrowser, std::move(reason)};
}

// ---- PKCE ----------------------------------------------------------------------

namespace internal {

std::string Base64URL(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> RandomURLText(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Err("crypto/rand: random source failed");
  }
  return Base64URL(bytes);
}

}  // namespace internal

std::string PKCEChallenge(std::string_view verifier) {
  return internal::Base64URL(Sha256(verifier));
}

Result<PKCEPair> NewPKCEPair() {
  auto verifier = internal::RandomURLText(32);
  if (!verifier) return Err(verifier.error());
  PKCEPair p;
  p.challenge = PKCEChallenge(*verifier);
  p.verifier = std::move(*verifier);
  return p;
}

}  // namespace qv::auth
