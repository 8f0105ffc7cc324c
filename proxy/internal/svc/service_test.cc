// The whole service against a fake broker (a loopback WebSocket server run
// by the test), the scripted worker and the dashboard on a free port.
#include "proxy/internal/svc/service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/space.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/internal/svc/bridge.h"
#include "proxy/internal/svc/test_support.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/testing/support/knowledge_rows.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"

namespace qv::svc {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using svc::testing::CaptureLogger;
using svc::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

// The cloud broker's side of the tunnel: accepts one connection at a time
// and lets the test send frames, read replies and close. Everything runs on
// the test's thread; each wait is bounded.
class FakeBroker {
 public:
  FakeBroker() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/proxy/connect";
  }

  // Waits for the next dial and reads its handshake request.
  bool WaitDial(std::chrono::milliseconds timeout = 20s) {
    ws_.reset();
    socket_.emplace(ioc_);
    beast::error_code ec = net::error::would_block;
    acceptor_.async_accept(*socket_, [&](beast::error_code e) { ec = e; });
    if (!RunFor(timeout, [&] { acceptor_.cancel(); })) return false;
    if (ec) return false;
    req_ = {};
    buf_.clear();
    ec = net::error::would_block;
    http::async_read(*socket_, buf_, req_, [&](beast::error_code e, size_t) { ec = e; });
    if (!RunFor(timeout, [&] { socket_->cancel(); })) return false;
    return !ec;
  }

  const http::request<http::string_body>& Request() const { return req_; }

  // Completes the upgrade of the dial just read.
  void Upgrade() {
    ws_.emplace(std::move(*socket_));
    ws_->accept(req_);
  }

  void Send(const std::string& text) {
    ws_->text(true);
    ws_->write(net::buffer(text));
  }

  // The next text frame; nullopt when the connection closed or nothing came.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 20s) {
    beast::flat_buffer b;
    beast::error_code ec = net::error::would_block;
    ws_->async_read(b, [&](beast::error_code e, size_t) { ec = e; });
    if (!RunFor(timeout, [&] { beast::get_lowest_layer(*ws_).cancel(); })) return std::nullopt;
    last_error_ = ec;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }

  // Sends a request and returns its reply.
  std::optional<std::string> Call(const std::string& text) {
    Send(text);
    return Read();
  }

  // The error of the last failed Read and the peer's close frame, if any.
  beast::error_code LastError() const { return last_error_; }
  websocket::close_reason PeerClose() const { return ws_->reason(); }

  void Close(uint16_t code) {
    beast::error_code ec = net::error::would_block;
    ws_->async_close(websocket::close_reason(code), [&](beast::error_code e) { ec = e; });
    RunFor(5s, [&] { beast::get_lowest_layer(*ws_).cancel(); });
  }

 private:
  // Runs the io context until the started operation completes; on timeout
  // cancels it, drains the handler and reports false.
  template <typename Cancel>
  bool RunFor(std::chrono::milliseconds timeout, Cancel cancel) {
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ioc_.run_one_for(50ms) > 0 && ioc_.stopped()) return true;
      if (ioc_.stopped()) return true;
    }
    cancel();
    ioc_.restart();
    ioc_.run();
    return false;
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::error_code last_error_;
};

std::string ToolCall(int id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":{}}})";
}

std::string ToolCall(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments +
         "}}";
}

// The text of the first content item of a tools/call reply.
std::string ToolText(const std::optional<std::string>& reply) {
  if (!reply) return "<no reply>";
  auto v = json::Parse(*reply);
  if (!v || !v->is_object()) return "<not json>";
  const auto& o = v->as_object();
  auto r = o.find("result");
  if (r == o.end() || !r->second.is_object()) return *reply;
  const auto& content = r->second.as_object().find("content");
  if (content == r->second.as_object().end() || !content->second.is_array() ||
      content->second.as_array().empty()) {
    return *reply;
  }
  const auto& first = content->second.as_array()[0];
  return first.as_object().at("text").as_string();
}

// The "session.start" announcement.
std::string SessionStart(const std::string& sid, const std::string& project,
                         const std::string& app_context) {
  return R"({"type":"session.start","session_id":")" + sid + R"(","project_id":")" + project +
         R"(","account_id":"acct-1","app_context":)" + app_context + "}";
}

// Pids the fake worker logged as started ("start <pid>").
std::vector<pid_t> StartedWorkers(const std::string& log_path) {
  std::vector<pid_t> pids;
  std::ifstream in(log_path);
  std::string word;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    pid_t pid = 0;
    if (ls >> word >> pid && word == "start") pids.push_back(pid);
  }
  return pids;
}

// Whether the dashboard's live feed of `session` (on `port`, with `token`)
// comes to hold every one of `texts` within `timeout`. A new viewer is sent
// the session's latest safety decisions at once; the server's frames are
// not masked, so their text reads as it is.
bool FeedHolds(int port, const std::string& token, const std::string& session,
               const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string upgrade = "GET /ws/session/" + session +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Quorvalent-Token: " + token +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string got;
  auto holds = [&] {
    for (const std::string& t : texts) {
      if (got.find(t) == std::string::npos) return false;
    }
    return true;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(upgrade.size())) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!holds() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return holds();
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : data_env_("QUORVALENT_DATA_DIR", dir_.path()),
        update_env_("QUORVALENT_DISABLE_UPDATE_CHECK", "1"),
        headed_env_("QUORVALENT_BROWSER_HEADED", nullptr),
        worker_log_env_("FAKE_VESKARN_LOG", dir_.Join("veskarn.log")) {}

  Config BaseConfig() {
    Config cfg;
    cfg.broker_url = broker_.URL();
    cfg.label = "box-1";
    cfg.data_dir = dir_.path();
    cfg.webui = {.enabled = true, .port = 0, .bind_host = "127.0.0.1"};
    cfg.logger = log_;
    cfg.bearer_override = "static-bearer";
    // With a static bearer no token store is opened, so not even an unknown
    // backend name stops the start.
    cfg.storage = "no-such-backend";
    cfg.nav_scope_mode = "warn";
    cfg.guardrail_mode = "enforce";
    cfg.version = "dev";
    return cfg;
  }

  // Runs the service on a thread of its own.
  void Start(Config cfg) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx, cfg = std::move(cfg)]() mutable {
      result_ = svc::Run(ctx, std::move(cfg));
      finished_.store(true);
    });
  }
  // Start(cfg) and the broker's connection taken.
  void StartConnected(Config cfg) {
    Start(std::move(cfg));
    ASSERT_TRUE(broker_.WaitDial());
    broker_.Upgrade();
  }

  // Waits for Run to return; false when it did not within `timeout`.
  bool WaitFinished(std::chrono::milliseconds timeout = 30s) {
    if (!testsupport::WaitUntil([&] { return finished_.load(); }, timeout, 20ms)) return false;
    runner_.join();
    return true;
  }

  // The dashboard's address, once it has logged that it listens.
  std::string DashboardURL() {
    std::optional<svc::testing::LoggedLine> l;
    testsupport::WaitUntil([&] { return (l = log_->Find("webui listening")).has_value(); }, 5s);
    return l ? l->Attr("url").value_or("") : "";
  }

  // A page of the running dashboard, asked with the token it wrote.
  httpclient::Response DashboardPage(const std::string& path) {
    auto token = ReadFile(dir_.Join("webui-token"));
    EXPECT_TRUE(token) << "no token file";
    if (!token) return {};
    auto r = httpclient::NewCurlClient(5s)->Do(
        Context::Background(),
        {.url = DashboardURL() + path + "?t=" + std::string(TrimSpace(*token))});
    EXPECT_TRUE(r) << path;
    return r ? *r : httpclient::Response{};
  }

  ~ServiceTest() override {
    if (cancel_) (*cancel_)();
    if (runner_.joinable()) runner_.join();
  }

  TempDir dir_;
  ScopedEnv data_env_;
  ScopedEnv update_env_;
  ScopedEnv headed_env_;
  ScopedEnv worker_log_env_;
  FakeBroker broker_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::optional<CancelFunc> cancel_;
  std::jthread runner_;
  std::atomic<bool> finished_{false};
  Status result_;
};

// Another user's server holds the dashboard's port on one of the addresses
// the browser reaches the dashboard by (127.0.0.1, or ::1, which browsers
// try first for the dashboard's name): the service runs on without its
// dashboard (the tunnel is dialled, the session starts), says why in its
// log and in the record `status` and `webui` read, and sends the squatter
// nothing. The record goes when the service stops.
TEST_F(ServiceTest, ADashboardAddressHeldByAnotherUserLeavesTheServiceRunningWithoutIt) {
  ASSERT_EQ(::geteuid(), 0u) << "holding the port as another user needs root";
  struct Case {
    const char* host;      // where the squatter listens
    const char* recorded;  // how the record names the address
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:{}"}, Case{"::1", "[::1]:{}"}}) {
    SCOPED_TRACE(c.host);
    testsupport::RunningProgram squatter(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/node",
         "-e",
         "const s=require('net').createServer(c=>c.on('data',d=>console.log('GOT '+d)));"
         "s.listen(0,process.argv[1],()=>console.log('PORT '+s.address().port+' UID '+"
         "process.getuid()));",
         c.host},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(squatter.started());
    ASSERT_TRUE(squatter.WaitForOutput(" UID 65534\n", 10s)) << squatter.Output();
    const std::string out = squatter.Stdout();
    const int port = std::stoi(out.substr(out.find("PORT ") + 5));

    log_ = std::make_shared<CaptureLogger>();
    finished_ = false;
    Config cfg = BaseConfig();
    cfg.webui.port = port;
    cfg.webui.bind_host = "";  // as `service run` leaves it
    Start(cfg);
    ASSERT_TRUE(broker_.WaitDial()) << [&] {
      std::string lines =
          finished_.load()
              ? "run ended: " + (result_ ? std::string("ok") : result_.error().message()) + "\n"
              : "still running\n";
      for (const auto& l : log_->Lines()) lines += l.msg + "\n";
      return lines;
    }();
    std::optional<svc::testing::LoggedLine> warned;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return (warned = log_->Find("svc: dashboard could not start; running without it"))
              .has_value();
        },
        5s));
    EXPECT_THAT(warned->Attr("err").value_or(""), HasSubstr("Address already in use"));
    auto recorded = svc::ReadWebUIFailure(dir_.path());
    ASSERT_TRUE(recorded);
    EXPECT_THAT(*recorded, HasSubstr(fmt::format(fmt::runtime(c.recorded), port)));
    EXPECT_THAT(*recorded, HasSubstr("Address already in use"));
    EXPECT_FALSE(PathExists(dir_.Join("webui-token")));

    (*cancel_)();
    ASSERT_TRUE(WaitFinished());
    EXPECT_TRUE(result_) << result_.error().message();
    EXPECT_FALSE(svc::ReadWebUIFailure(dir_.path()));
    EXPECT_EQ(squatter.Stdout().find("GOT "), std::string::npos) << squatter.Stdout();
  }
}

TEST_F(ServiceTest, SessionStartsSwapTheToolServerAndShutdownStopsEverything) {
  Start(BaseConfig());
  ASSERT_TRUE(broker_.WaitDial());
  EXPECT_THAT(std::string(broker_.Request().target()), HasSubstr("session_id=agent-box-1"));
  EXPECT_EQ(broker_.Request()[http::field::authorization], "Bearer static-bearer");
  broker_.Upgrade();

  // Before any session the knowledge tools have no store.
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(1, "scoutrix.get_session_info"))),
              HasSubstr("scoutrix_disabled"));

  const std::string app =
      R"({"target_url":"http://127.0.0.1:9/app","sensitive_areas":[{"url_pattern":"/admin/**"}]})";
  broker_.Send(SessionStart("S1", "p1", app));
  // The announcement is handled before the next frame is read, so this call
  // reaches the new session's server.
  std::string info = ToolText(broker_.Call(ToolCall(2, "scoutrix.get_session_info")));
  EXPECT_THAT(info, HasSubstr("\"goal\":\"S1\"")) << info;
  EXPECT_TRUE(PathExists(dir_.Join("projects/p1/scoutrix.db")));

  // The worker got the session's scope first, then its guardrail.
  auto worker_log = ReadFile(dir_.Join("veskarn.log")).value_or("");
  size_t nav = worker_log.find("\"configure_navscope\"");
  size_t guard = worker_log.find("\"configure_guardrail\"");
  ASSERT_NE(nav, std::string::npos) << worker_log;
  ASSERT_NE(guard, std::string::npos) << worker_log;
  EXPECT_LT(nav, guard);
  EXPECT_THAT(worker_log.substr(nav), HasSubstr("http://127.0.0.1:9/app"));
  EXPECT_THAT(worker_log.substr(guard), HasSubstr("/admin/**"));
  auto nav_line = log_->Find("svc: nav-scope policy derived from session.start");
  ASSERT_TRUE(nav_line.has_value());
  EXPECT_EQ(nav_line->Attr("mode"), "warn");
  EXPECT_EQ(nav_line->Attr("target_host"), "127.0.0.1");
  auto guard_line = log_->Find("svc: guardrail policy derived from session.start");
  ASSERT_TRUE(guard_line.has_value());
  EXPECT_EQ(guard_line->Attr("pattern_count"), "1");

  // The dashboard shows the announced session as live.
  const std::string dash = DashboardURL();
  ASSERT_FALSE(dash.empty());
  auto token = ReadFile(dir_.Join("webui-token"));
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->ends_with("\n"));
  const std::string t = token->substr(0, token->size() - 1);
  auto http_client = httpclient::NewCurlClient(5s);
  auto page = http_client->Do(Context::Background(), {.url = dash + "/session/S1?t=" + t});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("p1"));
  auto home = http_client->Do(Context::Background(), {.url = dash + "/?t=" + t});
  ASSERT_TRUE(home);
  // The tunnel is up right now, on the bearer the service was started with.
  EXPECT_THAT(home->body, HasSubstr("Online (development bearer)"));

  // A project id the knowledge store refuses: the registry and the history
  // move to the new session, whose knowledge tools say why it has no
  // project memory.
  broker_.Send(SessionStart("S2", "..", "{}"));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(3, "scoutrix.get_session_info"))),
              StartsWith(R"({"error":"project memory is unavailable for this session: )"));
  auto refused = log_->Find("svc: OnSessionStart failed to open knowledge DB");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Attr("project_id"), "..");
  page = http_client->Do(Context::Background(), {.url = dash + "/session/S1?t=" + t});
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("p1"))) << "registry still on S1";

  // The same project again opens the same file with a new session row.
  broker_.Send(SessionStart("S3", "p1", "null"));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(4, "scoutrix.get_session_info"))),
              HasSubstr("\"goal\":\"S3\""));
  // Without an app context every host is in scope and no area is sensitive,
  // but the worker still gets both settings.
  worker_log = ReadFile(dir_.Join("veskarn.log")).value_or("");
  const std::string last_nav = worker_log.substr(worker_log.rfind("\"configure_navscope\""));
  const std::string last_guard = worker_log.substr(worker_log.rfind("\"configure_guardrail\""));
  EXPECT_THAT(last_nav, HasSubstr(R"("target_url":"")"));
  EXPECT_THAT(last_guard, HasSubstr(R"({"mode":"enforce","patterns":[]})"));

  const auto workers = StartedWorkers(dir_.Join("veskarn.log"));
  ASSERT_FALSE(workers.empty());

  // Shutdown: the broker sees a normal close, Run returns cleanly, and every
  // stop step has run.
  (*cancel_)();
  EXPECT_FALSE(broker_.Read(10s).has_value());
  EXPECT_EQ(broker_.PeerClose().code, 1000);
  EXPECT_EQ(broker_.PeerClose().reason, "proxy shutting down");
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_) << result_.error().message();
  EXPECT_GE(log_->IndexOf("svc: shutdown complete"), 0);

  EXPECT_FALSE(PathExists(dir_.Join("webui-token")));
  EXPECT_TRUE(testsupport::WaitGone(workers, 5s).empty());
  auto rows = testsupport::KnowledgeSessions(dir_.Join("projects/p1/scoutrix.db"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"S1", "completed"},
                                                                     {"S3", "completed"}}));
  auto history = sessionhistory::Store::Open(dir_.Join("sessions.db"));
  ASSERT_TRUE(history);
  auto recent = (*history)->ListRecent(10);
  ASSERT_TRUE(recent);
  std::vector<std::string> ids;
  for (const auto& s : *recent) {
    ids.push_back(s.id);
    EXPECT_TRUE(s.ended_at.has_value()) << s.id;
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("S1", "S2", "S3"));
}

TEST_F(ServiceTest, EachSessionStartOfAProjectIsAKnowledgeSessionOfItsOwn) {
  // The stand-in broker takes no screenshot uploads; the bugs go without.
  ScopedEnv no_screenshots("QUORVALENT_REPORT_BUG_SCREENSHOT", "0");
  Start(BaseConfig());
  ASSERT_TRUE(broker_.WaitDial());
  broker_.Upgrade();
  const std::string app = R"({"max_steps_per_session":2})";
  const std::string click = R"({"action_type":"click"})";

  broker_.Send(SessionStart("S1", "p1", app));
  auto first = json::Parse(ToolText(broker_.Call(ToolCall(1, "scoutrix.record_action", click))));
  ASSERT_TRUE(first && first->Find("action_id") != nullptr);
  const int64_t s1_action = first->Find("action_id")->as_int();
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(2, "scoutrix.record_action", click))),
              HasSubstr("\"step_limit_reached\":true"));

  broker_.Send(SessionStart("S2", "p1", app));
  const std::string fresh = ToolText(broker_.Call(ToolCall(3, "scoutrix.record_action", click)));
  EXPECT_THAT(fresh, ::testing::Not(HasSubstr("step_limit_reached"))) << fresh;
  auto own = json::Parse(fresh);
  ASSERT_TRUE(own && own->Find("action_id") != nullptr) << fresh;
  auto bug = [&](int id, int64_t action) {
    return ToolText(broker_.Call(ToolCall(
        id, "scoutrix.report_bug",
        R"({"action_id":)" + std::to_string(action) +
            R"(,"bug_type":"visual","severity":"minor","description":"logo overlaps menu"})")));
  };
  EXPECT_THAT(bug(4, s1_action), HasSubstr("belongs to a different session"));
  EXPECT_THAT(bug(5, own->Find("action_id")->as_int()), HasSubstr("\"bug_id\""));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(6, "scoutrix.get_session_info"))),
              HasSubstr("\"goal\":\"S2\""));

  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  auto rows = testsupport::KnowledgeSessions(dir_.Join("projects/p1/scoutrix.db"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"S1", "completed"},
                                                                     {"S2", "completed"}}));
}

// A project file that is damaged, or locked by another program.
class ServiceBrokenStoreTest : public ServiceTest,
                               public ::testing::WithParamInterface<testsupport::BrokenFile> {};

TEST_P(ServiceBrokenStoreTest, TheNewSessionKeepsItsOwnPoliciesWithoutProjectMemory) {
  Config cfg = BaseConfig();
  cfg.nav_scope_mode = "enforce";
  Start(cfg);
  ASSERT_TRUE(broker_.WaitDial());
  broker_.Upgrade();

  broker_.Send(SessionStart(
      "S1", "p1",
      R"({"target_url":"http://127.0.0.1:9/app","sensitive_areas":[{"url_pattern":"/billing/**"}]})"));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(1, "scoutrix.register_page",
                                             R"({"url":"http://127.0.0.1:9/app/one"})"))),
              HasSubstr("\"page_id\""));

  // The next session's project file cannot be opened.
  ASSERT_TRUE(MakeDirs(dir_.Join("projects/p2"), 0755));
  auto broken =
      testsupport::BrokenKnowledgeFile::Make(dir_.Join("projects/p2/scoutrix.db"), GetParam());
  ASSERT_TRUE(broken) << broken.error().message();
  broker_.Send(SessionStart("S2", "p2",
                            R"({"target_url":"http://127.0.0.2:7/new",)"
                            R"("sensitive_areas":[{"url_pattern":"/admin/delete-all"}]})"));

  // The knowledge tools say why there is no project memory; the app
  // context is the new session's.
  const std::string page = ToolText(
      broker_.Call(ToolCall(2, "scoutrix.register_page", R"({"url":"http://127.0.0.2:7/new/a"})")));
  EXPECT_THAT(page, StartsWith(R"({"error":"project memory is unavailable for this session: )"));
  EXPECT_THAT(page, HasSubstr(broken->why()));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(3, "scoutrix.get_app_context"))),
              HasSubstr("http://127.0.0.2:7/new"));
  auto refused = log_->Find("svc: OnSessionStart failed to open knowledge DB");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Attr("project_id"), "p2");

  // The browser tools hold to the new session's scope and sensitive areas,
  // and so does the worker.
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(4, "chrome.navigate",
                                             R"({"url":"http://127.0.0.2:7/admin/delete-all"})"))),
              HasSubstr("sensitive area \"/admin/delete-all\""));
  EXPECT_THAT(ToolText(broker_.Call(
                  ToolCall(5, "chrome.navigate", R"({"url":"http://127.0.0.1:9/app/one"})"))),
              HasSubstr("outside the session's target scope \"127.0.0.2\""));
  const std::string worker_log = ReadFile(dir_.Join("veskarn.log")).value_or("");
  const size_t nav = worker_log.rfind("\"configure_navscope\"");
  const size_t guard = worker_log.rfind("\"configure_guardrail\"");
  ASSERT_NE(nav, std::string::npos) << worker_log;
  ASSERT_NE(guard, std::string::npos) << worker_log;
  EXPECT_THAT(worker_log.substr(nav, worker_log.find('\n', nav) - nav),
              HasSubstr(R"("mode":"enforce","target_url":"http://127.0.0.2:7/new")"));
  EXPECT_THAT(worker_log.substr(guard, worker_log.find('\n', guard) - guard),
              HasSubstr(R"("patterns":["/admin/delete-all"])"));

  ASSERT_TRUE(broken->Release());
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  // The previous project's file holds its own session and page, nothing of
  // the new session.
  auto rows = testsupport::KnowledgeSessions(dir_.Join("projects/p1/scoutrix.db"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"S1", "completed"}}));
  EXPECT_EQ(testsupport::KnowledgePageURLs(dir_.Join("projects/p1/scoutrix.db")),
            std::vector<std::string>{"http://127.0.0.1:9/app/one"});
}

INSTANTIATE_TEST_SUITE_P(Stores, ServiceBrokenStoreTest,
                         ::testing::Values(testsupport::BrokenFile::kDamaged,
                                           testsupport::BrokenFile::kLocked),
                         [](const auto& info) {
                           return info.param == testsupport::BrokenFile::kDamaged ? "Damaged"
                                                                                  : "Locked";
                         });

// Another program holds a write transaction on the history file (a user
// inspecting it): tool calls are answered without waiting for it, and every
// action reaches the history once the transaction ends.
TEST_F(ServiceTest, HistoryWritesWaitOutAnotherProgramsLock) {
  Start(BaseConfig());
  ASSERT_TRUE(broker_.WaitDial());
  broker_.Upgrade();
  broker_.Send(SessionStart("S1", "p1", "{}"));
  // The session's row is there before the lock, so the count below is the
  // actions' alone.
  auto history = sessionhistory::Store::Open(dir_.Join("sessions.db"));
  ASSERT_TRUE(history);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return (*history)->Get("S1").value_or(std::nullopt).has_value(); }, 5s));

  auto other = sqlite::Db::Open(dir_.Join("sessions.db"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  constexpr int kCalls = 10;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_THAT(ToolText(broker_.Call(
                    ToolCall(10 + i, "scoutrix.record_action", R"({"action_type":"click"})"))),
                HasSubstr("action_id"));
  }
  RecordProperty("calls_under_lock_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
  // Every answer came while the file was still locked.
  EXPECT_EQ((*history)->Get("S1").value()->step_count, 0);
  ASSERT_TRUE(other->Exec("COMMIT"));

  int64_t steps = 0;
  testsupport::WaitUntil(
      [&] {
        if (auto row = (*history)->Get("S1"); row && *row) steps = (*row)->step_count;
        return steps >= kCalls;
      },
      10s);
  EXPECT_EQ(steps, kCalls);
  EXPECT_FALSE(log_->Find("history: write lost").has_value());
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE((*history)->Get("S1").value()->ended_at.has_value());
}

// A history file that cannot be opened: the service runs on, the History
// page names the file and the reason and says what to do, and the
// dashboard no longer sends the user there for past sessions.
TEST_F(ServiceTest, HistoryThatCannotOpenSaysWhyOnThePages) {
  ASSERT_TRUE(MakeDirs(dir_.Join("sessions.db")));
  Start(BaseConfig());
  ASSERT_TRUE(broker_.WaitDial());
  broker_.Upgrade();
  ASSERT_FALSE(DashboardURL().empty());
  auto get = [&](const std::string& path) { return DashboardPage(path); };
  for (const std::string path : {"/sessions", "/session/S1/observations"}) {
    SCOPED_TRACE(path);
    const httpclient::Response page = get(path);
    EXPECT_EQ(page.status, 503);
    EXPECT_THAT(page.body, HasSubstr("The session history cannot be shown."));
    EXPECT_THAT(page.body, HasSubstr("<code>" + dir_.Join("sessions.db") + ": "));
    EXPECT_THAT(page.body, HasSubstr("systemctl --user restart quorvalent-proxy"));
  }
  const std::string home = get("/").body;
  EXPECT_THAT(home, ::testing::Not(HasSubstr("Past sessions are in")));
  EXPECT_THAT(home, HasSubstr("The session history is unavailable"));
}

// What the dashboard says about sessions and the service: each session's
// click path holds its own actions, the browser card sees the worker the
// session started, and the settings page names the port the dashboard is on.
TEST_F(ServiceTest, DashboardPagesTellWhatHappened) {
  Start(BaseConfig());
  ASSERT_TRUE(broker_.WaitDial());
  broker_.Upgrade();
  const std::string app = R"({"target_url":"http://127.0.0.1:9/app"})";
  broker_.Send(SessionStart("S1", "p1", app));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(
                  1, "scoutrix.record_action",
                  R"({"action_type":"click","expected_result":"menu opens in the first"})"))),
              HasSubstr("action_id"));
  broker_.Send(SessionStart("S2", "p1", app));
  EXPECT_THAT(ToolText(broker_.Call(ToolCall(
                  2, "scoutrix.record_action",
                  R"({"action_type":"type","expected_result":"form fills in the second"})"))),
              HasSubstr("action_id"));

  const std::string dash = DashboardURL();
  ASSERT_FALSE(dash.empty());
  auto get = [&](const std::string& path) { return DashboardPage(path).body; };
  // The history writes land off the call path; wait for the second row.
  auto history = sessionhistory::Store::Open(dir_.Join("sessions.db"));
  ASSERT_TRUE(history);
  testsupport::WaitUntil([&] { return (*history)->Get("S2").value_or(std::nullopt).has_value(); },
                         5s);

  const std::string first = get("/session/S1/click-path");
  EXPECT_THAT(first, HasSubstr("menu opens in the first"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("in the second")));
  const std::string second = get("/session/S2/click-path");
  EXPECT_THAT(second, HasSubstr("form fills in the second"));
  EXPECT_THAT(second, ::testing::Not(HasSubstr("in the first")));
  EXPECT_THAT(get("/session/nobody/click-path"), HasSubstr("No knowledge database holds"));

  // The session's scope started the worker; no install marker was written.
  const std::string home = get("/");
  EXPECT_THAT(home, HasSubstr("<dt>Installed</dt><dd>no</dd>"));
  EXPECT_THAT(home, HasSubstr("running since <time datetime="));

  const std::string port = dash.substr(dash.rfind(':') + 1);
  const std::string settings = get("/settings");
  EXPECT_THAT(settings, HasSubstr(R"(<span id="listen-port">)" + port + "</span>"));
  EXPECT_THAT(home, HasSubstr("<dt>Port</dt><dd>" + port + "</dd>"));
}

// A broker refusal that an immediate redial only meets again (another
// session under this id, a malformed dial, a static bearer it will not
// take) keeps the service up: it says why in its log, on the dashboard and
// in the record `status` reads, and dials again after the rejoin wait
// (jittered, never shorter). The dashboard stays up meanwhile.
TEST_F(ServiceTest, BrokerRefusalsNoRedialCuresAreWaitedOut) {
  struct Case {
    uint16_t code;
    const char* why;
  };
  const Case cases[] = {
      {4409, "the broker holds another session under this machine's session id \"agent-box-1\""},
      {4400, "the broker refused this machine's session id \"agent-box-1\""},
      {4401, "the broker refused the static token set in $QUORVALENT_DEV_BEARER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    log_->Clear();
    Config cfg = BaseConfig();
    cfg.rejoin_wait = 300ms;
    StartConnected(cfg);
    ASSERT_FALSE(DashboardURL().empty());
    broker_.Close(c.code);

    ASSERT_TRUE(broker_.WaitDial());
    EXPECT_FALSE(finished_.load());
    std::optional<svc::testing::LoggedLine> line;
    for (const auto& l : log_->Lines()) {
      if (l.msg.starts_with(std::string("svc: ") + c.why)) line = l;
    }
    ASSERT_TRUE(line.has_value()) << "no waiting line in " << [&] {
      std::string all;
      for (const auto& l : log_->Lines()) all += l.msg + "\n";
      return all;
    }();
    EXPECT_EQ(line->level, LogLevel::kError);
    EXPECT_THAT(line->msg, HasSubstr("; dialling again in "));
    EXPECT_THAT(line->Attr("err").value_or(""), HasSubstr(fmt::format("({} ", c.code)));
    // The record is cleared once the service dials again; the redial above
    // came only after it was written.
    broker_.Upgrade();
    const std::string home = DashboardPage("/").body;
    EXPECT_THAT(home, Not(HasSubstr("<dt>Waiting</dt>")));
    EXPECT_FALSE(ReadServiceWaiting(dir_.path()).has_value());

    (*cancel_)();
    ASSERT_TRUE(WaitFinished());
    EXPECT_TRUE(result_) << result_.error().message();
    finished_.store(false);
  }
}

// While it waits, the state is on the dashboard and in the record: a broker
// that refuses every handshake with 4409 leaves the service up, dialling
// only once per rejoin wait.
TEST_F(ServiceTest, ADuplicateSessionIsShownWhileTheServiceWaits) {
  Config cfg = BaseConfig();
  cfg.rejoin_wait = std::chrono::hours(1);
  StartConnected(cfg);
  broker_.Close(4409);
  std::optional<std::string> why;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return (why = ReadServiceWaiting(dir_.path())).has_value(); }, 10s));
  EXPECT_THAT(*why, HasSubstr("another session under this machine's session id"));
  EXPECT_THAT(*why, HasSubstr("dialling again in 1h"));
  const std::string home = DashboardPage("/").body;
  EXPECT_THAT(home, HasSubstr("<dt>Waiting</dt><dd>the broker holds another session"));
  EXPECT_FALSE(finished_.load());
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_);
  EXPECT_FALSE(PathExists(dir_.Join(std::string(kServiceWaitingFileName))));
}

// A login in the file store for the service's label, valid for two hours.
tokenstore::Record StoredLogin(const std::string& access) {
  tokenstore::Record rec;
  rec.tokens.access_token = access;
  rec.tokens.refresh_token = access + "-refresh";
  rec.tokens.expires_at = std::chrono::system_clock::now() + std::chrono::hours(2);
  return rec;
}

// A service on the file store, whose refresh address is a closed port.
Config FileLoginConfig(Config cfg) {
  cfg.bearer_override = "";
  cfg.storage = "file";
  cfg.api_url = "http://127.0.0.1:1";
  return cfg;
}

// Started without a login, the service waits for one (it does not exit,
// which under its unit would only restart into the same failure) and dials
// with the first login stored.
TEST_F(ServiceTest, WithoutAStoredLoginTheServiceWaitsAndDialsWithTheFirstOneStored) {
  auto store = tokenstore::NewFileStore(dir_.path());
  ASSERT_TRUE(store) << store.error().message();
  Start(FileLoginConfig(BaseConfig()));
  std::optional<std::string> why;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return (why = ReadServiceWaiting(dir_.path())).has_value(); }, 10s));
  EXPECT_THAT(*why, StartsWith("no stored login for label \"box-1\" — run 'quorvalent-proxy "
                               "login' first"));
  EXPECT_THAT(DashboardPage("/").body, HasSubstr("<dt>Waiting</dt><dd>no stored login"));

  ASSERT_TRUE((*store)->Save("box-1", StoredLogin("first-access")));
  ASSERT_TRUE(broker_.WaitDial());
  EXPECT_EQ(broker_.Request()[http::field::authorization], "Bearer first-access");
  broker_.Upgrade();
  EXPECT_FALSE(ReadServiceWaiting(dir_.path()).has_value());
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_);
}

// A logout beside the running service removes the login: the service closes
// the tunnel it opened with it (the broker sees the close, and its requests
// go unanswered), and dials again only with the next login.
TEST_F(ServiceTest, ARemovedLoginClosesItsTunnelAndOnlyANewOneDialsAgain) {
  auto store = tokenstore::NewFileStore(dir_.path());
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->Save("box-1", StoredLogin("old-access")));
  StartConnected(FileLoginConfig(BaseConfig()));
  EXPECT_EQ(broker_.Request()[http::field::authorization], "Bearer old-access");
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  ASSERT_THAT(broker_.Call(list).value_or(""), HasSubstr("chrome."));

  ASSERT_TRUE((*store)->Delete("box-1"));
  // The service closes the connection: nothing more can be asked on it.
  EXPECT_EQ(broker_.Read(), std::nullopt);
  EXPECT_EQ(broker_.PeerClose().code, 1000);
  std::optional<std::string> why;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return (why = ReadServiceWaiting(dir_.path())).has_value(); }, 10s));
  EXPECT_THAT(*why, StartsWith("no stored login for label \"box-1\""));

  ASSERT_TRUE((*store)->Save("box-1", StoredLogin("new-access")));
  ASSERT_TRUE(broker_.WaitDial());
  EXPECT_EQ(broker_.Request()[http::field::authorization], "Bearer new-access");
  broker_.Upgrade();
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_);
}

TEST_F(ServiceTest, StoredLoginScopesDecideWhetherTheServiceStarts) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> scopes;
    bool starts;
  };
  const Case cases[] = {
      {"agent scopes only", std::vector<std::string>{"agent:read", "agent:write"}, false},
      {"no scopes at all", std::nullopt, true},
      {"with tunnel", std::vector<std::string>{"agent:read", "tunnel"}, true},
  };
  auto store = tokenstore::NewFileStore(dir_.path());
  ASSERT_TRUE(store) << store.error().message();
  for (const Case& c : cases) {
    tokenstore::Record rec;
    rec.tokens.access_token = "stored-access";
    rec.tokens.refresh_token = "stored-refresh";
    rec.tokens.expires_at = std::chrono::system_clock::now() + std::chrono::hours(2);
    rec.tokens.scopes = c.scopes;
    ASSERT_TRUE((*store)->Save("box-1", rec)) << c.name;

    Config cfg = BaseConfig();
    cfg.bearer_override = "";
    cfg.storage = "file";
    cfg.api_url = "http://127.0.0.1:1";
    finished_.store(false);
    Start(cfg);
    if (!c.starts) {
      ASSERT_TRUE(WaitFinished()) << c.name;
      ASSERT_FALSE(result_) << c.name;
      EXPECT_EQ(result_.error().message(),
                "svc: stored token lacks 'tunnel' scope — re-login with tunnel scope");
      EXPECT_TRUE(Is(result_.error(), kErrNoRestart));
      continue;
    }
    ASSERT_TRUE(broker_.WaitDial()) << c.name;
    EXPECT_EQ(broker_.Request()[http::field::authorization], "Bearer stored-access") << c.name;
    broker_.Upgrade();
    (*cancel_)();
    ASSERT_TRUE(WaitFinished()) << c.name;
    EXPECT_TRUE(result_) << c.name;
  }
}

// The worker process's environment, as /proc shows it.
std::string ProcessEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& ch : env) {
    if (ch == '\0') ch = '\n';
  }
  return env;
}

TEST_F(ServiceTest, HeadedBrowserOnlyForAYesWord) {
  struct Case {
    const char* value;  // null: unset
    bool headed;
  };
  const Case cases[] = {{" TRUE ", true}, {"on", true}, {"2", false}, {nullptr, false}};
  for (const Case& c : cases) {
    const std::string name = c.value ? c.value : "<unset>";
    ScopedEnv headed("QUORVALENT_BROWSER_HEADED", c.value);
    std::remove(dir_.Join("veskarn.log").c_str());
    log_->Clear();
    finished_.store(false);
    Start(BaseConfig());
    ASSERT_TRUE(broker_.WaitDial()) << name;
    broker_.Upgrade();
    // A session start configures, and so starts, the worker.
    broker_.Send(SessionStart("S-" + std::to_string(c.headed), "p", "{}"));
    ASSERT_TRUE(broker_.Call(ToolCall(1, "scoutrix.get_session_info")).has_value()) << name;
    auto workers = StartedWorkers(dir_.Join("veskarn.log"));
    ASSERT_EQ(workers.size(), 1u) << name;
    EXPECT_THAT(ProcessEnvironment(workers[0]),
                HasSubstr(c.headed ? "QUORVALENT_WORKER_HEADLESS=false\n"
                                   : "QUORVALENT_WORKER_HEADLESS=true\n"))
        << name;
    EXPECT_EQ(
        log_->Find("svc: launching browser HEADED (QUORVALENT_BROWSER_HEADED set)").has_value(),
        c.headed)
        << name;
    (*cancel_)();
    ASSERT_TRUE(WaitFinished()) << name;
  }
}

TEST_F(ServiceTest, MissingWorkerFailsAfterTheDashboardHasStopped) {
  TempDir empty_path;
  ScopedEnv no_override("QUORVALENT_VESKARN", nullptr);
  ScopedEnv path("PATH", empty_path.path());
  Start(BaseConfig());
  ASSERT_TRUE(WaitFinished());
  ASSERT_FALSE(result_);
  EXPECT_THAT(result_.error().message(), StartsWith("svc: browser supervisor: "));
  EXPECT_GE(log_->IndexOf("webui listening"), 0);
  EXPECT_FALSE(PathExists(dir_.Join("webui-token")));
}

// A session whose target cannot be read gets a scope that refuses every
// navigation, in the tool gate and in the worker alike, and the log says
// which value to mend and how; it never runs with every host in scope.
TEST_F(ServiceTest, UnreadableTargetRefusesEveryNavigationOfTheSession) {
  Config cfg = BaseConfig();
  cfg.nav_scope_mode = "enforce";
  StartConnected(cfg);
  if (HasFatalFailure()) return;
  struct Case {
    std::string app_context;
    std::string worker_target;  // the target_url the worker is configured with
    std::string why;
  };
  const Case cases[] = {
      {R"({"target_url":"localhost:3000"})", R"("target_url":"localhost:3000")",
       "target_url \"localhost:3000\" has no http:// or https:// scheme; write "
       "\"http://localhost:3000\""},
      {R"({"target_url":""})", R"("target_url":"\"\"")", "target_url is empty; write the address"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_context);
    log_->Clear();
    broker_.Send(SessionStart("S" + std::to_string(id), "p1", c.app_context));
    for (const char* url : {"http://localhost:3000/", "http://127.0.0.2:7/other"}) {
      const std::string text = ToolText(broker_.Call(
          ToolCall(id++, "chrome.navigate",
                   json::Encode(json::Value(json::Object{{"url", std::string(url)}})))));
      EXPECT_THAT(text, StartsWith("navigation blocked: this session has no target site")) << url;
      EXPECT_THAT(text, Not(HasSubstr("config.yaml")));
    }
    auto why = log_->Find(
        "svc: session target cannot be read; every navigation of the session is refused");
    ASSERT_TRUE(why.has_value());
    EXPECT_THAT(why->Attr("err").value_or(""), HasSubstr(c.why));
    const std::string worker_log = ReadFile(dir_.Join("veskarn.log")).value_or("");
    const size_t nav = worker_log.rfind("\"configure_navscope\"");
    ASSERT_NE(nav, std::string::npos) << worker_log;
    EXPECT_THAT(worker_log.substr(nav, worker_log.find('\n', nav) - nav),
                HasSubstr(c.worker_target));
  }
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
}

// A policy the worker did not take at a session start (a browser that
// could not follow it is closed with its pages) is told in the session's
// events, which the user reads on the dashboard, and not only in the log.
TEST_F(ServiceTest, APolicyTheBrowserDidNotTakeIsToldInTheSessionsEvents) {
  StartConnected(BaseConfig());
  if (HasFatalFailure()) return;
  const std::string dash = DashboardURL();
  ASSERT_FALSE(dash.empty());
  const int port = std::stoi(dash.substr(dash.rfind(':') + 1));
  auto token = ReadFile(dir_.Join("webui-token"));
  ASSERT_TRUE(token);
  // What the worker answers a change its open browser cannot follow; the
  // scripted worker answers with the error its request carries.
  const std::string closed =
      "the policy is set, but the open browser's requests could not follow it, so the browser "
      "and its pages were closed";
  const std::string failing = "fake:" + json::Encode(json::Value(json::Object{{"error", closed}}));
  struct Case {
    std::string app_context;
    std::string line;   // the service's log line
    std::string frame;  // the kind of the session's event
    std::string what;   // the policy it names
  };
  const Case cases[] = {
      {json::Encode(json::Value(
           json::Object{{"target_url", "http://127.0.0.1:9/"},
                        {"sensitive_areas", json::Array{json::Object{{"url_pattern", failing}}}}})),
       "svc: failed to configure veskarn guardrail", R"("type":"guardrail")", "sensitive areas"},
      {json::Encode(json::Value(json::Object{{"target_url", failing}})),
       "svc: failed to configure veskarn nav-scope", R"("type":"nav_scope")", "navigation scope"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_->Clear();
    const std::string session = "S" + std::to_string(++n);
    broker_.Send(SessionStart(session, "p1", c.app_context));
    // The announcement is handled before the next frame is read.
    EXPECT_THAT(ToolText(broker_.Call(ToolCall(n, "scoutrix.get_session_info"))),
                HasSubstr(session));
    auto line = log_->Find(c.line);
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(line->Attr("err").value_or(""), HasSubstr("its pages were closed"));
    EXPECT_TRUE(
        FeedHolds(port, std::string(TrimSpace(*token)), session,
                  {c.frame, R"("tool":"session.start")",
                   "the browser did not take this session's " + c.what, "its pages were closed"},
                  Scaled(10s)))
        << session;
  }
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
}

TEST_F(ServiceTest, InvalidModesFallBackWithAWarning) {
  Config cfg = BaseConfig();
  cfg.nav_scope_mode = "strict";
  cfg.guardrail_mode = " Enforce ";
  Start(cfg);
  ASSERT_TRUE(broker_.WaitDial());
  broker_.Upgrade();
  auto warned = log_->Find("svc: invalid nav_scope_mode, defaulting to warn");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->Attr("configured"), "strict");
  EXPECT_FALSE(log_->Find("svc: invalid guardrail_mode, defaulting to enforce"));
  auto started = log_->Find("svc: starting daemon");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Attr("session_id"), "agent-box-1");
  EXPECT_EQ(started->Attr("broker_url"), broker_.URL());
  (*cancel_)();
  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(result_);
}

TEST(ServiceLoginTest, StoredLoginProblemsRefuseToStart) {
  TempDir dir;
  ScopedEnv data("QUORVALENT_DATA_DIR", dir.path());
  Config cfg;
  cfg.broker_url = "ws://127.0.0.1:1/proxy/connect";
  cfg.label = "box-1";
  cfg.data_dir = dir.path();
  cfg.logger = std::make_shared<CaptureLogger>();

  cfg.storage = "files";
  auto s = svc::Run(Context::Background(), cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "svc: token store: unknown --storage value \"files\" (valid: auto, keyring, file)");

  // A restart would meet the same name again.
  EXPECT_TRUE(Is(s.error(), kErrNoRestart));
}

// RunLinux in a folder of its own, told SIGTERM while the tunnel waits for
// a frame. Returns when the service stopped as it should, and its folder
// goes on the way out; a failure ends the process at once and leaves the
// folder for a look.
void ServiceUntilSigterm() {
  TempDir dir;
  ScopedEnv data("QUORVALENT_DATA_DIR", dir.path());
  ScopedEnv update("QUORVALENT_DISABLE_UPDATE_CHECK", "1");
  FakeBroker broker;
  auto log = std::make_shared<CaptureLogger>();
  Config cfg;
  cfg.broker_url = broker.URL();
  cfg.label = "box-1";
  cfg.data_dir = dir.path();
  cfg.webui = {.enabled = true, .port = 0, .bind_host = "127.0.0.1"};
  cfg.logger = log;
  cfg.bearer_override = "static-bearer";

  Status result;
  std::thread runner([&] { result = RunLinux(cfg); });
  auto fail = [&](int code, const char* why) {
    std::fprintf(stderr, "%s (the service's folder is kept: %s)\n", why, dir.path().c_str());
    std::fflush(stderr);
    std::_Exit(code);
  };
  if (!broker.WaitDial()) fail(10, "no dial");
  broker.Upgrade();
  // The signal must find the tunnel waiting for a frame, not still in its
  // handshake.
  if (!testsupport::WaitUntil([&] { return log->Find("tunnel: connected").has_value(); }, 10s)) {
    fail(16, "not connected");
  }
  ::kill(::getpid(), SIGTERM);
  if (broker.Read(10s).has_value()) fail(11, "unexpected frame");
  if (broker.PeerClose().code != 1000) fail(12, "close code");
  runner.join();
  if (!result) fail(13, result.error().message().c_str());
  auto sig = log->Find("svc: received signal");
  if (!sig || sig->Attr("signal") != "terminated") fail(14, "signal not logged");
  if (PathExists(dir.Join("webui-token"))) fail(15, "token file left behind");
}

// The whole of RunLinux in a fresh process. Exits 0 when the service
// stopped as it should.
void RunLinuxUntilSigterm() {
  // Threads started from here on inherit the blocked signals, so SIGTERM
  // reaches only the service's watcher.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ServiceUntilSigterm();
  // No destructor runs past this point: whatever needs one has run.
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(RunLinuxTest, SigtermStopsTheServiceCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunLinuxUntilSigterm(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::svc
