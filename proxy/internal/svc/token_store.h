// Opening the token store by the backend name the commands take, and the
// scope rule a stored login must pass to serve the broker tunnel.
#ifndef QV_INTERNAL_SVC_TOKEN_STORE_H_
#define QV_INTERNAL_SVC_TOKEN_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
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

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_TOKEN_STORE_H_
