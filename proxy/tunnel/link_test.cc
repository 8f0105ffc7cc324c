// The tunnel's link to the broker as networks and brokers make it: TLS
// with the user's own CA, a company proxy, refusals with bodies that never
// end, answers that agree to what was never offered, and a broker that
// pings and closes while a call is being worked on.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/testing/rawbroker/raw_broker.h"
#include "proxy/testing/rawbroker/tls_peer.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ScopedEnv;

constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// Back-off waits return at once and end the run: a test sees one dial.
class StopAtFirstSleep : public Clock {
 public:
  explicit StopAtFirstSleep(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  bool SleepOrDone(const Context&, std::chrono::nanoseconds) override {
    cancel_();
    return false;
  }

 private:
  CancelFunc cancel_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-link-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_dir_.emplace("QUORVALENT_DATA_DIR", dir_);
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 60s);
  }
  void TearDown() override {
    cancel_();
    cleared_.clear();
    data_dir_.reset();
    std::filesystem::remove_all(dir_);
  }

  Config BaseConfig(std::string url) {
    Config c;
    c.broker_url = std::move(url);
    c.session_id = "sess-1";
    c.token_source = [](const Context&) -> Result<std::string> { return std::string("tok"); };
    c.dispatcher = DispatcherFromFunc(
        [](const Context&, std::string_view raw) -> Result<std::optional<std::string>> {
          return std::optional<std::string>("reply:" + std::string(raw));
        });
    return c;
  }

  // A broker that sends one request, keeps its reply as a note, and ends
  // the client's run.
  rawbroker::Script AnswerOnceThenStop() {
    return [this](rawbroker::Conn& c, int) {
      c.SendFrame(rawbroker::kText, kRequest);
      auto reply = c.ReadFrame(10s);
      if (reply) c.Note(reply->payload);
      cancel_();
      (void)c.WaitForEnd(5s);
    };
  }

  std::string dir_;
  std::optional<ScopedEnv> data_dir_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// The broker's certificate is checked against the certificates OpenSSL
// itself would use, named the way it reads them; a refusal says why.
TEST_F(LinkTest, TrustComesFromTheUsualOpenSSLSourcesAndRefusalsNameTheirCause) {
  rawbroker::TestCA ca;
  const std::string bundle = dir_ + "/ca.pem";
  const std::string hashed = dir_ + "/certs";
  const std::string empty_dir = dir_ + "/none";
  std::filesystem::create_directories(empty_dir);
  ASSERT_TRUE(ca.WriteBundle(bundle));
  ASSERT_TRUE(ca.WriteHashedDir(hashed));
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    rawbroker::KeyAndCert cert;
    std::string want_error;  // empty: the call goes through
  };
  const std::string missing = dir_ + "/missing.pem";
  const Case cases[] = {
      {"CA in SSL_CERT_FILE", bundle, empty_dir, ca.Issue("IP:127.0.0.1"), ""},
      {"CA in SSL_CERT_DIR", missing, hashed, ca.Issue("IP:127.0.0.1"), ""},
      {"expired", bundle, empty_dir, ca.Issue("IP:127.0.0.1", -48h, -24h), "has expired"},
      {"other host", bundle, empty_dir, ca.Issue("DNS:elsewhere.test"), "host name mismatch"},
      {"CA not trusted", missing, empty_dir, ca.Issue("IP:127.0.0.1"), "unknown CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    auto broker = rawbroker::Broker::Start(AnswerOnceThenStop());
    ASSERT_TRUE(broker.has_value());
    auto front = rawbroker::TlsFront::Start(c.cert, {{"/proxy/connect", (*broker)->port()}});
    ASSERT_TRUE(front.has_value()) << front.error().message();
    StopAtFirstSleep clock(cancel_);
    auto client = NewClient(
        BaseConfig(fmt::format("wss://127.0.0.1:{}/proxy/connect", (*front)->port())), clock);
    ASSERT_TRUE(client.has_value());
    if (c.want_error.empty()) {
      EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
      EXPECT_THAT((*broker)->Notes(), ElementsAre("reply:" + std::string(kRequest)));
      continue;
    }
    auto conn = (*client)->Dial(ctx_);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message(), HasSubstr(c.want_error));
    EXPECT_THAT(conn.error().message(), HasSubstr("tls handshake 127.0.0.1:"));
    EXPECT_EQ((*broker)->Connections(), 0);
  }
}

// Behind a company proxy the tunnel goes through it, as the HTTP links do;
// NO_PROXY sends it direct.
TEST_F(LinkTest, TheTunnelDialsThroughTheProxyTheEnvironmentNames) {
  rawbroker::TestCA ca;
  const std::string bundle = dir_ + "/ca.pem";
  ASSERT_TRUE(ca.WriteBundle(bundle));
  ScopedEnv file("SSL_CERT_FILE", bundle);
  auto broker = rawbroker::Broker::Start(AnswerOnceThenStop());
  ASSERT_TRUE(broker.has_value());
  auto front = rawbroker::TlsFront::Start(ca.Issue("DNS:broker.test"), {{"/", (*broker)->port()}});
  ASSERT_TRUE(front.has_value());
  auto proxy = rawbroker::ConnectProxy::Start();
  ASSERT_TRUE(proxy.has_value());
  const std::string target = fmt::format("broker.test:{}", (*front)->port());
  const std::string url = fmt::format("wss://{}/proxy/connect", target);

  {
    ScopedEnv https_proxy("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", (*proxy)->port()));
    StopAtFirstSleep clock(cancel_);
    auto client = NewClient(BaseConfig(url), clock);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
    EXPECT_THAT((*broker)->Notes(), ElementsAre("reply:" + std::string(kRequest)));
    EXPECT_THAT((*proxy)->Targets(), ElementsAre(target));
  }
  {
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
    ScopedEnv https_proxy("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", (*proxy)->port()));
    ScopedEnv no_proxy("NO_PROXY", ".test");
    auto client = NewClient(BaseConfig(url));
    ASSERT_TRUE(client.has_value());
    auto conn = (*client)->Dial(ctx_);
    ASSERT_FALSE(conn.has_value());
    // Direct: the made-up name is looked up here, and the proxy is not asked.
    EXPECT_THAT(conn.error().message(), HasSubstr("lookup broker.test"));
    EXPECT_EQ((*proxy)->Targets().size(), 1u);
  }
}

// A refused upgrade is decided by its status line, whatever follows it.
TEST_F(LinkTest, A401IsFatalWhateverItsBody) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"body larger than any limit",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000000000\r\n\r\n"},
      {"no length on a kept-open connection",
       "HTTP/1.1 401 Unauthorized\r\nConnection: keep-alive\r\n\r\n"},
      {"chunks without end", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chunked = c.head.find("chunked") != std::string::npos;
    auto broker = rawbroker::Broker::Start(
        [chunked](rawbroker::Conn& conn, int) {
          const std::string piece(4096, 'x');
          const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
          // Body bytes for as long as the client reads them.
          for (int i = 0; i < 100000; ++i) {
            if (!conn.SendRaw(chunked ? chunk : piece)) return;
          }
        },
        [&c](const std::string&) { return c.head; });
    ASSERT_TRUE(broker.has_value());
    auto client = NewClient(BaseConfig((*broker)->URL()));
    ASSERT_TRUE(client.has_value());
    const auto began = std::chrono::steady_clock::now();
    Status st = (*client)->RunForever(ctx_);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), kErrBadBearer)) << st.error().message();
    EXPECT_THAT(st.error().message(), HasSubstr("(HTTP 401)"));
    // Not the handshake's 10-second deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, Scaled(5s));
  }
}

// Nothing is offered, so a 101 that agrees to an extension or a
// subprotocol comes from a peer that speaks something else.
TEST_F(LinkTest, AnUpgradeWithWhatWasNotOfferedIsRefused) {
  for (std::string header :
       {"Sec-WebSocket-Extensions: permessage-deflate", "Sec-WebSocket-Protocol: mcp"}) {
    SCOPED_TRACE(header);
    auto broker = rawbroker::Broker::Start(
        [](rawbroker::Conn& conn, int) { (void)conn.WaitForEnd(5s); },
        [header](const std::string& accept) {
          return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Accept: " +
                 accept + "\r\n" + header + "\r\n\r\n";
        });
    ASSERT_TRUE(broker.has_value());
    auto client = NewClient(BaseConfig((*broker)->URL()));
    ASSERT_TRUE(client.has_value());
    auto conn = (*client)->Dial(ctx_);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message(), HasSubstr("was not offered"));
    EXPECT_THAT(conn.error().message(), HasSubstr(header.substr(header.find(": ") + 2)));
    EXPECT_FALSE(Is(conn.error(), kErrBadBearer));
  }
}

// While a call is worked on, the broker's pings are answered at once, and
// its close is returned at once and ends the call's context.
TEST_F(LinkTest, PingsAndCloseAreAnsweredWhileACallRuns) {
  constexpr int kPings = 10;
  std::atomic<bool> call_saw_end{false};
  std::promise<void> call_started;
  std::atomic<bool> announced{false};
  std::shared_future<void> started = call_started.get_future().share();
  auto broker = rawbroker::Broker::Start([&](rawbroker::Conn& c, int n) {
    if (n > 1) {
      cancel_();
      (void)c.WaitForEnd(5s);
      return;
    }
    c.SendFrame(rawbroker::kText, kRequest);
    // Every ping is sent while the call is being worked on.
    if (started.wait_for(5s) != std::future_status::ready) c.Note("the call never started");
    int answered = 0;
    for (int i = 0; i < kPings; ++i) {
      const std::string payload = fmt::format("p{}", i);
      c.SendFrame(rawbroker::kPing, payload);
      auto pong = c.ReadFrame(1s);
      if (pong && pong->opcode == rawbroker::kPong && pong->payload == payload) ++answered;
    }
    c.Note(fmt::format("pongs {}", answered));
    c.SendFrame(rawbroker::kClose, rawbroker::ClosePayload(1001, "going away"));
    auto answer = c.ReadFrame(1s);
    c.Note(answer && answer->opcode == rawbroker::kClose ? "close answered" : "no close answer");
    (void)c.WaitForEnd(5s);
  });
  ASSERT_TRUE(broker.has_value());
  Config config = BaseConfig((*broker)->URL());
  config.dispatcher = DispatcherFromFunc(
      [&](const Context& ctx, std::string_view raw) -> Result<std::optional<std::string>> {
        // The call runs until the connection ends under it.
        if (!announced.exchange(true)) call_started.set_value();
        ctx.WaitFor(20s);
        call_saw_end = ctx.Done();
        return std::optional<std::string>("reply:" + std::string(raw));
      });
  auto client = NewClient(std::move(config));
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
  EXPECT_THAT((*broker)->Notes(), ElementsAre(fmt::format("pongs {}", kPings), "close answered"));
  EXPECT_TRUE(call_saw_end);
}

}  // namespace
}  // namespace qv::tunnel
