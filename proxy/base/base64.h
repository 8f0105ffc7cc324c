// Standard base64 (RFC 4648 alphabet, "=" padding): the form screenshots
// travel in between the worker, the supervisor and the tool clients. Pure
// functions, safe from any thread.
#ifndef QV_BASE_BASE64_H_
#define QV_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv {

// `bytes` in standard base64, padded to a multiple of four characters.
std::string Base64Encode(std::string_view bytes);

// The bytes of padded standard base64 text. Line breaks ("\r", "\n") are
// skipped anywhere, as wrapped output carries them; anything else out of
// place fails with "illegal base64 data at input byte N", N being an
// offset into `text` counting from 0, at or just before the first byte that
// does not fit.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qv

#endif  // QV_BASE_BASE64_H_
