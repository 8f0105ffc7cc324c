/*
 * Runs the checks around tool calls that load or may move the page. Before a navigation,
 * PassNavigationGates applies the scheme, host-scope and sensitive-area gates in that order and
 * stops at the first refusal. Each gate logs, publishes a session event when the state publishes
 * them, and returns an error result only on a block; in warn mode the call goes on. After a call,
 * ObserveScopeAfterInteraction and OffLimitsAfterAction judge the URL the page reached, which can
 * no longer be refused. OffLimitsAfterAction can only tell the agent to go back.
 */
#include "proxy/mcp/gates.h"

#include <fmt/format.h>

#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/lib/url/web.h"

namespace qv::mcp {
namespace {

// The agent's refusal says only that the place is off limits; the session's
// events and the log, which the user reads, add how to lift the limit.
std::string ForTheUser(std::string_view agent_message, std::string_view remedy) {
  // "blocked host (set target)" is the shape. The remedy goes only into logs and events, never
  // into the agent's error.
  return fmt::format("{} ({})", agent_message, remedy);
}

// What the user can do about a host-scope refusal: fix the target the scope
// could not read, or relax the mode.
std::string HostScopeRemedy(const ToolServerState& s) {
  // The policy's own refusal text, when it has one, wins over the generic enforce remedy.
  if (s.host_policy && !s.host_policy->Refusal().empty()) return s.host_policy->Refusal();
  return std::string(navscope::kEnforceRemedy);
}

// A sensitive area's event for the session's history and dashboard.
void PublishGuardrail(const ToolServerState& s, std::string_view tool, const std::string& url,
                      const std::string& pattern, bool blocked, std::string detail) {
  if (!s.PublishesSessionEvents()) return;
  GuardrailEvent ev;
  ev.tool = std::string(tool);
  ev.url = url;
  ev.pattern = pattern;
  ev.blocked = blocked;
  ev.detail = std::move(detail);
  ev.ts = s.Now();
  s.sink->PublishGuardrailEvent(s.session_id, ev);
}

}  // namespace

void PublishSchemeRejection(const ToolServerState& s, std::string_view tool, const std::string& url,
                            const Error& scheme_error) {
  if (!s.PublishesSessionEvents()) return;
  NavScopeEvent ev;
  ev.tool = std::string(tool);
  ev.url = url;
  ev.reason = "scheme";
  ev.blocked = true;
  ev.detail = scheme_error.message();
  ev.ts = s.Now();
  s.sink->PublishNavScopeEvent(s.session_id, ev);
}

std::optional<mcpserver::CallToolResult> CheckHostScope(const ToolServerState& s,
                                                        const std::string& url,
                                                        std::string_view tool) {
  navscope::HostCheck check = navscope::CheckHost(s.host_policy.get(), url);
  // Only Allow and Block are told apart; any other decision is handled as a warning that lets the
  // call go on.
  if (check.decision == navscope::DecisionAllow) return std::nullopt;
  bool blocked = check.decision == navscope::DecisionBlock;
  std::string target_host = navscope::TargetHost(s.host_policy.get());
  // With no error attached, the block message is empty, and so is the agent's error text.
  std::string block_message = check.error ? check.error->message() : "";
  const std::string remedy = HostScopeRemedy(s);
  LogAttrs attrs = {{"tool", std::string(tool)}, {"url", url}, {"target_host", target_host}};
  // Only a block gets a remedy in the log; a warning has no limit to lift.
  if (blocked) attrs.push_back({"remedy", remedy});
  LogWarn(blocked ? "mcp: navigation blocked by host-scope policy"
                  : "mcp: navigation outside session target scope (nav_scope_mode=warn "
                    "\xE2\x80\x94 allowed)",
          attrs);
  if (s.PublishesSessionEvents()) {
    NavScopeEvent ev;
    ev.tool = std::string(tool);
    ev.url = url;
    ev.reason = "host";
    ev.target_host = target_host;
    ev.blocked = blocked;
    // The user's event carries the message plus the remedy; a warning gets the fixed warn detail.
    ev.detail = blocked ? ForTheUser(block_message, remedy) : std::string(kNavScopeWarnDetail);
    ev.ts = s.Now();
    s.sink->PublishNavScopeEvent(s.session_id, ev);
  }
  if (!blocked) return std::nullopt;
  // The agent's error holds only the policy message, without the remedy.
  return mcpserver::ErrorResult(block_message);
}

std::optional<mcpserver::CallToolResult> CheckGuardrail(const ToolServerState& s,
                                                        const std::string& url,
                                                        std::string_view tool) {
  guardrail::CheckResult check = guardrail::CheckURL(s.guardrail_policy.get(), url);
  if (check.decision == guardrail::DecisionAllow) return std::nullopt;
  bool blocked = check.decision == guardrail::DecisionBlock;
  // With no matched pattern, the log and the event carry an empty pattern.
  std::string pattern = check.matched ? check.matched->Raw() : "";
  std::string block_message = check.error ? check.error->message() : "";
  LogAttrs attrs = {{"tool", std::string(tool)}, {"url", url}, {"pattern", pattern}};
  if (blocked) attrs.push_back({"remedy", std::string(guardrail::kEnforceRemedy)});
  LogWarn(blocked ? "mcp: navigation blocked by sensitive-area guardrail"
                  : "mcp: navigation matched a sensitive area (guardrail_mode=warn "
                    "\xE2\x80\x94 allowed)",
          attrs);
  PublishGuardrail(s, tool, url, pattern, blocked,
                   blocked ? ForTheUser(block_message, guardrail::kEnforceRemedy)
                           : std::string(kGuardrailWarnDetail));
  if (!blocked) return std::nullopt;
  return mcpserver::ErrorResult(block_message);
}

std::optional<mcpserver::CallToolResult> PassNavigationGates(const ToolServerState& s,
                                                             const std::string& url,
                                                             std::string_view tool,
                                                             std::string& load) {
  // A scheme refusal returns at once, so no host or guardrail event is published for that URL.
  if (Status scheme = navscope::AllowedScheme(url); !scheme) {
    LogDebug(fmt::format("mcp: {} rejected by navscope", tool),
             {{"url", url}, {"err", scheme.error().message()}});
    PublishSchemeRejection(s, tool, url, scheme.error());
    return mcpserver::ErrorResult(scheme.error().message());
  }
  // The host scope is checked before the sensitive areas, so a URL that fails both gives only the
  // host block.
  if (auto blocked = CheckHostScope(s, url, tool)) return blocked;
  if (auto blocked = CheckGuardrail(s, url, tool)) return blocked;
  // The scheme check has read it already.
  load = url::ParseWeb(url)->Href();
  return std::nullopt;
}

void ObserveScopeAfterInteraction(const ToolServerState& s, std::string_view tool,
                                  const std::string& url_before, const std::string& url_after) {
  // No policy, an empty URL or an unchanged URL means the page did not leave the scope through
  // this call.
  if (!s.host_policy || url_after.empty() || url_after == url_before) return;
  navscope::HostCheck check = s.host_policy->CheckHost(url_after);
  if (check.decision == navscope::DecisionAllow) return;
  bool blocked = check.decision == navscope::DecisionBlock;
  const std::string& target_host = s.host_policy->TargetHost();
  LogAttrs attrs = {{"tool", std::string(tool)}, {"url", url_after}, {"target_host", target_host}};
  if (blocked) attrs.push_back({"remedy", HostScopeRemedy(s)});
  // The same warning is logged for a block and a warn, because the page is already there and
  // nothing is refused.
  LogWarn("mcp: interaction navigated outside session target scope", attrs);
  if (!s.PublishesSessionEvents()) return;
  NavScopeEvent ev;
  ev.tool = std::string(tool);
  ev.url = url_after;
  ev.reason = "host";
  ev.target_host = target_host;
  ev.blocked = blocked;
  // A block with no error attached falls back to the observed-warn detail.
  ev.detail = blocked && check.error ? ForTheUser(check.error->message(), HostScopeRemedy(s))
                                     : std::string(kNavScopeObservedWarnDetail);
  ev.ts = s.Now();
  s.sink->PublishNavScopeEvent(s.session_id, ev);
}

std::string OffLimitsAfterAction(const ToolServerState& s, std::string_view tool,
                                 const std::string& url_before, const std::string& url_after) {
  if (url_after.empty()) return "";
  guardrail::CheckResult check = guardrail::CheckURL(s.guardrail_policy.get(), url_after);
  if (check.decision == guardrail::DecisionAllow) return "";
  const bool refused = check.decision == guardrail::DecisionBlock;
  const std::string pattern = check.matched ? check.matched->Raw() : "";
  // The log and the event come only when the call moved the page. A refused page that was already
  // there still gets the go-back text. The event is never marked blocked, since the page was
  // reached; its detail tells enforce from warn.
  if (url_after != url_before) {
    LogWarn("mcp: interaction reached a sensitive area",
            {{"tool", std::string(tool)}, {"url", url_after}, {"pattern", pattern}});
    PublishGuardrail(
        s, tool, url_after, pattern, false,
        std::string(refused ? kGuardrailObservedEnforceDetail : kGuardrailObservedWarnDetail));
  }
  // In warn mode the page stays usable, so the answer says nothing.
  if (!refused) return "";
  return fmt::format(
      "the page is now at {}, which matched the sensitive area {}: this page is off limits for "
      "this session; go back (chrome.go_back) and do not act on it or report what it shows",
      url_after, Quote(pattern));
}

}  // namespace qv::mcp
