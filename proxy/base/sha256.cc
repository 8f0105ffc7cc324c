#include "proxy/base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "proxy/base/hex.h"

namespace qv {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when OpenSSL itself cannot work (no memory, no
  // provider); a wrong digest would be worse than stopping.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) AppendHex(out, static_cast<unsigned char>(ch), 2);
  return out;
}

}  // namespace qv
