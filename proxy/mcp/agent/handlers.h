// The handlers of the nine agent tools. Each keeps its own copy of the
// Config, answers the login and scope messages before it looks at its
// arguments, makes one cloud call and never returns a protocol error.
#ifndef QV_MCP_AGENT_HANDLERS_H_
#define QV_MCP_AGENT_HANDLERS_H_

#include "proxy/lib/mcpserver/server.h"
#include "proxy/mcp/agent/agent.h"

namespace qv::agent {

mcpserver::ToolHandler MakeTriggerTestHandler(Config config);
mcpserver::ToolHandler MakeGetBugsHandler(Config config);
mcpserver::ToolHandler MakeGetBugDetailHandler(Config config);
mcpserver::ToolHandler MakeRetestBugHandler(Config config);
mcpserver::ToolHandler MakeQueryKnowledgeGraphHandler(Config config);
mcpserver::ToolHandler MakeSessionStatusHandler(Config config);
mcpserver::ToolHandler MakeResolveBugHandler(Config config);
mcpserver::ToolHandler MakeAnnotateBugHandler(Config config);
mcpserver::ToolHandler MakeLinkPrHandler(Config config);

}  // namespace qv::agent

#endif  // QV_MCP_AGENT_HANDLERS_H_
