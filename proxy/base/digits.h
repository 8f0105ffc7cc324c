// Runs of decimal digits inside time texts: the pieces ParseRFC3339 is made
// of, shared with the other time forms the system reads.
#ifndef QV_BASE_DIGITS_H_
#define QV_BASE_DIGITS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// The `n` digits of s[pos, pos+n) as a number in `value`; false, with
// `value` untouched, when `s` ends first or one of them is not a digit.
bool ParseFixedDigits(std::string_view s, size_t pos, size_t n, int& value);
// The digits of a fraction of a second from `pos` (just past the dot) as
// nanoseconds in `nanos`; digits past the ninth are read and dropped, as Go
// does. `pos` ends past the digits. False, with nothing changed, when there
// is no digit at `pos`.
bool ParseFractionNanos(std::string_view s, size_t& pos, int64_t& nanos);

}  // namespace qv

#endif  // QV_BASE_DIGITS_H_
