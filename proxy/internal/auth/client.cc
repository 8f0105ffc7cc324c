// The HTTP side of the sign-in client: form POSTs to the OAuth endpoints and
// the answers they give, the refresh and the revocation.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

namespace internal {

namespace {

Error WrongType(std::string_view name, const json::Value& v, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), name, want));
}

Status ExpectObject(const json::Value& v) {
  if (v.is_object() || v.is_null()) return Ok();
  return Err(fmt::format("json: cannot unmarshal {} into an object", KindName(v)));
}

}  // namespace

Result<std::optional<std::string>> ReadString(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Err(WrongType(name, *v, "string"));
  return std::optional<std::string>(v->as_string());
}

Result<std::optional<int64_t>> ReadInt(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->kind() == json::Value::Kind::kInt) return std::optional<int64_t>(v->as_int());
  if (v->kind() == json::Value::Kind::kDouble) {
    // The parser keeps "3600.0" and "3.6e3" as doubles; an integral value
    // in range is still an integer answer.
    double d = v->as_double();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18) {
      return std::optional<int64_t>(static_cast<int64_t>(d));
    }
  }
  return Err(WrongType(name, *v, "integer"));
}

Result<TokenAnswer> DecodeTokenAnswer(std::string_view path, const json::Value& v) {
  auto fail = [path](const Error& e) {
    return Err(Error::WithCause(fmt::format("invalid JSON from {}: {}", path, e.message()), e));
  };
  if (auto ok = ExpectObject(v); !ok) return fail(ok.error());
  TokenAnswer a;
  if (v.is_null()) return a;
  for (auto [name, field] :
       {std::pair{"access_token", &a.access_token}, std::pair{"refresh_token", &a.refresh_token},
        std::pair{"scope", &a.scope}, std::pair{"token_type", &a.token_type}}) {
    auto got = ReadString(v, name);
    if (!got) return fail(got.error());
    if (*got) *field = std::move(**got);
  }
  auto exp = ReadInt(v, "expires_in");
  if (!exp) return fail(exp.error());
  a.expires_in = exp->value_or(0);
  return a;
}

Result<DeviceStart> DecodeDeviceStart(std::string_view path, const json::Value& v) {
  auto fail = [path](const Error& e) {
    return Err(Error::WithCause(fmt::format("invalid JSON from {}: {}", path, e.message()), e));
  };
  if (auto ok = ExpectObject(v); !ok) return fail(ok.error());
  DeviceStart d;
  if (v.is_null()) return d;
  for (auto [name, field] :
       {std::pair{"device_code", &d.device_code}, std::pair{"user_code", &d.user_code},
        std::pair{"verification_uri", &d.verification_uri},
        std::pair{"verification_uri_complete", &d.verification_uri_complete}}) {
    auto got = ReadString(v, name);
    if (!got) return fail(got.error());
    if (*got) *field = std::move(**got);
  }
  for (auto [name, field] :
       {std::pair{"expires_in", &d.expires_in}, std::pair{"interval", &d.interval}}) {
    auto got = ReadInt(v, name);
    if (!got) return fail(got.error());
    *field = got->value_or(0);
  }
  return d;
}

SystemTime ExpiryFrom(SystemTime now, int64_t expires_in) {
  if (expires_in <= 0) return now + kDefaultLifetime;
  // Beyond a century the answer is nonsense; keep the time representable.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  return now + std::chrono::seconds(std::min(expires_in, kMaxSeconds));
}

Result<Tokens> TokensFromAnswer(std::string_view path, const TokenAnswer& a, SystemTime now,
                                const std::string& machine_label) {
  // A success status without a token is not a login; storing it would
  // replace a working one with nothing.
  if (a.access_token.empty()) {
    return Err(fmt::format("invalid token answer from {}: no access_token", path));
  }
  Tokens t;
  t.AccessToken = a.access_token;
  t.RefreshToken = a.refresh_token;
  t.ExpiresAt = ExpiryFrom(now, a.expires_in);
  t.Scopes = SplitFields(a.scope);
  t.MachineLabel = machine_label;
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
  c.BaseURL = std::string(base_url);
  c.HTTP = std::move(http);
  return c;
}

SystemTime Client::WallNow() const { return Now ? Now() : std::chrono::system_clock::now(); }

Status Client::PostForm(const Context& ctx, std::string_view path, const Values& form,
                        json::Value* out) const {
  if (!HTTP) return Err("auth: client has no HTTP transport");
  // Every form carries a code, a verifier or a token: never in the clear.
  if (auto ok = httpclient::CheckCloudURL(BaseURL); !ok) return ok;
  httpclient::Request req;
  req.method = "POST";
  req.url = BaseURL + std::string(path);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = EncodeValues(form);
  // The limit holds whatever transport the caller supplied.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout);
  req.max_body = httpclient::kMaxCloudAnswer;
  auto resp = HTTP->Do(ctx, req);
  if (!resp) return Err(resp.error());
  if (resp->status < 400) {
    if (out == nullptr) return Ok();
    auto v = json::Parse(resp->body);
    if (!v) {
      return Err(Error::WithCause(
          fmt::format("invalid JSON from {}: {}", path, v.error().message()), v.error()));
    }
    *out = std::move(*v);
    return Ok();
  }
  OAuthError oe;
  oe.HTTPStatus = resp->status;
  if (auto v = json::Parse(resp->body); v && v->is_object()) {
    if (const json::Value* e = v->Find("error"); e && e->is_string()) oe.Code = e->as_string();
    if (const json::Value* d = v->Find("error_description"); d && d->is_string()) {
      oe.Description = d->as_string();
    }
  }
  if (!oe.Code.empty()) return Err(oe.ToError());
  return Err(fmt::format("HTTP {}: {}", resp->status, httpclient::QuoteBody(resp->body)));
}

Result<Tokens> Client::RefreshToken(const Context& ctx, const Tokens& t) const {
  Values form{{"client_id", {std::string(kClientID)}},
              {"grant_type", {"refresh_token"}},
              {"refresh_token", {t.RefreshToken}}};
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
    if (auto oe = AsOAuthError(e); oe && (oe->Code == "invalid_grant" || oe->HTTPStatus == 401)) {
      return Err(kErrReLoginRequired);
    }
    return Err(Wrap(e, "refresh"));
  }
  Tokens next = t;
  next.AccessToken = decoded->access_token;
  next.ExpiresAt = internal::ExpiryFrom(WallNow(), decoded->expires_in);
  if (!decoded->refresh_token.empty()) next.RefreshToken = decoded->refresh_token;
  return next;
}

Status Client::RevokeToken(const Context& ctx, std::string_view refresh_token) const {
  Values form{{"token", {std::string(refresh_token)}}, {"token_type_hint", {"refresh_token"}}};
  return PostForm(ctx, kRevokePath, form, nullptr);
}

}  // namespace qv::auth
