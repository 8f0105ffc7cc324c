#include "proxy/lib/mcpserver/server.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace qv::mcpserver {

namespace {

// How many ids cancelled before their call started are remembered. Ids are
// never reused within a connection, so this only has to cover the calls that
// can be waiting in a transport's queue at once.
constexpr size_t kMaxEarlyCancelled = 256;

const json::Value* Member(const json::Object& obj, std::string_view key) {
  // JSON-RPC member names are exact; no case-insensitive fallback here.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool IsValidId(const json::Value& id) { return id.is_string() || id.is_number(); }

std::string ResultReply(const json::Value& id, std::string_view result_json) {
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Key("id").Write(id).Key("result").Raw(result_json);
  w.EndObject();
  return w.Take();
}

std::string ErrorReply(const json::Value& id, int code, std::string_view message) {
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Key("id").Write(id);
  w.Key("error").BeginObject().Field("code", code).Field("message", message).EndObject();
  w.EndObject();
  return w.Take();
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
  const json::Value null_id;
  Result<json::Value> parsed = json::Parse(raw);
  if (!parsed) return ErrorReply(null_id, kParseError, "Parse error");
  const json::Value& msg = *parsed;
  if (msg.is_array()) {
    return ErrorReply(null_id, kInvalidRequest, "Invalid Request: batches are not supported");
  }
  if (!msg.is_object()) return ErrorReply(null_id, kInvalidRequest, "Invalid Request");
  const json::Object& obj = msg.as_object();

  const json::Value* id = Member(obj, "id");
  const json::Value* method = Member(obj, "method");
  const json::Value* jsonrpc = Member(obj, "jsonrpc");
  const json::Value& reply_id = (id && IsValidId(*id)) ? *id : null_id;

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

  if (name == "tools/call") return HandleToolsCall(ctx, json::Encode(*id), *id, params);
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

std::string Server::HandleInitialize(const json::Value* params) const {
  std::string_view version = kLatestProtocolVersion;
  if (params) {
    const json::Value* asked = Member(params->as_object(), "protocolVersion");
    if (asked && asked->is_string()) {
      for (std::string_view v : SupportedProtocolVersions()) {
        if (v == asked->as_string()) version = v;
      }
    }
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
                                                   const json::Value& id,
                                                   const json::Value* params) {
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
  return ResultReply(id, EncodeCallResult(*result));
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
    if (to_cancel.empty() && !early_cancelled_.contains(key)) {
      early_cancelled_.insert(key);
      early_cancel_order_.push_back(key);
      if (early_cancel_order_.size() > kMaxEarlyCancelled) {
        early_cancelled_.erase(early_cancel_order_.front());
        early_cancel_order_.pop_front();
      }
    }
  }
  // Outside the lock: cancel callbacks may run code of the handler's.
  for (const CancelFunc& c : to_cancel) c();
}

std::shared_ptr<Server::Running> Server::StartCall(const std::string& id_key, CancelFunc cancel) {
  MutexLock lock(calls_mu_);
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
  if (!parsed || !parsed->is_object()) return false;
  const json::Object& obj = parsed->as_object();
  const json::Value* method = Member(obj, "method");
  return method && method->is_string() && method->as_string() == "tools/call" &&
         Member(obj, "id") != nullptr;
}

}  // namespace qv::mcpserver
