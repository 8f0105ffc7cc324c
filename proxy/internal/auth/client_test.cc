/*
 * Tests the sign-in Client against a loopback fake server that records each request and replays a
 * canned answer with a chosen status. The fixture points a Client at that server and fixes its
 * clock so expiry times are exact, and FormOf decodes the single request body sent to a path. The
 * cases cover how PostForm encodes and sends a form and turns failing answers into OAuth or plain
 * HTTP errors. They also check how RefreshToken keeps or replaces token fields and tells a dead
 * login from a retryable failure, and that no form goes to a cloud address the client refuses.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/base/query.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/testing/pageserver/page_server.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

// A loopback stand-in for the cloud's sign-in endpoints.
class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    // The trailing slashes check that NewClient trims them; the first test compares base_url with
    // Url("").
    client_ = NewClient(server_->Url("/") + "//");
    // A fixed clock makes expiry exact: an expires_in of 3600 must give now_ + 3600s.
    client_.now = [this] { return now_; };
  }

  // The form of the only request for `path`.
  Values FormOf(const std::string& path) {
    auto reqs = server_->RequestsFor(path);
    // Exactly one request is expected. With none, the check fails and an empty form is returned.
    EXPECT_EQ(reqs.size(), 1u) << path;
    if (reqs.empty()) return {};
    auto v = ParseQuery(reqs[0].body);
    EXPECT_TRUE(v.has_value());
    return v.value_or(Values{});
  }

  std::unique_ptr<pageserver::Server> server_;
  Client client_;
  SystemTime now_ = *ParseRFC3339("2026-05-01T10:00:00Z");
};

TEST_F(FakeCloudTest, PostFormSendsAnEncodedSortedFormAndReadsTheAnswer) {
  EXPECT_EQ(client_.base_url, server_->Url(""));
  server_->Json("/api/auth/proxy/token", R"({"ok":true})");
  json::Value out;
  Values form{{"zeta", {"a b"}}, {"alpha", {"x&y=z", "2"}}};
  auto st = client_.PostForm(Context::Background(), "/api/auth/proxy/token", form, &out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out.Find("ok")->as_bool(), true);
  auto reqs = server_->RequestsFor("/api/auth/proxy/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/proxy/token");
  // Keys come out sorted, alpha before zeta even though the form lists them the other way round.
  // Repeated values keep their order, & and = are percent-escaped, and a space becomes +.
  EXPECT_EQ(reqs[0].body, "alpha=x%26y%3Dz&alpha=2&zeta=a+b");
  // Header names are looked up in lowercase in the recorded request.
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers.at("accept"), "application/json");
}

TEST_F(FakeCloudTest, PostFormFailures) {
  struct Case {
    int status;
    std::string body;
    bool want_out;
    std::string text;
    std::optional<OAuthError> oauth;
  };
  // For an OAuth error the message is the code, followed by ": " and the description when there is
  // one. A body whose error is empty or not a string falls back to the HTTP form. In the 500 case
  // the quoted 512 bytes are 21 bytes of markup, with CR LF shown as \r\n, then 491 dots and an
  // ellipsis.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"expired"})", true,
       "invalid_grant: expired", OAuthError{"invalid_grant", "expired", 400}},
      {403, R"({"error":"access_denied"})", false, "access_denied",
       OAuthError{"access_denied", "", 403}},
      {502, "<html>bad gateway</html>", true, "HTTP 502: <html>bad gateway</html>", std::nullopt},
      // Quoted on one line, at most 512 bytes of it.
      {500, "<html>\r\n<h1>down</h1>" + std::string(600, '.'), true,
       "HTTP 500: <html>\\r\\n<h1>down</h1>" + std::string(512 - 21, '.') + "\u2026", std::nullopt},
      {400, R"({"error":""})", true, R"(HTTP 400: {"error":""})", std::nullopt},
      {401, R"({"error":7})", true, R"(HTTP 401: {"error":7})", std::nullopt},
      {200, "not json", true, "invalid JSON from /p: ", std::nullopt},
  };
  for (const Case& c : cases) {
    server_->Json("/p", c.body, c.status);
    json::Value out;
    auto st = client_.PostForm(Context::Background(), "/p", {}, c.want_out ? &out : nullptr);
    ASSERT_FALSE(st.has_value()) << c.body;
    // In general only the prefix is checked, since a JSON parse error adds its own text after
    // "invalid JSON from /p: "; OAuth cases must match in full below.
    EXPECT_TRUE(st.error().message().starts_with(c.text)) << st.error().message();
    if (c.oauth) {
      EXPECT_EQ(st.error().message(), c.text);
    }
    // Compares the decoded OAuthError, or its absence, including the HTTP status.
    EXPECT_EQ(AsOAuthError(st.error()), c.oauth) << c.body;
  }
  // Without a record to fill, a success body is not looked at.
  server_->Json("/p", "not json", 200);
  EXPECT_TRUE(client_.PostForm(Context::Background(), "/p", {}, nullptr).has_value());
}

TEST_F(FakeCloudTest, RefreshKeepsWhatTheAnswerDoesNotReplace) {
  Tokens old;
  old.access_token = "old-at";
  old.refresh_token = "old-rt";
  old.expires_at = now_ - 1h;
  old.refresh_expires_at = now_ + 720h;
  old.scopes = std::vector<std::string>{"agent:read", "tunnel"};
  old.account_id = "acc-1";
  old.user_email = "u@example.test";
  old.machine_label = "host-1";

  server_->Json("/api/auth/proxy/token", R"({"access_token":"new-at","expires_in":3600})");
  auto got = client_.RefreshToken(Context::Background(), old);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Only the access token and the expiry may change. An answer without refresh_token keeps old-rt,
  // and refresh_expires_at, scopes, account, email and label stay as they were.
  Tokens want = old;
  want.access_token = "new-at";
  want.expires_at = now_ + 3600s;
  EXPECT_EQ(*got, want);
  // The form holds exactly the client id, the grant type and the old refresh token.
  EXPECT_EQ(FormOf("/api/auth/proxy/token"), (Values{{"client_id", {"quorvalent-proxy"}},
                                                     {"grant_type", {"refresh_token"}},
                                                     {"refresh_token", {"old-rt"}}}));

  server_->Json("/api/auth/proxy/token",
                R"({"access_token":"a2","refresh_token":"r2","expires_in":60,"scope":"other"})");
  // old still holds old-rt; a refresh token in the answer replaces it.
  got = client_.RefreshToken(Context::Background(), old);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->refresh_token, "r2");
  EXPECT_EQ(got->scopes, old.scopes);  // the grant's scopes stay those of the login
}

TEST_F(FakeCloudTest, RefreshTellsADeadLoginFromARetryableFailure) {
  struct Case {
    int status;
    std::string body;
    bool relogin;
    std::string text;  // when not a re-login
  };
  // invalid_grant means a re-login at any status, and so does any 401 that carries an OAuth error
  // code. A 401 whose body has no error code stays an ordinary failure. So do other codes, server
  // errors, a 200 without access_token and an access_token of the wrong JSON type, each prefixed
  // with "refresh: ".
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"revoked"})", true, ""},
      {403, R"({"error":"invalid_grant"})", true, ""},
      {401, R"({"error":"whatever"})", true, ""},
      {401, "unauthorized", false, "refresh: HTTP 401: unauthorized"},
      {400, R"({"error":"invalid_request"})", false, "refresh: invalid_request"},
      {500, "oops", false, "refresh: HTTP 500: oops"},
      {200, "{}", false,
       "refresh: invalid token answer from /api/auth/proxy/token: no access_token"},
      {200, R"({"access_token":1})", false, "refresh: invalid JSON from /api/auth/proxy/token: "},
  };
  Tokens t;
  t.access_token = "at";
  t.refresh_token = "rt";
  for (const Case& c : cases) {
    server_->Json("/api/auth/proxy/token", c.body, c.status);
    auto got = client_.RefreshToken(Context::Background(), t);
    ASSERT_FALSE(got.has_value()) << c.body;
    if (c.relogin) {
      // A re-login is returned as the sentinel itself, not wrapped, so its message is fixed.
      EXPECT_EQ(got.error().sentinel(), &kErrReLoginRequired) << c.body;
      EXPECT_EQ(got.error().message(), "auth: re-login required (refresh token rejected)");
    } else {
      EXPECT_FALSE(Is(got.error(), kErrReLoginRequired)) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.text)) << got.error().message();
    }
  }
}

TEST_F(FakeCloudTest, ALoginWithoutRefreshTokenNeedsANewSignInAndSendsNothing) {
  server_->Json("/api/auth/proxy/token", R"({"access_token":"a2","expires_in":60})");
  Tokens t;
  t.access_token = "at";
  auto got = client_.RefreshToken(Context::Background(), t);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().sentinel(), &kErrReLoginRequired);
  // The empty refresh token is caught before any request is sent.
  EXPECT_TRUE(server_->RequestsFor("/api/auth/proxy/token").empty());
}

TEST(ClientTest, TransportFailuresAndCancellationAreOrdinaryRefreshFailures) {
  // The request is expected to fail in transport: the error starts with "refresh: Post" and is not
  // a re-login.
  Client c = NewClient(fmt::format("http://127.0.0.1:{}", pageserver::ClosedPort()));
  Tokens t;
  t.refresh_token = "rt";
  auto got = c.RefreshToken(Context::Background(), t);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("refresh: Post \"http://127.0.0.1:"))
      << got.error().message();
  EXPECT_FALSE(Is(got.error(), kErrReLoginRequired));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // With ctx already canceled, PostForm returns the context's own error. RefreshToken still
  // prefixes it with "refresh: ", and Is still finds kCanceled inside.
  got = c.RefreshToken(ctx, t);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().message();
  EXPECT_FALSE(Is(got.error(), kErrReLoginRequired));
  EXPECT_TRUE(got.error().message().starts_with("refresh: ")) << got.error().message();
}

// Every form carries a code, a verifier or a token: none goes out in the
// clear to another machine, nor to an address without a scheme.
TEST(ClientTest, RefusesToSendCredentialsInTheClear) {
  // One address has no scheme, and the other is plain http to a non-loopback host. PostForm's
  // address check refuses both before calling the transport, and the error quotes the address.
  for (const char* base : {"127.0.0.1:1", "http://api.example.test"}) {
    Tokens t;
    t.refresh_token = "rt";
    auto refreshed = NewClient(base).RefreshToken(Context::Background(), t);
    Status revoked = NewClient(base).RevokeToken(Context::Background(), "rt");
    ASSERT_FALSE(refreshed.has_value()) << base;
    ASSERT_FALSE(revoked.has_value()) << base;
    for (const Error& e : {refreshed.error(), revoked.error()}) {
      EXPECT_NE(e.message().find(fmt::format("cloud address \"{}\"", base)), std::string::npos)
          << e.message();
    }
  }
}

TEST_F(FakeCloudTest, RevokeSendsTheTokenEvenWhenEmpty) {
  server_->Json("/api/auth/proxy/revoke", "", 200);
  // An empty token is still posted, as "token=", with the keys in sorted order.
  ASSERT_TRUE(client_.RevokeToken(Context::Background(), "").has_value());
  EXPECT_EQ(server_->RequestsFor("/api/auth/proxy/revoke")[0].body,
            "client_id=quorvalent-proxy&token=&token_type_hint=refresh_token");
  server_->Json("/api/auth/proxy/revoke", R"({"error":"unsupported_token_type"})", 400);
  auto st = client_.RevokeToken(Context::Background(), "rt");
  ASSERT_FALSE(st.has_value());
  // An OAuth error with no description gives just its code as the message.
  EXPECT_EQ(st.error().message(), "unsupported_token_type");
}

}  // namespace
}  // namespace qv::auth
