/*
 * Tests the bridge between the proxy's internals and the web dashboard. ConcreteState is checked
 * as it reads login, tunnel freshness, the browser marker, the running session and the update
 * result. HistoryLister, KnowledgeActionsLister, ConfigEditor and DiagSource are checked as they
 * read or write stored data. MultiSink and BrokerSink are checked as they spread session events.
 * StartWebUI is checked as it ties its token file to the listener's lifetime. Tests that touch
 * disk work in a fresh TempDir used as the data directory, and FakeClock pins "now" wherever
 * freshness or timestamps are compared.
 */
#include "proxy/internal/svc/bridge.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/browserinstall/browserinstall.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/historysink/sink.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/internal/svc/test_support.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::svc {
namespace {

using svc::testing::CaptureLogger;
using svc::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ScopedEnv;

using namespace std::chrono_literals;

// A fixed instant used as "now" throughout, so stored timestamps and freshness checks compare
// against a known value rather than the real clock.
const SystemTime kNow = SystemTime{} + std::chrono::seconds(1'780'000'000);

// std::ofstream reports nothing if the file cannot be opened, so a bad path silently leaves no
// file; callers rely on later reads to notice.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A token store that holds one login in memory.
class MemoryTokenStore : public tokenstore::TokenStore {
 public:
  std::string Backend() const override { return "memory"; }
  // erase returns how many entries went, so a missing label yields kErrNoEntry instead of success.
  Status Delete(std::string_view label) override {
    return records_.erase(std::string(label)) ? Ok() : Err(tokenstore::kErrNoEntry);
  }
  // Labels come out in the map's sorted key order, which keeps listings deterministic.
  Result<std::vector<std::string>> List() override {
    std::vector<std::string> out;
    for (const auto& [k, v] : records_) out.push_back(k);
    return out;
  }
  // An unknown label yields kErrNoEntry, matching Delete, so callers see one error for "no such
  // login".
  Result<tokenstore::Record> Load(std::string_view label) override {
    auto it = records_.find(std::string(label));
    if (it == records_.end()) return Err(tokenstore::kErrNoEntry);
    return it->second;
  }
  // Saving under an existing label replaces its record; this store never fails a save.
  Status Save(std::string_view label, const tokenstore::Record& r) override {
    records_[std::string(label)] = r;
    return Ok();
  }

 private:
  // Keyed by label; held in memory only, so every test starts with an empty store.
  std::map<std::string, tokenstore::Record> records_;
};

// ---- ConcreteState ---------------------------------------------------------------

TEST(ConcreteStateTest, StaticBearerShowsNoLogin) {
  TempDir dir;
  // Arguments are the auth manager, listen port, session manager, update holder and data
  // directory; a null manager puts the state in static-bearer mode.
  ConcreteState st(nullptr, 9100, nullptr, nullptr, dir.path());
  webui::AuthState a = st.Auth();
  EXPECT_FALSE(a.logged_in);
  EXPECT_TRUE(a.static_bearer);
  EXPECT_EQ(a.label, "");
  EXPECT_TRUE(a.scopes.empty());
  EXPECT_EQ(a.expires_at, SystemTime{});
  // With no session manager there is nothing to ask, so no session is reported.
  EXPECT_FALSE(st.ActiveSession().has_value());
  EXPECT_EQ(st.ListenPort(), 9100);
}

TEST(ConcreteStateTest, AuthCopiesTheManagersLogin) {
  TempDir dir;
  auto store = std::make_shared<MemoryTokenStore>();
  tokenstore::Record rec;
  rec.tokens.access_token = "at";
  rec.tokens.expires_at = kNow + 1h;
  rec.tokens.scopes = std::vector<std::string>{"agent:read", "tunnel"};
  ASSERT_TRUE(store->Save("box-1", rec));
  // The manager is bound to label box-1, whose record was saved just above; Auth's label, scopes
  // and expiry below all come from that record.
  auto mgr = authmanager::NewManager(auth::NewClient("http://127.0.0.1:1"), store, "box-1");
  ASSERT_TRUE(mgr) << mgr.error().message();

  ConcreteState st(*mgr, 9100, nullptr, nullptr, dir.path());
  webui::AuthState a = st.Auth();
  EXPECT_TRUE(a.logged_in);
  EXPECT_EQ(a.label, "box-1");
  EXPECT_EQ(a.scopes, (std::vector<std::string>{"agent:read", "tunnel"}));
  EXPECT_EQ(a.expires_at, kNow + 1h);
}

// The cutoff lies between 10 and 31 seconds of age: 10s is still connected, 31s is not, and no
// state file at all means never connected.
TEST(ConcreteStateTest, TunnelIsConnectedOnlyWhileTheLastConnectionIsFresh) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;  // nullopt: no state file
    bool connected;
  };
  const Case cases[] = {
      {"ten seconds ago", 10s, true},
      {"thirty-one seconds ago", 31s, false},
      {"never", std::nullopt, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Points the data-directory variable at the temp dir so RecordTunnelConnect writes where
    // ConcreteState reads; the old value returns when the loop body ends.
    ScopedEnv data("QUORVALENT_DATA_DIR", dir.path());
    if (c.age) {
      ASSERT_TRUE(runtimestate::RecordTunnelConnect(kNow - *c.age));
    }
    FakeClock clock(kNow);
    // With the clock at kNow the age is exact, e.g. the 31s case stores kNow - 31s and Tunnel
    // reports it back but not connected.
    ConcreteState st(nullptr, 0, nullptr, nullptr, dir.path(), clock);
    webui::TunnelState t = st.Tunnel();
    EXPECT_EQ(t.connected, c.connected) << c.name;
    // With no state file the last connection is the zero SystemTime, not kNow.
    EXPECT_EQ(t.last_connect_at, c.age ? kNow - *c.age : SystemTime{}) << c.name;
  }
}

TEST(ConcreteStateTest, WithATunnelLinkOnlyALiveConnectionCounts) {
  // The state file says the tunnel connected moments ago, but the client the
  // link names has no connection: the dashboard must not call it up. The
  // last connection still comes from the file.
  TempDir dir;
  ScopedEnv data("QUORVALENT_DATA_DIR", dir.path());
  ASSERT_TRUE(runtimestate::RecordTunnelConnect(kNow - 1s));
  FakeClock clock(kNow);
  ConcreteState st(nullptr, 0, nullptr, nullptr, dir.path(), clock);
  // Once a link is in use, connected depends on the linked client, while last_connect_at keeps
  // coming from the state file.
  auto link = std::make_shared<TunnelLink>();
  st.UseTunnelLink(link);
  EXPECT_FALSE(st.Tunnel().connected) << "no client yet";

  tunnel::Config cfg;
  // A client is built but never started, so it holds no connection even though its settings are
  // complete.
  cfg.broker_url = "ws://127.0.0.1:1/proxy/connect";
  cfg.session_id = "agent-box";
  cfg.token_source = [](const Context&) -> Result<std::string> { return std::string("bearer"); };
  cfg.dispatcher = tunnel::DispatcherFromFunc(
      [](const Context&, std::string_view) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
      });
  auto client = tunnel::NewClient(std::move(cfg));
  ASSERT_TRUE(client) << client.error().message();
  // The link takes shared ownership of the client; Tunnel now sees a client, yet it still reports
  // not connected.
  link->Set(std::shared_ptr<tunnel::Client>(std::move(*client)));
  webui::TunnelState t = st.Tunnel();
  EXPECT_FALSE(t.connected);
  EXPECT_EQ(t.last_connect_at, kNow - 1s);
}

// Only a JSON object whose installed field is true counts; a missing file, a non-object, broken
// JSON and installed=false all read as absent, and version stays empty in every case.
TEST(ConcreteStateTest, BrowserIsPresentOnlyWhenTheMarkerSaysInstalled) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nullopt: no file
    bool present;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"not an object", "[true]", false},
      {"garbage", "{installed", false},
      {"says not installed", R"({"installed": false, "proxy_version": "1"})", false},
      {"installed",
       R"({"installed": true, "proxy_version": "1", "installed_at": "2026-01-02T03:04:05Z"})",
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // browserinstall::Path names the marker's place under the data directory, the same place
    // Chromium reads.
    if (c.marker) WriteText(browserinstall::Path(dir.path()), *c.marker);
    ConcreteState st(nullptr, 0, nullptr, nullptr, dir.path());
    webui::ChromiumState b = st.Chromium();
    EXPECT_EQ(b.present, c.present) << c.name;
    EXPECT_EQ(b.version, "") << c.name;
  }
}

TEST(ConcreteStateTest, ActiveSessionCarriesTheAnnouncementTime) {
  TempDir dir;
  auto sessions = std::make_shared<session::Manager>();
  FakeClock clock(kNow);
  ConcreteState st(nullptr, 0, sessions, nullptr, dir.path(), clock);
  // The session is registered after the state is built, so ActiveSession must ask the manager on
  // each call rather than at construction.
  sessions->RegisterSession({.session_id = "s1", .project_id = "p1", .started_at = kNow - 5min});
  auto info = st.ActiveSession();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->session_id, "s1");
  EXPECT_EQ(info->project_id, "p1");
  // The start stays put while time passes: the page shows when the session
  // began, not when it was last looked at.
  clock.Advance(1min);
  EXPECT_EQ(st.ActiveSession()->started_at, kNow - 5min);
}

// ---- The update check --------------------------------------------------------------

TEST(UpdateCheckTest, OnlyANewerVersionIsStoredAndAnnounced) {
  using CheckResult = qv::Result<std::optional<updatecheck::Result>>;
  struct Case {
    const char* name;
    CheckResult result;
    bool checked;
    const char* logged;  // the message expected in the log, or ""
  };
  // Three outcomes: an error leaves the state unchecked and logs at debug, an empty optional
  // leaves it unchecked and logs nothing, and a result is stored as behind, latest 2.0.0 and
  // current 1.0.0 and logged at info.
  const Case cases[] = {
      {"fails", std::unexpected(Error("updatecheck: unexpected HTTP status")), false,
       "svc: update check skipped"},
      {"nothing newer", std::optional<updatecheck::Result>{}, false, ""},
      {"newer", std::optional<updatecheck::Result>{{true, "2.0.0", "1.0.0"}}, true,
       "svc: a newer quorvalent-proxy version is available"},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<CaptureLogger>();
    std::string seen_version;
    // The injected checker replaces the network call; it records the version it was asked about
    // and returns the case's outcome.
    auto task = StartUpdateCheck(Context::Background(), "1.0.0", log,
                                 [&](const Context&, std::string_view v) {
                                   seen_version = v;
                                   return c.result;
                                 });
    // Waiting for the task first ensures its outcome is in the holder before ConcreteState reads
    // it.
    task->Wait();
    EXPECT_EQ(seen_version, "1.0.0") << c.name;
    TempDir dir;
    // The task's holder goes in as the update source, the fourth constructor argument.
    ConcreteState st(nullptr, 0, nullptr, task->holder(), dir.path());
    webui::UpdateState u = st.UpdateCheck();
    EXPECT_EQ(u.checked, c.checked) << c.name;
    EXPECT_EQ(u.behind, c.checked) << c.name;
    EXPECT_EQ(u.latest, c.checked ? "2.0.0" : "") << c.name;
    EXPECT_EQ(u.current, c.checked ? "1.0.0" : "") << c.name;
    // An empty expected message means the log must hold no lines at all, not just lack a
    // particular one.
    if (*c.logged == '\0') {
      EXPECT_TRUE(log->Lines().empty()) << c.name;
      continue;
    }
    auto line = log->Find(c.logged);
    ASSERT_TRUE(line.has_value()) << c.name;
    if (c.checked) {
      EXPECT_EQ(line->level, LogLevel::kInfo);
      EXPECT_EQ(line->Attr("current"), "1.0.0");
      EXPECT_EQ(line->Attr("latest"), "2.0.0");
      EXPECT_TRUE(line->Attr("see").has_value());
    } else {
      EXPECT_EQ(line->level, LogLevel::kDebug);
      EXPECT_EQ(line->Attr("err"), "updatecheck: unexpected HTTP status");
    }
  }
}

// ---- History ------------------------------------------------------------------------

TEST(HistoryListerTest, CopiesRowsAndPassesErrorsThrough) {
  TempDir dir;
  auto store = sessionhistory::Store::Open(dir.Join("sessions.db"));
  ASSERT_TRUE(store) << store.error().message();
  // The session row must exist before observations can be counted against it.
  ASSERT_TRUE((*store)->RecordStart("s1", "p1", kNow));
  // A click with a box, click point, viewport and both URLs, so every copied field can be checked.
  sessionhistory::Observation with_box{.session_id = "s1",
                                       .ts = kNow + 1s,
                                       .tool = "chrome.click",
                                       .selector = "aria-ref=e1",
                                       .outcome = "success",
                                       .box = sessionhistory::ObservationBox{1, 2, 30, 40},
                                       .click_x = 16,
                                       .click_y = 22,
                                       .viewport_width = 800,
                                       .viewport_height = 600,
                                       .url_before = "http://a/",
                                       .url_after = "http://a/next"};
  // A failure without a box, to check that an absent box stays absent after copying.
  sessionhistory::Observation failed{.session_id = "s1",
                                     .ts = kNow + 2s,
                                     .tool = "chrome.type",
                                     .selector = "#q",
                                     .outcome = "failure",
                                     .failure_class = "stale_ref"};
  ASSERT_TRUE((*store)->RecordObservation(with_box));
  ASSERT_TRUE((*store)->RecordObservation(failed));

  HistoryLister lister(*store);
  auto recent = lister.ListRecent(10);
  ASSERT_TRUE(recent) << recent.error().message();
  // Both observations fold into one session row: one entry whose interactions_observed is 2.
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].id, "s1");
  EXPECT_EQ((*recent)[0].project_id, "p1");
  EXPECT_EQ((*recent)[0].started_at, kNow);
  EXPECT_FALSE((*recent)[0].ended_at.has_value());
  EXPECT_EQ((*recent)[0].interactions_observed, 2);

  auto obs = lister.ListObservations("s1", 10);
  ASSERT_TRUE(obs) << obs.error().message();
  ASSERT_EQ(obs->size(), 2u);
  // Observations come back newest first, so the failure at kNow + 2s is index 0 and the click at
  // kNow + 1s is index 1.
  const webui::ObservationRow& newest = (*obs)[0];
  EXPECT_EQ(newest.tool, "chrome.type");
  EXPECT_EQ(newest.failure_class, "stale_ref");
  EXPECT_FALSE(newest.box.has_value());
  const webui::ObservationRow& older = (*obs)[1];
  ASSERT_TRUE(older.box.has_value());
  EXPECT_EQ(older.box->width, 30);
  EXPECT_EQ(older.box->height, 40);
  EXPECT_EQ(older.click_x, 16);
  EXPECT_EQ(older.viewport_height, 600);
  EXPECT_EQ(older.url_after, "http://a/next");

  // After the store closes, the lister passes the store's kErrClosed through unchanged from both
  // methods.
  ASSERT_TRUE((*store)->Close());
  auto closed = lister.ListRecent(10);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), sessionhistory::kErrClosed));
  EXPECT_FALSE(lister.ListObservations("s1", 10));
}

// ---- Settings ---------------------------------------------------------------------

class ConfigEditorTest : public ::testing::Test {
 protected:
  // The log level is process-wide, so each test starts from info and TearDown puts info back, so
  // one test's change cannot leak into the next.
  void SetUp() override { ASSERT_TRUE(logging::SetLevel("info")); }
  void TearDown() override { (void)logging::SetLevel("info"); }

  TempDir dir_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  // Members initialize in declaration order, so dir_ and log_ already exist when editor_ is built
  // from them.
  ConfigEditor editor_{dir_.path(), log_};
};

TEST_F(ConfigEditorTest, LoadViewFallsBackOnlyWhenTheFileIsBroken) {
  // No file: the built-in defaults, and nothing to warn about.
  webui::WebUIConfigView v = editor_.LoadView();
  EXPECT_EQ(v.port, 9100);
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.log_level, "info");
  EXPECT_TRUE(v.headless);
  EXPECT_FALSE(log_->Find("config load failed, returning defaults"));

  // A readable file overrides the defaults field by field.
  WriteText(config::Path(dir_.path()), "webui:\n  port: 9200\n  enabled: false\nheadless: false\n");
  v = editor_.LoadView();
  EXPECT_EQ(v.port, 9200);
  EXPECT_FALSE(v.enabled);
  EXPECT_FALSE(v.headless);

  // Broken YAML makes LoadView fall back to defaults and warn.
  WriteText(config::Path(dir_.path()), "webui: [unclosed\n");
  // Raising the level to warn proves log_level reports the level in force; the warning is still
  // emitted at that level.
  ASSERT_TRUE(logging::SetLevel("warn"));
  v = editor_.LoadView();
  EXPECT_EQ(v.port, 9100);
  EXPECT_TRUE(v.enabled);
  EXPECT_TRUE(v.headless);
  EXPECT_EQ(v.log_level, "warn");  // the level in force, not the default
  auto warned = log_->Find("config load failed, returning defaults");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, LogLevel::kWarn);
  EXPECT_TRUE(warned->Attr("err").has_value());
}

// The file sets policy modes that the view does not carry; SaveView must keep them while rewriting
// the view's fields.
TEST_F(ConfigEditorTest, SaveViewKeepsPolicyModesAndAppliesTheLevel) {
  WriteText(config::Path(dir_.path()),
            "nav_scope_mode: enforce\nguardrail_mode: warn\nlog_level: info\n");
  ASSERT_TRUE(
      editor_.SaveView({.port = 9300, .enabled = false, .log_level = "debug", .headless = false}));
  auto saved = config::Load(dir_.path());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->webui.port, 9300);
  EXPECT_FALSE(saved->webui.enabled);
  EXPECT_EQ(saved->log_level, "debug");
  EXPECT_FALSE(saved->headless);
  EXPECT_EQ(saved->nav_scope_mode, "enforce");
  EXPECT_EQ(saved->guardrail_mode, "warn");
  // Saving also applies the new level to the running logger, not only to the file.
  EXPECT_EQ(logging::LogLevel(), "debug");
  auto line = log_->Find("config saved via webui");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->Attr("port"), "9300");
  EXPECT_EQ(line->Attr("enabled"), "false");
  EXPECT_EQ(line->Attr("log_level"), "debug");
}

TEST_F(ConfigEditorTest, SaveViewReturnsTheValidationMessageUnchanged) {
  config::Config bad;
  bad.log_level = "loud";
  // Validating a config with the same bad level yields the message SaveView is expected to return
  // word for word.
  auto expected = bad.Validate();
  ASSERT_FALSE(expected);

  auto s = editor_.SaveView({.port = 9100, .enabled = true, .log_level = "loud", .headless = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), expected.error().message());
  // A rejected save writes no file, leaves the level alone and logs no save line.
  EXPECT_FALSE(PathExists(config::Path(dir_.path())));
  EXPECT_EQ(logging::LogLevel(), "info");
  EXPECT_FALSE(log_->Find("config saved via webui"));
}

// When the existing file cannot be parsed there are no modes to keep, so the saved file gets the
// default modes: warn for navigation scope and enforce for guardrails.
TEST_F(ConfigEditorTest, SaveViewWithoutAReadableFileUsesDefaultModes) {
  WriteText(config::Path(dir_.path()), "::: not yaml [");
  ASSERT_TRUE(
      editor_.SaveView({.port = 9100, .enabled = true, .log_level = "info", .headless = true}));
  auto saved = config::Load(dir_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->nav_scope_mode, "warn");
  EXPECT_EQ(saved->guardrail_mode, "enforce");
}

// ---- Diagnostics -------------------------------------------------------------------

TEST(DiagSourceTest, MissingFilesGiveTheirPlaceholders) {
  TempDir dir;
  // Arguments are the data directory, a null source and the version string shown on the first
  // Versions line.
  DiagSource diag(dir.path(), nullptr, "1.2.3");
  // A missing state file reads as an empty JSON object and a missing config as a comment line, so
  // the page always has text to show.
  EXPECT_EQ(diag.State(), "{}");
  EXPECT_EQ(diag.ConfigYAML(), "# config.yaml missing — defaults in use\n");

  // Once the files exist, their contents are returned exactly as written.
  WriteText(dir.Join("state.json"), "{\"schema_version\": 1}");
  WriteText(config::Path(dir.path()), "log_level: debug\n");
  EXPECT_EQ(diag.State(), "{\"schema_version\": 1}");
  EXPECT_EQ(diag.ConfigYAML(), "log_level: debug\n");
}

TEST(DiagSourceTest, VersionsListsProgramCompilerBrowserAndSystem) {
  TempDir dir;
  DiagSource diag(dir.path(), nullptr, "1.2.3");
  // Splits Versions on newlines; the text must end in one, so "a\nb\n" gives ["a", "b"] with no
  // empty last element.
  auto lines = [&] {
    std::vector<std::string> out;
    std::string text = diag.Versions();
    EXPECT_TRUE(text.ends_with("\n"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  };

  auto without = lines();
  ASSERT_EQ(without.size(), 4u);
  EXPECT_EQ(without[0], "proxy:    1.2.3");
  EXPECT_THAT(without[1], StartsWith("compiler: "));
  EXPECT_EQ(without[2], "browser:  not installed (run: quorvalent-proxy install)");
  EXPECT_EQ(without[3], "os:       linux/amd64");

  // A marker saying installed=false still reads as not installed, like a missing marker.
  ASSERT_TRUE(browserinstall::Write(dir.path(), false, "0.9", kNow));
  EXPECT_EQ(lines()[2], "browser:  not installed (run: quorvalent-proxy install)");

  ASSERT_TRUE(browserinstall::Write(dir.path(), true, "0.9", kNow));
  // An installed marker shows its time in RFC 3339 and the proxy version that wrote it.
  EXPECT_EQ(lines()[2], "browser:  installed " + FormatRFC3339(kNow) + " (by proxy 0.9)");
}

// ---- Click path ------------------------------------------------------------------------

// Each session's click path is its own: an older session of the project, a
// session of another project and the running one each list what was
// recorded under their id, read from the project's file while the store of
// the running session still holds it open.
TEST(KnowledgeActionsListerTest, EachSessionListsItsOwnActions) {
  TempDir dir;
  Context ctx = Context::Background();
  auto history = sessionhistory::Store::Open(dir.Join("sessions.db"));
  ASSERT_TRUE(history);
  auto sessions = std::make_shared<session::Manager>();
  // The lister is given the data directory, the history store and the session registry, which it
  // uses to find a session's project.
  KnowledgeActionsLister lister(dir.path(), *history, sessions);

  // One store per session start, as the service opens them.
  auto record = [&](const std::string& project, const std::string& sid,
                    std::vector<std::string> types) {
    auto store = knowledge::Open(dir.path(), project, sid, "", nullptr);
    EXPECT_TRUE(store) << store.error().message();
    for (const auto& t : types) {
      EXPECT_TRUE(
          (*store)->RecordAction(ctx, {.action_type = t,
                                       .expected_result = sid + " expects",
                                       .click_x = 5,
                                       .click_y = 6,
                                       .element_bbox = R"({"x":1,"y":2,"width":30,"height":10})",
                                       .viewport_width = 800,
                                       .viewport_height = 600}));
    }
    return *store;
  };
  ASSERT_TRUE((*history)->RecordStart("old", "p1", SystemTime(std::chrono::seconds(100))));
  ASSERT_TRUE((*history)->RecordStart("other", "p2", SystemTime(std::chrono::seconds(200))));
  ASSERT_TRUE((*history)->RecordStart("now", "p1", SystemTime(std::chrono::seconds(300))));
  // The two earlier sessions are closed, while the running one stays open to show that listing
  // works while its file is held.
  ASSERT_TRUE(record("p1", "old", {"click", "type"})->Close());
  ASSERT_TRUE(record("p2", "other", {"hover"})->Close());
  auto running = record("p1", "now", {"select"});
  // The running session's registry entry is enough without a history row.
  sessions->RegisterSession({.session_id = "live-only", .project_id = "p2"});

  // Types are listed newest first: old recorded click then type, so it lists type, click.
  struct Case {
    std::string session;
    bool available;
    std::vector<std::string> types;  // newest first
  } cases[] = {
      {"old", true, {"type", "click"}},
      {"other", true, {"hover"}},
      {"now", true, {"select"}},
      // Known project, but its file never had this session.
      {"live-only", false, {}},
      // Neither history nor registry knows it.
      {"nobody", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // 200 caps the rows returned; every case here has far fewer.
    auto listed = lister.ListRenderableActions(ctx, c.session, 200);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->available, c.available);
    std::vector<std::string> types;
    for (const auto& r : listed->rows) {
      types.push_back(r.action_type);
      EXPECT_EQ(r.expected_result, c.session + " expects");
    }
    EXPECT_EQ(types, c.types);
  }
  auto old = lister.ListRenderableActions(ctx, "old", 200);
  ASSERT_TRUE(old);
  // Newest first puts the earlier click at index 1; its point, box and viewport come from the
  // recorded action and its JSON box string.
  const webui::KnowledgeActionRow& click = old->rows[1];
  EXPECT_TRUE(click.has_click_point);
  EXPECT_EQ(click.click_y, 6);
  ASSERT_TRUE(click.box.has_value());
  EXPECT_EQ(click.box->width, 30);
  EXPECT_EQ(click.viewport_width, 800);
  // Closing the running session's store last releases the file it kept open throughout.
  ASSERT_TRUE(running->Close());
}

// ---- Sinks ---------------------------------------------------------------------------------

// Records the screenshots it is given.
class ShotRecorder : public mcp::SessionEventSink {
 public:
  void PublishAction(const std::string&, const mcp::ActionEvent&) override {}
  void PublishGuardrailEvent(const std::string&, const mcp::GuardrailEvent&) override {}
  void PublishInteractionFailure(const std::string&, const mcp::InteractionFailureEvent&) override {
  }
  void PublishInteractionObserved(const std::string&,
                                  const mcp::InteractionObservedEvent&) override {}
  void PublishNavScopeEvent(const std::string&, const mcp::NavScopeEvent&) override {}
  void PublishPage(const std::string&, const mcp::PageEvent&) override {}
  void PublishScreenshot(const std::string& session_id, std::string image,
                         const std::string& content_type) override {
    // The three arguments are joined with "|", so one string comparison checks all of them.
    shots.push_back(session_id + "|" + image + "|" + content_type);
  }
  void PublishSessionEnd(const std::string&, SystemTime, int64_t, int64_t) override {}
  void PublishSessionStart(const std::string&, const std::string&, SystemTime) override {}

  std::vector<std::string> shots;
};

TEST(MultiSinkTest, EveryMemberGetsTheWholeScreenshot) {
  auto a = std::make_shared<ShotRecorder>();
  auto b = std::make_shared<ShotRecorder>();
  auto c = std::make_shared<ShotRecorder>();
  // MultiSink passes each event on to every member it holds.
  MultiSink sink({a, b, c});
  sink.PublishScreenshot("s", "PNGDATA", "image/png");
  for (const auto& r : {a, b, c}) {
    EXPECT_EQ(r->shots, std::vector<std::string>{"s|PNGDATA|image/png"});
  }
}

// Frames queued for a viewer of `session_id` after one flush.
std::vector<std::string> FlushedFrames(webui::Broker& broker,
                                       const std::shared_ptr<webui::Subscription>& sub) {
  // Flush moves the broker's pending frames into the subscription; TryPop then drains them without
  // blocking.
  broker.Flush();
  std::vector<std::string> out;
  while (auto f = sub->Frames().TryPop()) out.push_back(*f);
  return out;
}

TEST(MultiSinkTest, InteractionsReachHistoryButNeverTheLiveView) {
  TempDir dir;
  auto history = sessionhistory::Store::Open(dir.Join("sessions.db"));
  ASSERT_TRUE(history) << history.error().message();
  // A zero tick means frames move only on explicit Flush calls, which keeps the test in step.
  auto broker = webui::NewBroker({.tick = 0ms});
  auto history_sink = std::make_shared<historysink::Sink>(*history);
  MultiSink sink({std::make_shared<BrokerSink>(broker), history_sink});

  sink.PublishSessionStart("s1", "p1", kNow);
  auto sub = broker->Subscribe("s1");
  // Drains whatever Subscribe queued, then flushes once more, so later checks see only frames
  // caused by later events.
  while (sub->Frames().TryPop()) {
  }
  (void)FlushedFrames(*broker, sub);

  // Failure and observation events are meant for history only.
  sink.PublishInteractionFailure(
      "s1", {.tool = "chrome.click", .selector = "#x", .failure_class = "stale_ref", .ts = kNow});
  sink.PublishInteractionObserved("s1", {.tool = "chrome.click",
                                         .selector = "#x",
                                         .outcome = "failure",
                                         .failure_class = "stale_ref",
                                         .ts = kNow});
  EXPECT_TRUE(FlushedFrames(*broker, sub).empty());

  // The history sink writes asynchronously; Sync waits up to 10s so the row's counters are current
  // before they are read.
  ASSERT_TRUE(history_sink->Sync(10s));
  auto row = (*history)->Get("s1");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->interaction_failures, 1);
  EXPECT_EQ((*row)->interactions_observed, 1);

  // A recorded action does reach the live view, field by field.
  sink.PublishAction("s1", {.action_type = "click",
                            .element_label = "Go",
                            .screenshot_after_url = "https://shots/1.png",
                            .expected = "opens",
                            .actual = "opened",
                            .bug_detected = true,
                            .ts = kNow});
  // One action yields exactly one frame, whose JSON carries the action's fields.
  auto frames = FlushedFrames(*broker, sub);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], HasSubstr("\"type\":\"action\""));
  EXPECT_THAT(frames[0], HasSubstr("\"element_label\":\"Go\""));
  EXPECT_THAT(frames[0], HasSubstr("\"actual\":\"opened\""));
  EXPECT_THAT(frames[0], HasSubstr("\"bug_detected\":true"));
  // Unsubscribing before Close lets the broker shut down with no live viewers.
  sub->Unsubscribe();
  broker->Close();
}

TEST(BrokerSinkTest, WithoutABrokerEveryCallIsANoOp) {
  // A null broker is accepted; the test passes as long as no call crashes.
  BrokerSink sink(nullptr);
  sink.PublishSessionStart("s", "p", kNow);
  sink.PublishAction("s", {});
  sink.PublishPage("s", {});
  sink.PublishNavScopeEvent("s", {});
  sink.PublishGuardrailEvent("s", {});
  sink.PublishScreenshot("s", "x", "image/png");
  sink.PublishSessionEnd("s", kNow, 0, 0);
}

// The service runs one session at a time: when the next one starts, the
// screenshots of the one before leave memory (no page shows them), and a
// session that starts again keeps its own.
TEST(BrokerSinkTest, ANewSessionLetsTheScreenshotsOfTheOneBeforeGo) {
  auto broker = webui::NewBroker({.tick = std::chrono::milliseconds(0)});
  BrokerSink sink(broker);
  sink.PublishSessionStart("first", "p", kNow);
  sink.PublishScreenshot("first", "png-1", "image/png");
  // Announcing the same session again keeps its screenshots.
  sink.PublishSessionStart("first", "p", kNow);  // the same session announced again
  EXPECT_TRUE(broker->Screenshot("first", 1));
  sink.PublishSessionStart("second", "p", kNow);
  sink.PublishScreenshot("second", "png-2", "image/png");
  // Starting a different session drops the previous one's screenshots.
  EXPECT_FALSE(broker->Screenshot("first", 1));
  EXPECT_TRUE(broker->Screenshot("second", 1));
  sink.PublishSessionEnd("second", kNow, 1, 0);
  // Ending a session drops its screenshots too.
  EXPECT_FALSE(broker->Screenshot("second", 1));
  broker->Close();
}

// ---- The dashboard and its token file ------------------------------------------------------

TEST(WriteTokenFileTest, WritesTokenAndLineEndPrivately) {
  TempDir dir;
  // The sub directory does not exist yet; WriteTokenFile creates it with mode 0700.
  const std::string path = dir.Join("sub/webui-token");
  ASSERT_TRUE(WriteTokenFile(path, "tok-123"));
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "tok-123\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the token file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left next to the token once the write is done.
  EXPECT_FALSE(PathExists(path + ".tmp"));

  // Replacing keeps the file private even when it had been loosened.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteTokenFile(path, "tok-456"));
  EXPECT_EQ(*ReadFile(path), "tok-456\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Port 0 lets the system choose a free port, and the listener binds to loopback; each call gives a
// fresh session manager and an empty update holder.
WebUIParams Params(const std::string& data_dir, std::shared_ptr<Logger> log) {
  WebUIParams p;
  p.enabled = true;
  p.port = 0;
  p.bind_host = "127.0.0.1";
  p.session_mgr = std::make_shared<session::Manager>();
  p.log = std::move(log);
  p.update_result = std::make_shared<UpdateResultHolder>();
  p.data_dir = data_dir;
  return p;
}

// When disabled, StartWebUI returns a signal that is already set and creates no token file.
TEST(StartWebUITest, DisabledIsDoneAtOnceAndWritesNothing) {
  TempDir dir;
  WebUIParams p = Params(dir.path(), nullptr);
  p.enabled = false;
  auto done = StartWebUI(Context::Background(), std::move(p));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE((*done)->IsSet());
  EXPECT_FALSE(PathExists(dir.Join("webui-token")));
}

// The token passed to on_listening is the one written to disk, followed by a newline; cancelling
// the context stops the dashboard, sets the done signal and removes the file.
TEST(StartWebUITest, TokenFileLivesExactlyAsLongAsTheDashboard) {
  TempDir dir;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WebUIParams p = Params(dir.path(), std::make_shared<CaptureLogger>());
  std::string token;
  p.on_listening = [&](int64_t, const std::string& t) { token = t; };
  auto done = StartWebUI(ctx, std::move(p));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE((*done)->IsSet());
  ASSERT_FALSE(token.empty());
  auto data = ReadFile(dir.Join("webui-token"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, token + "\n");

  cancel();
  (*done)->Wait();
  EXPECT_TRUE((*done)->IsSet());
  EXPECT_FALSE(PathExists(dir.Join("webui-token")));
}

// A port nothing listens on right now.
int FreePort() {
  // Binding to port 0 on loopback makes the system pick a port; getsockname reads which one, and
  // the socket is closed again, so the port is free only as of that close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The token file cannot be made because the data directory is a regular file, so the start must
// fail after binding.
TEST(StartWebUITest, FailedTokenFileReleasesTheSocket) {
  TempDir dir;
  // The data directory is a plain file, so the token file cannot be made.
  const std::string not_a_dir = dir.Join("file");
  WriteText(not_a_dir, "x");
  const int port = FreePort();
  WebUIParams p = Params(not_a_dir, nullptr);
  p.port = port;
  auto done = StartWebUI(Context::Background(), std::move(p));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), StartsWith("webui: write token file: "));

  // The port is free again for the next start.
  WebUIParams again = Params(dir.path(), nullptr);
  again.port = port;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A second start on the same port succeeds only if the failed start released its socket.
  auto second = StartWebUI(ctx, std::move(again));
  ASSERT_TRUE(second) << second.error().message();
  cancel();
  (*second)->Wait();
}

TEST(StartWebUITest, ListenFailureIsWrapped) {
  TempDir dir;
  // Another listener holds the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  WebUIParams p = Params(dir.path(), nullptr);
  p.port = ntohs(addr.sin_port);
  auto done = StartWebUI(Context::Background(), std::move(p));
  ::close(fd);
  ASSERT_FALSE(done);
  // The listen error is wrapped twice, once by the dashboard's constructor and once by StartWebUI,
  // and no token file is left behind.
  EXPECT_THAT(done.error().message(), StartsWith("webui: new: webui: listen 127.0.0.1:"));
  EXPECT_FALSE(PathExists(dir.Join("webui-token")));
}

}  // namespace
}  // namespace qv::svc
