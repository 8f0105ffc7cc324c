#include "proxy/lib/httpclient/httpclient.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

#include "proxy/base/env.h"
#include "proxy/base/redact.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::httpclient {
namespace {

using std::chrono::milliseconds;

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  std::unique_ptr<pageserver::Server> server_;
  std::shared_ptr<Client> client_ = NewCurlClient(milliseconds(5000));
};

TEST_F(HTTPClientTest, SendsTheRequestAsGivenAndReadsEveryAnswer) {
  server_->Handle("/api/x", [](const pageserver::Request& r) {
    pageserver::Reply reply;
    reply.status = r.method == "POST" ? 201 : 404;
    reply.content_type = "application/json";
    reply.body = r.method + " " + r.target + " " + r.body + " " + r.headers.at("authorization");
    reply.headers.push_back({"X-Answer", "  yes  "});
    return reply;
  });
  Request post{.method = "POST",
               .url = server_->Url("/api/x?q=1"),
               .headers = {{"Authorization", "Bearer t"},
                           {"Content-Type", "application/x-www-form-urlencoded"}},
               .body = "a=1&b=2"};
  auto r = client_->Do(Context::Background(), post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST /api/x?q=1 a=1&b=2 Bearer t");
  EXPECT_EQ(r->Header("x-answer"), "yes");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r->Header("missing"), "");

  // A body without a type of the caller's goes out without one.
  server_->Handle("/type", [](const pageserver::Request& r) {
    auto it = r.headers.find("content-type");
    return pageserver::Reply{.body = it == r.headers.end() ? "<none>" : it->second};
  });
  auto untyped = client_->Do(Context::Background(),
                             Request{.method = "POST", .url = server_->Url("/type"), .body = "{}"});
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ(untyped->body, "<none>");

  Request get{.url = server_->Url("/api/x"), .headers = {{"Authorization", "k"}}};
  auto g = client_->Do(Context::Background(), get);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->status, 404);  // a status is an answer, never an error
  EXPECT_EQ(g->body, "GET /api/x  k");
}

TEST_F(HTTPClientTest, RedirectsAndBodyLimits) {
  server_->Redirect("/old", "/new");
  server_->Json("/new", R"({"ok":true})");
  auto followed = client_->Do(Context::Background(), Request{.url = server_->Url("/old")});
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, R"({"ok":true})");
  EXPECT_EQ(followed->Header("location"), "");  // headers of the last answer only

  auto kept = client_->Do(Context::Background(),
                          Request{.url = server_->Url("/old"), .follow_redirects = false});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 302);

  server_->Html("/big", std::string(10000, 'x'));
  auto big =
      client_->Do(Context::Background(), Request{.url = server_->Url("/big"), .max_body = 100});
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("HTTP 200 answer larger than 100 bytes"), std::string::npos)
      << big.error().message();

  std::string streamed;
  auto sink = client_->Do(
      Context::Background(),
      Request{.url = server_->Url("/big"), .max_body = 100, .on_body = [&](std::string_view chunk) {
                streamed.append(chunk);
                return true;
              }});
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(streamed.size(), 10000u);
  EXPECT_TRUE(sink->body.empty());
}

TEST_F(HTTPClientTest, FailuresSayWhichRequestFailed) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort()) + "/x";
  auto r = client_->Do(Context::Background(), Request{.method = "POST", .url = refused});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Post \"" + refused + "\": ", 0), 0u) << r.error().message();

  // The failure is named without the secrets the address carries.
  const std::string port = std::to_string(pageserver::ClosedPort());
  auto secret =
      client_->Do(Context::Background(),
                  Request{.url = "http://me:hunter2@127.0.0.1:" + port + "/x?token=abc123&page=2"});
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message().rfind(
                "Get \"http://***@127.0.0.1:" + port + "/x?token=***&page=***\": ", 0),
            0u)
      << secret.error().message();

  server_->Slow("/slow", "late", milliseconds(3000));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    server_->WaitForRequest("/slow", milliseconds(2000));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto c = client_->Do(ctx, Request{.url = server_->Url("/slow")});
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), kCanceled)) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(milliseconds(2500)));

  auto timed = client_->Do(Context::Background(),
                           Request{.url = server_->Url("/slow"), .timeout = milliseconds(200)});
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), kDeadlineExceeded)) << timed.error().message();
}

TEST(CloudURLTest, CredentialsGoOnlyOverTLSOrToThisMachine) {
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://api.example.test", nullptr},
      {"HTTPS://api.example.test:8443/base/", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.9.8.7", nullptr},
      {"http://localhost:1/x", nullptr},
      {"http://[::1]:9/", nullptr},
      {"http://user@127.0.0.1:5", nullptr},
      {"127.0.0.1:8080", "has no scheme"},
      {"api.example.test", "has no scheme"},
      {"http://api.example.test", "would send credentials unencrypted"},
      {"http://127.0.0.1.evil.test", "would send credentials unencrypted"},
      {"http://localhost@evil.test/", "would send credentials unencrypted"},
      {"http://1270.0.0.1", "would send credentials unencrypted"},
      {"ftp://api.example.test", "has the unsupported scheme \"ftp\""},
      {"https://", "names no host"},
      {"https://api.example.test/a b", "contains a blank or control character"},
      {"http://me:hunter2@api.example.test/?code=abc", "would send credentials unencrypted"},
  };
  for (const Case& c : cases) {
    Status st = CheckCloudURL(c.url);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_EQ(st.error().message(),
              fmt::format("cloud address \"{}\" {}: write it with https:// (http:// only for a "
                          "loopback host)",
                          QuoteBody(RedactURL(c.url)), c.refusal));
    EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(QuoteBodyTest, BoundedEscapedAndCutAtACharacter) {
  EXPECT_EQ(QuoteBody("<html><body>Oops</body></html>"), "<html><body>Oops</body></html>");
  EXPECT_EQ(QuoteBody("a\nb\r\tc\x1b[31m\x7f"), "a\\nb\\r\\tc\\x1b[31m\\x7f");
  EXPECT_EQ(QuoteBody("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(QuoteBody(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(QuoteBody(std::string(50 << 20, 'x')), std::string(512, 'x') + "\u2026");
  // A two-byte character across the 512th byte is left out whole.
  std::string split = std::string(511, 'x') + "\xC3\xA9";
  EXPECT_EQ(QuoteBody(split), std::string(511, 'x') + "\u2026");
}

TEST(MethodTitleTest, GoSpelling) {
  EXPECT_EQ(MethodTitle("GET"), "Get");
  EXPECT_EQ(MethodTitle("post"), "Post");
  EXPECT_EQ(MethodTitle(""), "");
}

}  // namespace
}  // namespace qv::httpclient
