// RFC 3339 times, written and read exactly as peers and stored records have
// them.
#ifndef QV_BASE_RFC3339_H_
#define QV_BASE_RFC3339_H_

#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"

namespace qv {

// RFC 3339 in UTC with "Z": whole seconds ("2026-01-02T03:04:05Z").
std::string FormatRFC3339(SystemTime t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros trimmed
// (and the dot when nothing is left).
std::string FormatRFC3339Nano(SystemTime t);
// Parses RFC 3339 with 0 to 9 fraction digits and "Z" or any "+hh:mm" /
// "-hh:mm" offset; the letters "T" and "Z" may also be lower case.
Result<SystemTime> ParseRFC3339(std::string_view s);

}  // namespace qv

#endif  // QV_BASE_RFC3339_H_
