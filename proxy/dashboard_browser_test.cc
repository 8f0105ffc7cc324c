// The dashboard as a person uses it: the real `service run` on a static
// bearer, a stand-in broker sending real tool calls to the real worker on a
// loopback site, the real `webui` command handing the browser its sign-in
// address through a stand-in desktop opener, and headless Chromium (driven
// by the script beside the test's fixtures), with a hundred live feeds held
// open throughout, signing in, opening every page,
// saving the settings, watching the live page while the calls run and
// across a restart of the service, then checking every page with axe-core
// at a desktop and a phone width in both colour schemes. The script asserts
// on what the pages render; its screenshots stay in the build folder
// ("dashboard-shots"). Afterwards the browser's own history file is read
// for the token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/base/spawn.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/wait.h"

namespace qv {
namespace {

using std::chrono::seconds;
using testsupport::BuildPath;

constexpr char kSession[] = "run/7?q#1";  // an id that every URL must escape
constexpr char kToken[] = "acceptance-token-0123456789abcdefghijklmnopq";

constexpr char kForm[] = R"(<!doctype html><title>Contact</title>
<h1>Contact us</h1>
<label>Message <input id="msg"></label>
<button id="send" onclick="document.title='Sent'">Send message</button>
<p><a href="/elsewhere">elsewhere</a></p>)";

// The script's side of the conversation: its lines as they come, and
// answers on its standard input.
class Script {
 public:
  explicit Script(const Child& c) : c_(c) {}
  // The next line the script wrote; empty at its end or after `timeout`.
  std::string Line(std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{c_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(c_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Go() { (void)!::write(c_.stdin_fd, "GO\n", 3); }

 private:
  Child c_;
  std::string buf_;
};

// Live feeds of one session held open, as many tabs and other viewers
// would, and read as their frames come; the person's pages must load
// whatever they hold.
class HeldViewers {
 public:
  HeldViewers(int port, const std::string& token, const std::string& session, int count) {
    const std::string upgrade =
        "GET /ws/session/" + QueryEscape(session) +
        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nX-Quorvalent-Token: " + token +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(upgrade.size())) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
    drain_ = std::jthread([this](std::stop_token st) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      std::vector<std::string> heads(fds_.size());
      char buf[65536];
      while (!st.stop_requested()) {
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (size_t i = 0; i < p.size(); ++i) {
          if (p[i].revents == 0) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) {
            p[i].fd = -1;  // ended (a restart closes every feed)
            continue;
          }
          if (heads[i].size() < 12) {
            heads[i].append(buf, static_cast<size_t>(std::min<ssize_t>(n, 12)));
            if (heads[i].starts_with("HTTP/1.1 101")) upgraded_.fetch_add(1);
          }
        }
      }
    });
  }
  ~HeldViewers() {
    drain_.request_stop();
    drain_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Feeds the dashboard took.
  int upgraded() const { return upgraded_.load(); }

 private:
  std::vector<int> fds_;
  std::atomic<int> upgraded_{0};
  std::jthread drain_;
};

class DashboardBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = fakebroker::Broker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    cloud_ = std::make_unique<servicerun::Cloud>(*broker_);
    auto app = pageserver::Server::Start("127.0.0.1");
    auto other = pageserver::Server::Start("127.0.0.2");
    ASSERT_TRUE(app && other);
    app_ = std::move(*app);
    other_ = std::move(*other);
    app_->Html("/form", kForm);
    app_->Html("/next", "<!doctype html><title>Next</title><p>the app again");
    other_->Html("/elsewhere", "<!doctype html><title>Elsewhere</title><p>another site");
    dir_ = std::filesystem::temp_directory_path() / ("qv-dashboard-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    opts_.data_dir = dir_.string();
    opts_.webui_port = pageserver::ClosedPort();
    opts_.webui_token = kToken;
    // A bug report takes no screenshot of its own (uploads go nowhere here).
    opts_.env = {"QUORVALENT_REPORT_BUG_SCREENSHOT=0"};
  }
  void TearDown() override {
    service_.reset();
    broker_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the service and waits until its tunnel is up and it announced
  // the session.
  void StartService(int connection) {
    auto s = servicerun::Service::Start(*broker_, opts_);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    ASSERT_TRUE(broker_->WaitForConnections(connection, seconds(30))) << service_->Output();
    ASSERT_TRUE(
        cloud_->StartSession(kSession, "shop", R"({"target_url":")" + app_->Url("/") + R"("})"));
  }

  std::string Tool(const std::string& name, const std::string& args) {
    bool is_error = false;
    auto r = cloud_->Tool(name, args, &is_error);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    EXPECT_FALSE(is_error) << name << ": " << (r ? *r : "");
    return r ? *r : "";
  }

  int64_t IdFrom(const std::string& tool_text, const char* key) {
    auto v = json::Parse(tool_text);
    if (!v) return 0;
    const json::Value* id = v->Find(key);
    if (id != nullptr && id->is_array() && !id->as_array().empty())
      return id->as_array()[0].as_int();
    return id != nullptr ? id->as_int() : 0;
  }

  // What an agent does on the site: look, click, type, take screenshots,
  // record what happened, report a bug, and stray onto another host.
  void RunCalls() {
    const std::string form = app_->Url("/form");
    Tool("chrome.navigate", R"({"url":")" + form + R"("})");
    Tool("chrome.resize", R"({"width":1280,"height":720})");
    Tool("chrome.snapshot", "{}");
    int64_t page =
        IdFrom(Tool("scoutrix.register_page", R"({"url":")" + form + R"(","title":"Contact"})"),
               "page_id");
    int64_t element = IdFrom(
        Tool("scoutrix.register_elements",
             R"({"page_id":)" + std::to_string(page) +
                 R"(,"elements":"[{\"element_type\":\"button\",\"label\":\"Send message\"}]"})"),
        "element_ids");
    Tool("chrome.type", R"({"selector":"#msg","text":"hello there"})");
    Tool("chrome.click", R"({"selector":"#send"})");
    Tool("chrome.take_screenshot", "{}");
    Tool("chrome.navigate", R"({"url":")" + other_->Url("/elsewhere") + R"("})");
    Tool("chrome.go_back", "{}");
    Tool("chrome.take_screenshot", "{}");
    int64_t action =
        IdFrom(Tool("scoutrix.record_action",
                    R"({"element_id":)" + std::to_string(element) +
                        R"(,"action_type":"click","expected_result":"a thank-you note at )" +
                        std::string(300, 'x') + R"(","actual_result":"nothing changed"})"),
               "action_id");
    Tool("scoutrix.report_bug", R"({"action_id":)" + std::to_string(action) +
                                    R"(,"bug_type":"no_response","severity":"major",)"
                                    R"("description":"Send message does nothing visible"})");
  }

  std::unique_ptr<fakebroker::Broker> broker_;
  std::unique_ptr<pageserver::Server> app_;
  std::unique_ptr<pageserver::Server> other_;
  std::filesystem::path dir_;
  servicerun::Options opts_;
  std::unique_ptr<servicerun::Service> service_;
  std::unique_ptr<servicerun::Cloud> cloud_;
};

TEST_F(DashboardBrowserTest, APersonUsesEveryPage) {
  const std::string playwright = BuildPath("lib/quorvalent/driver/node_modules/playwright-core");
  ASSERT_TRUE(std::filesystem::exists(playwright)) << playwright << " (./dev test installs it)";
  const std::string axe = BuildPath("testing/mcpclient/node_modules/@axe-core/playwright");
  ASSERT_TRUE(std::filesystem::exists(axe)) << axe << " (./dev test installs it)";
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "no Chromium";
  IgnoreSigpipe();
  StartService(1);
  // More viewers than the dashboard has places for page loads stay open
  // through every page the person opens.
  HeldViewers viewers(static_cast<int>(opts_.webui_port), kToken, kSession, 100);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return viewers.upgraded() == 100; }, seconds(30)))
      << viewers.upgraded() << " of 100 live feeds opened";

  // The user runs `webui`; the desktop's opener (a stand-in that writes
  // down what it was given) gets the address the browser then opens.
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const std::string opened = (dir_ / "opened").string();
  ASSERT_TRUE(WriteFileAtomic((bin / "xdg-open").string(),
                              "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + opened +
                                  ".tmp'\nmv '" + opened + ".tmp' '" + opened + "'\n"));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  SpawnOptions w;
  w.argv = {BuildPath("bin/quorvalent-proxy"), "webui", "--port", std::to_string(opts_.webui_port)};
  w.env = testsupport::ChildEnv({"QUORVALENT_DATA_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                                 "PATH=" + bin.string() + ":/usr/bin:/bin"});
  w.stdout_mode = w.stderr_mode = SpawnOptions::Stdio::kNull;
  auto webui = Spawn(w);
  ASSERT_TRUE(webui) << webui.error().message();
  ASSERT_EQ(WaitPid(webui->pid).value_or(-1), 0);
  // webui leaves its opener running; the opener's file is its one trace.
  testsupport::WaitUntil([&] { return std::filesystem::exists(opened); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(50));
  auto given = ReadFile(opened);
  ASSERT_TRUE(given) << "the opener was never started";
  // What the opener was given, which every user can read, names a file
  // only this user can read; the file sends the browser to the sign-in
  // address.
  const std::string page = (dir_ / "webui-signin.html").string();
  ASSERT_EQ(*given, "1\nfile://" + page + "\n");
  EXPECT_EQ(std::filesystem::status(page).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto html = ReadFile(page);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->find(kToken), std::string::npos) << *html;
  // The browser is sent to the dashboard under a name of its own, which
  // every browser takes to the loopback address.
  const std::string signin_prefix =
      "http://quorvalent.localhost:" + std::to_string(opts_.webui_port) + "/signin?code=";
  const size_t at = html->find("url=" + signin_prefix);
  ASSERT_NE(at, std::string::npos) << *html;
  const std::string signin = html->substr(at + 4, html->find('"', at) - at - 4);

  const std::string shots = BuildPath("dashboard-shots");
  std::filesystem::remove_all(shots);
  const std::string profile = (dir_ / "profile").string();
  SpawnOptions o;
  o.argv = {"node", BuildPath("testing/dashboard/dashboard_check.mjs"), playwright,
            service_->DashboardURL(), kToken, kSession, shots, signin, profile, axe,
            // The app under test and the loopback name, visited after the
            // dashboard by the same browser.
            app_->Url("/next"), app_->Url("/next", "localhost")};
  o.env = testsupport::ChildEnv({"QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium"});
  o.stdin_mode = o.stdout_mode = SpawnOptions::Stdio::kPipe;
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  Script script(*child);
  std::string result;
  std::string transcript;
  for (std::string line; (line = script.Line(seconds(120))) != "";) {
    transcript += line + "\n";
    if (line == "WAIT calls") {
      RunCalls();
      script.Go();
    } else if (line == "WAIT restart") {
      EXPECT_EQ(service_->Stop(seconds(20)), 0);
      StartService(2);
      int64_t action =
          IdFrom(Tool("scoutrix.record_action", R"({"action_type":"after-restart"})"), "action_id");
      Tool("scoutrix.report_bug", R"({"action_id":)" + std::to_string(action) +
                                      R"(,"bug_type":"semantic","severity":"minor",)"
                                      R"("description":"Restarted sessions forget the draft"})");
      script.Go();
    } else if (line.starts_with("RESULT ")) {
      result = line.substr(7);
      break;
    }
  }
  CloseFd(child->stdin_fd);
  CloseFd(child->stdout_fd);
  KillGroup(child->pid, SIGKILL);
  (void)WaitPid(child->pid);

  auto v = json::Parse(result);
  ASSERT_TRUE(v) << transcript;
  const json::Value* failures = v->Find("failures");
  ASSERT_NE(failures, nullptr) << transcript;
  EXPECT_TRUE(failures->as_array().empty()) << transcript;
  // The signed-in browser sends the dashboard's cookie to the dashboard
  // alone: the other servers of this machine it visited next got none.
  const auto visits = app_->RequestsFor("/next");
  std::vector<std::string> hosts;
  for (const auto& r : visits) {
    hosts.push_back(r.host);
    auto cookie = r.headers.find("cookie");
    EXPECT_TRUE(cookie == r.headers.end() || cookie->second.find("quorvalent") == std::string::npos)
        << r.host << " was sent the cookie " << cookie->second;
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{app_->Url("").substr(7),
                                             app_->Url("", "localhost").substr(7)}))
      << transcript;
  // The browser's history holds the pages the person visited, the spent
  // sign-in address among them, and never the token.
  {
    auto history = sqlite::Db::Open(profile + "/Default/History", {.read_only = true});
    ASSERT_TRUE(history) << history.error().message();
    auto st = history->Prepare("SELECT url FROM urls");
    ASSERT_TRUE(st) << st.error().message();
    bool signin_seen = false;
    int urls = 0;
    while (true) {
      auto row = st->Step();
      ASSERT_TRUE(row) << row.error().message();
      if (!*row) break;
      const std::string url = st->ColumnText(0);
      ++urls;
      signin_seen = signin_seen || url == signin;
      EXPECT_EQ(url.find(kToken), std::string::npos) << url;
    }
    EXPECT_TRUE(signin_seen) << urls << " addresses in the history";
  }
  // The settings form really wrote the file.
  auto config = ReadFile((dir_ / "config.yaml").string());
  ASSERT_TRUE(config) << "config.yaml was not written";
  EXPECT_NE(config->find("debug"), std::string::npos) << *config;
  EXPECT_EQ(service_->Stop(seconds(20)), 0);
}

}  // namespace
}  // namespace qv
