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

// How a refusal the agent is given ends: the place is off limits for the
// session, so retrying it or another road to it is pointless. How the user
// could allow it is for the log and the dashboard, never for the agent.
inline constexpr std::string_view kOffLimits =
    "this place is off limits for this session; do not retry it or try to reach it another way";

// "off", "warn" or "enforce": the mode as the settings file, the worker's
// configuration and log lines spell it.
std::string_view ModeName(Mode mode);

// The mode `raw` names, white space around it and letter case aside, or
// "<setting> must be one of off/warn/enforce, got %q" quoting `raw`.
Result<Mode> ParseMode(std::string_view raw, std::string_view setting);

}  // namespace qv::policymode

#endif  // QV_INTERNAL_POLICYMODE_POLICYMODE_H_
