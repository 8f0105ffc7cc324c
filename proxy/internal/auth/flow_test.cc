/*
 * Exercises both sign-in flows against a local page server that plays the cloud. The device tests
 * give DeviceConfig a fake clock and a sleep hook that only records each wait and advances that
 * clock, so a whole polling run takes no real time. The browser tests replace open_browser with a
 * closure that reads the authorize address, takes the loopback port from its redirect_uri and
 * sends scripted callback requests to the listener, keeping each reply page. Sequence scripts a
 * run of answers for one path, and the browser cases also check that the listener is closed
 * afterwards.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/query.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// The cloud paths the flows use; the server records requests by path, so tests count polls and
// exchanges with these.
constexpr char kDeviceCode[] = "/api/auth/proxy/device/code";
constexpr char kDeviceToken[] = "/api/auth/proxy/device/token";
constexpr char kToken[] = "/api/auth/proxy/token";

// Reports whether anything on the loopback address accepts a TCP connection on port; after a login
// it must be false, showing the listener was closed.
bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class FlowTest : public ::testing::Test {
 protected:
  // Each test starts with its own server and a client aimed at its root, so recorded requests
  // never carry over between tests.
  void SetUp() override {
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    client_ = NewClient(server_->Url(""));
  }

  // Answers `path` with `answers` in turn, repeating the last one.
  void Sequence(const std::string& path, std::vector<std::pair<int, std::string>> answers) {
    // The counter sits in shared state captured by the handler, so it lives on after Sequence
    // returns; the mutex serializes its increments across requests.
    auto state = std::make_shared<std::pair<std::mutex, size_t>>();
    server_->Handle(path, [answers, state](const pageserver::Request&) {
      std::lock_guard<std::mutex> lock(state->first);
      // The index is clamped to the last answer: with four answers, the fifth and later requests
      // get the fourth again.
      const auto& [status, body] = answers[std::min(state->second++, answers.size() - 1)];
      pageserver::Reply r;
      r.status = status;
      r.content_type = "application/json";
      r.body = body;
      return r;
    });
  }

  std::unique_ptr<pageserver::Server> server_;
  Client client_;
  // A real HTTP client with a 5-second timeout, used to play the browser against the loopback
  // listener.
  std::shared_ptr<httpclient::Client> http_ = httpclient::NewCurlClient(5000ms);
};

// ---- Device flow -----------------------------------------------------------

class DeviceFlowTest : public FlowTest {
 protected:
  // The sleep hook waits for nothing: it records the wait in whole seconds and moves now_ forward,
  // so the flow's deadline and expiry follow fake time.
  DeviceConfig Config() {
    DeviceConfig c;
    c.client = client_;
    c.client_id = "quorvalent-proxy";
    c.scopes = LoginScopes();
    c.machine_label = "host-1";
    c.now = [this] { return now_; };
    c.sleep = [this](const Context&, std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<seconds>(d));
      now_ += d;
      return Ok();
    };
    c.out = &out_;
    return c;
  }

  // A fixed start time makes expiries exact; now_ is never reset, so later cases in one test go on
  // from where earlier ones left it.
  const SystemTime start_ = *ParseRFC3339("2026-05-01T10:00:00Z");
  SystemTime now_ = start_;
  std::vector<seconds> waits_;
  std::ostringstream out_;
};

TEST_F(DeviceFlowTest, PromptsPollsThroughPendingAndSlowDownAndReturnsTheLogin) {
  server_->Json(kDeviceCode,
                R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":"https://x/d",)"
                R"("verification_uri_complete":"https://x/d?c=ABCD-EFGH","expires_in":600})");
  Sequence(kDeviceToken, {{400, R"({"error":"authorization_pending"})"},
                          {400, R"({"error":"slow_down"})"},
                          {400, R"({"error":"slow_down"})"},
                          {200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,)"
                                R"("scope":"agent:read tunnel"})"}});
  // Trace: wait 5, pending; wait 5, slow_down raises it to 10; wait 10, slow_down raises it to 15;
  // wait 15, success. The waits add up to 35 s, the fake time of the successful poll.
  auto got = Config().Login(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // No interval in the answer: five seconds, then five more per slow_down.
  EXPECT_EQ(waits_, (std::vector<seconds>{5s, 5s, 10s, 15s}));
  EXPECT_EQ(got->access_token, "at");
  EXPECT_EQ(got->refresh_token, "rt");
  // The token lifetime counts from that poll: start plus 35 s plus the answer's 3600 s.
  EXPECT_EQ(got->expires_at, start_ + 35s + 3600s);
  EXPECT_EQ(got->scopes, (std::vector<std::string>{"agent:read", "tunnel"}));
  EXPECT_EQ(got->machine_label, "host-1");
  // An answer without a refresh lifetime leaves the refresh expiry at the zero time.
  EXPECT_EQ(got->refresh_expires_at, SystemTime{});
  EXPECT_EQ(out_.str(),
            "\nOpen https://x/d and enter code: ABCD-EFGH\n"
            "Or open directly: https://x/d?c=ABCD-EFGH\n"
            "Waiting for approval (expires in 600 s)\u2026\n\n");

  auto code_reqs = server_->RequestsFor(kDeviceCode);
  ASSERT_EQ(code_reqs.size(), 1u);
  // The form goes out with its keys in sorted order, not the order they were added, and the scopes
  // joined by spaces that are escaped as +.
  EXPECT_EQ(code_reqs[0].body,
            "client_id=quorvalent-proxy&machine_label=host-1&"
            "scope=agent%3Aread+agent%3Awrite+agent%3Aresolve+tunnel");
  auto polls = server_->RequestsFor(kDeviceToken);
  // Four polls: one per scripted answer, the last being the success.
  ASSERT_EQ(polls.size(), 4u);
  // Each poll names the device grant, as a standard token endpoint requires.
  for (const auto& p : polls) {
    EXPECT_EQ(p.body,
              "client_id=quorvalent-proxy&device_code=dc-1&"
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  }
}

TEST_F(DeviceFlowTest, WaitBetweenPolls) {
  struct Case {
    std::string interval;  // the member as the server writes it, or ""
    int slow_downs;
    std::vector<seconds> want;
  };
  // Each case gives the server's interval, the number of slow_downs before success, and the waits
  // expected: 0 and -3 fall back to 5; 7 plus one slow_down is 12; 58 plus 5 is capped at 60; 90
  // is used once, then capped to 60; 55 stays at 60 once it gets there.
  const std::vector<Case> cases = {
      {R"("interval":0,)", 0, {5s}},        {R"("interval":-3,)", 0, {5s}},
      {R"("interval":7,)", 1, {7s, 12s}},   {R"("interval":58,)", 1, {58s, 60s}},
      {R"("interval":90,)", 1, {90s, 60s}}, {R"("interval":55,)", 3, {55s, 60s, 60s, 60s}},
  };
  for (const Case& c : cases) {
    waits_.clear();
    // Each case registers its own device-code answer; the large expires_in keeps the deadline out
    // of reach.
    server_->Json(kDeviceCode, R"({"device_code":"d","user_code":"u","verification_uri":"v",)" +
                                   c.interval + R"("expires_in":100000})");
    // slow_downs copies of the slow_down answer, then one success.
    std::vector<std::pair<int, std::string>> answers(c.slow_downs,
                                                     {400, R"({"error":"slow_down"})"});
    answers.push_back({200, R"({"access_token":"at"})"});
    Sequence(kDeviceToken, answers);
    auto got = Config().Login(Context::Background());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(waits_, c.want) << c.interval;
    // No expires_in: the default lifetime from the poll that succeeded.
    EXPECT_EQ(got->expires_at, now_ + kDefaultLifetime) << c.interval;
  }
  // Without a complete address the second prompt line is left out.
  EXPECT_EQ(out_.str().find("Or open directly"), std::string::npos);
}

TEST_F(DeviceFlowTest, EndsOnRefusalExpiryAndOtherFailures) {
  struct Case {
    std::string device_code;  // answer of the device-code endpoint
    std::vector<std::pair<int, std::string>> polls;
    // Null where only the message is checked, as for an OAuth error other than the two the flow
    // maps.
    const Sentinel* sentinel;  // the error is this sentinel itself
    std::string text;
    // How many polls reach the server before the flow ends.
    size_t want_polls;
  };
  const std::string start = R"({"device_code":"d","user_code":"u","verification_uri":"v",)"
                            R"("interval":5,"expires_in":)";
  // A refusal and an expiry answer become the sentinels, with the server's description dropped;
  // other OAuth errors and HTTP failures keep their text. The last case has no expires_in and ends
  // like a lifetime of 0.
  const std::vector<Case> cases = {
      {start + "60}",
       {{400, R"({"error":"access_denied"})"}},
       &kErrAccessDenied,
       "access_denied",
       1},
      {start + "60}",
       {{400, R"({"error":"expired_token","error_description":"gone"})"}},
       &kErrExpiredToken,
       "expired_token",
       1},
      {start + "60}",
       {{400, R"({"error":"invalid_client","error_description":"who"})"}},
       nullptr,
       "invalid_client: who",
       1},
      {start + "60}", {{503, "busy"}}, nullptr, "HTTP 503: busy", 1},
      // The local deadline: polls at 5, 10 and 15 seconds, then 15 >= 12.
      {start + "12}",
       {{400, R"({"error":"authorization_pending"})"}},
       &kErrExpiredToken,
       "expired_token",
       3},
      // No lifetime at all: expired before the first poll.
      {start + "0}", {{200, R"({"access_token":"at"})"}}, &kErrExpiredToken, "expired_token", 0},
      {R"({"device_code":"d","interval":5})",
       {{200, R"({"access_token":"at"})"}},
       &kErrExpiredToken,
       "expired_token",
       0},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, with a client aimed at it, so the poll count starts at zero.
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    client_ = NewClient(server_->Url(""));
    server_->Json(kDeviceCode, c.device_code);
    Sequence(kDeviceToken, c.polls);
    auto got = Config().Login(Context::Background());
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.text);
    if (c.sentinel) {
      EXPECT_EQ(got.error().sentinel(), c.sentinel) << c.text;
    }
    EXPECT_EQ(server_->RequestsFor(kDeviceToken).size(), c.want_polls) << c.text;
  }
}

TEST_F(DeviceFlowTest, DeviceCodeFailureAndCancellationAreReturnedUnchanged) {
  // A failure of the device-code request keeps its OAuth details, including the HTTP status 400.
  server_->Json(kDeviceCode, R"({"error":"invalid_scope","error_description":"no"})", 400);
  auto got = Config().Login(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(AsOAuthError(got.error()), (OAuthError{"invalid_scope", "no", 400}));
  EXPECT_TRUE(out_.str().empty()) << "no prompt without a code";

  server_->Json(kDeviceCode, R"({"device_code":"d","user_code":"u","expires_in":600})");
  DeviceConfig c = Config();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The user gives up (Ctrl-C) while the real wait runs.
  c.sleep = [cancel](const Context& sleep_ctx, std::chrono::nanoseconds d) {
    // Cancelling first makes the real ContextSleep return at once with the context's error, so no
    // poll is ever sent.
    cancel();
    return ContextSleep(sleep_ctx, d);
  };
  got = c.Login(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(Is(got.error(), kCanceled));
  EXPECT_TRUE(server_->RequestsFor(kDeviceToken).empty());
}

TEST(ContextSleepTest, WaitsOrEndsWithTheContext) {
  EXPECT_TRUE(ContextSleep(Context::Background(), 1ms).has_value());
  // A 20 ms timeout against a 30 s sleep: the sleep must end early with kDeadlineExceeded, well
  // inside the loose Scaled bound.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto begun = std::chrono::steady_clock::now();
  auto st = ContextSleep(ctx, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, Scaled(5s));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  cancel();
}

// ---- Browser flow ----------------------------------------------------------

class PKCEFlowTest : public FlowTest {
 protected:
  // Plays the user's browser: records the authorize URL, then asks the
  // loopback listener for each of `callbacks` (query texts, "{state}" replaced
  // with the state sent) and keeps the answers.
  PKCEConfig Config(std::vector<std::string> callbacks, std::string label = "host-1") {
    PKCEConfig c;
    c.client = client_;
    c.client_id = "quorvalent-proxy";
    c.scopes = LoginScopes();
    c.machine_label = std::move(label);
    c.open_browser = [this, callbacks](const std::string& url) -> Status {
      authorize_url_ = url;
      auto q = ParseQuery(url.substr(url.find('?') + 1));
      if (!q) return Err(q.error());
      query_ = *q;
      redirect_ = query_["redirect_uri"].at(0);
      // std::stoi reads the port digits and stops at the slash of /callback.
      port_ = std::stoi(redirect_.substr(std::string("http://127.0.0.1:").size()));
      for (std::string cb : callbacks) {
        if (size_t at = cb.find("{state}"); at != std::string::npos) {
          // 7 is the length of {state}; the real state is escaped before it goes into the query.
          cb.replace(at, 7, QueryEscape(query_["state"].at(0)));
        }
        // A callback starting with / is a whole path on the listener's port; anything else becomes
        // the query of the redirect address.
        std::string target = cb.starts_with("/") ? fmt::format("http://127.0.0.1:{}{}", port_, cb)
                                                 : redirect_ + "?" + cb;
        auto r = http_->Do(Context::Background(), {.method = "GET", .url = target});
        if (!r) return Err(r.error());
        pages_.push_back(*r);
      }
      return Ok();
    };
    return c;
  }

  // Called after Login returns: the port must refuse connections by then.
  void ExpectListenerClosed() { EXPECT_FALSE(PortAccepts(port_)) << "listener still open"; }

  std::string authorize_url_;
  Values query_;
  std::string redirect_;
  int port_ = 0;
  std::vector<httpclient::Response> pages_;
};

TEST_F(PKCEFlowTest, SignsInThroughTheLoopbackCallback) {
  server_->Json(kToken,
                R"({"access_token":"at","refresh_token":"rt","expires_in":60,"scope":"tunnel",)"
                R"("token_type":"Bearer"})");
  auto before = std::chrono::system_clock::now();
  auto got = Config({"code=the-code&state={state}"}).Login(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->access_token, "at");
  EXPECT_EQ(got->refresh_token, "rt");
  EXPECT_EQ(got->scopes, std::vector<std::string>{"tunnel"});
  EXPECT_EQ(got->machine_label, "host-1");
  // The lifetime counts from the real clock at the exchange, so it lies between the time before
  // Login plus 60 s and the time after it plus 60 s.
  EXPECT_GE(got->expires_at, before + 60s);
  EXPECT_LE(got->expires_at, std::chrono::system_clock::now() + 60s);

  // The authorize address, apart from the random values and the port.
  const std::string verifier_free = fmt::format(
      "{}/api/auth/proxy/authorize?client_id=quorvalent-proxy&code_challenge={}&"
      "code_challenge_method=S256&machine_label=host-1&"
      "redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Fcallback&response_type=code&"
      "scope=agent%3Aread+agent%3Awrite+agent%3Aresolve+tunnel&state={}",
      server_->Url(""), query_["code_challenge"].at(0), port_, query_["state"].at(0));
  EXPECT_EQ(authorize_url_, verifier_free);
  // The state is a random value of a fixed length, 22 characters.
  EXPECT_EQ(query_["state"].at(0).size(), 22u);

  ASSERT_EQ(pages_.size(), 1u);
  EXPECT_EQ(pages_[0].status, 200);
  EXPECT_EQ(pages_[0].body, "Login successful \u2014 you can close this tab.\n");
  EXPECT_TRUE(pages_[0].Header("content-type").starts_with("text/plain"));

  auto reqs = server_->RequestsFor(kToken);
  ASSERT_EQ(reqs.size(), 1u);
  auto form = ParseQuery(reqs[0].body);
  ASSERT_TRUE(form.has_value());
  const std::string verifier = (*form)["code_verifier"].at(0);
  // The verifier sent at the exchange must hash to the challenge sent in the authorize address.
  EXPECT_EQ(PKCEChallenge(verifier), query_["code_challenge"].at(0));
  // The exchange repeats the exact redirect_uri the authorize request named.
  EXPECT_EQ(reqs[0].body, fmt::format("client_id=quorvalent-proxy&code=the-code&code_verifier={}&"
                                      "grant_type=authorization_code&redirect_uri={}",
                                      verifier, QueryEscape(redirect_)));
  ExpectListenerClosed();
}

TEST_F(PKCEFlowTest, RefusedCallbacksOfThisSignInFailWithoutAnExchange) {
  struct Case {
    std::string callback;
    std::string text;
    std::optional<OAuthError> oauth;
  };
  // An error callback carrying this sign-in's state ends the login with that error. In the last
  // case the OAuthError keeps the raw bytes of the description, while the message shows them
  // escaped.
  const std::vector<Case> cases = {
      {"error=access_denied&error_description=user+said+no&state={state}",
       "access_denied: user said no", OAuthError{"access_denied", "user said no", 400}},
      // Neither code nor error: said so, not an empty error.
      {"state={state}", "the login callback carried no code", std::nullopt},
      {"error_description=x&state={state}", "the login callback carried no code", std::nullopt},
      // What the server wrote reaches the terminal with its escapes shown.
      {"error=access_denied&error_description=%1B%5D0%3Bowned%07%1B%5B31mred&state={state}",
       "access_denied: \\x1b]0;owned\\a\\x1b[31mred",
       OAuthError{"access_denied", "\x1b]0;owned\a\x1b[31mred", 400}},
  };
  for (const Case& c : cases) {
    auto got = Config({c.callback}).Login(Context::Background());
    ASSERT_FALSE(got.has_value()) << c.callback;
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(AsOAuthError(got.error()), c.oauth) << c.callback;
    // Even a failed sign-in answers its callback with 200 and a failure page.
    ASSERT_EQ(pages_.size(), 1u);
    EXPECT_EQ(pages_[0].status, 200);
    EXPECT_EQ(pages_[0].body, "Login failed \u2014 you can close this tab.\n");
    // Each case runs a new Login, but pages_ belongs to the fixture and would otherwise keep the
    // earlier pages.
    pages_.clear();
    ExpectListenerClosed();
  }
  // No case reached a code exchange.
  EXPECT_TRUE(server_->RequestsFor(kToken).empty());
}

// Any local program can reach the listener; only the browser of this
// sign-in knows the state. Callbacks with another state (or none), error
// callbacks included, are refused and the real one still completes.
TEST_F(PKCEFlowTest, ForgedCallbacksAreRefusedAndTheRealOneStillSignsIn) {
  server_->Json(kToken, R"({"access_token":"at","refresh_token":"rt","expires_in":60})");
  // Wrong state, no state, and error callbacks without the right state each get 400 and leave the
  // wait going.
  const std::vector<std::string> forged = {
      "code=evil&state=forged",
      "code=evil",
      "error=access_denied&error_description=%1B%5D0%3Bowned%07",
      "error=access_denied&state=forged",
  };
  std::vector<std::string> callbacks = forged;
  callbacks.push_back("code=real&state={state}");
  auto got = Config(callbacks).Login(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->access_token, "at");
  ASSERT_EQ(pages_.size(), forged.size() + 1);
  for (size_t i = 0; i < forged.size(); ++i) {
    EXPECT_EQ(pages_[i].status, 400) << forged[i];
    EXPECT_EQ(pages_[i].body, "Login failed \u2014 you can close this tab.\n") << forged[i];
  }
  EXPECT_EQ(pages_.back().status, 200);
  EXPECT_EQ(pages_.back().body, "Login successful \u2014 you can close this tab.\n");
  // Only the real code was exchanged.
  auto reqs = server_->RequestsFor(kToken);
  ASSERT_EQ(reqs.size(), 1u);
  auto form = ParseQuery(reqs[0].body);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ((*form)["code"], std::vector<std::string>{"real"});
  ExpectListenerClosed();
}

TEST_F(PKCEFlowTest, OnlyTheFirstCallbackCountsAndOtherPathsAre404) {
  server_->Json(kToken, R"({"access_token":"at"})");
  // Paths other than /callback, even ones under it, get 404; the first valid code ends the wait, a
  // later valid one still gets 200, and one without state gets 400.
  auto got = Config({"/favicon.ico", "/callback/x?code=z&state={state}", "code=first&state={state}",
                     "code=second&state={state}", "error=access_denied"},
                    "")
                 .Login(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(pages_.size(), 5u);
  EXPECT_EQ(pages_[0].status, 404);
  EXPECT_EQ(pages_[1].status, 404);
  for (size_t i = 2; i + 1 < pages_.size(); ++i) EXPECT_EQ(pages_[i].status, 200) << i;
  EXPECT_EQ(pages_.back().status, 400) << "a callback without the state";
  // Only the first code was exchanged.
  auto form = ParseQuery(server_->RequestsFor(kToken).at(0).body);
  EXPECT_EQ((*form)["code"], std::vector<std::string>{"first"});
  // An empty label leaves machine_label out of the authorize query.
  EXPECT_EQ(authorize_url_.find("machine_label"), std::string::npos);
  EXPECT_EQ(query_.count("machine_label"), 0u);
}

TEST_F(PKCEFlowTest, AConnectionThatSendsNothingHoldsUpNeitherTheCallbackNorTheEnd) {
  server_->Json(kToken, R"({"access_token":"at"})");
  PKCEConfig c = Config({"code=c&state={state}"});
  // Socket of the silent connection, opened before the browser's requests.
  int idle = -1;
  auto play = c.open_browser;
  c.open_browser = [&](const std::string& url) -> Status {
    int port = std::stoi(url.substr(url.find("127.0.0.1%3A") + 12));
    idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects to the listener and then sends nothing at all.
    EXPECT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return play(url);
  };
  auto begun = std::chrono::steady_clock::now();
  auto got = c.Login(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Well under the 5-second wait for a request head.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, Scaled(2s));
  char b;
  // recv returning 0 means the listener's side closed this connection when the login ended.
  EXPECT_EQ(::recv(idle, &b, 1, 0), 0) << "the idle connection is closed at the end";
  ::close(idle);
  ExpectListenerClosed();
}

TEST_F(PKCEFlowTest, OpenerFailureIsABrowserLaunchErrorAndLeavesNothingListening) {
  PKCEConfig c = Config({});
  // The listener must already be accepting when the opener runs; the opener then fails as xdg-open
  // would.
  c.open_browser = [this](const std::string& url) -> Status {
    port_ = std::stoi(url.substr(url.find("127.0.0.1%3A") + 12));
    EXPECT_TRUE(PortAccepts(port_));
    return Err("xdg-open: exit status 3");
  };
  auto got = c.Login(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrBrowserLaunch));
  // The opener's own error text follows the launch-failure prefix.
  EXPECT_EQ(got.error().message(), "could not launch default browser: xdg-open: exit status 3");
  ExpectListenerClosed();
}

TEST_F(PKCEFlowTest, TheContextEndsTheWait) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  // With no callbacks nothing ever arrives, so only the 100 ms timeout ends the wait.
  auto got = Config({}).Login(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kDeadlineExceeded)) << got.error().message();
  ExpectListenerClosed();
  cancel();
}

TEST_F(PKCEFlowTest, ExchangeFailureIsReturnedUnchanged) {
  server_->Json(kToken, R"({"error":"invalid_grant","error_description":"code used"})", 400);
  auto got = Config({"code=c&state={state}"}).Login(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid_grant: code used");
  // The token endpoint's error keeps its text and is identified as kErrInvalidGrant.
  EXPECT_TRUE(Is(got.error(), kErrInvalidGrant));
  ExpectListenerClosed();
}

}  // namespace
}  // namespace qv::auth
