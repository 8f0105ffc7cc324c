/*
 * Renders the dashboard's HTML pages by filling ctemplate dictionaries from the providers' records
 * and expanding templates kept among the static files. LoadTemplates parses every page template
 * once per process into a shared Templates record. Each Render function builds a Dict, sets the
 * common token value, adds sections and values, and hands the Dict to Expand. Expand calls
 * LoadTemplates itself, so a page can be rendered without an earlier explicit load. Times always
 * go in through AddTime as an ISO and local pair, and the listings get their paging line and links
 * from SetPaging.
 */
#include "proxy/internal/webui/pages.h"

#include <ctemplate/template.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>

#include "proxy/base/json.h"
#include "proxy/base/lists.h"
#include "proxy/base/query.h"
#include "proxy/base/redact.h"
#include "proxy/base/rfc3339.h"
#include "proxy/internal/webui/server.h"
#include "proxy/internal/webui/static_files.h"

namespace qv::webui {
namespace {

// Indexes both kTemplateNames and Templates::pages, and kPageCount sizes both arrays, so a new
// page needs an entry in the same position in each.
enum PageId { kDashboard, kSession, kSessions, kObservations, kClickPath, kSettings, kPageCount };

// Listed in PageId order. LoadTemplates looks each name up among the static files.
constexpr std::array<std::string_view, kPageCount> kTemplateNames = {
    "dashboard.html",          "session.html", "sessions.html", "session_observations.html",
    "session_click_path.html", "settings.html"};

// Filled only inside LoadTemplates' call_once. On the first failure, error is set and the loop
// stops, so pages from that index on stay null.
struct Templates {
  std::once_flag once;
  std::optional<Error> error;
  std::array<ctemplate::Template*, kPageCount> pages{};
};

// Allocated once and never destroyed, so the parsed templates stay valid for any thread still
// rendering during static destruction. Initialisation of the function-local static is thread-safe.
Templates& GetTemplates() {
  static Templates* t = new Templates();
  return *t;
}

// A linear scan of the static files. It returns an empty view when no name matches, and
// LoadTemplates reports that as a missing template, as it does for a file whose data is empty.
std::string_view FindStatic(std::string_view name) {
  for (const StaticFile& f : StaticFiles()) {
    if (f.name == name) return f.data;
  }
  return {};
}

using Dict = ctemplate::TemplateDictionary;

// Passes the pointer and the length explicitly, because a string_view need not end in a NUL.
void Set(Dict* d, const char* key, std::string_view value) {
  d->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}

// The values every page may need: the token for the dashboard's copy
// button. Links carry no token: the browser is signed in by its cookie.
void SetCommon(Dict* d, std::string_view token) { Set(d, "TOKEN_JSON", ScriptString(token)); }

// After the first call, LoadTemplates only returns the stored result. On failure this returns
// before any possibly null page pointer is touched.
Result<std::string> Expand(PageId id, const Dict& dict) {
  if (auto st = LoadTemplates(); !st) return std::unexpected(st.error());
  std::string out;
  // A failing expansion leaves what was produced so far; the response ends
  // there, as a page cut short is all there is to send.
  GetTemplates().pages[id]->Expand(&out, &dict);
  return out;
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

// Every time on a page is one <time> element: the UTC value for machines in
// its datetime attribute, the local time with its zone for the reader.
void AddTime(Dict* d, const char* section, SystemTime t) {
  // Each call adds a new instance of the section, so calling it twice with the same name shows two
  // times.
  Dict* s = d->AddSectionDictionary(section);
  Set(s, "ISO", FormatRFC3339(t));
  Set(s, "LOCAL", LocalTimeText(t));
}

// The "rows a–b of n" line of a listing and its links to the pages
// before and after, which keep the rest of the address (`base` is the
// page's path).
void SetPaging(Dict* d, const Paging& p, std::string_view base, std::string_view noun) {
  // An empty listing or a zero limit gets no paging line at all. This also keeps the divisions
  // below from dividing by zero.
  if (p.total <= 0 || p.limit <= 0) return;
  Dict* nav = d->AddSectionDictionary("PAGING");
  // Example: offset 40, limit 20, total 45 gives page 3 of 3, the summary "Sessions 41–45 of 45",
  // a NEWER link to "?page=2" and no OLDER link.
  const int64_t page = p.offset / p.limit + 1;
  const int64_t pages = (p.total + p.limit - 1) / p.limit;
  // Past the end: offset 100, limit 20, total 45 gives page 6, and the summary reads "Page 6 is
  // past the end (45 in all)".
  if (p.offset < p.total) {
    Set(nav, "SUMMARY",
        fmt::format("{} {}–{} of {}", noun, p.offset + 1, std::min(p.offset + p.limit, p.total),
                    p.total));
  } else {
    Set(nav, "SUMMARY", fmt::format("Page {} is past the end ({} in all)", page, p.total));
  }
  if (page > 1) {
    // Clamped to the last page, so from page 6 of 3 the NEWER link goes to "?page=3". A link to
    // page 1 is the bare base path, with no query.
    const int64_t prev = std::min(page - 1, pages);
    Set(nav->AddSectionDictionary("NEWER"), "HREF",
        prev <= 1 ? std::string(base) : fmt::format("{}?page={}", base, prev));
  }
  // Only when a later page exists, so a page past the end never gets an OLDER link.
  if (page < pages) {
    Set(nav->AddSectionDictionary("OLDER"), "HREF", fmt::format("{}?page={}", base, page + 1));
  }
}

}  // namespace

// Floors the time to whole seconds, converts it with localtime_r and appends the zone from
// tm_gmtoff. For example, an offset of -16200 seconds gives 4 hours and 1800/60 = 30 minutes, so
// "UTC-04:30". A zero offset gives plain "UTC".
std::string LocalTimeText(SystemTime t) {
  // The zone can change under a running service (a user moving, a test);
  // tzset reads it again.
  ::tzset();
  // Flooring first means the text never shows a later second than t.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = "UTC";
  if (const long off = tm.tm_gmtoff; off != 0) {
    const long a = off < 0 ? -off : off;
    zone += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

// Concurrent callers wait until the first call finishes. A recorded failure is never retried, so
// every later call returns the same error.
Status LoadTemplates() {
  Templates& t = GetTemplates();
  std::call_once(t.once, [&t] {
    for (int i = 0; i < kPageCount; ++i) {
      std::string_view src = FindStatic(kTemplateNames[i]);
      if (src.empty()) {
        t.error = Error(fmt::format("webui: template {} is missing", kTemplateNames[i]));
        return;
      }
      // DO_NOT_STRIP keeps the template's whitespace as it is in the source.
      ctemplate::Template* tpl = ctemplate::Template::StringToTemplate(
          ctemplate::TemplateString(src.data(), src.size()), ctemplate::DO_NOT_STRIP);
      if (tpl == nullptr) {
        t.error = Error(fmt::format("webui: parse template {}", kTemplateNames[i]));
        return;
      }
      t.pages[i] = tpl;
    }
  });
  if (t.error) return Err(*t.error);
  return Ok();
}

// Produces the quoted JSON form of s. SetCommon and RenderSessionPage place it in the templates as
// TOKEN_JSON and SESSION_JSON.
std::string ScriptString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The browser worker's line of the Chromium card: what the service's own
// worker is doing, whatever the install marker says.
static void SetWorker(Dict* dict, const ChromiumState& c) {
  // An unknown worker gets no WORKER section at all. worker_starts counts the first start, so 3
  // starts show 2 restarts, and 1 start shows none. The CRASHED block is independent of whether a
  // worker runs now.
  if (!c.worker_known) return;
  Dict* w = dict->AddSectionDictionary("WORKER");
  if (c.worker_running) {
    Dict* r = w->AddSectionDictionary("RUNNING");
    AddTime(r, "SINCE", c.worker_started_at);
    if (c.worker_starts > 1) {
      Set(r->AddSectionDictionary("RESTARTS"), "COUNT", std::to_string(c.worker_starts - 1));
    }
  } else if (c.worker_starts == 0) {
    w->ShowSection("NOT_STARTED");
  } else {
    w->ShowSection("STOPPED");
  }
  if (c.worker_losses > 0) {
    Dict* l = w->AddSectionDictionary("CRASHED");
    Set(l, "COUNT", std::to_string(c.worker_losses));
    Set(l, "REASON", c.worker_lost_reason);
    AddTime(l, "AT", c.worker_lost_at);
  }
}

// The status checks static_bearer before the login. With a static bearer and the tunnel down, the
// status is "Development bearer, tunnel down" (warn) even when logged_in is false.
Result<std::string> RenderDashboard(const DashboardData& d, std::string_view token) {
  Dict dict("dashboard");
  SetCommon(&dict, token);
  if (d.auth.static_bearer) {
    Set(&dict, "STATUS_TEXT",
        d.tunnel.connected ? "Online (development bearer)" : "Development bearer, tunnel down");
    Set(&dict, "STATUS_CLASS", d.tunnel.connected ? "ok" : "warn");
  } else if (!d.auth.logged_in) {
    Set(&dict, "STATUS_TEXT", "Not logged in");
    Set(&dict, "STATUS_CLASS", "warn");
  } else if (!d.tunnel.connected) {
    Set(&dict, "STATUS_TEXT", "Auth OK, tunnel down");
    Set(&dict, "STATUS_CLASS", "warn");
  } else {
    Set(&dict, "STATUS_TEXT", "Online");
    Set(&dict, "STATUS_CLASS", "ok");
  }
  if (d.active) {
    Dict* a = dict.AddSectionDictionary("ACTIVE");
    Set(a, "SESSION_ID", d.active->session_id);
    Set(a, "SESSION_PATH", PathEscape(d.active->session_id));
    Set(a, "PROJECT_ID", d.active->project_id);
  } else {
    // Without a running session, the page picks one of two notices, depending on whether the
    // History page has sessions.
    dict.ShowSection(d.history_available ? "NO_ACTIVE" : "NO_ACTIVE_NO_HISTORY");
  }
  if (d.update.behind) {
    Dict* u = dict.AddSectionDictionary("UPDATE");
    Set(u, "LATEST", d.update.latest);
    Set(u, "CURRENT", d.update.current);
    Set(u, "DOWNLOADS_URL", kDownloadsURL);
  }
  Set(&dict, "LOGGED_IN", YesNo(d.auth.logged_in));
  Set(&dict, "LABEL", d.auth.label);
  Set(&dict, "SCOPES", JoinStrings(d.auth.scopes, ", "));
  // A zero SystemTime means unknown, so no EXPIRES section is added.
  if (d.auth.expires_at != SystemTime{}) AddTime(&dict, "EXPIRES", d.auth.expires_at);
  Set(&dict, "CONNECTED", YesNo(d.tunnel.connected));
  if (!d.tunnel.waiting.empty()) {
    Set(dict.AddSectionDictionary("TUNNEL_WAITING"), "WHY", d.tunnel.waiting);
  }
  // A zero last_connect_at means the tunnel never connected, so the page shows NEVER_CONNECTED
  // instead of a time.
  if (d.tunnel.last_connect_at == SystemTime{}) {
    dict.ShowSection("NEVER_CONNECTED");
  } else {
    AddTime(&dict, "LAST_CONNECT", d.tunnel.last_connect_at);
  }
  Set(&dict, "CHROMIUM_PRESENT", YesNo(d.chromium.present));
  Set(&dict, "CHROMIUM_VERSION", d.chromium.version);
  SetWorker(&dict, d.chromium);
  Set(&dict, "PORT", std::to_string(d.port));
  // The visible token goes through MaskToken, while the full value reaches the page only as
  // TOKEN_JSON.
  Set(&dict, "MASKED_TOKEN", MaskToken(token));
  return Expand(kDashboard, dict);
}

// Precedence: a running session first, then a past row that has ended_at, else IDLE. A past row
// without ended_at also shows IDLE.
Result<std::string> RenderSessionPage(std::string_view session_id,
                                      const std::optional<SessionInfo>& active,
                                      const std::optional<HistoryRow>& past,
                                      std::string_view token) {
  Dict dict("session");
  SetCommon(&dict, token);
  Set(&dict, "SESSION_ID", session_id);
  Set(&dict, "SESSION_PATH", PathEscape(session_id));
  Set(&dict, "SESSION_JSON", ScriptString(session_id));
  if (active) {
    Dict* a = dict.AddSectionDictionary("ACTIVE");
    Set(a, "PROJECT_ID", active->project_id);
    AddTime(a, "STARTED_AT", active->started_at);
  } else if (past && past->ended_at) {
    Dict* e = dict.AddSectionDictionary(past->interrupted ? "INTERRUPTED" : "ENDED");
    AddTime(e, "AT", *past->ended_at);
    Set(e, "SESSION_PATH", PathEscape(session_id));
  } else {
    dict.ShowSection("IDLE");
  }
  return Expand(kSession, dict);
}

// With no rows and total 0, the page shows EMPTY and SetPaging adds nothing. With no rows but
// total > 0, only the past-the-end summary appears.
Result<std::string> RenderSessionsPage(const std::vector<HistoryRow>& rows, const Paging& paging,
                                       std::string_view token) {
  Dict dict("sessions");
  SetCommon(&dict, token);
  SetPaging(&dict, paging, "/sessions", "Sessions");
  if (rows.empty()) {
    // Past the listing's end there is only the line saying so.
    if (paging.total == 0) dict.ShowSection("EMPTY");
  } else {
    Dict* table = dict.AddSectionDictionary("TABLE");
    for (const HistoryRow& r : rows) {
      Dict* row = table->AddSectionDictionary("ROW");
      AddTime(row, "STARTED", r.started_at);
      Set(row, "ID", r.id);
      Set(row, "ID_PATH", PathEscape(r.id));
      Set(row, "PROJECT", r.project_id);
      Set(row, "STEPS", std::to_string(r.step_count));
      Set(row, "OBSERVED", std::to_string(r.interactions_observed));
      Set(row, "BUGS", std::to_string(r.bug_count));
      Set(row, "FAILURES", std::to_string(r.interaction_failures));
      // interrupted counts only when ended_at is set. A row without ended_at shows OPEN whatever
      // its flag says.
      if (r.ended_at && r.interrupted) {
        AddTime(row, "INTERRUPTED", *r.ended_at);
      } else if (r.ended_at) {
        AddTime(row, "ENDED", *r.ended_at);
      } else {
        row->ShowSection("OPEN");
      }
      Set(row, "CLOUD_BASE", kCloudAppBase);
    }
  }
  return Expand(kSessions, dict);
}

// Uses the sessions template with only the UNAVAILABLE section, so no table or paging is shown.
Result<std::string> RenderHistoryUnavailable(std::string_view reason, std::string_view token) {
  Dict dict("sessions");
  SetCommon(&dict, token);
  Set(dict.AddSectionDictionary("UNAVAILABLE"), "REASON", reason);
  return Expand(kSessions, dict);
}

Result<std::string> RenderObservationsPage(std::string_view session_id,
                                           const std::vector<ObservationRow>& rows,
                                           const Paging& paging, std::string_view token) {
  Dict dict("observations");
  SetCommon(&dict, token);
  Set(&dict, "SESSION_ID", session_id);
  Set(&dict, "SESSION_PATH", PathEscape(session_id));
  // The base path carries the escaped session id, so the page links stay under that session's
  // observations.
  SetPaging(&dict, paging, "/session/" + PathEscape(session_id) + "/observations", "Observations");
  if (rows.empty()) {
    // Past the listing's end there is only the line saying so.
    if (paging.total == 0) dict.ShowSection("EMPTY");
  } else {
    Dict* table = dict.AddSectionDictionary("TABLE");
    for (const ObservationRow& r : rows) {
      Dict* row = table->AddSectionDictionary("ROW");
      AddTime(row, "TIME", r.ts);
      Set(row, "TOOL", r.tool);
      Set(row, "SELECTOR", r.selector);
      // Any outcome other than exactly "success" counts as failed and shows its failure_class in
      // parentheses, even when that class is empty.
      bool ok = r.outcome == "success";
      Set(row, "OUTCOME", ok ? std::string("success") : "failed (" + r.failure_class + ")");
      Set(row, "OUTCOME_CLASS", ok ? "ok" : "failed");
      Set(row, "BOX",
          r.box ? fmt::format("{:.0f}, {:.0f}, {:.0f}, {:.0f}", r.box->x, r.box->y, r.box->width,
                              r.box->height)
                : "—");
      // A click at exactly (0, 0) is treated as no click and shown as a dash.
      Set(row, "CLICK",
          r.click_x != 0 || r.click_y != 0 ? fmt::format("{:.0f}, {:.0f}", r.click_x, r.click_y)
                                           : "—");
      // Only the width decides. A zero width shows a dash whatever the height is.
      Set(row, "VIEWPORT",
          r.viewport_width == 0 ? std::string("—")
                                : fmt::format("{}×{}", r.viewport_width, r.viewport_height));
      // The after-URL is appended only when both URLs are present and differ. An empty before-URL
      // shows a dash even when an after-URL exists.
      bool navigated = !r.url_before.empty() && !r.url_after.empty() && r.url_before != r.url_after;
      std::string urls = r.url_before.empty() ? std::string("—") : r.url_before;
      if (!r.url_before.empty() && navigated) urls += " → " + r.url_after;
      // Shown as the logs show addresses: without their secrets.
      Set(row, "URLS", RedactText(urls));
    }
  }
  return Expand(kObservations, dict);
}

// Needs a click point or a box, and both viewport sides above zero. The object holds click_x and
// click_y, then box, then the viewport fields, and leaves out whichever of the first two is
// absent.
std::optional<std::string> ClickGeometryJSON(const KnowledgeActionRow& r) {
  if (!(r.has_click_point || r.box) || r.viewport_width <= 0 || r.viewport_height <= 0) {
    return std::nullopt;
  }
  json::Writer w;
  w.BeginObject();
  if (r.has_click_point) w.Field("click_x", r.click_x).Field("click_y", r.click_y);
  if (r.box) {
    w.Key("box")
        .BeginObject()
        .Field("x", r.box->x)
        .Field("y", r.box->y)
        .Field("width", r.box->width)
        .Field("height", r.box->height)
        .EndObject();
  }
  w.Key("viewport_width").Int(r.viewport_width);
  w.Key("viewport_height").Int(r.viewport_height);
  w.EndObject();
  return w.Take();
}

Result<std::string> RenderClickPathPage(std::string_view session_id,
                                        const std::optional<KnowledgeActions>& actions,
                                        std::string_view token) {
  Dict dict("click_path");
  SetCommon(&dict, token);
  Set(&dict, "SESSION_ID", session_id);
  Set(&dict, "SESSION_PATH", PathEscape(session_id));
  // No lister, or a store that is not open, shows UNAVAILABLE. An open store with no rows shows
  // EMPTY.
  if (!actions || !actions->available) {
    dict.ShowSection("UNAVAILABLE");
  } else if (actions->rows.empty()) {
    dict.ShowSection("EMPTY");
  } else {
    Dict* table = dict.AddSectionDictionary("TABLE");
    for (const KnowledgeActionRow& r : actions->rows) {
      Dict* row = table->AddSectionDictionary("ROW");
      // The same id text goes into both SHOT and GEOMETRY, which ties each overlay to its
      // screenshot.
      std::string id = std::to_string(r.id);
      // The knowledge store writes RFC 3339 in UTC; anything else is shown
      // as it was stored.
      if (auto t = ParseRFC3339(r.ts_iso)) {
        AddTime(row, "TIME", *t);
      } else {
        Set(row->AddSectionDictionary("RAW_TIME"), "TEXT", r.ts_iso);
      }
      Set(row, "ACTION", r.action_type);
      // NO_ELEMENT needs both fields empty. A label without a type gets ELEMENT with no
      // ELEMENT_TYPE, and a type without a label gets an empty LABEL.
      if (r.element_label.empty() && r.element_type.empty()) {
        row->ShowSection("NO_ELEMENT");
      } else {
        Dict* e = row->AddSectionDictionary("ELEMENT");
        Set(e, "LABEL", r.element_label);
        if (!r.element_type.empty())
          Set(e->AddSectionDictionary("ELEMENT_TYPE"), "TYPE", r.element_type);
      }
      if (!r.expected_result.empty())
        Set(row->AddSectionDictionary("EXPECTED"), "TEXT", r.expected_result);
      if (!r.actual_result.empty())
        Set(row->AddSectionDictionary("ACTUAL"), "TEXT", r.actual_result);
      // Geometry is computed only under a screenshot, so a row without one never gets GEOMETRY or
      // NO_GEOMETRY.
      if (r.screenshot_after.empty()) {
        row->ShowSection("NO_SHOT");
      } else {
        Dict* shot = row->AddSectionDictionary("SHOT");
        Set(shot, "ID", id);
        Set(shot, "URL", r.screenshot_after);
        if (auto g = ClickGeometryJSON(r)) {
          Dict* geo = shot->AddSectionDictionary("GEOMETRY");
          Set(geo, "ID", id);
          Set(geo, "JSON", *g);
        } else {
          shot->ShowSection("NO_GEOMETRY");
        }
      }
    }
  }
  return Expand(kClickPath, dict);
}

// LISTENING appears only when the listen port is known. PENDING shows the file's port when it
// differs from the one in use, for example listen 9100 with file 9200.
Result<std::string> RenderSettingsPage(const SettingsData& d, std::string_view token) {
  Dict dict("settings");
  SetCommon(&dict, token);
  if (d.saved) dict.ShowSection("SAVED");
  if (!d.error.empty()) Set(dict.AddSectionDictionary("ERROR"), "MESSAGE", d.error);
  Set(&dict, "PORT", std::to_string(d.view.port));
  if (d.view.listen_port > 0) {
    Dict* l = dict.AddSectionDictionary("LISTENING");
    Set(l, "PORT", std::to_string(d.view.listen_port));
    if (d.view.listen_port != d.view.port) {
      Set(l->AddSectionDictionary("PENDING"), "PORT", std::to_string(d.view.port));
    }
  }
  if (d.view.enabled) dict.ShowSection("ENABLED");
  if (d.view.headless) dict.ShowSection("HEADLESS");
  // All four levels are always listed. SELECTED needs an exact match, so a log_level outside these
  // four selects none of them.
  for (const char* level : {"debug", "info", "warn", "error"}) {
    Dict* l = dict.AddSectionDictionary("LEVEL");
    Set(l, "VALUE", level);
    if (d.view.log_level == level) l->ShowSection("SELECTED");
  }
  // Shows NO_SCOPES when the list is empty, else one SCOPE entry per scope in the given order.
  if (d.scopes.empty()) {
    dict.ShowSection("NO_SCOPES");
  } else {
    Dict* s = dict.AddSectionDictionary("SCOPES");
    for (const std::string& scope : d.scopes) Set(s->AddSectionDictionary("SCOPE"), "NAME", scope);
  }
  return Expand(kSettings, dict);
}

}  // namespace qv::webui
