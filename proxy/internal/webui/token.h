// The dashboard's access token: how it is made and how a presented one is
// checked. Internal to the package.
#ifndef QV_INTERNAL_WEBUI_TOKEN_H_
#define QV_INTERNAL_WEBUI_TOKEN_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/mutex.h"

namespace qv::webui {

// QUORVALENT_WEBUI_TOKEN when set and not empty, else 32 random bytes as
// unpadded URL-safe base64 (43 characters).
Result<std::string> GenerateToken();

// Whether `presented` is the token, compared in time independent of where
// the two differ.
bool TokenMatches(std::string_view presented, std::string_view token);

// The sign-in cookie's value: a random identifier and its MAC under the
// token and the dashboard's port. It is not the token, the server keeps
// nothing per browser, and a browser stays signed in across a restart only
// while the token stays the same.
Result<std::string> NewSessionValue(std::string_view token, int64_t port);
// Whether `value` was made by NewSessionValue with this token and port.
bool SessionValueValid(std::string_view value, std::string_view token, int64_t port);

// The page key of a sign-in cookie: what the dashboard's own pages send
// with the cookie, as the "k" parameter of their addresses or the
// X-Quorvalent-Key header. Browsers send the cookie to every server of the
// host name, whatever its port, but keep the key in this origin's pages and
// storage, so a server that replays the cookie lacks it. Empty for a value
// NewSessionValue did not make.
std::string PageKey(std::string_view token, int64_t port, std::string_view session_value);

// The name of the sign-in cookie of the dashboard on `port`: browsers keep
// cookies per host, not per port, so two dashboards (two users' services)
// on one machine would otherwise overwrite each other's.
std::string SessionCookieName(int64_t port);

// The one-time codes that sign a browser in. The `webui` command asks the
// running dashboard (with the token) for a code and opens a URL holding the
// code only; the dashboard takes the code once, within its lifetime, in
// exchange for the sign-in cookie. So the token itself is never on a
// command line, in the browser's history or in a Referer. Safe from any
// thread.
class SignInCodes {
 public:
  static constexpr auto kLifetime = std::chrono::minutes(2);
  // Codes outstanding at once; a new one beyond this retires the oldest.
  static constexpr size_t kMaxOutstanding = 16;

  // A new code, valid for kLifetime from `now`.
  Result<std::string> Issue(std::chrono::steady_clock::time_point now);
  // Whether `code` was issued, has not expired and was not taken before;
  // a code is taken at most once.
  bool Redeem(std::string_view code, std::chrono::steady_clock::time_point now);

 private:
  struct Code {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  Mutex mu_;
  std::deque<Code> codes_ QV_GUARDED_BY(mu_);  // oldest first
};

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_TOKEN_H_
