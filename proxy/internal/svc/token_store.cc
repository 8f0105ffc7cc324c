#include "proxy/internal/svc/token_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include "proxy/base/quote.h"

namespace qv::svc {

Result<std::shared_ptr<tokenstore::TokenStore>> OpenStore(std::string_view storage,
                                                          std::string_view data_dir) {
  const std::string dir(data_dir);
  if (storage == "auto") return tokenstore::Auto(dir);
  if (storage == "file") {
    auto s = tokenstore::NewFileStore(dir);
    if (!s) return Err(s.error());
    return std::shared_ptr<tokenstore::TokenStore>(std::move(*s));
  }
  if (storage == "keyring") {
    auto s = tokenstore::NewPlatformStore();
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
  Result<std::shared_ptr<tokenstore::TokenStore>> store =
      storage == "auto" ? tokenstore::AutoWritable(std::string(data_dir))
                        : OpenStore(storage, data_dir);
  if (!store) return store;
  if (auto st = tokenstore::CheckCanSave(**store, label); !st) {
    const char* instead = storage == "file" ? "--storage keyring" : "--storage file";
    return Err(Wrap(st.error(),
                    fmt::format("{} cannot store a login (try {})", (*store)->Backend(), instead)));
  }
  return store;
}

bool ScopesAllowTunnel(const std::vector<std::string>& scopes) {
  return scopes.empty() || std::find(scopes.begin(), scopes.end(), "tunnel") != scopes.end();
}

}  // namespace qv::svc
