// The HTTP side of the sign-in client: form POSTs to the OAuth endpoints and
// the answers they give, the refresh and the revocation.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

#include "proxy/base/duration.h"
#include "proxy/base/held_secrets.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

namespace internal {

namespace {

// "invalid JSON from <path>: <cause>", as for a body that does not parse.
Status FromPath(std::string_view path, Status st) {
  if (st) return st;
  return Err(Error::WithCause(fmt::format("invalid JSON from {}: {}", path, st.error().message()),
                              st.error()));
}

}  // namespace

Result<TokenAnswer> DecodeTokenAnswer(std::string_view path, const json::Value& v) {
  TokenAnswer a;
  json::RecordReader rd(v, "TokenAnswer");
  rd.Get("access_token", &a.access_token);
  rd.Get("refresh_token", &a.refresh_token);
  rd.Get("scope", &a.scope);
  rd.Get("token_type", &a.token_type);
  rd.GetWholeNumber("expires_in", &a.expires_in);
  if (Status st = FromPath(path, rd.status()); !st) return Err(st.error());
  HoldSecret(a.access_token);
  HoldSecret(a.refresh_token);
  return a;
}

Result<DeviceStart> DecodeDeviceStart(std::string_view path, const json::Value& v) {
  DeviceStart d;
  json::RecordReader rd(v, "DeviceStart");
  rd.Get("device_code", &d.device_code);
  rd.Get("user_code", &d.user_code);
  rd.Get("verification_uri", &d.verification_uri);
  rd.Get("verification_uri_complete", &d.verification_uri_complete);
  rd.GetWholeNumber("expires_in", &d.expires_in);
  rd.GetWholeNumber("interval", &d.interval);
  if (Status st = FromPath(path, rd.status()); !st) return Err(st.error());
  HoldSecret(d.device_code);
  return d;
}

SystemTime ExpiryFrom(SystemTime now, int64_t expires_in) {
  if (expires_in <= 0) return now + kDefaultLifetime;
  // Beyond a century the answer is nonsense; keep the time representable.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  return now + std::chrono::seconds(std::min(expires_in, kMaxSeconds));
}

Result<Tokens> TokensFromAnswer(std::string_view path, const TokenAnswer& a, SystemTime now,
                                const std::string& machine_label,
                                const std::vector<std::string>& asked_scopes) {
  // A success status without a token is not a login; storing it would
  // replace a working one with nothing.
  if (a.access_token.empty()) {
    return Err(fmt::format("invalid token answer from {}: no access_token", path));
  }
  Tokens t;
  t.access_token = a.access_token;
  t.refresh_token = a.refresh_token;
  t.expires_at = ExpiryFrom(now, a.expires_in);
  // A server may leave the scope out when it granted what was asked.
  t.scopes = a.scope.empty() ? asked_scopes : SplitFields(a.scope);
  t.machine_label = machine_label;
  return t;
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace internal

namespace {
constexpr std::string_view kTokenPath = "/api/auth/proxy/token";
constexpr std::string_view kRevokePath = "/api/auth/proxy/revoke";
}  // namespace

Client NewClient(std::string_view base_url) {
  return NewClient(base_url,
                   httpclient::NewCurlClient(
                       std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout)));
}

Client NewClient(std::string_view base_url, std::shared_ptr<httpclient::Client> http) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  Client c;
  c.base_url = std::string(base_url);
  c.http = std::move(http);
  return c;
}

SystemTime Client::WallNow() const { return now ? now() : RealClock().Now(); }

Status Client::PostForm(const Context& ctx, std::string_view path, const Values& form,
                        json::Value* out) const {
  if (!http) return Err("auth: client has no HTTP transport");
  // Every form carries a code, a verifier or a token: never in the clear.
  if (auto ok = httpclient::CheckCloudURL(base_url); !ok) return ok;
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url + std::string(path);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = EncodeValues(form);
  // The limit holds whatever transport the caller supplied.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout);
  req.max_body = httpclient::kMaxCloudAnswer;
  auto resp = http->Do(ctx, req);
  if (!resp) {
    // The caller's own end is reported as it is.
    if (ctx.Done()) return Err(resp.error());
    // Name the limit that fired, not just "deadline exceeded", which a
    // caller with a longer limit of its own would take for its own.
    std::string text = resp.error().message();
    if (Is(resp.error(), kDeadlineExceeded)) {
      text = fmt::format("Post {}: no whole answer within {} (the limit of a sign-in request)",
                         Quote(req.url), FormatDuration(kHTTPTimeout));
    }
    return Err(Error::WithCause(std::move(text), Error(kErrNoAnswer)));
  }
  if (resp->status < 400) {
    if (out == nullptr) return Ok();
    auto v = json::Parse(resp->body);
    if (!v) return internal::FromPath(path, Status(Err(v.error())));
    *out = std::move(*v);
    return Ok();
  }
  OAuthError oe;
  oe.http_status = resp->status;
  if (auto v = json::Parse(resp->body); v && v->is_object()) {
    if (const json::Value* e = v->Find("error"); e && e->is_string()) oe.code = e->as_string();
    if (const json::Value* d = v->Find("error_description"); d && d->is_string()) {
      // A peer's prose may quote the token it refused.
      oe.description = RedactText(d->as_string());
    }
  }
  if (!oe.code.empty()) return Err(oe.ToError());
  return Err(fmt::format("HTTP {}: {}", resp->status, httpclient::QuoteBody(resp->body)));
}

Result<Tokens> Client::RefreshToken(const Context& ctx, const Tokens& t) const {
  // Without a refresh token the login ends with its access token; only a
  // new sign-in brings one back.
  if (t.refresh_token.empty()) return Err(kErrReLoginRequired);
  Values form{{"client_id", {std::string(kClientID)}},
              {"grant_type", {"refresh_token"}},
              {"refresh_token", {t.refresh_token}}};
  json::Value answer;
  auto posted = PostForm(ctx, kTokenPath, form, &answer);
  Result<internal::TokenAnswer> decoded =
      posted ? internal::DecodeTokenAnswer(kTokenPath, answer)
             : Result<internal::TokenAnswer>(std::unexpected(posted.error()));
  if (decoded && decoded->access_token.empty()) {
    decoded = Err(fmt::format("invalid token answer from {}: no access_token", kTokenPath));
  }
  if (!decoded) {
    const Error& e = decoded.error();
    if (auto oe = AsOAuthError(e); oe && (oe->code == "invalid_grant" || oe->http_status == 401)) {
      return Err(kErrReLoginRequired);
    }
    return Err(Wrap(e, "refresh"));
  }
  Tokens next = t;
  next.access_token = decoded->access_token;
  next.expires_at = internal::ExpiryFrom(WallNow(), decoded->expires_in);
  if (!decoded->refresh_token.empty()) next.refresh_token = decoded->refresh_token;
  return next;
}

Status Client::RevokeToken(const Context& ctx, std::string_view refresh_token) const {
  // The client names itself, as a public client must for the server to
  // know whose token this is.
  Values form{{"client_id", {std::string(kClientID)}},
              {"token", {std::string(refresh_token)}},
              {"token_type_hint", {"refresh_token"}}};
  return PostForm(ctx, kRevokePath, form, nullptr);
}

}  // namespace qv::auth
