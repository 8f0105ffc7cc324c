// The MCP server: tool registration and dispatch of single JSON-RPC 2.0
// messages.
//
// A Server holds a set of tools, each a definition (name, description, input
// schema, behaviour hints) and a handler. HandleMessage() takes the raw bytes
// of one message and returns the raw bytes of the reply, or nothing for a
// notification. It answers the protocol's own requests (initialize, ping,
// tools/list) itself and runs the tool's handler for tools/call on the
// calling thread. It needs no initialize first: the tool server behind a
// connection may be swapped mid-connection, and the new server must answer
// the very next tools/call.
//
// Thread-safety: AddTool and HandleMessage may be called from any thread,
// concurrently; several tool calls of one server may run at once (the stdio
// transport runs up to five). Handlers must be safe for that.
#ifndef QV_LIB_MCPSERVER_SERVER_H_
#define QV_LIB_MCPSERVER_SERVER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"

namespace qv::mcpserver {

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The protocol revision answered when the client asks for one this server
// does not know.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// Every protocol revision the server speaks; a client asking for one of
// these gets it back.
const std::vector<std::string_view>& SupportedProtocolVersions();
// The revision whose receivers must take JSON-RPC batches: a connection
// that negotiated it has its batches answered; every other connection has a
// batch refused, as its revision says.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";

// The largest reply a tool call may give, in bytes. The common clients read
// one message into a buffer of at most 10 MiB (the line's newline
// included) and end the connection past it, and the tunnel carries at most
// 16 MiB; a larger answer is replaced by an error result saying how large
// it was, so it costs the call, never the connection.
inline constexpr size_t kMaxReplyBytes = (size_t{10} << 20) - 4096;

// Behaviour hints shown to clients. An unset hint takes the library's
// default: read-only false, destructive true, idempotent false, open-world
// true. Every tool lists all four hints, resolved.
struct ToolAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;

  bool ReadOnly() const { return read_only_hint.value_or(false); }
  bool Destructive() const { return destructive_hint.value_or(true); }
  bool Idempotent() const { return idempotent_hint.value_or(false); }
  bool OpenWorld() const { return open_world_hint.value_or(true); }
};

// A tool definition as clients see it in tools/list.
struct Tool {
  std::string name;
  std::string description;
  // A JSON-Schema object: {"type":"object","properties":{...},"required":[...]}.
  // Written as given, except that "type", "properties" and "required" come
  // first; null is written as {"type":"object"}.
  json::Value input_schema;
  ToolAnnotations annotations;
  // Optional display name; written (as "title", and inside "annotations")
  // only when not empty.
  std::string title;
};

// One item of a tool result.
struct Content {
  enum class Type { kText, kImage };
  Type type = Type::kText;
  std::string text;       // kText
  std::string data;       // kImage: base64 (standard alphabet, padded)
  std::string mime_type;  // kImage
};

// What a tool handler returns. Failures inside a tool are results with
// is_error set, never protocol errors, so the agent sees them.
struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
};

// One text item.
CallToolResult TextResult(std::string text);
// One text item, marked as an error.
CallToolResult ErrorResult(std::string text);
// A text item followed by an image item.
CallToolResult ImageResult(std::string text, std::string base64_data, std::string mime_type);

// A tools/call request as the handler sees it.
struct CallToolRequest {
  std::string name;
  // The call's "arguments" exactly as sent; null when absent. May be any
  // JSON kind: handlers read it leniently (proxy/base/json.h Arg*).
  json::Value arguments;
};

// Runs one tool call. `ctx` ends when the caller's context ends or the
// client cancels the request (notifications/cancelled).
using ToolHandler = std::function<CallToolResult(const Context& ctx, const CallToolRequest& req)>;

struct ServerOptions {
  // The "listChanged" flag of the tools capability. The tool list of a
  // server never changes after start, and no list-change notification is
  // ever sent.
  bool tools_list_changed = true;
  // Optional "instructions" of the initialize result; left out when empty.
  std::string instructions;
};

class Server {
 public:
  Server(std::string name, std::string version, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a tool; a tool of the same name is replaced.
  void AddTool(Tool tool, ToolHandler handler);

  // Handles one raw JSON-RPC message and returns the raw reply (compact
  // JSON, no trailing newline), or nothing: for notifications, for
  // responses sent by the client, and for a tool call the client cancelled.
  // Malformed messages are answered with JSON-RPC errors: -32700 for text
  // that is not JSON (id null), -32600 for a well-formed request the reader
  // will not take (nested past json::kMaxDepth, a number past a double's
  // range), under its own id and naming the limit, -32600 for anything that is not a request
  // object, and for batches (JSON arrays) unless the connection negotiated
  // kBatchProtocolVersion; -32601 for unknown methods; -32602 for unusable
  // params and unknown tools ("Unknown tool: <name>"); -32603 when a
  // handler throws (a bug: handlers report failures as results). A batch
  // is answered with the array of its members' replies, in order, or
  // nothing when all of them were notifications.
  std::optional<std::string> HandleMessage(const Context& ctx, std::string_view raw);

  // Forgets what belongs to the connection that just ended (or started
  // afresh with an initialize): the ids cancelled before their call ran and
  // the negotiated revision. The next connection's ids may repeat the last
  // one's, and none of them may be taken for one cancelled earlier.
  void ForgetConnection();
  // Takes over the connection's state from `previous`, the server this one
  // replaces behind the same connection: the negotiated revision, the ids
  // cancelled before their call ran (such a call still waits in the
  // connection's queue and runs on this server) and the ids whose calls
  // ended.
  void AdoptConnection(const Server& previous);
  // The revision negotiated on this connection; empty before an initialize.
  std::string NegotiatedVersion() const;

  // The tools, sorted by name.
  std::vector<Tool> ListTools() const;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  // One running tool call; `cancelled` (guarded by calls_mu_) is set when
  // the client cancels it, so its reply is dropped.
  struct Running {
    CancelFunc cancel;
    bool cancelled = false;
  };

  // `written_id` is the request's "id" as the client wrote it, when known;
  // the reply carries it unchanged.
  std::optional<std::string> HandleOne(const Context& ctx, const json::Value& msg,
                                       const std::optional<std::string>& written_id);
  std::optional<std::string> HandleBatch(
      const Context& ctx, const json::Array& batch,
      const std::vector<std::optional<std::string>>& written_ids);
  std::string HandleInitialize(const json::Value* params);
  std::string HandleToolsList() const;
  std::optional<std::string> HandleToolsCall(const Context& ctx, const std::string& id_key,
                                             std::string_view id, const json::Value* params);
  void HandleCancelled(const json::Value* params);

  // Running-call bookkeeping, keyed by the request id's JSON text.
  // Returns null when the id was cancelled before the call started.
  std::shared_ptr<Running> StartCall(const std::string& id_key, CancelFunc cancel);
  // Ends the call and returns whether it was cancelled by the client.
  bool EndCall(const std::string& id_key, const std::shared_ptr<Running>& running);

  const std::string name_;
  const std::string version_;
  const ServerOptions options_;

  mutable SharedMutex tools_mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> tools_ QV_GUARDED_BY(tools_mu_);

  mutable Mutex calls_mu_;
  std::string negotiated_version_ QV_GUARDED_BY(calls_mu_);
  // Ids whose call ended lately: a cancel that names one of them arrived
  // after its call and cancels nothing; it must not be kept for a later
  // request of the same id. Bounded, oldest forgotten first.
  std::deque<std::string> ended_order_ QV_GUARDED_BY(calls_mu_);
  std::set<std::string, std::less<>> ended_ QV_GUARDED_BY(calls_mu_);
  std::multimap<std::string, std::shared_ptr<Running>, std::less<>> running_
      QV_GUARDED_BY(calls_mu_);
  // Ids cancelled before their call started (a call still waiting in a
  // transport's queue); bounded, oldest forgotten first.
  std::deque<std::string> early_cancel_order_ QV_GUARDED_BY(calls_mu_);
  std::set<std::string, std::less<>> early_cancelled_ QV_GUARDED_BY(calls_mu_);
};

// Whether `raw` is a JSON-RPC request whose method is "tools/call", or a
// batch holding one: the messages the stdio transport hands to its worker
// threads.
bool IsToolCall(std::string_view raw);

}  // namespace qv::mcpserver

#endif  // QV_LIB_MCPSERVER_SERVER_H_
