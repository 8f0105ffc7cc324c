// Durations as the text users already see in messages and settings.
#ifndef QV_BASE_DURATION_H_
#define QV_BASE_DURATION_H_

#include <chrono>
#include <string>

namespace qv {

// Go's duration text: "0s", "1.5s", "30s", "1m0s", "24h0m0s", "250ms",
// "1.5µs", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv

#endif  // QV_BASE_DURATION_H_
