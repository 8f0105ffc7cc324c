#include "proxy/base/digits.h"

#include <cstdint>

namespace qv {

bool ParseFixedDigits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos > s.size() || n > s.size() - pos) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  value = v;
  return true;
}

bool ParseFractionNanos(std::string_view s, size_t& pos, int64_t& nanos) {
  size_t p = pos;
  int64_t sum = 0;
  int64_t scale = 100'000'000;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    sum += (s[p] - '0') * scale;
    scale /= 10;
    ++p;
  }
  if (p == pos) return false;
  nanos = sum;
  pos = p;
  return true;
}

}  // namespace qv
