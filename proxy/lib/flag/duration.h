// Duration text as users type it on the command line and in settings:
// "300ms", "-1.5h", "2h45m", "1µs". The same grammar and limits as the
// durations the rest of the system prints (FormatDuration in base/duration.h).
#ifndef QV_LIB_FLAG_DURATION_H_
#define QV_LIB_FLAG_DURATION_H_

#include <chrono>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::flag {

// Parses a possibly signed sequence of decimal numbers, each with an
// optional fraction and a unit suffix: "ns", "us" (or "µs"/"μs"), "ms", "s",
// "m", "h". "0" needs no unit. Fails with `time: invalid duration "<s>"`,
// `time: missing unit in duration "<s>"` or
// `time: unknown unit "<u>" in duration "<s>"`, and on values beyond the
// int64 nanosecond range.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace qv::flag

#endif  // QV_LIB_FLAG_DURATION_H_
