// The lines of the worker protocol: one JSON object per line on the
// worker's standard input (a request) and one per line on its standard
// output (the answer), strictly alternating. Both programs build and read
// the lines through these functions.
#ifndef QV_BROWSER_PROTOCOL_H_
#define QV_BROWSER_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/json.h"

namespace qv::browser {

// The longest line either side reads, its line feed included (20 MiB).
inline constexpr size_t kMaxLineBytes = 20 * 1024 * 1024;

struct Request {
  std::string id;
  std::string method;
  std::optional<json::Value> params;  // absent when the line had none
};

struct Response {
  std::string id;
  std::optional<json::Value> data;  // absent when the line had none
  std::string error;                // non-empty: the method failed
};

// {"id","method","params"} and a line feed. `params_json` is the JSON text of
// the method's parameter record.
std::string EncodeRequestLine(std::string_view id, std::string_view method,
                              std::string_view params_json);

// {"id","data","error"} and a line feed; "data" is left out when
// `data_json` is empty, "error" when `error` is.
std::string EncodeResponseLine(std::string_view id, std::string_view data_json,
                               std::string_view error);

// A request line (without its line feed). Fails on text that is not JSON or
// whose "id" or "method" is not a string.
Result<Request> ParseRequestLine(std::string_view line);

// A response line (without its line feed). Fails on text that is not JSON or
// whose "id" or "error" is not a string.
Result<Response> ParseResponseLine(std::string_view line);

// How long "type" with a delay between keys may type: the element's wait
// (`wait_ms`) plus one delay per character of `text`, at most kMaxTypingMs.
// With no delay the text is filled at once: `wait_ms`.
inline constexpr int64_t kMaxTypingMs = 600000;
int64_t TypingWaitMs(int64_t wait_ms, std::string_view text, double delay_ms);

}  // namespace qv::browser

#endif  // QV_BROWSER_PROTOCOL_H_
