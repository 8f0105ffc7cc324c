// The checks a browser tool makes of its arguments before it asks the
// browser anything, in one place: each chrome.* handler starts with them,
// and the stdio mode reads them to tell a call that will wait for the
// browser from one that is answered at once, so that the latter runs beside
// the calls queued for the browser instead of behind them.
//
// Plain functions of their input; safe from any thread.
#ifndef QV_MCP_ARGUMENT_CHECKS_H_
#define QV_MCP_ARGUMENT_CHECKS_H_

#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/json.h"

namespace qv::mcp {

// The error text with which the browser tool `tool` refuses `args` (a
// call's "arguments") before any browser call, or nullopt when they pass.
// Every other tool, and every check that needs the session (the scope and
// sensitive-area gates), passes here.
std::optional<std::string> BrowserArgumentRefusal(std::string_view tool, const json::Value& args);

// Whether the raw JSON-RPC message may wait for the browser: a tools/call of
// a chrome.* tool whose arguments pass BrowserArgumentRefusal. Knowledge
// tools, refused calls and every other message never do.
bool MayWaitForBrowser(std::string_view raw);

}  // namespace qv::mcp

#endif  // QV_MCP_ARGUMENT_CHECKS_H_
