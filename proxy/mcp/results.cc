#include "proxy/mcp/results.h"

namespace qv::mcp {

Encoder DefaultEncoder() {
  return [](const WriteFn& write) -> Result<std::string> {
    json::Writer w;
    write(w);
    return w.Take();
  };
}

std::string EncodeJSON(const WriteFn& write) {
  json::Writer w;
  write(w);
  return w.Take();
}

void WriteRawFields(json::Writer& w, const RawFields& fields) {
  w.BeginObject();
  for (const auto& [key, raw] : fields) w.Key(key).Raw(raw);
  w.EndObject();
}

mcpserver::CallToolResult JSONResult(const Encoder& encoder, const WriteFn& write) {
  Result<std::string> text = encoder ? encoder(write) : DefaultEncoder()(write);
  if (!text) return mcpserver::ErrorResult("encode result: " + text.error().message());
  return mcpserver::TextResult(std::move(*text));
}

mcpserver::CallToolResult ValueResult(const Encoder& encoder, const json::Value& value) {
  return JSONResult(encoder, [&value](json::Writer& w) { w.Write(value); });
}

mcpserver::CallToolResult StoreErrorResult(const Encoder& encoder, std::string_view text) {
  return JSONResult(encoder,
                    [text](json::Writer& w) { w.BeginObject().Field("error", text).EndObject(); });
}

mcpserver::CallToolResult ScoutrixDisabledResult() {
  return mcpserver::TextResult(std::string(kScoutrixDisabledText));
}

std::string StrParam(const mcpserver::CallToolRequest& req, std::string_view name) {
  return json::ArgString(req.arguments, name).value_or("");
}

int64_t IntParam(const mcpserver::CallToolRequest& req, std::string_view name) {
  return json::ArgInt(req.arguments, name).value_or(0);
}

bool BoolParam(const mcpserver::CallToolRequest& req, std::string_view name) {
  return json::ArgBool(req.arguments, name).value_or(false);
}

int64_t TimeoutMsFromRequest(const mcpserver::CallToolRequest& req) {
  return IntParam(req, "timeout_ms");
}

}  // namespace qv::mcp
