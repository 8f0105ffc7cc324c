#include "proxy/internal/webui/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/base/sha256.h"
#include "proxy/internal/webui/server_impl.h"
#include "proxy/internal/webui/static_files.h"
#include "proxy/internal/webui/stats.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"

namespace qv::webui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- Fake providers -----------------------------------------------------------

struct FakeState : StateProvider {
  std::optional<SessionInfo> active;
  AuthState auth;
  std::optional<SessionInfo> ActiveSession() override { return active; }
  AuthState Auth() override { return auth; }
  ChromiumState Chromium() override { return {true, "150.0"}; }
  int64_t ListenPort() override { return 9100; }
  TunnelState Tunnel() override { return {}; }
  UpdateState UpdateCheck() override { return {}; }
};

struct FakeHistory : HistoryLister {
  std::optional<Error> fail;
  std::vector<HistoryRow> recent;
  std::string asked_session;
  int64_t asked_limit = 0;
  Result<std::vector<ObservationRow>> ListObservations(const std::string& id,
                                                       int64_t limit) override {
    asked_session = id;
    asked_limit = limit;
    if (fail) return Err(*fail);
    return std::vector<ObservationRow>{};
  }
  Result<std::vector<HistoryRow>> ListRecent(int64_t limit) override {
    asked_limit = limit;
    if (fail) return Err(*fail);
    return recent;
  }
  int64_t asked_offset = -1;
  int64_t total = 0;
  Result<Listing<HistoryRow>> ListRecentPage(int64_t offset, int64_t limit) override {
    asked_offset = offset;
    auto rows = ListRecent(limit);
    if (!rows) return Err(rows.error());
    return Listing<HistoryRow>{std::move(*rows), total};
  }
  Result<Listing<ObservationRow>> ListObservationsPage(const std::string& id, int64_t offset,
                                                       int64_t limit) override {
    asked_offset = offset;
    auto rows = ListObservations(id, limit);
    if (!rows) return Err(rows.error());
    return Listing<ObservationRow>{std::move(*rows), total};
  }
};

struct FakeConfig : ConfigEditor {
  std::mutex mu;
  WebUIConfigView view{9100, true, "info", true};
  std::optional<std::string> save_error;
  std::vector<WebUIConfigView> saved;
  WebUIConfigView LoadView() override {
    std::lock_guard<std::mutex> l(mu);
    return view;
  }
  Status SaveView(const WebUIConfigView& v) override {
    std::lock_guard<std::mutex> l(mu);
    saved.push_back(v);
    if (save_error) return Err(*save_error);
    view = v;
    return Ok();
  }
};

struct FakeDiag : DiagSource {
  std::string ConfigYAML() override { return "webui:\n  port: 9100\n  Password:  s3cret\n"; }
  std::string Logs() override { return "log line\n"; }
  std::string State() override { return R"({"v":1})"; }
  std::string Versions() override { return "proxy:    1.0\n"; }
};

struct FakeActions : KnowledgeActionsLister {
  std::optional<Error> fail;
  // When set, a listing blocks until released (whatever its context says),
  // like a provider stuck on a lock.
  bool block = false;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  Result<KnowledgeActions> ListRenderableActions(const Context&, const std::string&,
                                                 int64_t) override {
    if (block) {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    if (fail) return Err(*fail);
    return KnowledgeActions{{}, true};
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

// ---- A small HTTP client --------------------------------------------------------

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the first of each
  std::vector<std::string> set_cookies;        // every Set-Cookie, in order
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Answer Fetch(int64_t port, http::verb method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  req.keep_alive(false);
  http::write(s, req);
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  auto read_one = [&] {
    parser.emplace();
    parser->body_limit(64 << 20);
    if (method == http::verb::head) parser->skip(true);
    http::read(s, buf, *parser);
  };
  read_one();
  // The interim answer to "Expect: 100-continue"; the real one follows.
  if (parser->get().result() == http::status::continue_) read_one();
  auto res = parser->release();
  Answer a;
  a.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    const std::string name = ToLowerASCII(std::string(f.name_string()));
    a.headers.emplace(name, std::string(f.value()));
    if (name == "set-cookie") a.set_cookies.emplace_back(f.value());
  }
  a.body = res.body();
  return a;
}

// ---- The fixture ----------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start() {
    BrokerOptions bo;
    bo.tick = std::chrono::milliseconds(50);
    if (!broker_) broker_ = NewBroker(bo);
    Options o;
    o.state = state_;
    o.broker = with_broker_ ? broker_ : nullptr;
    if (with_providers_) {
      o.history = history_;
      o.config = config_;
      o.diag = diag_;
      o.actions = actions_;
    }
    auto s = Server::New(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx] { run_result_ = server_->Run(ctx); });
  }

  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }

  void Restart(bool with_broker, bool with_providers) {
    Stop();
    with_broker_ = with_broker;
    with_providers_ = with_providers;
    Start();
  }

  int64_t port() const { return server_->Port(); }
  std::string tq() const { return "t=" + server_->Token(); }

  Answer Get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return Fetch(port(), http::verb::get, target, std::move(h));
  }
  Answer PostForm(const std::string& target, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Fetch(port(), http::verb::post, target, std::move(h), body);
  }

  testsupport::ScopedEnv no_fixed_token_{"QUORVALENT_WEBUI_TOKEN", nullptr};
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::shared_ptr<FakeHistory> history_ = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeDiag> diag_ = std::make_shared<FakeDiag>();
  std::shared_ptr<FakeActions> actions_ = std::make_shared<FakeActions>();
  std::shared_ptr<Broker> broker_;
  bool with_broker_ = true;
  bool with_providers_ = true;
  std::unique_ptr<Server> server_;
  CancelFunc cancel_;
  Status run_result_;
  std::jthread runner_;
};

TEST_F(ServerTest, EveryRouteButHealthzNeedsTheToken) {
  broker_->PublishScreenshot("s1", "png", "image/png");
  struct Case {
    http::verb method;
    std::string path;
    int with_token;
  } cases[] = {
      {http::verb::get, "/whoami", 200},
      {http::verb::get, "/stats", 200},
      {http::verb::get, "/session/s1", 200},
      {http::verb::get, "/session/s1/observations", 200},
      {http::verb::get, "/session/s1/click-path", 200},
      {http::verb::get, "/ws/session/s1", 400},  // not an upgrade
      {http::verb::get, "/shot/s1/1", 200},
      {http::verb::get, "/sessions", 200},
      {http::verb::get, "/settings", 200},
      {http::verb::post, "/settings", 200},  // port 0: the form again, with the range error
      {http::verb::post, "/diag", 200},
      {http::verb::get, "/static/style.css", 200},
      {http::verb::get, "/static/", 200},
      {http::verb::get, "/diag", 200},  // the dashboard
      {http::verb::get, "/no/such/page", 200},
      {http::verb::post, "/whoami", 405},
      {http::verb::delete_, "/settings", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer without = Fetch(port(), c.method, c.path);
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(without.body, "unauthorized\n");
    EXPECT_EQ(without.Header("www-authenticate"), R"(Quorvalent realm="webui")");
    std::string sep = c.path.find('?') == std::string::npos ? "?" : "&";
    Answer with = Fetch(port(), c.method, c.path + sep + tq());
    EXPECT_EQ(with.status, c.with_token);
    // No answer of the dashboard may be shown inside another site's page.
    for (const Answer* a : {&without, &with}) {
      EXPECT_EQ(a->Header("content-security-policy"), "frame-ancestors 'none'");
      EXPECT_EQ(a->Header("x-frame-options"), "DENY");
    }
  }
  Answer health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(health.Header("content-type"), "application/json");
  EXPECT_EQ(health.Header("content-security-policy"), "frame-ancestors 'none'");
}

// Paths next to the routes (a missing or extra segment, an empty name)
// are the dashboard, never a neighbouring page; a method a path does not
// take is refused with the methods it does.
TEST_F(ServerTest, PathsBesideTheRoutesAndMethodsTheyDoNotTake) {
  const std::string kDashboard = "<title>Quorvalent Proxy — Dashboard</title>";
  const std::string kSession = "<title>Session — Quorvalent WebUI</title>";
  struct Case {
    http::verb method;
    std::string path;
    int status;
    std::string allow;  // for a 405
    std::string title;  // for a page
  } cases[] = {
      {http::verb::get, "/session/s1", 200, "", kSession},
      {http::verb::get, "/session/", 200, "", kDashboard},
      {http::verb::get, "/session", 200, "", kDashboard},
      {http::verb::get, "/session/s1/observations/x", 200, "", kDashboard},
      {http::verb::get, "/session/s1/other", 200, "", kDashboard},
      {http::verb::get, "/shot/s1/", 200, "", kDashboard},
      {http::verb::get, "/ws/session/", 200, "", kDashboard},
      {http::verb::get, "/whoami/", 200, "", kDashboard},
      {http::verb::get, "/static", 200, "", kDashboard},
      {http::verb::post, "/whoami", 405, "GET, HEAD", ""},
      {http::verb::post, "/healthz", 405, "GET, HEAD", ""},
      {http::verb::post, "/no/such/page", 405, "GET, HEAD", ""},
      {http::verb::post, "/session/s1", 405, "GET, HEAD", ""},
      {http::verb::put, "/settings", 405, "GET, HEAD, POST", ""},
      {http::verb::delete_, "/diag", 405, "GET, HEAD, POST", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Fetch(port(), c.method, c.path + "?" + tq());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("allow"), c.allow);
    if (!c.title.empty()) {
      EXPECT_THAT(a.body, HasSubstr(c.title));
    }
  }
  // Only a read of /healthz goes without the token.
  EXPECT_EQ(Fetch(port(), http::verb::post, "/healthz").status, 401);
}

TEST_F(ServerTest, TokenSourcesInOrder) {
  const std::string good = server_->Token();
  std::string near = good;
  near.back() = near.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string header, query, cookie;
    int status;
  } cases[] = {
      {"header wins over a wrong query", good, near, "", 200},
      {"wrong header, right query", near, good, "", 401},
      {"empty header falls back to the query", "", good, "", 200},
      {"empty query falls back to the cookie", "", "", good, 200},
      {"right cookie, wrong query", "", near, good, 401},
      {"one character off", near, "", "", 401},
      {"a prefix", good.substr(0, good.size() - 1), "", "", 401},
      {"nothing", "", "", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.header.empty()) h.emplace_back("X-Quorvalent-Token", c.header);
    if (!c.cookie.empty()) h.emplace_back("Cookie", "other=1; quorvalent_token=" + c.cookie);
    std::string target = "/whoami";
    if (!c.query.empty()) target += "?t=" + c.query;
    EXPECT_EQ(Get(target, h).status, c.status);
  }
}

TEST_F(ServerTest, WhoamiAndHead) {
  Answer a = Get("/whoami?" + tq());
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(
      a.body,
      fmt::format(R"({{"port":9100,"token_digest":"{}"}})", MaskToken(server_->Token())) + "\n");
  EXPECT_EQ(MaskToken(server_->Token()).size(), 11u);
  Answer head = Fetch(port(), http::verb::head, "/whoami?" + tq());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-length"), std::to_string(a.body.size()));
  EXPECT_EQ(Get("/?" + tq()).Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(ServerTest, NamesOtherThanLoopbackAreRefused) {
  const std::string own = std::string(webui::kBrowserHostName);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"rebound.example:9100", 403},
      {fmt::format("localhost:{}", port()), 200},
      {fmt::format("127.0.0.1:{}", port()), 200},
      // The browser's name for the dashboard, with this port and no other.
      {fmt::format("{}:{}", own, port()), 200},
      {fmt::format("QuorValent.LocalHost:{}", port()), 200},
      {own, 403},
      {fmt::format("{}:{}", own, port() + 1), 403},
      {fmt::format("{}:{}0", own, port()), 403},
      {fmt::format("app.{}:{}", own, port()), 403},
      {fmt::format("{}.evil.test:{}", own, port()), 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get("/whoami?" + tq(), {{"Host", c.host}}).status, c.status) << c.host;
  }
}

TEST_F(ServerTest, SettingsRoundTrip) {
  Answer page = Get("/settings?" + tq());
  EXPECT_THAT(page.body, HasSubstr(R"(value="9100")"));
  EXPECT_THAT(page.body, HasSubstr(R"(<option value="info" selected>)"));
  EXPECT_THAT(page.body, Not(HasSubstr("Saved.")));

  struct Case {
    const char* name;
    std::string form;
    std::optional<std::string> save_error;
    std::string message;
  } refused[] = {
      {"port too low", "port=80&enabled=on&log_level=info", std::nullopt,
       "port 80 is out of range [1024, 65535]"},
      {"port not a number", "port=abc&log_level=info", std::nullopt,
       "port 0 is out of range [1024, 65535]"},
      {"port too high", "port=65536", std::nullopt, "port 65536 is out of range [1024, 65535]"},
      {"editor refuses", "port=9300&log_level=loud", "log_level must be one of <x>",
       "log_level must be one of &lt;x&gt;"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    config_->save_error = c.save_error;
    Answer a = PostForm("/settings?" + tq(), c.form);
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr(c.message));
  }
  ASSERT_EQ(config_->saved.size(), 1u);  // only the last case reached the editor
  EXPECT_EQ(config_->saved[0].log_level, "loud");

  config_->save_error.reset();
  Answer ok = PostForm("/settings?" + tq(), "port=9200&enabled=on&log_level=debug&headless=off");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("location"), "/settings?" + tq() + "&saved=1");
  ASSERT_EQ(config_->saved.size(), 2u);
  const WebUIConfigView& v = config_->saved[1];
  EXPECT_EQ(v.port, 9200);
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.log_level, "debug");
  EXPECT_FALSE(v.headless);

  Answer after = Get(ok.Header("location"));
  EXPECT_THAT(after.body, HasSubstr("Saved."));
  EXPECT_THAT(after.body, HasSubstr(R"(value="9200")"));
  EXPECT_THAT(after.body, HasSubstr(R"(<option value="debug" selected>)"));

  // A client that asks before sending its body is answered at once.
  Answer asked = PostForm("/settings?" + tq(), "port=9201", {{"Expect", "100-continue"}});
  EXPECT_EQ(asked.status, 303);
  EXPECT_EQ(config_->saved.back().port, 9201);

  Answer bad = PostForm("/settings?" + tq(), "port=%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad form: invalid URL escape \"%zz\"\n");

  // The dashboard's own form, from a browser signed in by its cookie: the
  // page it lands on has no token in its address.
  Answer by_cookie =
      PostForm("/settings", "port=9202", {{"Cookie", "quorvalent_token=" + server_->Token()}});
  EXPECT_EQ(by_cookie.status, 303);
  EXPECT_EQ(by_cookie.Header("location"), "/settings?saved=1");
}

TEST_F(ServerTest, WritesFromAnotherSiteAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"Origin", "https://evil.test"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", fmt::format("http://127.0.0.1:{}", port())}}, 303},
      {{{"Origin", webui::BrowserOrigin(port())}}, 303},
      {{{"Origin", webui::BrowserOrigin(port() + 1)}}, 403},
      {{}, 303},
      // What a browser sends for the dashboard's own form when the page
      // hides its origin, and for a page on another port of this host.
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 303},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", fmt::format("http://127.0.0.1:{}", port())}, {"Sec-Fetch-Site", "same-site"}},
       403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PostForm("/settings?" + tq(), "port=9200", c.headers).status, c.status);
    EXPECT_EQ(Fetch(port(), http::verb::post, "/diag?" + tq(), c.headers).status,
              c.status == 303 ? 200 : 403);
  }
}

// The listing pages ask for the page the address names; a page number
// that is none is the first page.
TEST_F(ServerTest, ListingPagesAskForTheirRows) {
  history_->total = 1000;
  struct Case {
    std::string target;
    int64_t offset, limit;
  } cases[] = {
      {"/sessions", 0, 50},
      {"/sessions?page=3", 100, 50},
      {"/sessions?page=0", 0, 50},
      {"/sessions?page=x", 0, 50},
      {"/sessions?page=99999999999999999999", 0, 50},
      {"/sessions?page=4611686018427387904", (INT64_MAX / 50 - 1) * 50, 50},
      {"/session/s1/observations?page=2", 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get(c.target, {{"X-Quorvalent-Token", server_->Token()}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(history_->asked_offset, c.offset);
    EXPECT_EQ(history_->asked_limit, c.limit);
    EXPECT_THAT(a.body, HasSubstr("1000"));
  }
}

TEST_F(ServerTest, ProviderFailuresAndAbsences) {
  history_->fail = Error("disk on fire");
  actions_->fail = Error("store closed");
  EXPECT_EQ(Get("/sessions?" + tq()).body, "history error: disk on fire\n");
  EXPECT_EQ(Get("/session/a%2Fb/observations?" + tq()).body, "history error: disk on fire\n");
  EXPECT_EQ(history_->asked_session, "a/b");
  EXPECT_EQ(history_->asked_limit, 200);
  Answer k = Get("/session/x/click-path?" + tq());
  EXPECT_EQ(k.status, 500);
  EXPECT_EQ(k.body, "knowledge store error: store closed\n");

  Restart(/*with_broker=*/false, /*with_providers=*/false);
  struct Case {
    http::verb method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/sessions", 503, "history unavailable\n"},
      {http::verb::get, "/session/x/observations", 503, "history unavailable\n"},
      {http::verb::get, "/settings", 503, "config unavailable\n"},
      {http::verb::post, "/settings", 503, "config unavailable\n"},
      {http::verb::post, "/diag", 503, "diag unavailable\n"},
      {http::verb::get, "/ws/session/x", 503, "broker unavailable\n"},
      {http::verb::get, "/shot/x/1", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Fetch(port(), c.method, c.path + "?" + tq());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_THAT(Get("/session/x/click-path?" + tq()).body,
              HasSubstr("No knowledge database holds this session"));
}

TEST_F(ServerTest, Screenshots) {
  std::string png = "\x89PNG fake image";
  int64_t seq = broker_->PublishScreenshot("s 1", png, "image/png");
  Answer a = Get(fmt::format("/shot/s%201/{}?{}", seq, tq()));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, png);
  EXPECT_EQ(a.Header("content-type"), "image/png");
  EXPECT_EQ(a.Header("etag"), "\"" + Sha256Hex(png) + "\"");
  EXPECT_EQ(a.Header("cache-control"), "private, max-age=31536000, immutable");
  for (const char* path : {"/shot/s%201/abc", "/shot/s%201/2", "/shot/other/1", "/shot/s%201/1x"}) {
    Answer missing = Get(std::string(path) + "?" + tq());
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found\n");
  }
}

TEST_F(ServerTest, DiagnosticsBundle) {
  Answer a = Fetch(port(), http::verb::post, "/diag?" + tq());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/zip");
  EXPECT_EQ(a.Header("content-disposition"), R"(attachment; filename="quorvalent-diag.zip")");
  EXPECT_EQ(a.body.substr(0, 4), "PK\x03\x04");
  // The entry names in the order of the archive (each local header names
  // its entry 30 bytes in); the full layout is checked where it is built.
  std::vector<std::string> names;
  for (size_t at = 0; (at = a.body.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
    uint16_t len =
        static_cast<uint8_t>(a.body[at + 26]) | (static_cast<uint8_t>(a.body[at + 27]) << 8);
    names.push_back(a.body.substr(at + 30, len));
  }
  EXPECT_THAT(names, ElementsAre("logs.txt", "state.json", "config.redacted.yaml", "versions.txt"));
  EXPECT_THAT(a.body, Not(HasSubstr("s3cret")));
}

TEST_F(ServerTest, StaticFiles) {
  Answer js = Get("/static/app.js?" + tq());
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  for (const StaticFile& f : StaticFiles()) {
    if (f.name == "app.js") {
      EXPECT_EQ(js.body, f.data);
    }
  }
  EXPECT_EQ(Get("/static/style.css?" + tq()).Header("content-type"), "text/css; charset=utf-8");
  Answer listing = Get("/static/?" + tq());
  EXPECT_EQ(StaticFiles().size(), 11u);
  for (const StaticFile& f : StaticFiles())
    EXPECT_THAT(listing.body, HasSubstr(std::string(f.name)));
  EXPECT_EQ(Get("/static/nope.js?" + tq()).status, 404);
}

TEST_F(ServerTest, StatsKeysInOrder) {
  Answer a = Get("/stats?" + tq());
  EXPECT_EQ(a.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(a.Header("cache-control"), "no-store");
  ASSERT_FALSE(a.body.empty());
  EXPECT_EQ(a.body.back(), '\n');
  std::vector<std::string> keys;
  size_t at = 0;
  // Keys are the quoted names before a colon at the top level.
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v);
  for (std::string k : {"pid", "hostname", "os", "arch", "num_cpu", "num_threads", "local_time",
                        "time_zone", "uptime_seconds", "heap_alloc_mb", "cpu_percent",
                        "mem_total_mb", "mem_used_mb", "mem_free_mb", "mem_used_percent"}) {
    size_t pos = a.body.find("\"" + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GE(pos, at) << k << " out of order";
    at = pos;
  }
  EXPECT_EQ(v->Find("os")->as_string(), "linux");
  EXPECT_EQ(v->Find("pid")->as_int(), getpid());
  EXPECT_GE(v->Find("num_threads")->as_int(), 1);
}

TEST(Stats, CPUUnmeasurableIsMinusOne) {
  EXPECT_FALSE(MeasureCPUPercent("/nonexistent/stat", std::chrono::milliseconds(1)));
  auto real = MeasureCPUPercent("/proc/stat", std::chrono::milliseconds(50));
  ASSERT_TRUE(real);
  EXPECT_GE(*real, 0);
  EXPECT_LE(*real, 100);
}

// ---- Live feed ---------------------------------------------------------------------

// A WebSocket viewer with reads that give up after a while.
class Viewer {
 public:
  Viewer(int64_t port, const std::string& target, const std::string& origin,
         boost::system::error_code* ec, int* refused_status = nullptr)
      : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    ws_.handshake(res, fmt::format("127.0.0.1:{}", port), target, *ec);
    if (refused_status) *refused_status = static_cast<int>(res.result_int());
  }

  // The next text message; none when nothing came within `timeout` or the
  // feed closed (closed() then says so).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (ec == websocket::error::closed) {
      closed_ = true;
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  bool closed() const { return closed_; }
  websocket::close_reason reason() const { return ws_.reason(); }

  // Leaves as a page does: a close frame (answered by the server) and then
  // the end of the stream; or, as a killed tab does, only the end of the
  // stream.
  void Leave(bool with_close_frame) {
    boost::system::error_code ec;
    if (with_close_frame) {
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
      ws_.close(websocket::close_code::normal, ec);
    }
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  bool closed_ = false;
};

std::string TypeOf(const std::optional<std::string>& frame) {
  if (!frame) return "(none)";
  auto v = json::Parse(*frame);
  return v && v->Find("type") ? v->Find("type")->as_string() : "?";
}

TEST_F(ServerTest, LiveFeedSendsTheSnapshotThenEachTick) {
  broker_->PublishSessionStart("s/1", "p1", SystemTime{});
  broker_->PublishAction("s/1", {.step = 2, .action_type = "click"});
  boost::system::error_code ec;
  Viewer v(port(), "/ws/session/s%2F1?" + tq(), "", &ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(TypeOf(v.Read()), "session_start");
  EXPECT_EQ(TypeOf(v.Read()), "action");
  broker_->PublishPage("s/1", {"https://a.test/", "A"});
  // Values that changed before the viewer came may reach it once more at
  // the next tick; the page follows within a tick or two.
  std::optional<std::string> page;
  for (int i = 0; i < 4 && TypeOf(page) != "page"; ++i) page = v.Read();
  ASSERT_EQ(TypeOf(page), "page");
  EXPECT_THAT(*page, HasSubstr(R"("session_id":"s/1")"));
  EXPECT_EQ(broker_->Viewers("s/1"), 1u);
}

TEST_F(ServerTest, TheLiveFrameNamesAShotOfAnyIdByAWorkingURL) {
  // An id with the characters that end a path segment, a path or a query.
  for (const std::string id : {"a/b", "run?x=1", "s#2", "50% off"}) {
    SCOPED_TRACE(id);
    boost::system::error_code ec;
    Viewer v(port(), "/ws/session/" + PathEscape(id) + "?" + tq(), "", &ec);
    ASSERT_FALSE(ec) << ec.message();
    broker_->PublishScreenshot(id, "png of " + id, "image/png");
    std::optional<std::string> frame;
    for (int i = 0; i < 4 && TypeOf(frame) != "screenshot"; ++i) frame = v.Read();
    ASSERT_EQ(TypeOf(frame), "screenshot");
    auto url = json::Parse(*frame)->Find("url")->as_string();
    Answer a = Get(url + "?" + tq());
    EXPECT_EQ(a.status, 200) << url;
    EXPECT_EQ(a.body, "png of " + id) << url;
  }
}

TEST_F(ServerTest, LiveFeedOriginCheck) {
  struct Case {
    std::string origin;
    bool accepted;
  } cases[] = {
      {"", true},
      {fmt::format("http://127.0.0.1:{}", port()), true},
      {fmt::format("http://localhost:{}", port()), true},
      {webui::BrowserOrigin(port()), true},
      {webui::BrowserOrigin(port() + 1), false},
      {fmt::format("http://127.0.0.1.evil.test:{}", port()), false},
      {"http://127.0.0.1", false},
      {fmt::format("http://127.0.0.1:{}", port() + 1), false},
      {"https://evil.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    boost::system::error_code ec;
    int status = 0;
    Viewer v(port(), "/ws/session/s1?" + tq(), c.origin, &ec, &status);
    EXPECT_EQ(!ec, c.accepted) << ec.message();
    if (!c.accepted) {
      EXPECT_EQ(status, 403);
    }
  }
}

TEST_F(ServerTest, BrokerCloseEndsEveryFeedWithGoingAway) {
  boost::system::error_code ec1, ec2;
  Viewer a(port(), "/ws/session/s1?" + tq(), "", &ec1);
  Viewer b(port(), "/ws/session/s2?" + tq(), "", &ec2);
  ASSERT_FALSE(ec1);
  ASSERT_FALSE(ec2);
  // The feeds subscribe right after the upgrade; wait until both did.
  for (int i = 0; i < 2000 && broker_->Viewers("s1") + broker_->Viewers("s2") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  broker_->Close();
  for (Viewer* v : {&a, &b}) {
    EXPECT_EQ(v->Read(), std::nullopt);
    EXPECT_TRUE(v->closed());
    EXPECT_EQ(v->reason().code, 1001);
    EXPECT_EQ(std::string(v->reason().reason.data(), v->reason().reason.size()),
              "server shutting down");
  }
}

// Run returns without waiting for feeds; one still open when the server
// object goes away is told why it ends, as on the broker's close.
TEST_F(ServerTest, FeedsStillOpenWhenTheServerGoesAwayAreClosedWithGoingAway) {
  boost::system::error_code ec;
  Viewer v(port(), "/ws/session/s1?" + tq(), "", &ec);
  ASSERT_FALSE(ec);
  for (int i = 0; i < 2000 && broker_->Viewers("s1") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel_();
  runner_.join();
  EXPECT_TRUE(run_result_);
  EXPECT_EQ(broker_->Viewers("s1"), 1u);  // the feed outlived Run
  std::jthread reset([this] { server_.reset(); });
  EXPECT_EQ(v.Read(), std::nullopt);
  EXPECT_TRUE(v.closed());
  EXPECT_EQ(v.reason().code, 1001);
  reset.join();
  EXPECT_EQ(broker_->Viewers("s1"), 0u);
}

// A viewer that stops reading must not hold its feed (and the frames it
// would be sent) for ever.
// A connection to the dashboard whose receive window is small, as a slow
// link's is: what the viewer has not read stays in the server's socket.
tcp::socket NarrowSocket(asio::io_context& ioc, int64_t port) {
  tcp::socket raw(ioc);
  raw.open(tcp::v4());
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  return raw;
}

TEST_F(ServerTest, AViewerThatStopsReadingIsDropped) {
  // Every frame carries the id and the page frames a long title, so buffers
  // fill fast (the id stays within what a request header may hold).
  std::string id(16 * 1024, 'q');
  asio::io_context ioc;
  tcp::socket raw = NarrowSocket(ioc, port());
  websocket::stream<tcp::socket&> ws(raw);
  ws.handshake(fmt::format("127.0.0.1:{}", port()), "/ws/session/" + id + "?" + tq());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool subscribed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t viewers = broker_->Viewers(id);
    if (viewers == 1) subscribed = true;
    if (subscribed && viewers == 0) break;
    broker_->PublishPage(id, {"https://a.test/", std::string(256 * 1024, 't')});
    broker_->PublishScreenshot(id, "x", "image/png");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_TRUE(subscribed);
  EXPECT_EQ(broker_->Viewers(id), 0u);
}

// Live viewers have places of their own: every one of kMaxFeeds viewers is
// let in and shown the session, the user's pages still load with all of
// them open, and the viewer beyond the cap is refused at once. Requests in
// progress have their own cap beside them, which holds as well.
TEST_F(ServerTest, ViewersAndRequestsEachHaveTheirOwnPlaces) {
  broker_->PublishSessionStart("crowd", "p", SystemTime{});
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (size_t i = 0; i < kMaxFeeds; ++i) {
    boost::system::error_code ec;
    viewers.push_back(std::make_unique<Viewer>(port(), "/ws/session/crowd?" + tq(), "", &ec));
    ASSERT_FALSE(ec) << "viewer " << i << ": " << ec.message();
  }
  for (size_t i = 0; i < viewers.size(); ++i) {
    ASSERT_EQ(TypeOf(viewers[i]->Read()), "session_start") << "viewer " << i;
  }
  for (const char* page : {"/", "/sessions", "/settings", "/session/crowd"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Get(page, {{"X-Quorvalent-Token", server_->Token()}}).status, 200);
  }
  boost::system::error_code ec;
  int refused = 0;
  Viewer extra(port(), "/ws/session/crowd?" + tq(), "", &ec, &refused);
  ASSERT_TRUE(ec) << "the viewer beyond the cap was let in";
  EXPECT_EQ(refused, 503);
  EXPECT_EQ(broker_->Viewers("crowd"), kMaxFeeds);

  // Requests whose bodies never come each hold a place; the one beyond
  // the cap is refused rather than left waiting, and the viewers stay.
  const std::string head = fmt::format(
      "POST /settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorvalent-Token: {}\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n",
      port(), server_->Token());
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> stuck;
  for (size_t i = 0; i < kMaxServingConnections; ++i) {
    stuck.push_back(std::make_unique<tcp::socket>(ioc));
    stuck.back()->connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port())));
    asio::write(*stuck.back(), asio::buffer(head));
  }
  bool refused_at_once = testsupport::WaitUntil(
      [&] {
        return Get("/", {{"X-Quorvalent-Token", server_->Token()}}).body ==
               "too many open connections\n";
      },
      Scaled(std::chrono::seconds(5)));
  EXPECT_TRUE(refused_at_once);
  EXPECT_EQ(broker_->Viewers("crowd"), kMaxFeeds);
}

// A viewer on a slow link is never shown a stale view as live: once it
// falls behind, frames stop going to it and, when it has read what was
// queued, it is told how many it missed. A viewer that keeps up goes on
// receiving every tick meanwhile.
TEST_F(ServerTest, ASlowViewerIsToldWhatItMissed) {
  const std::string id = "slow";
  broker_->PublishSessionStart(id, "p", SystemTime{});
  asio::io_context ioc;
  tcp::socket raw = NarrowSocket(ioc, port());
  websocket::stream<tcp::socket&> slow(raw);
  slow.handshake(fmt::format("127.0.0.1:{}", port()), "/ws/session/" + id + "?" + tq());
  boost::system::error_code ec;
  Viewer fast(port(), "/ws/session/" + id + "?" + tq(), "", &ec);
  ASSERT_FALSE(ec) << ec.message();

  // Paced by what was read, never by the clock: the publisher sends the
  // next tick (an action frame of about 2 KB) once the fast viewer has read
  // the one before, so a viewer that keeps up is never behind whatever the
  // machine's speed. The slow viewer reads nothing for the first 20 ticks,
  // ten times what its small buffer and the allowed backlog hold, then reads
  // what was queued.
  std::mutex mu;
  std::condition_variable cv;
  int64_t published = 0;  // guarded by mu
  int fast_frames = 0;    // guarded by mu
  bool stop = false;      // guarded by mu
  std::jthread publisher([&] {
    std::unique_lock lock(mu);
    while (!stop) {
      const int64_t step = ++published;
      const int seen = fast_frames;
      lock.unlock();
      broker_->PublishAction(id, {.step = step, .element_label = std::string(2048, 'e')});
      lock.lock();
      cv.notify_all();
      cv.wait_for(lock, Scaled(std::chrono::seconds(5)),
                  [&] { return stop || fast_frames > seen; });
    }
  });
  std::jthread fast_reader([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      if (fast.Read(std::chrono::milliseconds(500))) {
        std::lock_guard lock(mu);
        ++fast_frames;
        cv.notify_all();
      }
      if (fast.closed()) return;
    }
  });
  // Only a give-up, never the verdict: a slow viewer still waiting for its
  // notice after a minute is cut off, so its read ends.
  std::jthread give_up([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, Scaled(std::chrono::seconds(60)), [&] { return stop; })) {
      ::shutdown(raw.native_handle(), SHUT_RDWR);
    }
  });
  // The threads end before they are joined, whatever the verdict.
  struct Stopper {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    ~Stopper() {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
  } stopper{mu, cv, stop};

  std::optional<int64_t> missed;
  int fast_when_behind = -1;
  std::string message;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, Scaled(std::chrono::seconds(30)), [&] { return published >= 20; }))
        << "the fast viewer stopped reading after " << fast_frames << " frames";
  }
  while (!missed) {
    char part[200];
    size_t n = slow.read_some(asio::buffer(part), ec);
    if (ec) break;
    message.append(part, n);
    if (slow.is_message_done()) {
      auto v = json::Parse(message);
      message.clear();
      const std::string type = v && v->Find("type") ? v->Find("type")->as_string() : "";
      if (type == "missed") {
        missed = v->Find("missed")->as_int();
        std::lock_guard lock(mu);
        fast_when_behind = fast_frames;
      } else if (type == "action" && v->Find("step")->as_int() > 20) {
        break;  // sent everything, nothing held back: the notice will not come
      }
    }
  }
  ASSERT_TRUE(missed) << "the slow viewer was never told (" << ec.message() << ")";
  EXPECT_GT(*missed, 0);
  // The fast viewer was not held up by the slow one.
  EXPECT_GT(fast_when_behind, 10);
}

// Threads and open descriptors of this process.
std::pair<size_t, size_t> ThreadsAndDescriptors() {
  auto count = [](const char* dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

// Waits until the counts are back to `before` (within a little slack for
// the runtime's own); returns the last counts seen.
std::pair<size_t, size_t> WaitForCounts(std::pair<size_t, size_t> before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::pair<size_t, size_t> now = ThreadsAndDescriptors();
  while (std::chrono::steady_clock::now() < deadline &&
         (now.first > before.first + 2 || now.second > before.second + 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = ThreadsAndDescriptors();
  }
  return now;
}

TEST_F(ServerTest, FeedsOfGoneViewersEndAtOnceOnAQuietSession) {
  // A session that publishes nothing more: the server has nothing to write,
  // so only reading the viewer can tell it has gone.
  broker_->PublishSessionStart("quiet", "p", SystemTime{});
  ASSERT_EQ(Get("/healthz").status, 200);
  const auto before = ThreadsAndDescriptors();
  // Whether every viewer's feed has ended within the bound.
  auto all_gone = [&] {
    return testsupport::WaitUntil([&] { return broker_->Viewers("quiet") == 0; },
                                  std::chrono::seconds(20));
  };
  for (int round = 0; round < 4; ++round) {
    // The previous round's feeds end as the server reads their goodbyes,
    // which may still be under way when this round connects.
    ASSERT_TRUE(all_gone());
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code ec;
      viewers.push_back(std::make_unique<Viewer>(port(), "/ws/session/quiet?" + tq(), "", &ec));
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(TypeOf(viewers.back()->Read()), "session_start");
    }
    EXPECT_EQ(broker_->Viewers("quiet"), 50u);
    for (size_t i = 0; i < viewers.size(); ++i) viewers[i]->Leave(/*with_close_frame=*/i % 2 == 0);
    viewers.clear();
  }
  EXPECT_TRUE(all_gone());
  const auto after = WaitForCounts(before);
  EXPECT_LE(after.first, before.first + 2) << "threads left behind";
  EXPECT_LE(after.second, before.second + 2) << "descriptors left behind";
}

// A connection the way a misbehaving local program holds one: bytes sent
// as it pleases, the answer read as it comes.
class RawConn {
 public:
  explicit RawConn(int64_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // Sends what the socket takes without waiting; the count sent.
  size_t Send(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // What arrives until the server closes the connection or `wait` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    closed_ = false;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  }
  bool closed() const { return closed_; }
  // Whether the server has closed the connection, at this moment.
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string PostHeader(int64_t port, const std::string& target, const std::string& extra) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n{}\r\n",
      target, port, extra);
}

// A request is judged on its header: without the token, or with a body
// too large, it is answered before a byte of its body is read, and its
// connection closed.
TEST_F(ServerTest, RequestsAreJudgedOnTheirHeaderBeforeAnyBody) {
  const std::string token = "X-Quorvalent-Token: " + server_->Token() + "\r\n";
  struct Case {
    const char* name;
    std::string extra;  // more header lines
    std::string status_line;
    std::string body;
  } cases[] = {
      {"no token, a body of almost 10 MiB", "Content-Length: 10485759\r\n",
       "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"no token, a body of 1 GB", "Content-Length: 1000000000\r\n", "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {"wrong token", "Content-Length: 1000\r\nX-Quorvalent-Token: nope\r\n",
       "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"the token, a body of 1 GB", "Content-Length: 1000000000\r\n" + token,
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"the token, one byte over the limit", "Content-Length: 10485761\r\n" + token,
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.connected());
    ASSERT_GT(conn.Send(PostHeader(port(), "/settings", c.extra) + std::string(4096, 'a')), 0u);
    // Nothing more is sent: the answer comes all the same, then the close.
    std::string got = conn.ReadUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(conn.closed());
    EXPECT_THAT(got, ::testing::StartsWith(c.status_line + "\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + c.body));
  }
  // A chunked body that grows past the limit is cut off the same way.
  RawConn chunked(port());
  chunked.Send(PostHeader(port(), "/settings", "Transfer-Encoding: chunked\r\n" + token));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'a'));
  std::string got;
  for (int i = 0; i < 11 && !chunked.ClosedNow(); ++i) {
    std::string_view rest = chunk;
    while (!rest.empty() && !chunked.ClosedNow()) {
      size_t n = chunked.Send(rest);
      rest.remove_prefix(n);
      if (n == 0) got += chunked.ReadUntilClosed(std::chrono::milliseconds(20));
    }
  }
  got += chunked.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  // A header too large to be one is refused without waiting for its end.
  RawConn huge(port());
  huge.Send("GET / HTTP/1.1\r\nX-Filler: " + std::string(kMaxHeaderBytes, 'a'));
  EXPECT_THAT(huge.ReadUntilClosed(std::chrono::seconds(10)),
              ::testing::StartsWith("HTTP/1.1 431 "));
}

// Token holders' bodies share one budget: past it a request with a body is
// turned away at once, and the room a finished one leaves is there again.
TEST_F(ServerTest, BodiesShareOneBudget) {
  const std::string token = "X-Quorvalent-Token: " + server_->Token() + "\r\n";
  auto held = [&](int mib) {
    auto c = std::make_unique<RawConn>(port());
    c->Send(
        PostHeader(port(), "/settings", fmt::format("Content-Length: {}\r\n", mib << 20) + token) +
        "port=9200&x=");
    return c;
  };
  // Three bodies of 10 MiB under way (each held back), then one of 3 MiB
  // more than the budget holds.
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < 3; ++i) bodies.push_back(held(10));
  // The three are under way once the server has taken them in: a request
  // after them is seen after them.
  ASSERT_EQ(Get("/healthz").status, 200);
  auto over = held(3);
  EXPECT_THAT(over->ReadUntilClosed(std::chrono::seconds(10)),
              ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  // One of them gives up; its share comes back.
  bodies.erase(bodies.begin());
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string rest = std::string((3 << 20) - 12, 'a');
    auto again = held(3);
    again->Send(rest);
    answer = again->ReadUntilClosed(std::chrono::seconds(10));
    if (!answer.starts_with("HTTP/1.1 503")) break;
  }
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 303 See Other\r\n"));
}

// Connections that send nothing, or a byte now and then, hold no thread
// and cannot keep the token holder out, however many there are.
TEST_F(ServerTest, SlowAndIdleConnectionsDoNotKeepTheUserOut) {
  ASSERT_EQ(Get("/healthz").status, 200);
  const auto before = ThreadsAndDescriptors();
  {
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<RawConn>(port()));
      ASSERT_TRUE(slow.back()->connected());
      if (i % 2 == 0) slow.back()->Send("G");
    }
    for (int i = 0; i < 20; ++i) {
      Answer a = Get("/whoami", {{"X-Quorvalent-Token", server_->Token()}});
      EXPECT_EQ(a.status, 200);
    }
    EXPECT_LE(ThreadsAndDescriptors().first, before.first + 4);
  }
  const auto after = WaitForCounts(before);
  EXPECT_LE(after.first, before.first + 2);
  EXPECT_LE(after.second, before.second + 2);
}

// When connections waiting for their header fill every place, the one that
// has waited longest makes room for the newest.
TEST_F(ServerTest, TheLongestWaitingConnectionMakesRoom) {
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (size_t i = 0; i < kMaxPendingConnections; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(waiting.back()->connected());
  }
  // Every one of them is in a place once a request after them is answered
  // (which itself took the place of the first).
  Answer a = Get("/whoami", {{"X-Quorvalent-Token", server_->Token()}});
  EXPECT_EQ(a.status, 200);
  waiting[0]->ReadUntilClosed(std::chrono::seconds(3));
  EXPECT_TRUE(waiting[0]->closed());
  EXPECT_FALSE(waiting[2]->ClosedNow());
  EXPECT_FALSE(waiting.back()->ClosedNow());
}

// The `webui` command's browser signs in with a one-time code: the code is
// issued to the token's holder only, taken once, and traded for a cookie
// that scripts cannot read and other sites cannot send.
TEST_F(ServerTest, SignInTradesAOneTimeCodeForTheCookie) {
  EXPECT_EQ(Fetch(port(), http::verb::post, "/signin/code").status, 401);
  Answer issued =
      Fetch(port(), http::verb::post, "/signin/code", {{"X-Quorvalent-Token", server_->Token()}});
  ASSERT_EQ(issued.status, 200);
  auto v = json::Parse(issued.body);
  ASSERT_TRUE(v && v->Find("code") != nullptr) << issued.body;
  const std::string code = v->Find("code")->as_string();
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(issued.body.find(server_->Token()), std::string::npos);

  // A rebound name cannot take it.
  EXPECT_EQ(Get("/signin?code=" + code, {{"Host", "rebound.example"}}).status, 403);
  Answer in = Get("/signin?code=" + code);
  EXPECT_EQ(in.status, 200);
  const std::string name = fmt::format("quorvalent_session_{}", port());
  const std::string set = in.Header("set-cookie");
  ASSERT_TRUE(set.starts_with(name + "=")) << set;
  ASSERT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
  const std::string value = set.substr(name.size() + 1, set.find(';') - name.size() - 1);
  EXPECT_EQ(value.find(server_->Token()), std::string::npos) << value;
  // The page itself moves on to the dashboard, so the strict cookie goes
  // along even when a file page started the navigation; the address holds
  // the cookie's page key.
  const std::string key = PageKey(server_->Token(), port(), value);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(in.body.find(R"(<meta http-equiv="refresh" content="0;url=/?k=)" + key + "\">"),
            std::string::npos)
      << in.body;
  // A token cookie an earlier version left is expired.
  EXPECT_THAT(in.set_cookies, ElementsAre(set, "quorvalent_token=; Path=/; Max-Age=0; HttpOnly"));
  EXPECT_EQ(in.Header("referrer-policy"), "no-referrer");
  EXPECT_EQ(in.Header("cache-control"), "no-store");
  // The cookie opens every page together with its page key, under this
  // dashboard's name only. The cookie alone (what every other server of
  // the name is sent), a changed value, one made for another port, or a key
  // of another cookie opens nothing.
  std::string changed = value;
  changed.back() = changed.back() == '0' ? '1' : '0';
  const std::string other = *NewSessionValue(server_->Token(), port());
  const struct {
    std::string cookie;
    std::string query_key;
    std::string header_key;
    unsigned status;
  } cookies[] = {
      {name + "=" + value, key, "", 200},
      {name + "=" + value, "", key, 200},
      {"other=1; " + name + "=" + value, key, "", 200},
      {name + "=" + value, "", "", 401},
      {name + "=" + value, PageKey(server_->Token(), port(), other), "", 401},
      {name + "=" + value, key.substr(0, 63) + "0", "", 401},
      {"", key, "", 401},
      {fmt::format("quorvalent_session_{}={}", port() + 1, value), key, "", 401},
      {name + "=" + changed, PageKey(server_->Token(), port(), changed), "", 401},
      {name + "=" + *NewSessionValue(server_->Token(), port() + 1), key, "", 401},
      {name + "=" + value.substr(0, value.find('.')), key, "", 401},
  };
  for (const auto& c : cookies) {
    SCOPED_TRACE(c.cookie + " k=" + c.query_key + " header=" + c.header_key);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    if (!c.header_key.empty()) headers.emplace_back("X-Quorvalent-Key", c.header_key);
    Answer a = Get("/sessions" + (c.query_key.empty() ? "" : "?k=" + c.query_key), headers);
    EXPECT_EQ(a.status, c.status);
    // What a page of the signed-in browser is given: its key, and the
    // script that keeps it.
    if (c.status == 200) {
      EXPECT_THAT(a.body, HasSubstr("<script>window.__QV_KEY__ = \"" + key +
                                    "\";</script>"
                                    "<script src=\"/static/key.js\"></script></head>"));
    }
  }

  for (const std::string& spent :
       {code, std::string(""), std::string("x"), code.substr(0, 42) + "A"}) {
    SCOPED_TRACE(spent);
    Answer again = Get("/signin?code=" + spent);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.Header("set-cookie"), "");
  }
  // Only the newest codes stay valid.
  std::vector<std::string> codes;
  for (size_t i = 0; i < SignInCodes::kMaxOutstanding + 1; ++i) {
    auto c = json::Parse(
        Fetch(port(), http::verb::post, "/signin/code", {{"X-Quorvalent-Token", server_->Token()}})
            .body);
    codes.push_back(c->Find("code")->as_string());
  }
  EXPECT_EQ(Get("/signin?code=" + codes.front()).status, 401);
  EXPECT_EQ(Get("/signin?code=" + codes.back()).status, 200);
}

// The sign-in cookie reaches every server of the dashboard's name; one
// replaying it gets no page, no listing and no bundle. A person's browser
// opening a page by an address without the key (a bookmark, the redirect
// after a save) gets a page that holds nothing but fetches the key from
// this origin's own storage; the program's static files need no key.
TEST_F(ServerTest, ACookieWithoutItsPageKeyOpensNothing) {
  Answer issued =
      Fetch(port(), http::verb::post, "/signin/code", {{"X-Quorvalent-Token", server_->Token()}});
  auto v = json::Parse(issued.body);
  ASSERT_TRUE(v && v->Find("code") != nullptr) << issued.body;
  Answer in = Get("/signin?code=" + v->Find("code")->as_string());
  ASSERT_EQ(in.status, 200);
  const std::string set = in.Header("set-cookie");
  const std::string cookie = set.substr(0, set.find(';'));
  const std::string navigate = "navigate";
  const struct {
    http::verb method;
    std::string target;
    std::string fetch_mode;
    unsigned status;
    const char* holds;  // null: the plain refusal
  } cases[] = {
      {http::verb::get, "/", navigate, 200, "localStorage.getItem(\"quorvalent_key_"},
      {http::verb::get, "/sessions?page=2", navigate, 200,
       "localStorage.getItem(\"quorvalent_key_"},
      {http::verb::get, "/", "cors", 401, nullptr},
      {http::verb::get, "/settings", "", 401, nullptr},
      {http::verb::get, "/whoami", "", 401, nullptr},
      {http::verb::post, "/diag", "", 401, nullptr},
      {http::verb::get, "/static/style.css", "", 200, "--err"},
      {http::verb::get, "/static/key.js", "", 200, "localStorage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.fetch_mode);
    std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie}};
    if (!c.fetch_mode.empty()) headers.emplace_back("Sec-Fetch-Mode", c.fetch_mode);
    Answer a = Fetch(port(), c.method, c.target, headers);
    EXPECT_EQ(a.status, c.status);
    if (c.holds == nullptr) {
      EXPECT_EQ(a.body, "unauthorized\n");
    } else {
      EXPECT_THAT(a.body, HasSubstr(c.holds));
    }
    EXPECT_THAT(a.body, Not(HasSubstr(server_->Token())));
    EXPECT_THAT(
        a.body,
        Not(HasSubstr(PageKey(server_->Token(), port(), cookie.substr(cookie.find('=') + 1)))));
    EXPECT_EQ(a.Header("set-cookie"), "");
  }
}

// What answers without the token: the proof for a well-formed nonce (which
// a client checks against the token it holds, for this port), and for a
// person who opens a page without a sign-in, a page that says how to get
// one; a script or a plain client gets the plain refusal.
TEST_F(ServerTest, TheProofAndTheSignedOutPage) {
  const std::string nonce = "0123456789abcdef-_XYZ";
  Answer proof = Get("/proof?nonce=" + nonce);
  ASSERT_EQ(proof.status, 200);
  EXPECT_EQ(proof.body,
            R"({"proof":")" + DashboardProof(server_->Token(), port(), nonce) + "\"}\n");
  EXPECT_NE(DashboardProof(server_->Token(), port(), nonce),
            DashboardProof(server_->Token(), port() + 1, nonce));
  EXPECT_EQ(proof.body.find(server_->Token()), std::string::npos);
  for (const std::string& bad : {std::string(""), std::string("short"), std::string(129, 'a'),
                                 std::string("0123456789abcdef%20")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Get("/proof?nonce=" + bad).status, 400);
  }

  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool page;
  } cases[] = {
      {{{"Sec-Fetch-Mode", "navigate"}}, true},
      {{{"Sec-Fetch-Mode", "cors"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Answer a = Get("/session/x", c.headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Header("www-authenticate"), R"(Quorvalent realm="webui")");
    if (c.page) {
      EXPECT_THAT(a.Header("content-type"), StartsWith("text/html"));
      EXPECT_THAT(a.body, HasSubstr("Run <code>quorvalent-proxy webui</code> to sign in again"));
    } else {
      EXPECT_EQ(a.body, "unauthorized\n");
    }
  }
}

// A page opened by an address that carries the token signs the browser in
// too, so the page's own links (which carry none) work.
TEST_F(ServerTest, APageOpenedWithTheTokenInItsAddressSetsTheCookie) {
  Answer page = Get("/?" + tq());
  const std::string set = page.Header("set-cookie");
  EXPECT_TRUE(set.starts_with(fmt::format("quorvalent_session_{}=", port()))) << set;
  EXPECT_EQ(set.find(server_->Token()), std::string::npos) << set;
  // The page is given the key of the cookie it sets, for the addresses of
  // the pages after it.
  const std::string value = set.substr(set.find('=') + 1, set.find(';') - set.find('=') - 1);
  EXPECT_THAT(page.body, HasSubstr("window.__QV_KEY__ = \"" +
                                   PageKey(server_->Token(), port(), value) + "\""));
  EXPECT_EQ(Get("/?k=" + PageKey(server_->Token(), port(), value),
                {{"Cookie", set.substr(0, set.find(';'))}})
                .status,
            200);
  EXPECT_EQ(Get("/", {{"X-Quorvalent-Token", server_->Token()}}).Header("set-cookie"), "");
  EXPECT_EQ(Get("/whoami?" + tq()).Header("set-cookie"), "");
}

TEST_F(ServerTest, RunEndsOnCancelAndTheSocketCloses) {
  EXPECT_EQ(server_->URL(), fmt::format("http://127.0.0.1:{}", port()));
  int64_t p = port();
  cancel_();
  runner_.join();
  EXPECT_TRUE(run_result_);
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p)), ec);
  EXPECT_TRUE(ec);
}

// Shutdown gives open requests the grace period and no more: a handler
// stuck in its provider must not hold up the service's stop.
TEST_F(ServerTest, RunReturnsAfterTheGracePeriodEvenWithAStuckRequest) {
  actions_->block = true;
  std::jthread client([&, p = port(), target = "/session/s1/click-path?" + tq()] {
    try {
      Fetch(p, http::verb::get, target);
    } catch (const std::exception&) {
      // The cut connection ends the request without an answer.
    }
  });
  {
    std::unique_lock<std::mutex> l(actions_->mu);
    ASSERT_TRUE(
        actions_->cv.wait_for(l, std::chrono::seconds(10), [&] { return actions_->entered; }));
  }
  auto start = std::chrono::steady_clock::now();
  cancel_();
  runner_.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run_result_);
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, Scaled(std::chrono::milliseconds(6500)));
  actions_->Release();
}

// Close releases the port whether or not the server ever served, and a
// Run it ends reports no failure of its own.
TEST(ServerClose, ReleasesTheListener) {
  testsupport::ScopedEnv no_fixed_token{"QUORVALENT_WEBUI_TOKEN", nullptr};
  for (bool serving : {false, true}) {
    SCOPED_TRACE(serving ? "while serving" : "before serving");
    Options o;
    o.state = std::make_shared<FakeState>();
    auto server = Server::New(o);
    ASSERT_TRUE(server) << server.error().message();
    const int64_t port = (*server)->Port();
    Status run_result = Err("not run");
    std::jthread runner;
    if (serving) {
      runner = std::jthread([&] { run_result = (*server)->Run(Context::Background()); });
      // An answer means the accept loop is under way.
      EXPECT_EQ(Fetch(port, http::verb::get, "/healthz").status, 200);
    }
    (*server)->Close();
    if (serving) {
      runner.join();
    } else {
      run_result = (*server)->Run(Context::Background());
    }
    EXPECT_TRUE(run_result) << run_result.error().message();

    // The port is free for the next server while this one still exists.
    Options again = o;
    again.port = port;
    auto next = Server::New(again);
    ASSERT_TRUE(next) << next.error().message();
  }
}

TEST(ServerNew, Failures) {
  auto no_state = Server::New(Options{});
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message(), "webui: Options.State is required");

  Options o;
  o.state = std::make_shared<FakeState>();
  auto first = Server::New(o);
  ASSERT_TRUE(first);
  o.port = (*first)->Port();
  auto taken = Server::New(o);
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(),
              HasSubstr(fmt::format("webui: listen 127.0.0.1:{}: ", o.port)));
}

TEST(ServerNew, FixedTokenFromTheEnvironment) {
  testsupport::ScopedEnv env("QUORVALENT_WEBUI_TOKEN", "fixed-token-for-tests");
  Options o;
  o.state = std::make_shared<FakeState>();
  auto s = Server::New(o);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Token(), "fixed-token-for-tests");
}

TEST(TokenFile, HoldsTheTokenAndALineEnd) {
  char tmpl[] = "/tmp/qv_webui_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/nested/webui-token";
  ASSERT_TRUE(WriteTokenFile(path, "abc"));
  ASSERT_TRUE(WriteTokenFile(path, "tok"));
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "tok\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((std::string(tmpl) + "/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace qv::webui

namespace qv::webui {
namespace {

struct CapturingLogger : Logger {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;  // message, attributes as JSON
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    json::Object o;
    for (const auto& a : attrs) o[a.key] = a.value;
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(std::string(msg), json::Encode(json::Value(o)));
  }
};

TEST(ServerRun, LogsWhereItListensWithTheTokenMasked) {
  testsupport::ScopedEnv env("QUORVALENT_WEBUI_TOKEN", nullptr);
  auto logger = std::make_shared<CapturingLogger>();
  Options o;
  o.state = std::make_shared<FakeState>();
  o.logger = logger;
  auto s = Server::New(o);
  ASSERT_TRUE(s);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread runner([&, c = ctx] { EXPECT_TRUE((*s)->Run(c)); });
  EXPECT_EQ(Fetch((*s)->Port(), http::verb::get, "/healthz").status, 200);
  cancel();
  runner.join();
  std::lock_guard<std::mutex> l(logger->mu);
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0].first, "webui listening");
  EXPECT_EQ(logger->lines[0].second,
            fmt::format(R"({{"token":"{}","url":"{}"}})", MaskToken((*s)->Token()), (*s)->URL()));
  EXPECT_THAT(logger->lines[0].second, Not(HasSubstr((*s)->Token())));
}

}  // namespace
}  // namespace qv::webui
