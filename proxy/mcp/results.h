// Argument readers and result builders shared by the tool handlers.
//
// Arguments are read leniently (proxy/base/json.h): a value of the wrong
// kind counts as absent, numbers may come as decimal strings. Results are
// MCP tool results; JSON inside a text item is compact, with sorted map keys
// and records in field order.
#ifndef QV_MCP_RESULTS_H_
#define QV_MCP_RESULTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::mcp {

// Produces the JSON text of a result from a function that writes it. The
// program's encoder is the base writer, which cannot fail; the seam lets a
// test put in one that fails, to show that such a result becomes an error
// result and never an empty success.
using WriteFn = std::function<void(json::Writer&)>;
using Encoder = std::function<Result<std::string>(const WriteFn&)>;

// The base writer, compact.
Encoder DefaultEncoder();

// A text result holding the JSON that `write` produces, or the error result
// "encode result: <why>" when the encoder fails.
mcpserver::CallToolResult JSONResult(const Encoder& encoder, const WriteFn& write);
// The same for a JSON value.
mcpserver::CallToolResult ValueResult(const Encoder& encoder, const json::Value& value);

// A JSON text written by the base writer (for pieces of a result).
std::string EncodeJSON(const WriteFn& write);

// A map result whose values are already JSON text: the keys come out in
// ascending byte order, as for every map the program writes, while the
// values keep their own (record) order.
using RawFields = std::map<std::string, std::string>;
void WriteRawFields(json::Writer& w, const RawFields& fields);

// A knowledge-store failure: the non-error result {"error": text}.
mcpserver::CallToolResult StoreErrorResult(const Encoder& encoder, std::string_view text);

// The result of every scoutrix.* tool on a server without a knowledge store.
mcpserver::CallToolResult ScoutrixDisabledResult();
inline constexpr std::string_view kScoutrixDisabledText =
    "{\"error\":\"scoutrix_disabled\",\"message\":\"knowledge DB is unavailable \xE2\x80\x94 proxy "
    "started without --project-id\"}";

// The argument when it is a JSON string; "" otherwise.
std::string StrParam(const mcpserver::CallToolRequest& req, std::string_view name);
// The argument as a number truncated toward zero; 0 when absent or unusable.
int64_t IntParam(const mcpserver::CallToolRequest& req, std::string_view name);
// `v`, absent when it is 0: the tools' arguments and the worker's
// observations give 0 for an id, size or point they do not know.
inline std::optional<int64_t> NonZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}
// The argument as a boolean; false when absent or unusable.
bool BoolParam(const mcpserver::CallToolRequest& req, std::string_view name);
// IntParam of "timeout_ms".
int64_t TimeoutMsFromRequest(const mcpserver::CallToolRequest& req);

// The values a text argument may take, as the catalogue lists them and the
// handlers check them: the browser reads any other text as its default,
// which is not what the caller asked for.
inline constexpr std::string_view kWaitUntilValues[] = {"domcontentloaded", "load", "networkidle"};
inline constexpr std::string_view kMouseButtons[] = {"left", "right", "middle"};
inline constexpr std::string_view kWaitStates[] = {"visible", "hidden", "attached", "detached"};

// The refusal of the text argument `name` of `args` when it is given, not
// empty, and not one of `allowed`: "<verb>: <name> must be one of a, b, c,
// got "x"".
std::optional<std::string> UnlistedValue(const json::Value& args, std::string_view verb,
                                         std::string_view name,
                                         std::span<const std::string_view> allowed);
// The refusal of the number argument `name` when it is given and, truncated,
// lies outside [low, high]: "<verb>: <name> must be from <low> to <high>,
// got <value>". An argument that is absent or unusable passes, and so does
// 0 when `zero_is_absent` (an agent's 0 for "no value", which the tool reads
// as its default).
std::optional<std::string> OutOfRange(const json::Value& args, std::string_view verb,
                                      std::string_view name, int64_t low, int64_t high,
                                      bool zero_is_absent = false);
// `values` as a list for a schema's "enum".
std::vector<std::string> ValueList(std::span<const std::string_view> values);

}  // namespace qv::mcp

#endif  // QV_MCP_RESULTS_H_
