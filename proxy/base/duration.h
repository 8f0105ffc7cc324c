// Durations as the text users already see in messages and settings.
#ifndef QV_BASE_DURATION_H_
#define QV_BASE_DURATION_H_

#include <chrono>
#include <string>

namespace qv {

// A duration as people read it in messages: hours, minutes and seconds
// with the seconds' fraction trimmed ("1.5s", "30s", "1m0s", "24h0m0s",
// "-2s"); under a second in the largest unit that keeps it at least 1
// ("250ms", "1.5µs", "3ns"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv

#endif  // QV_BASE_DURATION_H_
