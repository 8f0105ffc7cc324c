#include "proxy/lib/httpclient/retry_after.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "proxy/base/space.h"

namespace qv::httpclient {

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, SystemTime now,
                                                    std::chrono::seconds cap) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // More digits than fit is more than any cap.
    if (ec == std::errc::result_out_of_range) return cap;
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return std::min<std::chrono::seconds>(std::chrono::seconds(std::min<uint64_t>(n, INT32_MAX)),
                                          cap);
  }
  // The date forms a server may send: the preferred one, then the two
  // obsolete ones HTTP still asks a recipient to read.
  const std::string text(value);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t at = ::timegm(&tm);
    if (at == static_cast<time_t>(-1)) return std::nullopt;
    const auto wait = std::chrono::system_clock::from_time_t(at) - now;
    if (wait <= SystemTime::duration::zero()) return std::chrono::seconds(0);
    // Up to the next whole second, so a client does not come back early.
    return std::min(std::chrono::ceil<std::chrono::seconds>(wait), cap);
  }
  return std::nullopt;
}

}  // namespace qv::httpclient
