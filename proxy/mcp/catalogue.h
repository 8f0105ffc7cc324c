// The tool catalogue: the definitions of the 28 chrome.* and scoutrix.*
// tools (name, description, parameter schema, behaviour hints), in their
// definition order. Built once, on first use, and then
// only read, so it is shared by every tool server without a lock.
#ifndef QV_MCP_CATALOGUE_H_
#define QV_MCP_CATALOGUE_H_

#include <string_view>
#include <vector>

#include "proxy/lib/mcpserver/server.h"

namespace qv::mcp {

// All definitions, in definition order (clients see them sorted by name).
const std::vector<mcpserver::Tool>& Catalogue();

// The definition named `name`; dies if there is none (a programming error).
const mcpserver::Tool& CatalogueTool(std::string_view name);

}  // namespace qv::mcp

#endif  // QV_MCP_CATALOGUE_H_
