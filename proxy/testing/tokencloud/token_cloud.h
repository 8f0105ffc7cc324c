// A stand-in for the cloud's sign-in endpoints that rotates refresh tokens:
// each refresh spends the refresh token it was given and issues a new pair,
// as current OAuth practice recommends. With reuse detection on, a spent
// refresh token presented again ends the whole login (every token issued
// from the same sign-in), as a cloud that suspects theft does.
//
// It serves "/api/auth/proxy/token" (grant_type=refresh_token),
// "/api/auth/proxy/revoke" and a device sign-in that the user approves at
// once ("/api/auth/proxy/device/code", "/api/auth/proxy/device/token": each
// approval is a new login) on a loopback page server, and remembers what it
// saw so tests assert on the cloud's side. Safe from any thread.
#ifndef QV_TESTING_TOKENCLOUD_TOKEN_CLOUD_H_
#define QV_TESTING_TOKENCLOUD_TOKEN_CLOUD_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/mutex.h"
#include "proxy/testing/pageserver/page_server.h"

namespace qv::tokencloud {

class Cloud {
 public:
  // Listens on 127.0.0.1; `detect_reuse` as above. Refreshed access tokens
  // are said to expire `access_lifetime_s` seconds after they are issued.
  static Result<std::unique_ptr<Cloud>> Start(bool detect_reuse, int access_lifetime_s = 3600);
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // The API base address ("http://127.0.0.1:<port>").
  std::string Url() const;
  pageserver::Server& server() { return *server_; }

  // Answers `path` with the JSON `body` when the request's bearer is an
  // access token of a login in force, else 401, as the cloud's API does.
  void ServeToLiveBearers(const std::string& path, std::string body);

  // A new sign-in: a live refresh token of a new login, and its access
  // token through `access` when given.
  std::string SignIn(std::string* access = nullptr);

  // What the cloud saw.
  struct Seen {
    int refreshes = 0;                 // refresh requests answered with new tokens
    int rejected = 0;                  // refresh requests refused (invalid_grant)
    std::vector<std::string> reused;   // spent refresh tokens presented again
    std::vector<std::string> revoked;  // tokens sent to the revoke endpoint
    int live_revoked = 0;              // of those, live refresh tokens of logins in force
    int logins_ended = 0;              // logins ended by reuse detection or revoke
    int device_sign_ins = 0;           // device sign-ins approved
  };
  Seen Saw();
  // Whether `refresh` is the live refresh token of a login still in force.
  bool Live(const std::string& refresh);
  // Whether `access` is an access token of a login still in force.
  bool AccessLive(const std::string& access);
  // The login (numbered from 1 in the order of sign-ins) that issued the
  // refresh or access token `token`; 0 for a token the cloud never issued.
  int LoginOf(const std::string& token);

 private:
  Cloud() = default;
  pageserver::Reply Token(const pageserver::Request& req);
  pageserver::Reply Revoke(const pageserver::Request& req);
  pageserver::Reply DeviceToken(const pageserver::Request& req);
  // Issues a new pair for login `family` as a token answer; mu_ held.
  pageserver::Reply IssueLocked(int family) QV_REQUIRES(mu_);
  // Starts a new login; its number. mu_ held.
  int NewLoginLocked() QV_REQUIRES(mu_);

  bool detect_reuse_ = false;
  int access_lifetime_s_ = 3600;
  std::unique_ptr<pageserver::Server> server_;
  Mutex mu_;
  int next_ QV_GUARDED_BY(mu_) = 0;
  int logins_ QV_GUARDED_BY(mu_) = 0;
  // refresh token -> login; the live one per login; logins ended.
  std::map<std::string, int> family_of_ QV_GUARDED_BY(mu_);
  std::map<int, std::string> live_refresh_ QV_GUARDED_BY(mu_);
  std::map<std::string, int> access_family_ QV_GUARDED_BY(mu_);
  std::set<int> ended_ QV_GUARDED_BY(mu_);
  Seen seen_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::tokencloud

#endif  // QV_TESTING_TOKENCLOUD_TOKEN_CLOUD_H_
