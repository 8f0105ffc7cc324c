#include "proxy/cmd/veskarn/interception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "proxy/base/json.h"

namespace qv::veskarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::optional<json::Value> PolicyParams(std::string_view text) { return *json::Parse(text); }

// Each policy change the browser must follow gives it new patterns to pause
// by; a configuration that changes nothing gives it none, so the browser is
// not asked again for what it already does.
TEST(PauseChangeTest, APolicyChangeSendsNewPausePatterns) {
  Policies policies;
  std::string pausing;  // the key of what the browser pauses by
  // The patterns a Refresh would send now, remembered as sent.
  auto refresh = [&]() -> std::optional<std::string> {
    std::optional<PauseChange> change = PauseChangeFor(policies, pausing);
    if (!change) return std::nullopt;
    EXPECT_EQ(json::Encode(change->patterns), change->key);
    pausing = change->key;
    return change->key;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    bool sends;
    const char* holds;    // in what is sent ("" with nothing sent)
    const char* dropped;  // no longer in it
  };
  auto guardrail = [&](const char* params) {
    return [&policies, params] { ASSERT_TRUE(policies.ConfigureGuardrail(PolicyParams(params))); };
  };
  auto scope = [&](const char* params) {
    return [&policies, params] { ASSERT_TRUE(policies.ConfigureNavScope(PolicyParams(params))); };
  };
  // What the patterns hold for each policy: a sensitive path's letters,
  // each main-frame document for the scope.
  const char* admin = R"("urlPattern":"*adm*")";
  const char* billing = R"("urlPattern":"*bil*")";
  const char* documents = R"("resourceType":"Document","urlPattern":"*")";
  const char* nothing = "about:quorvalent-pauses-nothing";
  const Step steps[] = {
      {"nothing to decide", [] {}, true, nothing, admin},
      {"asked again", [] {}, false, "", ""},
      {"a sensitive area", guardrail(R"({"mode":"enforce","patterns":["/admin/**"]})"), true, admin,
       nothing},
      {"the same area again", guardrail(R"({"mode":"enforce","patterns":["/admin/**"]})"), false,
       "", ""},
      {"another area", guardrail(R"({"mode":"enforce","patterns":["/billing/**"]})"), true, billing,
       admin},
      {"the scope", scope(R"({"mode":"enforce","target_url":"http://127.0.0.1:8080/"})"), true,
       documents, nothing},
      {"the guardrail off", guardrail(R"({"mode":"off","patterns":["/billing/**"]})"), true,
       documents, billing},
      {"the scope off", scope(R"({"mode":"off","target_url":"http://127.0.0.1:8080/"})"), true,
       nothing, documents},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    std::optional<std::string> sent = refresh();
    ASSERT_EQ(sent.has_value(), step.sends);
    if (!sent) continue;
    EXPECT_THAT(*sent, HasSubstr(step.holds));
    EXPECT_THAT(*sent, Not(HasSubstr(step.dropped)));
  }
}

}  // namespace
}  // namespace qv::veskarn
