// The agent tool server: the MCP server an IDE coding agent talks to over
// `quorvalent-proxy --agent-stdio`. Its nine quorvalent.* tools read the
// cloud's findings (bugs, bug detail, knowledge-graph answers, session
// status) and act on them (start a session, queue a retest, resolve or
// annotate a bug, link a pull request). Each tool call checks the login and
// the token's scope, checks its arguments, makes exactly one call under
// "/api/agent/" and turns the answer into a text result. Nothing here touches
// a browser, a database or a running service.
//
// Thread-safety: the server may run several tool calls at once; every handler
// keeps its own copy of the Config and builds its own request, so the only
// shared object is the HTTP client, which must itself be safe for concurrent
// use.
#ifndef QV_MCP_AGENT_AGENT_H_
#define QV_MCP_AGENT_AGENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::agent {

inline constexpr std::string_view kServerName = "quorvalent-proxy";
inline constexpr std::string_view kServerVersion = "0.5.0";

// What the tools need to reach the cloud. Given by value; every handler keeps
// its own copy.
struct Config {
  // Base address of the cloud API (the --api-url setting); trailing "/" are
  // dropped when a request URL is built.
  std::string api_url;
  // The machine label; carried along, read by no tool.
  std::string label;
  // Adds the bearer authorization to every request it sends. Null when
  // `no_auth` is set.
  std::shared_ptr<httpclient::Client> http_client;
  // The scopes the token grants; a tool whose scope is not an exact member
  // answers the scope message without calling the cloud.
  std::vector<std::string> scopes;
  // No stored login on this machine: every tool answers the login message,
  // whatever its arguments.
  bool no_auth = false;
  // When set, asked at each tool call instead of `no_auth` and `scopes`:
  // the scopes of the login in use, or nullopt when there is none. A login
  // stored after the server started (the user ran 'login' meanwhile) is so
  // used without a restart. Must be safe for concurrent calls.
  std::function<std::optional<std::vector<std::string>>(const Context&)> login_scopes;
  // How long one cloud call may take; 0 means kDefaultCallTimeout (55 s).
  // Its end is answered with a cloud-error text; cancelling the tool call
  // still ends it sooner.
  std::chrono::nanoseconds call_timeout{0};
};

// A server named "quorvalent-proxy", version "0.5.0", announcing the tools
// capability with list-change notifications, with the nine tools registered.
std::shared_ptr<mcpserver::Server> NewServer(Config config);

// Adds the nine quorvalent.* tools to `server`, each with its own handler.
void RegisterTools(mcpserver::Server& server, const Config& config);

// The nine tool definitions in registration order (clients see them sorted
// by name).
std::vector<mcpserver::Tool> ToolDefinitions();

// The error text of every tool when there is no stored login.
inline constexpr std::string_view kNoLoginText =
    "quorvalent-proxy has no stored login on this machine; run 'quorvalent-proxy login' to "
    "authenticate";

// The scope names the tools ask for.
inline constexpr std::string_view kScopeRead = "agent:read";
inline constexpr std::string_view kScopeWrite = "agent:write";
inline constexpr std::string_view kScopeResolve = "agent:resolve";

}  // namespace qv::agent

#endif  // QV_MCP_AGENT_AGENT_H_
