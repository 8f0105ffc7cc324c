#include "proxy/cmd/veskarn/prefilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cmd/veskarn/interception.h"

namespace qv::veskarn {
namespace {

// The browser's reading of its pausing patterns: "*" any run, "?" any one
// character, "\" makes the next one literal; letter case counts.
bool GlobMatches(std::string_view text, std::string_view glob) {
  size_t t = 0, g = 0, star_g = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star_g = g++;
      star_t = t;
    } else if (g < glob.size() && glob[g] == '?') {
      ++g;
      ++t;
    } else if (g < glob.size() && (glob[g] == '\\' ? g + 1 < glob.size() && glob[g + 1] == text[t]
                                                   : glob[g] == text[t])) {
      g += glob[g] == '\\' ? 2 : 1;
      ++t;
    } else if (star_g != std::string_view::npos) {
      g = star_g + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

bool AnyMatches(std::string_view url, const std::vector<std::string>& globs) {
  for (const std::string& g : globs) {
    if (GlobMatches(url, g)) return true;
  }
  return false;
}

std::vector<guardrail::CompiledPattern> Compile(const std::vector<std::string>& raw) {
  std::vector<guardrail::CompiledPattern> out;
  for (const std::string& r : raw) {
    Result<guardrail::CompiledPattern> c = guardrail::CompilePattern(r);
    EXPECT_TRUE(c) << r;
    if (c) out.push_back(*c);
  }
  return out;
}

// One way the browser may write `path` (a decoded path of ASCII letters,
// digits, "-" and "/"): each character as itself in either case or as an
// escape with hex digits of either case, each slash also as %2F or %5C,
// and now and then a dot segment, a doubled slash, ";params" or a trailing
// dot before a slash, which a server reads past.
std::string Respell(std::string_view path, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto hex = [&](unsigned c) {
    const char* digits = pick(2) ? "0123456789ABCDEF" : "0123456789abcdef";
    return std::string{'%', digits[c >> 4], digits[c & 15]};
  };
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      if (i > 0 && pick(6) == 0) out += pick(2) ? "." : ";p=1";
      switch (pick(6)) {
        case 0:
          out += pick(2) ? "%2F" : "%2f";
          break;
        case 1:
          out += "%5C";
          break;
        case 2:
          out += "/./";
          break;
        case 3:
          out += "//";
          break;
        default:
          out += '/';
      }
      continue;
    }
    switch (pick(3)) {
      case 0:
        out += hex(static_cast<unsigned char>(c));
        break;
      case 1:
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every spelling of a refused path the guardrail refuses is paused, so the
// policy gets to judge it; paths that share no leading letters with a
// sensitive segment are not (those that do are paused, then let go).
TEST(GuardrailPauseGlobsTest, PauseEveryRefusedSpellingAndLeaveOthers) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> refused;  // decoded paths the patterns match
    std::vector<std::string> allowed;  // URLs that must go out without a pause
  };
  const std::vector<Case> cases = {
      {{"/admin/**"},
       {"/admin", "/admin/users", "/admin/a/b"},
       {"/upload", "/api/files?x=1", "/a/d/m", "/", "/a-d-min"}},
      {{"/x/admin/**", "/billing/*/delete"},
       {"/x/admin/users", "/billing/7/delete"},
       {"/x/upload", "/upload/report", "/api/invoice"}},
      {{"/*/settings/**"}, {"/u/settings", "/org/settings/danger"}, {"/u/profile", "/sea"}},
      {{"/Caf%C3%A9/**"}, {"/caf%c3%a9/x"}, {"/coffee/x"}},
  };
  std::mt19937 rng(36);
  for (const Case& c : cases) {
    const std::vector<guardrail::CompiledPattern> patterns = Compile(c.patterns);
    const guardrail::Policy policy(guardrail::Mode::kEnforce, patterns);
    const std::vector<std::string> globs = GuardrailPauseGlobs(patterns);
    SCOPED_TRACE(c.patterns[0]);
    ASSERT_FALSE(globs.empty());
    for (const std::string& path : c.refused) {
      for (int i = 0; i < 400; ++i) {
        const std::string url =
            "http://127.0.0.1:8080" + (i == 0 ? path : Respell(path, rng)) + "?m=1";
        if (policy.CheckURL(url).decision != guardrail::DecisionBlock) continue;
        EXPECT_TRUE(AnyMatches(url, globs)) << "refused but not paused: " << url;
      }
    }
    for (const std::string& path : c.allowed) {
      const std::string url = "http://127.0.0.1:8080" + path;
      EXPECT_EQ(policy.CheckURL(url).decision, guardrail::DecisionAllow) << url;
      EXPECT_FALSE(AnyMatches(url, globs)) << "allowed but paused: " << url;
    }
  }
}

TEST(GuardrailPauseGlobsTest, NamedSpellingsArePaused) {
  const std::vector<guardrail::CompiledPattern> patterns = Compile({"/admin/**", "/x/admin/**"});
  const guardrail::Policy policy(guardrail::Mode::kEnforce, patterns);
  const std::vector<std::string> globs = GuardrailPauseGlobs(patterns);
  for (const char* path : {"/ADMIN/users", "/%61dmin/users", "/%41DMIN", "/x%2Fadmin/users",
                           "/x%5cadmin", "/a/../admin", "/admin;x/y", "/admin./y"}) {
    const std::string url = std::string("http://127.0.0.1:1") + path;
    EXPECT_EQ(policy.CheckURL(url).decision, guardrail::DecisionBlock) << url;
    EXPECT_TRUE(AnyMatches(url, globs)) << url;
  }
  // A pattern of wildcards only refuses every path: everything is paused.
  EXPECT_EQ(GuardrailPauseGlobs(Compile({"/admin/**", "/*/**"})), std::vector<std::string>{"*"});
  EXPECT_TRUE(GuardrailPauseGlobs({}).empty());
}

// A document whose frame the browser cannot place is judged as a main
// frame: only a clear answer makes it a sub-frame.
TEST(LookupSaysMainFrameTest, FailsClosed) {
  struct Case {
    const char* name;
    Result<json::Value> answer;
    bool main;
  };
  auto info = [](json::Object ti) { return json::Value(json::Object{{"targetInfo", ti}}); };
  const std::vector<Case> cases = {
      {"a page", info({{"type", "page"}, {"targetId", "A"}}), true},
      {"a frame of another process", info({{"type", "iframe"}, {"targetId", "B"}}), false},
      {"a frame in its parent's process",
       Err("Protocol error (Target.getTargetInfo): No target with given id found"), false},
      {"a lookup that timed out", Err("Timeout 10000ms exceeded"), true},
      {"a closed session", Err("Target page, context or browser has been closed"), true},
      {"an answer without a target", json::Value(json::Object{}), true},
      {"a target of another type", info({{"type", "other"}}), true},
      {"a target without a type", info({{"targetId", "C"}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupSaysMainFrame(c.answer), c.main) << c.name;
}

// Prefetches of other sites are paused by their address alone: every
// address of another host (however close its spelling) is paused, none of
// the target host's, at any port or path.
TEST(OtherHostPauseGlobsTest, PausesEveryOtherHostAndNoneOfTheTargets) {
  struct Case {
    std::string_view host;
    std::string_view url;
    bool paused;
  };
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:8080/upload", false},
      {"127.0.0.1", "https://127.0.0.1/", false},
      {"127.0.0.1", "http://127.0.0.1/x?next=http://127.0.0.2/", false},
      {"127.0.0.1", "http://127.0.0.1:8080/users/@me", true},  // judged, then let go
      {"127.0.0.1", "http://127.0.0.2:8080/p", true},
      {"127.0.0.1", "http://127.0.0.10/p", true},
      {"127.0.0.1", "http://127.0.0.1.other.test/p", true},
      {"127.0.0.1", "http://127.0.0.1@other.test/p", true},
      {"127.0.0.1", "http://127.0.0.1:pw@other.test/p", true},
      {"127.0.0.1", "http://User@127.0.0.1/p", true},
      {"127.0.0.1", "https://localhost:8443/p", true},
      {"127.0.0.1", "http://1/p", true},
      {"app.example.com", "https://app.example.com/a*b?c", false},
      {"app.example.com", "https://app.example.co/", true},
      {"app.example.com", "https://app.example.com-other.test/", true},
      {"app.example.com", "https://shop.example.com/", true},  // judged: same site, let go
      {"::1", "http://[::1]:9000/p", false},
      {"::1", "http://[::2]/p", true},
      {"", "http://anything.test/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnyMatches(c.url, OtherHostPauseGlobs(c.host)), c.paused) << c.host << " " << c.url;
  }
}

}  // namespace
}  // namespace qv::veskarn
