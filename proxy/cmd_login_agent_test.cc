// The real `--agent-stdio` over the machine's stored login, against a cloud
// that rotates refresh tokens and ends a login whose spent refresh token
// comes back: an agent started before any login takes the login once it is
// stored, without a restart; two agents sharing one login keep working
// while each refreshes it in turn.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/mcp/agent/agent.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/tokencloud/bug_call.h"
#include "proxy/testing/tokencloud/token_cloud.h"

namespace qv {
namespace {

using std::chrono::seconds;

using tokencloud::BugCall;
using tokencloud::kBugPath;

constexpr char kLabel[] = "desk-7";

class AgentAwaitingLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-agent-login.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_ = home_ + "/data";
  }
  // The cloud, its refreshed access tokens living `access_lifetime_s`. The
  // bug answers only a bearer of a login still in force, as the real cloud
  // does.
  void StartCloud(int access_lifetime_s) {
    auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true, access_lifetime_s);
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    cloud_->ServeToLiveBearers(kBugPath, tokencloud::kBugAnswer);
  }
  void TearDown() override {
    agents_.clear();
    std::filesystem::remove_all(home_);
  }

  // Starts one more agent; its index in agents_.
  size_t StartAgent() {
    // No Secret Service answers, so the machine's store is the encrypted
    // file in the data directory.
    std::vector<std::string> env = testsupport::ChildEnv(
        {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
         "XDG_DATA_HOME=" + home_ + "/.local/share", "QUORVALENT_DATA_DIR=" + data_,
         std::string("QUORVALENT_MACHINE_LABEL=") + kLabel, "QUORVALENT_API_URL=" + cloud_->Url(),
         "QUORVALENT_DISABLE_UPDATE_CHECK=1",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus", "QUORVALENT_ENV=test"});
    agents_.push_back(std::make_unique<testsupport::RunningProgram>(
        std::vector<std::string>{testsupport::BuildPath("bin/quorvalent-proxy"), "--agent-stdio"},
        env, /*stdin_pipe=*/true));
    testsupport::RunningProgram& agent = *agents_.back();
    EXPECT_TRUE(agent.started());
    agent.WriteStdin(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                     R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                     "\n");
    return agents_.size() - 1;
  }

  // Sends call `id` to agent `a` and waits for its answer: what it printed
  // meanwhile.
  std::string Call(size_t a, int id) {
    testsupport::RunningProgram& agent = *agents_[a];
    const size_t before = agent.Stdout().size();
    agent.WriteStdin(BugCall(id));
    EXPECT_TRUE(agent.WaitForOutput("\"id\":" + std::to_string(id) + ",", seconds(20)))
        << agent.Output();
    return agent.Stdout().substr(before);
  }
  bool CallAnswersNoLogin(size_t a, int id) {
    return Call(a, id).find(agent::kNoLoginText) != std::string::npos;
  }
  // Calls agent `a` until an answer is not the no-login one (it looks for
  // a login at most every few seconds while it has none); that answer.
  std::string CallUntilLoggedIn(size_t a, int* id) {
    std::string answer;
    const bool taken = testsupport::WaitUntil(
        [&] {
          answer = Call(a, (*id)++);
          return answer.find(agent::kNoLoginText) == std::string::npos;
        },
        seconds(20), std::chrono::milliseconds(250));
    if (taken) return answer;
    ADD_FAILURE() << "agent " << a << " never took the login:\n" << agents_[a]->Output();
    return "";
  }
  void ExpectEveryAgentEndsCleanly() {
    for (auto& agent : agents_) {
      agent->CloseStdin();
      EXPECT_EQ(agent->Wait(seconds(20)), 0) << agent->Output();
    }
  }
  Result<tokenstore::Record> Stored() {
    auto store = tokenstore::NewFileStore(data_, {.home_dir = [this] { return home_; }});
    if (!store) return Err(store.error());
    return (*store)->Load(kLabel);
  }

  // Stores a new sign-in of the cloud as `login` does, its access token
  // expiring `lifetime` from now; that access token.
  std::string StoreSignIn(std::chrono::seconds lifetime = std::chrono::hours(1)) {
    std::string access;
    const std::string refresh = cloud_->SignIn(&access);
    auto store = tokenstore::NewFileStore(data_, {.home_dir = [this] { return home_; }});
    EXPECT_TRUE(store) << store.error().message();
    tokenstore::Record rec;
    rec.tokens.access_token = access;
    rec.tokens.refresh_token = refresh;
    rec.tokens.expires_at = std::chrono::system_clock::now() + lifetime;
    rec.tokens.scopes = std::vector<std::string>{"agent:read", "agent:write", "tunnel"};
    rec.tokens.machine_label = kLabel;
    rec.written_at = std::chrono::system_clock::now();
    auto lock = (*store)->LockLogins();
    EXPECT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE((*store)->Save(kLabel, rec));
    return access;
  }

  std::string home_, data_;
  std::unique_ptr<tokencloud::Cloud> cloud_;
  std::vector<std::unique_ptr<testsupport::RunningProgram>> agents_;
};

TEST_F(AgentAwaitingLoginTest, ALoginStoredAfterTheStartIsUsedWithoutARestart) {
  StartCloud(3600);
  const size_t agent = StartAgent();
  ASSERT_TRUE(CallAnswersNoLogin(agent, 2)) << agents_[agent]->Output();
  EXPECT_TRUE(cloud_->server().RequestsFor(kBugPath).empty());

  const std::string access = StoreSignIn();
  int id = 3;
  EXPECT_NE(CallUntilLoggedIn(agent, &id).find("b-9"), std::string::npos)
      << agents_[agent]->Output();

  const auto seen = cloud_->server().RequestsFor(kBugPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + access);
  // The fresh login was taken as stored: nothing was refreshed or revoked.
  const tokencloud::Cloud::Seen saw = cloud_->Saw();
  EXPECT_EQ(saw.refreshes, 0);
  EXPECT_TRUE(saw.reused.empty());
  EXPECT_TRUE(saw.revoked.empty());
  ExpectEveryAgentEndsCleanly();
}

// Access tokens that are always within the refresh margin make every call of
// either agent refresh the one login, each after the other's rotation.
TEST_F(AgentAwaitingLoginTest, TwoAgentsRefreshingOneLoginInTurnBothKeepWorking) {
  struct Case {
    const char* name;
    bool second_before_login;  // the second agent starts with no login stored
  };
  for (const Case& c : {Case{"second agent started after the login", false},
                        Case{"second agent started before the login", true}}) {
    SCOPED_TRACE(c.name);
    agents_.clear();
    std::filesystem::remove_all(data_);
    StartCloud(1);
    int id = 2;
    size_t first = 0, second = 0;
    if (c.second_before_login) {
      first = StartAgent();
      second = StartAgent();
      StoreSignIn(seconds(1));
      CallUntilLoggedIn(first, &id);
      CallUntilLoggedIn(second, &id);
    } else {
      StoreSignIn(seconds(1));
      first = StartAgent();
      CallUntilLoggedIn(first, &id);
      second = StartAgent();
    }
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      for (size_t a : {first, second}) {
        const std::string answer = Call(a, id++);
        EXPECT_NE(answer.find("b-9"), std::string::npos)
            << "round " << round << ", agent " << a << ": " << answer;
      }
    }
    ExpectEveryAgentEndsCleanly();

    const tokencloud::Cloud::Seen saw = cloud_->Saw();
    EXPECT_TRUE(saw.reused.empty());
    EXPECT_EQ(saw.rejected, 0);
    EXPECT_EQ(saw.logins_ended, 0);
    EXPECT_TRUE(saw.revoked.empty());
    EXPECT_GE(saw.refreshes, 2 * kRounds);
    for (const auto& r : cloud_->server().RequestsFor(kBugPath)) {
      EXPECT_TRUE(cloud_->AccessLive(r.headers.at("authorization").substr(7)));
    }
    auto stored = Stored();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(cloud_->Live(stored->tokens.refresh_token))
        << "the store must hold the live refresh token, not " << stored->tokens.refresh_token;
  }
}

}  // namespace
}  // namespace qv
