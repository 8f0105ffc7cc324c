// Records, sentinels, error values, flow choice and PKCE of the sign-in
// client. The network parts live in client.cc and the two flows beside it.
#include "proxy/internal/auth/auth.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "proxy/base/base64.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/sha256.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

const Sentinel kErrAccessDenied{"access_denied"};
const Sentinel kErrExpiredToken{"expired_token"};
const Sentinel kErrInvalidGrant{"invalid_grant"};
const Sentinel kErrBrowserLaunch{"could not launch default browser"};
const Sentinel kErrReLoginRequired{"auth: re-login required (refresh token rejected)"};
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
  return ExpiresAt != SystemTime{} && ExpiresAt - now < d;
}

bool Tokens::ExpiresSoon(std::chrono::nanoseconds d) const {
  return ExpiresSoon(d, std::chrono::system_clock::now());
}

void WriteTokensJSON(json::Writer& w, const Tokens& t) {
  w.BeginObject();
  w.Field("AccessToken", t.AccessToken);
  w.Field("RefreshToken", t.RefreshToken);
  w.Field("ExpiresAt", FormatStoredTime(t.ExpiresAt));
  w.Field("RefreshExpiresAt", FormatStoredTime(t.RefreshExpiresAt));
  w.Key("Scopes");
  if (t.Scopes) {
    w.BeginArray();
    for (const std::string& s : *t.Scopes) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("AccountID", t.AccountID);
  w.Field("UserEmail", t.UserEmail);
  w.Field("MachineLabel", t.MachineLabel);
  w.EndObject();
}

Result<Tokens> TokensFromJSON(const json::Value& v) {
  if (v.is_null()) return Tokens{};
  if (!v.is_object())
    return Err(fmt::format("tokens: expected an object, got {}", internal::KindName(v)));
  Tokens t;
  for (auto [name, field] :
       {std::pair{"AccessToken", &t.AccessToken}, std::pair{"RefreshToken", &t.RefreshToken},
        std::pair{"AccountID", &t.AccountID}, std::pair{"UserEmail", &t.UserEmail},
        std::pair{"MachineLabel", &t.MachineLabel}}) {
    auto got = internal::ReadString(v, name);
    if (!got) return Err(Wrap(got.error(), "tokens"));
    if (*got) *field = std::move(**got);
  }
  for (auto [name, field] :
       {std::pair{"ExpiresAt", &t.ExpiresAt}, std::pair{"RefreshExpiresAt", &t.RefreshExpiresAt}}) {
    auto got = internal::ReadString(v, name);
    if (!got) return Err(Wrap(got.error(), "tokens"));
    if (!*got) continue;
    auto parsed = ParseStoredTime(**got);
    if (!parsed) return Err(Wrap(parsed.error(), fmt::format("tokens: {}", name)));
    *field = *parsed;
  }
  if (const json::Value* scopes = v.Find("Scopes"); scopes != nullptr && !scopes->is_null()) {
    if (!scopes->is_array()) {
      return Err(
          fmt::format("tokens: Scopes: expected an array, got {}", internal::KindName(*scopes)));
    }
    std::vector<std::string> list;
    for (const json::Value& s : scopes->as_array()) {
      if (!s.is_string()) {
        return Err(fmt::format("tokens: Scopes: expected a string, got {}", internal::KindName(s)));
      }
      list.push_back(s.as_string());
    }
    t.Scopes = std::move(list);
  }
  return t;
}

// ---- OAuthError --------------------------------------------------------------

std::string OAuthError::Error() const {
  if (Description.empty()) return Code;
  return Code + ": " + Description;
}

bool OAuthError::Is(const Sentinel& target) const {
  if (&target == &kErrAccessDenied) return Code == "access_denied";
  if (&target == &kErrExpiredToken) return Code == "expired_token";
  if (&target == &kErrInvalidGrant) return Code == "invalid_grant";
  return false;
}

qv::Error OAuthError::ToError() const {
  // Below the visible text hangs one link holding the fields (never shown:
  // wrapping repeats only the top text), and under it the sentinel the code
  // stands for, so qv::Is sees it.
  json::Writer w;
  w.BeginObject().Field("code", Code).Field("description", Description);
  w.Field("status", HTTPStatus).EndObject();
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
    if (const json::Value* x = v->Find("code"); x && x->is_string()) out.Code = x->as_string();
    if (const json::Value* x = v->Find("description"); x && x->is_string()) {
      out.Description = x->as_string();
    }
    if (const json::Value* x = v->Find("status"); x && x->kind() == json::Value::Kind::kInt) {
      out.HTTPStatus = static_cast<int>(x->as_int());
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
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  EnvProbe p;
  p.CI = set("CI") || set("GITHUB_ACTIONS");
  p.SSH = set("SSH_CONNECTION") || set("SSH_CLIENT");
  p.NoTTY = ::isatty(STDIN_FILENO) != 1;
  p.NoDisplay = !set("DISPLAY") && !set("WAYLAND_DISPLAY");
  p.NoConsole = false;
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
  hit(probe.CI, 2, "CI");
  hit(probe.SSH, 2, "SSH");
  hit(probe.NoTTY, 1, "noTTY");
  hit(probe.NoDisplay, 1, "noDISPLAY");
  hit(probe.NoConsole, 1, "noConsole");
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
