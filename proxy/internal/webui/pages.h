// The dashboard's pages: the templates of static/ filled from the
// providers' records. Rendering escapes every value by its place in the page
// (text, attribute, URL, script), so nothing from outside (session ids,
// URLs, labels, messages) can change a page's markup.
//
// Internal to the package: the server calls these; tests render pages
// without a socket. Safe from any thread once LoadTemplates() succeeded.
#ifndef QV_INTERNAL_WEBUI_PAGES_H_
#define QV_INTERNAL_WEBUI_PAGES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/internal/webui/providers.h"

namespace qv::webui {

// Where the history page's "cloud" links and the update notice point.
inline constexpr std::string_view kCloudAppBase = "https://app.quorvalent.com";
inline constexpr std::string_view kDownloadsURL =
    "https://downloads.quorvalent.com/downloads/latest/";

// Parses the six page templates once per process; later calls return the
// first call's result.
Status LoadTemplates();

struct DashboardData {
  AuthState auth;
  TunnelState tunnel;
  ChromiumState chromium;
  UpdateState update;
  int64_t port = 0;
  std::optional<SessionInfo> active;  // the running session, if any
  bool history_available = true;      // whether the History page has sessions to show
};

Result<std::string> RenderDashboard(const DashboardData& d, std::string_view token);
// `active` is the running session when its id is `session_id`, else none;
// `past` is the history's row of a session that is not running, when it
// has ended.
Result<std::string> RenderSessionPage(std::string_view session_id,
                                      const std::optional<SessionInfo>& active,
                                      const std::optional<HistoryRow>& past,
                                      std::string_view token);
// Where a page of a listing stands: the offset of its first row, the page
// size and the number of rows of the whole listing.
struct Paging {
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t total = 0;
};

Result<std::string> RenderSessionsPage(const std::vector<HistoryRow>& rows, const Paging& paging,
                                       std::string_view token);
// The History page when the history database could not be opened: the
// reason, and what the user can do about it.
Result<std::string> RenderHistoryUnavailable(std::string_view reason, std::string_view token);
Result<std::string> RenderObservationsPage(std::string_view session_id,
                                           const std::vector<ObservationRow>& rows,
                                           const Paging& paging, std::string_view token);
// `actions` is none when the service gave no knowledge lister.
Result<std::string> RenderClickPathPage(std::string_view session_id,
                                        const std::optional<KnowledgeActions>& actions,
                                        std::string_view token);
struct SettingsData {
  WebUIConfigView view;
  bool saved = false;
  std::string error;  // shown in the error box when not empty
  std::vector<std::string> scopes;
};
Result<std::string> RenderSettingsPage(const SettingsData& d, std::string_view token);

// The geometry object the click-path overlay draws from, as JSON; none
// when the row has neither a click point nor a box, or no viewport size.
std::optional<std::string> ClickGeometryJSON(const KnowledgeActionRow& row);

// `t` in the process's local zone with the zone written out, the way every
// page shows a time: "2026-12-16 23:10:22 UTC+01:00" ("... UTC" when the
// zone is UTC). The live page's script writes the same form.
std::string LocalTimeText(SystemTime t);

// The JSON string literal of `s`, safe inside a script block.
std::string ScriptString(std::string_view s);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_PAGES_H_
