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

}  // namespace
}  // namespace qv
