#include "proxy/base/redact.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RedactURLTest, MasksUserInfoEveryQueryValueAndFragmentValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ws://user:pw@127.0.0.1:1/proxy/connect", "ws://***@127.0.0.1:1/proxy/connect"},
      {"wss://pw@broker.example/x", "wss://***@broker.example/x"},
      // The last "@" ends the user information; one in the path is not part of it.
      {"ws://a@b:c@h/p@q", "ws://***@h/p@q"},
      {"http://127.0.0.1:9100/?t=abcdef123456", "http://127.0.0.1:9100/?t=***"},
      // Every value, whatever its name: a signature is as secret as a token.
      {"http://h/cb?code=xyz&state=s&access_token=a1#token=frag",
       "http://h/cb?code=***&state=***&access_token=***#token=***"},
      {"wss://b.example/proxy/connect?token=tk&region=eu&sig=TSIG-1",
       "wss://b.example/proxy/connect?token=***&region=***&sig=***"},
      {"ws://h/p?token=&flag&session_id=s1", "ws://h/p?token=&flag&session_id=***"},
      // A fragment that names a place in the page is no value.
      {"http://h/docs#section-2", "http://h/docs#section-2"},
      {"http://h/#id_token=FRAG-1&state=x", "http://h/#id_token=***&state=***"},
      // Unparseable text is redacted all the same.
      {"ws://us er:p%w@[bad/x?t=1", "ws://***@[bad/x?t=***"},
      // Nothing to hide.
      {"ws://127.0.0.1:8080/proxy/connect", "ws://127.0.0.1:8080/proxy/connect"},
      {"/relative/path?x=1", "/relative/path?x=***"},
      {"mailto:user@example.com", "mailto:user@example.com"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// What a log line keeps of the URLs inside any text: no user information
// and no query or fragment value, whatever the parameter's name, however
// the URL is spelt and whatever it holds.
TEST(RedactTextTest, StripsEveryURLInsideText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:pw@127.0.0.1:1/login?access_token=a1&next=%2F&flag",
       "http://***@127.0.0.1:1/login?access_token=***&next=***&flag"},
      {R"(Get "https://h/x?q=secret": dial tcp: refused)",
       R"(Get "https://h/x?q=***": dial tcp: refused)"},
      {"two: ws://a:b@h/p and wss://h2/?t=z then", "two: ws://***@h/p and wss://h2/?t=*** then"},
      // Brackets, parentheses, quotes and "$" belong to the query.
      {"(see http://h/?k=v) [ftp://u@h]", "(see http://h/?k=*** [ftp://***@h]"},
      {"to http://127.0.0.2:5/api?filter[status]=open&token=S1 done",
       "to http://127.0.0.2:5/api?filter[status]=***&token=*** done"},
      {"to http://127.0.0.2:5/api?page[size]=10&token=S1",
       "to http://127.0.0.2:5/api?page[size]=***&token=***"},
      {"http://h/odata?$filter=(a%20eq%201)&access_token=S1",
       "http://h/odata?$filter=***&access_token=***"},
      {"http://h/x?q='a'&token=S1 x", "http://h/x?q=***&token=*** x"},
      // A blank inside a query as apps write it, and one that ends the URL.
      {"scope: http://h/search?q=red shoes&token=S1 (warn)",
       "scope: http://h/search?q=***&token=*** (warn)"},
      {"http://h/search?q=big red shoes&token=S1", "http://h/search?q=***&token=***"},
      {"http://h/?q=a failed: x=1&y=2", "http://h/?q=*** failed: x=1&y=2"},
      // Fragment values.
      {"<http://h/p?x=1#frag=2>", "<http://h/p?x=***#frag=***>"},
      {"http://h/cb#access_token=S1&state=s", "http://h/cb#access_token=***&state=***"},
      {"http://h/p#a?b=c", "http://h/p#a?b=***"},
      {"http://h/p#section", "http://h/p#section"},
      // Every spelling the browser reads as the same URL.
      {"go http:/alice:pw@127.0.0.1:5/", "go http:/***@127.0.0.1:5/"},
      {"go http:alice:pw@127.0.0.1:5/", "go http:***@127.0.0.1:5/"},
      {R"(go http:\\alice:pw@127.0.0.1:5/)", R"(go http:\\***@127.0.0.1:5/)"},
      {"go HTTP:///alice:pw@127.0.0.1:5/", "go HTTP:///***@127.0.0.1:5/"},
      {"go http:////alice:pw@127.0.0.1:5/", "go http:////***@127.0.0.1:5/"},
      {"go hT\ttp://ali\nce:pw@127.0.0.1:5/?t=a\tb", "go hT\ttp://***@127.0.0.1:5/?t=***"},
      // A URL inside another's path is read on its own.
      {"http://h/next/http://u:p@h2/", "http://h/next/http://***@h2/"},
      // A request target on its own, as a server logs it.
      {"/session/s1?t=abc&x=1#k=v", "/session/s1?t=***&x=***#k=***"},
      // Nothing that looks like a URL is changed.
      {"plain text with a=b&c=d", "plain text with a=b&c=d"},
      {"/tmp/some/file", "/tmp/some/file"},
      {"a ://b?c=d", "a ://b?c=d"},
      {"http: server closed the connection", "http: server closed the connection"},
      {"mailto:user@example.com at 12:30:45", "mailto:user@example.com at 12:30:45"},
      {"[::1]:8080 localhost:3000/x?y", "[::1]:8080 localhost:3000/x?y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

// Credentials that are no URL: authorization headers, bearer tokens and
// JSON members named like secrets, also escaped inside a quoted text.
TEST(RedactTextTest, MasksCredentialsAndSecretMembers) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"header Authorization: Bearer eyJhbGciOi.x-y_z", "header Authorization: Bearer ***"},
      {"authorization=Basic dXNlcjpwdw== sent", "authorization=Basic *** sent"},
      {"AUTHORIZATION: tok123", "AUTHORIZATION: ***"},
      {"sent bearer abc/def+g= to h", "sent bearer *** to h"},
      {R"({"Authorization": "Bearer T1"})", R"({"Authorization": "***"})"},
      {R"(body {"refresh_token": "R1", "user": "bob"})",
       R"(body {"refresh_token": "***", "user": "bob"})"},
      {R"({"client_secret":"S\"1","password":1234,"apiKey":true})",
       R"({"client_secret":"***","password":***,"apiKey":***})"},
      {R"(msg="{\"access_token\": \"A1\", \"n\": 1}")",
       R"(msg="{\"access_token\": \"***\", \"n\": 1}")"},
      {R"({"token_type": "Bearer", "expires_in": 3600})",
       R"({"token_type": "***", "expires_in": 3600})"},
      // "name=value" in prose, when the name is a secret's.
      {"upstream rejected refresh_token=R-79+x/y=88 as spent",
       "upstream rejected refresh_token=*** as spent"},
      {"retry with db_password=hunter22, client.secret='s 1' or api-key=\"k9\"",
       "retry with db_password=***, client.secret='***' or api-key=\"***\""},
      {"count=3 user=bob token_type", "count=3 user=bob token_type"},
      // Mentions without a credential stay.
      {"no authorization header", "no authorization header"},
      {R"({"user": "bob", "token"})", R"({"user": "bob", "token"})"},
      {"Bearer ***", "Bearer ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

// Scans that start at every colon may cover the same characters again and
// again; a text made that way is masked word by word instead of read, and
// none of its secrets survives. Texts as programs write them, however many
// URLs they hold, are read rule by rule.
TEST(RedactTextTest, TextsMadeToRescanAreMaskedWhole) {
  std::string rescan;
  for (int i = 0; i < 50000; ++i) rescan += "http:";
  rescan += " then http://u:S3cr1@127.0.0.2/?t=S3cr2 Bearer S3cr3 \"password\": \"S3cr4\" ok";
  const std::string masked = RedactText(rescan);
  EXPECT_EQ(masked.find("S3cr"), std::string::npos) << masked.substr(0, 200);
  EXPECT_TRUE(masked.ends_with(" then *** Bearer *** *** *** ok")) << masked.substr(0, 200);

  std::string lines;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    lines += fmt::format(
        R"({{"msg":"nav http://u:S3cr@127.0.0.2:{0}/a?q=red shoes&token=S3cr#k=S3cr","n":{0}}})"
        "\n",
        i);
    want +=
        fmt::format(R"({{"msg":"nav http://***@127.0.0.2:{0}/a?q=***&token=***#k=***","n":{0}}})"
                    "\n",
                    i);
  }
  EXPECT_EQ(RedactText(lines), want);
}

TEST(IsSecretNameTest, NamesThatHoldSecrets) {
  for (const char* name : {"password", "Passwd", "refresh_token", "CLIENT_SECRET", "apiKey",
                           "api-key", "Authorization", "credentials", "Set-Cookie"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"url", "user", "session_id", "key", "host", ""}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

}  // namespace
}  // namespace qv
