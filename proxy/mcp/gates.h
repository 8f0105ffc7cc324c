// The checks a tool server applies around calls that load or may move the
// persistent page: the scheme refusal event, the host-scope and
// sensitive-area gates before a navigation, and the scope observation after
// a call. Every gate judges the URL the browser would load for the text it
// is given (url::ParseWeb), never the text as typed. Internal to package
// mcp.
#ifndef QV_MCP_GATES_H_
#define QV_MCP_GATES_H_

#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/lib/mcpserver/server.h"
#include "proxy/mcp/handlers.h"

namespace qv::mcp {

inline constexpr std::string_view kNavScopeWarnDetail =
    "outside session target scope (nav_scope_mode=warn \xE2\x80\x94 allowed)";
inline constexpr std::string_view kNavScopeObservedWarnDetail =
    "outside session target scope (observed after the interaction; nav_scope_mode=warn "
    "\xE2\x80\x94 allowed)";
inline constexpr std::string_view kGuardrailWarnDetail =
    "matched a sensitive area (guardrail_mode=warn \xE2\x80\x94 allowed)";
inline constexpr std::string_view kGuardrailObservedWarnDetail =
    "matched a sensitive area (observed after the interaction; guardrail_mode=warn "
    "\xE2\x80\x94 allowed)";
inline constexpr std::string_view kGuardrailObservedEnforceDetail =
    "matched a sensitive area (observed after the interaction: the page went there by itself; "
    "guardrail_mode=enforce \xE2\x80\x94 the agent was told to go back)";

// Publishes the "scheme" navigation-scope event (with a session only).
void PublishSchemeRejection(const ToolServerState& s, std::string_view tool, const std::string& url,
                            const Error& scheme_error);

// The host-scope gate: logs and publishes a warning or a block; the
// blocking error result, or nullopt when the call may go on.
std::optional<mcpserver::CallToolResult> CheckHostScope(const ToolServerState& s,
                                                        const std::string& url,
                                                        std::string_view tool);

// The sensitive-area gate, likewise.
std::optional<mcpserver::CallToolResult> CheckGuardrail(const ToolServerState& s,
                                                        const std::string& url,
                                                        std::string_view tool);

// The three gates before a URL is loaded, in their order: the scheme (the
// refusal is logged at debug level as "mcp: <tool> rejected by navscope"
// and published), the host scope and the sensitive areas. All three read
// `url` as the browser reads it. The blocking error result, or nullopt and
// in `load` the URL as the browser would load it ("http://x.test/café"
// becomes "http://x.test/caf%C3%A9"), which is what the browser is then
// given, so that it loads exactly what was judged.
std::optional<mcpserver::CallToolResult> PassNavigationGates(const ToolServerState& s,
                                                             const std::string& url,
                                                             std::string_view tool,
                                                             std::string& load);

// What the answer of a call that left the page at `url_after` says when the
// guardrail refuses that page (mode enforce): the page's URL, the pattern
// and "this page is off limits for this session; go back", as a navigation
// there would have been refused. "" when the page is not refused. The
// page's own links and routes (a GET, a pushState) reach such a page
// without a navigation the browser could refuse. A call that moved the page
// into a sensitive area, in either mode, is also logged and published.
std::string OffLimitsAfterAction(const ToolServerState& s, std::string_view tool,
                                 const std::string& url_before, const std::string& url_after);

// Reports (never blocks) a call that moved the page out of the scope: only
// with a host policy, a non-empty URL after that differs from the URL
// before, and a policy that does not allow it.
void ObserveScopeAfterInteraction(const ToolServerState& s, std::string_view tool,
                                  const std::string& url_before, const std::string& url_after);

}  // namespace qv::mcp

#endif  // QV_MCP_GATES_H_
