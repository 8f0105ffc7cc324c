/*
 * Maps the backend names the commands take to token store constructors, checks before sign-in that
 * a store can take a login, and starts the token manager the tunnel runs on. StartTokenManager
 * vets the refresh address, opens the store through OpenStore, builds the manager, checks the
 * stored login and its scopes, then starts it and registers its stop. Each step returns early with
 * its own wrapped error, so the caller sees the first check that failed.
 */
#include "proxy/internal/svc/token_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include "proxy/base/quote.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::svc {

Result<std::shared_ptr<tokenstore::TokenStore>> OpenStore(std::string_view storage,
                                                          std::string_view data_dir) {
  const std::string dir(data_dir);
  // Names are compared byte for byte, so "Auto" or "file " fall through to the unknown-name error
  // at the end.
  if (storage == "auto") return tokenstore::Auto(dir);
  if (storage == "file") {
    auto s = tokenstore::NewFileStore(dir);
    if (!s) return Err(s.error());
    // NewFileStore yields the concrete file store; it is converted here to a pointer to the base
    // interface the Result holds.
    return std::shared_ptr<tokenstore::TokenStore>(std::move(*s));
  }
  if (storage == "keyring") {
    auto s = tokenstore::KeyringStore(dir);
    if (!s) {
      return Err(Wrap(s.error(),
                      "no platform keystore available; pass --storage file to use the "
                      "encrypted-file fallback"));
    }
    return s;
  }
  return Err(
      fmt::format("unknown --storage value {} (valid: auto, keyring, file)", Quote(storage)));
}

Result<std::shared_ptr<tokenstore::TokenStore>> OpenStoreForSave(std::string_view storage,
                                                                 std::string_view data_dir,
                                                                 std::string_view label) {
  if (!tokenstore::ValidLabel(label)) {
    return Err(Error::WithCause(fmt::format("label {}: {} (pass another --label)", Quote(label),
                                            tokenstore::kErrInvalidLabel.text),
                                Error(tokenstore::kErrInvalidLabel)));
  }
  // Only "auto" takes the writable variant; "file" and "keyring" go through OpenStore and keep its
  // errors.
  Result<std::shared_ptr<tokenstore::TokenStore>> store =
      storage == "auto" ? tokenstore::AutoWritable(std::string(data_dir))
                        : OpenStore(storage, data_dir);
  if (!store) return store;
  if (auto st = tokenstore::CheckCanSave(**store, label); !st) {
    // The hint names the other backend: "file" suggests the keyring, while "keyring" and "auto"
    // suggest the file.
    const char* instead = storage == "file" ? "--storage keyring" : "--storage file";
    return Err(Wrap(st.error(),
                    fmt::format("{} cannot store a login (try {})", (*store)->Backend(), instead)));
  }
  return store;
}

bool ScopesAllowTunnel(const std::vector<std::string>& scopes) {
  return scopes.empty() || std::find(scopes.begin(), scopes.end(), "tunnel") != scopes.end();
}

std::string NoStoredLogin(const TunnelLogin& login) {
  return fmt::format("no stored login for label {} — run 'quorvalent-proxy {}' first",
                     Quote(login.label), login.sign_in_command);
}

Result<std::shared_ptr<authmanager::Manager>> StartTokenManager(const TunnelLogin& login,
                                                                StopSteps& stops) {
  // The refresh sends the refresh token to this address.
  if (auto ok = httpclient::CheckCloudURL(login.api_url); !ok) {
    return Err(Error::WithCause(ok.error().message(), Error(kErrLoginAddress)));
  }
  auto store = OpenStore(login.storage, login.data_dir);
  if (!store) return Err(Wrap(store.error(), "token store"));
  bool found = false;
  auto made = authmanager::NewManagerAwaitingLogin(auth::NewClient(login.api_url), *store,
                                                   login.label, &found);
  if (!made) return Err(Wrap(made.error(), "auth manager"));
  // With wait_for_login a missing login is not an error, and the manager is kept and started
  // without one.
  if (!found && !login.wait_for_login) {
    return Err(Error::WithCause(NoStoredLogin(login), Error(tokenstore::kErrNoEntry)));
  }
  std::shared_ptr<authmanager::Manager> mgr = *made;
  if (!ScopesAllowTunnel(mgr->Scopes())) {
    return Err("stored token lacks 'tunnel' scope — re-login with tunnel scope");
  }
  if (Status st = mgr->Start(); !st) return Err(Wrap(st.error(), "auth manager"));
  // The stop is registered only after Start succeeds, so a failed start leaves nothing on stops to
  // undo.
  stops.Add([mgr] { mgr->Stop(); });
  return mgr;
}

}  // namespace qv::svc
