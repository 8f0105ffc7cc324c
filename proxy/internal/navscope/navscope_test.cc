#include "proxy/internal/navscope/navscope.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::navscope {
namespace {

TEST(NavScopeParseModeTest, NormalisesOrRefuses) {
  EXPECT_EQ(ModeName(ParseMode(" Enforce ").value()), "enforce");
  EXPECT_EQ(ModeName(ParseMode("OFF").value()), "off");
  EXPECT_EQ(ModeName(ParseMode("warn\n").value()), "warn");
  ASSERT_FALSE(ParseMode("").has_value());
  EXPECT_EQ(ParseMode("").error().message(),
            "nav_scope_mode must be one of off/warn/enforce, got \"\"");
  EXPECT_EQ(ParseMode("strict").error().message(),
            "nav_scope_mode must be one of off/warn/enforce, got \"strict\"");
}

TEST(NavScopeAllowedSchemeTest, Table) {
  struct Case {
    std::string url;
    std::string error;  // "" = allowed
  };
  const Case cases[] = {
      {"HTTPS://x.test", ""},
      {"http://127.0.0.1:3000/a?b#c", ""},
      // The browser encodes these, so they are addresses like any other.
      {"http://x.test/café", ""},
      {"http://x.test/?m=a b", ""},
      {"http://x.test/%zz|{}", ""},
      {" ht\ttp://x.test/\n", ""},
      {"java\nscript:alert(1)",
       "navigation blocked: scheme \"javascript\" is not allowed (only http and https) — url: "
       "java\nscript:alert(1)"},
      {"javascript:alert(1)",
       "navigation blocked: scheme \"javascript\" is not allowed (only http and https) — url: "
       "javascript:alert(1)"},
      {"FILE:///etc/passwd",
       "navigation blocked: scheme \"file\" is not allowed (only http and https) — url: "
       "FILE:///etc/passwd"},
      {"localhost:3000",
       "navigation blocked: scheme \"localhost\" is not allowed (only http and https) — url: "
       "localhost:3000"},
      {"/login",
       "navigation blocked: scheme is missing from \"/login\" (only http and https are allowed)"},
      {"example.com/path",
       "navigation blocked: scheme is missing from \"example.com/path\" (only http and https are "
       "allowed)"},
      {"", "navigation blocked: scheme is missing from \"\" (only http and https are allowed)"},
  };
  for (const Case& c : cases) {
    Status got = AllowedScheme(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(Is(got.error(), kErrURLParse)) << c.url;
    }
  }
}

TEST(NavScopeAllowedSchemeTest, UnparsableTextKeepsParserError) {
  for (const char* url :
       {"http://[::1/", "http://exa mple.test/", "http://x.test:99999/", "https://a／b.test/"}) {
    Status got = AllowedScheme(url);
    ASSERT_FALSE(got.has_value()) << url;
    const std::string prefix = "navigation blocked: scheme could not be determined — \"" +
                               std::string(url) + "\" does not parse as a URL: ";
    EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(got.error().message().size(), prefix.size());
    EXPECT_TRUE(Is(got.error(), kErrURLParse)) << url;
  }
}

TEST(NavScopeRegistrableDomainTest, Table) {
  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"app.example.com", "example.com"},
      {"App.Example.COM", "example.com"},
      {"app.example.co.uk", "example.co.uk"},
      {"co.uk", ""},
      {"com", ""},
      {"x.github.io", "x.github.io"},  // private section
      {"a.b.github.io", "b.github.io"},
      {"github.io", ""},
      {"shop.example.unknowntld", "example.unknowntld"},  // implicit "*" rule
      {"localhost", ""},
      {"intranet", ""},
      // Addresses have no registrable domain.
      {"192.168.1.10", ""},
      {"127.0.0.1", ""},
      {"127.1", ""},
      {"0x7f.1", ""},
      {"::1", ""},
      {"fe80::1", ""},
      // Empty labels.
      {"example.com.", ""},
      {".example.com", ""},
      {"a..example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegistrableDomain(c.host), c.want) << c.host;
  }
}

TEST(NavScopeNewHostPolicyTest, TargetHost) {
  struct Case {
    std::string target;
    std::string host;
    std::string etld1;
  };
  const Case cases[] = {
      {"https://App.Example.com:8443/", "app.example.com", "example.com"},
      {"http://[::1]:8080/x", "::1", ""},
      {"http://localhost:3000", "localhost", ""},
      {"http://192.168.1.10/", "192.168.1.10", ""},
      {"https://user:pw@shop.example.co.uk/a", "shop.example.co.uk", "example.co.uk"},
      {"", "", ""},
      {"/relative/path", "", ""},
      {"localhost:3000", "", ""},
      {"http://[::1/", "", ""},
      // The browser reads any number of slashes after the scheme.
      {"http:///nohost", "nohost", ""},
      {"HTTP://0x7F.1:80/", "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    HostPolicy p = NewHostPolicy(Mode::kEnforce, c.target);
    EXPECT_EQ(p.TargetHost(), c.host) << c.target;
    EXPECT_EQ(p.target_etld1(), c.etld1) << c.target;
    EXPECT_EQ(p.PolicyMode(), Mode::kEnforce);
  }
}

TEST(NavScopeCheckHostTest, Table) {
  struct Case {
    std::string target;
    std::string url;
    bool in_scope;
  };
  const Case cases[] = {
      {"https://app.example.com:8443/", "http://api.example.com:3000/x", true},
      {"https://app.example.com:8443/", "https://example.com", true},
      {"https://app.example.com:8443/", "https://APP.example.com/", true},
      {"https://app.example.com:8443/", "https://example.org", false},
      {"https://app.example.com:8443/", "https://example.com.evil.test/", false},
      {"https://app.example.com:8443/", "about:blank", false},
      {"https://app.example.com:8443/", "/relative", false},
      {"https://app.example.com:8443/", "https://a..example.com/", false},
      {"https://app.example.com:8443/", "https://example.com./", false},
      {"https://app.example.co.uk/", "https://shop.example.co.uk/", true},
      {"https://app.example.co.uk/", "https://other.co.uk/", false},
      {"https://x.github.io/", "https://y.github.io/", false},
      {"http://localhost:3000", "http://localhost:9999/a", true},
      {"http://localhost:3000", "http://127.0.0.1:3000", false},
      {"http://127.0.0.1:3000", "http://127.0.0.1:4000/", true},
      {"http://127.0.0.1:3000", "http://127.0.0.2:3000/", false},
      {"http://127.0.0.1:3000", "http://localhost:3000/", false},
      // An address is in scope only for itself.
      {"http://192.168.1.10/", "http://192.168.1.10:8080/", true},
      {"http://192.168.1.10/", "http://10.0.1.10/", false},
      {"http://192.168.1.10/", "http://192.168.2.10/", false},
      {"http://192.168.1.10/", "http://1.10/", false},
      {"http://[::1]:8080/", "http://[::1]:9090/y", true},
      {"http://[::1]:8080/", "http://[::2]:8080/", false},
      {"http://[::1]:8080/", "http://localhost:8080/", false},
      // A target with an empty label has no registrable domain either.
      {"http://a..example.com/", "http://example.com/", false},
      {"http://a..example.com/", "http://a..example.com/x", true},
      // Hosts as the browser reads them.
      {"http://127.0.0.1:3000", "http://127.1/", true},
      {"http://127.0.0.1:3000", "http://2130706433:3000/", true},
      {"http://127.0.0.1:3000", "http://0x7f.0.0.2/", false},
      {"http://127.0.0.1:3000", "http:\\\\127.0.0.1\\admin", true},
      {"http://127.0.0.1:3000", "http://127.0.0.2\\@127.0.0.1/", false},
      {"http://127.0.0.1:3000", "http://127.0.0.1#@127.0.0.2/", true},
      {"http://127.0.0.1:3000", "http://127.0.0.2?@127.0.0.1/", false},
      {"http://[::1]:8080/", "http://[0:0::0:1]/", true},
      {"https://app.example.com/", "https://APP.Example.com./", false},
      {"https://app.example.com/", "https://%61pp.example.com/", true},
      // What cannot be read the way the browser reads it is never passed.
      {"https://app.example.com/", "http://[::1/", false},
      {"https://app.example.com/", "https://app.example.com:99999/", false},
      {"https://app.example.com/", "https://a／pp.example.com/", false},
      // International names are judged in the ASCII form the browser sends.
      {"https://app.example.com/", "https://äpp.example.com/", true},
      {"https://app.example.com/", "https://äpp.example.org/", false},
      {"http://bücher.localhost:3000/", "http://xn--bcher-kva.localhost/", true},
      {"http://bücher.localhost:3000/", "http://BÜCHER.localhost:3000/x", true},
      {"http://bücher.localhost:3000/", "http://bucher.localhost:3000/", false},
      {"http://xn--bcher-kva.localhost/", "http://bücher.localhost:3000/", true},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::kEnforce, Mode::kWarn}) {
      HostCheck got = NewHostPolicy(mode, c.target).CheckHost(c.url);
      Decision want = c.in_scope               ? DecisionAllow
                      : mode == Mode::kEnforce ? DecisionBlock
                                               : DecisionWarn;
      EXPECT_EQ(got.decision, want) << ModeName(mode) << " " << c.target << " " << c.url;
      EXPECT_EQ(got.error.has_value(), want == DecisionBlock) << c.url;
    }
    EXPECT_EQ(NewHostPolicy(Mode::kOff, c.target).CheckHost(c.url).decision, DecisionAllow);
  }
}

TEST(NavScopeCheckHostTest, BlockMessage) {
  HostCheck got = NewHostPolicy(Mode::kEnforce, "https://App.Example.com:8443/")
                      .CheckHost("https://Evil.Example.org:1/x");
  ASSERT_TRUE(got.error.has_value());
  // The agent hears that the place is off limits, never how to lift the
  // limit: that is the user's setting.
  EXPECT_EQ(got.error->message(),
            "navigation blocked: host \"evil.example.org\" is outside the session's target scope "
            "\"app.example.com\" — this place is off limits for this session; do not retry it or "
            "try to reach it another way");
  EXPECT_EQ(
      NewHostPolicy(Mode::kEnforce, "https://x.test/").CheckHost("about:blank").error->message(),
      "navigation blocked: host \"\" is outside the session's target scope \"x.test\" — this "
      "place is off limits for this session; do not retry it or try to reach it another way");
  EXPECT_EQ(got.error->message().find("config.yaml"), std::string::npos);
}

// A target that is written but cannot be read never widens the scope: in
// warn and enforce every navigation is refused, and the refusal tells the
// user the value and what to write instead.
TEST(NavScopeCheckHostTest, UnreadableTargetRefusesEveryNavigation) {
  struct Case {
    std::string target;
    std::string refusal;
  };
  const Case cases[] = {
      {"localhost:3000",
       "target_url \"localhost:3000\" has no http:// or https:// scheme; write "
       "\"http://localhost:3000\""},
      {"127.0.0.1:3000",
       "target_url \"127.0.0.1:3000\" has no http:// or https:// scheme; write "
       "\"http://127.0.0.1:3000\""},
      {"app.test/login",
       "target_url \"app.test/login\" has no http:// or https:// scheme; write "
       "\"http://app.test/login\""},
      {"http://127.0.0.1:99999/",
       "target_url \"http://127.0.0.1:99999/\" cannot be read as the browser reads it (port "
       "\"99999\" is out of range); write the address the app under test is served at, such as "
       "\"http://localhost:3000/\""},
      {"http://a／b.test/",
       "target_url \"http://a／b.test/\" cannot be read as the browser reads it (host "
       "\"a／b.test\" "
       "contains a character hosts cannot have); write the address the app under test is served "
       "at, such as \"http://localhost:3000/\""},
      {"ftp://files.test/",
       "target_url \"ftp://files.test/\" is not an http or https address; write the address the "
       "app under test is served at, such as \"http://localhost:3000/\""},
      {"   ",
       "target_url is empty; write the address the app under test is served at, such as "
       "\"http://localhost:3000/\""},
      {"\"\"",
       "target_url is empty; write the address the app under test is served at, such as "
       "\"http://localhost:3000/\""},
      {"5",
       "target_url \"5\" has no http:// or https:// scheme; write the address the app under test "
       "is served at, such as \"http://localhost:3000/\""},
  };
  for (const Case& c : cases) {
    Result<std::string> read = ReadTarget(c.target);
    ASSERT_FALSE(read.has_value()) << c.target;
    EXPECT_EQ(read.error().message(), c.refusal);
    for (Mode mode : {Mode::kEnforce, Mode::kWarn}) {
      HostPolicy p = NewHostPolicy(mode, c.target);
      EXPECT_EQ(p.Refusal(), c.refusal);
      EXPECT_TRUE(p.Decides());
      EXPECT_EQ(p.TargetHost(), "");
      for (const char* url : {"http://127.0.0.1:3000/", "http://localhost:3000/",
                              "http://127.0.0.2:4000/other", "about:blank"}) {
        HostCheck got = p.CheckHost(url);
        EXPECT_EQ(got.decision, DecisionBlock) << ModeName(mode) << " " << c.target << " " << url;
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->message(),
                  "navigation blocked: this session has no target site that can be read, so every "
                  "navigation is refused; this place is off limits for this session; do not retry "
                  "it or try to reach it another way");
      }
    }
    // Off judges nothing, whatever the target.
    HostPolicy off = NewHostPolicy(Mode::kOff, c.target);
    EXPECT_FALSE(off.Decides());
    EXPECT_EQ(off.CheckHost("http://127.0.0.2/").decision, DecisionAllow);
  }
  // Readable targets, international ones too, judge hosts.
  for (const char* target :
       {"http://bücher.localhost:3000/", " https://x.test ", "HTTP://[::1]:80"}) {
    Result<std::string> read = ReadTarget(target);
    EXPECT_TRUE(read.has_value()) << target;
    HostPolicy p = NewHostPolicy(Mode::kEnforce, target);
    EXPECT_EQ(p.Refusal(), "") << target;
    EXPECT_TRUE(p.Decides());
  }
  EXPECT_EQ(ReadTarget("http://bücher.localhost:3000/").value(), "xn--bcher-kva.localhost");
}

TEST(NavScopeCheckHostTest, AbsentOrTargetlessPolicyAllowsEverything) {
  for (Mode mode : {Mode::kEnforce, Mode::kWarn, Mode::kOff}) {
    HostPolicy p = NewHostPolicy(mode, "");
    for (const char* url : {"https://a.test", "about:blank", "javascript:x", "http://[::1/"}) {
      EXPECT_EQ(p.CheckHost(url).decision, DecisionAllow) << ModeName(mode) << " " << url;
    }
  }
  EXPECT_EQ(CheckHost(nullptr, "https://a.test").decision, DecisionAllow);
  EXPECT_EQ(TargetHost(nullptr), "");
  EXPECT_EQ(PolicyMode(nullptr), Mode::kOff);
  HostPolicy defaulted;
  EXPECT_EQ(PolicyMode(&defaulted), Mode::kOff);
  EXPECT_EQ(TargetHost(&defaulted), "");
  HostPolicy p = NewHostPolicy(Mode::kWarn, "https://x.test");
  EXPECT_EQ(TargetHost(&p), "x.test");
  EXPECT_EQ(PolicyMode(&p), Mode::kWarn);
  EXPECT_EQ(CheckHost(&p, "https://y.test").decision, DecisionWarn);
}

// The knowledge store's target text, and the scope's, which keeps "no
// target named" apart from a target written in a way that cannot be used:
// that one must never read as none.
TEST(NavScopeTargetURLFromAppContextTest, Table) {
  struct Case {
    std::string name;
    json::Value ctx;
    std::string want;
    std::string scope;  // ScopeTargetFromAppContext
  };
  const Case cases[] = {
      {"string", json::Value(json::Object{{"target_url", "https://x.test/"}}), "https://x.test/",
       "https://x.test/"},
      {"number", json::Value(json::Object{{"target_url", 5}}), "", "5"},
      {"object", json::Value(json::Object{{"target_url", json::Object{}}}), "", "{}"},
      {"empty", json::Value(json::Object{{"target_url", ""}}), "", "\"\""},
      {"null", json::Value(json::Object{{"target_url", json::Value()}}), "", "null"},
      {"missing", json::Value(json::Object{{"other", "https://x.test/"}}), "", ""},
      {"other case", json::Value(json::Object{{"Target_URL", "https://x.test/"}}), "", ""},
      {"null context", json::Value(), "", ""},
      {"array context", json::Value(json::Array{"https://x.test/"}), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetURLFromAppContext(c.ctx), c.want) << c.name;
    const std::string scope = ScopeTargetFromAppContext(c.ctx);
    EXPECT_EQ(scope, c.scope) << c.name;
    // Only a context that names no target gives a scope without one.
    EXPECT_EQ(NewHostPolicy(Mode::kEnforce, scope).Decides(), !c.scope.empty()) << c.name;
  }
}

}  // namespace
}  // namespace qv::navscope
