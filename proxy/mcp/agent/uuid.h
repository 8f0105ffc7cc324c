// The UUID check of the tools' id arguments: the ids reach the cloud's paths
// and queries only in their canonical lowercase form, so a bug id given in
// capitals or braces still names the same resource.
#ifndef QV_MCP_AGENT_UUID_H_
#define QV_MCP_AGENT_UUID_H_

#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::agent {

// Parses the canonical 36-character form, the same in braces, with the
// "urn:uuid:" prefix (any case), or 32 hexadecimal digits, and returns the
// canonical lowercase 36-character form. Errors: "invalid UUID length: %d",
// "invalid urn prefix: %q", "invalid UUID format".
Result<std::string> ParseUUIDText(std::string_view s);

// The argument check: "<name>: missing" for an empty value,
// "<name>: not a valid UUID: <why>" for one the parser refuses, else the
// canonical form.
Result<std::string> ParseUUID(std::string_view name, std::string_view value);

}  // namespace qv::agent

#endif  // QV_MCP_AGENT_UUID_H_
