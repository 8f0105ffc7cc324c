// Which of the browser's requests the guardrail could ever refuse, told to
// Chromium as the address patterns of its request pausing.
//
// Chromium pauses a request only when its address matches one of the
// patterns given ("*" any run of characters, "?" any one, "\" escapes the
// next; letter case counts), and a paused request travels to the worker
// whole, its body included. So the patterns must catch every spelling the
// guardrail refuses (any letter case, percent-escapes of any character, an
// escaped slash as a segment break), yet leave the requests of every other
// path, uploads above all, to go out without a pause.
//
// Pure functions; any thread.
#ifndef QV_CMD_VESKARN_PREFILTER_H_
#define QV_CMD_VESKARN_PREFILTER_H_

#include <string>
#include <vector>

#include "proxy/internal/guardrail/guardrail.h"

namespace qv::veskarn {

// The address patterns that together match every URL, in the canonical form
// the browser sends it, whose path `patterns` could match; sorted, without
// repeats, empty for no patterns. A pattern made of wildcard segments only
// gives "*", which pauses everything of the kinds it is used for.
std::vector<std::string> GuardrailPauseGlobs(
    const std::vector<guardrail::CompiledPattern>& patterns);

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_PREFILTER_H_
