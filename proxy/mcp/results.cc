#include "proxy/mcp/results.h"

#include <fmt/format.h>

#include "proxy/base/quote.h"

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

std::optional<std::string> UnlistedValue(const json::Value& args, std::string_view verb,
                                         std::string_view name,
                                         std::span<const std::string_view> allowed) {
  const std::string value = json::ArgString(args, name).value_or("");
  if (value.empty()) return std::nullopt;
  for (std::string_view v : allowed) {
    if (v == value) return std::nullopt;
  }
  return fmt::format("{}: {} must be one of {}, got {}", verb, name, fmt::join(allowed, ", "),
                     Quote(value));
}

std::optional<std::string> OutOfRange(const json::Value& args, std::string_view verb,
                                      std::string_view name, int64_t low, int64_t high,
                                      bool zero_is_absent) {
  const std::optional<double> value = json::ArgNumber(args, name);
  if (!value) return std::nullopt;
  const int64_t n = json::ArgInt(args, name).value_or(0);
  if (n >= low && n <= high) return std::nullopt;
  if (n == 0 && zero_is_absent) return std::nullopt;
  return fmt::format("{}: {} must be from {} to {}, got {}", verb, name, low, high,
                     json::FormatNumber(*value));
}

std::vector<std::string> ValueList(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

}  // namespace qv::mcp
