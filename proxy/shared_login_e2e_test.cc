// The machine's one login shared by the real programs: `service run` (one or
// two of them) and `--agent-stdio` over one data directory, with `login` and
// `logout` run beside them, against a cloud that rotates refresh tokens and
// ends a login whose spent refresh token comes back. Access tokens live one
// second, so every tunnel dial of a service and every call of an agent
// refreshes the login after the other process's rotation; each test checks
// what the cloud saw and what the store holds after.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/tokencloud/bug_call.h"
#include "proxy/testing/tokencloud/token_cloud.h"

namespace qv {
namespace {

using std::chrono::seconds;
using testsupport::BuildPath;
using testsupport::RunningProgram;
using tokencloud::BugCall;
using tokencloud::kBugPath;

constexpr char kLabel[] = "desk-7";

class SharedLoginE2ETest : public ::testing::Test {
 protected:
  // One `service run` with a stand-in broker of its own.
  struct Service {
    std::unique_ptr<fakebroker::Broker> broker;
    std::unique_ptr<RunningProgram> program;
    int connections = 0;  // tunnel connections accepted so far
  };

  void SetUp() override {
    char tmpl[] = "/tmp/qv-shared-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_ = home_ + "/data";
  }
  void TearDown() override {
    agents_.clear();
    services_.clear();
    std::filesystem::remove_all(home_);
  }

  // A fresh cloud and data directory. The bug answers only a bearer of a
  // login still in force, as the real cloud does.
  void Reset() {
    agents_.clear();
    services_.clear();
    std::filesystem::remove_all(data_);
    auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true, /*access_lifetime_s=*/1);
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    cloud_->ServeToLiveBearers(kBugPath, tokencloud::kBugAnswer);
  }

  // The environment of every program: one home and data directory, and no
  // Secret Service, so the machine's store is the encrypted file.
  std::vector<std::string> Env() const {
    return testsupport::ChildEnv(
        {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
         "XDG_DATA_HOME=" + home_ + "/.local/share", "QUORVALENT_DATA_DIR=" + data_,
         std::string("QUORVALENT_MACHINE_LABEL=") + kLabel, "QUORVALENT_API_URL=" + cloud_->Url(),
         "QUORVALENT_DISABLE_UPDATE_CHECK=1", "QUORVALENT_WEBUI_TOKEN=dash-token",
         "QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium",
         "QUORVALENT_VESKARN=" + BuildPath("bin/veskarn"), "TMPDIR=" + home_, "SENTRY_DSN=",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus", "QUORVALENT_ENV=test"});
  }

  // Starts a service on a dashboard port of its own and waits for its
  // first tunnel connection; its index in services_.
  size_t StartService() {
    auto broker = fakebroker::Broker::Start();
    EXPECT_TRUE(broker) << broker.error().message();
    auto s = std::make_unique<Service>();
    s->broker = std::move(*broker);
    s->program = std::make_unique<RunningProgram>(
        std::vector<std::string>{BuildPath("bin/quorvalent-proxy"), "service", "run",
                                 "--broker-url=" + s->broker->URL(), "--api-url=" + cloud_->Url(),
                                 std::string("--label=") + kLabel,
                                 "--webui-port=" + std::to_string(pageserver::ClosedPort())},
        Env());
    EXPECT_TRUE(s->program->started());
    s->connections = 1;
    EXPECT_TRUE(s->broker->WaitForConnections(1, seconds(30))) << s->program->Output();
    services_.push_back(std::move(s));
    return services_.size() - 1;
  }

  // Ends service `i`'s tunnel connection and waits for its next one, whose
  // dial takes a fresh access token: one refresh by that service.
  void Redial(size_t i) {
    Service& s = *services_[i];
    ASSERT_TRUE(s.broker->Close(1000, "again"));
    ++s.connections;
    ASSERT_TRUE(s.broker->WaitForConnections(s.connections, seconds(30)))
        << "service " << i << " did not dial again:\n"
        << s.program->Output();
  }

  // What each handshake of service `i` carried: the access tokens.
  std::vector<std::string> Bearers(size_t i) {
    std::vector<std::string> out;
    for (const auto& h : services_[i]->broker->Handshakes()) {
      out.push_back(h.authorization.rfind("Bearer ", 0) == 0 ? h.authorization.substr(7) : "");
    }
    return out;
  }

  void ExpectServiceEndsCleanly(size_t i) {
    RunningProgram& p = *services_[i]->program;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(seconds(30)), 0) << p.Output();
  }

  size_t StartAgent() {
    agents_.push_back(std::make_unique<RunningProgram>(
        std::vector<std::string>{BuildPath("bin/quorvalent-proxy"), "--agent-stdio"}, Env(),
        /*stdin_pipe=*/true));
    RunningProgram& agent = *agents_.back();
    EXPECT_TRUE(agent.started());
    agent.WriteStdin(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                     R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                     "\n");
    return agents_.size() - 1;
  }

  // Calls the bug tool through agent `a` and expects the cloud's answer.
  void ExpectBugThroughAgent(size_t a) {
    RunningProgram& agent = *agents_[a];
    const int id = next_id_++;
    const size_t before = agent.Stdout().size();
    agent.WriteStdin(BugCall(id));
    ASSERT_TRUE(agent.WaitForOutput("\"id\":" + std::to_string(id) + ",", seconds(30)))
        << agent.Output();
    const std::string answer = agent.Stdout().substr(before);
    EXPECT_NE(answer.find("b-9"), std::string::npos) << answer;
  }

  void ExpectAgentEndsCleanly(size_t a) {
    agents_[a]->CloseStdin();
    EXPECT_EQ(agents_[a]->Wait(seconds(30)), 0) << agents_[a]->Output();
  }

  std::shared_ptr<tokenstore::FileStore> OpenStore() {
    auto store = tokenstore::NewFileStore(data_, {.home_dir = [this] { return home_; }});
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
  }
  // The stored login, read under the login lock: a running service holds
  // it from its refresh until the refreshed login is saved.
  Result<tokenstore::Record> Stored() {
    auto store = OpenStore();
    auto lock = store->LockLogins();
    EXPECT_TRUE(lock) << lock.error().message();
    return store->Load(kLabel);
  }

  // Stores a new sign-in of the cloud as `login` does, expiring in a second.
  void StoreSignIn() {
    std::string access;
    const std::string refresh = cloud_->SignIn(&access);
    auto store = OpenStore();
    tokenstore::Record rec;
    rec.tokens.access_token = access;
    rec.tokens.refresh_token = refresh;
    rec.tokens.expires_at = std::chrono::system_clock::now() + seconds(1);
    rec.tokens.scopes = std::vector<std::string>{"agent:read", "agent:write", "tunnel"};
    rec.tokens.machine_label = kLabel;
    rec.written_at = std::chrono::system_clock::now();
    auto lock = store->LockLogins();
    ASSERT_TRUE(lock) << lock.error().message();
    ASSERT_TRUE(store->Save(kLabel, rec));
  }

  // Runs a command of the program to its end: its exit status; its output
  // through `output`.
  int RunCommand(std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), BuildPath("bin/quorvalent-proxy"));
    RunningProgram p(std::move(args), Env());
    EXPECT_TRUE(p.started());
    const int status = p.Wait(seconds(60));
    *output = p.Output();
    return status;
  }

  // No refresh token presented twice, none refused, no login ended, and
  // the store holds the live refresh token.
  void ExpectOneLiveLogin(int min_refreshes) {
    const tokencloud::Cloud::Seen saw = cloud_->Saw();
    EXPECT_TRUE(saw.reused.empty()) << saw.reused.front();
    EXPECT_EQ(saw.rejected, 0);
    EXPECT_EQ(saw.logins_ended, 0);
    EXPECT_TRUE(saw.revoked.empty());
    EXPECT_GE(saw.refreshes, min_refreshes);
    auto stored = Stored();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(cloud_->Live(stored->tokens.refresh_token))
        << "the store must hold the live refresh token, not " << stored->tokens.refresh_token;
  }

  // Every handshake of service `i` carried an access token of a login in
  // force, and each dial a new one.
  void ExpectFreshBearers(size_t i) {
    const std::vector<std::string> bearers = Bearers(i);
    EXPECT_EQ(std::set<std::string>(bearers.begin(), bearers.end()).size(), bearers.size());
    for (const std::string& b : bearers) EXPECT_TRUE(cloud_->AccessLive(b)) << b;
  }

  std::string home_, data_;
  std::unique_ptr<tokencloud::Cloud> cloud_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::unique_ptr<RunningProgram>> agents_;
  int next_id_ = 2;
};

constexpr int kRounds = 3;

TEST_F(SharedLoginE2ETest, ServiceAndAgentRefreshOneLoginInTurnInEitherStartOrder) {
  for (const bool service_first : {false, true}) {
    SCOPED_TRACE(service_first ? "service started first" : "agent started first");
    Reset();
    StoreSignIn();
    size_t service = 0, agent = 0;
    if (service_first) {
      service = StartService();
      agent = StartAgent();
    } else {
      agent = StartAgent();
      ExpectBugThroughAgent(agent);
      service = StartService();
    }
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ExpectBugThroughAgent(agent);
      Redial(service);
    }
    ExpectAgentEndsCleanly(agent);
    ExpectServiceEndsCleanly(service);

    ExpectFreshBearers(service);
    for (const auto& r : cloud_->server().RequestsFor(kBugPath)) {
      EXPECT_TRUE(cloud_->AccessLive(r.headers.at("authorization").substr(7)));
    }
    ExpectOneLiveLogin(2 * kRounds);
  }
}

TEST_F(SharedLoginE2ETest, TwoServicesOnOneLoginRefreshInTurn) {
  Reset();
  StoreSignIn();
  const size_t a = StartService();
  const size_t b = StartService();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Redial(a);
    Redial(b);
  }
  ExpectServiceEndsCleanly(a);
  ExpectServiceEndsCleanly(b);
  ExpectFreshBearers(a);
  ExpectFreshBearers(b);
  ExpectOneLiveLogin(2 * kRounds);
}

// A login made while the service runs replaces the service's own from its
// next refresh on; a logout is final: the service never refreshes nor
// stores the removed login again.
TEST_F(SharedLoginE2ETest, ALoginWhileTheServiceRunsIsTakenAndALogoutIsFinal) {
  Reset();
  StoreSignIn();
  const size_t service = StartService();
  Redial(service);
  EXPECT_EQ(cloud_->LoginOf(Bearers(service).back()), 1);

  std::string out;
  ASSERT_EQ(RunCommand({"login", "--device"}, &out), 0) << out;
  EXPECT_EQ(cloud_->Saw().device_sign_ins, 1);
  for (int round = 0; round < kRounds; ++round) Redial(service);
  // Dials 1 and 2 came before the login.
  for (size_t i = 2; i < Bearers(service).size(); ++i) {
    EXPECT_EQ(cloud_->LoginOf(Bearers(service)[i]), 2) << "dial " << i;
  }
  auto stored = Stored();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(cloud_->LoginOf(stored->tokens.refresh_token), 2);
  EXPECT_TRUE(cloud_->Live(stored->tokens.refresh_token));
  EXPECT_TRUE(cloud_->Saw().reused.empty());
  EXPECT_EQ(cloud_->Saw().rejected, 0);

  ASSERT_EQ(RunCommand({"logout", "--api-url=" + cloud_->Url()}, &out), 0) << out;
  EXPECT_NE(out.find("server revoke: ok, local: removed"), std::string::npos) << out;
  const tokencloud::Cloud::Seen at_logout = cloud_->Saw();
  // The service's next dial finds the login gone.
  RunningProgram& program = *services_[service]->program;
  ASSERT_TRUE(services_[service]->broker->Close(1000, "again"));
  ASSERT_TRUE(program.WaitForOutput("the stored login was removed", seconds(30)))
      << program.Output();
  program.Signal(SIGTERM);
  const int status = program.Wait(seconds(30));
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << program.Output();

  const tokencloud::Cloud::Seen after = cloud_->Saw();
  // The logout revoked the live refresh token of the second login.
  ASSERT_EQ(after.revoked.size(), 1u);
  EXPECT_EQ(cloud_->LoginOf(after.revoked[0]), 2);
  EXPECT_EQ(after.live_revoked, 1);
  EXPECT_EQ(after.logins_ended, 1);
  // Nothing was refreshed after the logout, so no revoked token was sent.
  EXPECT_EQ(after.refreshes, at_logout.refreshes);
  EXPECT_EQ(after.rejected, 0);
  EXPECT_TRUE(after.reused.empty());
  auto left = Stored();
  ASSERT_FALSE(left) << "the logout was undone: " << left->tokens.refresh_token;
  EXPECT_TRUE(Is(left.error(), tokenstore::kErrNoEntry)) << left.error().message();
}

// A login the cloud ends (revoked elsewhere, reuse suspected) stops nothing:
// the service stays up and says "login needed" in its log and in `status`,
// presents the refused token no more, and its tunnel comes back with the
// next login stored, without a restart.
TEST_F(SharedLoginE2ETest, ADeadLoginKeepsTheServiceUpUntilTheNextLogin) {
  Reset();
  StoreSignIn();
  const size_t service = StartService();
  RunningProgram& program = *services_[service]->program;
  {
    // Ended at the cloud while no refresh is under way.
    auto store = OpenStore();
    auto lock = store->LockLogins();
    ASSERT_TRUE(lock) << lock.error().message();
    auto stored = store->Load(kLabel);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(auth::NewClient(cloud_->Url())
                    .RevokeToken(Context::Background(), stored->tokens.refresh_token));
  }
  ASSERT_TRUE(services_[service]->broker->Close(1000, "again"));
  ASSERT_TRUE(program.WaitForOutput("svc: login needed", seconds(30))) << program.Output();
  std::string out;
  ASSERT_EQ(RunCommand({"status"}, &out), 0) << out;
  EXPECT_NE(out.find("login needed"), std::string::npos) << out;
  EXPECT_EQ(program.Wait(std::chrono::milliseconds(0)), -1) << program.Output();
  const tokencloud::Cloud::Seen dead = cloud_->Saw();
  EXPECT_EQ(dead.rejected, 1);

  ASSERT_EQ(RunCommand({"login", "--device"}, &out), 0) << out;
  ++services_[service]->connections;
  ASSERT_TRUE(
      services_[service]->broker->WaitForConnections(services_[service]->connections, seconds(60)))
      << program.Output();
  EXPECT_EQ(cloud_->LoginOf(Bearers(service).back()), 2);
  EXPECT_TRUE(program.WaitForOutput("svc: a new login was stored", seconds(30)));
  // The refused token was not presented again while the service waited.
  EXPECT_EQ(cloud_->Saw().rejected, dead.rejected);
  ASSERT_EQ(RunCommand({"status"}, &out), 0) << out;
  EXPECT_EQ(out.find("login needed"), std::string::npos) << out;
  ExpectServiceEndsCleanly(service);
}

}  // namespace
}  // namespace qv
