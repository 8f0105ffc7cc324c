/*
 * Builds a list of encodings of one value from the program's own escaping helpers; the two public
 * functions differ only in whether the base64 forms keep their last four characters.
 */
#include "proxy/testing/support/spellings.h"

#include "proxy/base/base64.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"

namespace qv::testsupport {

namespace {

std::string LowerHex(std::string s) {
  // Lowercases the two hex digits after each '%', so "%2F" becomes "%2f"; every other character
  // stays.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    for (size_t j = i + 1; j <= i + 2; ++j) {
      if (s[j] >= 'A' && s[j] <= 'F') s[j] = static_cast<char>(s[j] - 'A' + 'a');
    }
  }
  return s;
}

std::string JSONEscaped(const std::string& s, bool slash) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  // Drops the first and last characters, the quotes AppendQuoted puts around the value.
  quoted = quoted.substr(1, quoted.size() - 2);
  if (!slash) return quoted;
  std::string out;
  for (char c : quoted) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

std::vector<std::string> SpellingsWith(const std::string& value, bool whole_base64) {
  std::string b64 = Base64Encode(value);
  // "secret" (6 bytes) encodes to 8 characters and keeps 4; a value of three bytes or fewer
  // encodes to 4 and keeps none.
  if (!whole_base64) b64.resize(b64.size() > 4 ? b64.size() - 4 : 0);
  std::string url_safe = b64;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return {value,
          QueryEscape(value),
          LowerHex(QueryEscape(value)),
          PathEscape(value),
          JSONEscaped(value, false),
          JSONEscaped(value, true),
          b64,
          url_safe};
}

}  // namespace

std::vector<std::string> Spellings(const std::string& value) { return SpellingsWith(value, false); }

std::vector<std::string> QuotedSpellings(const std::string& value) {
  return SpellingsWith(value, true);
}

}  // namespace qv::testsupport
