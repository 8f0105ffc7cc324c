#include "proxy/browser/protocol.h"

#include <fmt/format.h>

namespace qv::browser {
namespace {

using json::KindName;

// A string member of a protocol line: absent or null reads as empty; any
// other kind fails the whole line.
Status StringMember(const json::Value& v, std::string_view key, std::string_view record,
                    std::string* out) {
  const json::Value* m = v.Find(key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) {
    return Err(fmt::format("json: cannot unmarshal {} into field {}.{} of type string",
                           KindName(*m), record, key));
  }
  *out = m->as_string();
  return Ok();
}

Result<json::Value> ParseObjectLine(std::string_view line, std::string_view record) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return v;
  if (!v->is_object() && !v->is_null()) {
    return Err(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindName(*v), record));
  }
  return v;
}

std::optional<json::Value> OptionalMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr) return std::nullopt;
  return *m;
}

}  // namespace

std::string EncodeRequestLine(std::string_view id, std::string_view method,
                              std::string_view params_json) {
  json::Writer w;
  w.BeginObject().Field("id", id).Field("method", method).Key("params").Raw(params_json);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

std::string EncodeResponseLine(std::string_view id, std::string_view data_json,
                               std::string_view error) {
  json::Writer w;
  w.BeginObject().Field("id", id);
  if (!data_json.empty()) w.Key("data").Raw(data_json);
  if (!error.empty()) w.Field("error", error);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

Result<Request> ParseRequestLine(std::string_view line) {
  Result<json::Value> v = ParseObjectLine(line, "workerRequest");
  if (!v) return std::unexpected(v.error());
  Request req;
  if (Status st = StringMember(*v, "id", "workerRequest", &req.id); !st) {
    return std::unexpected(st.error());
  }
  if (Status st = StringMember(*v, "method", "workerRequest", &req.method); !st) {
    return std::unexpected(st.error());
  }
  req.params = OptionalMember(*v, "params");
  return req;
}

Result<Response> ParseResponseLine(std::string_view line) {
  Result<json::Value> v = ParseObjectLine(line, "supervisorResponse");
  if (!v) return std::unexpected(v.error());
  Response resp;
  if (Status st = StringMember(*v, "id", "supervisorResponse", &resp.id); !st) {
    return std::unexpected(st.error());
  }
  if (Status st = StringMember(*v, "error", "supervisorResponse", &resp.error); !st) {
    return std::unexpected(st.error());
  }
  resp.data = OptionalMember(*v, "data");
  return resp;
}

}  // namespace qv::browser
