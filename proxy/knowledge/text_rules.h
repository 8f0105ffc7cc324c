// Text rules shared by the page-identity and fingerprint code: Unicode white
// space and Unicode lower case exactly as stored identities were made. The
// fingerprints and route templates in users' files depend on these, so they
// must never change. Pure functions, safe from any thread.
#ifndef QV_KNOWLEDGE_TEXT_RULES_H_
#define QV_KNOWLEDGE_TEXT_RULES_H_

#include <string>
#include <string_view>
#include <vector>

namespace qv::knowledge {

// Each character in its simple Unicode lower case; an invalid UTF-8 byte is
// written as U+FFFD. Pure ASCII text is only ASCII-lowered and kept byte for
// byte.
std::string LowerUnicode(std::string_view s);

// The pieces of `s` between runs of Unicode white space, empty pieces
// dropped. Invalid bytes are not white space and stay inside their piece.
std::vector<std::string_view> SplitFields(std::string_view s);

// Whether `r` is part of a word: a letter of any script, or a mark written
// inside one (combining accents, the vowel signs and viramas of the Indic
// scripts, Hebrew and Arabic points).
bool IsLetterRune(char32_t r);

// Whether `r` belongs to a script whose sentences do not separate words by
// spaces (Han, kana, Thai, Lao, Khmer, Myanmar), or whose words carry their
// particles attached (Hangul): such text is compared by pairs of
// neighbouring characters instead of whole words.
bool IsUnspacedRune(char32_t r);

// The first `n` bytes of `s` (or all of it), even when that ends inside a
// multi-byte character.
inline std::string_view FirstBytes(std::string_view s, size_t n) {
  return s.size() > n ? s.substr(0, n) : s;
}

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_TEXT_RULES_H_
