// list-logins and uninstall over the Secret Service backend holding an item
// whose secret is not a login: the only backend where one label can be
// unreadable while the others are fine. Each test starts a session bus and
// gnome-keyring of its own in a temporary home, never the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/query.h"
#include "proxy/base/spawn.h"
#include "proxy/commands.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/svc/bridge.h"
#include "proxy/internal/svc/service.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/command_fixture.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/tokencloud/token_cloud.h"

namespace qv::entry {
namespace {

using cmdtest::Call;
using cmdtest::Outcome;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ScopedEnv;

constexpr char kDBusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kKeyringDaemon[] = "/usr/bin/gnome-keyring-daemon";

// Whether the service name has an owner on the session bus (asked without
// starting anything by activation).
bool NameHasOwner(const std::string& name) {
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Stores `value` as the secret of a keyring item carrying this program's
// attributes for `label`, the way another program could.
void CreateRawItem(const std::string& label, const std::string& value) {
  using Secret =
      sdbus::Struct<sdbus::ObjectPath, std::vector<uint8_t>, std::vector<uint8_t>, std::string>;
  try {
    auto conn = sdbus::createSessionBusConnection();
    auto service = sdbus::createProxy(*conn, "org.freedesktop.secrets", "/org/freedesktop/secrets");
    sdbus::Variant ignored;
    sdbus::ObjectPath session;
    service->callMethod("OpenSession")
        .onInterface("org.freedesktop.Secret.Service")
        .withArguments(std::string("plain"), sdbus::Variant(std::string()))
        .storeResultsTo(ignored, session);
    std::map<std::string, sdbus::Variant> props;
    props.emplace("org.freedesktop.Secret.Item.Label",
                  sdbus::Variant("Quorvalent proxy: " + label));
    props.emplace("org.freedesktop.Secret.Item.Attributes",
                  sdbus::Variant(std::map<std::string, std::string>{
                      {"application", "quorvalent-proxy"}, {"label", label}}));
    Secret secret(session, std::vector<uint8_t>{}, std::vector<uint8_t>(value.begin(), value.end()),
                  "text/plain");
    auto coll = sdbus::createProxy(*conn, "org.freedesktop.secrets",
                                   "/org/freedesktop/secrets/aliases/default");
    sdbus::ObjectPath item, prompt;
    coll->callMethod("CreateItem")
        .onInterface("org.freedesktop.Secret.Collection")
        .withArguments(props, secret, true)
        .storeResultsTo(item, prompt);
    EXPECT_EQ(std::string(prompt), "/");
  } catch (const sdbus::Error& e) {
    ADD_FAILURE() << "CreateItem: " << e.what();
  }
}

class KeyringCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the run must prove the real parts work (CI, ./dev test), a machine
    // without the keyring fails here instead of passing by skipping.
    std::string missing;
    for (const char* daemon : {kDBusDaemon, kKeyringDaemon}) {
      if (::access(daemon, X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + daemon;
    }
    if (!missing.empty()) missing = "no " + missing + " (./dev deps installs them)";
    QV_SKIP_OR_FAIL_WITHOUT(missing);
    char tmpl[] = "/tmp/qv-cmd-keyring.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_TRUE(MakeDirs(home_ + "/.local/share"));
    ASSERT_TRUE(MakeDirs(home_ + "/bin", 0755));
    const std::string bus = home_ + "/bus";
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", home_ + "/.local/share"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home_ + "/.config"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DATA_DIR", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_MACHINE_LABEL", "testbox"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DISABLE_UPDATE_CHECK", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus));
    // No systemctl for uninstall to find.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", home_ + "/bin"));

    auto daemon = Spawn({.argv = {kDBusDaemon, "--session", "--nofork", "--nopidfile",
                                  "--address=unix:path=" + bus},
                         .stdin_mode = SpawnOptions::Stdio::kNull,
                         .stdout_mode = SpawnOptions::Stdio::kNull,
                         .stderr_mode = SpawnOptions::Stdio::kNull});
    ASSERT_TRUE(daemon) << daemon.error().message();
    bus_pid_ = daemon->pid;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(bus); }, 5s));

    StartKeyring();
    if (HasFatalFailure()) return;

    auto server = pageserver::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    cloud_ = std::move(*server);
    cloud_->Json("/api/auth/proxy/revoke", "{}");
  }

  void TearDown() override {
    cloud_.reset();
    for (pid_t pid : {keyring_pid_, bus_pid_}) {
      if (pid > 0) {
        KillGroup(pid, SIGTERM);
        (void)WaitPid(pid);
      }
    }
    env_.clear();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  virtual std::string Password() const { return "qv-test-password"; }

  // Starts gnome-keyring on the test's bus; it keeps its collections in the
  // test's home, so a restarted one finds them again.
  void StartKeyring() {
    // A non-empty password creates the login collection, so the default
    // alias resolves; an empty one leaves the keyring without it.
    auto keyring =
        Spawn({.argv = {kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"},
               .stdin_mode = SpawnOptions::Stdio::kPipe,
               .stdout_mode = SpawnOptions::Stdio::kNull,
               .stderr_mode = SpawnOptions::Stdio::kNull});
    ASSERT_TRUE(keyring) << keyring.error().message();
    keyring_pid_ = keyring->pid;
    const std::string password = Password();
    ASSERT_EQ(::write(keyring->stdin_fd, password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    CloseFd(keyring->stdin_fd);
    ASSERT_TRUE(testsupport::WaitUntil([] { return NameHasOwner("org.freedesktop.secrets"); }, 10s))
        << "gnome-keyring did not take the Secret Service name";
  }

  void StopKeyring() {
    KillGroup(keyring_pid_, SIGTERM);
    (void)WaitPid(keyring_pid_);
    keyring_pid_ = -1;
    // The bus lets the name go once it notices the daemon gone; the next
    // daemon must not be taken for this one.
    EXPECT_TRUE(
        testsupport::WaitUntil([] { return !NameHasOwner("org.freedesktop.secrets"); }, 5s));
  }

  // Deletes the default collection, as a user clearing the keyring would.
  void DeleteDefaultCollection() {
    try {
      auto conn = sdbus::createSessionBusConnection();
      auto coll = sdbus::createProxy(*conn, "org.freedesktop.secrets",
                                     "/org/freedesktop/secrets/aliases/default");
      sdbus::ObjectPath prompt;
      coll->callMethod("Delete")
          .onInterface("org.freedesktop.Secret.Collection")
          .storeResultsTo(prompt);
      ASSERT_EQ(std::string(prompt), "/");
    } catch (const sdbus::Error& e) {
      FAIL() << "Delete collection: " << e.what();
    }
  }

  std::string DataDir() const { return home_ + "/.local/share/quorvalent"; }

  // Locks the default collection, as a screen lock or a timeout would.
  void LockDefault() {
    try {
      auto conn = sdbus::createSessionBusConnection();
      auto service =
          sdbus::createProxy(*conn, "org.freedesktop.secrets", "/org/freedesktop/secrets");
      std::vector<sdbus::ObjectPath> locked;
      sdbus::ObjectPath prompt;
      service->callMethod("Lock")
          .onInterface("org.freedesktop.Secret.Service")
          .withArguments(std::vector<sdbus::ObjectPath>{
              sdbus::ObjectPath("/org/freedesktop/secrets/aliases/default")})
          .storeResultsTo(locked, prompt);
      ASSERT_EQ(std::string(prompt), "/");
    } catch (const sdbus::Error& e) {
      FAIL() << "Lock: " << e.what();
    }
  }

  // A stand-in cloud that approves a device sign-in at its first poll.
  void ApproveDeviceSignIn() {
    cloud_->Json("/api/auth/proxy/device/code",
                 R"({"device_code":"d","user_code":"U","verification_uri":"http://127.0.0.1/d",)"
                 R"("expires_in":600,"interval":1})");
    cloud_->Json("/api/auth/proxy/device/token",
                 R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})");
  }

  // What login does with a keyring that cannot store: "keyring" fails
  // before any sign-in, "auto" signs in and keeps the login in the file.
  void ExpectLoginAvoidsTheKeyring(const std::string& why) {
    ApproveDeviceSignIn();
    ScopedEnv api("QUORVALENT_API_URL", cloud_->Url(""));
    Outcome refused = Call(RunLogin, {"--device", "--storage", "keyring"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err,
                testing::StartsWith("token store: linux-secret-service cannot store a login (try "
                                    "--storage file): " +
                                    why));
    EXPECT_THAT(cloud_->Requests(), IsEmpty());

    Outcome fell_back = Call(RunLogin, {"--device", "--storage", "auto"});
    ASSERT_EQ(fell_back.status, 0) << fell_back.err;
    EXPECT_THAT(fell_back.err,
                testing::StartsWith("quorvalent-proxy: keychain unavailable (" + why));
    EXPECT_THAT(fell_back.err, HasSubstr("); falling back to encrypted file at " + home_ +
                                         "/.local/share/quorvalent/tokens-v1.enc\n"));
    EXPECT_EQ(fell_back.out, "Logged in; stored as \"testbox\" in file:tokens-v1.enc.\n");
    auto file = tokenstore::NewFileStore(home_ + "/.local/share/quorvalent");
    ASSERT_TRUE(file);
    auto stored = (*file)->Load("testbox");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->tokens.refresh_token, "rt-new");
  }

  // The cloud was asked once to revoke, and for `refresh`.
  void ExpectOneRevoke(const std::string& refresh) {
    auto revoked = cloud_->RequestsFor("/api/auth/proxy/revoke");
    ASSERT_EQ(revoked.size(), 1u);
    auto form = ParseQuery(revoked[0].body);
    ASSERT_TRUE(form);
    EXPECT_EQ((*form)["token"], std::vector<std::string>{refresh});
  }

  // logout revokes the device sign-in's login kept in the encrypted file
  // and leaves the file without it.
  void ExpectLogoutRevokesTheFilesLogin() {
    Outcome out = Call(RunLogout, {"--api-url", cloud_->Url("")});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "Logged out label \"testbox\" (server revoke: ok, local: removed).\n");
    ExpectOneRevoke("rt-new");
    auto file = tokenstore::NewFileStore(DataDir());
    ASSERT_TRUE(file);
    auto left = (*file)->Load("testbox");
    ASSERT_FALSE(left);
    EXPECT_TRUE(Is(left.error(), tokenstore::kErrNoEntry)) << left.error().message();
  }

  void SaveLogin(const std::string& label, const std::string& refresh) {
    auto store = tokenstore::NewPlatformStore();
    ASSERT_TRUE(store) << store.error().message();
    tokenstore::Record rec;
    rec.tokens.access_token = "at-" + label;
    rec.tokens.refresh_token = refresh;
    rec.tokens.account_id = "acct-" + label;
    ASSERT_TRUE((*store)->Save(label, rec));
  }

  std::string home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<pageserver::Server> cloud_;
};

TEST_F(KeyringCommandsTest, ListLoginsMarksTheCorruptLabelAndListsTheRest) {
  SaveLogin("alpha", "rt-a");
  CreateRawItem("broken", "this is not a login");
  Outcome r = Call(RunListLogins, {"--storage", "keyring"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::StartsWith("LABEL               \tEMAIL"));
  EXPECT_THAT(r.out, HasSubstr("\nbroken              \t<corrupt>\t-\t-\n"));
  EXPECT_THAT(r.out,
              HasSubstr("\nalpha               \t                              \tacct-alpha"));
}

TEST_F(KeyringCommandsTest, UninstallAllLabelsDeletesTheCorruptOneWithoutRevoke) {
  SaveLogin("alpha", "rt-a");
  CreateRawItem("broken", "{not json");
  Outcome r = Call(RunUninstall, {"--yes", "--keep-data", "--all-labels", "--storage", "keyring",
                                  "--api-url", cloud_->Url("")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("uninstall: removed label \"broken\" (server revoke: skipped)\n"));
  EXPECT_THAT(r.out, HasSubstr("uninstall: removed label \"alpha\" (server revoke: ok)\n"));
  EXPECT_THAT(r.out, HasSubstr("uninstall: --keep-data set; leaving " + home_ +
                               "/.local/share/quorvalent intact\nuninstall: done\n"));
  ExpectOneRevoke("rt-a");

  auto store = tokenstore::NewPlatformStore();
  ASSERT_TRUE(store);
  auto left = (*store)->List();
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_THAT(*left, IsEmpty());
}

TEST_F(KeyringCommandsTest, LoginOnALockedKeyringUsesTheFileOrFailsFirst) {
  LockDefault();
  ExpectLoginAvoidsTheKeyring("tokenstore: the keyring is locked (");
}

// A token manager running over the machine's store while the keyring is
// locked, restarted or loses its collection: every refreshed login stays
// durable (in the keyring when it can take it, else in the encrypted file),
// so a fresh process finds the refresh token the cloud holds live.
TEST_F(KeyringCommandsTest, ARunningManagerKeepsTheNewestLoginThroughKeyringTrouble) {
  struct Case {
    const char* name;
    std::function<void()> disrupt;
    std::string backend;  // where the newest login must be
  };
  const std::vector<Case> cases = {
      {"locked", [this] { LockDefault(); }, "file:tokens-v1.enc"},
      {"restarted",
       [this] {
         StopKeyring();
         StartKeyring();
       },
       "linux-secret-service"},
      {"without its collection", [this] { DeleteDefaultCollection(); }, "file:tokens-v1.enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DataDir());
    if (keyring_pid_ > 0) StopKeyring();
    std::filesystem::remove_all(home_ + "/.local/share/keyrings");
    StartKeyring();
    if (HasFatalFailure()) return;
    auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true);
    ASSERT_TRUE(cloud) << cloud.error().message();

    std::string access;
    const std::string first = (*cloud)->SignIn(&access);
    auto store = tokenstore::Auto(DataDir());
    ASSERT_TRUE(store) << store.error().message();
    tokenstore::Record rec;
    rec.tokens.access_token = access;
    rec.tokens.refresh_token = first;
    rec.tokens.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
    rec.written_at = std::chrono::system_clock::now();
    ASSERT_TRUE((*store)->Save("testbox", rec));
    ASSERT_EQ((*store)->Backend(), "linux-secret-service");

    auto mgr = authmanager::NewManager(auth::NewClient((*cloud)->Url()), *store, "testbox",
                                       [](std::string_view) {});
    ASSERT_TRUE(mgr) << mgr.error().message();
    c.disrupt();
    if (HasFatalFailure()) return;
    auto refreshed = (*mgr)->ForceRefresh(Context::Background());
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    (*mgr)->Flush();
    EXPECT_FALSE((*mgr)->StoredLoginStale());
    EXPECT_EQ((*store)->Backend(), c.backend);
    (*mgr)->Stop();

    // A new process (the next start of the service) reads the store afresh.
    auto reopened = tokenstore::Auto(DataDir());
    ASSERT_TRUE(reopened) << reopened.error().message();
    auto stored = (*reopened)->Load("testbox");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->tokens.refresh_token, refreshed->refresh_token);
    EXPECT_TRUE((*cloud)->Live(stored->tokens.refresh_token));
    EXPECT_THAT((*cloud)->Saw().reused, IsEmpty());
    EXPECT_EQ((*cloud)->Saw().refreshes, 1);
  }
}

// A login the keyring could not take (it was locked) is found by every
// "auto" command, and logout revokes it and removes it from the file.
TEST_F(KeyringCommandsTest, AutoFindsAndLogsOutALoginKeptInTheFile) {
  LockDefault();
  ApproveDeviceSignIn();
  ScopedEnv api("QUORVALENT_API_URL", cloud_->Url(""));
  Outcome in = Call(RunLogin, {"--device", "--storage", "auto"});
  ASSERT_EQ(in.status, 0) << in.err;

  Outcome listed = Call(RunListLogins, {});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\ntestbox "));

  ExpectLogoutRevokesTheFilesLogin();
  Outcome again = Call(RunLogout, {"--api-url", cloud_->Url("")});
  EXPECT_EQ(again.out, "no stored login for label \"testbox\"\n");
}

// A keyring whose collection was deleted holds no login: logout says so as
// for an empty store, and still revokes and removes a login kept in the file.
TEST_F(KeyringCommandsTest, LogoutAfterTheCollectionWasDeleted) {
  DeleteDefaultCollection();
  ApproveDeviceSignIn();
  ScopedEnv api("QUORVALENT_API_URL", cloud_->Url(""));
  Outcome nothing = Call(RunLogout, {"--api-url", cloud_->Url("")});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "no stored login for label \"testbox\"\n");
  EXPECT_EQ(nothing.err, "");
  EXPECT_THAT(cloud_->RequestsFor("/api/auth/proxy/revoke"), IsEmpty());
  // uninstall reads the missing collection the same way.
  Outcome gone = Call(RunUninstall, {"--yes", "--keep-data", "--api-url", cloud_->Url("")});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_THAT(gone.out, HasSubstr("uninstall: no stored login for label \"testbox\"\n"));
  EXPECT_THAT(gone.err, Not(HasSubstr("uninstall: load")));

  Outcome in = Call(RunLogin, {"--device", "--storage", "auto"});
  ASSERT_EQ(in.status, 0) << in.err;
  ExpectLogoutRevokesTheFilesLogin();
}

// A service started on this keyring with no login stored for its label
// waits for one, and says so as "no stored login" whatever the keyring
// answered (with its login collection or without one), instead of exiting.
void ExpectServiceWaitsForALogin(const std::string& storage, const std::string& home) {
  SCOPED_TRACE(storage);
  const std::string data = home + "/data-" + storage;
  // The scripted worker built beside this test.
  ScopedEnv worker(
      "QUORVALENT_VESKARN",
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_veskarn").string());
  svc::Config cfg;
  cfg.broker_url = "ws://127.0.0.1:1/proxy/connect";
  cfg.api_url = "http://127.0.0.1:1";
  cfg.label = "testbox";
  cfg.storage = storage;
  cfg.data_dir = data;
  cfg.webui.enabled = false;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> done{false};
  Status result;
  std::jthread runner([&, ctx = ctx] {
    result = svc::Run(ctx, cfg);
    done.store(true);
  });
  std::optional<std::string> why;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return done.load() || (why = svc::ReadServiceWaiting(data)).has_value(); }, 20s));
  EXPECT_FALSE(done.load()) << (result ? "" : result.error().message());
  EXPECT_THAT(why.value_or(""), ::testing::StartsWith("no stored login for label \"testbox\""));
  cancel();
  runner.join();
  EXPECT_TRUE(result) << result.error().message();
}

class KeyringWithoutCollectionTest : public KeyringCommandsTest {
 protected:
  std::string Password() const override { return ""; }
};

TEST_F(KeyringWithoutCollectionTest, LoginUsesTheFileOrFailsFirst) {
  ExpectLoginAvoidsTheKeyring("tokenstore: the keyring has no default collection (");
}

TEST_F(KeyringWithoutCollectionTest, TheServiceWaitsForALogin) {
  for (const char* storage : {"keyring", "auto"}) ExpectServiceWaitsForALogin(storage, home_);
}

TEST_F(KeyringCommandsTest, TheServiceWaitsForALogin) {
  for (const char* storage : {"keyring", "auto"}) ExpectServiceWaitsForALogin(storage, home_);
}

}  // namespace
}  // namespace qv::entry
