#include "proxy/lib/httpclient/retry_after.h"

#include <gtest/gtest.h>

#include <optional>

#include "proxy/base/rfc3339.h"

namespace qv::httpclient {
namespace {

using std::chrono::seconds;

TEST(RetryAfterTest, SecondsAndDatesAreReadAndCapped) {
  const SystemTime now = *ParseRFC3339("2026-10-21T07:28:00Z");
  const seconds cap{300};
  struct Case {
    const char* value;
    std::optional<seconds> want;
  };
  const Case cases[] = {
      {"30", seconds(30)},
      {" 0 ", seconds(0)},
      {"86400", cap},
      {"99999999999999999999999", cap},
      {"Wed, 21 Oct 2026 07:28:45 GMT", seconds(45)},
      {"Wednesday, 21-Oct-26 07:29:00 GMT", seconds(60)},
      {"Wed Oct 21 07:28:10 2026", seconds(10)},
      {"Thu, 22 Oct 2026 07:28:00 GMT", cap},
      // Already past: no wait at all.
      {"Tue, 20 Oct 2026 07:28:00 GMT", seconds(0)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:45 GMT trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now, cap), c.want);
  }
}

}  // namespace
}  // namespace qv::httpclient
