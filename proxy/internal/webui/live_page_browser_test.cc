// The live session page in a real Chromium: its script connects to the feed
// and fills the page from the frames it is sent on arrival.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "proxy/base/rfc3339.h"
#include "proxy/base/spawn.h"
#include "proxy/internal/webui/server.h"

namespace qv::webui {
namespace {

using ::testing::HasSubstr;

struct ActiveState : StateProvider {
  std::optional<SessionInfo> ActiveSession() override {
    return SessionInfo{"live-1", "proj", std::chrono::system_clock::now()};
  }
  AuthState Auth() override { return {}; }
  ChromiumState Chromium() override { return {}; }
  int64_t ListenPort() override { return 9100; }
  TunnelState Tunnel() override { return {}; }
  UpdateState UpdateCheck() override { return {}; }
};

// The page's DOM after its scripts ran for a few seconds.
std::string DumpDOM(const std::string& url) {
  const char* chromium = std::getenv("QUORVALENT_CHROMIUM_PATH");
  SpawnOptions o;
  o.argv = {chromium != nullptr && *chromium != '\0' ? chromium : "/usr/bin/chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-background-networking",
            "--no-first-run",
            fmt::format("--user-data-dir=/tmp/qv_webui_chromium_{}", getpid()),
            "--virtual-time-budget=3000",
            "--dump-dom",
            url};
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  o.stderr_mode = SpawnOptions::Stdio::kNull;
  auto child = Spawn(o);
  if (!child) return "spawn failed: " + child.error().message();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(child->stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  CloseFd(child->stdout_fd);
  KillGroup(child->pid, SIGKILL);
  (void)WaitPid(child->pid);
  return out;
}

// A dashboard serving the active session "live-1" from `broker`, until
// the end of the test.
class LiveDashboard {
 public:
  explicit LiveDashboard(std::shared_ptr<Broker> broker) {
    Options o;
    o.state = std::make_shared<ActiveState>();
    o.broker = std::move(broker);
    auto server = Server::New(o);
    if (!server) {
      error_ = server.error().message();
      return;
    }
    server_ = std::move(*server);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, c = ctx] { (void)server_->Run(c); });
  }
  ~LiveDashboard() {
    if (cancel_) (*cancel_)();
    if (runner_.joinable()) runner_.join();
    std::error_code ec;
    std::filesystem::remove_all(fmt::format("/tmp/qv_webui_chromium_{}", getpid()), ec);
  }
  // Empty when the server is up.
  const std::string& error() const { return error_; }
  // The live page's DOM.
  std::string Dump() const {
    return DumpDOM(fmt::format("{}/session/live-1?t={}", server_->URL(), server_->Token()));
  }

 private:
  std::string error_;
  std::unique_ptr<Server> server_;
  std::optional<CancelFunc> cancel_;
  std::jthread runner_;
};

TEST(LivePage, FillsFromTheFeed) {
  BrokerOptions bo;
  bo.tick = std::chrono::milliseconds(0);  // no ticks: only the snapshot
  auto broker = NewBroker(bo);
  LiveDashboard dashboard(broker);
  ASSERT_EQ(dashboard.error(), "");

  // What the page gets at once when it connects: the snapshot, with the
  // whole last action and the recent safety decisions, sent in the order
  // they were made and shown most recent first by their own times.
  ActionEvent a;
  a.step = 7;
  a.action_type = "click";
  a.element_label = "Sign in";
  a.expected = "dashboard";
  a.actual = "error page";
  a.bug_detected = true;
  broker->PublishAction("live-1", a);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  broker->PublishGuardrailEvent("live-1", {"chrome.click", "https://app.test/delete", "/delete",
                                           true, "blocked", now - std::chrono::seconds(3)});
  broker->PublishNavScopeEvent(
      "live-1", {"chrome.navigate", "https://other.test/", "host", "app.test", false, "warned",
                 now - std::chrono::seconds(1)});
  broker->PublishGuardrailEvent("live-1", {"chrome.click", "https://app.test/pay", "/pay", true,
                                           "blocked", now - std::chrono::seconds(2)});
  broker->Flush();  // nobody watches yet: only the snapshot carries them

  // The dump is taken after a budget of virtual time, which a loaded machine
  // can spend before the feed's frames arrive: look again a few times.
  const std::string newest = "WARNED — chrome.navigate → https://other.test/ (host \"other.test\")";
  const std::string middle =
      "BLOCKED — chrome.click → https://app.test/pay (sensitive area \"/pay\")";
  const std::string oldest =
      "BLOCKED — chrome.click → https://app.test/delete (sensitive area \"/delete\")";
  std::string dom;
  for (int attempt = 0; attempt < 5; ++attempt) {
    dom = dashboard.Dump();
    if (dom.find(R"(<dd id="f-step">7</dd>)") != std::string::npos &&
        dom.find(oldest) != std::string::npos) {
      break;
    }
  }
  EXPECT_THAT(dom, HasSubstr(R"(<dd id="f-step">7</dd>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<dd id="f-action">click</dd>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<dd id="f-element">Sign in</dd>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<dd id="f-expected">dashboard</dd>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<dd id="f-actual">error page</dd>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<dd id="f-bug">yes</dd>)"));
  const size_t n = dom.find(newest), m = dom.find(middle), old = dom.find(oldest);
  ASSERT_NE(n, std::string::npos) << dom;
  ASSERT_NE(m, std::string::npos) << dom;
  ASSERT_NE(old, std::string::npos) << dom;
  EXPECT_LT(n, m);
  EXPECT_LT(m, old);
  // Each item's time: UTC for machines, local with its zone for the reader.
  EXPECT_THAT(
      dom, HasSubstr("<time datetime=\"" + FormatRFC3339(now - std::chrono::seconds(1)) + "\">"));
  EXPECT_THAT(dom, ::testing::ContainsRegex(
                       "<time datetime=\"[^\"]+\">[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC"));
  broker->Close();
}

// A live page whose service goes away (a stop, or a restart under way)
// stops presenting what it holds as live: it says so and offers a reload.
TEST(LivePage, SaysWhenTheServiceWentAwayAndOffersAReload) {
  BrokerOptions bo;
  bo.tick = std::chrono::milliseconds(0);
  auto broker = NewBroker(bo);
  broker->Close();  // every feed it is asked for ends with "going away"
  LiveDashboard dashboard(broker);
  ASSERT_EQ(dashboard.error(), "");
  std::string dom;
  for (int attempt = 0; attempt < 5; ++attempt) {
    dom = dashboard.Dump();
    if (dom.find(R"(data-state="down")") != std::string::npos) break;
  }
  EXPECT_THAT(dom, HasSubstr(R"(<span id="conn" data-state="down">The service stopped or )"
                             R"(restarted: what is shown is from before. Reconnecting…</span>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<button type="button" id="conn-reload">Reload</button>)"));
  EXPECT_THAT(dom, HasSubstr(R"(<div class="live stale" id="live">)"));
}

}  // namespace
}  // namespace qv::webui
