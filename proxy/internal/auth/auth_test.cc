/*
 * Tests the sign-in client's offline pieces with table-driven cases: the flow heuristic and its
 * environment probe, OAuthError text and identity through wrapping, the stored Tokens JSON, expiry
 * checks, PKCE values and the decoding of token answers. No test reaches the network; the probe
 * test sets and clears real environment variables, one case at a time.
 */
#include "proxy/internal/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "proxy/base/rfc3339.h"
#include "proxy/internal/auth/internal.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

// The weights checked here are CI 2, SSH 2 and 1 each for noTTY, noDISPLAY and noConsole, with the
// device flow from a score of 2. So SSH alone switches flows, while noTTY alone (score 1) keeps
// the browser.
TEST(SelectModeTest, OverridesWinAndTheHeuristicScoresInOrder) {
  struct Case {
    Mode override_mode;
    EnvProbe probe;
    Mode want;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Mode::kAuto, {}, Mode::kBrowser, "heuristic: score=0"},
      {Mode::kAuto, {.ssh = true}, Mode::kDevice, "heuristic: score=2 (SSH)"},
      {Mode::kAuto, {.no_tty = true}, Mode::kBrowser, "heuristic: score=1 (noTTY)"},
      {Mode::kAuto,
       {.no_tty = true, .no_display = true},
       Mode::kDevice,
       "heuristic: score=2 (noTTY+noDISPLAY)"},
      {Mode::kAuto,
       {.ci = true, .ssh = true, .no_tty = true, .no_display = true},
       Mode::kDevice,
       "heuristic: score=6 (CI+SSH+noTTY+noDISPLAY)"},
      {Mode::kAuto, {.no_console = true}, Mode::kBrowser, "heuristic: score=1 (noConsole)"},
      {Mode::kBrowser, {.ci = true, .ssh = true}, Mode::kBrowser, "override:--browser"},
      {Mode::kDevice, {}, Mode::kDevice, "override:--device"},
      // An out-of-range value is treated as no override.
      {static_cast<Mode>(7), {.ci = true}, Mode::kDevice, "heuristic: score=2 (CI)"},
  };
  for (const Case& c : cases) {
    ModeSelection got = SelectMode(c.override_mode, c.probe);
    EXPECT_EQ(got.mode, c.want) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
  }
  EXPECT_EQ(String(Mode::kAuto), "auto");
  EXPECT_EQ(String(Mode::kBrowser), "browser");
  EXPECT_EQ(String(Mode::kDevice), "device");
  // String's default branch maps any value outside the enum, such as -1, to "auto".
  EXPECT_EQ(String(static_cast<Mode>(-1)), "auto");
}

TEST(EnvProbeTest, ReadsTheVariablesThatHintAtARemoteOrHeadlessSession) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    EnvProbe want;  // NoTTY aside
  };
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":0"}}, {}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GITHUB_ACTIONS", "true"}}, {.ci = true}},
      {{{"CI", "1"}, {"SSH_CLIENT", "10.0.0.1 5 22"}},
       {.ci = true, .ssh = true, .no_display = true}},
      {{{"SSH_CONNECTION", "x"}, {"DISPLAY", ""}}, {.ssh = true, .no_display = true}},
  };
  for (const Case& c : cases) {
    // Each case first unsets all six variables, so that the shell running the test cannot leak a
    // DISPLAY or CI into the expectations. The ScopedEnv objects live only for one loop pass.
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const char* name :
         {"CI", "GITHUB_ACTIONS", "SSH_CONNECTION", "SSH_CLIENT", "DISPLAY", "WAYLAND_DISPLAY"}) {
      env.push_back(std::make_unique<testsupport::ScopedEnv>(name, nullptr));
    }
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
    }
    EnvProbe got = DefaultEnvProbe();
    EXPECT_EQ(got.ci, c.want.ci);
    EXPECT_EQ(got.ssh, c.want.ssh);
    EXPECT_EQ(got.no_display, c.want.no_display);
    // no_tty depends on how the test itself was started, so it is compared with the real standard
    // input rather than with a table value.
    EXPECT_EQ(got.no_tty, ::isatty(0) != 1);
    EXPECT_FALSE(got.no_console);
  }
}

TEST(OAuthErrorTest, TextAndIdentitySurviveWrapping) {
  struct Case {
    OAuthError e;
    std::string text;
    const Sentinel* matches;  // the one sentinel Is() holds for, or null
  };
  const std::vector<Case> cases = {
      {{"invalid_grant", "expired", 400}, "invalid_grant: expired", &kErrInvalidGrant},
      {{"invalid_grant", "", 400}, "invalid_grant", &kErrInvalidGrant},
      {{"access_denied", "no", 403}, "access_denied: no", &kErrAccessDenied},
      {{"expired_token", "", 400}, "expired_token", &kErrExpiredToken},
      {{"slow_down", "", 400}, "slow_down", nullptr},
      {{"", "", 400}, "", nullptr},
  };
  const std::vector<const Sentinel*> all = {&kErrAccessDenied, &kErrExpiredToken, &kErrInvalidGrant,
                                            &kErrReLoginRequired, &kErrBrowserLaunch};
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Error(), c.text);
    Error wrapped = Wrap(Wrap(c.e.ToError(), "inner"), "outer");
    // Wrap repeats only the top text, so the hidden detail link never shows up in the message. An
    // empty code still gives the two prefixes.
    EXPECT_EQ(wrapped.message(), c.text.empty() ? "outer: inner: " : "outer: inner: " + c.text);
    for (const Sentinel* s : all) {
      EXPECT_EQ(c.e.Is(*s), s == c.matches) << c.text << " vs " << s->text;
      // qv::Is finds the sentinel leaf that ToError hangs below the detail link, even under two
      // wraps.
      EXPECT_EQ(Is(wrapped, *s), s == c.matches) << c.text << " vs " << s->text;
    }
    auto back = AsOAuthError(wrapped);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.e);
  }
  // Matching text alone is not enough; only a link that starts with the detail prefix gives a
  // record back.
  EXPECT_FALSE(AsOAuthError(Error("invalid_grant: expired")).has_value());
  // A bare sentinel carries no fields, so no OAuthError can be rebuilt from it.
  EXPECT_FALSE(AsOAuthError(Wrap(Error(kErrInvalidGrant), "x")).has_value());
  // Texts a server chose, control characters and all, come back unchanged.
  OAuthError odd{"x\"y", "line\nbreak \x1e", 418};
  // Error() passes the text through Printable, but the detail link stores the raw fields as JSON,
  // so quotes, line breaks and \x1e survive the round trip exactly.
  EXPECT_EQ(AsOAuthError(odd.ToError()), odd);
}

TEST(TokensTest, JSONRoundTripKeepsZeroTimesAndTheUnsetScopeList) {
  Tokens zero;
  json::Writer w;
  WriteTokensJSON(w, zero);
  // The zero time is written as year 1, which system_clock cannot hold, and unset scopes as null;
  // both must read back to the same default Tokens.
  EXPECT_EQ(w.str(), R"({"AccessToken":"","RefreshToken":"","ExpiresAt":"0001-01-01T00:00:00Z",)"
                     R"("RefreshExpiresAt":"0001-01-01T00:00:00Z","Scopes":null,"AccountID":"",)"
                     R"("UserEmail":"","MachineLabel":""})");
  auto parsed = json::Parse(w.str());
  ASSERT_TRUE(parsed.has_value());
  auto back = TokensFromJSON(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, zero);

  Tokens full;
  full.access_token = "at";
  full.refresh_token = "rt";
  full.expires_at = *ParseRFC3339("2026-03-04T05:06:07.123456789Z");
  // An empty vector is written as [] and read back as an empty list, not as nullopt; operator==
  // tells the two apart.
  full.scopes = std::vector<std::string>{};  // granted, but empty: not null
  full.account_id = "acc";
  full.user_email = "a@b";
  full.machine_label = "host-1";
  json::Writer w2;
  WriteTokensJSON(w2, full);
  // All nine fraction digits are written, so the nanosecond value compares equal after reading.
  EXPECT_NE(w2.str().find(R"("ExpiresAt":"2026-03-04T05:06:07.123456789Z")"), std::string::npos);
  EXPECT_NE(w2.str().find(R"("Scopes":[])"), std::string::npos);
  back = TokensFromJSON(*json::Parse(w2.str()));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);

  // Stored elsewhere with an offset and other letter case: still read.
  back = TokensFromJSON(*json::Parse(
      R"({"accesstoken":"a","ExpiresAt":"2026-03-04T07:06:07+02:00","Scopes":["tunnel"],"x":1})"));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->access_token, "a");
  EXPECT_EQ(back->expires_at, *ParseRFC3339("2026-03-04T05:06:07Z"));
  EXPECT_EQ(back->scopes, std::vector<std::string>{"tunnel"});

  for (const char* bad : {R"({"AccessToken":5})", R"({"ExpiresAt":"yesterday"})",
                          R"({"Scopes":"tunnel"})", R"({"Scopes":[1]})", R"([])"}) {
    EXPECT_FALSE(TokensFromJSON(*json::Parse(bad)).has_value()) << bad;
  }
}

TEST(TokensTest, ExpiresSoonOnlyWhenTheExpiryIsKnown) {
  const SystemTime now = *ParseRFC3339("2026-01-01T00:00:00Z");
  Tokens t;
  EXPECT_FALSE(t.ExpiresSoon(10min, now));
  t.expires_at = now + 10min;
  // The comparison is strict: 10 minutes left is not less than 10 minutes, while a window one
  // second longer counts.
  EXPECT_FALSE(t.ExpiresSoon(10min, now));
  EXPECT_TRUE(t.ExpiresSoon(10min + 1s, now));
  t.expires_at = now - 1s;
  // An expiry already in the past gives a negative remainder, which is below even a zero window.
  EXPECT_TRUE(t.ExpiresSoon(0s, now));
}

TEST(PKCETest, ChallengeIsS256OfTheVerifierAndValuesAreFresh) {
  // Unpadded base64url of SHA-256, computed with another implementation.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mJ92K1qUdBYwrH6pJtj9rUXaXbxKaU"),
            "ho5NiIBFLUa2Ye3orP0KQI_egs2f_-wZiKkUxrIFjlU");
  auto a = NewPKCEPair();
  auto b = NewPKCEPair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // 32 random bytes make 44 base64 characters with one "=" of padding; dropping it leaves 43. A
  // SHA-256 digest is also 32 bytes, so the challenge has 43 characters too.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_EQ(a->challenge, PKCEChallenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto state = internal::RandomURLText(16);
  ASSERT_TRUE(state.has_value());
  // 16 bytes make 24 base64 characters ending in "==", so 22 remain.
  EXPECT_EQ(state->size(), 22u);
}

TEST(TokenAnswerTest, TypesAreCheckedAndLifetimesWithoutValueTakeTheDefault) {
  auto ok = internal::DecodeTokenAnswer(
      "/p", *json::Parse(R"({"ACCESS_TOKEN":"a","expires_in":60,"scope":" x  y\tz ","n":[]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(ok->expires_in, 60);
  const SystemTime now = *ParseRFC3339("2026-01-01T00:00:00Z");
  auto t = internal::TokensFromAnswer("/p", *ok, now, "lab");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->expires_at, now + 60s);
  EXPECT_EQ(t->scopes, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(t->machine_label, "lab");
  // Without a scope in the answer, the server granted what was asked.
  internal::TokenAnswer unscoped{.access_token = "a"};
  // With no scope in the answer, the scopes passed in as the last argument are taken as granted.
  auto granted = internal::TokensFromAnswer("/p", unscoped, now, "lab", {"agent:read", "tunnel"});
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->scopes, (std::vector<std::string>{"agent:read", "tunnel"}));

  auto bad = internal::DecodeTokenAnswer("/p", *json::Parse(R"({"expires_in":"60"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON from /p: ")) << bad.error().message();
  // expires_in must be an integer: the string "60" and 1.5 are both rejected, and so is a
  // non-object answer.
  EXPECT_FALSE(internal::DecodeTokenAnswer("/p", *json::Parse(R"({"expires_in":1.5})")));
  EXPECT_FALSE(internal::DecodeTokenAnswer("/p", *json::Parse(R"("x")")));

  // No lifetime (or a nonsensical one) is the default lifetime: neither
  // "expired now", which would have every caller refresh at once and for
  // ever, nor "never", which would leave the login to die unrefreshed.
  EXPECT_EQ(internal::ExpiryFrom(now, 0), now + kDefaultLifetime);
  // Both 0 and -5 seconds become now plus one hour, the value of kDefaultLifetime.
  EXPECT_EQ(internal::ExpiryFrom(now, -5), now + std::chrono::hours(1));
  // A success answer without an access token is no login.
  internal::TokenAnswer empty;
  auto none = internal::TokensFromAnswer("/p", empty, now, "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "invalid token answer from /p: no access_token");
}

}  // namespace
}  // namespace qv::auth
