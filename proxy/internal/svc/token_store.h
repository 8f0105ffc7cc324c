// Opening the token store by the backend name the commands take, the scope
// rule a stored login must pass to serve the broker tunnel, and starting the
// token manager that keeps such a login fresh.
#ifndef QV_INTERNAL_SVC_TOKEN_STORE_H_
#define QV_INTERNAL_SVC_TOKEN_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/stop_steps.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::svc {

// The token store backend `storage` over `data_dir`: "auto" (the keyring,
// else the encrypted file), "file" (the encrypted file) or "keyring" (the
// keyring only). Names are compared exactly. Errors: "no platform keystore
// available; pass --storage file to use the encrypted-file fallback: ..."
// and "unknown --storage value "x" (valid: auto, keyring, file)".
Result<std::shared_ptr<tokenstore::TokenStore>> OpenStore(std::string_view storage,
                                                          std::string_view data_dir);

// OpenStore for a login that is about to be saved under `label`, asked
// before the sign-in starts: the label rule first, then whether the store
// can really write. "auto" falls back to the encrypted file (with its
// notice) when the keyring cannot store; "keyring" and "file" fail with
// what to do instead.
Result<std::shared_ptr<tokenstore::TokenStore>> OpenStoreForSave(std::string_view storage,
                                                                 std::string_view data_dir,
                                                                 std::string_view label);

// Whether a stored login with `scopes` may serve the tunnel: an empty list
// passes (an older login carries none), otherwise one entry must be
// "tunnel", compared exactly.
bool ScopesAllowTunnel(const std::vector<std::string>& scopes);

// The stored login the tunnel runs on and where its refresh goes.
struct TunnelLogin {
  std::string api_url;   // where the refresh token is sent
  std::string storage;   // the backend name OpenStore takes
  std::string data_dir;  // OpenStore's folder
  std::string label;     // the login's label in the store
  // The command that stores a login, named when there is none ("login" or
  // "install": whichever this mode's user runs).
  std::string sign_in_command;
  // With no stored login, start the manager without one (it takes the first
  // login stored later) instead of failing.
  bool wait_for_login = false;
};

// "no stored login for label "x" — run 'quorvalent-proxy <command>' first".
std::string NoStoredLogin(const TunnelLogin& login);

// The error of StartTokenManager when `api_url` may not be sent a
// credential; its text is httpclient::CheckCloudURL's.
inline const Sentinel kErrLoginAddress{"svc: refused cloud address"};

// The token manager over `login`, started, with its stop pushed on `stops`.
// Checked in this order, each with its own error: the address (CheckCloudURL's
// text, wrapping kErrLoginAddress), the store ("token store: ..."), the login
// ("no stored login for label "x" — run 'quorvalent-proxy <command>' first",
// wrapping tokenstore::kErrNoEntry, also for a keyring without its login
// collection; none of it with wait_for_login), the manager ("auth manager: ...") and
// its scopes ("stored token lacks 'tunnel' scope — re-login with tunnel
// scope").
Result<std::shared_ptr<authmanager::Manager>> StartTokenManager(const TunnelLogin& login,
                                                                StopSteps& stops);

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_TOKEN_STORE_H_
