// The mode of a browsing policy (the navigation scope, the sensitive-area
// guardrail): what the policy does with a URL it objects to. Both settings
// take the same three words, so both read and spell them here.
#ifndef QV_INTERNAL_POLICYMODE_POLICYMODE_H_
#define QV_INTERNAL_POLICYMODE_POLICYMODE_H_

#include <string_view>

#include "proxy/base/error.h"

namespace qv::policymode {

enum class Mode {
  kOff,      // nothing: every URL is allowed
  kWarn,     // allow it, and say so
  kEnforce,  // refuse it
};

// "off", "warn" or "enforce": the mode as the settings file, the worker's
// configuration and log lines spell it.
std::string_view ModeName(Mode mode);

// The mode `raw` names, white space around it and letter case aside, or
// "<setting> must be one of off/warn/enforce, got %q" quoting `raw`.
Result<Mode> ParseMode(std::string_view raw, std::string_view setting);

}  // namespace qv::policymode

#endif  // QV_INTERNAL_POLICYMODE_POLICYMODE_H_
