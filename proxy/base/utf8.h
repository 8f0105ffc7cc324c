// UTF-8 helpers. A byte that does not start a valid encoding
// (overlong forms, surrogates and code points above U+10FFFF included) is one
// invalid unit of its own, read as U+FFFD. Pure functions, safe from any thread.
#ifndef QV_BASE_UTF8_H_
#define QV_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t size;
};

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The character starting at byte `pos`: {U+FFFD, 1} for an invalid byte,
// {U+FFFD, 0} when pos is at or past the end.
DecodedRune DecodeRune(std::string_view s, size_t pos);

// The last character of `s` (same rules; {U+FFFD, 0} for an empty string).
DecodedRune DecodeLastRune(std::string_view s);

// `s` with each maximal run of invalid bytes replaced by `replacement` once.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// The longest prefix of `s` of at most `max_bytes` bytes that does not end in
// the middle of a valid multi-byte character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// The number of characters in `s`; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// Appends the UTF-8 encoding of `r`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace qv

#endif  // QV_BASE_UTF8_H_
