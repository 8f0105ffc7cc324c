// The sign-in client: the program's only client of the cloud's OAuth
// endpoints under "/api/auth/proxy/".
//
// It gets a login (a set of Tokens) in one of two ways, the browser flow
// (authorization code with PKCE and a loopback "/callback") or the device
// flow (a user code typed into the cloud's page while the program polls),
// picks between them with SelectMode, refreshes an access token with its
// refresh token and revokes a refresh token at logout.
//
// A Client holds no mutable state: it is a cheap value that may be copied
// and used from several threads at once. The flows block their caller until
// they succeed, fail, or the context ends; every failure is returned, and
// the flows print only their prompts.
#ifndef QV_INTERNAL_AUTH_AUTH_H_
#define QV_INTERNAL_AUTH_AUTH_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::auth {

// The public client identifier of this program; there is no client secret.
inline constexpr std::string_view kClientID = "quorvalent-proxy";

// The overall limit of one request to the sign-in endpoints.
inline constexpr std::chrono::seconds kHTTPTimeout{30};

// The lifetime assumed for an access token whose answer gave none.
inline constexpr std::chrono::hours kDefaultLifetime{1};

// The scopes every sign-in of this program asks for, in the order sent.
std::vector<std::string> LoginScopes();

// ---- Sentinels (test with qv::Is through any wrapping) ------------------

// "access_denied": the user refused the device request.
extern const Sentinel kErrAccessDenied;
// "expired_token": the device code expired (server answer or local deadline).
extern const Sentinel kErrExpiredToken;
// "invalid_grant": only matched through an OAuth error answer with that code.
extern const Sentinel kErrInvalidGrant;
// "could not launch default browser": the browser flow could not open the
// authorize URL; the caller may fall back to the device flow.
extern const Sentinel kErrBrowserLaunch;
// "auth: re-login required (refresh token rejected)".
extern const Sentinel kErrReLoginRequired;
// The browser came back to the callback with neither a code nor an error.
extern const Sentinel kErrNoCode;
// A form POST got no whole answer (refused, reset, cut off, or silent past
// kHTTPTimeout): the server may or may not have acted on it. The error's
// text says what happened; this sentinel sits at the end of its chain.
extern const Sentinel kErrNoAnswer;

// ---- Records -------------------------------------------------------------

// One login. Times are wall-clock; SystemTime{} (the zero value) means
// "unknown" and is stored as 0001-01-01T00:00:00Z.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  SystemTime expires_at{};
  // Carried through refreshes; no flow of this program sets it.
  SystemTime refresh_expires_at{};
  // Granted scopes; nullopt when never set (stored as null), as opposed to
  // an answer that granted an empty list.
  std::optional<std::vector<std::string>> scopes;
  // Carried through refreshes; no flow of this program sets them.
  std::string account_id;
  std::string user_email;
  // The machine label the login was made for.
  std::string machine_label;

  // Whether expires_at is set and less than `d` after `now`.
  bool ExpiresSoon(std::chrono::nanoseconds d, SystemTime now) const;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Writes `t` as the JSON object stored inside a login record: keys are the
// field names above in that order, times RFC 3339 with up to nine fraction
// digits ("0001-01-01T00:00:00Z" for the zero time), unset scopes as null.
void WriteTokensJSON(json::Writer& w, const Tokens& t);
// Reads that object back: member names matched exactly, else without regard
// to ASCII case; unknown members ignored; a member of the wrong JSON type, or
// a time that does not parse, fails.
// The tokens read are held as secrets of the process (held_secrets.h).
Result<Tokens> TokensFromJSON(const json::Value& v);
// Holds the access and refresh token of `t` as secrets of the process, so
// no text that leaves it shows them, whoever quotes them.
void HoldTokens(const Tokens& t);

// An OAuth error answer {"error", "error_description"} with its status.
struct OAuthError {
  std::string code;
  std::string description;
  int http_status = 0;

  // "code: description", or the code alone when there is no description.
  std::string Error() const;
  // True for kErrAccessDenied, kErrExpiredToken and kErrInvalidGrant when
  // code is "access_denied", "expired_token" or "invalid_grant".
  bool Is(const Sentinel& target) const;
  // As an error value: its text is Error(), qv::Is() matches the sentinels
  // above as Is() does, and AsOAuthError() gives this record back.
  qv::Error ToError() const;

  friend bool operator==(const OAuthError&, const OAuthError&) = default;
};

// The OAuth error `err` is or wraps, if any.
std::optional<OAuthError> AsOAuthError(const qv::Error& err);

// ---- Client --------------------------------------------------------------

class Client {
 public:
  // The API base address, without a trailing "/".
  std::string base_url;
  // The transport; NewClient gives the real one with kHTTPTimeout.
  std::shared_ptr<httpclient::Client> http;
  // The wall clock for computed expiry times (absent: the real clock).
  std::function<SystemTime()> now;

  // POSTs `form` (url-encoded, keys in ascending order) to base_url + path,
  // with "Content-Type: application/x-www-form-urlencoded" and "Accept:
  // application/json". Below 400: when `out` is given the body is parsed
  // into it ("invalid JSON from <path>: <cause>" when it does not parse).
  // From 400: an OAuthError when the body carries a non-empty "error", else
  // "HTTP <status>: <body>". A transport failure is returned unchanged.
  Status PostForm(const Context& ctx, std::string_view path, const Values& form,
                  json::Value* out = nullptr) const;

  // Exchanges `t`'s refresh token for a new access token. The result is a
  // copy of `t` with the new access token, expiry and (when the answer has
  // one) refresh token; an answer without a positive "expires_in" counts
  // as kDefaultLifetime, and one without an access token is a failure. A
  // rejected refresh token ("invalid_grant", or any OAuth error with status
  // 401) fails with kErrReLoginRequired itself; any other failure reads
  // "refresh: <cause>" and may be retried.
  Result<Tokens> RefreshToken(const Context& ctx, const Tokens& t) const;

  // Revokes a refresh token (sent even when empty).
  Status RevokeToken(const Context& ctx, std::string_view refresh_token) const;

  // now() when set, else the wall clock.
  SystemTime WallNow() const;
};

// A client for `base_url` (every trailing "/" removed) over the real HTTP
// transport with an overall timeout of kHTTPTimeout per request.
Client NewClient(std::string_view base_url);
// The same over a transport of the caller's choosing.
Client NewClient(std::string_view base_url, std::shared_ptr<httpclient::Client> http);

// ---- Choosing a flow -----------------------------------------------------

enum class Mode : int { kAuto = 0, kBrowser = 1, kDevice = 2 };

// "auto", "browser" or "device"; any other value reads "auto".
std::string_view String(Mode m);

// What the environment says about the chance of a usable desktop browser.
struct EnvProbe {
  bool ci = false;
  bool ssh = false;
  bool no_tty = false;
  bool no_display = false;
  bool no_console = false;
};

// Reads CI/GITHUB_ACTIONS, SSH_CONNECTION/SSH_CLIENT, whether standard input
// is a terminal, and DISPLAY/WAYLAND_DISPLAY. no_console is always false here.
EnvProbe DefaultEnvProbe();

struct ModeSelection {
  Mode mode = Mode::kBrowser;  // never kAuto
  std::string reason;          // "override:--browser", "heuristic: score=2 (SSH)"
};

// The flow to run: the override when it is kBrowser or kDevice, else the
// device flow when the probe scores 2 or more.
ModeSelection SelectMode(Mode override_mode, const EnvProbe& probe);

// ---- The flows -----------------------------------------------------------

// A URL opener that was started and is not waited for: a desktop opener
// may stay as long as the browser it started. A thread of its own reaps it.
class StartedOpener {
 public:
  struct State;
  explicit StartedOpener(std::shared_ptr<State> state);
  // The opener's outcome once it has ended within `d` (an exit status other
  // than 0 is a failure: "xdg-open: exit status 3"), or nullopt while it runs.
  std::optional<Status> WaitFor(std::chrono::nanoseconds d) const;
  // Ends the opener's process group (SIGTERM) when it still runs.
  void Kill() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the desktop's URL opener on `url`: the first of xdg-open,
// x-www-browser and www-browser found on PATH. None found, or one that
// cannot be started, is the error. `on_end` (may be empty) runs on the
// reaping thread with the opener's outcome once it ends.
Result<StartedOpener> StartOpenURL(const std::string& url, std::function<void(Status)> on_end);

// StartOpenURL, then waits for the opener to end: its outcome.
Status OpenURL(const std::string& url);

// The browser flow (authorization code with PKCE S256 and a state value,
// received on a loopback listener at "http://127.0.0.1:<port>/callback").
struct PKCEConfig {
  auth::Client client;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string machine_label;
  // Opens the authorize URL and returns once it is open; absent = the
  // desktop's opener (StartOpenURL), which is not waited for: the callback
  // is taken as soon as it arrives, and an opener that ends with a failure
  // before it ends the wait.
  std::function<Status(const std::string& url)> open_browser;

  // Signs in. An opener failure is kErrBrowserLaunch ("could not launch
  // default browser: <cause>"); a callback whose state differs from the one
  // sent fails with "state mismatch — possible CSRF"; a callback carrying
  // "error" fails with that OAuthError, one carrying neither code nor error
  // with kErrNoCode; the end of ctx gives ctx's error and ends an opener
  // that still runs. The listener is closed before Login returns.
  Result<Tokens> Login(const Context& ctx) const;
};

// The device flow.
struct DeviceConfig {
  auth::Client client;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string machine_label;
  // The clock for the local deadline and the expiry (absent: wall clock).
  std::function<SystemTime()> now;
  // Waits between polls; returns ctx's error when ctx ends first (absent:
  // ContextSleep).
  std::function<Status(const Context&, std::chrono::nanoseconds)> sleep;
  // Where the prompts go (absent: standard error).
  std::ostream* out = nullptr;

  // Signs in. "authorization_pending" polls again after the same wait,
  // "slow_down" adds 5 seconds to the wait (at most 60); "access_denied"
  // gives kErrAccessDenied, "expired_token" or the local deadline
  // kErrExpiredToken; any other failure is returned unchanged.
  Result<Tokens> Login(const Context& ctx) const;
};

// Waits `d`, or returns ctx's error as soon as ctx ends.
Status ContextSleep(const Context& ctx, std::chrono::nanoseconds d);

// ---- Pieces exposed for tests and callers that build their own flow -----

// A PKCE verifier (43 characters of unpadded base64url over 32 random
// bytes) and its S256 challenge.
struct PKCEPair {
  std::string verifier;
  std::string challenge;
};
Result<PKCEPair> NewPKCEPair();
// The S256 challenge of `verifier`.
std::string PKCEChallenge(std::string_view verifier);

}  // namespace qv::auth

#endif  // QV_INTERNAL_AUTH_AUTH_H_
