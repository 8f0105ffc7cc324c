/*
 * Adapts the service's own components to the dashboard's provider and sink interfaces, and starts
 * the dashboard and the update check on threads of their own. Providers read their sources on
 * every call and copy each field into the dashboard's record types. Sinks pass session events on
 * to the live broker or to several listeners in turn. StartWebUI builds the server, gives
 * ConcreteState the bound port, writes the token file, then serves on a thread whose last steps
 * remove that file and set WebUIDone. Small JSON notes in the data directory carry the writer's
 * pid, so readers can tell a live note from a stale one.
 */
#include "proxy/internal/svc/bridge.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/platform.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/thread.h"
#include "proxy/internal/browserinstall/browserinstall.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/internal/webui/server.h"

namespace qv::svc {

// ---- Holders -----------------------------------------------------------------

std::optional<updatecheck::Result> UpdateResultHolder::Load() const {
  // The atomic load takes a snapshot pointer, and the result is copied out of it. A later Set
  // cannot change what this caller holds. Before the first Set the pointer is null and the answer
  // is nullopt.
  auto r = v_.load();
  if (r == nullptr) return std::nullopt;
  return *r;
}

void UpdateResultHolder::Set(updatecheck::Result r) {
  // The new result is published with one atomic pointer store, so a reader sees the previous
  // result or the whole new one, never a partly written one.
  v_.store(std::make_shared<const updatecheck::Result>(std::move(r)));
}

// ---- ConcreteState --------------------------------------------------------------

ConcreteState::ConcreteState(std::shared_ptr<authmanager::Manager> mgr, int64_t port,
                             std::shared_ptr<session::Manager> session_mgr,
                             std::shared_ptr<UpdateResultHolder> update_result,
                             std::string data_dir, Clock& clock)
    : mgr_(std::move(mgr)),
      port_(port),
      session_mgr_(std::move(session_mgr)),
      update_result_(std::move(update_result)),
      data_dir_(std::move(data_dir)),
      clock_(clock) {}

std::optional<webui::SessionInfo> ConcreteState::ActiveSession() {
  if (session_mgr_ == nullptr) return std::nullopt;
  auto cur = session_mgr_->Current();
  if (cur == nullptr) return std::nullopt;
  webui::SessionInfo info;
  info.session_id = cur->session_id;
  info.project_id = cur->project_id;
  // The zero time stands for an unknown start. In that case the reported start is the moment of
  // this call, so it changes from one request to the next.
  info.started_at = cur->started_at != SystemTime{} ? cur->started_at : clock_.Now();
  return info;
}

webui::AuthState ConcreteState::Auth() {
  webui::AuthState st;
  // With no manager only static_bearer is set; logged_in, label, scopes and expiry keep their zero
  // values.
  if (mgr_ == nullptr) {
    st.static_bearer = true;
    return st;
  }
  st.logged_in = mgr_->LoggedIn();
  st.label = mgr_->Label();
  st.scopes = mgr_->Scopes();
  st.expires_at = mgr_->ExpiresAt();
  return st;
}

webui::ChromiumState ConcreteState::Chromium() {
  webui::ChromiumState st;
  auto m = browserinstall::Read(data_dir_);
  // A marker that cannot be read counts the same as one that says not installed.
  st.present = m.has_value() && m->installed;
  if (browser_link_ == nullptr) return st;
  // Status is nullopt until the link holds a supervisor. Until then worker_known stays false and
  // every worker field stays zero.
  if (auto w = browser_link_->Status()) {
    st.worker_known = true;
    st.worker_running = w->running;
    st.worker_starts = w->starts;
    st.worker_started_at = w->started_at;
    st.worker_losses = w->losses;
    st.worker_lost_at = w->lost_at;
    st.worker_lost_reason = w->lost_reason;
  }
  return st;
}

int64_t ConcreteState::ListenPort() {
  // Zero means no bound port has been recorded yet, because SetBoundPort runs only after
  // Server::New. Example: configured 0 and bound 49731 gives 49731; before that call it gives 0.
  const int64_t bound = bound_port_.load();
  return bound != 0 ? bound : port_;
}

webui::TunnelState ConcreteState::Tunnel() {
  webui::TunnelState st;
  auto s = runtimestate::Load();
  // The last connection is taken only when the state file loads and the tunnel has ever connected;
  // otherwise it stays the zero time.
  if (s && !s->NeverConnected()) st.last_connect_at = s->last_tunnel_connect_at;
  if (tunnel_link_ != nullptr) {
    // A live link overrides any guess from the timestamp.
    st.connected = tunnel_link_->Connected();
    st.waiting = tunnel_link_->Waiting();
  } else {
    // This is the fallback with no link. A connection 12 s ago counts as connected and one 45 s
    // ago does not. A zero timestamp is never connected, whatever the clock says.
    st.connected =
        st.last_connect_at != SystemTime{} && clock_.Now() - st.last_connect_at < kTunnelFreshFor;
  }
  return st;
}

webui::UpdateState ConcreteState::UpdateCheck() {
  webui::UpdateState st;
  // The zero state is returned until a holder exists and the check's task has stored a result in
  // it.
  if (update_result_ == nullptr) return st;
  auto r = update_result_->Load();
  if (!r) return st;
  // checked is true for any stored result, whether or not it is behind.
  st.checked = true;
  st.behind = r->behind;
  st.current = r->current;
  st.latest = r->latest;
  return st;
}

// ---- HistoryLister ----------------------------------------------------------------

namespace {

// Maps observations one to one and in the same order into dashboard rows.
std::vector<webui::ObservationRow> ObservationRows(
    const std::vector<sessionhistory::Observation>& obs) {
  std::vector<webui::ObservationRow> rows;
  rows.reserve(obs.size());
  for (const auto& o : obs) {
    webui::ObservationRow r;
    r.ts = o.ts;
    r.tool = o.tool;
    r.selector = o.selector;
    r.outcome = o.outcome;
    r.failure_class = o.failure_class;
    // The box is optional; rows without one leave r.box empty.
    if (o.box) {
      r.box = webui::ObservationBox{o.box->x, o.box->y, o.box->width, o.box->height};
    }
    r.click_x = o.click_x;
    r.click_y = o.click_y;
    r.viewport_width = o.viewport_width;
    r.viewport_height = o.viewport_height;
    r.url_before = o.url_before;
    r.url_after = o.url_after;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Maps session summaries one to one and in order into dashboard rows.
std::vector<webui::HistoryRow> HistoryRows(const std::vector<sessionhistory::Session>& sessions) {
  std::vector<webui::HistoryRow> rows;
  rows.reserve(sessions.size());
  for (const auto& s : sessions) {
    webui::HistoryRow r;
    r.id = s.id;
    r.started_at = s.started_at;
    r.ended_at = s.ended_at;
    r.project_id = s.project_id;
    r.step_count = s.step_count;
    r.bug_count = s.bug_count;
    r.interaction_failures = s.interaction_failures;
    r.interactions_observed = s.interactions_observed;
    r.last_event_at = s.last_event_at;
    r.interrupted = s.interrupted;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

Result<std::vector<webui::ObservationRow>> HistoryLister::ListObservations(
    const std::string& session_id, int64_t limit) {
  // Store errors pass through unchanged, and the limit goes to the store as given.
  auto obs = s_->ListObservations(session_id, limit);
  if (!obs) return Err(obs.error());
  return ObservationRows(*obs);
}

Result<std::vector<webui::HistoryRow>> HistoryLister::ListRecent(int64_t limit) {
  auto sessions = s_->ListRecent(limit);
  if (!sessions) return Err(sessions.error());
  return HistoryRows(*sessions);
}

Result<std::optional<webui::HistoryRow>> HistoryLister::Find(const std::string& session_id) {
  auto s = s_->Get(session_id);
  if (!s) return Err(s.error());
  // A session the store does not know is a success with an empty optional, not an error.
  if (!*s) return std::optional<webui::HistoryRow>();
  // A one-element vector lets the single row reuse HistoryRows' field mapping.
  return std::optional<webui::HistoryRow>(HistoryRows({**s}).front());
}

Result<webui::Listing<webui::HistoryRow>> HistoryLister::ListRecentPage(int64_t offset,
                                                                        int64_t limit) {
  // The total counts all sessions, not the page. Example: offset 20, limit 10 of 57 sessions gives
  // 10 rows and total 57. A failed count returns before the page is read.
  auto total = s_->CountSessions();
  if (!total) return Err(total.error());
  auto sessions = s_->ListRecent(limit, offset);
  if (!sessions) return Err(sessions.error());
  return webui::Listing<webui::HistoryRow>{HistoryRows(*sessions), *total};
}

Result<webui::Listing<webui::ObservationRow>> HistoryLister::ListObservationsPage(
    const std::string& session_id, int64_t offset, int64_t limit) {
  // Same shape as ListRecentPage, restricted to one session's observations.
  auto total = s_->CountObservations(session_id);
  if (!total) return Err(total.error());
  auto obs = s_->ListObservations(session_id, limit, offset);
  if (!obs) return Err(obs.error());
  return webui::Listing<webui::ObservationRow>{ObservationRows(*obs), *total};
}

// ---- ConfigEditor -------------------------------------------------------------------

webui::WebUIConfigView ConfigEditor::LoadView() {
  // A load failure is logged and swallowed: the caller gets the default view, never the error.
  auto cfg = config::Load(dir_);
  if (!cfg) {
    LogTo(log_, LogLevel::kWarn, "config load failed, returning defaults",
          {{"err", cfg.error().message()}});
    return webui::WebUIConfigView{
        .port = 9100, .enabled = true, .log_level = logging::LogLevel(), .headless = true};
  }
  return webui::WebUIConfigView{.port = cfg->webui.port,
                                .enabled = cfg->webui.enabled,
                                .log_level = cfg->log_level,
                                .headless = cfg->headless};
}

Status ConfigEditor::SaveView(const webui::WebUIConfigView& view) {
  // These policy modes are used when the current file cannot be loaded, so a save over a missing
  // or broken file writes "warn" and "enforce".
  std::string nav_mode = "warn";
  std::string guard_mode = "enforce";
  if (auto cur = config::Load(dir_)) {
    nav_mode = cur->nav_scope_mode;
    guard_mode = cur->guardrail_mode;
  }
  // next starts from config::Config's defaults, not from the loaded file. Only the four view
  // values and the two modes are set, so any other field is written with its default.
  config::Config next;
  // A port outside int's range cannot pass validation anyway; keep it out of
  // range rather than letting the narrowing wrap it into a valid one.
  next.webui.port = view.port > INT32_MAX || view.port < INT32_MIN ? -1 : int(view.port);
  next.webui.enabled = view.enabled;
  next.log_level = view.log_level;
  next.headless = view.headless;
  next.nav_scope_mode = nav_mode;
  next.guardrail_mode = guard_mode;
  // The save runs before the level change, so a failed write leaves the running log level as it
  // was. A SetLevel failure after a successful save leaves the file already changed.
  if (auto s = config::Save(dir_, next); !s) return s;
  if (auto s = logging::SetLevel(view.log_level); !s) return s;
  // Logged only after both the save and the level change succeed.
  LogTo(log_, LogLevel::kInfo, "config saved via webui",
        {{"port", json::Value(static_cast<int64_t>(view.port))},
         {"enabled", view.enabled},
         {"log_level", view.log_level}});
  return Ok();
}

// ---- DiagSource ------------------------------------------------------------------------

std::string DiagSource::ConfigYAML() {
  // Any read failure gives the fallback comment, which stays valid YAML inside the bundle.
  auto data = ReadFileLimited(config::Path(data_dir_));
  if (!data) return "# config.yaml missing — defaults in use\n";
  return *data;
}

std::string DiagSource::Logs() { return logging::RingSnapshot(); }

std::string DiagSource::State() {
  // Any read failure gives "{}", an empty JSON object.
  auto data = ReadFileLimited(JoinPath({data_dir_, "state.json"}));
  if (!data) return "{}";
  return *data;
}

namespace {

// Clang is tested first because clang also defines __GNUC__, which would otherwise report a clang
// build as g++.
std::string CompilerVersion() {
#if defined(__clang__)
  return fmt::format("clang {}", __clang_version__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}", __VERSION__);
#else
  return "unknown";
#endif
}

}  // namespace

std::string DiagSource::Versions() {
  std::string out;
  // "{:<10}" pads each label on the right to 10 columns, e.g. "os:" plus seven spaces, so the
  // values line up.
  out += fmt::format("{:<10}{}\n", "proxy:", version_);
  out += fmt::format("{:<10}{}\n", "compiler:", CompilerVersion());
  auto m = browserinstall::Read(data_dir_);
  // A marker that cannot be read is reported the same as one that says not installed.
  if (!m || !m->installed) {
    out += fmt::format("{:<10}{}\n", "browser:", "not installed (run: quorvalent-proxy install)");
  } else {
    // Shows the install time in RFC 3339 form and the proxy version that did the install.
    out += fmt::format("{:<10}installed {} (by proxy {})\n",
                       "browser:", FormatRFC3339(m->installed_at), m->proxy_version);
  }
  out += fmt::format("{:<10}{}/{}\n", "os:", BuildOS(), BuildArch());
  return out;
}

// ---- KnowledgeActionsLister -------------------------------------------------------------

Result<webui::KnowledgeActions> KnowledgeActionsLister::ListRenderableActions(
    const Context& ctx, const std::string& session_id, int64_t limit) {
  (void)ctx;  // one bounded read on a connection of its own
  webui::KnowledgeActions out;
  // The project is resolved from history first, then from the registry.
  std::string project;
  if (history_ != nullptr) {
    auto row = history_->Get(session_id);
    // A history read error aborts with that error. A session the history lacks is not an error and
    // falls through to the registry.
    if (!row) return Err(row.error());
    if (*row) project = (*row)->project_id;
  }
  if (project.empty() && sessions_ != nullptr) {
    // The registry helps only for the session running now and requires a matching id. An older
    // session missing from history leaves the project empty.
    if (auto cur = sessions_->Current(); cur != nullptr && cur->session_id == session_id) {
      project = cur->project_id;
    }
  }
  // With no known project the result is "not available": no rows and no error.
  if (project.empty()) return out;
  auto actions = knowledge::ListSessionRenderableActions(data_dir_, project, session_id, limit);
  if (!actions) return Err(actions.error());
  // The store found no session of that id in the project, which is also reported as not available
  // rather than as an error.
  if (!*actions) return out;
  out.available = true;
  out.rows.reserve((*actions)->size());
  for (const auto& a : **actions) {
    webui::KnowledgeActionRow r;
    r.id = a.id;
    r.ts_iso = a.ts_iso;
    r.action_type = a.action_type;
    r.element_label = a.element_label;
    r.element_type = a.element_type;
    r.expected_result = a.expected_result;
    r.actual_result = a.actual_result;
    r.screenshot_after = a.screenshot_after;
    r.has_click_point = a.has_click_point;
    r.click_x = a.click_x;
    r.click_y = a.click_y;
    // The box is copied only when the action recorded one.
    if (a.has_box) r.box = webui::KnowledgeActionBox{a.box_x, a.box_y, a.box_width, a.box_height};
    r.viewport_width = a.viewport_width;
    r.viewport_height = a.viewport_height;
    out.rows.push_back(std::move(r));
  }
  return out;
}

// ---- BrokerSink -----------------------------------------------------------------------------

// The broker takes the session's own records as they are.
void BrokerSink::PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) {
  // Each forwarding method here does nothing without a broker.
  if (b_ != nullptr) b_->PublishAction(session_id, ev);
}

void BrokerSink::PublishGuardrailEvent(const std::string& session_id,
                                       const mcp::GuardrailEvent& ev) {
  if (b_ != nullptr) b_->PublishGuardrailEvent(session_id, ev);
}

void BrokerSink::PublishNavScopeEvent(const std::string& session_id, const mcp::NavScopeEvent& ev) {
  if (b_ != nullptr) b_->PublishNavScopeEvent(session_id, ev);
}

void BrokerSink::PublishPage(const std::string& session_id, const mcp::PageEvent& ev) {
  if (b_ != nullptr) b_->PublishPage(session_id, ev);
}

void BrokerSink::PublishScreenshot(const std::string& session_id, std::string image,
                                   const std::string& content_type) {
  if (b_ == nullptr) return;
  // Ownership of the image bytes passes to the broker.
  b_->PublishScreenshot(session_id, std::move(image), content_type);  // its number: unused
}

void BrokerSink::PublishSessionStart(const std::string& session_id, const std::string& project_id,
                                     SystemTime start) {
  if (b_ == nullptr) return;
  std::string previous;
  {
    MutexLock lock(mu_);
    // Only the swap of current_ is under the lock; the broker calls below run after it is
    // released.
    previous = std::exchange(current_, session_id);
  }
  // The previous session is ended only if there was one and it differs. The first start, or a
  // repeated start of the same id, ends nothing.
  if (!previous.empty() && previous != session_id) b_->EndSession(previous);
  b_->PublishSessionStart(session_id, project_id, start);
}

void BrokerSink::PublishSessionEnd(const std::string& session_id, SystemTime, int64_t, int64_t) {
  if (b_ == nullptr) return;
  // Ends the given id whether or not it is current_, and leaves current_ as it was.
  b_->EndSession(session_id);
}

// ---- MultiSink ----------------------------------------------------------------------------------

// Record arguments are passed by const reference, so no member can change
// what the next one sees; the screenshot's bytes are copied per member
// because each receiver takes ownership of them.

void MultiSink::PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) {
  // Sinks are called in list order, each after the one before returns. An empty list does nothing.
  for (auto& s : sinks_) s->PublishAction(session_id, ev);
}

void MultiSink::PublishGuardrailEvent(const std::string& session_id,
                                      const mcp::GuardrailEvent& ev) {
  for (auto& s : sinks_) s->PublishGuardrailEvent(session_id, ev);
}

void MultiSink::PublishInteractionFailure(const std::string& session_id,
                                          const mcp::InteractionFailureEvent& ev) {
  for (auto& s : sinks_) s->PublishInteractionFailure(session_id, ev);
}

void MultiSink::PublishInteractionObserved(const std::string& session_id,
                                           const mcp::InteractionObservedEvent& ev) {
  for (auto& s : sinks_) s->PublishInteractionObserved(session_id, ev);
}

void MultiSink::PublishNavScopeEvent(const std::string& session_id, const mcp::NavScopeEvent& ev) {
  for (auto& s : sinks_) s->PublishNavScopeEvent(session_id, ev);
}

void MultiSink::PublishPage(const std::string& session_id, const mcp::PageEvent& ev) {
  for (auto& s : sinks_) s->PublishPage(session_id, ev);
}

void MultiSink::PublishScreenshot(const std::string& session_id, std::string image,
                                  const std::string& content_type) {
  // Every sink but the last gets a copy and the last gets the moved bytes. Example: three sinks
  // cost two copies, not three. With no sinks the image is dropped.
  for (size_t i = 0; i < sinks_.size(); ++i) {
    if (i + 1 == sinks_.size()) {
      sinks_[i]->PublishScreenshot(session_id, std::move(image), content_type);
    } else {
      sinks_[i]->PublishScreenshot(session_id, image, content_type);
    }
  }
}

void MultiSink::PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                                  int64_t bugs) {
  for (auto& s : sinks_) s->PublishSessionEnd(session_id, end, steps, bugs);
}

void MultiSink::PublishBugReported(const std::string& session_id, SystemTime ts) {
  for (auto& sink : sinks_) sink->PublishBugReported(session_id, ts);
}

void MultiSink::PublishSessionStart(const std::string& session_id, const std::string& project_id,
                                    SystemTime start) {
  for (auto& s : sinks_) s->PublishSessionStart(session_id, project_id, start);
}

// ---- The update check ---------------------------------------------------------------------------

std::unique_ptr<UpdateCheckTask> StartUpdateCheck(const Context& ctx, std::string version,
                                                  std::shared_ptr<Logger> log,
                                                  UpdateCheckTask::CheckFunc check) {
  // An empty check function means the real updatecheck::Check.
  if (!check) {
    check = [](const Context& c, std::string_view current) {
      return updatecheck::Check(c, current);
    };
  }
  // The holder is shared by the thread and the returned task, so whichever ends last keeps it
  // alive.
  auto holder = std::make_shared<UpdateResultHolder>();
  // Everything is captured by value, so the thread holds nothing on the caller's stack.
  Result<std::jthread> thread = StartJThread("the update check", [ctx, version = std::move(version),
                                                                  log, holder,
                                                                  check = std::move(check)] {
    auto res = check(ctx, version);
    if (!res) {
      LogTo(log, LogLevel::kDebug, "svc: update check skipped", {{"err", res.error().message()}});
      return;
    }
    // A successful check with no result stores nothing, leaving the holder empty just as a failure
    // does.
    if (!res->has_value()) return;
    const updatecheck::Result& r = **res;
    if (r.behind) {
      LogTo(log, LogLevel::kInfo, "svc: a newer quorvalent-proxy version is available",
            {{"current", r.current}, {"latest", r.latest}, {"see", kDownloadPage}});
    }
    // Stored whether or not a newer version exists; only the log line depends on behind.
    holder->Set(r);
  });
  if (!thread) {
    LogTo(log, LogLevel::kDebug, "svc: update check skipped", {{"err", thread.error().message()}});
    // The thread could not start, so the task gets an empty jthread. Wait and the destructor then
    // return at once, and the holder stays empty.
    return std::make_unique<UpdateCheckTask>(std::move(holder), std::jthread());
  }
  return std::make_unique<UpdateCheckTask>(std::move(holder), std::move(*thread));
}

// ---- The dashboard ------------------------------------------------------------------------------

namespace {

// The settings page's view with the port the dashboard listens on beside the
// file's.
class ListeningConfigEditor : public webui::ConfigEditor {
 public:
  ListeningConfigEditor(std::shared_ptr<webui::ConfigEditor> inner,
                        std::shared_ptr<ConcreteState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  webui::WebUIConfigView LoadView() override {
    webui::WebUIConfigView v = inner_->LoadView();
    // Fills listen_port from the state's bound port, which the inner editor does not know; saving
    // goes to the inner editor unchanged.
    v.listen_port = state_->ListenPort();
    return v;
  }
  Status SaveView(const webui::WebUIConfigView& view) override { return inner_->SaveView(view); }

 private:
  std::shared_ptr<webui::ConfigEditor> inner_;
  std::shared_ptr<ConcreteState> state_;
};

}  // namespace

bool WebUIDone::IsSet() const {
  MutexLock g(mu_);
  return set_;
}

// Joins only from another thread. The guard avoids std::thread's resource_deadlock_would_occur
// error if Wait is reached from the dashboard task itself.
void WebUIDone::Wait() {
  {
    UniqueMutexLock lock(mu_);
    // The predicate covers spurious wakeups and a Set that happened before Wait began.
    cv_.wait(lock, [this]() QV_REQUIRES(mu_) { return set_; });
  }
  // The task sets the signal as its last step; joining here means nothing
  // of the dashboard outlives the wait.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void WebUIDone::Set() {
  MutexLock g(mu_);
  // set_ changes under the lock before the notify, so a waiter checking the predicate cannot miss
  // it.
  set_ = true;
  cv_.notify_all();
}

namespace {

// The dashboard's token file goes with the dashboard.
void RemoveTokenFile(const std::string& token_path, const std::shared_ptr<Logger>& log) {
  // A file that is already gone is fine. Other failures are only logged as warnings and never
  // returned.
  if (::unlink(token_path.c_str()) != 0 && errno != ENOENT) {
    LogTo(log, LogLevel::kWarn, "webui: remove token file failed",
          {{"err", fmt::format("remove {}: {}", token_path, std::strerror(errno))}});
  }
}

}  // namespace

Result<std::unique_ptr<WebUIDone>> StartWebUI(const Context& ctx, WebUIParams params) {
  auto done = std::make_unique<WebUIDone>();
  // When disabled, the signal is set at once with no task, so Wait returns immediately and the
  // destructor has nothing to join.
  if (!params.enabled) {
    done->Set();
    return done;
  }

  webui::Options opts;
  opts.port = params.port;
  opts.bind_host = params.bind_host;
  // The state starts with the configured port; the real bound port is given to it once the server
  // exists.
  auto state = std::make_shared<ConcreteState>(params.mgr, params.port, params.session_mgr,
                                               params.update_result, params.data_dir);
  if (params.tunnel != nullptr) state->UseTunnelLink(params.tunnel);
  if (params.browser != nullptr) state->UseBrowserLink(params.browser);
  opts.state = state;
  opts.broker = params.broker;
  opts.logger = params.log;
  // A history lister exists only with a store; otherwise history_unavailable carries the reason to
  // the dashboard.
  if (params.history != nullptr) opts.history = std::make_shared<HistoryLister>(params.history);
  opts.history_unavailable = params.history_unavailable;
  if (params.config_editor != nullptr) {
    // Wrapped so the settings view also shows the port actually listened on.
    opts.config = std::make_shared<ListeningConfigEditor>(params.config_editor, state);
  }
  opts.diag = params.diag;
  // Built even when history and the session manager are null; it then reports not available.
  opts.actions =
      std::make_shared<KnowledgeActionsLister>(params.data_dir, params.history, params.session_mgr);
  auto built = webui::Server::New(std::move(opts));
  if (!built) return Err(Wrap(built.error(), "webui: new"));
  std::shared_ptr<webui::Server> server = std::move(*built);
  // Server::New has already bound the socket, so Port is the real one even when the configured
  // port is 0.
  state->SetBoundPort(server->Port());

  const std::string token_path = JoinPath({params.data_dir, kWebUITokenFileName});
  // The token is written before on_listening and before serving, so the file exists by the time
  // anyone learns the server listens.
  if (auto s = WriteTokenFile(token_path, server->Token()); !s) {
    // The socket is released before the service reports the failure.
    server->Close();
    return Err(Wrap(s.error(), "webui: write token file"));
  }
  if (params.on_listening) params.on_listening(server->Port(), server->Token());

  // A raw pointer is enough here: WebUIDone's destructor waits for this task, so the signal
  // outlives it.
  WebUIDone* signal = done.get();
  Result<std::jthread> task =
      StartJThread("the dashboard", [ctx, server, token_path, log = params.log, signal] {
        if (auto s = server->Run(ctx); !s) {
          LogTo(log, LogLevel::kWarn, "webui: server exited", {{"err", s.error().message()}});
        }
        // The token file is removed before the signal is set, so anyone whose Wait returns finds
        // it gone.
        RemoveTokenFile(token_path, log);
        signal->Set();
      });
  if (!task) {
    // The thread never started, so the socket and token file are released here before the error
    // returns.
    server->Close();
    RemoveTokenFile(token_path, params.log);
    return Err(Wrap(task.error(), "webui"));
  }
  // task_ is stored only after a successful start, so the destructor joins only a real thread.
  done->task_ = std::move(*task);
  return done;
}

namespace {

// A note of the running service in the data directory: its pid and a
// reason, replaced whole (0600).
Status RecordNote(const std::string& data_dir, std::string_view name, std::string_view reason) {
  // The note is a JSON object holding this process's pid and the reason under "error".
  json::Writer w;
  w.BeginObject()
      .Key("pid")
      .Int(static_cast<int64_t>(::getpid()))
      .Field("error", std::string(reason))
      .EndObject();
  // The atomic write replaces the file whole, so a reader never sees half a note.
  return WriteFileAtomic(JoinPath({data_dir, name}), w.Take() + "\n", 0600);
}

// The unlink result is ignored, so a missing note is no error.
void ClearNote(const std::string& data_dir, std::string_view name) {
  ::unlink(JoinPath({data_dir, name}).c_str());
}

std::optional<std::string> ReadNote(const std::string& data_dir, std::string_view name) {
  auto text = ReadFileLimited(JoinPath({data_dir, name}));
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  // Text that is not a JSON object, or lacks a numeric pid or a string error, counts as no note.
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* pid = doc->Find("pid");
  const json::Value* err = doc->Find("error");
  if (pid == nullptr || !pid->is_number() || err == nullptr || !err->is_string()) {
    return std::nullopt;
  }
  // A note left by a service that has since ended says nothing of now.
  const auto writer = static_cast<pid_t>(pid->number());
  // Signal 0 only probes whether the process exists. EPERM means it exists under another user, so
  // the note stands; ESRCH from a dead writer drops it. Pids of 0 or below are refused because
  // kill treats them as process groups.
  if (writer <= 0 || (::kill(writer, 0) != 0 && errno != EPERM)) return std::nullopt;
  return err->as_string();
}

}  // namespace

// Both kinds of note share one format and one liveness check and differ only in file name.
Status RecordWebUIFailure(const std::string& data_dir, std::string_view reason) {
  return RecordNote(data_dir, kWebUIFailureFileName, reason);
}

void ClearWebUIFailure(const std::string& data_dir) { ClearNote(data_dir, kWebUIFailureFileName); }

std::optional<std::string> ReadWebUIFailure(const std::string& data_dir) {
  return ReadNote(data_dir, kWebUIFailureFileName);
}

Status RecordServiceWaiting(const std::string& data_dir, std::string_view reason) {
  return RecordNote(data_dir, kServiceWaitingFileName, reason);
}

void ClearServiceWaiting(const std::string& data_dir) {
  ClearNote(data_dir, kServiceWaitingFileName);
}

std::optional<std::string> ReadServiceWaiting(const std::string& data_dir) {
  return ReadNote(data_dir, kServiceWaitingFileName);
}

}  // namespace qv::svc
