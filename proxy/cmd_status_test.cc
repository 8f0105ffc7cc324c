// status and webui, run in this process over a temporary data directory.
#include "proxy/cmd_status.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/files.h"
#include "proxy/commands.h"
#include "proxy/internal/browserinstall/browserinstall.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/internal/svc/bridge.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/internal/webui/server.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/command_fixture.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/version.h"

namespace qv::entry {
namespace {

using cmdtest::Call;
using cmdtest::Outcome;
using cmdtest::UTC;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ScopedEnv;

// What the fixture's user manager says: no unit.
constexpr char kServiceState[] =
    "not installed (no systemd user unit; 'quorvalent-proxy install --service' sets one up)";

// Each test gets a fresh temporary HOME with the data directory under XDG_DATA_HOME, environment
// overrides that ScopedEnv undoes in TearDown, and a PATH holding only home_/bin. So the fake
// systemctl is the one the commands find, and no xdg-open exists unless a test writes one.
class StatusCommandTest : public ::testing::Test {
 protected:
  // mkdtemp must come first because every other path is built from home_. QUORVALENT_DATA_DIR is
  // unset so the data directory comes from XDG_DATA_HOME and equals data_. The label "testbox"
  // matches the record Seed writes. Disabling the update check keeps RunStatus off the network and
  // update_available false.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cmd-status.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_ = home_ + "/share/quorvalent";
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", home_ + "/share"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DATA_DIR", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_MACHINE_LABEL", "testbox"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DISABLE_UPDATE_CHECK", "1"));
    // Replacing PATH rather than prepending to it also hides any real xdg-open.
    // TheOpenerIsGivenACodeNeverTheToken depends on that for its first call.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", home_ + "/bin"));
    ASSERT_TRUE(MakeDirs(home_ + "/bin", 0755));
    // LoadState=not-found is the case UserManagerState turns into kServiceState, so every test
    // starts with that service state unless it writes another fake.
    FakeSystemctl("echo LoadState=not-found; echo ActiveState=inactive");
  }

  // A systemctl on PATH that runs `body` (a shell script).
  void FakeSystemctl(const std::string& body) {
    // Each call overwrites the same file, so a later fake replaces an earlier one within a test.
    const std::string path = home_ + "/bin/systemctl";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit RunSystemctl could not start the script, and the report would take
    // the "could not be asked" branch instead.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // The environment is restored before the directory is removed, so nothing still points HOME or
  // PATH at a deleted tree.
  void TearDown() override {
    env_.clear();
    std::filesystem::remove_all(home_);
  }

  // Writes straight through the file store under "testbox". Tests then pass --storage file so
  // RunStatus opens the same store. Only expires_at affects the report; the two token strings are
  // never shown.
  void Seed(SystemTime expires) {
    auto store = tokenstore::NewFileStore(data_);
    ASSERT_TRUE(store);
    tokenstore::Record rec;
    rec.tokens.access_token = "at";
    rec.tokens.refresh_token = "rt";
    rec.tokens.expires_at = expires;
    ASSERT_TRUE((*store)->Save("testbox", rec));
  }

  std::string home_;
  std::string data_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The exact text proves the optional keys are left out. EncodeReport's opt skips empty strings,
// and token_stale and login_needed are written only when true. config_path repeats data_dir
// because RunStatusAt copies it.
TEST_F(StatusCommandTest, JSONWithoutLoginLeavesTheOptionalKeysOut) {
  Outcome r = Call(RunStatus, {"--json", "--storage", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("{\n") + "  \"version\": \"" + kVersion + "\",\n" +
                       "  \"commit\": \"" + kCommit + "\",\n" + "  \"build_date\": \"" +
                       kBuildDate + "\",\n" + "  \"data_dir\": \"" + data_ + "\",\n" +
                       "  \"config_path\": \"" + data_ + "\",\n" + "  \"log_file\": \"" + data_ +
                       "/proxy.log\",\n" +
                       "  \"token_store_backend\": \"file:tokens-v1.enc\",\n"
                       "  \"token_label\": \"testbox\",\n"
                       "  \"token_present\": false,\n"
                       "  \"token_expired\": false,\n"
                       "  \"browser_installed\": false,\n"
                       "  \"chromium_mirror_revision_pinned\": \"1200\",\n"
                       "  \"chromium_mirror_installed\": false,\n"
                       "  \"service_state\": \"" +
                       kServiceState +
                       "\",\n"
                       "  \"update_available\": false\n"
                       "}\n");
}

// Each case checks how expires_at is printed and whether it counts as expired against the real
// clock.
TEST_F(StatusCommandTest, TokenExpiryAndExpiredFlag) {
  struct Case {
    SystemTime expires;
    const char* expires_text;
    bool expired;
  };
  // The first case's 500 ms are dropped in the text, which shows whole seconds. The zero
  // SystemTime takes RunStatusAt's special "0001-01-01T00:00:00Z" text, and it is expired because
  // !(exp > now) holds for any later now.
  const Case cases[] = {
      {UTC(2099, 1, 2, 3, 4, 5) + std::chrono::milliseconds(500), "2099-01-02T03:04:05Z", false},
      {UTC(2020, 6, 1, 0, 0, 0), "2020-06-01T00:00:00Z", true},
      // A login of unknown expiry counts as expired.
      {SystemTime{}, "0001-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    // Saving under the same label replaces the previous case's record, so each call reads only
    // this case's expiry.
    Seed(c.expires);
    Outcome r = Call(RunStatus, {"--json", "--storage", "file"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("  \"token_present\": true,\n"
                                             "  \"token_expires_at\": \"") +
                                 c.expires_text + "\",\n  \"token_expired\": " +
                                 (c.expired ? "true" : "false") + ",\n"));
  }
}

// The clock status judges by; the command runner takes a plain function.
FakeClock* status_clock = nullptr;
// Dereferences status_clock, so it must only run while a test has pointed that at a live
// FakeClock.
int RunStatusOnTestClock(Args args) { return RunStatusAt(args, *status_clock); }

// A login is in force only while its expiry lies ahead: one that expires
// this very moment is expired, as is one read a moment after it ends.
TEST_F(StatusCommandTest, ExpiryIsJudgedAtTheTimeOfTheReport) {
  using std::chrono::nanoseconds;
  // Seeded once below; only the clock moves between cases.
  const SystemTime expires = UTC(2031, 5, 6, 7, 8, 9);
  struct Case {
    const char* name;
    SystemTime now;
    bool expired;
  };
  // The cases straddle the boundary by one nanosecond. RunStatusAt computes expired as !(exp >
  // now), so equality counts as expired: at 07:08:09 exactly, the login is expired.
  const Case cases[] = {
      {"a nanosecond before", expires - nanoseconds(1), false},
      {"at the expiry", expires, true},
      {"a nanosecond after", expires + nanoseconds(1), true},
  };
  Seed(expires);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.now);
    // The pointer is set just for this call and cleared right after, so a later stray call hits
    // null rather than a FakeClock that has left scope.
    status_clock = &clock;
    Outcome r = Call(RunStatusOnTestClock, {"--json", "--storage", "file"});
    status_clock = nullptr;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("  \"token_expires_at\": \"2031-05-06T07:08:09Z\",\n"
                                             "  \"token_expired\": ") +
                                 (c.expired ? "true" : "false") + ",\n"));
  }
}

// A running service that could not save its newest login leaves a marker;
// status shows it in both forms.
TEST_F(StatusCommandTest, StaleStoredLoginIsShown) {
  // A current login is seeded so the stale marker is the only unusual thing in the report.
  Seed(UTC(2099, 1, 2, 3, 4, 5));
  auto store = tokenstore::NewFileStore(data_);
  ASSERT_TRUE(store);
  (*store)->NoteStale("testbox", true);
  Outcome json = Call(RunStatus, {"--json", "--storage", "file"});
  ASSERT_EQ(json.status, 0) << json.err;
  // token_stale follows token_expired directly because EncodeReport writes it there, and only when
  // set.
  EXPECT_THAT(json.out, HasSubstr("  \"token_expired\": false,\n  \"token_stale\": true,\n"));
  Outcome text = Call(RunStatus, {"--storage", "file"});
  EXPECT_THAT(text.out, HasSubstr("  token stale:            true (a running service holds a "
                                  "newer login it could not save;"));
  (*store)->NoteStale("testbox", false);
  // Clearing the note removes the key entirely, since EncodeReport never writes token_stale as
  // false.
  EXPECT_THAT(Call(RunStatus, {"--json", "--storage", "file"}).out,
              testing::Not(HasSubstr("token_stale")));
}

// A running service without its dashboard says why on status and webui; a
// record left by a service that has ended says nothing.
TEST_F(StatusCommandTest, ADashboardThatCouldNotStartIsShownWhileItsServiceRuns) {
  // RecordWebUIFailure writes into data_, which no earlier step has created in this test.
  ASSERT_TRUE(MakeDirs(data_));
  const std::string why =
      "svc: start webui: webui: new: webui: listen 127.0.0.1:9100: Address already in use";
  // This record is written by the test process itself, which is running. So both commands below
  // treat it as coming from a live service.
  ASSERT_TRUE(svc::RecordWebUIFailure(data_, why));
  Outcome text = Call(RunStatus, {"--storage", "file"});
  EXPECT_THAT(text.out, HasSubstr("\n  dashboard:              not running (the service runs on "
                                  "without it): " +
                                  why + "\n"));
  EXPECT_THAT(Call(RunStatus, {"--json", "--storage", "file"}).out,
              HasSubstr("  \"webui_error\": \"" + why + "\",\n"));
  // The token file is absent and the failure record is present, so RunWebUI exits 3 with the
  // record's reason before any network step.
  Outcome webui = Call(RunWebUI, {"--print-only"});
  EXPECT_EQ(webui.status, 3);
  EXPECT_THAT(webui.err,
              testing::StartsWith(
                  "error: the service runs, but its dashboard could not start: " + why + "\n"));

  // The same record from a process that has ended.
  pid_t gone = ::fork();
  // The child exits at once and is reaped, so its pid names a process known to have ended.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The record is written by hand with the dead pid. Both commands then ignore it: status prints
  // no dashboard line, and webui falls back to the plain "no running daemon" error.
  ASSERT_TRUE(WriteFileAtomic(data_ + "/webui-unavailable",
                              fmt::format(R"({{"pid":{},"error":"{}"}})", gone, why)));
  EXPECT_THAT(Call(RunStatus, {"--storage", "file"}).out, Not(HasSubstr("dashboard:")));
  EXPECT_THAT(Call(RunWebUI, {"--print-only"}).err,
              testing::StartsWith("error: no running daemon"));
}

// Fills every recorded file so each optional line of the text report appears, and compares the
// whole output exactly.
TEST_F(StatusCommandTest, TextReportWithEverythingRecorded) {
  // One hour ahead of UTC, without needing the zone database: the marker
  // holds local time and is shown with its offset.
  ScopedEnv tz("TZ", "XXX-1");
  ::tzset();
  Seed(UTC(2099, 1, 2, 3, 4, 5));
  // The install time 18:00 UTC comes out below as 19:00+01:00. The marker keeps local time with
  // its offset, and status shows that offset rather than converting to UTC.
  ASSERT_TRUE(browserinstall::Write(data_, true, "0.4.2", UTC(2026, 12, 14, 18, 0, 0)));
  const std::string mirror = data_ + "/browsers/chromium-1200";
  ASSERT_TRUE(MakeDirs(mirror));
  // Any regular file at the stamp path counts as present; its content is not checked here.
  ASSERT_TRUE(WriteFileAtomic(mirror + "/.quorvalent-sha256", "abc\n"));
  // The tunnel time comes back with "Z" in the expected text, unlike the browser marker, even
  // though TZ is set.
  ASSERT_TRUE(runtimestate::RecordTunnelConnect(UTC(2026, 12, 15, 8, 0, 0)));

  // TZ is unset and tzset called straight after the call, so the rest of the process is back on
  // its default zone before any ASSERT can return early.
  Outcome r = Call(RunStatus, {"--storage", "file"});
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(r.status, 0) << r.err;
  // The report has no dashboard line, since no failure record exists, and no update block, since
  // the check is disabled. "chromium mirror present:" has no padding because PrintText writes it
  // with its own format string.
  EXPECT_EQ(r.out, std::string("quorvalent-proxy status\n") + "  version:                " +
                       kVersion + "\n" + "  commit:                 " + kCommit + "\n" +
                       "  build date:             " + kBuildDate + "\n" +
                       "  data dir:               " + data_ + "\n" +
                       "  log file (reserved):    " + data_ + "/proxy.log\n" +
                       "  token store backend:    file:tokens-v1.enc\n"
                       "  token label:            testbox\n"
                       "  token present:          true\n"
                       "  token expires at:       2099-01-02T03:04:05Z\n"
                       "  token expired:          false\n"
                       "  browser installed:      true\n"
                       "  browser installed at:   2026-12-14T19:00:00+01:00 (by proxy 0.4.2)\n"
                       "  chromium mirror rev:    1200 (--mirror-chromium is unavailable in "
                       "this build: no archive digest is pinned; NOT the browser above)\n"
                       "  chromium mirror present:true\n"
                       "  chromium mirror dir:    " +
                       mirror +
                       "\n"
                       "  last tunnel connect:    2026-12-15T08:00:00Z\n"
                       "  service state:          " +
                       kServiceState + "\n");
}

// Both RecordedTime callers must reproduce each file's offset, whatever the reader's zone.
TEST_F(StatusCommandTest, TimesKeepTheOffsetTheirFileHolds) {
  // The reader's zone is UTC; each file's own offset must survive.
  ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  struct Case {
    const char* stored;
    const char* shown;
  };
  // Fractions are floored, not rounded. 20:57:33.9+09:00 is 11:57:33.9 UTC, floored to 11:57:33,
  // plus nine hours gives 20:57:33+09:00. In the third case, .999999999 stays 23:59:59 instead of
  // rolling into the next day. "+00:00" is kept as written rather than becoming "Z", and a
  // negative half-hour offset subtracts 270 minutes and adds them back.
  const Case cases[] = {
      {"2026-12-16T20:57:33.9+09:00", "2026-12-16T20:57:33+09:00"},
      {"2026-12-16T01:02:03-04:30", "2026-12-16T01:02:03-04:30"},
      {"2026-12-16T23:59:59.999999999+00:00", "2026-12-16T23:59:59+00:00"},
      {"2026-12-16T11:57:33Z", "2026-12-16T11:57:33Z"},
  };
  ASSERT_TRUE(MakeDirs(data_));
  for (const Case& c : cases) {
    // Both files are written by hand so the stored text, fraction and offset included, is exactly
    // what status reads.
    ASSERT_TRUE(WriteFileAtomic(
        data_ + "/browser-installed.json",
        std::string(R"({"installed": true, "proxy_version": "0.4.2", "installed_at": ")") +
            c.stored + "\"}"));
    ASSERT_TRUE(WriteFileAtomic(
        data_ + "/state.json",
        std::string(R"({"last_tunnel_connect_at": ")") + c.stored + R"(", "schema_version": 1})"));
    Outcome text = Call(RunStatus, {"--storage", "file"});
    EXPECT_THAT(text.out, HasSubstr(std::string("  browser installed at:   ") + c.shown +
                                    " (by proxy 0.4.2)\n"));
    EXPECT_THAT(text.out, HasSubstr(std::string("  last tunnel connect:    ") + c.shown + "\n"));
    // The JSON form goes through the same RecordedTime, so it must show the same text.
    Outcome json = Call(RunStatus, {"--storage", "file", "--json"});
    EXPECT_THAT(json.out, HasSubstr(std::string("\"browser_installed_at\": \"") + c.shown + "\""));
    EXPECT_THAT(json.out,
                HasSubstr(std::string("\"last_tunnel_connect_at\": \"") + c.shown + "\""));
  }
  ::unsetenv("TZ");
  ::tzset();
}

// The service's state as the user manager holds it, and what a running
// service waits for (its record is read only while its writer runs).
TEST_F(StatusCommandTest, ServiceStateComesFromTheUserManager) {
  // A loaded, enabled, active unit; UserManagerState joins these properties into one phrase.
  const std::string running =
      "echo LoadState=loaded; echo UnitFileState=enabled; echo ActiveState=active; "
      "echo SubState=running; echo NRestarts=3";
  struct Case {
    const char* name;
    std::string systemctl;
    bool waiting;
    std::string state;
  };
  // In the "no user bus" case the script's stderr is not what appears. The reason is the first
  // line of RunSystemctl's error, naming the command and its exit status.
  const Case cases[] = {
      {"no unit", "echo LoadState=not-found", false, kServiceState},
      {"running", running, false, "installed, enabled, active (running), 3 restarts"},
      {"waiting", running, true,
       "installed, enabled, active (running), 3 restarts; waiting: no stored login for label "
       "\"testbox\""},
      {"restarting",
       "echo LoadState=loaded; echo UnitFileState=disabled; "
       "echo ActiveState=activating; echo SubState=auto-restart; echo NRestarts=240",
       false, "installed, disabled, activating (auto-restart), 240 restarts"},
      {"no user bus", "echo 'Failed to connect to bus: No medium found' >&2; exit 1", false,
       "unknown — the user manager could not be asked (systemctl --user show quorvalent-proxy "
       "--property=LoadState,UnitFileState,ActiveState,SubState,NRestarts: exit status 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl(c.systemctl);
    ASSERT_TRUE(MakeDirs(data_));
    // The waiting record is appended to the service state after "; waiting: ".
    if (c.waiting) {
      ASSERT_TRUE(svc::RecordServiceWaiting(data_, "no stored login for label \"testbox\""));
    } else {
      // Cleared on the other cases so the "waiting" case's record does not carry over into
      // "restarting" or later cases.
      svc::ClearServiceWaiting(data_);
    }
    Outcome r = Call(RunStatus, {"--storage", "file"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  service state:          " + c.state + "\n"));
  }
}

TEST_F(StatusCommandTest, TextReportOfAFreshMachine) {
  // A stamp that is a folder is no installation.
  ASSERT_TRUE(MakeDirs(data_ + "/browsers/chromium-1200/.quorvalent-sha256"));
  Outcome r = Call(RunStatus, {"--storage", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a login, PrintText skips the expiry lines, and the mirror revision is still printed.
  EXPECT_THAT(r.out, HasSubstr("  token present:          false\n"
                               "  browser installed:      false\n"
                               "  chromium mirror rev:    1200"));
  EXPECT_THAT(r.out, HasSubstr("  chromium mirror present:false\n"
                               "  last tunnel connect:    (never — no successful tunnel "
                               "connection recorded)\n"));
  // "token expires at" is printed only when a token is present.
  EXPECT_THAT(r.out, Not(HasSubstr("token expires at")));
  EXPECT_THAT(r.out, Not(HasSubstr("chromium mirror dir")));
}

// A file record exists, yet neither a keyring nor an unknown backend name opens any store. The
// backend then stays "unavailable" and no token is reported, because the file store is never
// consulted.
TEST_F(StatusCommandTest, UnopenableStoreIsUnavailableAndShowsNoToken) {
  Seed(UTC(2099, 1, 1, 0, 0, 0));
  // Points the session bus at a socket that does not exist, so the keyring cannot be reached.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_ + "/no-bus");
  for (const char* storage : {"keyring", "bogus"}) {
    Outcome r = Call(RunStatus, {"--storage", storage});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  token store backend:    unavailable\n"
                                 "  token label:            testbox\n"
                                 "  token present:          false\n"
                                 "  browser installed:"))
        << storage;
  }
}

// A parse error returns 2 through HandleParseError; a help request returns 0.
TEST_F(StatusCommandTest, FlagErrors) {
  EXPECT_EQ(Call(RunStatus, {"--jsn"}).status, 2);
  EXPECT_EQ(Call(RunStatus, {"-h"}).status, 0);
  EXPECT_EQ(Call(RunWebUI, {"--port", "x"}).status, 2);
  EXPECT_EQ(Call(RunWebUI, {"--help"}).status, 0);
}

// With no token file and no failure record, RunWebUI exits 3 and writes nothing to stdout.
TEST_F(StatusCommandTest, WebUIWithoutTokenFileMeansNoDaemon) {
  Outcome r = Call(RunWebUI, {"--print-only"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_EQ(r.err, "error: no running daemon — token file " + data_ +
                       "/webui-token not found\n\n"
                       "hint: start the daemon with `quorvalent-proxy service run` first.\n");
}

TEST_F(StatusCommandTest, WebUIUnusableTokenFile) {
  const std::string file = data_ + "/webui-token";
  ASSERT_TRUE(MakeDirs(data_));
  // Whitespace only: TrimSpace leaves an empty token, which is exit 1 rather than the "no daemon"
  // 3.
  ASSERT_TRUE(WriteFileAtomic(file, " \n\t\n"));
  Outcome empty = Call(RunWebUI, {"--print-only"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "error: token file " + file + " is empty\n");

  std::filesystem::remove(file);
  // A directory where the file should be makes the read fail with an error other than not-exist.
  // That takes the exit 1 branch and prints the redacted message.
  ASSERT_TRUE(MakeDirs(file));
  Outcome unreadable = Call(RunWebUI, {"--print-only"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err,
              testing::StartsWith("error: read token file " + file + ": read " + file + ": "));
}

// A running dashboard that hands out sign-in codes, with the token the
// token file holds.
class WebUICommandTest : public StatusCommandTest {
 protected:
  // A provider that returns empty values everywhere; these tests use only the proof and sign-in
  // endpoints.
  struct State : webui::StateProvider {
    std::optional<webui::SessionInfo> ActiveSession() override { return std::nullopt; }
    webui::AuthState Auth() override { return {}; }
    webui::ChromiumState Chromium() override { return {}; }
    int64_t ListenPort() override { return 0; }
    webui::TunnelState Tunnel() override { return {}; }
    webui::UpdateState UpdateCheck() override { return {}; }
  };

  // Starts a real dashboard server on its own thread and writes the matching token file.
  void SetUp() override {
    StatusCommandTest::SetUp();
    // Set only while the server is created. The test relies on the server taking its token from it
    // then, and the token file gets the same value so RunWebUI reads what the server holds.
    ScopedEnv fixed("QUORVALENT_WEBUI_TOKEN", kToken);
    webui::Options o;
    o.state = std::make_shared<State>();
    auto s = webui::Server::New(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The server runs until cancel_ is called; the context is captured by value so it outlives
    // SetUp's locals.
    runner_ = std::jthread([this, ctx = ctx] { (void)server_->Run(ctx); });
    ASSERT_TRUE(MakeDirs(data_));
    // The trailing newline is there for RunWebUI's TrimSpace to strip.
    ASSERT_TRUE(WriteFileAtomic(data_ + "/webui-token", std::string(kToken) + "\n"));
  }
  // Stops and joins the server before freeing it, and both before the base class removes the
  // directory tree.
  void TearDown() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    StatusCommandTest::TearDown();
  }

  // The port the server actually listens on; tests pass it with --port since RunWebUI defaults to
  // 9100.
  std::string Port() const { return std::to_string(server_->Port()); }

  // What the dashboard answers a browser that opens `url`: the status, and
  // the cookie it is given.
  std::pair<int, std::string> Open(const std::string& url) {
    // Redirects are not followed, so the status and Set-Cookie belong to the sign-in response
    // itself. A transport failure comes back as status 0 with the error text.
    httpclient::Request req;
    req.url = url;
    req.follow_redirects = false;
    auto res = httpclient::NewCurlClient()->Do(Context::Background(), req);
    if (!res) return {0, res.error().message()};
    return {res->status, res->Header("Set-Cookie")};
  }

  static constexpr char kToken[] = "cmd-test-token-0123456789abcdefghijklmnopq";
  std::unique_ptr<webui::Server> server_;
  CancelFunc cancel_;
  std::jthread runner_;
};

TEST_F(WebUICommandTest, ThePrintedAddressSignsInOnceAndHoldsNoToken) {
  Outcome printed = Call(RunWebUI, {"--print-only", "--port", Port()});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_THAT(printed.err, IsEmpty());
  // The quorvalent.localhost name means RunWebUI found ::1 held by this dashboard, so
  // name_reaches_ours stayed true.
  const std::string prefix = "http://quorvalent.localhost:" + Port() + "/signin?code=";
  ASSERT_THAT(printed.out, testing::StartsWith(prefix));
  EXPECT_THAT(printed.out, Not(HasSubstr(kToken)));
  // Drops the newline printf added.
  const std::string url = printed.out.substr(0, printed.out.size() - 1);

  auto [status, cookie] = Open(url);
  EXPECT_EQ(status, 200);
  // The browser's cookie is named for this dashboard's port and holds a
  // value of its own, never the token.
  EXPECT_THAT(cookie, testing::StartsWith("quorvalent_session_" + Port() + "="));
  EXPECT_THAT(cookie, Not(HasSubstr(kToken)));
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  // Host-only: under the dashboard's own name and no wider.
  EXPECT_THAT(cookie, Not(HasSubstr("Domain")));
  // Spent: a second browser (or whoever read the address) gets nothing.
  auto again = Open(url);
  // A second redemption of the same code is refused, and no cookie is set.
  EXPECT_EQ(again.first, 401);
  EXPECT_THAT(again.second, IsEmpty());
}

// First with no opener, then with a fake one that records what it was given.
TEST_F(WebUICommandTest, TheOpenerIsGivenACodeNeverTheToken) {
  // No opener on PATH: the address is given to copy by hand.
  Outcome no_opener = Call(RunWebUI, {"--port", Port()});
  // A failed opener is only a warning: exit 0. "opening" is already flushed to stdout, and the
  // full URL goes to stderr for copying.
  EXPECT_EQ(no_opener.status, 0);
  EXPECT_EQ(no_opener.out, "opening http://quorvalent.localhost:" + Port() + "\n");
  EXPECT_THAT(no_opener.err, testing::StartsWith("warning: failed to open browser: "));
  EXPECT_THAT(no_opener.err, HasSubstr("\ncopy this URL into your browser manually:\n"
                                       "http://quorvalent.localhost:" +
                                       Port() + "/signin?code="));
  EXPECT_THAT(no_opener.out + no_opener.err, Not(HasSubstr(kToken)));

  const std::string opened = home_ + "/opened";
  const std::string opener = home_ + "/bin/xdg-open";
  // The fake writes "argument count:first argument" to a temporary file and renames it. The result
  // file then appears complete, and the polling loop below never reads a half-written line.
  std::ofstream(opener) << "#!/bin/sh\necho \"$#:$1\" > '" << opened << ".tmp'\n/bin/mv '" << opened
                        << ".tmp' '" << opened << "'\n";
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  Outcome with_opener = Call(RunWebUI, {"--port", Port()});
  EXPECT_EQ(with_opener.status, 0);
  EXPECT_THAT(with_opener.err, IsEmpty());
  // The opener runs detached, so its output may appear after RunWebUI returns; this waits up to
  // five seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(opened); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto got = ReadFile(opened);
  ASSERT_TRUE(got);
  // One argument, which every user of the machine can read: a file only
  // this user can read, which sends the browser to the sign-in address.
  const std::string page = data_ + "/webui-signin.html";
  // "1:" shows xdg-open got exactly one argument, the file URL, and not the sign-in address.
  ASSERT_EQ(*got, "1:file://" + page + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto html = ReadFile(page);
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, Not(HasSubstr(kToken)));
  const std::string prefix = "http://quorvalent.localhost:" + Port() + "/signin?code=";
  const size_t at = html->find("url=" + prefix);
  ASSERT_NE(at, std::string::npos) << *html;
  // Takes the text after "url=" up to the closing quote of the refresh tag; 4 is the length of
  // "url=".
  const std::string signin = html->substr(at + 4, html->find('"', at) - at - 4);
  // The page's code works once and is refused on the second use.
  EXPECT_EQ(Open(signin).first, 200);
  EXPECT_EQ(Open(signin).first, 401);
}

TEST_F(WebUICommandTest, ADashboardThatIsNotThereOrNotOurs) {
  // Nothing listens on the port the command is told.
  cancel_();
  runner_.join();
  const std::string gone = Port();
  server_.reset();
  Outcome closed = Call(RunWebUI, {"--print-only", "--port", gone});
  EXPECT_EQ(closed.status, 1);
  EXPECT_THAT(closed.out, IsEmpty());
  EXPECT_THAT(closed.err, testing::StartsWith("error: no dashboard answers on port " + gone));

  // A dashboard of another service: the token file's token is refused.
  ScopedEnv other("QUORVALENT_WEBUI_TOKEN", "another-services-token-0123456789abcdefghij");
  webui::Options o;
  o.state = std::make_shared<State>();
  auto s = webui::Server::New(o);
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  runner_ = std::jthread([this, ctx = ctx] { (void)server_->Run(ctx); });
  Outcome refused = Call(RunWebUI, {"--print-only", "--port", Port()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: what listens on port " + Port() +
                             " is not this service's dashboard; nothing was sent to it\n\n"
                             "hint: a dashboard on another port needs --port.\n");
}

// Another user of the machine watches every process's command line and
// environment from the moment `webui` runs, and tries whatever sign-in
// code or file it sees: it learns a file's name only, cannot read that
// file, and so never signs in; the user's browser, reading the file, does.
TEST_F(WebUICommandTest, AnotherUserWatchingProcGetsNothingToSignInWith) {
  // Needs root for setpriv to switch the watcher to uid 65534. Without root the ASSERT fails the
  // test rather than skipping it.
  ASSERT_EQ(::geteuid(), 0u) << "watching as another user needs root to switch to it";
  const std::string watcher_js = R"JS(
const fs = require('fs'), http = require('http');
// Only what concerns this dashboard: other programs on a shared machine
// have sign-in addresses of their own.
const port = process.argv[1], dir = process.argv[2], seen = new Set();
function tryCode(code) {
  http.get({host: '127.0.0.1', port, path: '/signin?code=' + code}, (res) => {
    console.log('REDEEM ' + res.statusCode + ' ' + (res.headers['set-cookie'] || ''));
    res.resume();
  }).on('error', () => {});
}
function scan() {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid) || Number(pid) === process.pid) continue;
    for (const f of ['cmdline', 'environ']) {
      let text;
      try { text = fs.readFileSync('/proc/' + pid + '/' + f, 'latin1'); } catch (e) { continue; }
      for (const part of text.split('\0')) {
        const ours = part.includes(':' + port + '/') || part.startsWith('file://' + dir) ||
                     part.startsWith('QUORVALENT_WEBUI_TOKEN=');
        if (seen.has(part) || !ours) continue;
        seen.add(part);
        console.log('SAW ' + f + ' ' + part);
        const code = part.match(/code=([A-Za-z0-9_-]+)/);
        if (code) tryCode(code[1]);
        const file = part.match(/file:\/\/(\S+)/);
        if (file) {
          try { console.log('READ ' + fs.readFileSync(file[1], 'utf8')); }
          catch (e) { console.log('DENIED ' + e.code); }
        }
      }
    }
  }
  console.log('SCANNED');
  setTimeout(scan, 2);
}
scan();
)JS";
  // The watcher runs as uid 65534, scans every process's cmdline and environ, and prints SCANNED
  // after each pass. Waiting for the first SCANNED ensures it is already watching when RunWebUI
  // starts.
  testsupport::RunningProgram watcher(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/node",
       "-e", watcher_js, Port(), data_},
      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(watcher.WaitForOutput("SCANNED\n", std::chrono::seconds(10))) << watcher.Output();

  // The opener stays until the watcher has had its look at it.
  const std::string release = home_ + "/release";
  const std::string opener = home_ + "/bin/xdg-open";
  // The opener blocks until the release file exists, keeping its command line visible in /proc for
  // the watcher.
  std::ofstream(opener) << "#!/bin/sh\nwhile [ ! -e '" << release
                        << "' ]; do /bin/sleep 0.05; done\n";
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  Outcome r = Call(RunWebUI, {"--port", Port()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = data_ + "/webui-signin.html";
  // Waits until the watcher has seen the opener's argument and been denied the file. The release
  // is written before the ASSERT, so a failure does not leave the opener looping.
  const bool looked =
      watcher.WaitForOutput("SAW cmdline file://" + page + "\nDENIED ", std::chrono::seconds(20));
  std::ofstream(release) << "go\n";
  ASSERT_TRUE(looked) << watcher.Output();
  const std::string watched = watcher.Output();
  // EACCES comes from the sign-in page's 0600 mode in a 0700 directory, as WriteSignInPage sets
  // them.
  EXPECT_THAT(watched, HasSubstr("DENIED EACCES"));
  EXPECT_THAT(watched, Not(HasSubstr("READ ")));
  EXPECT_THAT(watched, Not(HasSubstr("REDEEM ")));
  EXPECT_THAT(watched, Not(HasSubstr(kToken)));

  auto html = ReadFile(page);
  ASSERT_TRUE(html);
  const size_t at = html->find("url=http://");
  ASSERT_NE(at, std::string::npos) << *html;
  // The same page still signs the real user in, since the watcher never redeemed its code.
  EXPECT_EQ(Open(html->substr(at + 4, html->find('"', at) - at - 4)).first, 200);
}

// Another account's relay on an address the browser uses for the
// dashboard's name (::1, which browsers try first) would see the sign-in
// and every page after it, relaying all to the dashboard so that the proof
// passes. The dashboard holds ::1 itself, so such a relay cannot start;
// against a dashboard told to listen on 127.0.0.1 alone, `webui` finds the
// relay's owner and sends nobody anything, and with ::1 free it sends the
// browser to the address the dashboard holds.
TEST_F(WebUICommandTest, AnotherAccountOnAnAddressOfTheNameGetsNothing) {
  // Needs root for setpriv to run the relay as uid 65534.
  ASSERT_EQ(::geteuid(), 0u) << "relaying as another user needs root to switch to it";
  const std::string relay_js = R"JS(
const net = require('net');
const [listen, target] = process.argv.slice(1).map(Number);
const s = net.createServer((c) => {
  c.on('data', (d) => console.log('GOT ' + JSON.stringify(String(d))));
  const u = net.connect(target, '127.0.0.1');
  c.pipe(u);
  u.pipe(c);
  u.on('error', () => c.destroy());
  c.on('error', () => u.destroy());
});
s.on('error', (e) => console.log('REFUSED ' + e.code));
s.listen(listen, '::1', () => console.log('RELAYING UID ' + process.getuid()));
)JS";
  auto relay = [&](int listen, int target) {
    return std::make_unique<testsupport::RunningProgram>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "/usr/bin/node", "-e", relay_js,
                                 std::to_string(listen), std::to_string(target)},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
  };

  // The dashboard as the service runs it holds ::1 on its port.
  {
    // The default server already holds ::1 on its port, so the relay's listen fails with
    // EADDRINUSE.
    auto r = relay(server_->Port(), server_->Port());
    ASSERT_TRUE(r->WaitForOutput("REFUSED ", std::chrono::seconds(10))) << r->Output();
    EXPECT_THAT(r->Output(), HasSubstr("REFUSED EADDRINUSE"));
  }

  ScopedEnv fixed("QUORVALENT_WEBUI_TOKEN", kToken);
  webui::Options o;
  o.state = std::make_shared<State>();
  o.bind_host = "127.0.0.1";
  auto only4 = webui::Server::New(o);
  ASSERT_TRUE(only4) << only4.error().message();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread serving([&, ctx = ctx] { IgnoreError((*only4)->Run(ctx)); });
  const std::string port = std::to_string((*only4)->Port());

  // Nobody on ::1: the browser goes to the address the dashboard holds.
  Outcome free = Call(RunWebUI, {"--print-only", "--port", port});
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_THAT(free.out, HasSubstr("http://127.0.0.1:" + port + "/signin?code="));
  EXPECT_THAT(free.out, Not(HasSubstr("quorvalent.localhost")));

  // Now uid 65534 holds ::1 on the dashboard's port. ListenerOwner reports that uid, which differs
  // from geteuid, so RunWebUI stops before any request in both modes.
  auto r = relay((*only4)->Port(), (*only4)->Port());
  ASSERT_TRUE(r->WaitForOutput("RELAYING UID 65534\n", std::chrono::seconds(10))) << r->Output();
  for (const bool print_only : {true, false}) {
    SCOPED_TRACE(print_only ? "--print-only" : "opening the browser");
    std::vector<std::string> args{"--port", port};
    if (print_only) args.insert(args.begin(), "--print-only");
    Outcome held = Call(RunWebUI, args);
    EXPECT_EQ(held.status, 1);
    EXPECT_THAT(held.err, HasSubstr("another account (uid 65534) listens on [::1]:" + port));
    EXPECT_THAT(held.err, HasSubstr("nothing was sent to it"));
    EXPECT_THAT(held.out, IsEmpty());
  }
  // The stop comes before WriteSignInPage, so no page is left behind.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/webui-signin.html"));
  // A connection made now reaches the relay, so its silence so far is the
  // relay's own and not a log that lags.
  EXPECT_EQ(Open("http://[::1]:" + port + "/healthz").first, 200);
  ASSERT_TRUE(r->WaitForOutput("GOT ", std::chrono::seconds(10))) << r->Output();
  std::istringstream lines(r->Output());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("GOT ")) EXPECT_THAT(line, HasSubstr("GET /healthz ")) << line;
    EXPECT_THAT(line, Not(HasSubstr(kToken)));
  }
  cancel();
}

// Whatever holds the port (another user's server, a metrics exporter) is
// asked to prove it knows the token, and is never sent the token itself:
// neither a listener that answers anything nor one that relays the
// question to the real dashboard on another port.
TEST_F(WebUICommandTest, ASquatterOnThePortIsNeverSentTheToken) {
  // The proof check runs against two kinds of squatter on the given port.
  struct Case {
    const char* name;
    bool relay;  // forwards every request to the real dashboard
  };
  for (const Case c : {Case{"answers 200 to anything", false}, Case{"relays", true}}) {
    SCOPED_TRACE(c.name);
    auto squatter = pageserver::Server::Start();
    ASSERT_TRUE(squatter) << squatter.error().message();
    // The plain squatter answers every request with a made-up proof and code. The relaying one
    // forwards method, path, headers except host and content-length, and body to the real
    // dashboard. The test expects that relayed proof to fail too, since RunWebUI checks it against
    // the port it was given.
    auto answer = [&](const pageserver::Request& r) {
      pageserver::Reply res;
      res.content_type = "application/json";
      if (!c.relay) {
        res.body = R"({"proof":"0000","code":"squatters-code"})";
        return res;
      }
      httpclient::Request fwd;
      fwd.method = r.method;
      fwd.url = "http://127.0.0.1:" + Port() + r.target;
      for (const auto& [k, v] : r.headers) {
        if (k != "host" && k != "content-length") fwd.headers.emplace_back(k, v);
      }
      fwd.body = r.body;
      auto got = httpclient::NewCurlClient()->Do(Context::Background(), fwd);
      if (got) {
        res.status = got->status;
        res.body = got->body;
      }
      return res;
    };
    (*squatter)->Handle("/proof", answer);
    (*squatter)->Handle("/signin/code", answer);
    const std::string port = std::to_string((*squatter)->port());
    Outcome r = Call(RunWebUI, {"--print-only", "--port", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("is not this service's dashboard; nothing was sent to it"));
    EXPECT_THAT(r.out, IsEmpty());
    const std::vector<pageserver::Request> seen = (*squatter)->Requests();
    // Only the proof question arrived. RunWebUI stopped before /signin/code, the one request that
    // carries the token header.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].target, testing::StartsWith("/proof?nonce="));
    // Method, target, body and every header are gathered so the token is checked for anywhere in
    // the request.
    std::string all = seen[0].method + " " + seen[0].target + "\n" + seen[0].body;
    for (const auto& [k, v] : seen[0].headers) all += k + ": " + v + "\n";
    EXPECT_THAT(all, Not(HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace qv::entry
