#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/webui/diag.h"
#include "proxy/internal/webui/pages.h"
#include "proxy/internal/webui/server.h"
#include "proxy/internal/webui/token.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::webui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

SystemTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// A session id (and URL, label) made to end its element, its attribute or
// its script block if it were inserted unescaped.
constexpr const char* kHostile = "x\"'><img src=x onerror=alert(1)></script><script>alert(2)//&";

struct PageCase {
  const char* name;
  std::string html;
};

std::vector<PageCase> HostilePages(std::string_view token) {
  HistoryRow h;
  h.id = kHostile;
  h.project_id = kHostile;
  h.started_at = At("2026-01-02T03:04:05Z");
  ObservationRow o;
  o.tool = kHostile;
  o.selector = kHostile;
  o.outcome = "failure";
  o.failure_class = kHostile;
  o.url_before = kHostile;
  o.url_after = "https://app.test/next";
  KnowledgeActions ka;
  ka.available = true;
  KnowledgeActionRow k;
  k.id = 9;
  k.action_type = kHostile;
  k.element_label = kHostile;
  k.element_type = kHostile;
  k.expected_result = kHostile;
  k.screenshot_after = "javascript:alert(3)";
  k.has_click_point = true;
  k.viewport_width = 800;
  k.viewport_height = 600;
  ka.rows.push_back(k);
  SettingsData s;
  s.view.log_level = kHostile;
  s.error = kHostile;
  s.scopes = {kHostile};
  DashboardData d;
  d.auth.logged_in = true;
  d.auth.label = kHostile;
  d.auth.scopes = {kHostile};
  d.update.behind = true;
  d.update.latest = kHostile;
  d.chromium.version = kHostile;
  return {
      {"live active",
       *RenderSessionPage(kHostile, SessionInfo{kHostile, kHostile, {}}, std::nullopt, token)},
      {"live idle", *RenderSessionPage(kHostile, std::nullopt, std::nullopt, token)},
      {"history", *RenderSessionsPage({h}, {50, 50, 120}, token)},
      {"observations", *RenderObservationsPage(kHostile, {o}, {200, 200, 401}, token)},
      {"click path", *RenderClickPathPage(kHostile, ka, token)},
      {"settings", *RenderSettingsPage(s, token)},
      {"dashboard", *RenderDashboard(d, token)},
  };
}

TEST(Pages, HostileValuesStayText) {
  for (const auto& page : HostilePages("tok<en>&\"")) {
    SCOPED_TRACE(page.name);
    EXPECT_THAT(page.html, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(page.html, Not(HasSubstr("<script>alert(2)")));
    EXPECT_THAT(page.html, Not(HasSubstr("javascript:alert(3)")));
    EXPECT_THAT(page.html, Not(HasSubstr("tok<en>")));
    // Every script block the page opens is one of the page's own.
    std::regex open_script("<script");
    auto n = std::distance(std::sregex_iterator(page.html.begin(), page.html.end(), open_script),
                           std::sregex_iterator());
    std::regex close_script("</script>");
    auto m = std::distance(std::sregex_iterator(page.html.begin(), page.html.end(), close_script),
                           std::sregex_iterator());
    EXPECT_EQ(n, m);
    EXPECT_LE(n, 3);
  }
}

TEST(Pages, ScriptGlobalsAreJSONLiteralsThatCannotEndTheBlock) {
  std::string html = *RenderSessionPage("a</script>b", std::nullopt, std::nullopt, "t<&>k");
  EXPECT_THAT(html, HasSubstr(R"(window.__QV_SESSION__ = "a\u003c/script\u003eb";)"));
  std::string dashboard = *RenderDashboard(DashboardData{}, "t<&>k");
  EXPECT_THAT(dashboard, HasSubstr(R"(window.__QV_TOKEN__ = "t\u003c\u0026\u003ek";)"));
}

// The browser is signed in by its cookie: no address of a page carries the
// token (where it would reach the history and Referers), and only the
// dashboard's copy button holds it at all.
TEST(Pages, NoAddressCarriesTheToken) {
  const std::string token = "tok-0123456789abcdefghijkl";
  std::regex attr(R"re((href|src|action)="([^"]*)")re");
  for (const auto& page : HostilePages(token)) {
    SCOPED_TRACE(page.name);
    int links = 0;
    for (auto it = std::sregex_iterator(page.html.begin(), page.html.end(), attr);
         it != std::sregex_iterator(); ++it) {
      std::string url = (*it)[2];
      ++links;
      EXPECT_THAT(url, Not(HasSubstr("t="))) << url;
      EXPECT_THAT(url, Not(HasSubstr(token))) << url;
    }
    EXPECT_GT(links, 3);
    const size_t copies = std::string_view(page.name) == "dashboard" ? 1 : 0;
    size_t found = 0;
    for (size_t at = page.html.find(token); at != std::string::npos;
         at = page.html.find(token, at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, copies);
  }
}

TEST(Pages, LivePageShowsTheActiveSessionOrIdles) {
  std::string active = *RenderSessionPage(
      "s1", SessionInfo{"s1", "proj-7", At("2026-05-06T07:08:09.5Z")}, std::nullopt, "tok");
  EXPECT_THAT(active, HasSubstr("proj-7"));
  EXPECT_THAT(active, HasSubstr(R"(<time datetime="2026-05-06T07:08:09Z">)"));
  EXPECT_THAT(active, HasSubstr("Waiting for screenshot…"));
  EXPECT_THAT(active, HasSubstr("No safety events yet."));
  EXPECT_THAT(active, Not(HasSubstr("Idle — waiting")));
  std::string idle = *RenderSessionPage("s2", std::nullopt, std::nullopt, "tok");
  EXPECT_THAT(idle, HasSubstr("Idle — waiting for cloud to start a session."));
  EXPECT_THAT(idle, Not(HasSubstr("id=\"f-step\"")));
  EXPECT_THAT(idle, HasSubstr("session.js"));
}

// A live page of a session that is not running says whether it ended or
// was cut off with its service, and where its record is; only an id the
// history does not know (or a session still open there) waits.
TEST(Pages, LivePageOfAnEndedSessionSaysSoAndLinksItsHistory) {
  HistoryRow row;
  row.id = "s/1";
  row.started_at = At("2026-05-06T07:00:00Z");
  struct Case {
    const char* name;
    std::optional<SystemTime> ended_at;
    bool interrupted;
    const char* says;  // null: the idle line
  };
  for (const Case& c : {
           Case{"ended", At("2026-05-06T07:30:00Z"), false,
                "This session ended <time datetime=\"2026-05-06T07:30:00Z\">"},
           Case{"interrupted", At("2026-05-06T07:20:00Z"), true,
                "This session was interrupted: the service stopped without ending it, and it ends "
                "at its last event, <time datetime=\"2026-05-06T07:20:00Z\">"},
           Case{"still open in the history", std::nullopt, false, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    row.ended_at = c.ended_at;
    row.interrupted = c.interrupted;
    const std::string html = *RenderSessionPage("s/1", std::nullopt, row, "tok");
    if (c.says == nullptr) {
      EXPECT_THAT(html, HasSubstr("Idle — waiting for cloud to start a session."));
      continue;
    }
    EXPECT_THAT(html, HasSubstr(c.says));
    EXPECT_THAT(html, Not(HasSubstr("Idle — waiting")));
    EXPECT_THAT(html, HasSubstr(R"(<a href="/sessions">History</a>)"));
    EXPECT_THAT(html, HasSubstr(R"(href="/session/s%2F1/observations")"));
    EXPECT_THAT(html, Not(HasSubstr("id=\"f-step\"")));
  }
}

// Without its database the History page says why and what to do, and the
// dashboard stops sending the user there for past sessions.
TEST(Pages, HistoryUnavailableSaysWhyAndWhatToDo) {
  const std::string html =
      *RenderHistoryUnavailable("/data/sessions.db: open sqlite: <disk I/O error>", "tok");
  EXPECT_THAT(html, HasSubstr("/data/sessions.db: open sqlite: &lt;disk I/O error&gt;"));
  EXPECT_THAT(html, HasSubstr("systemctl --user restart quorvalent-proxy"));
  EXPECT_THAT(html, Not(HasSubstr("No sessions yet")));
  DashboardData d;
  EXPECT_THAT(*RenderDashboard(d, "tok"), HasSubstr("Past sessions are in"));
  d.history_available = false;
  const std::string dash = *RenderDashboard(d, "tok");
  EXPECT_THAT(dash, Not(HasSubstr("Past sessions are in")));
  EXPECT_THAT(dash, HasSubstr("The session history is unavailable"));
}

TEST(Pages, DashboardStatusPill) {
  struct Case {
    bool logged_in, connected;
    const char* pill;
    bool static_bearer = false;
  } cases[] = {
      {false, false, R"(<span class="pill warn">Not logged in</span>)"},
      {false, true, R"(<span class="pill warn">Not logged in</span>)"},
      {true, false, R"(<span class="pill warn">Auth OK, tunnel down</span>)"},
      {true, true, R"(<span class="pill ok">Online</span>)"},
      {false, true, R"(<span class="pill ok">Online (development bearer)</span>)", true},
      {false, false, R"(<span class="pill warn">Development bearer, tunnel down</span>)", true},
  };
  for (const auto& c : cases) {
    DashboardData d;
    d.auth.logged_in = c.logged_in;
    d.auth.static_bearer = c.static_bearer;
    d.tunnel.connected = c.connected;
    EXPECT_THAT(*RenderDashboard(d, "tok"), HasSubstr(c.pill));
  }
}

TEST(Pages, DashboardCardsAndUpdateNotice) {
  DashboardData d;
  d.auth = {true, "laptop", {"agent:read", "tunnel"}, At("2026-01-02T03:04:05.7Z")};
  d.port = 9100;
  std::string token(43, 'k');
  token.replace(0, 4, "ABCD");
  token.replace(39, 4, "WXYZ");
  std::string html = *RenderDashboard(d, token);
  EXPECT_THAT(html, HasSubstr("agent:read, tunnel"));
  EXPECT_THAT(html, HasSubstr(R"(<time datetime="2026-01-02T03:04:05Z">)"));
  EXPECT_THAT(html, HasSubstr("<dd>never</dd>"));
  EXPECT_THAT(html, HasSubstr("<code>ABCD***WXYZ</code>"));
  EXPECT_THAT(html, Not(HasSubstr("A newer version")));
  d.update = {true, true, "0.5.0", "0.6.0"};
  d.tunnel.last_connect_at = At("2026-01-02T00:00:00Z");
  d.auth.expires_at = {};
  html = *RenderDashboard(d, token);
  EXPECT_THAT(html,
              HasSubstr("A newer version is available: <strong>0.6.0</strong> (running 0.5.0)"));
  EXPECT_THAT(html, HasSubstr("/downloads/latest/"));
  EXPECT_THAT(html, HasSubstr("QUORVALENT_DISABLE_UPDATE_CHECK=1"));
  EXPECT_THAT(html, HasSubstr(R"(<dd><time datetime="2026-01-02T00:00:00Z">)"));
  EXPECT_THAT(html, HasSubstr("<dt>Expires</dt><dd></dd>"));
}

// Every time on every page is written one way: local time with its zone for
// the reader, UTC in the datetime attribute; no bare UTC text is left.
TEST(Pages, EveryTimeIsLocalWithItsZoneAndUTCInDatetime) {
  const SystemTime t = At("2026-12-16T22:10:22.6Z");
  const std::string want =
      R"(<time datetime="2026-12-16T22:10:22Z">2026-12-17 03:40:22 UTC+05:30</time>)";
  testsupport::ScopedEnv tz("TZ", "QVT-05:30");
  DashboardData d;
  d.auth.expires_at = t;
  d.tunnel.last_connect_at = t;
  d.chromium = {
      .worker_known = true, .worker_running = true, .worker_starts = 1, .worker_started_at = t};
  HistoryRow h;
  h.id = "s";
  h.started_at = t;
  h.ended_at = t;
  ObservationRow o;
  o.ts = t;
  KnowledgeActionRow k;
  k.ts_iso = "2026-12-16T22:10:22Z";
  struct Case {
    const char* page;
    std::string html;
    int times;
  } cases[] = {
      {"dashboard", *RenderDashboard(d, "tok"), 3},
      {"live", *RenderSessionPage("s", SessionInfo{"s", "p", t}, std::nullopt, "tok"), 1},
      {"history", *RenderSessionsPage({h}, {0, 50, 1}, "tok"), 2},
      {"observations", *RenderObservationsPage("s", {o}, {0, 200, 1}, "tok"), 1},
      {"click path", *RenderClickPathPage("s", KnowledgeActions{{k}, true}, "tok"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    int found = 0;
    for (size_t at = c.html.find(want); at != std::string::npos; at = c.html.find(want, at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, c.times) << c.html;
    // Outside the attribute no time reads as UTC text.
    EXPECT_EQ(c.html.find(">2026-12-16T22:10:22Z"), std::string::npos);
    EXPECT_EQ(c.html.find(" 2026-12-16T22:10:22Z"), std::string::npos);
  }

  struct Zone {
    const char* tz;
    const char* text;
  } zones[] = {
      {"UTC0", "2026-12-16 22:10:22 UTC"},
      {"QVT+03", "2026-12-16 19:10:22 UTC-03:00"},
      {"QVT-05:45", "2026-12-17 03:55:22 UTC+05:45"},
  };
  for (const auto& z : zones) {
    testsupport::ScopedEnv zone("TZ", z.tz);
    EXPECT_EQ(LocalTimeText(t), z.text) << z.tz;
  }
}

// The browser card tells what the service's own worker does, beside the
// install marker, which knows nothing of it.
TEST(Pages, BrowserCardFollowsTheWorker) {
  testsupport::ScopedEnv tz("TZ", "UTC0");
  const SystemTime t = At("2026-12-16T22:10:22Z");
  struct Case {
    const char* name;
    ChromiumState c;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"no worker to report on", {}, {"<dt>Installed</dt><dd>no</dd>"}, {"Browser worker"}},
      {"not started", {.worker_known = true}, {"not started yet"}, {"Crashed"}},
      {"running, no marker",
       {.present = false,
        .worker_known = true,
        .worker_running = true,
        .worker_starts = 1,
        .worker_started_at = t},
       {"<dt>Installed</dt><dd>no</dd>",
        R"(running since <time datetime="2026-12-16T22:10:22Z">2026-12-16 22:10:22 UTC</time>)"},
       {"restarted", "Crashed"}},
      {"restarted after a crash",
       {.present = true,
        .worker_known = true,
        .worker_running = true,
        .worker_starts = 3,
        .worker_started_at = t,
        .worker_losses = 2,
        .worker_lost_at = t,
        .worker_lost_reason = "read-error"},
       {"restarted 2×", R"(<dd id="worker-crashes">2×, last <time)", "(read-error)"},
       {}},
      {"crashed, not restarted yet",
       {.worker_known = true,
        .worker_starts = 1,
        .worker_losses = 1,
        .worker_lost_at = t,
        .worker_lost_reason = "exited"},
       {"not running (starts again with the next browser call)", "(exited)"},
       {"running since"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardData d;
    d.chromium = c.c;
    const std::string html = *RenderDashboard(d, "tok");
    for (const auto& w : c.want) EXPECT_THAT(html, HasSubstr(w));
    for (const auto& a : c.absent) EXPECT_THAT(html, Not(HasSubstr(a)));
  }
}

TEST(Pages, SettingsShowTheListeningPort) {
  struct Case {
    int64_t file_port, listen_port;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {9100,
       9100,
       {R"(value="9100")", R"(listens on port <span id="listen-port">9100</span>)"},
       {"applies at its next restart"}},
      {9200,
       9100,
       {R"(value="9200")", R"(<span id="listen-port">9100</span> now; port 9200 applies)"},
       {}},
      {9100, 0, {R"(value="9100")"}, {"listen-port"}},
  };
  for (const auto& c : cases) {
    SettingsData d;
    d.view.port = c.file_port;
    d.view.listen_port = c.listen_port;
    const std::string html = *RenderSettingsPage(d, "tok");
    for (const auto& w : c.want) EXPECT_THAT(html, HasSubstr(w)) << c.listen_port;
    for (const auto& a : c.absent) EXPECT_THAT(html, Not(HasSubstr(a))) << c.listen_port;
  }
}

TEST(Pages, HistoryRowsAndEmptyTable) {
  EXPECT_THAT(*RenderSessionsPage({}, {}, "tok"),
              HasSubstr("No sessions yet — run an exploration from the cloud dashboard"));
  HistoryRow active;
  active.id = "a b";
  active.started_at = At("2026-01-02T03:04:05Z");
  active.step_count = 4;
  HistoryRow ended = active;
  ended.id = "e";
  ended.ended_at = At("2026-01-02T04:00:00Z");
  HistoryRow interrupted = ended;
  interrupted.id = "k";
  interrupted.ended_at = At("2026-01-02T05:00:00Z");
  interrupted.interrupted = true;
  std::string html = *RenderSessionsPage({active, ended, interrupted}, {0, 50, 3}, "tok");
  EXPECT_THAT(html, HasSubstr("<td>active</td>"));
  EXPECT_THAT(html, HasSubstr(R"(<td>ended <time datetime="2026-01-02T04:00:00Z">)"));
  EXPECT_THAT(html,
              testing::ContainsRegex(
                  R"(<td><span [^>]*>interrupted</span> <time datetime="2026-01-02T05:00:00Z">)"));
  EXPECT_THAT(html, HasSubstr(R"(href="/session/a%20b/observations")"));
  EXPECT_THAT(html, HasSubstr("/app/sessions/a%20b/live\""));
}

// Where a page stands in its listing, and the links to the pages around
// it, which keep the rest of the address.
TEST(Pages, ListingsSayHowManyRowsThereAreAndLinkTheirPages) {
  HistoryRow row;
  row.id = "x";
  ObservationRow obs;
  obs.outcome = "success";
  struct Case {
    std::string name;
    std::string html;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"first of three",
       *RenderSessionsPage({row}, {0, 50, 120}, "tok"),
       {"Sessions 1–50 of 120", R"(href="/sessions?page=2" rel="next")"},
       {"rel=\"prev\""}},
      {"middle",
       *RenderSessionsPage({row}, {50, 50, 120}, "tok"),
       {"Sessions 51–100 of 120", R"(href="/sessions" rel="prev")",
        R"(href="/sessions?page=3" rel="next")"},
       {}},
      {"last, partly filled",
       *RenderSessionsPage({row}, {100, 50, 120}, "tok"),
       {"Sessions 101–120 of 120", R"(href="/sessions?page=2" rel="prev")"},
       {"rel=\"next\""}},
      {"past the end",
       *RenderSessionsPage({}, {500, 50, 120}, "tok"),
       {"Page 11 is past the end (120 in all)", R"(href="/sessions?page=3" rel="prev")"},
       {"No sessions yet", "<table"}},
      {"one page only",
       *RenderSessionsPage({row}, {0, 50, 1}, "tok"),
       {"Sessions 1–1 of 1"},
       {"rel=\"prev\"", "rel=\"next\""}},
      {"observations of an escaped id",
       *RenderObservationsPage("a b", {obs}, {200, 200, 401}, "tok"),
       {"Observations 201–400 of 401", R"(href="/session/a%20b/observations" rel="prev")",
        R"(href="/session/a%20b/observations?page=3" rel="next")"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.has) EXPECT_THAT(c.html, HasSubstr(s));
    for (const auto& s : c.lacks) EXPECT_THAT(c.html, Not(HasSubstr(s)));
  }
}

TEST(Pages, ObservationCells) {
  struct Case {
    const char* name;
    ObservationRow row;
    std::vector<std::string> cells;
  };
  ObservationRow base;
  base.ts = At("2026-01-02T03:04:05Z");
  base.tool = "chrome.click";
  base.selector = "aria-ref=e1";
  base.outcome = "success";
  ObservationRow measured = base;
  measured.box = ObservationBox{10.4, 20.6, 99.5, 30.49};
  measured.click_x = 60.2;
  measured.click_y = 35.7;
  measured.viewport_width = 1280;
  measured.viewport_height = 720;
  measured.url_before = "https://a.test/1";
  measured.url_after = "https://a.test/2";
  ObservationRow failed = base;
  failed.outcome = "failure";
  failed.failure_class = "stale_ref";
  failed.click_y = 3;  // one coordinate other than 0 is enough to show the point
  failed.url_before = "https://a.test/1";
  failed.url_after = "https://a.test/1";
  Case cases[] = {
      {"nothing measured",
       base,
       {"<td class=\"ok\">success</td>", "<td>—</td><td>—</td><td>—</td><td>—</td>"}},
      {"measured and navigated",
       measured,
       {"<td>10, 21, 100, 30</td>", "<td>60, 36</td>", "<td>1280×720</td>",
        "<td>https://a.test/1 → https://a.test/2</td>"}},
      {"failed, same URL",
       failed,
       {"<td class=\"failed\">failed (stale_ref)</td>", "<td>0, 3</td>",
        "<td>https://a.test/1</td>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = *RenderObservationsPage("s", {c.row}, {0, 200, 1}, "tok");
    // Cells are compared without the template's line breaks and indents.
    html = std::regex_replace(html, std::regex(R"(>\s+<)"), "><");
    for (const auto& cell : c.cells) EXPECT_THAT(html, HasSubstr(cell));
  }
  EXPECT_THAT(*RenderObservationsPage("s", {}, {}, "tok"),
              HasSubstr("No observations recorded for this session yet."));
}

TEST(Pages, ClickGeometry) {
  struct Case {
    const char* name;
    bool click;
    std::optional<KnowledgeActionBox> box;
    int64_t vw, vh;
    std::optional<std::string> want;
  } cases[] = {
      {"click only", true, std::nullopt, 800, 600,
       R"({"click_x":12.5,"click_y":7,"viewport_width":800,"viewport_height":600})"},
      {"box only", false, KnowledgeActionBox{1, 2, 3.5, 4}, 800, 600,
       R"({"box":{"x":1,"y":2,"width":3.5,"height":4},"viewport_width":800,"viewport_height":600})"},
      {"both", true, KnowledgeActionBox{1, 2, 3, 4}, 10, 20,
       R"({"click_x":12.5,"click_y":7,"box":{"x":1,"y":2,"width":3,"height":4},"viewport_width":10,"viewport_height":20})"},
      {"no viewport", true, KnowledgeActionBox{1, 2, 3, 4}, 0, 0, std::nullopt},
      {"zero height", true, std::nullopt, 800, 0, std::nullopt},
      {"nothing measured", false, std::nullopt, 800, 600, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KnowledgeActionRow r;
    r.has_click_point = c.click;
    r.click_x = 12.5;
    r.click_y = 7;
    r.box = c.box;
    r.viewport_width = c.vw;
    r.viewport_height = c.vh;
    EXPECT_EQ(ClickGeometryJSON(r), c.want);
  }
}

TEST(Pages, ClickPathStates) {
  EXPECT_THAT(*RenderClickPathPage("s", std::nullopt, "tok"),
              HasSubstr("No knowledge database holds this session"));
  EXPECT_THAT(*RenderClickPathPage("s", KnowledgeActions{{}, false}, "tok"),
              HasSubstr("No knowledge database holds this session"));
  EXPECT_THAT(*RenderClickPathPage("s", KnowledgeActions{{}, true}, "tok"),
              HasSubstr("No actions recorded for this session yet."));
  KnowledgeActionRow with_shot;
  with_shot.id = 4;
  with_shot.screenshot_after = "https://cdn.test/4.png";
  KnowledgeActionRow no_shot;
  no_shot.id = 5;
  std::string html = *RenderClickPathPage("s", KnowledgeActions{{with_shot, no_shot}, true}, "tok");
  EXPECT_THAT(
      html,
      HasSubstr(
          R"(<div class="overlay" data-action-id="4"><img loading="lazy" src="https://cdn.test/4.png")"));
  EXPECT_THAT(html, HasSubstr("no click point recorded for this action"));
  EXPECT_THAT(html, Not(HasSubstr(R"(data-action-id="5")")));
}

TEST(Pages, SettingsForm) {
  SettingsData d;
  d.view = {9200, false, "error", true};
  d.saved = true;
  d.scopes = {"agent:read", "tunnel"};
  std::string html = *RenderSettingsPage(d, "tok");
  EXPECT_THAT(html, HasSubstr("Saved."));
  EXPECT_THAT(html, HasSubstr(R"(value="9200")"));
  EXPECT_THAT(html, HasSubstr(R"(<option value="error" selected>)"));
  EXPECT_THAT(html, HasSubstr(R"(<option value="info">)"));
  EXPECT_THAT(html, HasSubstr(R"(name="enabled">)"));
  EXPECT_THAT(html, HasSubstr(R"(name="headless" checked>)"));
  EXPECT_THAT(html, HasSubstr("<code>tunnel</code>"));
  EXPECT_THAT(html, HasSubstr(R"(action="/settings")"));
  EXPECT_THAT(html, Not(HasSubstr("No token loaded")));
}

// ---- Token ------------------------------------------------------------------

TEST(Token, Masking) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"ABCDefghijklmnopqrstuvwxyz0123456789-_abWXYZ", "ABCD***WXYZ"},
      {"123456789", "***"},
      {"1234567890", "1234***7890"},
      {"", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskToken(c.token), c.want) << c.token;
}

TEST(Token, OnlyTheExactTokenMatches) {
  const std::string token = "abcdefghij";
  struct Case {
    std::string presented;
    bool ok;
  } cases[] = {
      {"abcdefghij", true}, {"abcdefghiJ", false},  {"bbcdefghij", false},
      {"abcdefghi", false}, {"abcdefghijk", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenMatches(c.presented, token), c.ok) << c.presented;
}

TEST(Token, FromTheEnvironmentOrRandom) {
  {
    testsupport::ScopedEnv env("QUORVALENT_WEBUI_TOKEN", " fixed token ");
    EXPECT_EQ(*GenerateToken(), " fixed token ");
  }
  testsupport::ScopedEnv env("QUORVALENT_WEBUI_TOKEN", "");
  std::string a = *GenerateToken();
  std::string b = *GenerateToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}"))) << a;
}

// ---- Diagnostics bundle -----------------------------------------------------

TEST(Diag, RedactsEverySecretKeyAtAnyDepth) {
  // Each planted value ("s3cr..." and its lines) must be gone; each kept
  // value must read back unchanged.
  struct Case {
    const char* name;
    const char* in;
    std::vector<std::string> kept;  // "path=value", path joined by "."
  } cases[] = {
      {"plain keys, any case",
       "password: s3cr1\nToken: s3cr2\napi_key: s3cr3\nBEARER: s3cr4\nport: 9100\n",
       {"port=9100"}},
      {"names that contain a secret word",
       "db_password: s3cr5\nauth-token: s3cr6\nprivate-key: s3cr7\nclient_secret: s3cr8\n"
       "log_level: debug\n",
       {"log_level=debug"}},
      {"quoted and flow keys",
       "\"password\": s3cr9\nwebui: {port: 9101, 'Token': s3cr10}\n",
       {"webui.port=9101"}},
      {"block scalars keep none of their lines",
       "secret: |\n  s3cr11 line one\n  s3cr12 line two\nkey: >-\n  s3cr13\nheadless: true\n",
       {"headless=true"}},
      {"nested and in lists",
       "webui:\n  port: 9102\n  auth:\n    password: s3cr14\nproxies:\n  - name: a\n"
       "    token: s3cr15\n",
       {"webui.port=9102", "proxies.0.name=a"}},
      {"a whole map or list under a secret key",
       "secrets:\n  one: s3cr16\n  two: [s3cr17]\ntokens:\n  - s3cr18\n",
       {}},
      {"an alias of a secret elsewhere", "password: &pw s3cr19\nnote: *pw\n", {}},
      {"Windows line ends", "password: s3cr20\r\nport: 9103\r\n", {"port=9103"}},
      {"secrets inside values",
       "proxy_url: http://user:s3cr21@127.0.0.1:3128/\nnote: Bearer s3cr22\n"
       "headers: {Authorization: Bearer s3cr23, X-Trace: on}\ncredentials: {pass: s3cr24}\n"
       "links: [\"http://h/?q=s3cr25\", 'HTTP:\\\\u:s3cr26@h/']\n",
       {"proxy_url=http://***@127.0.0.1:3128/", "note=Bearer ***", "headers.X-Trace=on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = RedactConfigYAML(c.in);
    EXPECT_EQ(out.find("s3cr"), std::string::npos) << out;
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(out)) << out;
    for (const std::string& k : c.kept) {
      const size_t eq = k.find('=');
      YAML::Node n = YAML::Clone(doc);
      size_t from = 0;
      const std::string path = k.substr(0, eq);
      while (from <= path.size()) {
        size_t dot = path.find('.', from);
        std::string part = path.substr(from, dot == std::string::npos ? dot : dot - from);
        n = !part.empty() && std::isdigit(static_cast<unsigned char>(part[0])) ? n[std::stoi(part)]
                                                                               : n[part];
        if (dot == std::string::npos) break;
        from = dot + 1;
      }
      ASSERT_TRUE(n.IsScalar()) << k << " in\n" << out;
      EXPECT_EQ(n.Scalar(), k.substr(eq + 1)) << out;
    }
  }
}

// A few hundred bytes of aliases stand for millions of nodes: such a file
// never reaches the bundle, and no document of the settings file's size
// grows past it when written back.
TEST(Diag, RedactionStaysBoundedWhateverTheFile) {
  // Six levels of nine aliases each: 9^6 leaves when expanded.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  for (char level = 'b'; level <= 'g'; ++level) {
    const char prev = static_cast<char>(level - 1);
    bomb += fmt::format("{0}: &{0} [", level);
    for (int i = 0; i < 9; ++i) bomb += fmt::format("{}*{}", i ? "," : "", prev);
    bomb += "]\n";
  }
  struct Case {
    const char* name;
    std::string in;
    const char* starts;
  } cases[] = {
      {"an alias bomb", bomb, "# config.yaml uses YAML aliases; left out"},
      {"one alias of a secret", "password: &pw s3cr\nnote: *pw\n",
       "# config.yaml uses YAML aliases; left out"},
      {"an alias in a later document", "port: 1\n---\nx: &x s3cr\ny: *x\n",
       "# config.yaml uses YAML aliases; left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = RedactConfigYAML(c.in);
    EXPECT_TRUE(out.starts_with(c.starts)) << out;
    EXPECT_EQ(out.find("s3cr"), std::string::npos) << out;
  }
  // A file at the size limit whose every value grows when written back (a
  // bare empty value becomes "~"): the output is capped all the same.
  std::string wide;
  while (wide.size() < kSmallFileLimit - 16) wide += fmt::format("- k{}:\n", wide.size());
  const std::string out = RedactConfigYAML(wide);
  EXPECT_LE(out.size(), kSmallFileLimit) << out.substr(0, 200);
}

TEST(Diag, RedactionOfTextWithoutSettings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // What the diagnostics source writes for a missing file stays.
      {"# config.yaml missing \xe2\x80\x94 defaults in use\n",
       "# config.yaml missing \xe2\x80\x94 defaults in use\n"},
      // A setting commented out may still hold its value.
      {"# password: s3cr\n# plain note\n", "# ***\n# plain note\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactConfigYAML(c.in), c.want) << c.in;
  // Text that is not YAML leaves nothing of itself.
  const std::string bad = RedactConfigYAML("password: [s3cr\nport: 1\n");
  EXPECT_EQ(bad.find("s3cr"), std::string::npos) << bad;
  EXPECT_TRUE(bad.starts_with("# config.yaml could not be parsed")) << bad;
}

TEST(Diag, ZipHoldsTheEntriesInOrderDeflated) {
  std::string big(100000, 'a');
  auto zip = BuildZip({{"logs.txt", "line 1\nline 2\n"},
                       {"state.json", "{}"},
                       {"config.redacted.yaml", big},
                       {"versions.txt", ""}});
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_LT(zip->size(), 2000u);  // the repetitive entry was compressed
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip->data(), zip->size(), 0, &err);
  ASSERT_NE(src, nullptr);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&err);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 4);
  const char* names[] = {"logs.txt", "state.json", "config.redacted.yaml", "versions.txt"};
  const std::string contents[] = {"line 1\nline 2\n", "{}", big, ""};
  for (int i = 0; i < 4; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &st), 0);
    EXPECT_STREQ(st.name, names[i]);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    ASSERT_NE(f, nullptr);
    std::string data(st.size, '\0');
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    EXPECT_EQ(data, contents[i]);
  }
  zip_close(archive);
}

}  // namespace
}  // namespace qv::webui
