/*
 * Tests for Parse, RemoveDotSegments and Resolve in qv::url. Parse gives a Result<URL> whose parts
 * are strings paired with has_* flags, so an absent part is told apart from an empty one, and
 * Text() must rebuild the input exactly. Parse is also run under each of four grammars, and every
 * refusal must carry kErrParse and a message. RemoveDotSegments works on raw path text, and
 * Resolve joins a parsed base and a parsed reference.
 */
#include "proxy/lib/url/url.h"

#include <gtest/gtest.h>

namespace qv::url {
namespace {

TEST(ParseTest, SplitsIntoPartsAndPutsThemBackUnchanged) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* authority;  // nullptr: none
    const char* host;
    // Per the cases, this is the host without IPv6 brackets and with percent escapes decoded:
    // "[::1]" gives "::1", and "caf%C3%A9.test" gives the raw UTF-8 bytes.
    const char* host_address;
    HostKind kind;
    const char* port;  // nullptr: none
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
  };
  const Case cases[] = {
      {"WSS://u:p@broker.example:8443/a/b?x=1&y#top", "WSS", "u:p@broker.example:8443",
       "broker.example", "broker.example", HostKind::kName, "8443", "/a/b", "x=1&y", "top"},
      {"http://[::1]:9/", "http", "[::1]:9", "[::1]", "::1", HostKind::kIPv6, "9", "/", nullptr,
       nullptr},
      {"http://127.0.0.1:/x?", "http", "127.0.0.1:", "127.0.0.1", "127.0.0.1", HostKind::kIPv4, "",
       "/x", "", nullptr},
      {"https://caf%C3%A9.test", "https", "caf%C3%A9.test", "caf%C3%A9.test", "caf\xC3\xA9.test",
       HostKind::kName, nullptr, "", nullptr, nullptr},
      {"ws:///proxy", "ws", "", "", "", HostKind::kNone, nullptr, "/proxy", nullptr, nullptr},
      {"about:blank", "about", nullptr, "", "", HostKind::kNone, nullptr, "blank", nullptr,
       nullptr},
      {"../a%20b?q#", "", nullptr, "", "", HostKind::kNone, nullptr, "../a%20b", "q", ""},
      {"//cdn.test", "", "cdn.test", "cdn.test", "cdn.test", HostKind::kName, nullptr, "", nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<URL> u = Parse(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_authority, c.authority != nullptr);
    EXPECT_EQ(u->authority, c.authority ? c.authority : "");
    // Userinfo is expected exactly when the text holds "@"; among these cases only the first does.
    EXPECT_EQ(u->has_userinfo, std::string_view(c.text).find('@') != std::string_view::npos);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->host_address, c.host_address);
    EXPECT_EQ(u->host_kind, c.kind);
    EXPECT_EQ(u->has_port, c.port != nullptr);
    EXPECT_EQ(u->port, c.port ? c.port : "");
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_query, c.query != nullptr);
    EXPECT_EQ(u->query, c.query ? c.query : "");
    EXPECT_EQ(u->has_fragment, c.fragment != nullptr);
    EXPECT_EQ(u->fragment, c.fragment ? c.fragment : "");
    // The round trip must be byte for byte, keeping the upper-case "WSS" and the empty port, query
    // and fragment markers.
    EXPECT_EQ(u->Text(), c.text);
  }
}

TEST(ParseTest, EachGrammarAcceptsItsOwnForms) {
  struct Case {
    const char* text;
    // One expected outcome per grammar, in the order the inner loop tries them.
    bool reference, uri, absolute, origin_form;
  };
  const Case cases[] = {
      {"https://x.test/a?b", true, true, true, false},
      {"https://x.test/#f", true, true, false, false},
      {"/relative/path", true, false, false, true},
      {"/api/x?a=1&b", true, false, false, true},
      {"/a#f", true, false, false, false},
      {"//x.test/y", true, false, false, true},     // a path whose first segment is empty
      {"localhost:3000", true, true, true, false},  // "localhost" is the scheme
      {"127.0.0.1:8080", false, false, false, false},
      {"https://x.test/a b", false, false, false, false},
      {"wss://[::1", false, false, false, false},
      {"", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every text is parsed under all four grammars, so a single case pins down which forms each
    // grammar accepts.
    for (auto [grammar, want] :
         {std::pair{Grammar::kReference, c.reference}, std::pair{Grammar::kURI, c.uri},
          std::pair{Grammar::kAbsoluteURI, c.absolute},
          std::pair{Grammar::kOriginForm, c.origin_form}}) {
      Result<URL> u = Parse(c.text, grammar);
      // The grammar is printed as an int so a failure shows which of the four disagreed.
      EXPECT_EQ(u.has_value(), want) << static_cast<int>(grammar);
      if (!u) {
        EXPECT_TRUE(Is(u.error(), kErrParse));
        EXPECT_FALSE(u.error().message().empty());
      }
    }
  }
  // Under kURI this text fails with the message "mismatch"; per the case table, it is refused
  // under all four grammars.
  EXPECT_EQ(Parse("127.0.0.1:8080", Grammar::kURI).error().message(), "mismatch");
}

// Per these cases, escaped dots such as "%2E%2E" stay as names, "\" is not a separator, and ".."
// at the root stops at "/" instead of climbing further.
TEST(RemoveDotSegmentsTest, ResolvesDotsWithoutDecoding) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"../x", "x"},
      {"/a//../x", "/a/x"},
      {"/a/.", "/a/"},
      {"/a/%2E%2E/x", "/a/%2E%2E/x"},
      {".", ""},
      {"/a/b...", "/a/b..."},
      {"", ""},
      // Every form of each rule, and the rules one after another.
      {"..", ""},
      {"/", "/"},
      {"/.", "/"},
      {"./", ""},
      {"../", ""},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/a/../../b", "/b"},
      {"a/..", "/"},
      {"a/../", "/"},
      {"../../a/b", "a/b"},
      {"./a/./b/.", "a/b/"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
      {"//a/../b", "//b"},
      {"/a/b/..", "/a/"},
      {"a", "a"},
      {"a/b/../../..", "/"},
      {".../a", ".../a"},
      {"/./././x", "/x"},
      {"/x/y/z/../../..", "/"},
      {"/x/..a/b", "/x/..a/b"},
      {"/a./b/../c", "/a./c"},
      {"//..//..", "/"},
      {"/a\\b/../c", "/c"},
      {"g;x=1/../y", "/y"},
      {"/a/b/c/../../../../", "/"},
      {"../a/../b/./c/..", "/b/"},
  };
  // The input is streamed so a failing line names its case.
  for (const Case& c : cases) EXPECT_EQ(RemoveDotSegments(c.in), c.want) << c.in;
}

// The normal and abnormal examples of resolving against one base.
TEST(ResolveTest, ReferenceResolutionExamples) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  // Every reference resolves against this single base, which has a path with ";p" in its last
  // segment and a query, so dropping the last segment and replacing the query can both be seen.
  Result<URL> base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const Case& c : cases) {
    Result<URL> ref = Parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    // Each reference is parsed on its own first. "g:h" and "http:g" carry a scheme and come out
    // unchanged, even though "http" is also the base's scheme.
    EXPECT_EQ(Resolve(*base, *ref).Text(), c.want) << c.ref;
  }
}

TEST(ResolveTest, HostPartsFollowTheAuthority) {
  // The base's host is a bracketed IPv6 address with a port, so the test can check that
  // host_address, host_kind and port are all taken from the base.
  Result<URL> base = Parse("https://[::1]:8443/app/");
  Result<URL> rel = Parse("x");
  Result<URL> other = Parse("//Other.test/y");
  ASSERT_TRUE(base && rel && other);
  URL t = Resolve(*base, *rel);
  EXPECT_EQ(t.host_address, "::1");
  EXPECT_EQ(t.host_kind, HostKind::kIPv6);
  EXPECT_EQ(t.port, "8443");
  // An empty base path still gets the root in front of a relative path.
  Result<URL> bare = Parse("https://x.test");
  ASSERT_TRUE(bare);
  EXPECT_EQ(Resolve(*bare, *rel).Text(), "https://x.test/x");
  // A reference with its own authority replaces the base's host. The base's port 8443 is dropped,
  // and the host keeps its case, "Other.test".
  t = Resolve(*base, *other);
  EXPECT_EQ(t.host_address, "Other.test");
  EXPECT_FALSE(t.has_port);
  EXPECT_EQ(t.Text(), "https://Other.test/y");
}

}  // namespace
}  // namespace qv::url
