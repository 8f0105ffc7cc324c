// The dashboard bridge: what connects the local dashboard and its live event
// broker to the rest of the service.
//
// The providers below implement the dashboard's interfaces over the token
// manager, the runtime state file, the browser-install marker, the session
// registry, the update-check result, the settings file, the log ring, the
// session-history database and the current knowledge store. Every value is
// copied field by field into the dashboard's own records, so the dashboard
// never sees a record of another package.
//
// Threading: the providers run on the dashboard's request threads, many at
// once. They hold no lock of their own; everything they read guards itself
// (the manager, the registry, the runtime state file, the two atomic holders,
// the log ring). BrokerSink and MultiSink run on the tool server's threads.
#ifndef QV_INTERNAL_SVC_BRIDGE_H_
#define QV_INTERNAL_SVC_BRIDGE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/supervisor.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/internal/updatecheck/updatecheck.h"
#include "proxy/internal/webui/broker.h"
#include "proxy/internal/webui/providers.h"
#include "proxy/internal/webui/server.h"
#include "proxy/knowledge/store.h"
#include "proxy/mcp/session_events.h"
#include "proxy/session/session.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::svc {

// ---- Holders -----------------------------------------------------------------

// The current knowledge store, swapped whole on every session start and read
// by the dashboard's threads. Empty until the first session start.
class StoreHolder {
 public:
  std::shared_ptr<knowledge::Store> Load() const { return v_.load(); }
  void Set(std::shared_ptr<knowledge::Store> s) { v_.store(std::move(s)); }
  // Empties the holder; the store it held, or null.
  std::shared_ptr<knowledge::Store> Take() { return v_.exchange(nullptr); }

 private:
  std::atomic<std::shared_ptr<knowledge::Store>> v_;
};

// The update check's result, written once by the check's task. Readers see
// nothing or the whole result.
class UpdateResultHolder {
 public:
  std::optional<updatecheck::Result> Load() const;
  void Set(updatecheck::Result r);

 private:
  std::atomic<std::shared_ptr<const updatecheck::Result>> v_;
};

// The tunnel client of the running service, once it is built, so that the
// dashboard shows whether a connection is up right now.
class TunnelLink {
 public:
  void Set(std::shared_ptr<const tunnel::Client> client) { client_.store(std::move(client)); }
  // False until a client is set, and while it has no connection.
  bool Connected() const {
    auto c = client_.load();
    return c != nullptr && c->Connected();
  }
  // What keeps the tunnel down for now (a login, the broker's consent);
  // empty while the service dials as usual.
  void SetWaiting(std::string why) {
    MutexLock g(mu_);
    waiting_ = std::move(why);
  }
  std::string Waiting() const {
    MutexLock g(mu_);
    return waiting_;
  }

 private:
  std::atomic<std::shared_ptr<const tunnel::Client>> client_;
  mutable Mutex mu_;
  std::string waiting_ QV_GUARDED_BY(mu_);
};

// The service's browser supervisor, once it is built, so that the dashboard
// shows what its worker is doing.
class BrowserLink {
 public:
  void Set(std::shared_ptr<const browser::Supervisor> s) { sup_.store(std::move(s)); }
  // None until a supervisor is set.
  std::optional<browser::WorkerStatus> Status() const {
    auto s = sup_.load();
    if (s == nullptr) return std::nullopt;
    return s->Workers();
  }

 private:
  std::atomic<std::shared_ptr<const browser::Supervisor>> sup_;
};

// ---- Providers ------------------------------------------------------------------

// The dashboard's StateProvider.
class ConcreteState : public webui::StateProvider {
 public:
  // `mgr` is null when the service runs with a static bearer; `session_mgr`
  // and `update_result` may be null. The browser marker is read from
  // `data_dir`; the tunnel's last connection from the runtime state file.
  ConcreteState(std::shared_ptr<authmanager::Manager> mgr, int64_t port,
                std::shared_ptr<session::Manager> session_mgr,
                std::shared_ptr<UpdateResultHolder> update_result, std::string data_dir,
                Clock& clock = RealClock());

  // The registry's current session; its start time is when the service
  // handled the announcement (the time of the call when that is unknown).
  std::optional<webui::SessionInfo> ActiveSession() override;
  // Without a manager the service runs on a static bearer: no login, and
  // the state says so.
  webui::AuthState Auth() override;
  // Present exactly when the install marker reads and says installed; the
  // worker's state beside it when a browser link is given.
  webui::ChromiumState Chromium() override;
  // The port the dashboard's socket is bound to once it is known, else the
  // configured one.
  int64_t ListenPort() override;
  // The last connection from the runtime state file. Connected is the live
  // state of the tunnel link when one is given; without one, a last
  // connection less than 30 seconds old counts as up.
  webui::TunnelState Tunnel() override;
  // The zero UpdateState until the check has stored a result.
  webui::UpdateState UpdateCheck() override;

  // Reads the connection state from `link` from now on.
  void UseTunnelLink(std::shared_ptr<const TunnelLink> link) { tunnel_link_ = std::move(link); }
  // Reads the browser worker's state from `link` from now on.
  void UseBrowserLink(std::shared_ptr<const BrowserLink> link) { browser_link_ = std::move(link); }
  // The port the socket was bound to (the configured one may be 0).
  void SetBoundPort(int64_t port) { bound_port_.store(port); }

 private:
  std::shared_ptr<const TunnelLink> tunnel_link_;
  std::shared_ptr<const BrowserLink> browser_link_;
  std::atomic<int64_t> bound_port_{0};
  std::shared_ptr<authmanager::Manager> mgr_;
  int64_t port_;
  std::shared_ptr<session::Manager> session_mgr_;
  std::shared_ptr<UpdateResultHolder> update_result_;
  std::string data_dir_;
  Clock& clock_;
};

// A tunnel connection younger than this counts as up.
inline constexpr std::chrono::seconds kTunnelFreshFor{30};

// The session history as the dashboard lists it.
class HistoryLister : public webui::HistoryLister {
 public:
  explicit HistoryLister(std::shared_ptr<sessionhistory::Store> s) : s_(std::move(s)) {}

  Result<std::vector<webui::ObservationRow>> ListObservations(const std::string& session_id,
                                                              int64_t limit) override;
  Result<std::vector<webui::HistoryRow>> ListRecent(int64_t limit) override;
  Result<webui::Listing<webui::HistoryRow>> ListRecentPage(int64_t offset, int64_t limit) override;
  Result<webui::Listing<webui::ObservationRow>> ListObservationsPage(const std::string& session_id,
                                                                     int64_t offset,
                                                                     int64_t limit) override;
  Result<std::optional<webui::HistoryRow>> Find(const std::string& session_id) override;

 private:
  std::shared_ptr<sessionhistory::Store> s_;
};

// The settings page over config.yaml in `dir`.
class ConfigEditor : public webui::ConfigEditor {
 public:
  ConfigEditor(std::string dir, std::shared_ptr<Logger> log)
      : dir_(std::move(dir)), log_(std::move(log)) {}

  // The file's values; when the file cannot be loaded, port 9100, enabled,
  // headless and the current log level (with a warning logged).
  webui::WebUIConfigView LoadView() override;
  // Saves the view's four values beside the file's two policy modes, then
  // applies the log level at once. Validation messages come back unchanged.
  Status SaveView(const webui::WebUIConfigView& view) override;

 private:
  std::string dir_;
  std::shared_ptr<Logger> log_;
};

// The diagnostics bundle's four parts.
class DiagSource : public webui::DiagSource {
 public:
  DiagSource(std::string data_dir, std::shared_ptr<Logger> log, std::string version)
      : data_dir_(std::move(data_dir)), log_(std::move(log)), version_(std::move(version)) {}

  // config.yaml's bytes, or a comment line saying the defaults are in use.
  std::string ConfigYAML() override;
  // The in-memory log ring.
  std::string Logs() override;
  // state.json's bytes, or "{}".
  std::string State() override;
  // Four "label:   value" lines: program, compiler, browser, system.
  std::string Versions() override;

 private:
  std::string data_dir_;
  std::shared_ptr<Logger> log_;
  std::string version_;
};

// The click-path page: the actions the knowledge store of a session's
// project recorded under that session's id, for any session the history or
// the registry knows, not only the one running now.
class KnowledgeActionsLister : public webui::KnowledgeActionsLister {
 public:
  // The project of a session comes from `history` (may be null), else from
  // the registry's current session (may be null); the project files lie
  // under `data_dir`.
  KnowledgeActionsLister(std::string data_dir, std::shared_ptr<sessionhistory::Store> history,
                         std::shared_ptr<session::Manager> sessions)
      : data_dir_(std::move(data_dir)),
        history_(std::move(history)),
        sessions_(std::move(sessions)) {}

  // Not available (and no error) when the session's project is unknown or
  // its knowledge file has no session of that id.
  Result<webui::KnowledgeActions> ListRenderableActions(const Context& ctx,
                                                        const std::string& session_id,
                                                        int64_t limit) override;

 private:
  std::string data_dir_;
  std::shared_ptr<sessionhistory::Store> history_;
  std::shared_ptr<session::Manager> sessions_;
};

// ---- Sinks ----------------------------------------------------------------------

// The tool server's session events, handed to the live broker. Interaction
// failures, observations and session ends never reach the live view. With no
// broker every call does nothing.
class BrokerSink : public mcp::SessionEventSink {
 public:
  explicit BrokerSink(std::shared_ptr<webui::Broker> b) : b_(std::move(b)) {}

  void PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) override;
  void PublishGuardrailEvent(const std::string& session_id, const mcp::GuardrailEvent& ev) override;
  void PublishInteractionFailure(const std::string&, const mcp::InteractionFailureEvent&) override {
  }
  void PublishInteractionObserved(const std::string&,
                                  const mcp::InteractionObservedEvent&) override {}
  void PublishNavScopeEvent(const std::string& session_id, const mcp::NavScopeEvent& ev) override;
  void PublishPage(const std::string& session_id, const mcp::PageEvent& ev) override;
  void PublishScreenshot(const std::string& session_id, std::string image,
                         const std::string& content_type) override;
  // An ended session's screenshots leave memory: no page shows them.
  void PublishSessionEnd(const std::string& session_id, SystemTime, int64_t, int64_t) override;
  // The service runs one session at a time: a new one ends the one before,
  // whose screenshots leave memory with it.
  void PublishSessionStart(const std::string& session_id, const std::string& project_id,
                           SystemTime start) override;

 private:
  std::shared_ptr<webui::Broker> b_;
  Mutex mu_;
  std::string current_ QV_GUARDED_BY(mu_);  // the session started last
};

// Every event to each member in list order, each with its own copy.
class MultiSink : public mcp::SessionEventSink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<mcp::SessionEventSink>> sinks)
      : sinks_(std::move(sinks)) {}

  void PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) override;
  void PublishGuardrailEvent(const std::string& session_id, const mcp::GuardrailEvent& ev) override;
  void PublishInteractionFailure(const std::string& session_id,
                                 const mcp::InteractionFailureEvent& ev) override;
  void PublishInteractionObserved(const std::string& session_id,
                                  const mcp::InteractionObservedEvent& ev) override;
  void PublishNavScopeEvent(const std::string& session_id, const mcp::NavScopeEvent& ev) override;
  void PublishPage(const std::string& session_id, const mcp::PageEvent& ev) override;
  void PublishScreenshot(const std::string& session_id, std::string image,
                         const std::string& content_type) override;
  void PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                         int64_t bugs) override;
  void PublishSessionStart(const std::string& session_id, const std::string& project_id,
                           SystemTime start) override;
  void PublishBugReported(const std::string& session_id, SystemTime ts) override;

 private:
  std::vector<std::shared_ptr<mcp::SessionEventSink>> sinks_;
};

// ---- The update check -------------------------------------------------------

// Runs the update check once on a thread of its own. Destroying the task
// waits for that thread (end the context first so it returns promptly).
class UpdateCheckTask {
 public:
  using CheckFunc = std::function<qv::Result<std::optional<updatecheck::Result>>(
      const Context& ctx, std::string_view current)>;

  UpdateCheckTask(std::shared_ptr<UpdateResultHolder> holder, std::jthread thread)
      : holder_(std::move(holder)), thread_(std::move(thread)) {}
  ~UpdateCheckTask() { Wait(); }

  const std::shared_ptr<UpdateResultHolder>& holder() const { return holder_; }
  // Waits until the check has finished.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<UpdateResultHolder> holder_;
  std::jthread thread_;
};

// Starts the one-shot check of `version`: a failure is logged at debug
// level and leaves the holder empty; a newer version is logged at info level
// and stored. `check` replaces the real check in tests.
std::unique_ptr<UpdateCheckTask> StartUpdateCheck(const Context& ctx, std::string version,
                                                  std::shared_ptr<Logger> log,
                                                  UpdateCheckTask::CheckFunc check = nullptr);

// Where the newer version can be downloaded, as the update notice names it.
inline constexpr std::string_view kDownloadPage = "https://quorvalent.com/download";

// ---- The dashboard ------------------------------------------------------------

// What the dashboard is built from. Any shared part may be null except
// `broker`, which may be null too (the live view is then unavailable).
struct WebUIParams {
  bool enabled = false;
  int64_t port = 0;
  std::string bind_host;
  std::shared_ptr<authmanager::Manager> mgr;
  std::shared_ptr<session::Manager> session_mgr;
  std::shared_ptr<webui::Broker> broker;
  std::shared_ptr<sessionhistory::Store> history;
  // Why `history` is null, when its database could not be opened.
  std::string history_unavailable;
  std::shared_ptr<webui::ConfigEditor> config_editor;
  std::shared_ptr<webui::DiagSource> diag;
  std::shared_ptr<Logger> log;
  std::shared_ptr<UpdateResultHolder> update_result;
  // The service's tunnel client, for the live connection state; may be null.
  std::shared_ptr<const TunnelLink> tunnel;
  // The service's browser supervisor, for the worker's state; may be null.
  std::shared_ptr<const BrowserLink> browser;
  // The data directory: the token file is "webui-token" inside it, and the
  // browser marker is read from it.
  std::string data_dir;
  // Set after the dashboard's socket is open; tests use it to learn the
  // bound port and the token.
  std::function<void(int64_t port, const std::string& token)> on_listening;
};

// Set once the dashboard has stopped serving and removed its token file.
class WebUIDone {
 public:
  WebUIDone() = default;
  // Waits for the dashboard's task when one was started.
  ~WebUIDone() {
    if (task_.joinable()) Wait();
  }
  WebUIDone(const WebUIDone&) = delete;
  WebUIDone& operator=(const WebUIDone&) = delete;

  // Whether the dashboard has stopped (at once when it was off).
  bool IsSet() const;
  // Blocks until the dashboard has stopped.
  void Wait();

 private:
  friend Result<std::unique_ptr<WebUIDone>> StartWebUI(const Context& ctx, WebUIParams params);
  void Set();

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool set_ QV_GUARDED_BY(mu_) = false;
  std::jthread task_;
};

// Builds the dashboard, writes its token file and serves on a thread of its
// own until `ctx` ends; then the token file is removed and the done signal
// set. Disabled: a done signal that is already set, and nothing else.
// Errors: "webui: new: ..." and "webui: write token file: ...".
Result<std::unique_ptr<WebUIDone>> StartWebUI(const Context& ctx, WebUIParams params);

// The dashboard's token file writer (token and a line end, 0600, through a
// temporary file).
using webui::WriteTokenFile;

// The token file's name inside the data directory.
inline constexpr std::string_view kWebUITokenFileName = "webui-token";

// A service whose dashboard could not start (its port taken, most often)
// runs on without it and leaves the reason in this file of the data
// directory, for `status` and `webui` to tell the user.
inline constexpr std::string_view kWebUIFailureFileName = "webui-unavailable";

// Records that this process runs without its dashboard, and why (mode 0600).
Status RecordWebUIFailure(const std::string& data_dir, std::string_view reason);
// Removes the record; nothing when there is none.
void ClearWebUIFailure(const std::string& data_dir);
// The reason a running service recorded; nullopt without a record, or when
// the process that wrote it has ended.
std::optional<std::string> ReadWebUIFailure(const std::string& data_dir);

// A service that waits for what no restart brings (a login, the broker's
// consent) runs on and leaves what it waits for in this file of the data
// directory, for `status` to tell the user.
inline constexpr std::string_view kServiceWaitingFileName = "service-waiting";

// Records what this process waits for (mode 0600).
Status RecordServiceWaiting(const std::string& data_dir, std::string_view reason);
// Removes the record; nothing when there is none.
void ClearServiceWaiting(const std::string& data_dir);
// What a running service waits for; nullopt without a record, or when the
// process that wrote it has ended.
std::optional<std::string> ReadServiceWaiting(const std::string& data_dir);

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_BRIDGE_H_
