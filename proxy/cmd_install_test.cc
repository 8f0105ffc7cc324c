// install and uninstall, run in this process with a temporary home, the
// encrypted-file token store, a fake cloud on loopback and a stand-in
// systemctl (a shell script that records its arguments) on a PATH of its own.
#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/query.h"
#include "proxy/commands.h"
#include "proxy/install.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/command_fixture.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/version.h"

namespace qv::entry {
namespace {

using cmdtest::Call;
using cmdtest::Outcome;
using cmdtest::UTC;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ScopedEnv;

std::string Slurp(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "";
}

constexpr char kLingerHint[] =
    "\nhint: systemd user session not available. If this is a headless or\n"
    "       never-logged-in account, run as the target user:\n"
    "         sudo loginctl enable-linger $USER\n"
    "       then re-run: quorvalent-proxy install --service";

class InstallCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, and home_ is
    // read from it only after the call succeeds.
    char tmpl[] = "/tmp/qv-cmd-install.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    bin_ = home_ + "/bin";
    ASSERT_TRUE(MakeDirs(bin_, 0755));
    // Every variable change is held in env_ so TearDown can drop them together; HOME and both XDG
    // directories point inside the temporary home, so the data dir, the legacy config dir and the
    // systemd user unit all resolve under it.
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", home_ + "/share"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home_ + "/config"));
    // A nullptr value stands for an unset variable, so settings from the shell running the tests
    // cannot redirect the data dir or switch on the package behaviour checked further down.
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DATA_DIR", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_FROM_PACKAGE", nullptr));
    // Every test that seeds, loads or expects a default label uses "testbox", the value exported
    // here.
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_MACHINE_LABEL", "testbox"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DISABLE_UPDATE_CHECK", "1"));
    // Only the stand-ins this test puts there: the machine's own systemctl
    // must never be reached.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_));
    // The fake cloud listens on loopback; Start returns an expected-style result, so its error
    // message is printed when it fails.
    auto server = pageserver::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    cloud_ = std::move(*server);
    // The commands under test find the fake cloud through this base URL; a test that passes
    // --api-url overrides it for that call only.
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_API_URL", cloud_->Url("")));
    // The user_code QRST-WXYZ is the text the quiet test expects to see on standard error, which
    // shows the device prompt bypasses --quiet.
    cloud_->Json("/api/auth/proxy/device/code",
                 R"({"device_code":"dev-1","user_code":"QRST-WXYZ",)"
                 R"("verification_uri":"http://127.0.0.1/device","expires_in":600,"interval":1})");
    // Every successful sign-in stores rt-new, which lets tests tell a fresh login from a reused
    // seeded token such as rt-old.
    cloud_->Json("/api/auth/proxy/device/token",
                 R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})");
    // An empty JSON object with the default status is what uninstall reports as "server revoke:
    // ok".
    cloud_->Json("/api/auth/proxy/revoke", "{}");
  }

  // The server is stopped and the environment dropped before the temporary home is deleted, since
  // both refer to paths inside it.
  void TearDown() override {
    cloud_.reset();
    env_.clear();
    std::filesystem::remove_all(home_);
  }

  // XDG_DATA_HOME plus "/quorvalent"; install prints this exact path, so tests build their
  // expected output from it.
  std::string DataDir() const { return home_ + "/share/quorvalent"; }

  // Each call opens the file store again over the data dir, so a load after a command reads what
  // that command left on disk.
  std::shared_ptr<tokenstore::FileStore> Store() {
    auto s = tokenstore::NewFileStore(DataDir());
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  // Writes a record whose access token is "at-" + label; an empty refresh token and a zero expiry,
  // as the uninstall test uses for "beta", make a label with nothing to revoke.
  void Seed(const std::string& label, const std::string& refresh, SystemTime expires) {
    tokenstore::Record rec;
    rec.tokens.access_token = "at-" + label;
    rec.tokens.refresh_token = refresh;
    rec.tokens.expires_at = expires;
    ASSERT_TRUE(Store()->Save(label, rec));
  }

  // A systemctl that appends its arguments to calls.log, then runs `body`.
  void FakeSystemctl(const std::string& body) {
    // The script logs "$*" (its arguments joined by spaces) as one line of calls.log and then runs
    // body, so body's output and exit status become systemctl's.
    const std::string path = bin_ + "/systemctl";
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << Calls() << "'\n" << body << "\n";
    // PATH holds only bin_, so without the execute bit the command would find no systemctl at all.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string Calls() const { return home_ + "/calls.log"; }

  // The fake cloud keeps requests across a whole test, so callers compare this count before and
  // after each call rather than against an absolute number.
  size_t DeviceSignIns() const {
    return cloud_->RequestsFor("/api/auth/proxy/device/token").size();
  }

  std::string home_;
  std::string bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<pageserver::Server> cloud_;
};

TEST_F(InstallCommandsTest, SkippingBrowserAndLoginOnlyMakesTheDataDir) {
  // With both skip flags the only effect is the data dir: no browser marker, no request to the
  // cloud, and the output is matched line for line.
  Outcome r = Call(RunInstall, {"--skip-chromium", "--skip-login", "--storage", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "install: data dir = " + DataDir() +
                       "\n"
                       "install: --skip-chromium set; skipping browser download\n"
                       "install: --skip-login set; skipping OAuth\n"
                       "install: done\n");
  EXPECT_THAT(r.err, IsEmpty());
  struct stat st {};
  ASSERT_EQ(::stat(DataDir().c_str(), &st), 0);
  // Only the permission bits are compared; the data dir must be private to the owner (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without a marker the browser counts as not installed.
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/browser-installed.json"));
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

// A config file in XDG_CONFIG_HOME/quorvalent-proxy is moved into the new data dir before anything
// else is printed; "16 bytes" is the length of "log_level: warn\n".
TEST_F(InstallCommandsTest, LegacyFilesAreMigratedFirst) {
  ASSERT_TRUE(MakeDirs(home_ + "/config/quorvalent-proxy"));
  ASSERT_TRUE(WriteFileAtomic(home_ + "/config/quorvalent-proxy/config.yaml", "log_level: warn\n"));
  Outcome r = Call(RunInstall, {"--skip-chromium", "--skip-login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              testing::StartsWith("install: migrated 1 file(s), 16 bytes from legacy data dir\n"
                                  "install: data dir = "));
  EXPECT_EQ(Slurp(DataDir() + "/config.yaml"), "log_level: warn\n");
}

// Three cases: 10 minutes left reuses the stored login, 4 minutes forces a new device sign-in, and
// --force signs in again even with 10 minutes left.
TEST_F(InstallCommandsTest, StoredLoginIsReusedOnlyWithMoreThanFiveMinutesLeft) {
  struct Case {
    std::chrono::minutes left;
    bool force;
    bool reused;
  };
  const Case cases[] = {{std::chrono::minutes(10), false, true},
                        {std::chrono::minutes(4), false, false},
                        {std::chrono::minutes(10), true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left.count() << " min, force " << c.force);
    // Each case reseeds the same label with rt-old, replacing any rt-new a previous case stored,
    // so every case starts from the same refresh token with only its expiry changed.
    Seed("testbox", "rt-old", std::chrono::system_clock::now() + c.left);
    const size_t before = DeviceSignIns();
    std::vector<std::string> args{"--skip-chromium", "--storage", "file"};
    if (c.force) args.push_back("--force");
    Outcome r = Call(RunInstall, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto stored = Store()->Load("testbox");
    ASSERT_TRUE(stored);
    if (c.reused) {
      EXPECT_THAT(r.out, HasSubstr("install: reusing existing valid token for label \"testbox\" "
                                   "(pass --force to re-login)\n"));
      // A reused login makes no request to the token endpoint and leaves the seeded refresh token
      // in place.
      EXPECT_EQ(DeviceSignIns(), before);
      EXPECT_EQ(stored->tokens.refresh_token, "rt-old");
    } else {
      EXPECT_THAT(r.out, HasSubstr("install: logged in as ; token stored in file:tokens-v1.enc "
                                   "as label \"testbox\"\ninstall: done\n"));
      EXPECT_EQ(DeviceSignIns(), before + 1);
      EXPECT_EQ(stored->tokens.refresh_token, "rt-new");
      // A new login also stamps the record with the running proxy version and record version 1.
      EXPECT_EQ(stored->proxy_version, kVersion);
      EXPECT_EQ(stored->version, 1);
    }
  }
}

// DISPLAY makes the session look like a desktop, and CI, GITHUB_ACTIONS and SSH_CLIENT are unset,
// so only SSH_CONNECTION from each case can change the choice of flow.
TEST_F(InstallCommandsTest, DeviceFlowByDefaultAndNoFallBackFromTheBrowser) {
  // A desktop session with no URL opener on PATH: the browser flow cannot
  // start, and install never turns to the device flow on its own.
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv ci("CI", nullptr), gha("GITHUB_ACTIONS", nullptr);
  ScopedEnv ssh_client("SSH_CLIENT", nullptr);
  struct Case {
    std::vector<std::string> flags;
    const char* ssh;
    bool device;
  };
  // The defaults use the device flow; --browser and --device=false use the browser flow and fail
  // without an opener; an SSH_CONNECTION value brings back the device flow even with
  // --device=false.
  const Case cases[] = {
      {{}, nullptr, true},
      {{"--browser"}, nullptr, false},
      {{"--device=false"}, nullptr, false},
      {{"--device=false"}, "10.0.0.1 22 10.0.0.2 22", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.flags.empty() ? "(defaults)" : c.flags[0]) << (c.ssh ? " over SSH" : ""));
    // Scoped to one iteration, so each case sees SSH_CONNECTION as set or unset only by itself.
    ScopedEnv ssh("SSH_CONNECTION", c.ssh);
    // --force keeps the token stored by an earlier case from being reused, which would otherwise
    // hide whether a device sign-in took place.
    std::vector<std::string> args{"--skip-chromium", "--storage", "file", "--force"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const size_t before = DeviceSignIns();
    Outcome r = Call(RunInstall, args);
    if (c.device) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(DeviceSignIns(), before + 1);
    } else {
      // A browser that cannot start is a failed login with status 1, and the device endpoint is
      // never tried as a fallback.
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("install: login failed: could not launch default browser"));
      EXPECT_EQ(DeviceSignIns(), before);
    }
  }
}

TEST_F(InstallCommandsTest, QuietPrintsNothingButPromptsStillReachStandardError) {
  Outcome r = Call(RunInstall, {"--quiet", "--skip-chromium", "--storage", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, HasSubstr("QRST-WXYZ"));
  EXPECT_TRUE(Store()->Load("testbox"));
}

TEST_F(InstallCommandsTest, FailedSignInIsFatal) {
  // The token endpoint now answers 400 with access_denied; install stops with status 1, and the
  // OAuth error code appears in its message.
  cloud_->Json("/api/auth/proxy/device/token", R"({"error":"access_denied"})", 400);
  Outcome r = Call(RunInstall, {"--skip-chromium", "--storage", "file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("install: login failed: access_denied\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("install: done")));
}

TEST_F(InstallCommandsTest, ServiceWithoutSystemctlFailsAfterTheLoginWasStored) {
  // bin_ holds no systemctl in this test, so --service fails only after the login has already been
  // saved, as the final load shows.
  Outcome r = Call(RunInstall, {"--skip-chromium", "--storage", "file", "--service"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("install: service registration failed: install --service: 'systemctl' not "
                        "found in PATH — systemd user-service registration skipped (this platform "
                        "does not use systemd or the binary is missing)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("install: done")));
  EXPECT_TRUE(Store()->Load("testbox"));
}

TEST_F(InstallCommandsTest, ServiceIsReloadedEnabledAndStarted) {
  // $2 is the script's second argument (daemon-reload, then enable), so the expected output shows
  // systemctl's standard output is passed through to install's own output.
  FakeSystemctl("echo \"systemctl says $2\"");
  Outcome r = Call(RunInstall, {"--skip-chromium", "--skip-login", "--service"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reload comes before enable --now, and there are exactly two calls.
  EXPECT_EQ(Slurp(Calls()), "--user daemon-reload\n--user enable --now quorvalent-proxy\n");
  EXPECT_THAT(r.out, HasSubstr("systemctl says daemon-reload\nsystemctl says enable\n"
                               "install: systemd user service 'quorvalent-proxy' enabled + "
                               "started\ninstall: done\n"));

  // With --quiet even systemctl's pass-through output disappears.
  Outcome quiet = Call(RunInstall, {"--skip-chromium", "--skip-login", "--service", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.out, IsEmpty());
}

TEST_F(InstallCommandsTest, MissingUserBusGetsTheLingerHint) {
  // The first call fails with a bus error, so enable is never attempted and the whole install
  // fails with status 1.
  FakeSystemctl("echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1");
  Outcome r = Call(RunInstall, {"--skip-chromium", "--skip-login", "--service"});
  EXPECT_EQ(r.status, 1);
  // systemctl's own error stream is never shown, only searched.
  EXPECT_EQ(r.err, std::string("install: service registration failed: systemctl --user "
                               "daemon-reload: exit status 1") +
                       kLingerHint + "\n");
  EXPECT_EQ(Slurp(Calls()), "--user daemon-reload\n");
}

TEST_F(InstallCommandsTest, HintIsAddedOnlyForAMissingUserSession) {
  struct Case {
    const char* message;
    const char* stderr_text;
    bool hinted;
  };
  // A bus failure, an unset XDG_RUNTIME_DIR and a "No such file or directory" in the error itself
  // get the hint; a missing unit does not, and neither does a lowercase "failed to connect to
  // bus", so the match is case-sensitive.
  const Case cases[] = {
      {"systemctl --user daemon-reload: exit status 1", "Failed to connect to bus", true},
      {"systemctl --user daemon-reload: exit status 1", "$XDG_RUNTIME_DIR not set", true},
      {"systemctl --user x: fork/exec: No such file or directory", "", true},
      {"systemctl --user enable --now quorvalent-proxy: exit status 1",
       "Unit quorvalent-proxy.service not found.", false},
      {"systemctl --user x: exit status 1", "failed to connect to bus", false},
  };
  for (const Case& c : cases) {
    // EnrichSystemctlError gets the original error and systemctl's captured standard error, and
    // returns the message, with the hint added when it applies.
    const Error got = EnrichSystemctlError(Error(c.message), c.stderr_text);
    EXPECT_EQ(got.message(), std::string(c.message) + (c.hinted ? kLingerHint : ""))
        << c.stderr_text;
  }
}

TEST_F(InstallCommandsTest, HungSystemctlIsKilledAtTheDeadline) {
  // exec makes the sleep the very process that was started, so the final descendant check looks
  // only at what RunSystemctl itself launched.
  FakeSystemctl("exec /bin/sleep 30");
  // The context expires after 300 ms, while the script would run for 30 s.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  SystemctlResult r = RunSystemctl(ctx, stdout, true, {"--user", "stop", "quorvalent-proxy"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(5)));
  ASSERT_FALSE(r.status);
  // The message says 15s although this context expired after 300 ms, so the number in the text
  // does not come from the context's deadline.
  EXPECT_EQ(r.status.error().message(),
            "systemctl --user stop quorvalent-proxy: timed out after 15s");
  // No child of this process may remain once RunSystemctl returns.
  EXPECT_THAT(testsupport::Descendants(::getpid()), IsEmpty());
}

TEST_F(InstallCommandsTest, SystemctlThatFinishesInTimeKeepsItsResult) {
  // A script that exits 0 in time keeps a success status, and its standard error is captured on
  // its own as "err\n".
  FakeSystemctl("echo out; echo err >&2; exit 0");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
  SystemctlResult r = RunSystemctl(ctx, nullptr, false, {"--user", "daemon-reload"});
  EXPECT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.stderr_text, "err\n");
}

TEST_F(InstallCommandsTest, UninstallRevokesAndRemovesEveryLabelAndKeepsData) {
  FakeSystemctl("echo noise");
  // "alpha" has a refresh token and is revoked at the server; "beta" has none, so its revoke is
  // skipped and no request is sent for it.
  Seed("alpha", "rt-a", std::chrono::system_clock::now() + std::chrono::hours(1));
  Seed("beta", "", SystemTime{});
  Outcome r = Call(RunUninstall, {"--yes", "--keep-data", "--all-labels", "--storage", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "uninstall: systemd user service stopped + disabled (best-effort)\n"
            "uninstall: removed label \"alpha\" (server revoke: ok)\n"
            "uninstall: removed label \"beta\" (server revoke: skipped)\n"
            "uninstall: --keep-data set; leaving " +
                DataDir() + " intact\nuninstall: done\n");
  // Exactly one revoke request, for alpha; its body is parsed as a form query and must carry the
  // refresh token with token_type_hint=refresh_token.
  auto revoked = cloud_->RequestsFor("/api/auth/proxy/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  auto form = ParseQuery(revoked[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["token"], std::vector<std::string>{"rt-a"});
  EXPECT_EQ((*form)["token_type_hint"], std::vector<std::string>{"refresh_token"});
  // With --all-labels the store ends empty, while --keep-data leaves the directory in place.
  auto left = Store()->List();
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(DataDir()));
}

// A revoke the server refuses, or never answers, leaves the login usable
// there: the uninstall still removes everything it was asked to, and then
// fails naming what the user has to end at the server.
TEST_F(InstallCommandsTest, UninstallFinishesButFailsWhenARevokeIsNotAccepted) {
  struct Case {
    const char* name;
    bool reachable;
    const char* why;  // in the label's line
  };
  for (const Case& c :
       {Case{"refused by the server", true, "invalid_request: no client authentication"},
        Case{"cloud unreachable", false, ""}}) {
    SCOPED_TRACE(c.name);
    // Both cases make the revoke endpoint refuse with a 400; in the unreachable case --api-url
    // points at pageserver::ClosedPort() instead, so this handler is never reached.
    cloud_->Json("/api/auth/proxy/revoke",
                 R"({"error":"invalid_request","error_description":"no client authentication"})",
                 400);
    // Both labels are seeded in every iteration because the previous iteration deleted the whole
    // data dir; the fixed expiry makes the access-token time in the error text exact.
    Seed("testbox", "rt-x", UTC(2026, 12, 14, 18, 0, 0));
    Seed("other", "rt-o", UTC(2026, 12, 14, 18, 0, 0));
    const std::string api = c.reachable
                                ? cloud_->Url("")
                                : "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort());
    Outcome r =
        Call(RunUninstall, {"--yes", "--all-labels", "--storage", "file", "--api-url", api});
    EXPECT_EQ(r.status, 1) << r.err;
    // No systemctl is on PATH here, and uninstall reports the service cleanup as skipped without
    // failing on it.
    EXPECT_THAT(r.out, HasSubstr("uninstall: 'systemctl' not found in PATH — systemd user-service "
                                 "cleanup skipped\n"));
    for (const char* label : {"other", "testbox"}) {
      EXPECT_THAT(r.out, HasSubstr(fmt::format(
                             "uninstall: removed label \"{}\" (server revoke: failed (", label)));
    }
    EXPECT_THAT(r.out, HasSubstr(c.why));
    // The rest of the uninstall was done; only its end says it failed.
    EXPECT_THAT(r.out, HasSubstr("uninstall: removed " + DataDir() + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("uninstall: done")));
    EXPECT_FALSE(std::filesystem::exists(DataDir()));
    // One error line for each label, "other" before "testbox", each naming the expiry time of the
    // access token left valid.
    EXPECT_EQ(r.err,
              "error: uninstall is incomplete for label \"other\": the server still accepts this "
              "login's refresh token until it expires or is revoked there, and its access token "
              "until 2026-12-14 18:00:00 UTC\n"
              "error: uninstall is incomplete for label \"testbox\": the server still accepts "
              "this login's refresh token until it expires or is revoked there, and its access "
              "token until 2026-12-14 18:00:00 UTC\n");
  }
  // Only the reachable case reaches the endpoint, once for each of its two labels.
  EXPECT_EQ(cloud_->RequestsFor("/api/auth/proxy/revoke").size(), 2u);
}

TEST_F(InstallCommandsTest, UninstallKeepsALabelThatCannotBeLoaded) {
  Seed("testbox", "rt-x", SystemTime{});
  // A different machine stamp makes the stored entry fail to load; uninstall reports this on
  // standard error, keeps the label, sends no request and still exits 0.
  ASSERT_TRUE(WriteFileAtomic(DataDir() + "/machine-stamp", "another-machine\n"));
  Outcome r = Call(RunUninstall, {"--yes", "--keep-data", "--storage", "file"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "uninstall: load \"testbox\": tokenstore: stored entry was written on a "
            "different machine\n");
  EXPECT_THAT(r.out, Not(HasSubstr("removed label")));
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  // Restoring this machine's ID makes the label load again, which proves uninstall left the entry
  // on disk.
  ASSERT_TRUE(WriteFileAtomic(DataDir() + "/machine-stamp", *tokenstore::MachineID()));
  EXPECT_TRUE(Store()->Load("testbox"));
}

TEST_F(InstallCommandsTest, InstalledFromAPackageTheServiceStaysEnabled) {
  struct Case {
    const char* from_package;
    const char* calls;
  };
  // Only the value "1" skips the disable step, since "true" is treated the same as unset; stop is
  // always attempted.
  const Case cases[] = {
      {nullptr, "--user stop quorvalent-proxy\n--user disable quorvalent-proxy\n"},
      {"1", "--user stop quorvalent-proxy\n"},
      {"true", "--user stop quorvalent-proxy\n--user disable quorvalent-proxy\n"},
  };
  // Even a failing systemctl leaves uninstall going.
  FakeSystemctl("exit 1");
  for (const Case& c : cases) {
    ScopedEnv pkg("QUORVALENT_FROM_PACKAGE", c.from_package);
    // calls.log is cleared for each case so it holds only that case's calls.
    std::filesystem::remove(Calls());
    Outcome r = Call(RunUninstall, {"--yes", "--keep-data", "--storage", "file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(Calls()), c.calls) << (c.from_package ? c.from_package : "(unset)");
    // Nothing was seeded, so the default label is reported as having no stored login.
    EXPECT_THAT(r.out, HasSubstr("uninstall: no stored login for label \"testbox\"\n"));
  }
}

TEST(ConfirmFromStdinTest, OnlyYesOrYConfirms) {
  // A single 70 KiB line of 'y' must be refused as a whole rather than partly read as a yes.
  const std::string long_line(70 * 1024, 'y');
  struct Case {
    std::string input;
    bool confirmed;
  };
  // Only "y" or "yes" confirms, in any case, with surrounding blanks, a CRLF ending or no newline
  // at all; the answer must be on the first line, and "yess", a blank line or empty input is
  // refused.
  const Case cases[] = {
      {"Y\n", true},      {"  yes \n", true},
      {"YES\r\n", true},  {"yes", true},
      {"no\n", false},    {"\n", false},
      {"", false},        {"yess\n", false},
      {"\nyes\n", false}, {long_line + "\n", false},
  };
  for (const Case& c : cases) {
    // fmemopen takes a non-const buffer, but the stream is opened read-only, so the const_cast
    // never leads to a write.
    std::FILE* in = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    // POSIX lets fmemopen fail for a zero-size buffer, so empty input reads from /dev/null, which
    // gives immediate end of file.
    if (c.input.empty()) in = std::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ConfirmFromStdin(in), c.confirmed) << c.input.substr(0, 20);
    std::fclose(in);
  }
}

// Runs uninstall with `answer` as its standard input.
Outcome UninstallAnswering(const std::string& dir, const std::string& answer) {
  // The answer is written to a file, and that file replaces descriptor 0 for the call only.
  const std::string path = dir + "/answer";
  EXPECT_TRUE(WriteFileAtomic(path, answer));
  // A duplicate of the real standard input is kept so it can be put back afterwards.
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  // The FILE-level end-of-file and error flags of stdin would otherwise carry over between the
  // swap and the restore and cut the next read short.
  std::clearerr(stdin);
  // Without --yes, uninstall asks before deleting the data dir.
  Outcome r = Call(RunUninstall, {"--storage", "file"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::clearerr(stdin);
  return r;
}

TEST_F(InstallCommandsTest, DataDirIsRemovedOnlyAfterConfirmation) {
  ASSERT_TRUE(MakeDirs(DataDir() + "/browsers"));
  FakeSystemctl("exit 0");
  Seed("testbox", "rt-keep", std::chrono::system_clock::now() + std::chrono::hours(1));
  const std::string prompt =
      "About to delete data directory: " + DataDir() + "\nType 'yes' to confirm: ";

  // "no" is asked before anything is stopped, revoked or deleted.
  Outcome no = UninstallAnswering(home_, "no\n");
  // Declining exits with status 2, and only the prompt has been printed.
  EXPECT_EQ(no.status, 2);
  EXPECT_EQ(no.out, prompt);
  EXPECT_EQ(no.err, "uninstall: aborted (user declined)\n");
  EXPECT_TRUE(std::filesystem::exists(DataDir() + "/browsers"));
  // No calls.log means systemctl was never run; the cloud saw no request, and the seeded login is
  // still stored unchanged.
  EXPECT_FALSE(std::filesystem::exists(Calls())) << Slurp(Calls());
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  auto kept = Store()->Load("testbox");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tokens.refresh_token, "rt-keep");

  Outcome yes = UninstallAnswering(home_, " yes \n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  // After a yes, the prompt is followed by the normal uninstall in order: service, revoke, data
  // dir, done.
  EXPECT_THAT(yes.out, testing::StartsWith(prompt + "uninstall: systemd user service stopped"));
  EXPECT_THAT(yes.out, HasSubstr("uninstall: removed label \"testbox\" (server revoke: ok)\n"
                                 "uninstall: removed " +
                                 DataDir() + "\nuninstall: done\n"));
  EXPECT_FALSE(std::filesystem::exists(DataDir()));
}

TEST_F(InstallCommandsTest, ServiceUnitIsWrittenBeforeTheReloadAndRemovedByUninstall) {
  FakeSystemctl("exit 0");
  const std::string unit = home_ + "/config/systemd/user/quorvalent-proxy.service";
  // The unit path follows XDG_CONFIG_HOME into systemd/user.
  ASSERT_EQ(UserUnitPath(), unit);
  Outcome first = Call(RunInstall, {"--skip-chromium", "--skip-login", "--service"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The unit is written before the daemon-reload, so the reload already sees it.
  EXPECT_THAT(first.out, HasSubstr("install: wrote systemd user unit " + unit + "\n"));
  EXPECT_EQ(Slurp(Calls()), "--user daemon-reload\n--user enable --now quorvalent-proxy\n");
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = Slurp(unit);
  // install runs in this process, so the ExecStart it writes names the test binary itself.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const std::string& line :
       {std::string("\nType=simple\n"), "\nExecStart=\"" + exe + "\" service run\n",
        "\nEnvironment=\"QUORVALENT_DATA_DIR=" + DataDir() + "\"\n",
        std::string("\nRestart=on-failure\n"), std::string("\nWantedBy=default.target\n")}) {
    EXPECT_THAT(text, HasSubstr(line));
  }

  // The same unit is left alone; one that differs is replaced.
  const ino_t inode = st.st_ino;
  Outcome again = Call(RunInstall, {"--skip-chromium", "--skip-login", "--service"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("wrote systemd user unit")));
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  // An outdated unit is replaced by exactly the text the first install wrote.
  ASSERT_TRUE(WriteFileAtomic(unit, "[Service]\nExecStart=/old/path service run\n", 0644));
  Outcome changed = Call(RunInstall, {"--skip-chromium", "--skip-login", "--service"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(Slurp(unit), text);

  std::filesystem::remove(Calls());
  Outcome removed = Call(RunUninstall, {"--yes", "--keep-data", "--storage", "file"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("uninstall: removed " + unit + "\n"));
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Uninstall stops and disables the service before removing the unit, then reloads so the manager
  // forgets it.
  EXPECT_EQ(
      Slurp(Calls()),
      "--user stop quorvalent-proxy\n--user disable quorvalent-proxy\n--user daemon-reload\n");
}

// The unit's restart rules against the program's exit statuses, read as
// the user manager applies them: a start that fails for a cause a restart
// cannot cure exits with a status the unit does not restart on, and a
// failure that recurs at every start (one a restart might have cured) trips
// the start limit instead of restarting for ever.
TEST_F(InstallCommandsTest, TheUnitRestartsOnlyWhatARestartCanCureAndOnlyUpToItsLimit) {
  // Writes a unit straight through WriteUserUnit, without running install.
  ASSERT_TRUE(
      WriteUserUnit({.data_dir = DataDir(), .api_url = cloud_->Url(""), .label = "testbox"}));
  std::map<std::string, std::string> keys;
  std::istringstream lines(Slurp(UserUnitPath()));
  // Collects key=value lines, skipping comments and section headers such as [Service], which
  // contain no '='; a repeated key keeps its last value.
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(keys["Restart"], "on-failure");
  std::set<int> prevented;
  // RestartPreventExitStatus is a space-separated list of exit codes; a missing key reads as an
  // empty string and gives an empty set.
  std::istringstream statuses(keys["RestartPreventExitStatus"]);
  for (int n; statuses >> n;) prevented.insert(n);
  // A usage error and a setup a restart would meet again.
  Outcome usage = Call(RunService, {"run", "--no-such-flag"});
  ASSERT_TRUE(MakeDirs(DataDir()));
  // A config that makes the service fail to start, so its exit status must be among those the unit
  // does not restart.
  ASSERT_TRUE(WriteFileAtomic(DataDir() + "/config.yaml", "nav_scope_mode: enforced\n"));
  Outcome settings = Call(RunService, {"run"});
  for (int status : {usage.status, settings.status}) {
    EXPECT_NE(status, 0);
    EXPECT_TRUE(prevented.contains(status)) << status;
  }
  // What stays an ordinary failure is restarted.
  EXPECT_FALSE(prevented.contains(1));

  // Starts of a unit that fails at once, RestartSec apart: the manager
  // refuses the start after StartLimitBurst of them within the interval.
  const int burst = std::stoi(keys["StartLimitBurst"]);
  const int interval = std::stoi(keys["StartLimitIntervalSec"]);
  const int restart_sec = std::stoi(keys["RestartSec"]);
  ASSERT_GT(burst, 0);
  // Worked example: with StartLimitBurst 5 and RestartSec 5, starts happen at 0, 5, 10, 15 and 20
  // s, so the interval must be longer than 20 s for the fifth start to fall inside it and trip the
  // limit.
  EXPECT_LT((burst - 1) * restart_sec, interval)
      << "a start every " << restart_sec << "s never reaches " << burst << " within " << interval
      << "s";
  EXPECT_GE(restart_sec, 5);
}

// The unit's Environment= assignments as the user manager reads them:
// "%%" is a specifier for "%", then each double-quoted word is unquoted with
// backslash escapes. Anything else in a value fails the test.
std::map<std::string, std::string> UnitEnvironment(const std::string& unit) {
  // Two passes for each line: first every "%%" becomes "%", and any other '%' is reported; then
  // the outer quotes are dropped and backslash escapes resolved. For example, "A=100%%" becomes
  // A=100%.
  std::map<std::string, std::string> env;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Environment=")) continue;
    std::string raw;
    const std::string rvalue = line.substr(std::string("Environment=").size());
    for (size_t i = 0; i < rvalue.size(); ++i) {
      if (rvalue[i] == '%') {
        // EXPECT rather than ASSERT, so one bad value is reported and the rest of the line is
        // still parsed.
        EXPECT_EQ(rvalue.substr(i, 2), "%%") << "a specifier in " << line;
        ++i;
      }
      raw += rvalue[i];
    }
    EXPECT_TRUE(raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') << line;
    std::string word;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\') {
        ++i;
      } else {
        EXPECT_NE(raw[i], '"') << "the word ends early in " << line;
      }
      word += raw[i];
    }
    // The name is split at the first '=', so a value may itself contain '='.
    const size_t eq = word.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    env[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return env;
}

// install --service writes the API address, the broker address and the
// label it used into the unit, and the unit's own start (its environment
// and nothing else of ours) reads them back.
TEST_F(InstallCommandsTest, TheUnitsOwnStartReadsWhatInstallWasGiven) {
  FakeSystemctl("exit 0");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> broker_env;
    std::string api, broker, label;
  };
  // Flags with the broker from the environment; a broker flag that wins over the environment; no
  // broker, which leaves its line out of the unit; and a label full of quotes, '%', '$',
  // backslashes and specifiers that has to come back unchanged.
  const Case cases[] = {
      {"flags and the broker from the environment",
       {"--api-url", "http://127.0.0.1:7001/cloud-x", "--label", "lab-x"},
       "ws://127.0.0.1:7002/proxy/connect",
       "http://127.0.0.1:7001/cloud-x",
       "ws://127.0.0.1:7002/proxy/connect",
       "lab-x"},
      {"the broker flag over the environment",
       {"--api-url", "http://127.0.0.1:7001/", "--label", "lab-y", "--broker-url",
        "ws://127.0.0.1:7003/proxy/connect"},
       "ws://127.0.0.1:7002/proxy/connect",
       "http://127.0.0.1:7001/",
       "ws://127.0.0.1:7003/proxy/connect",
       "lab-y"},
      {"no broker given: the service's own",
       {"--api-url", "http://127.0.0.1:7001/", "--label", "lab-z"},
       std::nullopt,
       "http://127.0.0.1:7001/",
       "",
       "lab-z"},
      {"a label systemd would otherwise split, unescape or expand",
       {"--api-url", "http://127.0.0.1:7001/", "--label", R"(my "box" 100% $HOME\n ${USER} %h)"},
       std::nullopt,
       "http://127.0.0.1:7001/",
       "",
       R"(my "box" 100% $HOME\n ${USER} %h)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--skip-chromium", "--skip-login", "--service"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The broker variable is set only for the install call and dropped before the service start
    // below.
    Outcome installed = [&] {
      ScopedEnv broker("QUORVALENT_BROKER_URL", c.broker_env);
      return Call(RunInstall, args);
    }();
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::map<std::string, std::string> env = UnitEnvironment(Slurp(UserUnitPath()));
    std::map<std::string, std::string> want{{"QUORVALENT_DATA_DIR", DataDir()},
                                            {"QUORVALENT_API_URL", c.api},
                                            {"QUORVALENT_MACHINE_LABEL", c.label}};
    // An Environment= line for the broker is expected only when a broker was given.
    if (!c.broker.empty()) want["QUORVALENT_BROKER_URL"] = c.broker;
    EXPECT_EQ(env, want);

    // The start as the unit runs it: none of the shell's settings, only the
    // unit's.
    std::vector<std::unique_ptr<ScopedEnv>> unit_env;
    // Each of the four variables is set to the unit's value, or unset when the unit has none, so
    // the start sees the unit's environment alone.
    for (const char* name : {"QUORVALENT_DATA_DIR", "QUORVALENT_API_URL", "QUORVALENT_BROKER_URL",
                             "QUORVALENT_MACHINE_LABEL"}) {
      auto it = env.find(name);
      unit_env.push_back(std::make_unique<ScopedEnv>(
          name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    // --dry-run prints the settings the service would use, and "(default)" stands for a broker
    // that was not given.
    Outcome start = Call(RunService, {"run", "--dry-run"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_THAT(start.out,
                HasSubstr(fmt::format("service run (dry-run): api={} broker={} label={} ", c.api,
                                      c.broker.empty() ? "(default)" : c.broker, c.label)));
  }
}

// A value no unit line can carry as written stops install before anything
// is set up, naming the setting.
TEST_F(InstallCommandsTest, AValueWithALineBreakOrControlCharacterIsRefusedForTheUnit) {
  FakeSystemctl("exit 0");
  struct Case {
    std::vector<std::string> flags;
    const char* named;
  };
  // A newline could add a directive of its own to the unit; CR, tab and DEL (0x7f) are refused the
  // same way, each under the name of the setting it came in.
  const Case cases[] = {
      {{"--label", "lab\nExecStartPre=/bin/false"}, "QUORVALENT_MACHINE_LABEL"},
      {{"--api-url", "http://127.0.0.1:7001/\r"}, "QUORVALENT_API_URL"},
      {{"--broker-url", "ws://127.0.0.1:7002/\t"}, "QUORVALENT_BROKER_URL"},
      {{"--label", "lab\x7f"}, "QUORVALENT_MACHINE_LABEL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args{"--skip-chromium", "--skip-login", "--service"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = Call(RunInstall, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("install --service: ") + c.named + " "));
    EXPECT_THAT(r.err, HasSubstr("line break or control character"));
    // No unit, no data dir and no systemctl call: the check runs before anything else.
    EXPECT_FALSE(std::filesystem::exists(UserUnitPath()));
    EXPECT_FALSE(std::filesystem::exists(DataDir()));
    EXPECT_FALSE(std::filesystem::exists(Calls()));
  }
}

TEST(SystemdQuoteTest, NothingInAWordIsExpandedBySystemd) {
  struct Case {
    const char* word;
    const char* quoted;
  };
  // Each word is wrapped in double quotes, '%' is doubled, '$' is doubled, and '"' and '\' get a
  // backslash. For example, /opt/100%/$HOME becomes "/opt/100%%/$$HOME", and spaces need nothing
  // more than the quotes.
  const Case cases[] = {
      {"/usr/bin/quorvalent-proxy", "\"/usr/bin/quorvalent-proxy\""},
      {"/home/a b/bin/qp", "\"/home/a b/bin/qp\""},
      {"/opt/100%/$HOME", "\"/opt/100%%/$$HOME\""},
      {"QUORVALENT_DATA_DIR=/d/\"x\"\\y", "\"QUORVALENT_DATA_DIR=/d/\\\"x\\\"\\\\y\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdQuote(c.word), c.quoted) << c.word;
}

}  // namespace
}  // namespace qv::entry
