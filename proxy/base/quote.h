// Strings quoted the way messages print "%q", so users and peers read the
// same text they already know.
#ifndef QV_BASE_QUOTE_H_
#define QV_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace qv {

// A double-quoted literal with backslash escapes (\" \\ \n \t \a \b \f \r \v,
// \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable code
// points); printable Unicode stays as is.
std::string Quote(std::string_view s);

}  // namespace qv

#endif  // QV_BASE_QUOTE_H_
