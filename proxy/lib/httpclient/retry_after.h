// Reading an HTTP Retry-After value: how long a server that refused a
// request (429, 503) asks the client to wait before it tries again.
#ifndef QV_LIB_HTTPCLIENT_RETRY_AFTER_H_
#define QV_LIB_HTTPCLIENT_RETRY_AFTER_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "proxy/base/clock.h"

namespace qv::httpclient {

// The wait `value` asks for, as of `now`: a number of seconds ("120"), or
// an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT"), a date already past being
// no wait. Never more than `cap`. nullopt for an empty value or one that is
// neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, SystemTime now,
                                                    std::chrono::seconds cap);

}  // namespace qv::httpclient

#endif  // QV_LIB_HTTPCLIENT_RETRY_AFTER_H_
