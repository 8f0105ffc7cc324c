#include "proxy/base/env.h"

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

}  // namespace qv
