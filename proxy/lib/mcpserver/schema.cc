#include "proxy/lib/mcpserver/schema.h"

#include <utility>

namespace qv::mcpserver {
namespace {

Param Make(std::string name, Param::Kind kind, std::string description, bool required) {
  Param p;
  p.name = std::move(name);
  p.kind = kind;
  p.description = std::move(description);
  p.required = required;
  return p;
}

std::string_view KindName(Param::Kind kind) {
  switch (kind) {
    case Param::Kind::kString:
      return "string";
    case Param::Kind::kNumber:
      return "number";
    case Param::Kind::kBoolean:
      return "boolean";
    case Param::Kind::kStringList:
      return "array";
  }
  return "string";
}

}  // namespace

Param Param::OneOf(std::vector<std::string> values) && {
  allowed = std::move(values);
  return std::move(*this);
}

Param Param::Between(double low, double high) && {
  minimum = low;
  maximum = high;
  return std::move(*this);
}

Param Param::AtLeast(double low) && {
  minimum = low;
  return std::move(*this);
}

Param Param::Format(std::string f) && {
  format = std::move(f);
  return std::move(*this);
}

Param Str(std::string name, std::string description, bool required) {
  return Make(std::move(name), Param::Kind::kString, std::move(description), required);
}
Param Num(std::string name, std::string description, bool required) {
  return Make(std::move(name), Param::Kind::kNumber, std::move(description), required);
}
Param Bool(std::string name, std::string description, bool required) {
  return Make(std::move(name), Param::Kind::kBoolean, std::move(description), required);
}
Param StrList(std::string name, std::string description, bool required) {
  return Make(std::move(name), Param::Kind::kStringList, std::move(description), required);
}

json::Value InputSchema(const std::vector<Param>& params) {
  json::Object properties;
  json::Array required;
  for (const Param& p : params) {
    json::Object schema;
    schema["type"] = std::string(KindName(p.kind));
    schema["description"] = p.description;
    if (p.kind == Param::Kind::kStringList) schema["items"] = json::Object{{"type", "string"}};
    if (!p.allowed.empty()) {
      json::Array values;
      for (const std::string& v : p.allowed) values.emplace_back(v);
      schema["enum"] = std::move(values);
    }
    if (!p.format.empty()) schema["format"] = p.format;
    if (p.minimum) schema["minimum"] = *p.minimum;
    if (p.maximum) schema["maximum"] = *p.maximum;
    if (p.required) required.emplace_back(p.name);
    properties[p.name] = std::move(schema);
  }
  json::Object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Tool NewTool(std::string name, std::string description, const std::vector<Param>& params,
             ToolAnnotations annotations) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = InputSchema(params);
  t.annotations = annotations;
  return t;
}

}  // namespace qv::mcpserver
