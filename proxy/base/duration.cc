#include "proxy/base/duration.h"

#include <cstdint>
#include <string>

namespace qv {

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Work on the magnitude as unsigned so the most negative value has one.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";

  // "<int>[.<frac>]" of v / 10^prec, trailing fraction zeros dropped.
  auto fixed = [](uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    uint64_t frac = v % scale;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };

  std::string out = n < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1000) return out + std::to_string(u) + "ns";
    if (u < 1'000'000) return out + fixed(u, 3) + "µs";
    return out + fixed(u, 6) + "ms";
  }
  const uint64_t secs = u / kSecond;
  const std::string sec_text = fixed(u % (60 * kSecond), 9) + "s";
  const uint64_t mins = secs / 60;
  if (mins == 0) return out + sec_text;
  const uint64_t hours = mins / 60;
  if (hours == 0) return out + std::to_string(mins) + "m" + sec_text;
  return out + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + sec_text;
}

}  // namespace qv
