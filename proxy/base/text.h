// Text in the forms the rest of the system prints: quoted strings, lists,
// durations and RFC 3339 times exactly as users and peers already see them.
#ifndef QV_BASE_TEXT_H_
#define QV_BASE_TEXT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"

namespace qv {

// A double-quoted literal with Go's escapes (\" \\ \n \t \a \b \f \r \v,
// \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable code
// points); printable Unicode stays as is. Used where messages print "%q".
std::string Quote(std::string_view s);

// "[a b c]": the items joined by blanks inside brackets ("%v" of a list).
std::string FormatList(const std::vector<std::string>& items);

// Go's duration text: "0s", "1.5s", "30s", "1m0s", "24h0m0s", "250ms",
// "1.5µs", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with "Z": whole seconds ("2026-01-02T03:04:05Z").
std::string FormatRFC3339(SystemTime t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros trimmed
// (and the dot when nothing is left).
std::string FormatRFC3339Nano(SystemTime t);
// Parses RFC 3339 with 0 to 9 fraction digits and "Z" or any "+hh:mm" /
// "-hh:mm" offset ("z" and "t" accepted as Go does).
Result<SystemTime> ParseRFC3339(std::string_view s);

// Pieces of ParseRFC3339 for the other time forms the system reads.
// The `n` digits of s[pos, pos+n) as a number in `value`; false, with
// `value` untouched, when `s` ends first or one of them is not a digit.
bool ParseFixedDigits(std::string_view s, size_t pos, size_t n, int& value);
// The digits of a fraction of a second from `pos` (just past the dot) as
// nanoseconds in `nanos`; digits past the ninth are read and dropped, as Go
// does. `pos` ends past the digits. False, with nothing changed, when there
// is no digit at `pos`.
bool ParseFractionNanos(std::string_view s, size_t& pos, int64_t& nanos);

// ASCII lower case.
// The items with `sep` between them (Go's strings.Join).
std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep);
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
std::string ToLowerASCII(std::string_view s);
// Equal without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether `r` is white space as Go's unicode.IsSpace has it: "\t", "\n",
// "\v", "\f", "\r", " ", U+0085, U+00A0 and the Unicode space separators
// (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Stored page identities split text on it, so the set must stay as it is.
bool IsSpaceRune(char32_t r);
// Without leading and trailing white space (IsSpaceRune; as Go's
// strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

}  // namespace qv

#endif  // QV_BASE_TEXT_H_
