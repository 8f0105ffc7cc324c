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
#include <string_view>
#include <vector>

#include "proxy/internal/guardrail/guardrail.h"

namespace qv::veskarn {

// The address patterns that together match every URL, in the canonical form
// the browser sends it, whose path `patterns` could match; sorted, without
// repeats, empty for no patterns. A pattern made of wildcard segments only
// gives "*", which pauses everything of the kinds it is used for.
std::vector<std::string> GuardrailPauseGlobs(
    const std::vector<guardrail::CompiledPattern>& patterns);

// The address patterns that together match every http and https address
// whose host is not `host` (lower case, as the browser writes it; an IPv6
// address without its brackets), and no address of `host` itself, at any
// port. Each spells an address up to the first character where it leaves
// "<scheme>://<host>" followed by a port or the path; a user name in front
// of the host counts as another host. Empty for an empty host.
//
// The browser's prefetches of other sites (a Link header or a link element
// asking for a page the user may open next) are of the kind "Fetch", which
// the pages' own fetch() calls share, and their patterns cannot tell the
// purpose: only their address can keep the pages' calls to their own host,
// uploads above all, from being paused for them.
std::vector<std::string> OtherHostPauseGlobs(std::string_view host);

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_PREFILTER_H_
