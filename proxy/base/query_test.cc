#include "proxy/base/query.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    std::string in;
    const char* query;
    const char* path;
  } cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"$&+,/:;=?@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40", "$&+%2C%2F:%3B=%3F@"},
      {"%#\"<>", "%25%23%22%3C%3E", "%25%23%22%3C%3E"},
      {"é", "%C3%A9", "%C3%A9"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryUnescape(c.query).value_or("<error>"), c.in);
    EXPECT_EQ(PathUnescape(c.path).value_or("<error>"), c.in);
  }
}

TEST(UnescapeTest, PlusAndErrors) {
  EXPECT_EQ(QueryUnescape("a+b%2b%2F").value_or("<error>"), "a b+/");
  EXPECT_EQ(PathUnescape("a+b%2b").value_or("<error>"), "a+b+");
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"%", R"(invalid URL escape "%")"},         {"ab%4", R"(invalid URL escape "%4")"},
      {"%zz", R"(invalid URL escape "%zz")"},     {"x%4gyy", R"(invalid URL escape "%4g")"},
      {"%\xff", R"(invalid URL escape "%\xff")"},
  };
  for (const Case& c : cases) {
    Result<std::string> q = QueryUnescape(c.in);
    ASSERT_FALSE(q.has_value()) << c.in;
    EXPECT_EQ(q.error().message(), c.error);
    Result<std::string> p = PathUnescape(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(EncodeValuesTest, SortedKeysValuesInOrder) {
  EXPECT_EQ(EncodeValues({}), "");
  Values v{{"b", {"2", "1"}}, {"a b", {"x&y"}}, {"A", {""}}, {"c", {}}, {"é", {"=="}}};
  EXPECT_EQ(EncodeValues(v), "A=&a+b=x%26y&b=2&b=1&%C3%A9=%3D%3D");
}

TEST(ParseQueryTest, Pairs) {
  Result<Values> v = ParseQuery("a=1&b=2&a=3&&c&d=&e=x=y&f+g=h%20i&=z");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Values want{{"a", {"1", "3"}}, {"b", {"2"}},     {"c", {""}}, {"d", {""}},
                    {"e", {"x=y"}},    {"f g", {"h i"}}, {"", {"z"}}};
  EXPECT_EQ(*v, want);
  EXPECT_EQ(ParseQuery("")->size(), 0u);
}

TEST(ParseQueryTest, ErrorsKeepTheRest) {
  ParsedQuery p = ParseQueryAll("a=1&b=%zz&c=%&d=4");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->message(), R"(invalid URL escape "%zz")");  // the first one
  EXPECT_EQ(p.values, (Values{{"a", {"1"}}, {"d", {"4"}}}));
  EXPECT_FALSE(ParseQuery("a=1&b=%zz").has_value());

  // A semicolon error replaces an earlier escape error, as in Go.
  p = ParseQueryAll("x=%zz&a=1;b=2&c=3");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->message(), "invalid semicolon separator in query");
  EXPECT_EQ(p.values, (Values{{"c", {"3"}}}));
}

}  // namespace
}  // namespace qv
