/*
 * Tests the agent record layer with tables of cases. Time::Parse and Format are checked as a round
 * trip of RFC 3339 text. Decode fills records from parsed JSON and Write renders them back.
 * ParseUUIDText turns each accepted UUID spelling into one canonical text. Every table pairs an
 * input with the exact expected output or error message, so any change in normalisation, key
 * order, defaults or error wording fails a named case.
 */
#include "proxy/mcp/agent/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/mcp/agent/uuid.h"

namespace qv::agent {
namespace {

// Accepted text is normalised on output. A lower-case "t" or "z" becomes upper case and "+00:00"
// becomes "Z". Trailing zeros of a fraction are dropped (".500000000" gives ".5", ".000"
// vanishes), and digits past nine are cut. Other offsets are kept as written. Refused inputs
// include an impossible date, hour 24, second 60, a missing zone, an empty fraction, offset
// +24:00, an offset without a colon, a space separator and a two-digit year.
TEST(TimeTest, ParsesAndWritesRFC3339) {
  struct Case {
    std::string in;
    std::string out;  // "" when the text is refused
  };
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-12-16T08:00:00z", "2026-12-16T08:00:00Z"},
      {"2026-12-16t08:00:00+00:00", "2026-12-16T08:00:00Z"},
      {"2026-12-16T08:00:00.500000000Z", "2026-12-16T08:00:00.5Z"},
      {"2026-12-16T08:00:00.1234567891234Z", "2026-12-16T08:00:00.123456789Z"},
      {"2026-12-16T08:00:00.000Z", "2026-12-16T08:00:00Z"},
      {"2026-12-16T08:00:00-05:30", "2026-12-16T08:00:00-05:30"},
      // Beyond what the system clock type can hold.
      {"9999-12-31T23:59:59+14:00", "9999-12-31T23:59:59+14:00"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2026-13-01T00:00:00Z", ""},
      {"2026-01-01T24:00:00Z", ""},
      {"2026-01-01T00:00:60Z", ""},
      {"2026-01-01T00:00:00", ""},
      {"2026-01-01T00:00:00.Z", ""},
      {"2026-01-01T00:00:00+24:00", ""},
      {"2026-01-01T00:00:00+0100", ""},
      {"2026-01-01 00:00:00Z", ""},
      {"26-01-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    auto t = Time::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(t) << c.in;
    } else {
      // A case that should parse but does not prints the parser's error, so the failing input and
      // its reason show together.
      ASSERT_TRUE(t) << c.in << ": " << t.error().message();
      EXPECT_EQ(t->Format(), c.out) << c.in;
    }
  }
  // A default Time writes as year 1 at midnight UTC, which is what unset time fields show when a
  // record is written (see the started_at default below).
  EXPECT_EQ(Time{}.Format(), "0001-01-01T00:00:00Z");
}

// Compact text of a SessionStatus, so a test can compare exact key order and default values in one
// string.
std::string Shown(const SessionStatus& r) {
  json::Writer w;
  Write(w, r);
  return w.Take();
}

TEST(DecodeTest, NullAndCaseRules) {
  // An exact name wins over one that matches only without regard to case.
  auto v = json::Parse(R"({"Status":"wrong","status":"right","SESSION_ID":"s1","ended_at":null,
                           "steps_taken":null,"started_at":null})");
  ASSERT_TRUE(v);
  SessionStatus r;
  // Null members leave their fields at defaults: steps_taken writes as 0, started_at as the zero
  // time, and the unset ended_at is left out. Keys come out in Write's fixed order, not the
  // input's order.
  ASSERT_TRUE(Decode(*v, &r));
  EXPECT_EQ(r.status, "right");
  EXPECT_EQ(r.session_id, "s1");
  EXPECT_FALSE(r.ended_at);
  EXPECT_EQ(Shown(r), R"({"session_id":"s1","status":"right","steps_taken":0,"cost_usd":0,)"
                      R"("started_at":"0001-01-01T00:00:00Z","bug_count":0})");

  // Integers out of the 64-bit range are refused rather than wrapped.
  v = json::Parse(R"({"steps_taken":18446744073709551615})");
  ASSERT_TRUE(v);
  SessionStatus big;
  EXPECT_FALSE(Decode(*v, &big));

  // A null answer fills nothing and is no failure.
  SessionStatus none;
  // Decoding a default json::Value (null) into a record succeeds and leaves it untouched.
  EXPECT_TRUE(Decode(json::Value(), &none));
}

// Empty and null lists are omitted from a KnowledgeAnswer, and the unknown member "x" is ignored.
// A missing element_id is written as "", and a null inside a string list becomes "".
// GetBugsResponse differs: an absent list writes as null, an empty one stays [], and a null
// element becomes a zero-valued BugSummary.
TEST(DecodeTest, ListsLeftOutWhenEmptyAndListsWrittenAsNull) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"answer":"a"})", R"({"answer":"a"})"},
      {R"({"answer":"a","cited_elements":[],"supported_queries":null})", R"({"answer":"a"})"},
      {R"({"answer":"a","cited_elements":[{"label":"Go","page_id":"p","x":1}],)"
       R"("supported_queries":["list bugs",null]})",
       R"({"answer":"a","cited_elements":[{"page_id":"p","element_id":"","label":"Go"}],)"
       R"("supported_queries":["list bugs",""]})"},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v);
    KnowledgeAnswer r;
    ASSERT_TRUE(Decode(*v, &r)) << c.in;
    json::Writer w;
    Write(w, r);
    EXPECT_EQ(w.str(), c.out) << c.in;
  }

  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"{}", R"({"bugs":null})"},
           {R"({"bugs":[]})", R"({"bugs":[]})"},
           {R"({"bugs":[null]})",
            R"({"bugs":[{"id":"","type":"","severity":"","title":"",)"
            R"("first_seen_at":"0001-01-01T00:00:00Z","confirmed":false}]})"}}) {
    auto v = json::Parse(in);
    ASSERT_TRUE(v);
    GetBugsResponse r;
    ASSERT_TRUE(Decode(*v, &r)) << in;
    json::Writer w;
    Write(w, r);
    EXPECT_EQ(w.str(), out) << in;
  }

  // An object where a list is expected fails, and the error names the record, the field and the
  // list type.
  auto v = json::Parse(R"({"bugs":{"id":"x"}})");
  ASSERT_TRUE(v);
  GetBugsResponse r;
  auto s = Decode(*v, &r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal object into field GetBugsResponse.bugs of type []BugSummary");
}

// A string reference is refused, while an empty object decodes and is then omitted when the record
// is written.
TEST(DecodeTest, IssueReferenceMustBeAnObject) {
  auto v = json::Parse(R"({"external_issue_ref":"PR-1"})");
  ASSERT_TRUE(v);
  BugDetail r;
  EXPECT_FALSE(Decode(*v, &r));
  v = json::Parse(R"({"external_issue_ref":{}})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(Decode(*v, &r));
  json::Writer w;
  Write(w, r);
  EXPECT_EQ(w.str().find("external_issue_ref"), std::string::npos) << w.str();
}

// Upper case is lowered, and braces or a "urn:uuid:" prefix in any case are removed. Thirty-two
// bare digits gain hyphens. A wrong wrapper, separator or digit gives the format error, 35
// characters give the length error, and a 45-character text quotes its first nine characters as
// the bad prefix.
TEST(UUIDTest, AcceptedFormsBecomeCanonical) {
  const std::string canonical = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  struct Case {
    std::string in;
    std::string out;  // the canonical form, or the parser's error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {canonical, canonical, true},
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", canonical, true},
      {"{7c9e6679-7425-40de-944b-e07fc1f90ae7}", canonical, true},
      {"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", canonical, true},
      {"URN:UUID:7c9e6679-7425-40de-944b-e07fc1f90ae7", canonical, true},
      {"7c9e6679742540de944be07fc1f90ae7", canonical, true},
      {"(7c9e6679-7425-40de-944b-e07fc1f90ae7)", "invalid UUID format", false},
      {"7c9e6679_7425-40de-944b-e07fc1f90ae7", "invalid UUID format", false},
      {"7c9e6679-7425-40de-944b-e07fc1f90aeg", "invalid UUID format", false},
      {"7c9e6679742540de944be07fc1f90aeg", "invalid UUID format", false},
      {"7c9e6679-7425-40de-944b-e07fc1f90ae", "invalid UUID length: 35", false},
      {"urn:uid:x7c9e6679-7425-40de-944b-e07fc1f90ae7", R"(invalid urn prefix: "urn:uid:x")",
       false},
  };
  for (const Case& c : cases) {
    auto got = ParseUUIDText(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    // One expectation covers both outcomes by comparing either the value or the error text with
    // out.
    EXPECT_EQ(got ? *got : got.error().message(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv::agent
