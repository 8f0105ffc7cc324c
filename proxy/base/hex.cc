/*
 * Reads hexadecimal digits in either case, returning -1 for any non-digit or short text, and
 * writes them in lower case, or in upper case for URL percent-escapes.
 */
#include "proxy/base/hex.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int HexDigitsValue(std::string_view s, size_t pos, size_t n) {
  // Comparing n with size minus pos avoids overflow in pos + n.
  if (pos > s.size() || n > s.size() - pos) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const int d = HexDigitValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Digits = 2 shifts by 4 then 0, emitting the two low nibbles.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendPercentEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kUpperHex[byte >> 4]);
  out.push_back(kUpperHex[byte & 0xF]);
}

}  // namespace qv
