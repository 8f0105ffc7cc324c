// The HTTP client every package that talks to the cloud goes through: one
// small interface so tests put a fake (or a wrapper, such as a transport that
// refreshes a login and retries) in its place, and one real implementation
// over libcurl.
//
// A Client is safe to use from several threads at once. Do() blocks until the
// whole answer has arrived, the request's timeout has passed or the context
// has ended; every status code is an answer, not an error.
#ifndef QV_LIB_HTTPCLIENT_HTTPCLIENT_H_
#define QV_LIB_HTTPCLIENT_HTTPCLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"

namespace qv::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in order
  std::string body;
  // The whole exchange, connection included; zero means no limit of its own
  // (the context still ends it).
  std::chrono::milliseconds timeout{0};
  // Follow 3xx answers (up to 10), as a browser would; an https request is
  // never followed to a plain http address.
  bool follow_redirects = true;
  // An answer body above this many bytes (counted as decoded, while it
  // arrives) fails the request.
  size_t max_body = size_t{256} << 20;
  // When non-zero, the answer is read up to this many decoded bytes and no
  // further: the transfer ends there and the answer, cut, counts as whole
  // (Response::cut). A compressed answer is never inflated past it.
  size_t keep_at_most = 0;
  // When set, the body goes here chunk by chunk instead of into
  // Response::body; returning false aborts the transfer.
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-cased, in arrival order (of the last answer)
  std::string body;
  // Whether the body was cut at Request::keep_at_most.
  bool cut = false;
  // The first value of header `name` (any case), or "".
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request. A failure reads `<Method> "<url>": <reason>`, method
  // in title case (`Get "https://x/y": connection refused`); the reason is the
  // context's own error (detectable through the wrapping) when it ended first.
  virtual Result<Response> Do(const Context& ctx, const Request& request) = 0;
};

// The real client. `default_timeout` applies to requests that set none.
// It trusts and reaches the cloud as every link to it does (netpolicy.h);
// a certificate it refuses is named with the reason and what to do.
std::shared_ptr<Client> NewCurlClient(
    std::chrono::milliseconds default_timeout = std::chrono::milliseconds(0));

// The method as Do's failures name it: "Get", "Post" (first letter upper case).
std::string MethodTitle(std::string_view method);

// ---- What every client of the cloud shares -------------------------------

// The most of an answer body a client of the cloud reads; a larger answer
// fails the request instead of filling memory or an error text.
inline constexpr size_t kMaxCloudAnswer = size_t{4} << 20;
// The most of an answer body quoted in an error.
inline constexpr size_t kMaxQuotedBody = 512;

// Whether `host` (a name, an IPv4 address or a bracketed IPv6 address) is
// this machine: "localhost", 127.0.0.0/8 or [::1].
bool IsLoopbackHost(std::string_view host);

// Checks a cloud address before any credential is sent to it: it must say
// https://, or http:// for a loopback host only, and name a host. The error
// names the address and what to write instead.
Status CheckCloudURL(std::string_view url);

// At most kMaxQuotedBody bytes of `body` for an error text, its secrets
// masked first (RedactText, before any cut): cut at a
// character boundary with "…" (U+2026) after a cut, control characters
// written as \n, \r, \t or \xNN, so an answer cannot break a log line or
// drive a terminal.
std::string QuoteBody(std::string_view body);

}  // namespace qv::httpclient

#endif  // QV_LIB_HTTPCLIENT_HTTPCLIENT_H_
