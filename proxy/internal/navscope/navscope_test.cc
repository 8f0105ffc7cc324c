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
       {"http://[::1/", "http://exa mple.test/", "http://x.test:99999/", "https://äpp.test/"}) {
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
      {"https://app.example.com/", "https://äpp.example.com/", false},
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
  EXPECT_EQ(got.error->message(),
            "navigation blocked: host \"evil.example.org\" is outside the session's target scope "
            "\"app.example.com\" (nav_scope_mode=enforce — set it to warn or off in config.yaml "
            "to allow this)");
  EXPECT_EQ(
      NewHostPolicy(Mode::kEnforce, "https://x.test/").CheckHost("about:blank").error->message(),
      "navigation blocked: host \"\" is outside the session's target scope \"x.test\" "
      "(nav_scope_mode=enforce — set it to warn or off in config.yaml to allow this)");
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

TEST(NavScopeTargetURLFromAppContextTest, Table) {
  struct Case {
    std::string name;
    json::Value ctx;
    std::string want;
  };
  const Case cases[] = {
      {"string", json::Value(json::Object{{"target_url", "https://x.test/"}}), "https://x.test/"},
      {"number", json::Value(json::Object{{"target_url", 5}}), ""},
      {"object", json::Value(json::Object{{"target_url", json::Object{}}}), ""},
      {"missing", json::Value(json::Object{{"other", "https://x.test/"}}), ""},
      {"other case", json::Value(json::Object{{"Target_URL", "https://x.test/"}}), ""},
      {"null context", json::Value(), ""},
      {"array context", json::Value(json::Array{"https://x.test/"}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetURLFromAppContext(c.ctx), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::navscope
