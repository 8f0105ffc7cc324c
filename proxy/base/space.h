// White space as the rest of the system has always split and trimmed text
// on, Unicode spaces included.
#ifndef QV_BASE_SPACE_H_
#define QV_BASE_SPACE_H_

#include <string_view>

namespace qv {

// Whether `r` is white space: "\t", "\n",
// "\v", "\f", "\r", " ", U+0085, U+00A0 and the Unicode space separators
// (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Stored page identities split text on it, so the set must stay as it is.
bool IsSpaceRune(char32_t r);
// `s` without the white space (IsSpaceRune, read as UTF-8) at its start and
// end; "" when it holds nothing else.
std::string_view TrimSpace(std::string_view s);

}  // namespace qv

#endif  // QV_BASE_SPACE_H_
