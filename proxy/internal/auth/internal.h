// Pieces shared by the files of package auth and its tests; not for other
// packages.
#ifndef QV_INTERNAL_AUTH_INTERNAL_H_
#define QV_INTERNAL_AUTH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/internal/auth/auth.h"

namespace qv::auth::internal {

// Unpadded base64url of `bytes`.
std::string Base64URL(std::string_view bytes);
// `n` bytes from the cryptographic random source as unpadded base64url.
Result<std::string> RandomURLText(size_t n);

// The fields of a token answer the flows read.
struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string scope;
  std::string token_type;
};
// Decodes a parsed token answer; failures read "invalid JSON from <path>:
// <cause>", as a body that does not parse does. The lifetimes take any
// whole number, as some servers write "3600.0".
Result<TokenAnswer> DecodeTokenAnswer(std::string_view path, const json::Value& v);

// The device-code answer.
struct DeviceStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};
Result<DeviceStart> DecodeDeviceStart(std::string_view path, const json::Value& v);

// `now` plus `expires_in` seconds; kDefaultLifetime from `now` when the
// answer gave no positive lifetime, so such a login is still refreshed
// before the cloud stops taking it.
SystemTime ExpiryFrom(SystemTime now, int64_t expires_in);

// Tokens of a successful code exchange or device poll; an answer that
// names no scope granted the `asked_scopes`.
Result<Tokens> TokensFromAnswer(std::string_view path, const TokenAnswer& a, SystemTime now,
                                const std::string& machine_label,
                                const std::vector<std::string>& asked_scopes = {});

// The words of `s`: the runs of characters between ASCII white space
// (space, tab, newline, carriage return, vertical tab, form feed), in order;
// none for a text of white space only. A scope list is read this way.
std::vector<std::string> SplitFields(std::string_view s);

// The URL opener is found on PATH by the program's one lookup rule (the
// first executable file of that name over PATH's folders).
using ::qv::LookPath;

// `text` from the network made safe for a terminal or a log: unchanged when
// it is valid UTF-8 without control characters (C0, DEL, C1), else the text
// Quote writes without its enclosing quotes: backslash escapes for quotes,
// backslashes and control characters, \xNN for invalid bytes and \uNNNN
// for non-printable code points, so no escape sequence reaches a terminal.
std::string Printable(std::string_view text);

}  // namespace qv::auth::internal

#endif  // QV_INTERNAL_AUTH_INTERNAL_H_
