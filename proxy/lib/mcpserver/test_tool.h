// A tool record for the server's tests: a name, and the description and
// input schema a test cares about.
#ifndef QV_LIB_MCPSERVER_TEST_TOOL_H_
#define QV_LIB_MCPSERVER_TEST_TOOL_H_

#include <string>
#include <utility>

#include "proxy/base/json.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::mcpserver {

inline Tool MakeTool(std::string name, std::string description = "",
                     json::Value schema = json::Value()) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  return t;
}

}  // namespace qv::mcpserver

#endif  // QV_LIB_MCPSERVER_TEST_TOOL_H_
