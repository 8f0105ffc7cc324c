// The small HTTP layer under the agent tools: one JSON request to the cloud's
// REST API and the decode of its answer, the error that carries a refused
// HTTP status, the texts that turn every failure into a message for the IDE
// coding agent, and the tool results built from answers.
//
// Authorization is not done here: the HTTP client given in the Config adds
// the bearer token. The client never retries and has no time limit of its
// own; a call ends with the tool call's context or when the HTTP client gives
// up. Nothing is logged (the bearer must never reach a log).
//
// Stateless; a handler builds a fresh ApiClient for each call.
#ifndef QV_MCP_AGENT_REST_CLIENT_H_
#define QV_MCP_AGENT_REST_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::agent {

// The most of an answer body that is read.
inline constexpr size_t kMaxAnswerBytes = 65536;
// The most of a refused answer's body that is kept in its error.
inline constexpr size_t kMaxErrorBodyBytes = 512;
// How long one cloud call may take when Config::call_timeout is 0: a few
// seconds inside the 60 s that MCP clients wait for a tool's answer, so the
// agent reads this program's text about a slow cloud, not the client's bare
// timeout.
inline constexpr std::chrono::nanoseconds kDefaultCallTimeout = std::chrono::seconds(55);
// The most a tool result's text may hold; a larger answer is refused with
// an error result rather than handed to the agent.
inline constexpr size_t kMaxToolResultBytes = size_t{1} << 20;

// A refused answer (status 400 or above). `body` is at most 512 bytes of the
// answer body, followed by "…" (U+2026) when the body was longer.
struct HttpError {
  int status = 0;
  std::string body;

  // "cloud returned HTTP %d: %s".
  std::string Text() const;
  // The error value that carries this refusal; AsHttpError finds it again
  // through any wrapping.
  Error ToError() const;
};

// The refusal inside `err` (at any depth of wrapping), or nullopt.
std::optional<HttpError> AsHttpError(const Error& err);

// Fills a record from the decoded answer body.
using FillFn = std::function<Status(const json::Value&)>;

// A FillFn for any record that has an agent::Decode overload.
template <typename T>
FillFn Into(T* record) {
  return [record](const json::Value& v) { return Decode(v, record); };
}

class ApiClient {
 public:
  // `base_url` is the API base address; `client` sends the requests (and
  // adds the bearer). Each call ends after `timeout` at the latest (0: the
  // default), so a cloud that never answers cannot hold a tool call.
  ApiClient(std::string base_url, std::shared_ptr<httpclient::Client> client,
            std::chrono::nanoseconds timeout = kDefaultCallTimeout);

  // GET of the base address (trailing "/" removed) followed by `path`, with
  // "?" and the query (keys in byte order) when it has a key. Sends
  // "Accept: application/json". `fill` may be empty.
  Status Get(const Context& ctx, std::string_view path, const Values& query,
             const FillFn& fill) const;

  // POST of the base address followed by `path`. With a body, the value is
  // sent as compact JSON (object keys in byte order) with "Content-Type:
  // application/json"; without one, nothing is sent and no content type.
  // "Accept: application/json" always. `fill` may be empty.
  Status PostJSON(const Context& ctx, std::string_view path, const std::optional<json::Value>& body,
                  const FillFn& fill) const;

  // Sends `request` and reads the answer: below 400, a non-empty body is
  // decoded through `fill` ("decode body: ..." on failure); 400 or above
  // gives the HttpError. A transport failure that is a re-login failure is
  // returned as that sentinel itself; the call's own deadline gives "http: no
  // answer from the cloud within <timeout> ..."; any other gives "http:
  // <cause>".
  Status Do(const Context& ctx, const httpclient::Request& request, const FillFn& fill) const;

 private:
  // The base address without trailing "/".
  std::string Url(std::string_view path) const;

  std::string base_url_;
  std::shared_ptr<httpclient::Client> client_;
  std::chrono::nanoseconds timeout_;
};

// The fixed texts for 401 to 404.
inline constexpr std::string_view kText401 =
    "cloud rejected the token (401). Run 'quorvalent-proxy login' to re-authenticate.";
inline constexpr std::string_view kText402 =
    "cloud returned 402 (payment required). The account is over budget; see the Quorvalent "
    "billing page.";
inline constexpr std::string_view kText403 =
    "cloud rejected the call (403 forbidden). Your token may lack the required scope.";
inline constexpr std::string_view kText404 =
    "cloud returned 404 (not found). Check the resource ID.";
inline constexpr std::string_view kReLoginText =
    "stored login is no longer valid; run 'quorvalent-proxy login' to authenticate";

// The agent-facing text of a failed call.
std::string FormatCloudError(const Error& err);

// For quorvalent.resolve_bug: the error result for a 422 refusal whose body
// reads {"detail": {"reason": "illegal_transition", "current", "allowed"}},
// else nullopt (the caller then uses FormatCloudError).
std::optional<mcpserver::CallToolResult> FormatTransitionError(const Error& err);

// "this token lacks required scope %q; run 'quorvalent-proxy login' to
// re-consent".
std::string ScopeErrorMsg(std::string_view scope);

// Whether `scope` is an exact member of `scopes`.
bool HasScope(const std::vector<std::string>& scopes, std::string_view scope);

// Writes a record (or any value) as JSON.
using WriteValueFn = std::function<void(json::Writer&)>;

// One text item holding `text`, marked as an error.
mcpserver::CallToolResult McpErr(std::string text);
// One text item holding the value as JSON indented by two blanks.
mcpserver::CallToolResult McpJSON(const WriteValueFn& write);
// One text item: `summary`, "\n\n---\n", then the indented JSON.
mcpserver::CallToolResult McpJSONWithSummary(const WriteValueFn& write, std::string_view summary);

}  // namespace qv::agent

#endif  // QV_MCP_AGENT_REST_CLIENT_H_
