#include "proxy/internal/guardrail/guardrail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/lib/url/web.h"

namespace qv::guardrail {
namespace {

using namespace std::string_literals;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

CompiledPattern MustCompile(std::string_view raw) {
  auto p = CompilePattern(raw);
  EXPECT_TRUE(p.has_value()) << raw << ": " << (p ? "" : p.error().message());
  return p ? *p : *CompilePattern("/unreachable");
}

TEST(GuardrailParseModeTest, NormalisesOrRefuses) {
  struct Case {
    std::string in;
    std::string want;  // "" = error
  };
  const Case cases[] = {
      {" Enforce ", "enforce"},   {"off", "off"}, {"WARN", "warn"},
      {"\tenforce\n", "enforce"}, {"", ""},       {"block", ""},
      {"en force", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseMode(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(ModeName(*got), c.want);
    }
  }
  EXPECT_EQ(ParseMode("").error().message(),
            "guardrail_mode must be one of off/warn/enforce, got \"\"");
  EXPECT_EQ(ParseMode(" Block\n").error().message(),
            "guardrail_mode must be one of off/warn/enforce, got \" Block\\n\"");
}

TEST(GuardrailCompilePatternTest, Limits) {
  const std::string max_bytes = "/" + std::string(2047, 'a');
  std::string segments64, segments65;
  for (int i = 0; i < 64; ++i) segments64 += "/s";
  segments65 = segments64 + "/s";

  struct Case {
    std::string raw;
    std::string error;  // "" = compiles
  };
  const Case cases[] = {
      {max_bytes, ""},
      {max_bytes + "a", "guardrail: pattern exceeds 2048 characters"},
      {"", "guardrail: pattern is empty after normalization"},
      {" \t ", "guardrail: pattern is empty after normalization"},
      {"/ad\tmin", "guardrail: pattern contains control characters"},
      {"/admin\n", "guardrail: pattern contains control characters"},
      {std::string("/a\0b", 4), "guardrail: pattern contains control characters"},
      {"/a\x7f/\xff", ""},  // DEL and invalid UTF-8 pass
      {segments64, ""},
      {segments65, "guardrail: pattern has more than 64 path segments"},
      // Dot segments are resolved before counting.
      {segments64 + "/x/..", ""},
  };
  for (const Case& c : cases) {
    auto got = CompilePattern(c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.raw.substr(0, 40) << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw.substr(0, 40);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(GuardrailCompilePatternTest, KeepsRawTextAndLowerCasedSegments) {
  CompiledPattern p = MustCompile("  /Admin//Users/ ");
  EXPECT_EQ(p.Raw(), "  /Admin//Users/ ");
  EXPECT_THAT(p.segments(), ElementsAre("admin", "users"));
  EXPECT_THAT(MustCompile("/").segments(), IsEmpty());
  EXPECT_THAT(MustCompile("https://any.host:8443/Billing/**?x=1#f").segments(),
              ElementsAre("billing", "**"));
}

TEST(GuardrailPathSegmentsTest, NormalisesLikeTheBrowser) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/admin/", {"admin"}},
      {"https://any.host/Admin?x=1", {"admin"}},
      {"https://x.test", {}},
      // The path the server receives: query and fragment are no part of it,
      // wherever the authority ends.
      {"https://x.test?q=/admin", {}},
      {"https://x.test#/admin", {}},
      {"https://x.test/?next=/admin/x", {}},
      {"https://x.test/#/admin/x", {}},
      {"/a/b#/c", {"a", "b"}},
      {"/login?next=https://y.test/admin", {"login"}},
      {"https://x.test/login?next=https://y.test/admin", {"login"}},
      // What the browser encodes is judged encoded.
      {"http://x.test/Café/a b", {"caf%c3%a9", "a%20b"}},
      {"/Café", {"caf%c3%a9"}},
      {"http://x.test/a|b{c}", {"a%7cb%7bc%7d"}},
      // Other schemes send no request path.
      {"about:blank", {}},
      {"javascript:fetch('/admin')", {}},
      // Browsers accept any number of slashes after an http(s) scheme.
      {"HTTPS:x.test/admin?a=://b/c", {"admin"}},
      {"https:///x.test/admin", {"admin"}},
      {"http:/admin", {}},
      // No decoding of reserved characters.
      {"/a%2Fb", {"a%2fb"}},
      {"/%7Euser/%41%42", {"~user", "ab"}},
      {"/%zz/%4", {"%zz", "%4"}},
      // Dot segments, plain and escaped, in any case.
      {"/./admin", {"admin"}},
      {"/x/../admin", {"admin"}},
      {"/%2e/admin", {"admin"}},
      {"/x/%2E%2e/admin", {"admin"}},
      {"/x/.%2E/admin", {"admin"}},
      {"/../../admin", {"admin"}},
      {"/admin//../x", {"admin", "x"}},
      {"/admin/..", {}},
      {"/a/.../b", {"a", "...", "b"}},
      // Browsers drop tabs and line breaks and read "\" as "/".
      {"https://x.test/ad\tmi\nn", {"admin"}},
      {"https://x.test\\x\\..\\admin", {"admin"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegments(c.in), c.want) << c.in;
  }
}

TEST(GuardrailMatchesTest, Table) {
  struct Case {
    std::string pattern;
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"/admin/**", "https://x.test/admin", true},
      {"/admin/**", "https://x.test/admin/users/7", true},
      {"/admin/**", "https://other.test/ADMIN/x?y=1", true},
      {"/admin/**", "https://x.test/administrator", false},
      {"/admin/**", "https://x.test/", false},
      // What the browser loads for these is /admin.
      {"/admin/**", "https://x.test/./admin", true},
      {"/admin/**", "https://x.test/x/../admin", true},
      {"/admin/**", "https://x.test/%61dmin", true},
      {"/admin/**", "https://x.test/%2e/admin", true},
      {"/admin/**", "https://x.test/%2E%2e/admin/x", true},
      // What common servers resolve these to is /admin/x.
      {"/admin/**", "https://x.test/admin%2Fx", true},
      {"/admin/**", "https://x.test/admin%2fx", true},
      {"/admin/**", "https://x.test/admin%5Cx", true},
      {"/admin/**", "https://x.test/admin;p/x", true},
      {"/admin/**", "https://x.test/admin;jsessionid=1", true},
      {"/admin/**", "https://x.test/admin./x", true},
      {"/admin/**", "https://x.test/admin%2e%2E/x", true},
      {"/admin/**", "https://x.test/admin%20/x", true},
      {"/admin/**", "https://x.test/admin%09%20./x", true},
      {"/admin/**", "https://x.test/x%2F..%2Fadmin", true},
      {"/admin/**", "https://x.test/x;p/..;q/admin", true},
      // ... and these stay outside it in both readings.
      {"/admin/**", "https://x.test/admins/x", false},
      {"/admin/**", "https://x.test/ad;min/x", false},
      {"/admin/**", "https://x.test/x/admin%2F", false},
      {"/admin/**", "https://x.test/.admin/x", false},
      {"/users/*/delete", "/users/1%2F2/delete", true},  // as sent: one segment
      {"/admin/**", "https:x.test/admin", true},
      // Only the path is judged: a query or fragment that names the area
      // sends nothing to it.
      {"/admin/**", "http://x.test/?next=/admin/x", false},
      {"/admin/**", "http://x.test/#/admin/x", false},
      {"/admin/**", "http://x.test?next=/admin/x", false},
      {"/admin/**", "http://x.test/login?next=http://x.test/admin", false},
      {"/admin/**", "http://x.test/admin?next=/", true},
      {"/admin/**", "http://x.test/admin#top", true},
      // Patterns and URLs agree on what the browser encodes.
      {"/café/**", "http://x.test/caf%C3%A9/x", true},
      {"/café/**", "http://x.test/café/x", true},
      {"/a b", "http://x.test/a%20b", true},
      {"/a%20b", "http://x.test/a b", true},
      // "http:/admin" typed on its own names the host "admin".
      {"/admin/**", "http:/admin/x", false},
      {"/x/**", "http:/admin/x", true},
      {"/admin/**", "https:\\\\x.test\\admin", true},
      {"/users/*/delete", "/users/42/delete", true},
      {"/users/*/delete", "/users/delete", false},
      {"/users/*/delete", "/users/1/2/delete", false},
      {"**/billing", "/billing", true},
      {"**/billing", "/a/b/billing", true},
      {"**/billing", "/a/b/billing/x", false},
      {"**", "https://x.test/", true},
      {"**", "https://x.test", true},
      {"**", "/a/b/c", true},
      {"/", "https://x.test/", true},
      {"/", "https://x.test/?q=1", true},
      {"/", "https://x.test/a", false},
      {"*", "/a", true},
      {"*", "/", false},
      {"*", "/a/b", false},
      {"/a*", "/abc", false},
      {"/a*", "/a*", true},
      {"/a/**/b/**/c", "/a/b/c", true},
      {"/a/**/b/**/c", "/a/x/b/y/z/c", true},
      {"/a/**/b/**/c", "/a/x/y/c", false},
      {"/a/**/**", "/a", true},
      // Wildcards that must give back what an earlier "**" took.
      {"**/a/*/b", "/a/a/x/b", true},
      {"**/a/*/b", "/a/x/a/b", false},
      {"/**/x/**/y", "/x/x/y", true},
      {"/**/x/**/y", "/y/x", false},
      {"/**/*/*", "/a", false},
      {"/**/*/*", "/a/b", true},
      {"/*/**/*", "/a/b/c/d", true},
      {"/a/**/a/**/a", "/a/a", false},
      {"/a/**/a/**/a", "/a/a/a", true},
      {"**/delete", "/x/delete/delete", true},
      {"**/delete/**", "/x/deleted", false},
      // Patterns are normalised the same way as URLs.
      {"/x/../Admin/%2A", "/admin/%2a", true},
      {"/x/../Admin/%2A", "/admin/x", false},  // an escaped "*" is no wildcard
      {"/%61dmin", "/admin", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustCompile(c.pattern).Matches(c.url), c.want) << c.pattern << " vs " << c.url;
  }
}

// Paths of the longest URL the browser sends are read whole: every
// segment counted, dot segments undone however many there are.
TEST(GuardrailPathSegmentsTest, LongPathsReadWhole) {
  std::string many = "http://x.test/x";
  std::string undone = "http://x.test/x";
  for (int i = 0; i < 400000; ++i) {
    many += "/a";
    undone += "/a/%2e%2E";
  }
  EXPECT_EQ(PathSegments(many).size(), 400001u);
  EXPECT_THAT(PathSegments(undone + "/admin"), ElementsAre("x", "admin"));
  const Policy policy = NewPolicy(Mode::kEnforce, {MustCompile("/x/**/admin/**")});
  EXPECT_EQ(policy.CheckURL(undone + "/admin/x").decision, DecisionBlock);
  EXPECT_EQ(policy.CheckURL(many).decision, DecisionAllow);
  EXPECT_EQ(policy.CheckURL(many + "/admin").decision, DecisionBlock);
  // The refusal quotes the beginning of such a URL, not all of it.
  CheckResult refused = policy.CheckURL(many + "/admin");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_LT(refused.error->message().size(), 2048u + 300u);
}

// The matcher reads only the ends of a path and what lies between two
// "**"; the backwards table over every position (each step: whether the
// rest of the pattern matches from there) is the plain reading it must
// agree with, on every pattern and path of a small alphabet.
bool TableMatches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  const size_t n = path.size();
  std::vector<char> next(n + 1, 0);
  next[n] = 1;
  for (size_t i = pattern.size(); i-- > 0;) {
    std::vector<char> cur(n + 1, 0);
    for (size_t j = n + 1; j-- > 0;) {
      if (pattern[i] == "**") {
        cur[j] = next[j] || (j < n && cur[j + 1]);
      } else {
        cur[j] = j < n && (pattern[i] == "*" || pattern[i] == path[j]) && next[j + 1];
      }
    }
    next = std::move(cur);
  }
  return next[0];
}

TEST(GuardrailMatchesTest, AgreesWithTheTableOnEveryShortPatternAndPath) {
  const std::vector<std::string> pattern_parts = {"a", "b", "*", "**"};
  const std::vector<std::string> path_parts = {"a", "b"};
  // Every sequence of up to `max` parts, as segment lists.
  auto all = [](const std::vector<std::string>& parts, size_t max) {
    std::vector<std::vector<std::string>> out = {{}};
    for (size_t from = 0, len = 0; len < max; ++len) {
      const size_t to = out.size();
      for (size_t i = from; i < to; ++i) {
        for (const std::string& p : parts) {
          std::vector<std::string> longer = out[i];
          longer.push_back(p);
          out.push_back(std::move(longer));
        }
      }
      from = to;
    }
    return out;
  };
  auto join = [](const std::vector<std::string>& segs, std::string_view sep) {
    std::string out;
    for (const std::string& s : segs) out += "/" + s + std::string(sep);
    return out.empty() ? "/" : out;
  };
  const auto paths = all(path_parts, 6);
  size_t wrong = 0;
  for (const std::vector<std::string>& pattern : all(pattern_parts, 5)) {
    const CompiledPattern compiled = MustCompile(join(pattern, ""));
    for (const std::vector<std::string>& path : paths) {
      // Empty segments ("//") do not count, in the path as in the table.
      const std::string url = "http://x.test" + join(path, path.size() % 2 ? "/" : "");
      if (compiled.Matches(url) != TableMatches(pattern, path) && ++wrong <= 5) {
        ADD_FAILURE() << compiled.Raw() << " vs " << url << ": matcher says "
                      << compiled.Matches(url);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(GuardrailStateChangingMethodTest, AllButGetHeadOptions) {
  for (const char* m : {"GET", "get", "HEAD", "Options"}) {
    EXPECT_FALSE(IsStateChangingMethod(m)) << m;
  }
  for (const char* m : {"POST", "put", "DELETE", "PATCH", "PURGE", "MOVE", "PROPPATCH", "MKCOL",
                        "LOCK", "COPY", "MERGE", "TRACE", "GETX"}) {
    EXPECT_TRUE(IsStateChangingMethod(m)) << m;
  }
}

TEST(GuardrailCheckURLTest, ServerReadingBlocksWithTheURLAsSent) {
  CheckResult r =
      NewPolicy(Mode::kEnforce, {MustCompile("/admin/**")}).CheckURL("http://x.test/admin;p/x");
  EXPECT_EQ(r.decision, DecisionBlock);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->message().find("matched \"http://x.test/admin;p/x\""), std::string::npos);
}

// A text the browser's reading refuses still names a path a request could
// reach: it is judged on that path as written, so an unreadable host or
// port is never a way past a sensitive area.
TEST(GuardrailCheckURLTest, UnreadableURLIsJudgedOnItsPathAsWritten) {
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"http://exa mple.test/admin/users", {"admin", "users"}},
      {"http://x.test:99999/Admin", {"admin"}},
      {"http://[::1\0x]/admin"s, {"admin"}},
      {"https://a\xEF\xBC\x8F"
       "b.test/admin/x",
       {"admin", "x"}},
      {"HTTP:///exa mple.test//admin/x?next=/home#/home", {"admin", "x"}},
      {"ws://bad host/admin", {"admin"}},
      {"http://x.test/\xff/../admin/%61/x", {"admin", "a", "x"}},
      {"http://exa mple.test/home?next=/admin/x", {"home"}},
  };
  const Policy policy = NewPolicy(Mode::kEnforce, {MustCompile("/admin/**")});
  for (const Case& c : cases) {
    ASSERT_FALSE(url::ParseWeb(c.url).has_value()) << c.url;
    EXPECT_EQ(PathSegments(c.url), c.want) << c.url;
    const bool admin = !c.want.empty() && c.want.front() == "admin";
    EXPECT_EQ(policy.CheckURL(c.url).decision, admin ? DecisionBlock : DecisionAllow) << c.url;
  }
  // A blank kept in such a path is one a server cuts from the segment.
  EXPECT_THAT(PathSegments("http://exa mple.test/admin /x"), ElementsAre("admin ", "x"));
  EXPECT_EQ(policy.CheckURL("http://exa mple.test/admin /x").decision, DecisionBlock);
}

TEST(GuardrailCheckURLTest, Modes) {
  std::vector<CompiledPattern> patterns = {MustCompile("/admin/**"), MustCompile("/**")};

  CheckResult blocked = NewPolicy(Mode::kEnforce, patterns).CheckURL("https://x.test/admin/users");
  EXPECT_EQ(blocked.decision, DecisionBlock);
  ASSERT_TRUE(blocked.matched.has_value());
  EXPECT_EQ(blocked.matched->Raw(), "/admin/**");  // first in list order
  ASSERT_TRUE(blocked.error.has_value());
  // The agent hears that the place is off limits; how to lift the limit is
  // the user's business.
  EXPECT_EQ(blocked.error->message(),
            "navigation blocked: sensitive area \"/admin/**\" matched "
            "\"https://x.test/admin/users\" — this place is off limits for this session; do not "
            "retry it or try to reach it another way");

  CheckResult second = NewPolicy(Mode::kEnforce, patterns).CheckURL("https://x.test/home");
  EXPECT_EQ(second.decision, DecisionBlock);
  EXPECT_EQ(second.matched->Raw(), "/**");

  CheckResult warned = NewPolicy(Mode::kWarn, patterns).CheckURL("https://x.test/admin");
  EXPECT_EQ(warned.decision, DecisionWarn);
  ASSERT_TRUE(warned.matched.has_value());
  EXPECT_EQ(warned.matched->Raw(), "/admin/**");
  EXPECT_FALSE(warned.error.has_value());

  CheckResult off = NewPolicy(Mode::kOff, patterns).CheckURL("https://x.test/admin");
  EXPECT_EQ(off.decision, DecisionAllow);
  EXPECT_FALSE(off.matched.has_value());
  EXPECT_FALSE(off.error.has_value());

  CheckResult none =
      NewPolicy(Mode::kEnforce, {MustCompile("/admin")}).CheckURL("https://x.test/a");
  EXPECT_EQ(none.decision, DecisionAllow);
  EXPECT_FALSE(none.matched.has_value());
  EXPECT_FALSE(none.error.has_value());
}

TEST(GuardrailCheckURLTest, AbsentAndDefaultPoliciesAllow) {
  EXPECT_EQ(CheckURL(nullptr, "https://x.test/admin").decision, DecisionAllow);
  Policy empty;
  EXPECT_EQ(empty.mode(), Mode::kOff);
  EXPECT_EQ(CheckURL(&empty, "https://x.test/admin").decision, DecisionAllow);
  Policy enforce = NewPolicy(Mode::kEnforce, {MustCompile("/admin")});
  EXPECT_EQ(CheckURL(&enforce, "https://x.test/admin").decision, DecisionBlock);
}

TEST(GuardrailPatternsFromAppContextTest, Table) {
  auto area = [](json::Value pattern) {
    return json::Value(json::Object{{"url_pattern", std::move(pattern)}});
  };
  struct Case {
    std::string name;
    json::Value ctx;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"null context", json::Value(), {}},
      {"not an object", json::Value("x"), {}},
      {"no areas", json::Value(json::Object{{"target_url", "https://x.test"}}), {}},
      {"areas not an array",
       json::Value(json::Object{{"sensitive_areas", json::Object{{"url_pattern", "/a"}}}}),
       {}},
      {"mixed items",
       json::Value(
           json::Object{{"sensitive_areas", json::Array{area("/admin"), "x", area(""), area(5),
                                                        json::Object{{"URL_PATTERN", "/case"}},
                                                        area("/ad\tmin"), area("/billing/**")}}}),
       {"/admin", "/billing/**"}},
      // Member names are matched exactly.
      {"other case",
       json::Value(json::Object{{"Sensitive_Areas", json::Array{area("/admin")}}}),
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawPatterns(PatternsFromAppContext(c.ctx)), c.want) << c.name;
  }
}

TEST(GuardrailRawPatternsTest, KeepsOrderAndRawText) {
  EXPECT_THAT(RawPatterns({}), IsEmpty());
  EXPECT_THAT(RawPatterns({MustCompile(" /B "), MustCompile("/a")}), ElementsAre(" /B ", "/a"));
}

}  // namespace
}  // namespace qv::guardrail
