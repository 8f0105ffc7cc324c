#include "proxy/lib/url/web.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace qv::url {
namespace {

// What the browser makes of a typed address or a redirect's Location:
// `want` is the URL it would load ("" = it cannot be read as the browser
// reads it, so it must be refused).
struct Case {
  std::string base;  // "" = an address typed on its own
  std::string text;
  std::string want;
};

std::string Read(const Case& c) {
  auto got = c.base.empty() ? ParseWeb(c.text) : ResolveWeb(c.base, c.text);
  if (c.base.empty()) {
    // The host-only reading refuses the same texts and finds the same host.
    auto host = ParseWebHost(c.text);
    EXPECT_EQ(host.has_value(), got.has_value()) << c.text;
    if (host && got) {
      EXPECT_EQ(host->scheme, got->scheme) << c.text;
      EXPECT_EQ(host->host, got->host) << c.text;
      EXPECT_EQ(host->port, got->port) << c.text;
    }
  }
  if (!got) {
    EXPECT_TRUE(Is(got.error(), kErrParse)) << got.error().message();
    return "";
  }
  // What the browser writes down reads back as the same URL.
  auto again = ParseWeb(got->Href());
  EXPECT_TRUE(again.has_value()) << got->Href();
  if (again) {
    EXPECT_EQ(again->Href(), got->Href());
  }
  return got->Href();
}

TEST(WebURLTest, AddressesReadAsTheBrowserReadsThem) {
  const Case cases[] = {
      // Encoded where the browser encodes: path, query, nothing else.
      {"", "http://127.0.0.1:8080/café", "http://127.0.0.1:8080/caf%C3%A9"},
      {"", "http://x.test/?m=café", "http://x.test/?m=caf%C3%A9"},
      {"", "http://x.test/?m=a b", "http://x.test/?m=a%20b"},
      {"", "http://x.test/a b|c^d{e}`\"<>\x01\x7f",
       "http://x.test/a%20b%7Cc%5Ed%7Be%7D%60%22%3C%3E%01%7F"},
      {"", "http://x.test/!$&'()*+,;=:@~[]%zz", "http://x.test/!$&'()*+,;=:@~[]%zz"},
      {"", "http://x.test/?'\"<>`{}|^\\ #f g", "http://x.test/?%27%22%3C%3E`{}|^\\%20#f%20g"},
      // Trimmed, tabs and line breaks dropped, case and default ports gone.
      {"", " \x01 http://x.test/a\tb\nc\r \x1f", "http://x.test/abc"},
      {"", "HTTP://X.Test:80/A", "http://x.test/A"},
      {"", "https://x.test:443", "https://x.test/"},
      {"", "http://x.test:08080", "http://x.test:8080/"},
      {"", "http://x.test:", "http://x.test/"},
      // Any slashes, either way round, after an http(s) scheme.
      {"", "http:\\\\x.test\\a\\b", "http://x.test/a/b"},
      {"", "http:x.test/admin", "http://x.test/admin"},
      {"", "https:///x.test/admin", "https://x.test/admin"},
      {"", "http:/admin/x", "http://admin/x"},
      // The authority ends at "\" too, and at the first "/", "?" or "#".
      {"", "http://evil.test\\@x.test/", "http://evil.test/@x.test/"},
      {"", "http://x.test#@evil.test/", "http://x.test/#@evil.test/"},
      {"", "http://x.test?next=/admin/x", "http://x.test/?next=/admin/x"},
      {"", "http://u:p@ss@x.test/", "http://u:p%40ss@x.test/"},
      {"", "http://@x.test/", "http://x.test/"},
      // Dot segments, plain and escaped.
      {"", "http://x.test/a/../b/./c", "http://x.test/b/c"},
      {"", "http://x.test/a/%2e%2E/b", "http://x.test/b"},
      {"", "http://x.test/a/.%2e", "http://x.test/"},
      {"", "http://x.test/a/.", "http://x.test/a/"},
      {"", "http://x.test/../../admin", "http://x.test/admin"},
      {"", "http://x.test/a%2fb/..", "http://x.test/"},
      // Hosts: lower case, escapes decoded, every IPv4 spelling the address.
      {"", "http://Ex%41mple.TEST/", "http://example.test/"},
      {"", "http://127.1/", "http://127.0.0.1/"},
      {"", "http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"", "http://0177.0.0.1/", "http://127.0.0.1/"},
      {"", "http://2130706433/", "http://127.0.0.1/"},
      {"", "http://127.0.0.%31./", "http://127.0.0.1/"},
      {"", "http://x.0x/", ""},
      {"", "http://0x/", "http://0.0.0.0/"},
      {"", "http://[0:0::1]:3000/", "http://[::1]:3000/"},
      {"", "http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"", "https://x.test./", "https://x.test./"},
      {"", "http://xn--mnchen-3ya.test/", "http://xn--mnchen-3ya.test/"},
      // International names as the browser sends them: mapped, then in
      // their ASCII form; what the mapping gives is read again as a host.
      {"", "http://bücher.localhost:3000/", "http://xn--bcher-kva.localhost:3000/"},
      {"", "http://exämple.test/", "http://xn--exmple-cua.test/"},
      {"", "http://ex%C3%A4mple.test/", "http://xn--exmple-cua.test/"},
      {"", "http://BÜCHER.test/", "http://xn--bcher-kva.test/"},
      {"", "http://\xEF\xBC\xA1pp.test/", "http://app.test/"},
      {"", "http://example\xE3\x80\x82test/", "http://example.test/"},
      {"", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},
      // Other schemes: only the scheme is read.
      {"", "JavaScript:alert(1)", "javascript:alert(1)"},
      {"", "localhost:3000", "localhost:3000"},
      {"", "about:blank", "about:blank"},
      // What the browser would refuse, or read in a way not done here.
      {"", "/login", ""},
      {"", "x.test/a", ""},
      {"", "http://", ""},
      {"", "http:///", ""},
      {"", "http://u@/x", ""},
      {"", "http://exa mple.test/", ""},
      {"", "http://a%2Fb/", ""},
      {"", "http://a%25b/", ""},
      {"", "http://x.test:99999/", ""},
      {"", "http://x.test:8a/", ""},
      {"", "http://[::1\0x]/admin"s, ""},
      {"", "http://[::ffff:127.0.0.1\0]/"s, ""},
      {"", "http://[\0::1]/"s, ""},
      {"", "http://x.te\0st/"s, ""},
      {"", "http://x.te%00st/", ""},
      {"",
       "http://a\xEF\xBC\x8F"
       "b.test/",
       ""},
      {"", "http://%ff.test/", ""},
      {"", "http://1.2.3.256/", ""},
      {"", "http://1.2.3.4.5/", ""},
      {"", "http://[::1/", ""},
      {"", "http://[::1%25eth0]/", ""},
      {"", "http://x.test/\xff", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c), c.want) << c.text;
}

TEST(WebURLTest, LocationsResolveAgainstTheURLThatAnswered) {
  const std::string base = "http://x.test:8080/a/b?q";
  const Case cases[] = {
      {base, "c", "http://x.test:8080/a/c"},
      {base, "", "http://x.test:8080/a/b?q"},
      {base, "?z", "http://x.test:8080/a/b?z"},
      {base, "#f", "http://x.test:8080/a/b?q#f"},
      {base, "/admin/x y", "http://x.test:8080/admin/x%20y"},
      {base, "/admin/x|y{}", "http://x.test:8080/admin/x%7Cy%7B%7D"},
      {base, "\\admin\\x", "http://x.test:8080/admin/x"},
      // The base's own scheme without "//" stays on the base's host.
      {base, "http:/admin/x", "http://x.test:8080/admin/x"},
      {base, "http:admin", "http://x.test:8080/a/admin"},
      {base, "http://other.test", "http://other.test/"},
      {base, "https:/admin", "https://admin/"},
      {base, "ht\ttp://other.test/x", "http://other.test/x"},
      {base, "//other.test/x", "http://other.test/x"},
      {base, "\\\\other.test\\x", "http://other.test/x"},
      {base, "/\\other.test/x", "http://other.test/x"},
      {base, "../../../admin", "http://x.test:8080/admin"},
      {base, "x/%2E%2E/admin", "http://x.test:8080/a/admin"},
      {base, "//other.test:99999/", ""},
      {"about:blank", "/admin", ""},
      {"data:text/html,x", "http:/admin", "http://admin/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c), c.want) << c.base << " + " << c.text;
}

TEST(WebURLTest, PartsOfAReadURL) {
  auto u = ParseWeb("http://U:P@[::1]:81/a/b?x=1#/admin");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->Read());
  EXPECT_EQ(u->username, "U");
  EXPECT_EQ(u->password, "P");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->HostName(), "::1");
  EXPECT_EQ(u->port, 81);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->RequestTarget(), "/a/b?x=1");
  EXPECT_EQ(u->fragment, "/admin");

  auto js = ParseWeb("javascript:alert(1)");
  ASSERT_TRUE(js.has_value());
  EXPECT_FALSE(js->Read());
  EXPECT_FALSE(js->has_host);
}

TEST(WebURLTest, SchemeAsTheBrowserSeesIt) {
  struct SchemeCase {
    std::string text;
    std::optional<std::string> want;
  };
  const SchemeCase cases[] = {
      {"HTTPS://x.test", "https"},
      {" \tja\nvascript:x", "javascript"},
      {"localhost:3000", "localhost"},
      {"/login", std::nullopt},
      {"example.com/path", std::nullopt},
      {"1http://x", std::nullopt},
      {"", std::nullopt},
  };
  for (const SchemeCase& c : cases) EXPECT_EQ(WebScheme(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qv::url
