// A reading of one raw JSON-RPC message that needs no DOM: whether its text
// is well-formed JSON, how deep it nests, which numbers lie beyond a
// double's range, and the id of the request (or of each member of a batch)
// exactly as the client wrote it.
//
// The DOM reader refuses nesting past json::kMaxDepth and numbers past a
// double's range, and it reads an id such as 18446744073709551617 or
// "\ud800" as a nearby value. The server still owes such a request a reply
// under its own id, so it reads the id from the text itself.
//
// Plain functions of their input; safe from any thread.
#ifndef QV_LIB_MCPSERVER_RAW_MESSAGE_H_
#define QV_LIB_MCPSERVER_RAW_MESSAGE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mcpserver {

struct RawMessage {
  // The whole text is one JSON value (white space around it allowed).
  bool well_formed = false;
  // The text is one object.
  bool is_object = false;
  // The deepest nesting of arrays and objects: 1 for {"a":1}.
  size_t depth = 0;
  // The first number whose value lies beyond a double's range, as written.
  std::string huge_number;
  // For an object: its top-level "id" member as written (any JSON kind).
  std::optional<std::string> id;
  // For an array: each member's "id" as written, in order; empty for a
  // member that is not an object or has no id.
  std::vector<std::optional<std::string>> member_ids;
};

// Reads `raw` without limits of depth or number size. A text that is not
// well-formed leaves everything but `well_formed` as far as it was read.
RawMessage ScanRawMessage(std::string_view raw);

}  // namespace qv::mcpserver

#endif  // QV_LIB_MCPSERVER_RAW_MESSAGE_H_
