// The stored login's JSON form: what both backends write and read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "proxy/base/rfc3339.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {
namespace {

using ::testing::HasSubstr;

// A default Record writes version 1, the year-1 text for its zero written_at, and null for unset
// scopes, with keys in a fixed order.
TEST(RecordTest, EncodesKeysInOrderWithZeroTime) {
  Record r;
  r.tokens.access_token = "at";
  r.proxy_version = "0.5.0";
  std::string text = EncodeRecord(r);
  EXPECT_TRUE(text.starts_with(R"({"version":1,"tokens":{"AccessToken":"at",)")) << text;
  EXPECT_TRUE(text.ends_with(R"(},"written_at":"0001-01-01T00:00:00Z","proxy_version":"0.5.0"})"))
      << text;
  EXPECT_THAT(text, HasSubstr(R"("Scopes":null)"));
}

// Decoding the encoded form must give an equal Record, including a nanosecond expiry, a time with
// a +02:00 offset, text with <, > and &, and an empty scopes list kept apart from an unset one.
TEST(RecordTest, RoundTripsEveryField) {
  Record r;
  r.version = 1;
  r.tokens.access_token = "a<b>&c";
  r.tokens.refresh_token = "r";
  r.tokens.expires_at = *ParseRFC3339("2026-01-02T03:04:05.000000001Z");
  r.tokens.scopes = std::vector<std::string>{};  // granted, but empty: not the same as unset
  r.tokens.account_id = "acct";
  r.tokens.user_email = "u@example.test";
  r.tokens.machine_label = "m";
  r.written_at = *ParseRFC3339("2026-01-02T03:04:05.5+02:00");
  r.proxy_version = "";
  auto back = DecodeRecord(EncodeRecord(r));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(RecordTest, ReadsLeniently) {
  // Names without regard to case, unknown keys ignored, nulls leave the
  // field alone, and the version is taken as it is.
  auto r = DecodeRecord(R"({"VERSION":7,"Tokens":{"accesstoken":"x"},"extra":[1,2],
                            "written_at":null,"proxy_version":"1.2.3"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->version, 7);
  EXPECT_EQ(r->tokens.access_token, "x");
  // The null written_at leaves the default SystemTime{}, the zero time.
  EXPECT_EQ(r->written_at, SystemTime{});
  EXPECT_EQ(r->proxy_version, "1.2.3");
}

// Each input fails for a different reason: it is not JSON, it is not an object, it has a wrong
// member type, a fractional version, or an unparsable or numeric time. Every one must come back as
// kErrCorrupt.
TEST(RecordTest, RefusesWhatIsNotARecord) {
  for (const char* text : {
           "not json",
           "[]",
           R"("text")",
           R"({"version":"1"})",
           R"({"version":1.5})",
           R"({"tokens":"x"})",
           R"({"tokens":{"AccessToken":5}})",
           R"({"written_at":"yesterday"})",
           R"({"written_at":0})",
           R"({"proxy_version":false})",
       }) {
    auto r = DecodeRecord(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), kErrCorrupt)) << text << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace qv::tokenstore
