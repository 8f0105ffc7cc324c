// The one bound on what an answer gives the agent to read, enforced where
// the answer is assembled: every tool's result passes through BoundAnswer
// on its way out, whatever its handler put in it.
//
// Plain functions of their input; safe from any thread.
#ifndef QV_MCP_ANSWER_BOUND_H_
#define QV_MCP_ANSWER_BOUND_H_

#include <cstddef>
#include <string_view>

#include "proxy/browser/protocol.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::mcp {

// The most text one answer carries, in bytes (images are bounded on their
// own, kMaxImageBytes).
inline constexpr size_t kMaxAnswerTextBytes = browser::kMaxAnswerTextBytes;

// `result` as the agent may read it:
// - every address in a JSON text (a string under a key "url", "urls",
//   "url_*", "*_url" or "*_urls") is cut to browser::kMaxShownTextBytes with its length said;
// - a text still longer than kMaxAnswerTextBytes has its longest strings cut
//   to one common length, each saying how long it was, and, when it is a
//   JSON object, an "answer_cut" member saying so; a text that is not JSON
//   is cut itself;
// - when even that does not fit (a list of countless short items), the
//   answer is replaced by an error result saying how large it was and how
//   to ask for less.
// The order of a record's fields is kept: the text is rewritten, never
// rebuilt from a parsed value.
mcpserver::CallToolResult BoundAnswer(std::string_view tool, mcpserver::CallToolResult result);

}  // namespace qv::mcp

#endif  // QV_MCP_ANSWER_BOUND_H_
