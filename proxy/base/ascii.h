// ASCII case, for names and keywords that compare without regard to case
// (schemes, header names, settings); other bytes stay as they are. And the
// ASCII digits, which numbers in URLs, flags and durations are made of.
#ifndef QV_BASE_ASCII_H_
#define QV_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace qv {

// `c` in lower case when it is an ASCII capital letter, else `c`.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Whether `c` is one of '0' to '9' (never another script's digit).
constexpr bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }
// `s` with its ASCII capital letters in lower case.
std::string ToLowerASCII(std::string_view s);
// `s` with its ASCII small letters in upper case (request methods).
std::string ToUpperASCII(std::string_view s);
// Equal without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace qv

#endif  // QV_BASE_ASCII_H_
