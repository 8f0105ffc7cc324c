/*
 * A loopback page server whose handlers all call into one Cloud, which under mu_ records which
 * login each refresh and access token belongs to, the one live refresh token per login, and the
 * logins ended. SignIn and the device token endpoint open logins; the token endpoint spends the
 * live refresh token and issues a new pair; revoke and reuse detection end logins. The query
 * methods and ServeToLiveBearers read the same maps, and seen_ counts what happened.
 */
#include "proxy/testing/tokencloud/token_cloud.h"

#include <fmt/format.h>

#include <utility>

#include "proxy/base/query.h"

namespace qv::tokencloud {

namespace {

pageserver::Reply JsonReply(int status, std::string body) {
  pageserver::Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

pageserver::Reply InvalidGrant(std::string_view why) {
  return JsonReply(400,
                   fmt::format(R"({{"error":"invalid_grant","error_description":"{}"}})", why));
}

std::string FormValue(const std::string& body, const std::string& key) {
  auto form = ParseQuery(body);
  if (!form) return "";
  auto it = form->find(key);
  return it == form->end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

Result<std::unique_ptr<Cloud>> Cloud::Start(bool detect_reuse, int access_lifetime_s) {
  auto server = pageserver::Server::Start();
  if (!server) return Err(server.error());
  // Built with new because the constructor is private; the handlers capture self, which stays
  // valid because the Cloud lives on the heap while the unique_ptr is moved.
  std::unique_ptr<Cloud> c(new Cloud());
  c->detect_reuse_ = detect_reuse;
  c->access_lifetime_s_ = access_lifetime_s;
  c->server_ = std::move(*server);
  Cloud* self = c.get();
  c->server_->Handle("/api/auth/proxy/token",
                     [self](const pageserver::Request& r) { return self->Token(r); });
  c->server_->Handle("/api/auth/proxy/revoke",
                     [self](const pageserver::Request& r) { return self->Revoke(r); });
  // The user approves before the first poll.
  c->server_->Json(
      "/api/auth/proxy/device/code",
      R"({"device_code":"dc-1","user_code":"QRST-WXYZ",)"
      R"("verification_uri":"http://127.0.0.1/device","expires_in":600,"interval":1})");
  // Any nonempty device_code is approved and opens a new login.
  c->server_->Handle("/api/auth/proxy/device/token",
                     [self](const pageserver::Request& r) { return self->DeviceToken(r); });
  return c;
}

std::string Cloud::Url() const { return server_->Url(""); }

void Cloud::ServeToLiveBearers(const std::string& path, std::string body) {
  server_->Handle(path, [this, body = std::move(body)](const pageserver::Request& r) {
    auto it = r.headers.find("authorization");
    const std::string bearer = it == r.headers.end() ? "" : it->second;
    // The prefix check is case-sensitive; 7 is the length of "Bearer ".
    const bool live = bearer.rfind("Bearer ", 0) == 0 && AccessLive(bearer.substr(7));
    return live ? JsonReply(200, body) : JsonReply(401, R"({"error":"unauthorized"})");
  });
}

// next_ is shared by all logins. Trace: SignIn makes next_ 1 and login 1 with rt-1-0 and at-1-0;
// refreshing rt-1-0 issues rt-1-2; a device sign-in then makes next_ 3 and login 2 and issues
// rt-2-4.
int Cloud::NewLoginLocked() {
  ++next_;
  return ++logins_;
}

std::string Cloud::SignIn(std::string* access) {
  MutexLock hold(mu_);
  const int family = NewLoginLocked();
  const std::string refresh = fmt::format("rt-{}-0", family);
  const std::string at = fmt::format("at-{}-0", family);
  family_of_[refresh] = family;
  live_refresh_[family] = refresh;
  access_family_[at] = family;
  if (access != nullptr) *access = at;
  return refresh;
}

pageserver::Reply Cloud::IssueLocked(int family) {
  const int n = ++next_;
  const std::string refresh = fmt::format("rt-{}-{}", family, n);
  const std::string access = fmt::format("at-{}-{}", family, n);
  family_of_[refresh] = family;
  // Replacing live_refresh_ spends the refresh token presented; earlier access tokens stay in
  // access_family_ and stay accepted until the login ends.
  live_refresh_[family] = refresh;
  access_family_[access] = family;
  // expires_in is only reported; AccessLive never checks the age of a token.
  return JsonReply(200, fmt::format(R"({{"access_token":"{}","refresh_token":"{}",)"
                                    R"("expires_in":{},"token_type":"Bearer",)"
                                    R"("scope":"agent:read agent:write agent:resolve tunnel"}})",
                                    access, refresh, access_lifetime_s_));
}

pageserver::Reply Cloud::Token(const pageserver::Request& req) {
  if (FormValue(req.body, "grant_type") != "refresh_token") {
    return JsonReply(400, R"({"error":"unsupported_grant_type"})");
  }
  const std::string presented = FormValue(req.body, "refresh_token");
  MutexLock hold(mu_);
  auto it = family_of_.find(presented);
  if (it == family_of_.end()) {
    ++seen_.rejected;
    return InvalidGrant("unknown refresh token");
  }
  const int family = it->second;
  // The checks run in this order, so a spent token of an ended login is refused as "login ended"
  // and not recorded as reused.
  if (ended_.count(family) != 0) {
    ++seen_.rejected;
    return InvalidGrant("login ended");
  }
  if (live_refresh_[family] != presented) {
    ++seen_.rejected;
    seen_.reused.push_back(presented);
    // Without reuse detection the login stays in force and its live refresh token still works.
    if (detect_reuse_) {
      ended_.insert(family);
      ++seen_.logins_ended;
    }
    return InvalidGrant("refresh token already used");
  }
  ++seen_.refreshes;
  return IssueLocked(family);
}

pageserver::Reply Cloud::DeviceToken(const pageserver::Request& req) {
  if (FormValue(req.body, "device_code").empty()) {
    return JsonReply(400, R"({"error":"invalid_request"})");
  }
  MutexLock hold(mu_);
  ++seen_.device_sign_ins;
  return IssueLocked(NewLoginLocked());
}

pageserver::Reply Cloud::Revoke(const pageserver::Request& req) {
  const std::string token = FormValue(req.body, "token");
  MutexLock hold(mu_);
  // Every token is recorded, unknown ones and access tokens included; only refresh tokens are in
  // family_of_, so revoking an access token ends nothing.
  seen_.revoked.push_back(token);
  if (auto it = family_of_.find(token); it != family_of_.end()) {
    if (ended_.count(it->second) == 0 && live_refresh_[it->second] == token) ++seen_.live_revoked;
    // insert's second is false when the login had already ended, so each login is counted once.
    if (ended_.insert(it->second).second) ++seen_.logins_ended;
  }
  return JsonReply(200, "{}");
}

Cloud::Seen Cloud::Saw() {
  MutexLock hold(mu_);
  return seen_;
}

bool Cloud::Live(const std::string& refresh) {
  MutexLock hold(mu_);
  auto it = family_of_.find(refresh);
  return it != family_of_.end() && ended_.count(it->second) == 0 &&
         live_refresh_[it->second] == refresh;
}

int Cloud::LoginOf(const std::string& token) {
  MutexLock hold(mu_);
  if (auto it = family_of_.find(token); it != family_of_.end()) return it->second;
  // Refresh tokens are looked up before access tokens; both maps hold only tokens this cloud
  // issued.
  if (auto it = access_family_.find(token); it != access_family_.end()) return it->second;
  return 0;
}

bool Cloud::AccessLive(const std::string& access) {
  MutexLock hold(mu_);
  auto it = access_family_.find(access);
  return it != access_family_.end() && ended_.count(it->second) == 0;
}

}  // namespace qv::tokencloud
