#include "proxy/knowledge/text_rules.h"

#include <locale.h>
#include <wctype.h>

#include "proxy/base/ascii.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"

namespace qv::knowledge {

namespace {

// The C.UTF-8 character classes carry the Unicode case tables; made once and
// never freed (locale objects are safe to share between threads).
locale_t UnicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Marks that the C.UTF-8 tables do not count as letters but that sit
// inside words.
bool IsWordMark(char32_t r) {
  return (r >= 0x0300 && r <= 0x036F) || (r >= 0x0483 && r <= 0x0489) ||
         (r >= 0x0591 && r <= 0x05C7) || (r >= 0x0610 && r <= 0x061A) ||
         (r >= 0x064B && r <= 0x065F) || r == 0x0670 || (r >= 0x0900 && r <= 0x0DFF) ||
         (r >= 0x0E31 && r <= 0x0E3A) || (r >= 0x0E47 && r <= 0x0E4E) ||
         (r >= 0x1AB0 && r <= 0x1AFF) || (r >= 0x1DC0 && r <= 0x1DFF) ||
         (r >= 0x20D0 && r <= 0x20FF) || (r >= 0x3099 && r <= 0x309A) || r == 0x30FC ||
         (r >= 0xFE20 && r <= 0xFE2F);
}

}  // namespace

bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r == kRuneError) return false;
  if (IsWordMark(r)) return true;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswalpha_l(static_cast<wint_t>(r), loc) != 0;
}

bool IsUnspacedRune(char32_t r) {
  return (r >= 0x0E00 && r <= 0x0EFF) ||  // Thai, Lao
         (r >= 0x1000 && r <= 0x109F) ||  // Myanmar
         (r >= 0x1780 && r <= 0x17FF) ||  // Khmer
         (r >= 0x1100 && r <= 0x11FF) ||  // Hangul jamo
         (r >= 0x3040 && r <= 0x30FF) ||  // Hiragana, Katakana
         (r >= 0x3130 && r <= 0x318F) ||  // Hangul compatibility jamo
         (r >= 0x3400 && r <= 0x4DBF) ||  // Han extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||  // Han
         (r >= 0xAC00 && r <= 0xD7AF) ||  // Hangul syllables
         (r >= 0xF900 && r <= 0xFAFF) ||  // Han compatibility
         (r >= 0xFF66 && r <= 0xFF9F) ||  // half-width Katakana
         (r >= 0x20000 && r <= 0x3134F);  // Han supplementary planes
}

std::string LowerUnicode(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, LowerRune(d.rune));
    i += d.size;
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    bool space = !(d.size == 1 && d.rune == kRuneError) && IsSpaceRune(d.rune);
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace qv::knowledge
