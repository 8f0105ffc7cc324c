#include "proxy/base/space.h"

#include "proxy/base/utf8.h"

namespace qv {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s, 0);
    if (r.size == 1 && r.rune == kRuneError) break;
    if (!IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const DecodedRune r = DecodeLastRune(s);
    if (r.size == 1 && r.rune == kRuneError) break;
    if (!IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace qv
