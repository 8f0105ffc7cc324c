// Hexadecimal digits, read in either case and written in lower case, for
// escapes in quoted strings, JSON and URLs; and the percent-escape of a URL
// byte, written in upper case as URLs write them.
#ifndef QV_BASE_HEX_H_
#define QV_BASE_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
// The value of the `n` (at most 7) hexadecimal digits of s[pos, pos+n), or -1
// when `s` ends first or one of them is not a hexadecimal digit.
int HexDigitsValue(std::string_view s, size_t pos, size_t n);
// Appends the low `digits` hexadecimal digits of `v` in lower case,
// zero-padded ("%02x" for digits = 2).
void AppendHex(std::string& out, uint32_t v, int digits);
// Appends "%XX", the percent-escape of `byte` with upper-case digits.
void AppendPercentEscape(std::string& out, unsigned char byte);

}  // namespace qv

#endif  // QV_BASE_HEX_H_
