#include "proxy/cmd/veskarn/policies.h"

#include <gtest/gtest.h>

#include "proxy/base/json.h"

namespace qv::veskarn {
namespace {

// Unwraps the parse result without a check; every literal passed here is valid JSON.
std::optional<json::Value> P(std::string_view text) { return *json::Parse(text); }

TEST(PoliciesTest, ConfigureGuardrail) {
  Policies p;
  // No guardrail configured yet, so the pre-check allows everything.
  EXPECT_EQ(p.CheckGuardrail("http://h/admin/x"), "");
  // The mode is trimmed and lower-cased (" Enforce " answers "enforce"); three patterns go in and
  // two are counted, since one is dropped at compile.
  EXPECT_EQ(*p.ConfigureGuardrail(P(R"({"mode":" Enforce ","patterns":["/admin/**",")" +
                                    std::string(3000, 'a') + R"(","/billing"]})")),
            R"({"mode":"enforce","pattern_count":2})");
  // Kept to show that a refused reconfigure below leaves the same block text in force.
  const std::string block = p.CheckGuardrail("http://h/admin/x");
  EXPECT_NE(block, "");
  EXPECT_EQ(p.CheckGuardrail("http://h/home"), "");

  // A refused mode leaves the setting as it was.
  Result<std::string> bad = p.ConfigureGuardrail(P(R"({"mode":"strict","patterns":[]})"));
  ASSERT_FALSE(bad);
  // The mode error is passed through with ParseMode's own message, unprefixed.
  EXPECT_EQ(bad.error().message(), guardrail::ParseMode("strict").error().message());
  EXPECT_EQ(p.CheckGuardrail("http://h/admin/x"), block);
  // A mode of the wrong JSON type fails decoding, and that error is prefixed with the method name.
  bad = p.ConfigureGuardrail(P(R"({"mode":1})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse configure_guardrail params: "));
  // Absent params are decoded as empty input rather than as an empty object.
  bad = p.ConfigureGuardrail(std::nullopt);
  EXPECT_EQ(bad.error().message(),
            "parse configure_guardrail params: unexpected end of JSON input");

  // A null pattern list is accepted and counts as zero patterns.
  EXPECT_EQ(*p.ConfigureGuardrail(P(R"({"mode":"warn","patterns":null})")),
            R"({"mode":"warn","pattern_count":0})");
  // Warn decisions never block the pre-check.
  EXPECT_EQ(*p.ConfigureGuardrail(P(R"({"mode":"warn","patterns":["/admin/**"]})")),
            R"({"mode":"warn","pattern_count":1})");
  EXPECT_EQ(p.CheckGuardrail("http://h/admin/x"), "");
}

TEST(PoliciesTest, ConfigureNavScope) {
  Policies p;
  EXPECT_FALSE(p.NavScope());
  // The mode is case-folded and target_host keeps only the host of the URL, not its path.
  EXPECT_EQ(
      *p.ConfigureNavScope(P(R"({"mode":"ENFORCE","target_url":"https://app.example.com/x"})")),
      R"({"mode":"enforce","target_host":"app.example.com"})");
  // A target without a readable host is still accepted, with an empty target_host.
  EXPECT_EQ(*p.ConfigureNavScope(P(R"({"mode":"warn","target_url":"no host"})")),
            R"({"mode":"warn","target_host":""})");
  Result<std::string> bad = p.ConfigureNavScope(P(R"({"mode":"nope","target_url":""})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), navscope::ParseMode("nope").error().message());
  // The refused "nope" call left the warn scope from the call before it in place.
  EXPECT_EQ(p.NavScope()->PolicyMode(), navscope::Mode::kWarn);
}

TEST(PoliciesTest, RouteDecisions) {
  struct Case {
    const char* name;
    std::string scope_mode;  // empty: not configured
    std::string guard_mode;
    RoutedRequest req;
    bool abort;
    // Texts are compared as prefixes, so the kOffLimits tail need not be spelled out in every
    // case.
    std::vector<std::pair<std::string, std::string>> notices;  // level, text
  };
  const std::string out = "https://other.org/p";
  // In "scope block" the guardrail is enforced too and the path is under /admin, yet only the
  // scope notice appears, because the scope step aborted first; "scope warn then guardrail block"
  // shows both steps adding to one decision.
  const std::vector<Case> cases = {
      {"nothing configured",
       "",
       "",
       {"POST", "https://app.example.com/admin/u", true, true},
       false,
       {}},
      {"in scope", "enforce", "", {"GET", "https://www.example.com/", true, true}, false, {}},
      {"scope warn",
       "warn",
       "",
       {"GET", out, true, true},
       false,
       {{"quorvalent-navscope",
         "Quorvalent: https://other.org/p is outside your target scope \"app.example.com\" "
         "(nav_scope_mode=warn — allowed, not blocked)"}}},
      {"scope block",
       "enforce",
       "enforce",
       {"POST", out + "/admin/x", true, true},
       true,
       {{"quorvalent-navscope",
         "Quorvalent blocked this navigation: https://other.org/p/admin/x "
         "is outside your target scope \"app.example.com\" — "}}},
      {"sub-frame", "enforce", "", {"GET", out, true, false}, false, {}},
      {"not a navigation", "enforce", "", {"GET", out, false, true}, false, {}},
      {"scope off", "off", "", {"GET", out, true, true}, false, {}},
      {"guardrail block",
       "",
       "enforce",
       {"post", "https://app.example.com/admin/u", false, true},
       true,
       {{"quorvalent-guardrail",
         "Quorvalent blocked this request: POST https://app.example.com/admin/u matched sensitive "
         "area \"/admin/**\" — "}}},
      {"guardrail warn",
       "",
       "warn",
       {"DELETE", "https://app.example.com/admin/u", false, true},
       false,
       {{"quorvalent-guardrail",
         "Quorvalent: DELETE https://app.example.com/admin/u matched sensitive area \"/admin/**\" "
         "(guardrail_mode=warn — allowed, not blocked)"}}},
      // A followed link, a form GET, a script's or history's navigation of
      // the main frame: refused as the navigate tool refuses it.
      {"guardrail refuses a main-frame document of any method",
       "",
       "enforce",
       {"GET", "https://app.example.com/admin/u", true, true},
       true,
       {{"quorvalent-guardrail",
         "Quorvalent blocked this request: GET https://app.example.com/admin/u matched sensitive "
         "area \"/admin/**\" — this place is off limits for this session; do not retry it"}}},
      {"guardrail ignores reads of sub-frames",
       "",
       "enforce",
       {"GET", "https://app.example.com/admin/u", true, false},
       false,
       {}},
      {"guardrail ignores reads that are no navigation",
       "",
       "enforce",
       {"GET", "https://app.example.com/admin/u", false, true},
       false,
       {}},
      {"guardrail off",
       "",
       "off",
       {"PUT", "https://app.example.com/admin/u", false, true},
       false,
       {}},
      {"scope warn then guardrail block",
       "warn",
       "enforce",
       {"POST", "https://other.org/admin/u", true, true},
       true,
       {{"quorvalent-navscope", "Quorvalent: https://other.org/admin/u is outside"},
        {"quorvalent-guardrail",
         "Quorvalent blocked this request: POST https://other.org/admin/u"}}},
  };
  // A fresh Policies per case, so no setting carries over from the case before.
  for (const Case& c : cases) {
    Policies p;
    if (!c.scope_mode.empty()) {
      ASSERT_TRUE(p.ConfigureNavScope(
          P(R"({"mode":")" + c.scope_mode + R"(","target_url":"https://app.example.com/"})")));
    }
    if (!c.guard_mode.empty()) {
      ASSERT_TRUE(p.ConfigureGuardrail(
          P(R"({"mode":")" + c.guard_mode + R"(","patterns":["/admin/**"]})")));
    }
    RouteDecision d = p.DecideRoute(c.req);
    EXPECT_EQ(d.abort, c.abort) << c.name;
    ASSERT_EQ(d.notices.size(), c.notices.size()) << c.name;
    // Every notice is paired with exactly one log line, so the remedy check below can look at the
    // last log line.
    EXPECT_EQ(d.logs.size(), c.notices.size()) << c.name;
    for (size_t i = 0; i < c.notices.size(); ++i) {
      EXPECT_EQ(d.notices[i].level, c.notices[i].first) << c.name;
      EXPECT_TRUE(d.notices[i].text.starts_with(c.notices[i].second)) << c.name << "\n"
                                                                      << d.notices[i].text;
      // How to change the policy is the user's business, not the agent's:
      // it is in the log only.
      EXPECT_EQ(d.notices[i].text.find("config.yaml"), std::string::npos) << d.notices[i].text;
    }
    // Aborting cases: the last log line must carry a remedy attribute naming config.yaml, and the
    // last notice must tell the agent the place is off limits.
    if (c.abort) {
      ASSERT_FALSE(d.logs.empty()) << c.name;
      bool remedy = false;
      for (const LogAttr& a : d.logs.back().attrs) {
        remedy = remedy || (a.key == "remedy" && a.value.is_string() &&
                            a.value.as_string().find("config.yaml") != std::string::npos);
      }
      EXPECT_TRUE(remedy) << c.name << ": the log line names no remedy";
      EXPECT_NE(d.notices.back().text.find("off limits for this session"), std::string::npos)
          << d.notices.back().text;
    }
  }
}

// Nothing is paused while no request could be refused or noticed.
TEST(PoliciesTest, DecidesOnlyWhenSomethingCanBeDecided) {
  // Each case pairs configure params with the Decides result they should give; an empty string
  // skips that configure call.
  struct Case {
    const char* name;
    std::string scope;  // configure_navscope params, empty: none
    std::string guard;  // configure_guardrail params, empty: none
    bool decides;
  };
  // Off mode, an empty target or an empty pattern list leaves nothing to decide, while warn modes
  // still decide because they produce notices.
  const std::vector<Case> cases = {
      {"nothing configured", "", "", false},
      {"both off", R"({"mode":"off","target_url":"http://a/"})",
       R"({"mode":"off","patterns":["/admin/**"]})", false},
      {"scope without a target", R"({"mode":"enforce","target_url":""})", "", false},
      {"guardrail without patterns", "", R"({"mode":"enforce","patterns":[]})", false},
      {"scope warns", R"({"mode":"warn","target_url":"http://a/"})", "", true},
      // A target that cannot be read refuses every navigation, so every
      // document must be judged.
      {"scope with a target that cannot be read",
       R"({"mode":"enforce","target_url":"localhost:3000"})", "", true},
      {"guardrail enforced", "", R"({"mode":"enforce","patterns":["/admin/**"]})", true},
      {"guardrail warns", "", R"({"mode":"warn","patterns":["/admin/**"]})", true},
  };
  for (const Case& c : cases) {
    Policies p;
    if (!c.scope.empty()) {
      ASSERT_TRUE(p.ConfigureNavScope(P(c.scope))) << c.name;
    }
    if (!c.guard.empty()) {
      ASSERT_TRUE(p.ConfigureGuardrail(P(c.guard))) << c.name;
    }
    EXPECT_EQ(p.Decides(), c.decides) << c.name;
  }
  {
    // An unreadable target even in warn mode refuses a top-level navigation, matching the "cannot
    // be read" case above that still decides.
    Policies unreadable;
    ASSERT_TRUE(
        unreadable.ConfigureNavScope(P(R"({"mode":"warn","target_url":"localhost:3000"})")));
    const RouteDecision d = unreadable.DecideRoute({"GET", "http://localhost:3000/", true, true});
    EXPECT_TRUE(d.abort) << "a followed link must be refused like the tool call is";
  }
  // Turned off again, it stops deciding.
  Policies p;
  // Reconfiguring replaces the guardrail whole, so switching to off with the same patterns makes
  // Decides false again.
  ASSERT_TRUE(p.ConfigureGuardrail(P(R"({"mode":"enforce","patterns":["/admin/**"]})")));
  ASSERT_TRUE(p.ConfigureGuardrail(P(R"({"mode":"off","patterns":["/admin/**"]})")));
  EXPECT_FALSE(p.Decides());
}

}  // namespace
}  // namespace qv::veskarn
