#include "proxy/base/env.h"

#include <charconv>
#include <cstdlib>

namespace qv {

std::string EnvValue(std::string_view name) {
  // getenv needs a terminated name; names are short.
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string EnvOr(std::string_view name, std::string_view fallback) {
  std::string v = EnvValue(name);
  return v.empty() ? std::string(fallback) : v;
}

double TimeScale() {
  const std::string v = EnvValue("QV_TIME_SCALE");
  double scale = 1;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), scale);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !(scale >= 1)) return 1;
  return scale > 50 ? 50 : scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds budget) {
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(budget.count()) * TimeScale()));
}

}  // namespace qv
