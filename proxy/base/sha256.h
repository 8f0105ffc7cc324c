// SHA-256 digests (OpenSSL underneath) and lower-case hex text. Pure
// functions, safe from any thread.
#ifndef QV_BASE_SHA256_H_
#define QV_BASE_SHA256_H_

#include <string>
#include <string_view>

namespace qv {

// The 32 raw bytes of the SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// `data` as lower-case hex, two digits per byte.
std::string HexEncode(std::string_view data);

}  // namespace qv

#endif  // QV_BASE_SHA256_H_
