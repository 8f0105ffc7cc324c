#include "proxy/internal/svc/service.h"

#include <fmt/core.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/redact.h"
#include "proxy/base/spawn.h"
#include "proxy/base/text.h"
#include "proxy/browser/supervisor.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/historysink/sink.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/internal/svc/bridge.h"
#include "proxy/internal/svc/log_to.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/session_start.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/internal/webui/broker.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/session/session.h"
#include "proxy/tunnel/tunnel.h"
#include "proxy/upload/screenshot_uploader.h"
#include "proxy/upload/upload.h"

namespace qv::svc {
namespace {

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

SystemTime NowUTC() { return std::chrono::system_clock::now(); }

// Whether QUORVALENT_BROWSER_HEADED asks for a visible browser.
bool HeadedFromEnv() {
  const char* v = std::getenv("QUORVALENT_BROWSER_HEADED");
  if (v == nullptr) return false;
  std::string s = ToLowerASCII(TrimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The steps that take the service down, run in the reverse order of their
// registration. The run's own context is cancelled before the first one, so
// every part that watches it (the dashboard, the update check) is already on
// its way out when its step waits for it.
class StopSteps {
 public:
  explicit StopSteps(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~StopSteps() { RunAll(); }
  StopSteps(const StopSteps&) = delete;
  StopSteps& operator=(const StopSteps&) = delete;

  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

  void RunAll() {
    cancel_();
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  CancelFunc cancel_;
  std::vector<std::function<void()>> steps_;
};

// Session counts for the tool server, read from the history database.
class HistoryStats final : public mcp::SessionStatsReader {
 public:
  explicit HistoryStats(std::shared_ptr<sessionhistory::Store> s) : s_(std::move(s)) {}
  Result<std::optional<sessionhistory::Session>> Get(std::string_view session_id) override {
    return s_->Get(session_id);
  }

 private:
  std::shared_ptr<sessionhistory::Store> s_;
};

}  // namespace

Status Run(const Context& parent, Config cfg) {
  if (cfg.Logger == nullptr) cfg.Logger = GetLogger();
  const std::shared_ptr<Logger> log = cfg.Logger;
  auto [ctx, cancel] = Context::WithCancel(parent);
  StopSteps stops(cancel);

  if (cfg.APIURL.empty()) cfg.APIURL = EnvOr("QUORVALENT_API_URL", kDefaultAPIURL);
  if (cfg.BrokerURL.empty()) cfg.BrokerURL = EnvOr("QUORVALENT_BROKER_URL", kDefaultBrokerURL);
  // A broker address that can never be dialled, or one with a password in
  // it, stops the run before any line could carry it.
  if (auto s = tunnel::CheckBrokerURL(cfg.BrokerURL); !s) return s;
  if (cfg.Label.empty()) cfg.Label = DefaultMachineLabel();
  if (cfg.Storage.empty()) cfg.Storage = "auto";
  if (cfg.DataDir.empty()) cfg.DataDir = paths::DataDir();

  std::string nav_mode(navscope::kModeWarn);
  if (auto m = navscope::ParseMode(cfg.NavScopeMode); m) {
    nav_mode = *m;
  } else if (!cfg.NavScopeMode.empty()) {
    LogTo(log, LogLevel::kWarn, "svc: invalid nav_scope_mode, defaulting to warn",
          {{"configured", cfg.NavScopeMode}, {"err", m.error().message()}});
  }
  std::string guard_mode(guardrail::kModeEnforce);
  if (auto m = guardrail::ParseMode(cfg.GuardrailMode); m) {
    guard_mode = *m;
  } else if (!cfg.GuardrailMode.empty()) {
    LogTo(log, LogLevel::kWarn, "svc: invalid guardrail_mode, defaulting to enforce",
          {{"configured", cfg.GuardrailMode}, {"err", m.error().message()}});
  }

  if (cfg.SessionID.empty()) cfg.SessionID = "agent-" + cfg.Label;

  LogTo(log, LogLevel::kInfo, "svc: starting daemon",
        {{"api_url", RedactURL(cfg.APIURL)},
         {"broker_url", RedactURL(cfg.BrokerURL)},
         {"label", cfg.Label},
         {"session_id", cfg.SessionID}});

  // The token source: the static bearer, or the stored login kept fresh by
  // the token manager.
  tunnel::TokenSourceFunc token_source;
  std::shared_ptr<authmanager::Manager> mgr;
  if (!cfg.BearerOverride.empty()) {
    LogTo(log, LogLevel::kWarn,
          "svc: using static bearer override (staging/CI use only — set via "
          "$QUORVALENT_DEV_BEARER)");
    token_source = [bearer = cfg.BearerOverride](const Context&) -> Result<std::string> {
      return bearer;
    };
  } else {
    // The refresh sends the refresh token to this address.
    if (auto ok = httpclient::CheckCloudURL(cfg.APIURL); !ok) return Err(Wrap(ok.error(), "svc"));
    auto store = OpenStore(cfg.Storage, cfg.DataDir);
    if (!store) return Err(Wrap(store.error(), "svc: token store"));
    auto made = authmanager::NewManager(auth::NewClient(cfg.APIURL), *store, cfg.Label, nullptr);
    if (!made) {
      if (Is(made.error(), tokenstore::kErrNoEntry)) {
        return Err(Error::WithCause(
            fmt::format("svc: no stored login for label {} — run 'quorvalent-proxy install' first",
                        Quote(cfg.Label)),
            made.error()));
      }
      return Err(Wrap(made.error(), "svc: auth manager"));
    }
    mgr = *made;
    const std::vector<std::string> scopes = mgr->Scopes();
    if (!scopes.empty() && std::find(scopes.begin(), scopes.end(), "tunnel") == scopes.end()) {
      return Err("svc: stored token lacks 'tunnel' scope — re-login with tunnel scope");
    }
    mgr->Start();
    stops.Add([mgr] { mgr->Stop(); });
    token_source = [mgr](const Context& c) { return mgr->AccessToken(c); };
  }

  std::shared_ptr<webui::Broker> broker = webui::NewBroker();
  stops.Add([broker] { broker->Close(); });

  // The session history is a convenience: the service runs on without it.
  std::shared_ptr<sessionhistory::Store> history;
  // The history file needs its folder; on a first start with a static
  // bearer nothing else has made the data directory yet.
  (void)MakeDirs(cfg.DataDir, 0700);
  if (auto h = sessionhistory::Store::Open(JoinPath({cfg.DataDir, "sessions.db"})); !h) {
    LogTo(log, LogLevel::kWarn, "svc: session history store unavailable",
          {{"err", h.error().message()}});
  } else {
    history = *h;
    stops.Add([history] {
      (void)history->FinalizeAll(NowUTC());
      (void)history->Close();
    });
  }

  auto broker_sink = std::make_shared<BrokerSink>(broker);
  std::shared_ptr<mcp::SessionEventSink> sink;
  if (history != nullptr) {
    sink = std::make_shared<MultiSink>(std::vector<std::shared_ptr<mcp::SessionEventSink>>{
        broker_sink, std::make_shared<historysink::Sink>(history)});
  } else {
    sink = broker_sink;
  }

  auto sessions = std::make_shared<session::Manager>();

  std::shared_ptr<UpdateCheckTask> update = StartUpdateCheck(ctx, cfg.Version, log);
  // Cancelled with the run's context; waiting here keeps the task from
  // outliving the run.
  stops.Add([update] { update->Wait(); });

  auto knowledge_holder = std::make_shared<StoreHolder>();

  WebUIParams web;
  web.enabled = cfg.WebUI.Enabled;
  web.port = cfg.WebUI.Port;
  web.bind_host = cfg.WebUI.BindHost;
  web.mgr = mgr;
  web.session_mgr = sessions;
  web.broker = broker;
  web.history = history;
  web.config_editor = std::make_shared<ConfigEditor>(cfg.DataDir, log);
  web.diag = std::make_shared<DiagSource>(cfg.DataDir, log, cfg.Version);
  web.log = log;
  web.update_result = update->holder();
  web.knowledge = knowledge_holder;
  auto tunnel_link = std::make_shared<TunnelLink>();
  web.tunnel = tunnel_link;
  web.data_dir = cfg.DataDir;
  auto dash = StartWebUI(ctx, std::move(web));
  if (!dash) return Err(Wrap(dash.error(), "svc: start webui"));
  std::shared_ptr<WebUIDone> dash_done = std::move(*dash);
  stops.Add([dash_done] { dash_done->Wait(); });

  const bool headed = HeadedFromEnv();
  if (headed) {
    LogTo(log, LogLevel::kInfo, "svc: launching browser HEADED (QUORVALENT_BROWSER_HEADED set)");
  }
  auto sup = browser::NewSupervisor({.headless = !headed, .chromium_executable = ""});
  if (!sup) return Err(Wrap(sup.error(), "svc: browser supervisor"));
  std::shared_ptr<browser::Supervisor> supervisor = std::move(*sup);
  stops.Add([supervisor] { supervisor->Close(); });

  std::shared_ptr<mcp::SessionStatsReader> stats;
  if (history != nullptr) stats = std::make_shared<HistoryStats>(history);
  auto browser_iface = mcp::NewSupervisorBrowser(supervisor);
  auto first_policy =
      std::make_shared<const navscope::HostPolicy>(navscope::NewHostPolicy(nav_mode, ""));
  std::shared_ptr<mcp::ServerDispatcher> dispatcher = mcp::NewServerDispatcher(
      mcp::NewMCPServer(browser_iface, nullptr, nullptr, "", sink, first_policy, nullptr, stats));

  stops.Add([knowledge_holder] {
    if (auto store = knowledge_holder->Load(); store != nullptr) {
      (void)store->FinalizeSession(Context::Background(), NowUTC());
      (void)store->Close();
    }
  });

  // Everything the session start uses lives as long as the run.
  auto deps = std::make_shared<SessionStartDeps>(SessionStartDeps{
      .mode = SessionStartMode::kService,
      .swap = StoreSwap::kCloseThenOpen,
      .log = log,
      .data_dir = cfg.DataDir,
      .broker_url = cfg.BrokerURL,
      .nav_mode = nav_mode,
      .guard_mode = guard_mode,
      .token_source = token_source,
      .sessions = sessions.get(),
      .sink = sink,
      .knowledge = {[knowledge_holder] { return knowledge_holder->Load(); },
                    [knowledge_holder](std::shared_ptr<knowledge::Store> s) {
                      knowledge_holder->Set(std::move(s));
                    }},
      .supervisor = supervisor,
      .browser = browser_iface,
      .dispatcher = dispatcher.get(),
      .stats = stats,
  });

  tunnel::Config tcfg;
  tcfg.broker_url = cfg.BrokerURL;
  tcfg.session_id = cfg.SessionID;
  tcfg.token_source = token_source;
  tcfg.dispatcher =
      tunnel::DispatcherFromFunc([dispatcher](const Context& c, std::string_view raw) {
        return dispatcher->Dispatch(c, raw);
      });
  tcfg.read_limit = 0;
  tcfg.logger = log;
  tcfg.on_session_start = [deps](const Context& c, const std::string& session_id,
                                 const std::string& project_id, const std::string& account_id,
                                 tunnel::AppContext app_context) {
    return ApplySessionStart(*deps, c,
                             {session_id, project_id, account_id, std::move(app_context)});
  };
  auto client = tunnel::NewClient(std::move(tcfg));
  if (!client) return Err(Wrap(client.error(), "svc: tunnel config invalid"));
  std::shared_ptr<tunnel::Client> tunnel_client = std::move(*client);
  tunnel_link->Set(tunnel_client);

  // A broker that refuses the bearer earns one forced refresh before the
  // login counts as dead.
  auto run = [&tunnel_client, &ctx] { return tunnel_client->RunForever(ctx); };
  Status served =
      mgr ? authmanager::RunRefreshingOnRefusal(
                ctx, *mgr, run, [](const Error& e) { return Is(e, tunnel::kErrBadBearer); })
          : run();
  if (served) {
    LogTo(log, LogLevel::kInfo, "svc: shutdown complete");
    stops.RunAll();
    return Ok();
  }
  if (Is(served.error(), tunnel::kErrBadBearer)) {
    return Err(Wrap(served.error(),
                    "svc: broker rejected bearer — run 'quorvalent-proxy login' to refresh"));
  }
  return Err(Wrap(served.error(), "svc: tunnel terminated"));
}

Status RunLinux(Config cfg) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<Logger> signal_log = cfg.Logger;
  std::atomic<bool> signalled{false};
  SignalWatcher signals([&signalled, signal_log, cancel = cancel](int sig) {
    // Only the first signal counts; the service is already on its way down.
    if (signalled.exchange(true)) return;
    if (signal_log != nullptr) {
      LogTo(signal_log, LogLevel::kInfo, "svc: received signal",
            {{"signal", sig == SIGINT    ? "interrupt"
                        : sig == SIGTERM ? "terminated"
                                         : "signal"}});
    }
    cancel();
  });
  Status res = Run(ctx, std::move(cfg));
  cancel();
  signals.Stop();
  return res;
}

}  // namespace qv::svc
