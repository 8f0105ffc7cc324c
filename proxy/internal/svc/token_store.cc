#include "proxy/internal/svc/token_store.h"

#include <fmt/core.h>

#include <string>

#include "proxy/base/text.h"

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

}  // namespace qv::svc
