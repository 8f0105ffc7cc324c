// What the dashboard reads, and the records it reads it in.
//
// The dashboard never touches the databases, the token store or the
// configuration file; the service implements these interfaces over them and
// copies its own records into the ones below field by field. Every operation
// is called on the dashboard's request threads, concurrently, so an
// implementation must be safe for concurrent use.
#ifndef QV_INTERNAL_WEBUI_PROVIDERS_H_
#define QV_INTERNAL_WEBUI_PROVIDERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"

namespace qv::webui {

// A zero SystemTime{} stands for "unknown" / "never" in the records below.

struct SessionInfo {
  std::string session_id;
  std::string project_id;
  SystemTime started_at;
};

struct AuthState {
  bool logged_in = false;
  std::string label;
  std::vector<std::string> scopes;
  SystemTime expires_at;  // zero when unknown
  // The service runs on a bearer fixed at start (a development setup), not
  // on a login of this machine.
  bool static_bearer = false;
};

struct TunnelState {
  bool connected = false;
  SystemTime last_connect_at;  // zero when never
  // What the service waits for before it dials again; empty when it dials.
  std::string waiting;
};

struct ChromiumState {
  bool present = false;  // the install marker says installed
  std::string version;
  // The service's own browser worker; worker_known is false where the
  // provider has none to report on.
  bool worker_known = false;
  bool worker_running = false;
  int64_t worker_starts = 0;  // workers started, the first one included
  SystemTime worker_started_at;
  int64_t worker_losses = 0;  // workers that crashed or were killed
  SystemTime worker_lost_at;
  std::string worker_lost_reason;
};

struct UpdateState {
  bool checked = false;
  bool behind = false;
  std::string current;
  std::string latest;
};

// The settings form's fields.
struct WebUIConfigView {
  int64_t port = 0;  // the file's
  bool enabled = false;
  std::string log_level;
  bool headless = false;
  // The port the dashboard listens on right now; 0 when not known.
  int64_t listen_port = 0;
};

struct HistoryRow {
  std::string id;
  SystemTime started_at;
  std::optional<SystemTime> ended_at;
  std::string project_id;
  int64_t step_count = 0;
  int64_t bug_count = 0;
  int64_t interaction_failures = 0;
  int64_t interactions_observed = 0;
  std::optional<SystemTime> last_event_at;
  // Ended by a later start of the service: the process that ran it died
  // with it open, and `ended_at` is its last event.
  bool interrupted = false;
};

struct ObservationBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ObservationRow {
  SystemTime ts;
  std::string tool;
  std::string selector;
  std::string outcome;
  std::string failure_class;
  std::optional<ObservationBox> box;
  double click_x = 0;
  double click_y = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;
};

struct KnowledgeActionBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct KnowledgeActionRow {
  int64_t id = 0;
  std::string ts_iso;
  std::string action_type;
  std::string element_label;
  std::string element_type;
  std::string expected_result;
  std::string actual_result;
  std::string screenshot_after;
  bool has_click_point = false;
  double click_x = 0;
  double click_y = 0;
  std::optional<KnowledgeActionBox> box;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
};

// The answer of KnowledgeActionsLister: the rows, and whether a knowledge
// store was open to list them from.
struct KnowledgeActions {
  std::vector<KnowledgeActionRow> rows;
  bool available = false;
};

// One page of a listing, and how many rows the whole listing holds.
template <typename Row>
struct Listing {
  std::vector<Row> rows;
  int64_t total = 0;
};

class StateProvider {
 public:
  virtual ~StateProvider() = default;
  // The running session, if any.
  virtual std::optional<SessionInfo> ActiveSession() = 0;
  virtual AuthState Auth() = 0;
  virtual ChromiumState Chromium() = 0;
  // The port the dashboard listens on.
  virtual int64_t ListenPort() = 0;
  virtual TunnelState Tunnel() = 0;
  virtual UpdateState UpdateCheck() = 0;
};

class HistoryLister {
 public:
  virtual ~HistoryLister() = default;
  // The session's interaction observations, at most `limit`.
  virtual Result<std::vector<ObservationRow>> ListObservations(const std::string& session_id,
                                                               int64_t limit) = 0;
  // The most recent sessions, at most `limit`.
  virtual Result<std::vector<HistoryRow>> ListRecent(int64_t limit) = 0;
  // The sessions, newest start first, from the `offset`th on, at most
  // `limit`, with the number of all sessions.
  virtual Result<Listing<HistoryRow>> ListRecentPage(int64_t offset, int64_t limit) = 0;
  // The session's observations, latest first, from the `offset`th on, at
  // most `limit`, with the number of all of the session's observations.
  virtual Result<Listing<ObservationRow>> ListObservationsPage(const std::string& session_id,
                                                               int64_t offset, int64_t limit) = 0;
  // The session's row; none when the history has no such session.
  virtual Result<std::optional<HistoryRow>> Find(const std::string& /*session_id*/) {
    return std::optional<HistoryRow>();
  }
};

class ConfigEditor {
 public:
  virtual ~ConfigEditor() = default;
  virtual WebUIConfigView LoadView() = 0;
  // Saves the form's values; the error text is shown to the user as it is.
  virtual Status SaveView(const WebUIConfigView& view) = 0;
};

class DiagSource {
 public:
  virtual ~DiagSource() = default;
  virtual std::string ConfigYAML() = 0;
  virtual std::string Logs() = 0;
  virtual std::string State() = 0;
  virtual std::string Versions() = 0;
};

class KnowledgeActionsLister {
 public:
  virtual ~KnowledgeActionsLister() = default;
  // The drawable actions recorded for the session `session_id`, at most
  // `limit`; available is false when no knowledge store holds that session
  // (not an error).
  virtual Result<KnowledgeActions> ListRenderableActions(const Context& ctx,
                                                         const std::string& session_id,
                                                         int64_t limit) = 0;
};

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_PROVIDERS_H_
