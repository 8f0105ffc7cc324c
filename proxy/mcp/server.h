// The tool server of one exploration session and the dispatcher that puts
// the current one behind the broker tunnel.
//
// NewMCPServer builds an MCP server ("quorvalent-proxy" "0.1.0") with the
// 28 chrome.* and scoutrix.* tools, each bound to the session's inputs and
// to a fresh set of per-session trackers that live as long as the server.
// A server may run several tool calls at once (the stdio modes do).
//
// ServerDispatcher hands each raw JSON-RPC message to the current server;
// Replace swaps in the server of a new session without waiting for calls
// that are still running on the previous one.
#ifndef QV_MCP_SERVER_H_
#define QV_MCP_SERVER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/mcpserver/server.h"
#include "proxy/mcp/browser.h"
#include "proxy/mcp/results.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/session_events.h"

namespace qv::mcp {

inline constexpr std::string_view kServerName = "quorvalent-proxy";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Seams of the tool server; the defaults are what the program uses.
struct ToolServerOptions {
  // Every time the server reads (event times, interaction start, upload
  // end, the settle waits of record_action). Null: the real clock.
  Clock* clock = nullptr;
  // Starts a background task (the live screenshot upload) and returns at
  // once. Empty: a detached thread per task.
  std::function<void(std::function<void()>)> run_background;
  // Encodes JSON results. Empty: the base writer.
  Encoder encoder;
  // Why the session has no knowledge store although it was announced with
  // a project (its file would not open). Set and without a store, every
  // scoutrix.* tool answers "project memory is unavailable for this
  // session: <why>" (scoutrix.get_app_context: `app_context`) instead of the
  // answer of a server that was never given a project.
  std::string store_unavailable;
  // The app context the session was announced with; may be null.
  std::shared_ptr<const json::Value> app_context;
};

// The tool server of one session. Only `browser` is required; every other
// input may be null or empty, which switches its feature off: no store (the
// scoutrix.* tools answer the disabled result), no uploader (nothing is
// uploaded), no session id (only interaction failures and observed
// interactions are published, nothing is uploaded), no sink (nothing is
// published), no host policy (every host is in scope), no guardrail policy
// (no URL is sensitive), no stats reader (no history counts). Never fails.
std::shared_ptr<mcpserver::Server> NewMCPServer(
    std::shared_ptr<Browser> browser, std::shared_ptr<knowledge::Store> store,
    std::shared_ptr<ScreenshotUploader> uploader, std::string session_id,
    std::shared_ptr<SessionEventSink> sink, std::shared_ptr<const navscope::HostPolicy> host_policy,
    std::shared_ptr<const guardrail::Policy> guardrail_policy,
    std::shared_ptr<SessionStatsReader> stats, ToolServerOptions options = {});

// The current tool server behind the tunnel. Thread-safe: Dispatch may run
// on several threads at once and beside Replace; the lock is held only while
// the server reference is copied or stored.
class ServerDispatcher {
 public:
  // `server` must not be null.
  explicit ServerDispatcher(std::shared_ptr<mcpserver::Server> server);

  // The reply to one raw JSON-RPC message, or nullopt for a notification
  // (and for a call the client cancelled). A tool call runs to its end on
  // the server that was current when it arrived; a notifications/cancelled
  // goes to the server(s) running the call it names, so a cancellation that
  // arrives after Replace still reaches its call.
  Result<std::optional<std::string>> Dispatch(const Context& ctx, std::string_view raw);

  // Makes `server` the current one (null is ignored: a dispatcher always has
  // a server); it takes over what the connection's earlier messages left:
  // the negotiated protocol revision and the cancels of calls not yet run.
  void Replace(std::shared_ptr<mcpserver::Server> server);

  // The connection whose messages this dispatcher answered is over: the
  // current server forgets its cancelled ids and its negotiated revision,
  // so the next connection's requests, whatever their ids, are answered.
  void ConnectionEnded();

  // The current server.
  std::shared_ptr<mcpserver::Server> Current() const;

 private:
  // Servers with a tool call running, keyed by the request id's JSON text.
  using InFlight = std::multimap<std::string, std::weak_ptr<mcpserver::Server>>;

  mutable SharedMutex mu_;
  std::shared_ptr<mcpserver::Server> srv_ QV_GUARDED_BY(mu_);

  Mutex inflight_mu_;
  InFlight inflight_ QV_GUARDED_BY(inflight_mu_);
};

inline std::unique_ptr<ServerDispatcher> NewServerDispatcher(
    std::shared_ptr<mcpserver::Server> server) {
  return std::make_unique<ServerDispatcher>(std::move(server));
}

}  // namespace qv::mcp

#endif  // QV_MCP_SERVER_H_
