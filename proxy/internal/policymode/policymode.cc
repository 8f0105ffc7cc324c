#include "proxy/internal/policymode/policymode.h"

#include <fmt/format.h>

#include <string>

#include "proxy/base/ascii.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"

namespace qv::policymode {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kOff:
      return "off";
    case Mode::kWarn:
      return "warn";
    case Mode::kEnforce:
      return "enforce";
  }
  return "off";
}

Result<Mode> ParseMode(std::string_view raw, std::string_view setting) {
  const std::string name = ToLowerASCII(TrimSpace(raw));
  for (Mode mode : {Mode::kOff, Mode::kWarn, Mode::kEnforce}) {
    if (name == ModeName(mode)) return mode;
  }
  return Err(fmt::format("{} must be one of off/warn/enforce, got {}", setting, Quote(raw)));
}

}  // namespace qv::policymode
