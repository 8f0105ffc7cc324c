// login, logout and list-logins, run in this process against a fake cloud on
// loopback and the encrypted-file token store in a temporary data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "proxy/base/query.h"
#include "proxy/cmd_test_util.h"
#include "proxy/commands.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::entry {
namespace {

using cmdtest::Call;
using cmdtest::Outcome;
using cmdtest::UTC;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testsupport::ScopedEnv;

// A fresh home and data directory, the machine label "testbox" and a fake
// cloud that approves a device sign-in on its first poll and accepts
// revocations.
class SignInCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cmd-login.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", home_ + "/share"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home_ + "/config"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DATA_DIR", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_MACHINE_LABEL", "testbox"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DISABLE_UPDATE_CHECK", "1"));
    auto server = pageserver::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    cloud_ = std::move(*server);
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_API_URL", cloud_->Url("")));
    cloud_->Json("/api/auth/proxy/device/code",
                 R"({"device_code":"dev-1","user_code":"QRST-WXYZ",)"
                 R"("verification_uri":"http://127.0.0.1/device","expires_in":600,"interval":1})");
    cloud_->Json("/api/auth/proxy/device/token",
                 R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,)"
                 R"("token_type":"Bearer"})");
    cloud_->Json("/api/auth/proxy/revoke", "{}");
  }

  void TearDown() override {
    cloud_.reset();
    env_.clear();
    std::filesystem::remove_all(home_);
  }

  std::shared_ptr<tokenstore::FileStore> Store() {
    auto s = tokenstore::NewFileStore(paths::DataDir());
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  void Seed(const std::string& label, const std::string& refresh, SystemTime expires,
            std::string account = "", std::string email = "") {
    tokenstore::Record rec;
    rec.tokens.AccessToken = "at-" + label;
    rec.tokens.RefreshToken = refresh;
    rec.tokens.ExpiresAt = expires;
    rec.tokens.AccountID = std::move(account);
    rec.tokens.UserEmail = std::move(email);
    ASSERT_TRUE(Store()->Save(label, rec));
  }

  std::string home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<pageserver::Server> cloud_;
};

TEST_F(SignInCommandsTest, BrowserAndDeviceTogetherIsAnUsageErrorBeforeAnyRequest) {
  Outcome r = Call(RunLogin, {"--browser", "--device", "--storage", "file"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: --browser and --device are mutually exclusive\n");
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(SignInCommandsTest, FlagErrorsGiveTwoAndHelpGivesZero) {
  struct Case {
    int (*command)(Args);
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {RunLogin, {"--nope"}, 2},  {RunLogin, {"-h"}, 0},        {RunLogout, {"--label"}, 2},
      {RunLogout, {"--help"}, 0}, {RunListLogins, {"-x=1"}, 2}, {RunListLogins, {"-help"}, 0},
  };
  for (const Case& c : cases) {
    Outcome r = Call(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_THAT(r.out, IsEmpty()) << c.args[0];
    // Both the error and the usage go to standard error.
    EXPECT_THAT(r.err, HasSubstr("  -storage string\n    \tToken store: auto, keyring, file "
                                 "(default \"auto\")\n"))
        << c.args[0];
  }
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(SignInCommandsTest, DeviceLoginIsStoredListedAndLoggedOut) {
  Outcome login = Call(RunLogin, {"--device", "--storage", "file", "--verbose"});
  ASSERT_EQ(login.status, 0) << login.err;
  // No flow of this system learns the e-mail, so nothing stands before ";".
  EXPECT_EQ(login.out, "Logged in as ; stored as \"testbox\" in file:tokens-v1.enc.\n");
  EXPECT_THAT(login.err, HasSubstr("mode: device (override:--device)\n"));
  EXPECT_THAT(login.err, HasSubstr("QRST-WXYZ"));

  auto code = cloud_->RequestsFor("/api/auth/proxy/device/code");
  ASSERT_EQ(code.size(), 1u);
  auto form = ParseQuery(code[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["client_id"], std::vector<std::string>{"quorvalent-proxy"});
  EXPECT_EQ((*form)["scope"],
            std::vector<std::string>{"agent:read agent:write agent:resolve tunnel"});

  auto stored = Store()->Load("testbox");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->version, 1);
  EXPECT_EQ(stored->proxy_version, "0.5.0");
  EXPECT_EQ(stored->written_at, SystemTime{});
  EXPECT_EQ(stored->tokens.AccessToken, "at-new");
  EXPECT_EQ(stored->tokens.RefreshToken, "rt-new");

  Outcome list = Call(RunListLogins, {"--storage", "file"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("\ntestbox             \t"));

  Outcome logout = Call(RunLogout, {"--storage", "file"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out label \"testbox\" (server revoke: ok, local: removed).\n");
  auto revoke = cloud_->RequestsFor("/api/auth/proxy/revoke");
  ASSERT_EQ(revoke.size(), 1u);
  auto sent = ParseQuery(revoke[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["token"], std::vector<std::string>{"rt-new"});
  EXPECT_TRUE(Is(Store()->Load("testbox").error(), tokenstore::kErrNoEntry));
}

TEST_F(SignInCommandsTest, BrowserChosenByTheEnvironmentFallsBackToDevice) {
  // A desktop without SSH or CI; standard input is no terminal here, which
  // scores one and still picks the browser. No URL opener on PATH.
  ASSERT_TRUE(std::filesystem::create_directory(home_ + "/bin"));
  ScopedEnv path("PATH", home_ + "/bin");
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv ci("CI", nullptr), gha("GITHUB_ACTIONS", nullptr);
  ScopedEnv ssh("SSH_CONNECTION", nullptr), ssh_client("SSH_CLIENT", nullptr);

  Outcome fell_back = Call(RunLogin, {"--storage", "file", "--verbose"});
  ASSERT_EQ(fell_back.status, 0) << fell_back.err;
  EXPECT_THAT(fell_back.err,
              testing::StartsWith("mode: browser (heuristic: score=1 (noTTY))\n"
                                  "Could not launch browser — falling back to device mode.\n"));
  EXPECT_THAT(fell_back.err, HasSubstr("QRST-WXYZ"));
  EXPECT_TRUE(Store()->Load("testbox"));

  // Asked for by name, the browser flow does not fall back.
  Outcome forced = Call(RunLogin, {"--storage", "file", "--browser", "--label", "other"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_THAT(forced.err, testing::StartsWith("Login failed: could not launch default browser"));
  EXPECT_EQ(cloud_->RequestsFor("/api/auth/proxy/device/code").size(), 1u);
  EXPECT_TRUE(Is(Store()->Load("other").error(), tokenstore::kErrNoEntry));
}

TEST_F(SignInCommandsTest, LoginWithABadLabelSignsInThenFailsToSave) {
  Outcome r = Call(RunLogin, {"--device", "--storage", "file", "--label", "no/slash"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("save token: tokenstore: label must match [A-Za-z0-9._-]{1,64}\n"));
  EXPECT_EQ(cloud_->RequestsFor("/api/auth/proxy/device/token").size(), 1u);
}

TEST_F(SignInCommandsTest, FailedSignInStoresNothing) {
  cloud_->Json("/api/auth/proxy/device/token", R"({"error":"access_denied"})", 400);
  Outcome r = Call(RunLogin, {"--device", "--storage", "file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Login failed: access_denied"));
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_TRUE(Is(Store()->Load("testbox").error(), tokenstore::kErrNoEntry));
}

TEST_F(SignInCommandsTest, LogoutWithoutStoredLoginSendsNothing) {
  Outcome r = Call(RunLogout, {"--storage", "file"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no stored login for label \"testbox\"\n");
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(SignInCommandsTest, LogoutWithCloudUnreachableStillDeletes) {
  Seed("testbox", "rt-old", UTC(2026, 12, 14, 18, 0, 0));
  const std::string api = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort());
  Outcome r = Call(RunLogout, {"--storage", "file", "--api-url", api});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, MatchesRegex("quorvalent-proxy: server revoke failed: .+ \\(continuing with "
                                  "local delete\\)\n"));
  const std::string why =
      r.err.substr(std::string("quorvalent-proxy: server revoke failed: ").size(),
                   r.err.size() - std::string("quorvalent-proxy: server revoke failed: ").size() -
                       std::string(" (continuing with local delete)\n").size());
  EXPECT_EQ(r.out, "Logged out label \"testbox\" (server revoke: failed (" + why +
                       "), local: removed).\n");
  EXPECT_TRUE(Is(Store()->Load("testbox").error(), tokenstore::kErrNoEntry));
}

TEST_F(SignInCommandsTest, ListLoginsEmpty) {
  Outcome r = Call(RunListLogins, {"--storage", "file"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No stored logins.\n");
}

TEST_F(SignInCommandsTest, ListLoginsShowsExpiryInUTCWhateverTheLocalZone) {
  // One hour ahead of UTC, without needing the zone database.
  ScopedEnv tz("TZ", "XXX-1");
  ::tzset();
  Seed("alpha", "rt-a", UTC(2026, 12, 14, 18, 0, 0), "acct-1", "ä@example.com");
  // A login whose expiry is unknown holds the zero time.
  Seed("beta", "", SystemTime{});
  Outcome r = Call(RunListLogins, {"--storage", "file"});
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "LABEL               \tEMAIL                         \t"
            "ACCOUNT_ID                          \tEXPIRES\n"
            "alpha               \tä@example.com                 \t"
            "acct-1                              \t2026-12-14 18:00:00 UTC\n"
            "beta                \t                              \t"
            "                                    \t0001-01-01 00:00:00 UTC\n");
}

TEST_F(SignInCommandsTest, ListLoginsShowsALabelThatCannotBeLoaded) {
  Seed("alpha", "rt-a", UTC(2026, 12, 14, 18, 0, 0));
  // The token file now claims another machine wrote it.
  std::FILE* stamp = std::fopen((paths::DataDir() + "/machine-stamp").c_str(), "w");
  ASSERT_NE(stamp, nullptr);
  std::fputs("another-machine\n", stamp);
  std::fclose(stamp);
  Outcome r = Call(RunListLogins, {"--storage", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::EndsWith("\nalpha               \t<error: tokenstore: stored entry "
                                       "was written on a different machine>\n"));
}

TEST_F(SignInCommandsTest, UnknownStorageIsAStoreError) {
  const std::string want =
      "token store: unknown --storage value \"bogus\" (valid: auto, keyring, file)\n";
  for (auto command : {RunLogout, RunListLogins}) {
    Outcome r = Call(command, {"--storage", "bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace
}  // namespace qv::entry
