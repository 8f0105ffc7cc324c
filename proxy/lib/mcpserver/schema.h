// Building tool definitions: the input schema of a tool from its parameters.
//
// Every tool table of the system describes its parameters the same way (a
// name, a kind, a description, whether it is required, and for some an
// allowed set or a range) and gets the same JSON Schema for them, so what a
// client is told about one tool means the same for every other.
#ifndef QV_LIB_MCPSERVER_SCHEMA_H_
#define QV_LIB_MCPSERVER_SCHEMA_H_

#include <optional>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::mcpserver {

// One parameter of a tool, as its "properties" entry describes it.
struct Param {
  enum class Kind { kString, kNumber, kBoolean, kStringList };

  std::string name;
  Kind kind = Kind::kString;
  std::string description;
  bool required = false;
  // The only values a string may take ("enum"); any value when empty.
  std::vector<std::string> allowed;
  // The form a string takes ("format", such as "uuid"); any when empty.
  std::string format;
  // Bounds of a number ("minimum", "maximum"), inclusive.
  std::optional<double> minimum;
  std::optional<double> maximum;

  // This parameter limited to `values`.
  Param OneOf(std::vector<std::string> values) &&;
  // This parameter limited to [low, high].
  Param Between(double low, double high) &&;
  // This parameter at least `low`.
  Param AtLeast(double low) &&;
  // This parameter in the string form `f`.
  Param Format(std::string f) &&;
};

// A string parameter.
Param Str(std::string name, std::string description, bool required = false);
// A number parameter.
Param Num(std::string name, std::string description, bool required = false);
// A boolean parameter.
Param Bool(std::string name, std::string description, bool required = false);
// A parameter holding a list of strings.
Param StrList(std::string name, std::string description, bool required = false);

// The input schema of a tool taking `params`: an object whose "properties"
// describe each parameter and whose "required" lists the required ones in
// the order given (left out when none is required).
json::Value InputSchema(const std::vector<Param> &params);

// The definition of a tool taking `params`, with `annotations` as its
// behaviour hints (unset hints keep the library's defaults).
Tool NewTool(std::string name, std::string description, const std::vector<Param> &params,
             ToolAnnotations annotations = {});

}  // namespace qv::mcpserver

#endif  // QV_LIB_MCPSERVER_SCHEMA_H_
