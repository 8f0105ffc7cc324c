// How much longer the tests' own waits and limits may be on a busy machine.
// Only tests read it: the programs' budgets are their own constants, the
// same under test as for users. Header-only, so that a test of any package
// has it without linking the shared helpers.
#ifndef QV_TESTING_SUPPORT_TIME_SCALE_H_
#define QV_TESTING_SUPPORT_TIME_SCALE_H_

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "proxy/base/env.h"

namespace qv {

// How much slower than a quiet one this machine may be: QV_TIME_SCALE, a
// number from 1 to 50 (1 when unset or unreadable). `./dev test` sets it.
inline double TimeScale() {
  const std::string v = EnvValue("QV_TIME_SCALE");
  double scale = 1;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), scale);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !(scale >= 1)) return 1;
  return scale > 50 ? 50 : scale;
}

// `budget` stretched by TimeScale().
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds budget) {
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(budget.count()) * TimeScale()));
}

}  // namespace qv

#endif  // QV_TESTING_SUPPORT_TIME_SCALE_H_
