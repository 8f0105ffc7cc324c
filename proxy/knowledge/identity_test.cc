#include "proxy/knowledge/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::knowledge {
namespace {

struct CanonicalCase {
  std::string raw;
  std::string hint;
  std::optional<std::string> want;
};

TEST(CanonicalPageURLTest, Table) {
  const CanonicalCase cases[] = {
      // Scheme and host lower-cased, default port and trailing slash dropped,
      // the path keeps its case.
      {"HTTP://Example.COM:80/Users/", "", "http://example.com/Users"},
      {"https://example.com:443", "", "https://example.com/"},
      {"https://example.com:8443/a", "", "https://example.com:8443/a"},
      {"http://example.com:443/", "", "http://example.com:443/"},
      {"  https://h.test/x  ", "", "https://h.test/x"},
      {"https://user:pw@h.test/a", "", "https://h.test/a"},
      {"https://h.test///", "", "https://h.test/"},
      // The path is written decoded.
      {"https://h.test/a%20b/%7Euser", "", "https://h.test/a b/~user"},
      // Relative references resolve against the hint (dot segments removed).
      {"/users/5?b=2&a=1&a=0#top", "https://app.test", "https://app.test/users/5?a=1&a=0&b=2#top"},
      {"../b", "https://h.test/a/c/d", "https://h.test/a/b"},
      {"//other.test/x", "https://h.test/", "https://other.test/x"},
      {"/users/5", "", std::nullopt},
      {"/users/5", "  ", std::nullopt},
      {"/users/5", "/base", std::nullopt},
      {"/users/5", "mailto:x@y", std::nullopt},
      {"", "https://h.test", std::nullopt},
      {"   ", "https://h.test", std::nullopt},
      {"http://bad host/", "", std::nullopt},
      {"https://h.test/%zz", "", std::nullopt},
      // Queries: sorted keys, values in order, form encoding.
      {"https://h.test/p?&&&", "", "https://h.test/p"},
      {"https://h.test/p?", "", "https://h.test/p"},
      {"https://h.test/p?k", "", "https://h.test/p?k="},
      {"https://h.test/?a=1;b=2&c=3", "", "https://h.test/?c=3"},
      {"https://h.test/?q=a+b&z=%41&bad=%zz", "", "https://h.test/?q=a+b&z=A"},
      {"https://h.test/?b=%2F&a=x%20y", "", "https://h.test/?a=x+y&b=%2F"},
      // The fragment as written; an empty one is dropped.
      {"https://h.test/#a%20b", "", "https://h.test/#a%20b"},
      {"https://h.test/a#", "", "https://h.test/a"},
      // IP literals keep their brackets (the identity key stays readable and
      // distinct from a host name).
      {"http://[::1]:8080/x/", "", "http://[::1]:8080/x"},
      {"http://[2001:DB8::1]/", "", "http://[2001:db8::1]/"},
      {"/x", "http://[::1]:3000", "http://[::1]:3000/x"},
      {"http://127.0.0.1:80/a", "", "http://127.0.0.1/a"},
      // Characters browsers leave unescaped in paths and queries still give
      // a canonical form; the decoded path and re-encoded query hide them.
      {"https://h.test/a b/{id}|x", "", "https://h.test/a b/{id}|x"},
      {"https://h.test/caf\u00e9", "", "https://h.test/caf\u00e9"},
      {"https://B\u00dcCHER.test/x", "", "https://b\u00fccher.test/x"},
      {"https://h.test/?q={a|b}", "", "https://h.test/?q=%7Ba%7Cb%7D"},
      {"https://h.test/#x|y", "", "https://h.test/#x%7Cy"},
      {"https://h.test/#it's[1]", "", "https://h.test/#it's[1]"},
      {"https://h.test/#%zz", "", std::nullopt},
      {"https://h.test/a\tb", "", std::nullopt},
      // Reference resolution (RFC 3986): above the root, query-only and
      // fragment-only references.
      {"../../../g", "https://h.test/a/b", "https://h.test/g"},
      {"?x=1", "https://h.test/p?y=2", "https://h.test/p?x=1"},
      {"#f", "https://h.test/p?y=2#old", "https://h.test/p?y=2#f"},
      {"c", "https://h.test", "https://h.test/c"},
  };
  for (const CanonicalCase& c : cases) {
    EXPECT_EQ(CanonicalPageURL(c.raw, c.hint), c.want) << c.raw << " with hint " << c.hint;
  }
}

TEST(NormalizeURLPathTest, Table) {
  std::string seventy;
  std::string sixty_four = "";
  for (int i = 0; i < 70; ++i) {
    seventy += "/s" + std::to_string(i);
    if (i < 64) sixty_four += "/s" + std::to_string(i);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.test/Users/42/Edit/index.html?tab=1", "/users/{id}/edit"},
      {"/items/123E4567-E89B-12D3-A456-426614174000", "/items/{id}"},
      {"/items/123e4567-e89b-12d3-a456-426614174000/x", "/items/{id}/x"},
      {"/items/123e4567-e89b-12d3-a456-42661417400", "/items/123e4567-e89b-12d3-a456-42661417400"},
      {"/a/12a", "/a/12a"},
      {"", "/"},
      {"   ", "/"},
      {"https://h.test", "/"},
      {"https://h.test#/settings", "/#/settings"},
      // A route in the fragment is a route of its own; ids in it fold too.
      {"https://h.test/app/#/Orders/12?tab=2", "/app#/orders/{id}"},
      {"https://h.test/#!/orders/123e4567-e89b-12d3-a456-426614174000/", "/#!/orders/{id}"},
      {"https://wiki.test/#Known%20Issue", "/#known issue"},
      {"https://wiki.test/#Known Issue", "/#known issue"},
      {"/editor#flow/tab1", "/editor#flow/tab1"},
      {"/editor#", "/editor"},
      {"/editor#/", "/editor"},
      {"https://h.test?next=/a/b", "/a/b"},
      {"/docs/Default.HTM", "/docs"},
      {"/index.html", "/"},
      {"/index.html/x", "/index.html/x"},
      {"//a//b/", "/a/b"},
      {"/x#frag/y", "/x#frag/y"},
      {"orders/7", "/orders/{id}"},
      {seventy, sixty_four},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeURLPath(in), want) << in;
  // Only the first 2048 bytes count.
  std::string long_path = "/" + std::string(2047, 'a') + "/tail";
  EXPECT_EQ(NormalizeURLPath(long_path), "/" + std::string(2047, 'a'));
}

TEST(IsUUIDLikeTest, Layout) {
  EXPECT_TRUE(IsUUIDLike("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(IsUUIDLike("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  EXPECT_FALSE(IsUUIDLike("123e4567e89b-12d3-a456-4266141740000"));
  EXPECT_FALSE(IsUUIDLike("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(IsUUIDLike(""));
}

TEST(TargetURLTest, NormalizeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"  https://h.test/a/b/?q=1  ", "/a/b"},
      {"https://h.test", ""},
      {"https://h.test/a%20b", "/a b"},
      {"https://bad host/a", ""},
      {"a/b", ""},
      {"////", "/"},
      {"/", "/"},
      {"/x?y#z", "/x#z"},
      {"/x#y?z", "/x#y?z"},
      {"/x#", "/x"},
      // The fragment is written as the page's canonical URL writes it.
      {"https://wiki.test/#Known%20Issue", "/#Known%20Issue"},
      {"https://wiki.test/#Known Issue", "/#Known%20Issue"},
      {"/#%24%3A%2FControlPanel", "/#%24%3A%2FControlPanel"},
      {"https://h.test/app/?x=1#/orders/12", "/app#/orders/12"},
      {"https://h.test/#%zz", ""},
      {"", ""},
      {"?a", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeTargetURL(in), want) << in;
}

TEST(TargetURLTest, ExtractFromReasonTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"check /settings and /settings/ again", "/settings"},
      {"/settings and /profile", ""},
      {"no path here", ""},
      {"a/b/c", ""},
      {"go to / then", ""},
      {"a//b", "/b"},
      {"open /Orders/{id}/edit.", "/Orders/{id}/edit."},
      // ":" is no path character: a full URL yields its "//host/path".
      {"see https://h.test/a/b for details", "//h.test/a/b"},
      // A route after the path belongs to it; the full stop does not.
      {"the tiddler /#Release%20Notes.", "/#Release%20Notes"},
      {"open /#/settings, then /#/settings again", "/#/settings"},
      {"/#/settings and /#/profile", ""},
      {"the editor at /editor#flow/tab1 (second tab)", "/editor#flow/tab1"},
      {"a heading # alone", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractTargetURLFromReason(in), want) << in;
  // Only the first 4096 bytes are scanned.
  std::string reason = std::string(4096, 'x') + " /late";
  EXPECT_EQ(ExtractTargetURLFromReason(reason), "");
  EXPECT_EQ(ExtractTargetURLFromReason("/early " + std::string(5000, 'x') + " /late"), "/early");
}

TEST(TargetURLTest, ResolvePrefersTheGivenTarget) {
  EXPECT_EQ(ResolveTargetURL(" /a/ ", "about /b"), "/a");
  EXPECT_EQ(ResolveTargetURL("not-a-path", "about /b"), "/b");
  EXPECT_EQ(ResolveTargetURL("", "about /b and /c"), "");
}

TEST(IntInClauseTest, EmptyMatchesNothing) {
  auto [empty, none] = IntInClause({});
  EXPECT_EQ(empty, "NULL");
  EXPECT_TRUE(none.empty());
  auto [three, ids] = IntInClause({4, 2, 9});
  EXPECT_EQ(three, "?,?,?");
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 2, 9}));
}

}  // namespace
}  // namespace qv::knowledge
