#include "proxy/base/redact.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RedactURLTest, MasksUserInfoAndSecretQueryValues) {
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
      {"http://h/cb?code=xyz&state=s&access_token=a1#token=frag",
       "http://h/cb?code=***&state=s&access_token=***#token=frag"},
      {"ws://h/p?token=&tok=kept&session_id=s1", "ws://h/p?token=***&tok=kept&session_id=s1"},
      // Unparseable text is redacted all the same.
      {"ws://us er:p%w@[bad/x?t=1", "ws://***@[bad/x?t=***"},
      // Nothing to hide.
      {"ws://127.0.0.1:8080/proxy/connect?session_id=a",
       "ws://127.0.0.1:8080/proxy/connect?session_id=a"},
      {"/relative/path?x=1", "/relative/path?x=1"},
      {"mailto:user@example.com", "mailto:user@example.com"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// What a log line keeps of the URLs inside any text: no user information
// and no query value, whatever the parameter's name.
TEST(RedactURLsInTextTest, StripsEveryURLInsideText) {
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
      {"(see http://h/?k=v) [ftp://u@h]", "(see http://h/?k=***) [ftp://***@h]"},
      {"<http://h/p?x=1#frag=2>", "<http://h/p?x=***#frag=2>"},
      // A "?" in the fragment is masked too: more is hidden, never less.
      {"http://h/p#a?b=c", "http://h/p#a?b=***"},
      // A request target on its own, as a server logs it.
      {"/session/s1?t=abc&x=1", "/session/s1?t=***&x=***"},
      // Nothing that looks like a URL is changed.
      {"plain text with a=b&c=d", "plain text with a=b&c=d"},
      {"/tmp/some/file", "/tmp/some/file"},
      {"a ://b?c=d", "a ://b?c=d"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLsInText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv
