/*
 * Tests the trackers with tables replayed against fresh holders. DependencyTracker cases are Step
 * sequences whose snapshots check the expected bracket, SessionOutcomeState cases feed password
 * probes and check the final auth verdict, and two further tests cover first-wins navigation
 * outcomes with the payload's JSON and the URL and index holders' edge cases.
 */
#include "proxy/mcp/trackers.h"

#include <gtest/gtest.h>

namespace qv::mcp {
namespace {

// Each step: an interaction on a resolved element (element id, the result's
// generation) or a snapshot at a generation with the expected bracket.
struct Step {
  // Interaction steps read element_id and generation; snapshot steps read generation and want,
  // where {} expects nullopt.
  enum Kind { kInteraction, kSnapshot } kind;
  int64_t element_id;  // interaction only
  uint64_t generation;
  std::optional<int64_t> want;  // snapshot only
};

TEST(DependencyTrackerTest, BracketsExactlyOneResolvedInteraction) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using S = Step;
  // Traces: two interactions at 6 and 7 after a snapshot at 5 give 7-5=2, so no bracket; a failed
  // click leaves difference 1 but no recorded id, so none either; an interaction before the first
  // snapshot only meets the baseline.
  const Case cases[] = {
      {"one click between snapshots, then a repeat snapshot",
       {{S::kSnapshot, 0, 5, {}},
        {S::kInteraction, 9, 6, {}},
        {S::kSnapshot, 0, 6, 9},
        {S::kSnapshot, 0, 6, {}}}},
      {"click on a plain selector records nothing",
       {{S::kSnapshot, 0, 5, {}}, {S::kInteraction, 0, 6, {}}, {S::kSnapshot, 0, 6, {}}}},
      {"a navigation after the click breaks the bracket",
       {{S::kSnapshot, 0, 5, {}}, {S::kInteraction, 9, 6, {}}, {S::kSnapshot, 0, 7, {}}}},
      {"a failed click advanced the generation but recorded nothing",
       {{S::kSnapshot, 0, 5, {}}, {S::kSnapshot, 0, 6, {}}}},
      {"the first snapshot is only a baseline",
       {{S::kInteraction, 9, 6, {}}, {S::kSnapshot, 0, 6, {}}}},
      {"an interaction older than the last snapshot never matches",
       {{S::kSnapshot, 0, 5, {}},
        {S::kInteraction, 9, 6, {}},
        {S::kSnapshot, 0, 6, 9},
        {S::kSnapshot, 0, 7, {}}}},
      {"two interactions between snapshots",
       {{S::kSnapshot, 0, 5, {}},
        {S::kInteraction, 9, 6, {}},
        {S::kInteraction, 4, 7, {}},
        {S::kSnapshot, 0, 7, {}}}},
  };
  for (const Case& c : cases) {
    // A new tracker per case keeps one case's baseline and interaction from leaking into the next.
    DependencyTracker t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.kind == Step::kInteraction) {
        t.RecordInteraction(s.element_id, s.generation);
      } else {
        // The step index in the message points at the failing snapshot within the case.
        EXPECT_EQ(t.CheckBracket(s.generation), s.want) << c.name << ", step " << i;
      }
    }
  }
}

TEST(SessionOutcomeTest, PasswordProbeTransitions) {
  struct Probe {
    std::string url;
    std::optional<int64_t> count;
    // Probes without an explicit generation share generation 1, so same-URL probes count as no
    // page call; "still at the form" relies on that.
    uint64_t generation = 1;
  };
  struct Case {
    const char* name;
    std::vector<Probe> probes;
    std::string want_auth;
  };
  // Trace of "form seen again later": 0 at 2 gives no_password_form_seen, 1 at 3 gives blocked, 1
  // at 5 moves the seen generation to 5, and 0 at 5 on the same URL without a call keeps blocked.
  const Case cases[] = {
      {"password input first", {{"/login", 1}}, "blocked_at_password_form"},
      {"no form seen yet", {{"/", 0}}, "no_password_form_seen"},
      {"form after none", {{"/", 0}, {"/login", 1}}, "blocked_at_password_form"},
      {"still at the form", {{"/login", 1}, {"/login", 0}}, "blocked_at_password_form"},
      {"left the form", {{"/login", 1}, {"/home", 0}}, "signed_in"},
      {"signed in stays", {{"/login", 1}, {"/home", 0}, {"/login", 2}}, "signed_in"},
      {"no count changes nothing", {{"/login", std::nullopt}}, ""},
      {"negative count reads as none", {{"/", -1}}, "no_password_form_seen"},
      // A modal sign-in: the submit (a page call) took the form away and the
      // URL stayed.
      {"form gone after a call, same url", {{"/", 1, 3}, {"/", 0, 4}}, "signed_in"},
      {"form back after a failed submit", {{"/", 1, 3}, {"/", 2, 4}}, "blocked_at_password_form"},
      {"form seen again later",
       {{"/", 0, 2}, {"/", 1, 3}, {"/", 1, 5}, {"/", 0, 5}},
       "blocked_at_password_form"},
  };
  for (const Case& c : cases) {
    SessionOutcomeState s;
    for (const Probe& p : c.probes) s.RecordPasswordProbe(p.url, p.count, p.generation);
    EXPECT_EQ(s.Snapshot().auth, c.want_auth) << c.name;
  }
}

TEST(SessionOutcomeTest, FirstNavigationOutcomeHoldsAndPayloadShape) {
  SessionOutcomeState s;
  // Neither outcome nor auth recorded, and a null holder, both yield no payload.
  EXPECT_FALSE(SessionOutcomePayload(&s));
  EXPECT_FALSE(SessionOutcomePayload(nullptr));
  s.RecordNavigationOutcome("unreachable", "net::ERR_CONNECTION_REFUSED");
  // Ignored because a reachability is already recorded, so the refusal and its detail remain.
  s.RecordNavigationOutcome("ok", "");
  EXPECT_EQ(json::Encode(*SessionOutcomePayload(&s)),
            R"({"target_reachability":"unreachable",)"
            R"("target_reachability_detail":"net::ERR_CONNECTION_REFUSED"})");

  SessionOutcomeState ok;
  // An empty detail keeps target_reachability_detail out of the payload.
  ok.RecordNavigationOutcome("ok", "");
  ok.RecordPasswordProbe("/", 0, 1);
  EXPECT_EQ(json::Encode(*SessionOutcomePayload(&ok)),
            R"({"auth_outcome":"no_password_form_seen","target_reachability":"ok"})");
}

TEST(HoldersTest, EmptyURLKeepsThePreviousAndIndexIsReplacedWhole) {
  CurrentURLState u;
  u.Update("https://app.test/a");
  // The empty update must not erase the stored URL.
  u.Update("");
  EXPECT_EQ(u.Get(), "https://app.test/a");

  SnapshotIndex idx;
  idx.Replace({{"e1", 10}, {"f1e2", 11}});
  EXPECT_EQ(idx.Lookup("f1e2"), 11);
  // Replacing with an empty map drops every earlier reference.
  idx.Replace({});
  EXPECT_FALSE(idx.Lookup("e1"));
}

}  // namespace
}  // namespace qv::mcp
