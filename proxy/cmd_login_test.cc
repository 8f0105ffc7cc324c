// login, logout and list-logins, run in this process against a fake cloud on
// loopback and the encrypted-file token store in a temporary data directory.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/query.h"
#include "proxy/base/spawn.h"
#include "proxy/commands.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/fulldisk/full_disk.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/command_fixture.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"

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
    rec.tokens.access_token = "at-" + label;
    rec.tokens.refresh_token = refresh;
    rec.tokens.expires_at = expires;
    rec.tokens.account_id = std::move(account);
    rec.tokens.user_email = std::move(email);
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
  // No flow of this system learns the e-mail, so no "as" with nothing after it.
  EXPECT_EQ(login.out, "Logged in; stored as \"testbox\" in file:tokens-v1.enc.\n");
  EXPECT_THAT(login.err, HasSubstr("mode: device (override:--device)\n"));
  EXPECT_THAT(login.err, HasSubstr("QRST-WXYZ"));

  auto code = cloud_->RequestsFor("/api/auth/proxy/device/code");
  ASSERT_EQ(code.size(), 1u);
  auto form = ParseQuery(code[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["client_id"], std::vector<std::string>{"quorvalent-proxy"});
  EXPECT_EQ((*form)["scope"],
            std::vector<std::string>{"agent:read agent:write agent:resolve tunnel"});
  // The poll names its grant, as a standard token endpoint requires.
  auto polls = cloud_->RequestsFor("/api/auth/proxy/device/token");
  ASSERT_FALSE(polls.empty());
  auto poll = ParseQuery(polls.back().body);
  ASSERT_TRUE(poll);
  EXPECT_EQ((*poll)["grant_type"],
            std::vector<std::string>{"urn:ietf:params:oauth:grant-type:device_code"});

  auto stored = Store()->Load("testbox");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->version, 1);
  EXPECT_EQ(stored->proxy_version, "0.5.0");
  // Dated, so processes sharing the store tell it from an older login.
  EXPECT_NE(stored->written_at, SystemTime{});
  EXPECT_EQ(stored->tokens.access_token, "at-new");
  EXPECT_EQ(stored->tokens.refresh_token, "rt-new");
  // The answer named no scope: it granted the scopes asked for.
  EXPECT_EQ(stored->tokens.scopes,
            (std::vector<std::string>{"agent:read", "agent:write", "agent:resolve", "tunnel"}));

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
  // Without its client named, a standard server refuses the revoke.
  EXPECT_EQ((*sent)["client_id"], std::vector<std::string>{"quorvalent-proxy"});
  EXPECT_TRUE(Is(Store()->Load("testbox").error(), tokenstore::kErrNoEntry));
}

TEST_F(SignInCommandsTest, ALoginWithoutRefreshTokenIsStoredWithAWarningOfItsEnd) {
  cloud_->Json("/api/auth/proxy/device/token",
               R"({"access_token":"at-only","expires_in":60,"token_type":"Bearer"})");
  Outcome login = Call(RunLogin, {"--device", "--storage", "file"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.err,
              MatchesRegex("(.|\n)*warning: the server gave no refresh token: this login ends when "
                           "its access token expires \\([0-9-]+ [0-9:]+ UTC\\); run login again "
                           "then\\.\n$"));
  auto stored = Store()->Load("testbox");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->tokens.access_token, "at-only");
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

// A login the store cannot keep would be lost after the user approved it,
// its refresh token still live: the store is asked first.
TEST_F(SignInCommandsTest, AStoreThatCannotSaveFailsBeforeAnySignIn) {
  ASSERT_TRUE(WriteFileAtomic(home_ + "/plain-file", "x"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // set for the case
    std::string err;
  };
  const Case cases[] = {
      {{"--label", "no/slash"},
       {},
       "token store: label \"no/slash\": tokenstore: label must match [A-Za-z0-9._-]{1,64} "
       "(pass another --label)\n"},
      {{"--label", "bad label"},
       {},
       "token store: label \"bad label\": tokenstore: label must match [A-Za-z0-9._-]{1,64} "
       "(pass another --label)\n"},
      {{},
       {{"QUORVALENT_DATA_DIR", home_ + "/plain-file/data"}},
       "token store: tokenstore: mkdir " + home_ + "/plain-file/data: "},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name.c_str(), std::optional<std::string>(value)));
    }
    std::vector<std::string> args = {"--device", "--storage", "file"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Call(RunLogin, args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_THAT(r.err, testing::StartsWith(c.err));
    EXPECT_THAT(cloud_->Requests(), IsEmpty()) << c.err;
  }
}

TEST_F(SignInCommandsTest, ASaveThatFailsAfterSignInRevokesTheNewLogin) {
  // A disk (a small tmpfs) that fills up, room set aside included, while
  // the user approves: the store could write before, yet this save fails.
  const std::string dir = paths::DataDir();
  fulldisk::FullDisk disk(dir);
  if (!disk.mounted()) {
    QV_SKIP_OR_FAIL_WITHOUT(disk.why_not());
  }
  cloud_->Handle("/api/auth/proxy/device/token", [&](const pageserver::Request&) {
    ::unlink((dir + "/tokens-v1.reserve").c_str());
    EXPECT_TRUE(disk.Fill());
    pageserver::Reply reply;
    reply.content_type = "application/json";
    reply.body = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})";
    return reply;
  });
  Outcome r = Call(RunLogin, {"--device", "--storage", "file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("\nsave token: tokenstore: write " + dir + "/"));
  EXPECT_THAT(r.err, testing::EndsWith(
                         "\nThe new login was revoked; run login again with --storage keyring.\n"));
  auto revoked = cloud_->RequestsFor("/api/auth/proxy/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  auto form = ParseQuery(revoked[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["token"], std::vector<std::string>{"rt-new"});
}

TEST_F(SignInCommandsTest, TheAPIAddressMustSayHTTPS) {
  const std::string port = std::to_string(pageserver::ClosedPort());
  for (const std::string& api : {"127.0.0.1:" + port, std::string("http://api.example.test")}) {
    for (auto command : {RunLogin, RunLogout}) {
      Outcome r = Call(command, {"--storage", "file", "--api-url", api});
      EXPECT_EQ(r.status, 2) << api;
      EXPECT_THAT(r.err, testing::StartsWith("error: --api-url: cloud address \"" + api + "\" "));
      EXPECT_THAT(r.err, testing::EndsWith(
                             ": write it with https:// (http:// only for a loopback host)\n"));
    }
  }
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

// An error answer reaches the user's terminal and the logs: it is bounded
// and printed on one line, whatever the cloud sent.
TEST_F(SignInCommandsTest, ErrorAnswersAreBoundedAndOnOneLine) {
  cloud_->Html("/api/auth/proxy/device/code", std::string(50 << 20, 'x'), 500);
  Outcome huge = Call(RunLogin, {"--device", "--storage", "file"});
  EXPECT_EQ(huge.status, 1);
  EXPECT_LT(huge.err.size(), 1024u);
  EXPECT_THAT(huge.err, HasSubstr("HTTP 500 answer larger than 4194304 bytes\n"));

  cloud_->Html("/api/auth/proxy/device/code",
               "<html>\n<body>\x1b[2JOops" + std::string(2000, '!') + "</body></html>", 500);
  Outcome page = Call(RunLogin, {"--device", "--storage", "file"});
  EXPECT_EQ(page.status, 1);
  EXPECT_EQ(page.err, "Login failed: HTTP 500: <html>\\n<body>\\x1b[2JOops" +
                          std::string(512 - 21, '!') + "\u2026\n");
}

TEST_F(SignInCommandsTest, ADamagedTokenFileIsReportedAndKeptAside) {
  Seed("alpha", "rt-a", UTC(2026, 12, 14, 18, 0, 0));
  const std::string file = paths::DataDir() + "/tokens-v1.enc";
  std::string text = *ReadFile(file);
  text[30] = text[30] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(WriteFileAtomic(file, text));

  Outcome list = Call(RunListLogins, {"--storage", "file"});
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.out, IsEmpty());
  EXPECT_EQ(list.err, "list tokens: tokenstore: " + file +
                          ": tokenstore: stored entry corrupt or unreadable\n");

  Outcome login = Call(RunLogin, {"--device", "--storage", "file"});
  ASSERT_EQ(login.status, 0) << login.err;
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(paths::DataDir())) {
    if (e.path().filename().string().starts_with("tokens-v1.enc.damaged-")) {
      kept.push_back(e.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*ReadFile(kept[0]), text);
  Outcome again = Call(RunListLogins, {"--storage", "file"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("\ntestbox "));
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

TEST_F(SignInCommandsTest, LogoutClearsTheStaleMark) {
  struct Case {
    const char* name;
    bool stored;
    const char* out;
  };
  for (const Case& c : {Case{"with a stored login", true,
                             "Logged out label \"testbox\" (server revoke: ok, local: removed).\n"},
                        Case{"without one", false, "no stored login for label \"testbox\"\n"}}) {
    SCOPED_TRACE(c.name);
    if (c.stored) Seed("testbox", "rt-old", UTC(2026, 12, 14, 18, 0, 0));
    Store()->NoteStale("testbox", true);
    ASSERT_TRUE(Store()->StaleNoted("testbox"));
    Outcome r = Call(RunLogout, {"--storage", "file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(Store()->StaleNoted("testbox"));
    EXPECT_TRUE(Is(Store()->Load("testbox").error(), tokenstore::kErrNoEntry));
  }
}

TEST_F(SignInCommandsTest, LogoutWithCloudUnreachableDeletesAndFailsNamingWhatStaysValid) {
  Seed("testbox", "rt-old", UTC(2026, 12, 14, 18, 0, 0));
  const std::string api = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort());
  Outcome r = Call(RunLogout, {"--storage", "file", "--api-url", api});
  // The token is still live at the server: the user must hear it failed.
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string first = r.err.substr(0, r.err.find('\n') + 1);
  EXPECT_THAT(first, MatchesRegex("quorvalent-proxy: server revoke failed: .+ \\(continuing with "
                                  "local delete\\)\n"));
  EXPECT_EQ(r.err.substr(first.size()),
            "error: logout is incomplete: the server still accepts this login's refresh token "
            "until it expires or is revoked there, and its access token until "
            "2026-12-14 18:00:00 UTC\n");
  const std::string why =
      first.substr(std::string("quorvalent-proxy: server revoke failed: ").size(),
                   first.size() - std::string("quorvalent-proxy: server revoke failed: ").size() -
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

// The real program, as a user runs it: a sign-in waiting on the user, the
// browser or the cloud ends within moments of Ctrl-C, whatever the desktop
// opener does.
class LoginSignalTest : public SignInCommandsTest {
 protected:
  void SetUp() override {
    SignInCommandsTest::SetUp();
    ASSERT_TRUE(MakeDirs(home_ + "/bin", 0755));
    // An opener that stays, as one running the browser in the foreground
    // does, after recording its pid and the URL.
    ASSERT_TRUE(WriteFileAtomic(home_ + "/bin/xdg-open",
                                fmt::format("#!/bin/sh\necho \"$$ $1\" > '{0}/opened.tmp'\n"
                                            "mv '{0}/opened.tmp' '{0}/opened'\nexec sleep 30\n",
                                            home_),
                                0755));
  }
  void TearDown() override {
    if (child_ > 0) {
      KillGroup(child_, SIGKILL);
      (void)WaitPid(child_);
    }
    if (auto opened = ReadFile(home_ + "/opened")) ::kill(-std::stoi(*opened), SIGKILL);
    SignInCommandsTest::TearDown();
  }

  void Start(std::vector<std::string> args) {
    std::vector<std::string> argv = {testsupport::BuildPath("bin/quorvalent-proxy"), "login",
                                     "--storage", "file"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = Spawn(
        {.argv = argv,
         .env = testsupport::ChildEnv({"PATH=" + home_ + "/bin:/usr/bin:/bin", "HOME=" + home_,
                                       "QUORVALENT_DATA_DIR=" + home_ + "/data",
                                       "QUORVALENT_API_URL=" + cloud_->Url("")}),
         .stdin_mode = SpawnOptions::Stdio::kNull,
         .stdout_mode = SpawnOptions::Stdio::kPipe,
         .stderr_mode = SpawnOptions::Stdio::kPipe});
    ASSERT_TRUE(child) << child.error().message();
    child_ = child->pid;
    out_fd_ = child->stdout_fd;
    err_fd_ = child->stderr_fd;
  }
  // The opener's pid and URL once it ran.
  std::pair<pid_t, std::string> Opened() {
    for (int i = 0; i < 1000 && !std::filesystem::exists(home_ + "/opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string line = ReadFile(home_ + "/opened").value_or("");
    EXPECT_FALSE(line.empty()) << "the opener never ran";
    if (line.empty()) return {-1, ""};
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return {std::stoi(line), line.substr(line.find(' ') + 1)};
  }
  // Sends SIGINT and waits (with a hang detector) for the program to end:
  // its exit status, how long it took and its standard error.
  std::tuple<int, std::chrono::milliseconds, std::string> Interrupt() {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child_, SIGINT);
    int status = -1;
    while (std::chrono::steady_clock::now() - sent < std::chrono::seconds(20)) {
      pid_t got = ::waitpid(child_, &status, WNOHANG);
      if (got == child_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    child_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, took, err};
  }

  pid_t child_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

TEST_F(LoginSignalTest, CtrlCEndsEveryWait) {
  struct Case {
    const char* wait;
    std::vector<std::string> args;
    std::function<void()> reach;  // brings the program into the wait
  };
  const Case cases[] = {
      {"approval",
       {"--device"},
       [this] {
         cloud_->Json("/api/auth/proxy/device/token", R"({"error":"authorization_pending"})", 400);
         ASSERT_TRUE(cloud_->WaitForRequest("/api/auth/proxy/device/token",
                                            std::chrono::milliseconds(10000)));
       }},
      {"callback", {"--browser"}, [this] { Opened(); }},
      {"exchange",
       {"--browser"},
       [this] {
         cloud_->Slow("/api/auth/proxy/token", "{}", std::chrono::milliseconds(8000));
         auto q = ParseQuery(Opened().second.substr(Opened().second.find('?') + 1));
         ASSERT_TRUE(q);
         // The browser comes back at once; the cloud is slow to answer.
         auto page = httpclient::NewCurlClient(std::chrono::seconds(5))
                         ->Do(Context::Background(),
                              {.url = (*q)["redirect_uri"].at(0) +
                                      "?code=c&state=" + QueryEscape((*q)["state"].at(0))});
         ASSERT_TRUE(page) << page.error().message();
         ASSERT_TRUE(
             cloud_->WaitForRequest("/api/auth/proxy/token", std::chrono::milliseconds(10000)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    std::filesystem::remove(home_ + "/opened");
    Start(c.args);
    c.reach();
    auto [status, took, err] = Interrupt();
    EXPECT_EQ(status, 1);
    // The wait that was cut short, then the cancellation.
    EXPECT_THAT(err, MatchesRegex("(.|\n)*\nLogin failed: (Post \"[^\"]+\": )?context canceled\n"));
    // A hang detector, well above the second a user would wait.
    EXPECT_LT(took, Scaled(std::chrono::seconds(5)));
    if (auto opened = ReadFile(home_ + "/opened")) {
      const pid_t opener = std::stoi(*opened);
      EXPECT_FALSE(testsupport::WaitGone({opener}, std::chrono::milliseconds(5000)).size() > 0)
          << "the opener outlived the cancelled sign-in";
    }
    EXPECT_FALSE(std::filesystem::exists(home_ + "/data/tokens-v1.enc"));
  }
}

}  // namespace
}  // namespace qv::entry
