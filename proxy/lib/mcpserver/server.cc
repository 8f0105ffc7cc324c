#include "proxy/lib/mcpserver/server.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "proxy/base/utf8.h"
#include "proxy/lib/mcpserver/raw_message.h"

namespace qv::mcpserver {

namespace {

// How many ids cancelled before their call started are remembered. Ids are
// never reused within a connection, so this only has to cover the calls that
// can be waiting in a transport's queue at once.
constexpr size_t kMaxEarlyCancelled = 256;
// How many ended calls' ids are remembered, so that a cancel arriving just
// after its call is known for what it is.
constexpr size_t kMaxEnded = 256;

// Keeps `key` in a bounded set, forgetting the oldest past `limit`.
void RememberBounded(std::set<std::string, std::less<>>& set, std::deque<std::string>& order,
                     std::string key, size_t limit) {
  if (!set.insert(key).second) return;
  order.push_back(std::move(key));
  if (order.size() > limit) {
    set.erase(order.front());
    order.pop_front();
  }
}

const json::Value* Member(const json::Object& obj, std::string_view key) {
  // JSON-RPC member names are exact; no case-insensitive fallback here.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool IsValidId(const json::Value& id) { return id.is_string() || id.is_number(); }

// A reply's id is the request's id as the client wrote it (`id` is its JSON
// text): JSON-RPC wants the same value back, and a number past 64 bits or a
// string with a lone surrogate escape would come back changed if written
// from the value read.
constexpr std::string_view kNullId = "null";

std::string ResultReply(std::string_view id, std::string_view result_json) {
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Key("id").Raw(id).Key("result").Raw(result_json);
  w.EndObject();
  return w.Take();
}

std::string ErrorReply(std::string_view id, int code, std::string_view message) {
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Key("id").Raw(id);
  w.Key("error").BeginObject().Field("code", code).Field("message", message).EndObject();
  w.EndObject();
  return w.Take();
}

std::string EncodeCallResult(const CallToolResult& result);

// The error result that stands in for a tool's answer too large to send.
std::string TooLargeReply(std::string_view id, std::string_view tool, size_t size) {
  CallToolResult r = ErrorResult(
      fmt::format("{}: the answer was {} bytes, more than the {} bytes a reply may have, so it "
                  "was not sent; ask for a smaller part (a narrower selector, an expression "
                  "that returns less, a viewport screenshot)",
                  tool, size, kMaxReplyBytes));
  return ResultReply(id, EncodeCallResult(r));
}

// A batch member's reply that no longer fits the batch's bound: a tool
// call's becomes the too-large result, anything else a JSON-RPC error.
std::string OversizedReply(const json::Value& member, std::string_view reply_id, size_t size,
                           size_t room) {
  const json::Value* method = member.is_object() ? Member(member.as_object(), "method") : nullptr;
  const json::Value* params = member.is_object() ? Member(member.as_object(), "params") : nullptr;
  const json::Value* name =
      params && params->is_object() ? Member(params->as_object(), "name") : nullptr;
  if (method && method->is_string() && method->as_string() == "tools/call" && name &&
      name->is_string()) {
    std::string reply = TooLargeReply(reply_id, name->as_string(), size);
    if (reply.size() <= room) return reply;
  }
  return ErrorReply(reply_id, kInternalError, "Internal error: reply too large for the batch");
}

// The JSON text of the id a reply carries: null unless the request's id is
// a string or a number; then as the client wrote it, when that was read
// (and is text a reply can carry), else as it was read.
std::string ReplyIdText(const json::Value* id, const std::optional<std::string>& written) {
  if (!id || !IsValidId(*id)) return std::string(kNullId);
  if (written && ValidUTF8(*written)) return *written;
  return json::Encode(*id);
}

// The error for a well-formed request the DOM reader would not take, naming
// the limit it passed.
std::string BeyondLimitsMessage(const RawMessage& scan, std::string_view parse_error) {
  if (scan.depth > json::kMaxDepth) {
    return fmt::format(
        "Invalid Request: the message nests {} levels deep, more than the {} this server reads",
        scan.depth, json::kMaxDepth);
  }
  if (!scan.huge_number.empty()) {
    std::string_view shown = scan.huge_number;
    if (shown.size() > 40) shown = shown.substr(0, 40);
    return fmt::format(
        "Invalid Request: the number {}{} is beyond the range this server reads (a 64-bit "
        "double, at most about 1.8e308 either side of zero)",
        shown, shown.size() < scan.huge_number.size() ? "…" : "");
  }
  return fmt::format("Invalid Request: {}", parse_error);
}

// The input schema with "type", "properties" and "required" first, the way
// clients and people reading a tools/list expect to see it.
void WriteSchema(json::Writer& w, const json::Value& schema) {
  if (!schema.is_object()) {
    w.BeginObject().Field("type", "object").EndObject();
    return;
  }
  const json::Object& obj = schema.as_object();
  static constexpr std::string_view kFirst[] = {"type", "properties", "required"};
  w.BeginObject();
  if (!Member(obj, "type")) w.Field("type", "object");
  for (std::string_view key : kFirst) {
    if (const json::Value* v = Member(obj, key)) w.Field(key, *v);
  }
  for (const auto& [key, value] : obj) {
    if (std::find(std::begin(kFirst), std::end(kFirst), key) != std::end(kFirst)) continue;
    w.Field(key, value);
  }
  w.EndObject();
}

void WriteTool(json::Writer& w, const Tool& tool) {
  w.BeginObject().Field("name", tool.name);
  if (!tool.title.empty()) w.Field("title", tool.title);
  w.Field("description", tool.description);
  w.Key("inputSchema");
  WriteSchema(w, tool.input_schema);
  w.Key("annotations").BeginObject();
  if (!tool.title.empty()) w.Field("title", tool.title);
  w.Field("readOnlyHint", tool.annotations.ReadOnly())
      .Field("destructiveHint", tool.annotations.Destructive())
      .Field("idempotentHint", tool.annotations.Idempotent())
      .Field("openWorldHint", tool.annotations.OpenWorld());
  w.EndObject();
  w.EndObject();
}

std::string EncodeCallResult(const CallToolResult& result) {
  json::Writer w;
  w.BeginObject().Key("content").BeginArray();
  for (const Content& c : result.content) {
    w.BeginObject();
    switch (c.type) {
      case Content::Type::kText:
        w.Field("type", "text").Field("text", c.text);
        break;
      case Content::Type::kImage:
        w.Field("type", "image").Field("data", c.data).Field("mimeType", c.mime_type);
        break;
    }
    w.EndObject();
  }
  w.EndArray();
  if (result.is_error) w.Field("isError", true);
  w.EndObject();
  return w.Take();
}

}  // namespace

const std::vector<std::string_view>& SupportedProtocolVersions() {
  static const std::vector<std::string_view> kVersions = {kLatestProtocolVersion, "2025-06-18",
                                                          "2025-03-26", "2024-11-05"};
  return kVersions;
}

CallToolResult TextResult(std::string text) {
  CallToolResult r;
  Content c;
  c.text = std::move(text);
  r.content.push_back(std::move(c));
  return r;
}

CallToolResult ErrorResult(std::string text) {
  CallToolResult r = TextResult(std::move(text));
  r.is_error = true;
  return r;
}

CallToolResult ImageResult(std::string text, std::string base64_data, std::string mime_type) {
  CallToolResult r = TextResult(std::move(text));
  Content image;
  image.type = Content::Type::kImage;
  image.data = std::move(base64_data);
  image.mime_type = std::move(mime_type);
  r.content.push_back(std::move(image));
  return r;
}

Server::Server(std::string name, std::string version, ServerOptions options)
    : name_(std::move(name)), version_(std::move(version)), options_(std::move(options)) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::string name = tool.name;
  auto entry = std::make_shared<const Entry>(Entry{std::move(tool), std::move(handler)});
  WriterMutexLock lock(tools_mu_);
  tools_[std::move(name)] = std::move(entry);
}

std::vector<Tool> Server::ListTools() const {
  ReaderMutexLock lock(tools_mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  // The map is ordered by name in byte order.
  for (const auto& [name, entry] : tools_) out.push_back(entry->tool);
  return out;
}

std::optional<std::string> Server::HandleMessage(const Context& ctx, std::string_view raw) {
  // The ids as written are read from the text only where one may differ
  // from the value the DOM gives: a number (past 64 bits, or with a
  // fraction or exponent) or a string with an escape.
  const RawMessage scan = ScanRawMessage(raw);
  Result<json::Value> parsed = json::Parse(raw);
  if (!parsed) {
    // Well-formed, but past what the reader takes: the request still gets
    // its own reply, saying which limit it passed. A notification gets none.
    if (scan.well_formed && scan.is_object) {
      if (!scan.id) return std::nullopt;
      Result<json::Value> id = json::Parse(*scan.id);
      return ErrorReply(ReplyIdText(id ? &*id : nullptr, scan.id), kInvalidRequest,
                        BeyondLimitsMessage(scan, parsed.error().message()));
    }
    return ErrorReply(kNullId, kParseError, "Parse error");
  }
  if (parsed->is_array()) {
    if (NegotiatedVersion() != kBatchProtocolVersion) {
      return ErrorReply(kNullId, kInvalidRequest,
                        "Invalid Request: batches are not supported by this protocol version");
    }
    return HandleBatch(ctx, parsed->as_array(), scan.member_ids);
  }
  return HandleOne(ctx, *parsed, scan.id);
}

std::optional<std::string> Server::HandleBatch(
    const Context& ctx, const json::Array& batch,
    const std::vector<std::optional<std::string>>& written_ids) {
  if (batch.empty()) return ErrorReply(kNullId, kInvalidRequest, "Invalid Request: empty batch");
  // The members run one after the other, in order; their replies share the
  // one message's bound, so a member whose answer no longer fits has it
  // replaced by the same error result as an oversized single answer.
  std::string out = "[";
  size_t replies = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const json::Value& member = batch[i];
    const std::optional<std::string> written =
        i < written_ids.size() ? written_ids[i] : std::nullopt;
    std::optional<std::string> reply = HandleOne(ctx, member, written);
    if (!reply) continue;
    const size_t room = kMaxReplyBytes > out.size() + 1 ? kMaxReplyBytes - out.size() - 1 : 0;
    if (reply->size() > room) {
      const json::Value* id = member.is_object() ? Member(member.as_object(), "id") : nullptr;
      reply = OversizedReply(member, ReplyIdText(id, written), reply->size(), room);
    }
    if (replies++ > 0) out += ',';
    out += *reply;
  }
  if (replies == 0) return std::nullopt;
  out += ']';
  return out;
}

std::optional<std::string> Server::HandleOne(const Context& ctx, const json::Value& msg,
                                             const std::optional<std::string>& written_id) {
  if (!msg.is_object()) return ErrorReply(kNullId, kInvalidRequest, "Invalid Request");
  const json::Object& obj = msg.as_object();

  const json::Value* id = Member(obj, "id");
  const json::Value* method = Member(obj, "method");
  const json::Value* jsonrpc = Member(obj, "jsonrpc");
  const std::string reply_id = ReplyIdText(id, written_id);

  if (!method) {
    // A response from the client: this server sends no requests, so there
    // is nothing to match it with and nothing to answer.
    if (id && IsValidId(*id) && (Member(obj, "result") || Member(obj, "error"))) {
      return std::nullopt;
    }
    return ErrorReply(reply_id, kInvalidRequest, "Invalid Request");
  }
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0" || !method->is_string() ||
      (id && !IsValidId(*id))) {
    return ErrorReply(reply_id, kInvalidRequest, "Invalid Request");
  }
  const std::string& name = method->as_string();
  const json::Value* params = Member(obj, "params");
  if (params && params->is_null()) params = nullptr;

  if (!id) {
    // Notifications get no reply, whatever happens.
    if (name == "notifications/cancelled") HandleCancelled(params);
    return std::nullopt;
  }

  if (name == "tools/call") return HandleToolsCall(ctx, json::Encode(*id), reply_id, params);
  if (name == "initialize" || name == "ping" || name == "tools/list") {
    if (params && !params->is_object()) {
      return ErrorReply(reply_id, kInvalidParams, "Invalid params: params must be an object");
    }
    if (name == "initialize") return ResultReply(reply_id, HandleInitialize(params));
    if (name == "ping") return ResultReply(reply_id, "{}");
    // The whole list fits one page: a cursor is accepted and no nextCursor
    // is ever given.
    return ResultReply(reply_id, HandleToolsList());
  }
  return ErrorReply(reply_id, kMethodNotFound, "Method not found: " + name);
}

std::string Server::HandleInitialize(const json::Value* params) {
  std::string_view version = kLatestProtocolVersion;
  if (params) {
    const json::Value* asked = Member(params->as_object(), "protocolVersion");
    if (asked && asked->is_string()) {
      for (std::string_view v : SupportedProtocolVersions()) {
        if (v == asked->as_string()) version = v;
      }
    }
  }
  {
    // A fresh initialize starts the connection's ids afresh.
    MutexLock lock(calls_mu_);
    early_cancelled_.clear();
    early_cancel_order_.clear();
    negotiated_version_ = std::string(version);
  }
  json::Writer w;
  w.BeginObject().Field("protocolVersion", version);
  w.Key("capabilities").BeginObject();
  w.Key("tools").BeginObject().Field("listChanged", options_.tools_list_changed).EndObject();
  w.EndObject();
  w.Key("serverInfo").BeginObject().Field("name", name_).Field("version", version_).EndObject();
  if (!options_.instructions.empty()) w.Field("instructions", options_.instructions);
  w.EndObject();
  return w.Take();
}

std::string Server::HandleToolsList() const {
  json::Writer w;
  w.BeginObject().Key("tools").BeginArray();
  {
    ReaderMutexLock lock(tools_mu_);
    for (const auto& [name, entry] : tools_) WriteTool(w, entry->tool);
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::optional<std::string> Server::HandleToolsCall(const Context& ctx, const std::string& id_key,
                                                   std::string_view id, const json::Value* params) {
  if (!params || !params->is_object()) {
    return ErrorReply(id, kInvalidParams, "Invalid params: tools/call needs an object");
  }
  const json::Object& p = params->as_object();
  const json::Value* tool_name = Member(p, "name");
  if (!tool_name || !tool_name->is_string()) {
    return ErrorReply(id, kInvalidParams, "Invalid params: missing tool name");
  }
  std::shared_ptr<const Entry> entry;
  {
    ReaderMutexLock lock(tools_mu_);
    auto it = tools_.find(tool_name->as_string());
    if (it != tools_.end()) entry = it->second;
  }
  if (!entry) return ErrorReply(id, kInvalidParams, "Unknown tool: " + tool_name->as_string());

  CallToolRequest req;
  req.name = tool_name->as_string();
  if (const json::Value* args = Member(p, "arguments")) req.arguments = *args;

  auto [call_ctx, cancel] = Context::WithCancel(ctx);
  std::shared_ptr<Running> running = StartCall(id_key, cancel);
  if (!running) {
    cancel();
    return std::nullopt;
  }
  std::optional<CallToolResult> result;
  std::string failure;
  try {
    result = entry->handler(call_ctx, req);
  } catch (const std::exception& e) {
    // Handlers report failures as results; an escaping exception is a bug,
    // but it must not take the whole connection down.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  cancel();
  if (EndCall(id_key, running)) return std::nullopt;
  if (!result) {
    return ErrorReply(id, kInternalError, "Internal error: tool " + req.name + ": " + failure);
  }
  std::string reply = ResultReply(id, EncodeCallResult(*result));
  if (reply.size() > kMaxReplyBytes) return TooLargeReply(id, req.name, reply.size());
  return reply;
}

void Server::HandleCancelled(const json::Value* params) {
  if (!params || !params->is_object()) return;
  const json::Value* request_id = Member(params->as_object(), "requestId");
  if (!request_id || !IsValidId(*request_id)) return;
  std::string key = json::Encode(*request_id);
  std::vector<CancelFunc> to_cancel;
  {
    MutexLock lock(calls_mu_);
    auto [begin, end] = running_.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      it->second->cancelled = true;
      to_cancel.push_back(it->second->cancel);
    }
    // A cancel for a call that has already ended cancels nothing; only one
    // for a call not started yet (still in a transport's queue) is kept.
    if (to_cancel.empty() && !ended_.contains(key)) {
      RememberBounded(early_cancelled_, early_cancel_order_, key, kMaxEarlyCancelled);
    }
  }
  // Outside the lock: cancel callbacks may run code of the handler's.
  for (const CancelFunc& c : to_cancel) c();
}

void Server::ForgetConnection() {
  MutexLock lock(calls_mu_);
  early_cancelled_.clear();
  early_cancel_order_.clear();
  ended_.clear();
  ended_order_.clear();
  negotiated_version_.clear();
}

void Server::AdoptConnection(const Server& previous) {
  if (&previous == this) return;
  std::string version;
  std::deque<std::string> early;
  std::deque<std::string> ended;
  {
    MutexLock lock(previous.calls_mu_);
    version = previous.negotiated_version_;
    early = previous.early_cancel_order_;
    ended = previous.ended_order_;
  }
  MutexLock lock(calls_mu_);
  negotiated_version_ = std::move(version);
  for (std::string& key : early) {
    RememberBounded(early_cancelled_, early_cancel_order_, std::move(key), kMaxEarlyCancelled);
  }
  for (std::string& key : ended) {
    RememberBounded(ended_, ended_order_, std::move(key), kMaxEnded);
  }
}

std::string Server::NegotiatedVersion() const {
  MutexLock lock(calls_mu_);
  return negotiated_version_;
}

std::shared_ptr<Server::Running> Server::StartCall(const std::string& id_key, CancelFunc cancel) {
  MutexLock lock(calls_mu_);
  // The id is running again (a new connection reusing it): it has not ended.
  if (ended_.erase(id_key) > 0) std::erase(ended_order_, id_key);
  if (auto it = early_cancelled_.find(id_key); it != early_cancelled_.end()) {
    early_cancelled_.erase(it);
    std::erase(early_cancel_order_, id_key);
    return nullptr;
  }
  auto running = std::make_shared<Running>(Running{std::move(cancel)});
  running_.emplace(id_key, running);
  return running;
}

bool Server::EndCall(const std::string& id_key, const std::shared_ptr<Running>& running) {
  MutexLock lock(calls_mu_);
  RememberBounded(ended_, ended_order_, id_key, kMaxEnded);
  auto [begin, end] = running_.equal_range(id_key);
  for (auto it = begin; it != end; ++it) {
    if (it->second == running) {
      running_.erase(it);
      break;
    }
  }
  return running->cancelled;
}

bool IsToolCall(std::string_view raw) {
  // Most messages are told apart without parsing them twice.
  if (raw.find("tools/call") == std::string_view::npos &&
      raw.find("tools\\/call") == std::string_view::npos) {
    return false;
  }
  Result<json::Value> parsed = json::Parse(raw);
  if (!parsed) return false;
  auto is_call = [](const json::Value& v) {
    if (!v.is_object()) return false;
    const json::Object& obj = v.as_object();
    const json::Value* method = Member(obj, "method");
    return method && method->is_string() && method->as_string() == "tools/call" &&
           Member(obj, "id") != nullptr;
  };
  if (parsed->is_array()) {
    const json::Array& batch = parsed->as_array();
    return std::any_of(batch.begin(), batch.end(), is_call);
  }
  return is_call(*parsed);
}

}  // namespace qv::mcpserver
