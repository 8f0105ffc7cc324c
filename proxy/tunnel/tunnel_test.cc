#include "proxy/tunnel/tunnel.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/thread.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/testing/rawbroker/raw_broker.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"

namespace qv::tunnel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- The fake broker ------------------------------------------------------

// One accepted connection as the broker's script sees it. Everything is
// synchronous on the broker's thread; a failed read reads as nullopt.
class BrokerConn {
 public:
  explicit BrokerConn(tcp::socket socket) : ws_(std::move(socket)) {}

  // Reads the upgrade request (before Accept or Refuse).
  bool ReadRequest() {
    beast::error_code ec;
    http::read(ws_.next_layer(), buffer_, request_, ec);
    return !ec;
  }
  const http::request<http::string_body>& request() const { return request_; }

  void Accept() {
    beast::error_code ec;
    ws_.accept(request_, ec);
    accepted_ = !ec;
  }
  void Refuse(http::status status, std::string_view retry_after = "") {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::connection, "close");
    if (!retry_after.empty()) res.set(http::field::retry_after, retry_after);
    res.body() = "refused";
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
    Drop();
  }

  void SendText(std::string_view text) { Send(text, false); }
  void SendBinary(std::string_view data) { Send(data, true); }

  // The next message from the client; nullopt once the connection ended
  // (close_reason() then tells what close frame came, if any).
  std::optional<std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      read_error_ = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }
  beast::error_code read_error() const { return read_error_; }

  void Close(uint16_t code, std::string_view reason = "") {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }
  // Ends the TCP connection without a close frame.
  void Drop() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  // Ends the TCP connection with a reset.
  void Reset() {
    beast::error_code ec;
    ws_.next_layer().set_option(net::socket_base::linger(true, 0), ec);
    ws_.next_layer().close(ec);
  }
  int native_handle() { return ws_.next_layer().native_handle(); }

 private:
  void Send(std::string_view data, bool binary) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(net::buffer(data.data(), data.size()), ec);
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  bool accepted_ = false;
  beast::error_code read_error_;
};

// A broker on a loopback port. Connection n runs script n (the last script
// runs for every later connection); each script gets the connection with
// its upgrade request already read.
class FakeBroker {
 public:
  using Script = std::function<void(BrokerConn&)>;

  explicit FakeBroker(std::vector<Script> scripts)
      : scripts_(std::move(scripts)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeBroker() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string URL(std::string_view path_and_query = "/proxy/connect") const {
    return fmt::format("ws://127.0.0.1:{}{}", port(), path_and_query);
  }

  struct Seen {
    std::string target;
    std::string authorization;
    bool has_user_agent = false;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (size_t n = 0; !stopping_; ++n) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      BrokerConn conn(std::move(socket));
      current_fd_ = conn.native_handle();
      if (conn.ReadRequest()) {
        {
          std::lock_guard<std::mutex> l(mu_);
          const auto& req = conn.request();
          seen_.push_back({std::string(req.target()), std::string(req[http::field::authorization]),
                           req.find(http::field::user_agent) != req.end()});
        }
        scripts_[std::min(n, scripts_.size() - 1)](conn);
      }
      current_fd_ = -1;
    }
  }

  std::vector<Script> scripts_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> current_fd_{-1};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Reads up to `n` messages from the client (fewer when it goes away first),
// then closes with 1000.
std::vector<std::string> ReadThenClose(BrokerConn& c, int n) {
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) {
    auto r = c.Read();
    if (!r) break;
    got.push_back(*r);
  }
  c.Close(1000);
  return got;
}

// Accepts and then reads until the client goes away.
void AcceptAndIdle(BrokerConn& c) {
  c.Accept();
  while (c.Read()) {
  }
}

// A self-signed certificate for the address 127.0.0.1, in PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

TestCert MakeLoopbackCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tunnel test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert cert{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                })};
  X509_free(x);
  EVP_PKEY_free(key);
  return cert;
}

// A broker behind TLS: each connection gets one request and its reply is
// kept; then `after_reply` runs and the broker waits for the client to go.
class TlsBroker {
 public:
  TlsBroker(const TestCert& cert, std::function<void()> after_reply)
      : tls_(net::ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        after_reply_(std::move(after_reply)) {
    tls_.use_certificate_chain(net::buffer(cert.cert_pem));
    tls_.use_private_key(net::buffer(cert.key_pem), net::ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsBroker() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const {
    return fmt::format("wss://127.0.0.1:{}/proxy/connect", acceptor_.local_endpoint().port());
  }
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> l(mu_);
    return replies_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      current_fd_ = socket.native_handle();
      websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
      ws.next_layer().handshake(net::ssl::stream_base::server, ec);
      if (!ec) ws.accept(ec);
      if (!ec) ws.write(net::buffer(std::string_view(R"({"id":7,"method":"ping"})")), ec);
      beast::flat_buffer buf;
      if (!ec) ws.read(buf, ec);
      if (!ec) {
        {
          std::lock_guard<std::mutex> l(mu_);
          replies_.push_back(beast::buffers_to_string(buf.data()));
        }
        after_reply_();
        while (!ec) ws.read(buf, ec);
      }
      current_fd_ = -1;
    }
  }

  net::io_context ioc_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::function<void()> after_reply_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> current_fd_{-1};
  std::mutex mu_;
  std::vector<std::string> replies_;
  std::thread thread_;
};

// ---- Seams ------------------------------------------------------------------

// Records every back-off and returns at once, so the retry schedule is
// checked without waiting. `on_sleep` sees the number of sleeps so far.
class RecordingClock : public Clock {
 public:
  explicit RecordingClock(SystemTime now) : now_(now) {}
  // Each reading of the time moves it on by `tick`.
  SystemTime Now() override {
    std::lock_guard<std::mutex> l(mu_);
    const SystemTime t = now_;
    now_ += std::chrono::duration_cast<SystemTime::duration>(tick);
    return t;
  }
  std::chrono::nanoseconds tick{0};
  bool SleepOrDone(const Context& ctx, std::chrono::nanoseconds d) override {
    // A sleep that could not begin is no back-off.
    if (ctx.Done()) return false;
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(d);
      n = sleeps_.size();
    }
    if (on_sleep) on_sleep(n);
    return !ctx.Done();
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  std::function<void(size_t)> on_sleep;

 private:
  SystemTime now_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

class RecordingLogger : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string msg;
    LogAttrs attrs;
    const json::Value* Get(std::string_view key) const {
      for (const auto& a : attrs) {
        if (a.key == key) return &a.value;
      }
      return nullptr;
    }
  };
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back({level, std::string(msg), attrs});
  }
  std::vector<Line> With(std::string_view msg) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Line> out;
    for (const auto& line : lines_) {
      if (line.msg == msg) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Back-off waits: each one at most its nominal delay and at most a quarter
// shorter.
void ExpectBackoff(const std::vector<std::chrono::nanoseconds>& got,
                   const std::vector<std::chrono::nanoseconds>& nominal) {
  ASSERT_EQ(got.size(), nominal.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(got[i], nominal[i]);
    EXPECT_GE(got[i], nominal[i] * 3 / 4);
  }
}

// A port with nothing listening on it.
int ClosedPort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class TunnelTest : public ::testing::Test {
 protected:
  // Accepts, makes sure the client is past its dial (a cancel during the
  // handshake would be one more failed dial), then ends the client's run.
  FakeBroker::Script AcceptThenCancel() {
    return [this](BrokerConn& c) {
      c.Accept();
      c.SendText(kSettle);
      (void)c.Read();
      cancel_();
      while (c.Read()) {
      }
    };
  }
  static constexpr std::string_view kSettle = R"({"jsonrpc":"2.0","id":"settle","method":"ping"})";

  void SetUp() override {
    char tmpl[] = "/tmp/qv-tunnel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.emplace("QUORVALENT_DATA_DIR", dir_);
    // A guard so a fault in the loop fails the test instead of hanging it.
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
  }
  void TearDown() override {
    cancel_();
    env_.reset();
    std::filesystem::remove_all(dir_);
  }

  Config BaseConfig(std::string url) {
    Config c;
    c.broker_url = std::move(url);
    c.session_id = "sess-1";
    c.token_source = [](const Context&) -> Result<std::string> { return std::string("tok-123"); };
    c.dispatcher = DispatcherFromFunc(
        [this](const Context&, std::string_view raw) -> Result<std::optional<std::string>> {
          if (raw != kSettle) {
            std::lock_guard<std::mutex> l(mu_);
            events_.push_back(raw.size() < 200 ? "dispatch " + std::string(raw)
                                               : fmt::format("dispatch {} bytes", raw.size()));
          }
          return reply_(raw);
        });
    c.logger = logger_;
    return c;
  }

  std::unique_ptr<Client> MustClient(Config c) {
    auto client = NewClient(std::move(c), clock_);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    return client ? std::move(*client) : nullptr;
  }

  void Event(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

  std::string dir_;
  std::optional<testsupport::ScopedEnv> env_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  RecordingClock clock_{*ParseRFC3339("2026-02-03T04:05:06.789Z")};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::function<Result<std::optional<std::string>>(std::string_view)> reply_ =
      [](std::string_view raw) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("reply:" + std::string(raw));
  };
  std::mutex mu_;
  std::vector<std::string> events_;
};

// ---- Reading a frame ---------------------------------------------------------

// The reader answers what this reading calls kAtOnce and the ordered lane
// takes the rest, so a frame the lane leaves alone is never answered by the
// reader either: a control envelope is never a ping, whatever it holds.
TEST(ReadFrameTest, OneReadingDecidesWhoHandlesAFrame) {
  using H = internal::FrameHandling;
  struct Case {
    const char* frame;
    H handling;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", H::kAtOnce},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
       H::kAtOnce},
      // A ping without an id is a notification, a cancel with one a request:
      // neither is what the reader answers.
      {R"({"jsonrpc":"2.0","method":"ping"})", H::kInOrder},
      {R"({"jsonrpc":"2.0","id":2,"method":"notifications/cancelled"})", H::kInOrder},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ping"}})", H::kInOrder},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", H::kInOrder},
      {"ping", H::kInOrder},
      // Control envelopes, whatever JSON-RPC members they carry.
      {R"({"type":"other.kind","jsonrpc":"2.0","id":501,"method":"ping"})", H::kIgnored},
      {R"({"TYPE":"other.kind","id":502,"method":"ping"})", H::kIgnored},
      {R"({"type":"other.kind","method":"notifications/cancelled"})", H::kIgnored},
      {R"({"type":"session.start","session_id":"s","id":503,"method":"ping"})", H::kSessionStart},
      // An envelope that does not decode, or whose type is empty, is a
      // plain message.
      {R"({"type":7,"jsonrpc":"2.0","id":504,"method":"ping"})", H::kAtOnce},
      {R"({"type":"","jsonrpc":"2.0","id":505,"method":"ping"})", H::kAtOnce},
      {R"({"type":"session.start","app_context":"x","id":506,"method":"ping"})", H::kAtOnce},
      {R"({"type":"session.start","app_context":"x"})", H::kInOrder},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ReadFrame(c.frame).handling, c.handling) << c.frame;
  }
  const internal::FrameReading start = internal::ReadFrame(
      R"({"type":"session.start","session_id":"s1","project_id":"p1","account_id":"a1",)"
      R"("app_context":{"k":1}})");
  EXPECT_EQ(start.envelope.session_id, "s1");
  EXPECT_EQ(start.envelope.project_id, "p1");
  EXPECT_EQ(start.envelope.account_id, "a1");
  ASSERT_NE(start.envelope.app_context, nullptr);
  EXPECT_TRUE(start.envelope.app_context->is_object());
}

// ---- Configuration -----------------------------------------------------------

TEST(CheckBrokerURLTest, OnlyWsAndWssWithAHostAndNoCredentials) {
  struct Case {
    const char* url;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/proxy/connect", ""},
      {"WSS://broker.example/proxy/connect?x=1", ""},
      {"http://127.0.0.1/proxy/connect",
       R"(broker URL "http://127.0.0.1/proxy/connect" must start with ws:// or wss://)"},
      {"127.0.0.1:8080",
       R"(broker URL "127.0.0.1:8080" is not a URL (mismatch); give a ws:// or wss:// address)"},
      {"ws://user:pw@127.0.0.1:1/proxy/connect?token=abc",
       R"(broker URL "ws://***@127.0.0.1:1/proxy/connect?token=***" must not carry a user name )"
       "or password; the stored login is the credential"},
      {"ws:///proxy/connect", R"(broker URL "ws:///proxy/connect" has no host)"},
  };
  for (const Case& c : cases) {
    Status st = CheckBrokerURL(c.url);
    if (*c.error == 0) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // A URL that does not parse is named redacted too.
  Status bad = CheckBrokerURL("ws://u:secret@[::1/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith(R"(broker URL "ws://***@[::1/x" is not a URL ()"));
}

TEST_F(TunnelTest, NewClientChecksConfigInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no url (and no session id)",
       [](Config& c) {
         c.broker_url.clear();
         c.session_id.clear();
       },
       "tunnel: BrokerURL is required"},
      {"unparseable url", [](Config& c) { c.broker_url = "ws://127.0.0.1:80/%zz"; },
       "tunnel: BrokerURL \"ws://127.0.0.1:80/%zz\" not parseable: "},
      {"no session id", [](Config& c) { c.session_id.clear(); }, "tunnel: SessionID is required"},
      {"no token source", [](Config& c) { c.token_source = nullptr; },
       "tunnel: TokenSource is required"},
      {"no dispatcher", [](Config& c) { c.dispatcher = nullptr; },
       "tunnel: Dispatcher is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig("ws://127.0.0.1:1/proxy/connect");
    c.change(config);
    auto client = NewClient(std::move(config), clock_);
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().message(), StartsWith(c.want));
  }

  auto defaulted = MustClient(BaseConfig("ftp://elsewhere/x"));
  EXPECT_EQ(defaulted->config().read_limit, int64_t{16777216});
  Config small = BaseConfig("ws://127.0.0.1:1/");
  small.read_limit = 10;
  small.logger = nullptr;
  auto kept = MustClient(std::move(small));
  EXPECT_EQ(kept->config().read_limit, 10);
  EXPECT_NE(kept->config().logger, nullptr);
}

// ---- The handshake -------------------------------------------------------------

TEST_F(TunnelTest, DialSendsBearerAndQueryAndRecordsConnectTime) {
  struct Case {
    const char* name;
    std::string path;
    std::string version, commit;
    std::string want_target;
  };
  const Case cases[] = {
      {"service run: no build keys", "/proxy/connect", "", "", "/proxy/connect?session_id=sess-1"},
      {"own query kept, session_id replaced, keys sorted",
       "/proxy/connect?zeta=last&session_id=old&alpha=a+b", "0.1.10-beta", "abc123",
       "/proxy/connect?alpha=a+b&proxy_commit=abc123&proxy_version=0.1.10-beta&session_id=sess-1&"
       "zeta=last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/state.json");
    FakeBroker broker({AcceptAndIdle});
    Config config = BaseConfig(broker.URL(c.path));
    config.proxy_version = c.version;
    config.proxy_commit = c.commit;
    auto client = MustClient(std::move(config));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto conn = client->Dial(ctx);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();

    auto seen = broker.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.want_target);
    EXPECT_EQ(seen[0].authorization, "Bearer tok-123");
    EXPECT_FALSE(seen[0].has_user_agent);

    auto state = runtimestate::Load();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->last_tunnel_connect_at, clock_.Now());
    EXPECT_EQ(state->schema_version, 1);

    cancel();
    EXPECT_TRUE(client->Run(ctx, std::move(*conn)).has_value());
  }
  // The token never reaches the log.
  for (const char* msg : {"tunnel: dialing broker", "tunnel: connected"}) {
    auto lines = logger_->With(msg);
    ASSERT_FALSE(lines.empty()) << msg;
    for (const auto& line : lines) {
      for (const auto& a : line.attrs) {
        if (a.value.is_string()) {
          EXPECT_THAT(a.value.as_string(), Not(HasSubstr("tok-123")));
        }
      }
    }
  }
}

TEST_F(TunnelTest, FatalRefusalsEndRunForeverAtOnce) {
  struct Case {
    const char* name;
    FakeBroker::Script script;
    const Sentinel* sentinel;
    std::string detail;  // what follows the sentinel's text
  };
  auto close_with = [](uint16_t code, std::string reason) {
    return [code, reason](BrokerConn& c) {
      c.Accept();
      c.Close(code, reason);
    };
  };
  const Case cases[] = {
      {"close 4400", close_with(4400, "missing session_id"), &kErrMissingSessionID,
       ": websocket: close 4400: missing session_id"},
      {"close 4401", close_with(4401, ""), &kErrBadBearer, ": websocket: close 4401"},
      {"close 4409", close_with(4409, "dup"), &kErrDuplicateSession,
       ": websocket: close 4409: dup"},
      {"handshake 401", [](BrokerConn& c) { c.Refuse(http::status::unauthorized); }, &kErrBadBearer,
       ": websocket: bad handshake (HTTP 401)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({c.script, AcceptAndIdle});
    auto client = MustClient(BaseConfig(broker.URL()));
    Status st = client->RunForever(ctx_);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), *c.sentinel));
    EXPECT_EQ(st.error().message(), std::string(c.sentinel->text) + c.detail);
    EXPECT_EQ(broker.seen().size(), 1u);
  }
  EXPECT_TRUE(clock_.sleeps().empty());
  auto refused = logger_->With("tunnel: dial failed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].Get("http_status"), json::Value(401));
}

TEST_F(TunnelTest, TokenSourceFailures) {
  // A login that must be renewed is fatal before any dial; any other
  // failure is retried.
  FakeBroker broker({AcceptAndIdle});
  Config dead = BaseConfig(broker.URL());
  dead.token_source = [](const Context&) -> Result<std::string> {
    return Err(Wrap(Error(auth::kErrReLoginRequired), "manager"));
  };
  Status st = MustClient(std::move(dead))->RunForever(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrBadBearer));
  EXPECT_EQ(st.error().message(),
            "tunnel: broker rejected connection (4401 bad bearer): token source: manager: auth: "
            "re-login required (refresh token rejected)");

  Config flaky = BaseConfig(broker.URL());
  flaky.token_source = [](const Context&) -> Result<std::string> { return Err("keyring locked"); };
  clock_.on_sleep = [&](size_t n) {
    if (n == 2) cancel_();
  };
  EXPECT_TRUE(MustClient(std::move(flaky))->RunForever(ctx_).has_value());
  ExpectBackoff(clock_.sleeps(), {1s, 2s});
  auto lines = logger_->With("tunnel: dial failed — backing off");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(*lines[0].Get("err"), json::Value("tunnel: token source: keyring locked"));
  EXPECT_EQ(*lines[0].Get("sleep"), json::Value(clock_.sleeps()[0].count()));
  EXPECT_TRUE(broker.seen().empty());
}

// ---- Reconnecting -------------------------------------------------------------

TEST_F(TunnelTest, RefusedDialsBackOffUpToOneMinute) {
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"closed port", fmt::format("ws://127.0.0.1:{}/proxy/connect", ClosedPort())},
      {"not a websocket scheme", "http://127.0.0.1:9/proxy/connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock(SystemTime{});
    clock.on_sleep = [&](size_t n) {
      if (n == 9) cancel_();
    };
    auto client = NewClient(BaseConfig(c.url), clock);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
    ExpectBackoff(clock.sleeps(), {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s});
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
  }
}

TEST_F(TunnelTest, HandshakeFailuresOtherThan401AreRetried) {
  struct Case {
    const char* name;
    FakeBroker::Script script;
    int want_status;  // 0: no HTTP answer at all
  };
  const Case cases[] = {
      {"answered 403", [](BrokerConn& c) { c.Refuse(http::status::forbidden); }, 403},
      {"dropped without an answer", [](BrokerConn& c) { c.Drop(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<RecordingLogger>();
    RecordingClock clock(SystemTime{});
    FakeBroker broker({c.script, AcceptThenCancel()});
    Config config = BaseConfig(broker.URL());
    config.logger = logger;
    auto client = NewClient(std::move(config), clock);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
    EXPECT_EQ(broker.seen().size(), 2u);
    ExpectBackoff(clock.sleeps(), {1s});
    auto lines = logger->With("tunnel: dial failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].Get("http_status"), json::Value(c.want_status));
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
  }
}

// A broker that refuses the upgrade with a Retry-After (seconds or a date)
// is not dialled again sooner, and never later than the bound; the error
// says how long it asked for. Without a usable value the back-off holds.
TEST_F(TunnelTest, ARefusalsRetryAfterIsWaitedOutWithABound) {
  struct Case {
    http::status status;
    const char* retry_after;
    std::chrono::nanoseconds first_sleep;
    const char* says;  // in the dial's error, "" for nothing added
  };
  const Case cases[] = {
      {http::status::too_many_requests, "30", 30s, "the broker asks to wait 30s"},
      {http::status::service_unavailable, "Thu, 01 Jan 1970 00:00:45 GMT", 45s,
       "the broker asks to wait 45s"},
      {http::status::too_many_requests, "86400", 300s, "the broker asks to wait 5m0s"},
      {http::status::too_many_requests, "later", 1s, ""},
      {http::status::forbidden, "30", 1s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    auto logger = std::make_shared<RecordingLogger>();
    RecordingClock clock(SystemTime{});
    FakeBroker broker(
        {[&c](BrokerConn& conn) { conn.Refuse(c.status, c.retry_after); }, AcceptThenCancel()});
    Config config = BaseConfig(broker.URL());
    config.logger = logger;
    auto client = NewClient(std::move(config), clock);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
    EXPECT_EQ(broker.seen().size(), 2u);
    ExpectBackoff(clock.sleeps(), {c.first_sleep});
    auto lines = logger->With("tunnel: dial failed — backing off");
    ASSERT_EQ(lines.size(), 1u);
    const std::string err = lines[0].Get("err")->as_string();
    if (*c.says != '\0') {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("asks to wait"), std::string::npos) << err;
    }
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
  }
}

// A failed dial names the step that failed and where it was going. A
// broker that takes the upgrade request and never answers is cut by the
// dial's deadline, or at once by the end of the caller's context.
TEST_F(TunnelTest, DialFailuresNameTheirStep) {
  enum class Broker { kNone, kSilent };
  struct Case {
    const char* name;
    Broker broker;
    bool cancel_once_asked;
    std::string want;  // "{}" stands for the port
  };
  const Case cases[] = {
      {"closed port", Broker::kNone, false, "dial tcp 127.0.0.1:{}: Connection refused"},
      {"silent broker, context ends", Broker::kSilent, true, "context canceled"},
      {"silent broker, deadline", Broker::kSilent, false,
       "websocket handshake 127.0.0.1:{}: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> asked;
    std::optional<FakeBroker> broker;
    int port = ClosedPort();
    if (c.broker == Broker::kSilent) {
      broker.emplace(std::vector<FakeBroker::Script>{[&asked](BrokerConn& conn) {
        asked.set_value();
        // Nothing is answered until the client goes away.
        char byte;
        (void)::recv(conn.native_handle(), &byte, 1, 0);
      }});
      port = broker->port();
    }
    auto [ctx, cancel] = Context::WithCancel(ctx_);
    std::jthread canceller;
    if (c.cancel_once_asked) {
      canceller = std::jthread([&asked, cancel = cancel] {
        asked.get_future().wait();
        cancel();
      });
    }
    auto client = MustClient(BaseConfig(fmt::format("ws://127.0.0.1:{}/proxy/connect", port)));
    auto conn = client->Dial(ctx);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), fmt::format(fmt::runtime(c.want), port));
    EXPECT_FALSE(Is(conn.error(), kErrBadBearer));
    EXPECT_FALSE(client->Connected());
  }
}

TEST_F(TunnelTest, NormalEndsRedialAtOnce) {
  // A close with any non-fatal code, or the stream just ending, of a
  // connection that held for a while is a normal end: the next dial follows
  // without a pause.
  clock_.tick = 10s;
  FakeBroker broker({
      [](BrokerConn& c) {
        c.Accept();
        c.Close(1000);
      },
      [](BrokerConn& c) {
        c.Accept();
        c.Close(1001, "going away");
      },
      [](BrokerConn& c) {
        c.Accept();
        c.Drop();
      },
      AcceptThenCancel(),
  });
  auto client = MustClient(BaseConfig(broker.URL()));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  EXPECT_EQ(broker.seen().size(), 4u);
  EXPECT_TRUE(clock_.sleeps().empty());
  auto peer = logger_->With("tunnel: peer closed WS");
  ASSERT_EQ(peer.size(), 3u);
  EXPECT_EQ(*peer[0].Get("code"), json::Value(1000));
  EXPECT_EQ(*peer[1].Get("code"), json::Value(1001));
  EXPECT_EQ(*peer[1].Get("text"), json::Value("going away"));
  EXPECT_EQ(*peer[2].Get("code"), json::Value(1006));
}

// A thread the system refuses costs only the connection that needed it:
// the run ends with the refusal instead of the process, the client
// redials, and the next connection serves.
TEST_F(TunnelTest, ARefusedThreadCostsOnlyItsConnection) {
  FakeBroker broker({
      [](BrokerConn& c) {
        c.Accept();
        while (c.Read()) {
        }
      },
      AcceptThenCancel(),
  });
  auto client = MustClient(BaseConfig(broker.URL()));
  // The first thread the run starts is the connection's I/O thread.
  RefuseNextThreadStartsForTest(1);
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  RefuseNextThreadStartsForTest(0);
  EXPECT_EQ(broker.seen().size(), 2u);
  auto ended = logger_->With("tunnel: run ended — reconnecting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0].Get("err")->as_string(),
              HasSubstr("start the tunnel connection's I/O: the system refused a new thread"));
}

// A broker that accepts and hangs up at once (or resets) gets the back-off
// of a refused dial, not a redial loop; after the first time, each redial
// is one line of the log at info level or above.
TEST_F(TunnelTest, ConnectionsThatEndAtOnceBackOff) {
  auto hang_up = [](BrokerConn& c) {
    c.Accept();
    c.Close(1000);
  };
  auto reset = [](BrokerConn& c) {
    c.Accept();
    c.Reset();
  };
  FakeBroker broker({hang_up, reset, hang_up, reset, AcceptThenCancel()});
  auto client = MustClient(BaseConfig(broker.URL()));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  EXPECT_EQ(broker.seen().size(), 5u);
  ExpectBackoff(clock_.sleeps(), {1s, 2s, 4s, 8s});
  EXPECT_EQ(logger_->With("tunnel: run ended — reconnecting").size(), 4u);
  // Beside the back-off line, what each redial repeats is said once.
  for (std::string_view repeated : {"tunnel: connected", "tunnel: peer closed WS"}) {
    SCOPED_TRACE(repeated);
    int loud = 0;
    for (const auto& line : logger_->With(repeated)) loud += line.level > LogLevel::kDebug;
    EXPECT_EQ(loud, 1);
  }
}

TEST_F(TunnelTest, DefaultReadLimitAcceptsSixteenMiBAndNoMore) {
  const std::string exact(size_t{16} << 20, 'x');
  const std::string over = exact + "y";
  std::optional<uint16_t> close_code;
  FakeBroker broker({
      [&](BrokerConn& c) {
        c.Accept();
        c.SendText(exact);
        auto reply = c.Read();
        EXPECT_EQ(reply, std::optional<std::string>("big"));
        c.SendText(over);
        EXPECT_FALSE(c.Read().has_value());
        close_code = c.close_reason().code;
      },
      // The redial after the read error is refused, which shows the delay
      // after a failed redial.
      [](BrokerConn& c) { c.Refuse(http::status::service_unavailable); },
      AcceptThenCancel(),
  });
  reply_ = [](std::string_view raw) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(raw.size() == (size_t{16} << 20) ? "big" : "other");
  };
  auto client = MustClient(BaseConfig(broker.URL()));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  EXPECT_EQ(close_code, std::optional<uint16_t>(1009));
  EXPECT_EQ(events().size(), 1u);
  ExpectBackoff(clock_.sleeps(), {1s, 2s});
  EXPECT_EQ(logger_->With("tunnel: read error").size(), 1u);
  EXPECT_EQ(logger_->With("tunnel: run ended — reconnecting").size(), 1u);
}

// ---- Messages ------------------------------------------------------------------

TEST_F(TunnelTest, FramesGoToDispatcherOrSessionStartInOrder) {
  std::vector<std::string> replies;
  FakeBroker broker({
      [&](BrokerConn& c) {
        c.Accept();
        // Everything is sent at once; the client must still take the frames
        // one at a time.
        c.SendText(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        c.SendBinary("\x01\x02\x03");
        c.SendText(R"({"type":"session.end","session_id":"x"})");
        c.SendText(R"({"type":5,"id":2})");
        c.SendText(R"({"type":"session.start","app_context":"not an object"})");
        c.SendText(
            R"({"TYPE":"session.start","Session_ID":"s-9","project_id":"p-1","account_id":"a-1",)"
            R"("app_context":{"target_url":"http://127.0.0.1:9/","n":2},"extra":true})");
        c.SendText(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        c.SendText("fail me");
        c.SendText("not json at all");
        c.SendText(R"({"type":"Session.Start"})");
        c.SendText(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})");
        replies = ReadThenClose(c, 5);
      },
      AcceptThenCancel(),
  });
  reply_ = [](std::string_view raw) -> Result<std::optional<std::string>> {
    if (raw.find("notifications/") != std::string_view::npos) return std::nullopt;
    if (raw == "fail me") return Err("cannot encode");
    return std::optional<std::string>("reply:" + std::string(raw));
  };
  Config config = BaseConfig(broker.URL());
  std::string got_app_context;
  config.on_session_start = [&](const Context&, const std::string& session_id,
                                const std::string& project_id, const std::string& account_id,
                                AppContext app_context) -> Status {
    Event("start " + session_id + " " + project_id + " " + account_id);
    if (app_context) got_app_context = json::Encode(*app_context);
    // A slow handler: the next frame must still wait for it.
    std::this_thread::sleep_for(50ms);
    Event("start done");
    return Err("store busy");
  };
  auto client = MustClient(std::move(config));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());

  // The binary frame and the two unknown control types never reach the
  // dispatcher; the session start runs to its end before the next frame.
  EXPECT_THAT(events(),
              ElementsAre(R"(dispatch {"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                          R"(dispatch {"type":5,"id":2})",
                          R"(dispatch {"type":"session.start","app_context":"not an object"})",
                          "start s-9 p-1 a-1", "start done",
                          R"(dispatch {"jsonrpc":"2.0","method":"notifications/initialized"})",
                          "dispatch fail me", "dispatch not json at all",
                          R"(dispatch {"jsonrpc":"2.0","id":3,"method":"resources/list"})"));
  EXPECT_EQ(got_app_context, R"({"n":2,"target_url":"http://127.0.0.1:9/"})");
  EXPECT_THAT(replies,
              ElementsAre(R"(reply:{"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                          R"(reply:{"type":5,"id":2})",
                          R"(reply:{"type":"session.start","app_context":"not an object"})",
                          "reply:not json at all",
                          R"(reply:{"jsonrpc":"2.0","id":3,"method":"resources/list"})"));

  auto dropped = logger_->With("tunnel: non-text frame dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0].Get("message_type"), json::Value(2));
  EXPECT_EQ(*dropped[0].Get("len"), json::Value(3));
  auto failed = logger_->With("tunnel: dispatch failed — dropping request");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::kError);
  EXPECT_EQ(*failed[0].Get("req_len"), json::Value(7));
  EXPECT_EQ(logger_->With("tunnel: OnSessionStart failed").size(), 1u);
  EXPECT_EQ(logger_->With("tunnel: unknown control envelope type — ignoring").size(), 2u);
}

TEST_F(TunnelTest, SessionStartWithoutHandlerIsOnlyLogged) {
  std::optional<std::string> reply;
  FakeBroker broker({[&](BrokerConn& c) {
    c.Accept();
    c.SendText(R"({"type":"session.start","session_id":"s-1","project_id":"p"})");
    c.SendText(R"({"id":1,"method":"ping"})");
    reply = c.Read();
    // A ping is answered beside the calls, so it may overtake the start:
    // the run ends once the start was taken.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return !logger_->With("tunnel: session.start received").empty(); }, 10s));
    cancel_();
    while (c.Read()) {
    }
  }});
  auto client = MustClient(BaseConfig(broker.URL()));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  EXPECT_EQ(reply, std::optional<std::string>(R"(reply:{"id":1,"method":"ping"})"));
  EXPECT_EQ(events().size(), 1u);
  auto started = logger_->With("tunnel: session.start received");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(*started[0].Get("session_id"), json::Value("s-1"));
  EXPECT_EQ(*started[0].Get("project_id"), json::Value("p"));
}

TEST_F(TunnelTest, SecureBrokerNeedsATrustedCertificate) {
  const TestCert cert = MakeLoopbackCert();
  const std::string trusted = dir_ + "/trusted.pem";
  const std::string empty = dir_ + "/empty.pem";
  ASSERT_TRUE(WriteFileAtomic(trusted, cert.cert_pem));
  ASSERT_TRUE(WriteFileAtomic(empty, ""));
  struct Case {
    const char* name;
    std::string ca_file;
    bool connects;
  };
  const Case cases[] = {
      {"certificate trusted", trusted, true},
      {"certificate unknown", empty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv ca("SSL_CERT_FILE", c.ca_file);
    testsupport::ScopedEnv ca_dir("SSL_CERT_DIR", dir_);
    RecordingClock clock(SystemTime{});
    clock.on_sleep = [&](size_t) { cancel_(); };
    TlsBroker broker(cert, [&] { cancel_(); });
    auto client = NewClient(BaseConfig(broker.URL()), clock);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->RunForever(ctx_).has_value());
    if (c.connects) {
      EXPECT_THAT(broker.replies(), ElementsAre(R"(reply:{"id":7,"method":"ping"})"));
      EXPECT_TRUE(clock.sleeps().empty());
    } else {
      EXPECT_TRUE(broker.replies().empty());
      ExpectBackoff(clock.sleeps(), {1s});
      auto failed = logger_->With("tunnel: dial failed");
      ASSERT_FALSE(failed.empty());
      EXPECT_THAT(failed.back().Get("err")->as_string(), HasSubstr("self-signed"));
    }
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
  }
}

// ---- Shutdown --------------------------------------------------------------------

TEST_F(TunnelTest, CancelWhileWaitingSendsCloseAndReturnsPromptly) {
  std::mutex mu;
  std::condition_variable cv;
  bool idle = false;
  std::optional<websocket::close_reason> got;
  std::optional<FakeBroker> broker;
  broker.emplace(std::vector<FakeBroker::Script>{[&](BrokerConn& c) {
    c.Accept();
    c.SendText(R"({"id":1,"method":"ping"})");
    (void)c.Read();
    {
      std::lock_guard<std::mutex> l(mu);
      idle = true;
    }
    cv.notify_all();
    // The broker keeps quiet; only the client's goodbye ends this read.
    while (c.Read()) {
    }
    got = c.close_reason();
  }});
  auto client = MustClient(BaseConfig(broker->URL()));
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return idle; });
    l.unlock();
    // Let the client settle into its wait for the next frame.
    std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel_();
  });
  Status st = client->RunForever(ctx_);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(st.has_value());
  EXPECT_LT(returned_at - cancelled_at, Scaled(900ms));
  broker.reset();  // joins the broker's thread, after it has seen the close
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, 1000);
  EXPECT_EQ(std::string(got->reason.data(), got->reason.size()), "proxy shutting down");
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(logger_->With("tunnel: connection closed normally — reconnecting").size(), 1u);
}

TEST_F(TunnelTest, CancelDuringDispatchStillAnswersThatFrame) {
  std::optional<std::string> reply;
  std::optional<websocket::close_reason> got;
  std::optional<FakeBroker> broker;
  broker.emplace(std::vector<FakeBroker::Script>{[&](BrokerConn& c) {
    c.Accept();
    c.SendText(R"({"id":1,"method":"tools/call"})");
    c.SendText(R"({"id":2,"method":"never read"})");
    reply = c.Read();
    while (c.Read()) {
    }
    got = c.close_reason();
  }});
  bool ctx_ended_in_dispatch = false;
  reply_ = [&](std::string_view raw) -> Result<std::optional<std::string>> {
    // The service stops while a tool call runs.
    cancel_();
    ctx_ended_in_dispatch = ctx_.Done();
    return std::optional<std::string>("done:" + std::string(raw));
  };
  auto client = MustClient(BaseConfig(broker->URL()));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  broker.reset();
  EXPECT_TRUE(ctx_ended_in_dispatch);
  EXPECT_EQ(reply, std::optional<std::string>(R"(done:{"id":1,"method":"tools/call"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, 1000);
  EXPECT_THAT(events(), ElementsAre(R"(dispatch {"id":1,"method":"tools/call"})"));
}

// However a connection ends, the dispatcher hears it once, and only after
// the call that was running on it has returned: a dispatcher that forgets
// what it kept for the connection then forgets nothing a later message of
// that connection still needs.
TEST_F(TunnelTest, TheDispatcherHearsTheEndOfEachConnectionAfterItsLastCall) {
  constexpr std::string_view kCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})";
  struct Case {
    const char* name;
    std::function<void(BrokerConn&)> end;
    bool redials;  // the next connection is the shutdown's
    bool fatal;
  };
  const Case cases[] = {
      {"broker closes 1000", [](BrokerConn& c) { c.Close(1000); }, true, false},
      {"stream dropped", [](BrokerConn& c) { c.Drop(); }, true, false},
      {"broker refuses for good", [](BrokerConn& c) { c.Close(4409, "dup"); }, false, true},
      {"service stops",
       [this](BrokerConn& c) {
         cancel_();
         while (c.Read()) {
         }
       },
       false, false},
  };
  clock_.tick = 10s;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), 30s);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    std::atomic<bool> began{false};
    FakeBroker broker({
        [&](BrokerConn& c) {
          c.Accept();
          c.SendText(kCall);
          // The connection ends while the call runs.
          EXPECT_TRUE(testsupport::WaitUntil([&] { return began.load(); }, 20s));
          tc.end(c);
        },
        AcceptThenCancel(),
    });
    Config cfg = BaseConfig(broker.URL());
    cfg.dispatcher = DispatcherFromFunc(
        [&](const Context& ctx, std::string_view raw) -> Result<std::optional<std::string>> {
          if (raw != kCall) return std::optional<std::string>("reply");
          Event("call begins");
          began = true;
          ctx.WaitFor(30s);
          Event("call returns");
          return std::optional<std::string>("reply");
        },
        [this] { Event("connection ended"); });
    auto client = MustClient(std::move(cfg));
    Status st = client->RunForever(ctx_);
    EXPECT_EQ(st.has_value(), !tc.fatal) << (st ? "" : st.error().message());
    EXPECT_FALSE(ctx_.Err().has_value() && Is(*ctx_.Err(), kDeadlineExceeded))
        << "the call outlived its connection";
    std::vector<std::string> want = {"call begins", "call returns", "connection ended"};
    if (tc.redials) want.push_back("connection ended");
    EXPECT_EQ(events(), want);
  }
}

// The broker pings and cancels while a long call runs: both reach the
// dispatcher at once, and the ping's answer goes out before the call's.
// Calls themselves still wait their turn.
TEST_F(TunnelTest, PingAndCancelAreHandledWhileACallRuns) {
  std::vector<std::string> replies;
  FakeBroker broker({
      [&](BrokerConn& c) {
        c.Accept();
        c.SendText(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
        c.SendText(R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})");
        c.SendText(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
        c.SendText(
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
        replies = ReadThenClose(c, 3);
      },
      AcceptThenCancel(),
  });
  std::mutex mu;
  std::condition_variable cv;
  bool cancel_seen = false;
  int calls_running = 0;
  int most_running = 0;
  reply_ = [&](std::string_view raw) -> Result<std::optional<std::string>> {
    if (raw.find("notifications/cancelled") != std::string_view::npos) {
      {
        std::lock_guard<std::mutex> l(mu);
        cancel_seen = true;
      }
      cv.notify_all();
      return std::nullopt;
    }
    if (raw.find("tools/call") != std::string_view::npos) {
      std::unique_lock<std::mutex> l(mu);
      most_running = std::max(most_running, ++calls_running);
      // The first call runs until its cancel has been dispatched: only a
      // tunnel that reads on while it runs lets it end.
      if (raw.find(R"("id":1)") != std::string_view::npos) {
        cv.wait(l, [&] { return cancel_seen || ctx_.Done(); });
      }
      --calls_running;
    }
    return std::optional<std::string>("reply:" + std::string(raw));
  };
  auto client = MustClient(BaseConfig(broker.URL()));
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  EXPECT_FALSE(ctx_.Err().has_value() && Is(*ctx_.Err(), kDeadlineExceeded))
      << "the call was never released by its cancel";
  EXPECT_THAT(replies, ElementsAre(R"(reply:{"jsonrpc":"2.0","id":3,"method":"ping"})",
                                   R"(reply:{"jsonrpc":"2.0","id":1,"method":"tools/call"})",
                                   R"(reply:{"jsonrpc":"2.0","id":2,"method":"tools/call"})"));
  EXPECT_EQ(most_running, 1);
}

// The service stops at the very moment the broker closes: the goodbye and
// the library's answer to the broker's close must take turns on the one
// stream (two writes at once would trip the stream's own guard and abort).
TEST_F(TunnelTest, ShutdownCrossingTheBrokersCloseTakesTurnsOnTheStream) {
  // Busy threads beside the rounds, as on a loaded machine, where the two
  // closes cross most often.
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 6; ++i) {
    load.emplace_back([&busy] {
      volatile uint64_t n = 0;
      while (busy.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  struct Unload {
    std::atomic<bool>& busy;
    std::vector<std::thread>& load;
    ~Unload() {
      busy = false;
      for (auto& t : load) t.join();
    }
  } unload{busy, load};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::thread stopper;
    FakeBroker broker({[&](BrokerConn& c) {
                         c.Accept();
                         c.SendText(kSettle);
                         (void)c.Read();
                         stopper = std::thread([&, cancel = cancel] {
                           std::unique_lock<std::mutex> l(mu);
                           cv.wait(l, [&] { return go; });
                           l.unlock();
                           cancel();
                         });
                         {
                           std::lock_guard<std::mutex> l(mu);
                           go = true;
                         }
                         cv.notify_all();
                         c.Close(1000, "broker going");
                         while (c.Read()) {
                         }
                       },
                       AcceptAndIdle});
    auto client = MustClient(BaseConfig(broker.URL()));
    // Either end may win; the run ends without an error either way (a
    // close from the broker redials, and the stop then ends the loop).
    EXPECT_TRUE(client->RunForever(ctx).has_value());
    if (stopper.joinable()) stopper.join();
    cancel();
  }
}

TEST_F(TunnelTest, BrokerThatStopsReadingCannotHoldTheShutdown) {
  // The service stops during a tool call whose reply is far larger than the
  // socket buffers, and the broker never reads it.
  std::mutex mu;
  std::condition_variable cv;
  bool client_returned = false;
  std::optional<FakeBroker> broker;
  broker.emplace(std::vector<FakeBroker::Script>{[&](BrokerConn& c) {
    c.Accept();
    c.SendText(R"({"id":1,"method":"tools/call"})");
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 20s, [&] { return client_returned; });
  }});
  reply_ = [&](std::string_view) -> Result<std::optional<std::string>> {
    cancel_();
    return std::optional<std::string>(std::string(size_t{64} << 20, 'r'));
  };
  auto client = MustClient(BaseConfig(broker->URL()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  const auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard<std::mutex> l(mu);
    client_returned = true;
  }
  cv.notify_all();
  broker.reset();
  EXPECT_LT(took, Scaled(5s));
  EXPECT_EQ(logger_->With("tunnel: write error — session ended").size(), 1u);
}

// ---- Brokers that misbehave below the WebSocket library ----------------------

// What the broker does on the first connection; every later connection is
// noted and held open until the test ends.
struct MisbehaviourCase {
  const char* name;
  std::function<void(rawbroker::Conn&)> first;
  // The outcome: RunForever returns the duplicate-session error by itself,
  // or the client dials a second time, within `bound`.
  bool fatal;
  std::chrono::milliseconds bound;
  // A note the broker must have made by then ("" for none).
  const char* note;
};

void AnswerCloseThenHold(rawbroker::Conn& c, int code) {
  c.SendFrame(rawbroker::kClose, rawbroker::ClosePayload(code, "bye"));
  auto answer = c.ReadFrame(5000ms);
  if (answer && answer->opcode == rawbroker::kClose) c.Note("answering close");
  c.Hold();
}

TEST_F(TunnelTest, MisbehavingBrokersNeverHoldTheClient) {
  // The liveness window is shortened so a silent broker is given up in a
  // second; in service it is a minute.
  constexpr auto kLiveness = 1s;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const MisbehaviourCase cases[] = {
      {"close 4409, socket kept open", [](rawbroker::Conn& c) { AnswerCloseThenHold(c, 4409); },
       true, 5000ms, "answering close"},
      {"close 1000, socket kept open", [](rawbroker::Conn& c) { AnswerCloseThenHold(c, 1000); },
       false, 5000ms, "answering close"},
      {"silent after the handshake",
       [](rawbroker::Conn& c) {
         // Nothing is sent; the client's ping is read and never answered.
         for (;;) {
           auto f = c.ReadFrame(10000ms);
           if (!f) return;
           if (f->opcode == rawbroker::kPing) c.Note("ping");
         }
       },
       false, 8000ms, "ping"},
      {"half a frame, then silence",
       [&ping](rawbroker::Conn& c) {
         const std::string frame = rawbroker::EncodeFrame(rawbroker::kText, ping);
         c.SendRaw(frame.substr(0, frame.size() / 2));
         c.Hold();
       },
       false, 8000ms, ""},
      {"connection reset", [](rawbroker::Conn& c) { c.Reset(); }, false, 5000ms, ""},
      {"invalid UTF-8 with requests behind it",
       [&ping](rawbroker::Conn& c) {
         // The library fails the connection on the bad frame (close 1007),
         // as the protocol demands; the client redials.
         c.SendRaw(rawbroker::EncodeFrame(
                       rawbroker::kText,
                       "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\",\"x\":\"\xc3\x28\"}") +
                   rawbroker::EncodeFrame(rawbroker::kText, ping) +
                   rawbroker::EncodeFrame(rawbroker::kText, ping));
         auto f = c.ReadFrame(5000ms);
         if (f && f->opcode == rawbroker::kClose && f->payload.size() >= 2 &&
             ((static_cast<unsigned char>(f->payload[0]) << 8) |
              static_cast<unsigned char>(f->payload[1])) == 1007) {
           c.Note("close 1007");
         }
         // And the broker keeps its socket open.
         c.Hold();
       },
       false, 5000ms, "close 1007"},
  };
  for (const MisbehaviourCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = rawbroker::Broker::Start([&c](rawbroker::Conn& conn, int number) {
      if (number == 1) {
        c.first(conn);
        return;
      }
      conn.Hold();
    });
    ASSERT_TRUE(broker) << broker.error().message();
    auto [ctx, cancel] = Context::WithCancel(ctx_);
    Config cfg = BaseConfig((*broker)->URL());
    cfg.liveness_timeout = kLiveness;
    auto client = MustClient(cfg);
    std::optional<Status> result;
    std::mutex mu;
    std::condition_variable cv;
    std::thread runner([&, ctx = ctx] {
      Status st = client->RunForever(ctx);
      std::lock_guard<std::mutex> l(mu);
      result = st;
      cv.notify_all();
    });
    if (c.fatal) {
      std::unique_lock<std::mutex> l(mu);
      EXPECT_TRUE(cv.wait_for(l, c.bound, [&] { return result.has_value(); }));
      if (result) {
        ASSERT_FALSE(result->has_value());
        EXPECT_TRUE(Is(result->error(), kErrDuplicateSession)) << result->error().message();
      }
    } else {
      EXPECT_TRUE((*broker)->WaitForConnections(2, c.bound));
    }
    if (*c.note != 0) {
      EXPECT_TRUE((*broker)->WaitForNote(c.note, 1ms));
    }
    // Whatever the broker is doing, the end of the context ends the client.
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel();
    {
      std::unique_lock<std::mutex> l(mu);
      EXPECT_TRUE(cv.wait_for(l, 3s, [&] { return result.has_value(); }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, Scaled(3s));
    (*broker)->Stop();
    runner.join();
  }
}

TEST_F(TunnelTest, CancelWhileTheBrokerHoldsItsSocketAfterClosingEndsAtOnce) {
  // The broker's close was answered and the library waits for its end of
  // stream when the service stops.
  auto broker =
      rawbroker::Broker::Start([](rawbroker::Conn& c, int) { AnswerCloseThenHold(c, 1000); });
  ASSERT_TRUE(broker);
  auto client = MustClient(BaseConfig((*broker)->URL()));
  std::thread canceller([&] {
    (*broker)->WaitForNote("answering close", 5000ms);
    cancel_();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->RunForever(ctx_).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            Scaled(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseHandshakeTimeout)));
  canceller.join();
  (*broker)->Stop();
}

}  // namespace
}  // namespace qv::tunnel
