#include "proxy/internal/svc/service.h"

#include <fmt/core.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/clock.h"
#include "proxy/base/duration.h"
#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/space.h"
#include "proxy/base/spawn.h"
#include "proxy/base/stop_steps.h"
#include "proxy/base/thread.h"
#include "proxy/browser/supervisor.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/historysink/sink.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/internal/svc/bridge.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/session_start.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/internal/webui/broker.h"
#include "proxy/knowledge/store.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/session/session.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::svc {
namespace {

// `err` as it reads, counted as one a restart would meet again.
Error NoRestart(const Error& err) { return Error::WithCause(err.message(), Error(kErrNoRestart)); }

// Whether QUORVALENT_BROWSER_HEADED asks for a visible browser.
bool HeadedFromEnv() {
  std::string s = ToLowerASCII(TrimSpace(EnvValue("QUORVALENT_BROWSER_HEADED")));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// What the phases of Run build, in the order they build it; every part
// lives until the run ends.
struct Parts {
  std::shared_ptr<Logger> log;
  // The parsed policy modes.
  navscope::Mode nav_mode = navscope::Mode::kWarn;
  guardrail::Mode guard_mode = guardrail::Mode::kEnforce;
  tunnel::TokenSourceFunc token_source;
  // Absent with a static bearer.
  std::shared_ptr<authmanager::Manager> mgr;
  std::shared_ptr<webui::Broker> broker;
  // Absent when the history database did not open.
  std::shared_ptr<sessionhistory::Store> history;
  std::string history_error;                        // why there is no history
  std::shared_ptr<historysink::Sink> history_sink;  // with history
  std::shared_ptr<mcp::SessionEventSink> sink;
  std::shared_ptr<session::Manager> sessions;
  std::shared_ptr<UpdateCheckTask> update;
  std::shared_ptr<StoreHolder> knowledge;
  std::shared_ptr<TunnelLink> tunnel_link;
  std::shared_ptr<BrowserLink> browser_link;
  std::shared_ptr<browser::Supervisor> supervisor;
};

// Fills the defaults of `cfg` and parses the two policy modes; an error for
// a broker address that can never be dialled, or one with a password in it,
// before any line could carry it.
Status ApplyDefaults(Config& cfg, Parts& p) {
  if (cfg.api_url.empty()) cfg.api_url = EnvOr("QUORVALENT_API_URL", kDefaultAPIURL);
  if (cfg.broker_url.empty()) cfg.broker_url = EnvOr("QUORVALENT_BROKER_URL", kDefaultBrokerURL);
  if (auto s = tunnel::CheckBrokerURL(cfg.broker_url); !s) return Err(NoRestart(s.error()));
  if (cfg.label.empty()) cfg.label = DefaultMachineLabel();
  if (cfg.storage.empty()) cfg.storage = "auto";
  if (cfg.data_dir.empty()) cfg.data_dir = paths::DataDir();

  if (auto m = navscope::ParseMode(cfg.nav_scope_mode); m) {
    p.nav_mode = *m;
  } else if (!cfg.nav_scope_mode.empty()) {
    LogTo(p.log, LogLevel::kWarn, "svc: invalid nav_scope_mode, defaulting to warn",
          {{"configured", cfg.nav_scope_mode}, {"err", m.error().message()}});
  }
  if (auto m = guardrail::ParseMode(cfg.guardrail_mode); m) {
    p.guard_mode = *m;
  } else if (!cfg.guardrail_mode.empty()) {
    LogTo(p.log, LogLevel::kWarn, "svc: invalid guardrail_mode, defaulting to enforce",
          {{"configured", cfg.guardrail_mode}, {"err", m.error().message()}});
  }

  if (cfg.session_id.empty()) cfg.session_id = "agent-" + cfg.label;
  return Ok();
}

// The token source: the static bearer, or the stored login kept fresh by
// the token manager.
Status StartTokenSource(const Config& cfg, Parts& p, StopSteps& stops) {
  if (!cfg.bearer_override.empty()) {
    LogTo(p.log, LogLevel::kWarn,
          "svc: using static bearer override (staging/CI use only — set via "
          "$QUORVALENT_DEV_BEARER)");
    p.token_source = [bearer = cfg.bearer_override](const Context&) -> Result<std::string> {
      return bearer;
    };
    return Ok();
  }
  const TunnelLogin login{.api_url = cfg.api_url,
                          .storage = cfg.storage,
                          .data_dir = cfg.data_dir,
                          .label = cfg.label,
                          .sign_in_command = "install",
                          .wait_for_login = true};
  auto mgr = StartTokenManager(login, stops);
  if (!mgr) {
    Error err = Wrap(mgr.error(), "svc");
    // A backend of another name, an address the login may not go to or a
    // login without the tunnel scope stay what they are across restarts;
    // a keyring that is not up yet may be there at the next start.
    const bool lasting = !Is(mgr.error(), tokenstore::kErrNoPlatformBackend) &&
                         !Is(mgr.error(), tokenstore::kErrNoCollection);
    return Err(lasting ? NoRestart(err) : err);
  }
  p.token_source = [mgr = *mgr](const Context& c) { return mgr->AccessToken(c); };
  p.mgr = std::move(*mgr);
  return Ok();
}

// The session history and the event sink over it and the live broker. The
// history is a convenience: without it the sink feeds the broker alone.
void OpenHistory(const Config& cfg, Parts& p, StopSteps& stops) {
  // The history file needs its folder; on a first start with a static
  // bearer nothing else has made the data directory yet.
  // A folder that cannot be made fails the opening below, which says so.
  IgnoreError(MakeDirs(cfg.data_dir, 0700));
  const std::string file = JoinPath({cfg.data_dir, "sessions.db"});
  if (auto h = sessionhistory::Store::Open(file); !h) {
    LogTo(p.log, LogLevel::kWarn, "svc: session history store unavailable",
          {{"err", h.error().message()}});
    p.history_error = file + ": " + h.error().message();
  } else {
    p.history = *h;
    // A session still open now belonged to a process that died with it (a
    // kill, a crash, a power cut): it ends where its events stop, so the
    // history never shows it running for ever.
    if (auto n = p.history->CloseInterrupted(); !n) {
      LogTo(p.log, LogLevel::kWarn, "svc: close interrupted sessions",
            {{"err", n.error().message()}});
    } else if (*n > 0) {
      LogTo(p.log, LogLevel::kInfo, "svc: closed sessions a stopped process left open",
            {{"count", json::Value(*n)}});
    }
    p.history_sink = std::make_shared<historysink::Sink>(p.history);
    // The queued writes land (within a bound) before the open sessions end.
    stops.Add([history = p.history, sink = p.history_sink] {
      sink->Close(historysink::kShutdownDrain);
      FinishSessionHistory(history);
    });
  }

  auto broker_sink = std::make_shared<BrokerSink>(p.broker);
  if (p.history != nullptr) {
    p.sink = std::make_shared<MultiSink>(
        std::vector<std::shared_ptr<mcp::SessionEventSink>>{broker_sink, p.history_sink});
  } else {
    p.sink = broker_sink;
  }
}

// The update check and the dashboard beside the service.
Status StartDashboard(const Context& ctx, const Config& cfg, Parts& p, StopSteps& stops) {
  p.update = StartUpdateCheck(ctx, cfg.version, p.log);
  // Cancelled with the run's context; waiting here keeps the task from
  // outliving the run.
  stops.Add([update = p.update] { update->Wait(); });

  p.knowledge = std::make_shared<StoreHolder>();
  p.tunnel_link = std::make_shared<TunnelLink>();
  p.browser_link = std::make_shared<BrowserLink>();

  WebUIParams web;
  web.enabled = cfg.webui.enabled;
  web.port = cfg.webui.port;
  web.bind_host = cfg.webui.bind_host;
  web.mgr = p.mgr;
  web.session_mgr = p.sessions;
  web.broker = p.broker;
  web.history = p.history;
  web.history_unavailable = p.history_error;
  web.config_editor = std::make_shared<ConfigEditor>(cfg.data_dir, p.log);
  web.diag = std::make_shared<DiagSource>(cfg.data_dir, p.log, cfg.version);
  web.log = p.log;
  web.update_result = p.update->holder();
  web.tunnel = p.tunnel_link;
  web.browser = p.browser_link;
  web.data_dir = cfg.data_dir;
  auto dash = StartWebUI(ctx, std::move(web));
  if (!dash) {
    // The dashboard is a window on the service, not part of its work: a
    // port someone else holds leaves the tunnel and the sessions running,
    // and the user is told where they look.
    const std::string why = Wrap(dash.error(), "svc: start webui").message();
    LogTo(p.log, LogLevel::kWarn, "svc: dashboard could not start; running without it",
          {{"err", why}});
    if (auto s = RecordWebUIFailure(cfg.data_dir, why); !s) {
      LogTo(p.log, LogLevel::kWarn, "svc: record dashboard failure",
            {{"err", s.error().message()}});
    }
    stops.Add([dir = cfg.data_dir] { ClearWebUIFailure(dir); });
    return Ok();
  }
  ClearWebUIFailure(cfg.data_dir);
  std::shared_ptr<WebUIDone> dash_done = std::move(*dash);
  stops.Add([dash_done] { dash_done->Wait(); });
  return Ok();
}

// The worker link; it locates veskarn but starts nothing.
Status StartBrowser(Parts& p, StopSteps& stops) {
  const bool headed = HeadedFromEnv();
  if (headed) {
    LogTo(p.log, LogLevel::kInfo, "svc: launching browser HEADED (QUORVALENT_BROWSER_HEADED set)");
  }
  auto sup = browser::NewSupervisor({.headless = !headed, .chromium_executable = ""});
  if (!sup) return Err(NoRestart(Wrap(sup.error(), "svc: browser supervisor")));
  p.supervisor = std::move(*sup);
  p.browser_link->Set(p.supervisor);
  stops.Add([supervisor = p.supervisor] { supervisor->Close(); });
  // Screenshots of the app's pages never outlive the run that took them.
  mcp::RemoveLeftoverScreenshots();
  stops.Add([] { mcp::EndPendingUploads(); });
  return Ok();
}

// The waiting state: what the tunnel waits for is in the log, on the
// dashboard and in the record `status` reads, until Resumed.
class Waiting {
 public:
  Waiting(const Config& cfg, const Parts& p) : cfg_(cfg), p_(p) {}
  ~Waiting() { Resumed(); }

  void Because(const std::string& why, LogAttrs attrs) {
    LogTo(p_.log, LogLevel::kError, "svc: " + why, std::move(attrs));
    p_.tunnel_link->SetWaiting(why);
    if (auto s = RecordServiceWaiting(cfg_.data_dir, why); !s) {
      LogTo(p_.log, LogLevel::kWarn, "svc: record what the service waits for",
            {{"err", s.error().message()}});
    }
    waiting_ = true;
  }
  void Resumed() {
    if (!waiting_) return;
    waiting_ = false;
    p_.tunnel_link->SetWaiting("");
    ClearServiceWaiting(cfg_.data_dir);
  }

 private:
  const Config& cfg_;
  const Parts& p_;
  bool waiting_ = false;
};

// The wait before a redial after a refusal: the configured wait and a random
// part of up to half as much again.
Mutex rejoin_rng_mu;
std::mt19937_64 rejoin_rng QV_GUARDED_BY(rejoin_rng_mu){std::random_device{}()};

std::chrono::nanoseconds RejoinDelay(std::chrono::nanoseconds base) {
  MutexLock g(rejoin_rng_mu);
  std::uniform_int_distribution<int64_t> spread(0, base.count() / 2);
  return base + std::chrono::nanoseconds(spread(rejoin_rng));
}

// Serves the tunnel until `ctx` ends. With a login, each spell of the tunnel
// lasts as long as the login: a logout or the cloud's refusal closes the
// connection, and the next one is dialled only with a new login. Refusals
// no prompt redial cures are waited out; only an error no wait cures ends
// the run.
Status ServeUntilStopped(const Context& ctx, const Config& cfg, Parts& p,
                         tunnel::Client& tunnel_client) {
  const std::chrono::nanoseconds rejoin = cfg.rejoin_wait > std::chrono::nanoseconds::zero()
                                              ? cfg.rejoin_wait
                                              : std::chrono::nanoseconds(kRejoinWait);
  Waiting waiting(cfg, p);
  const auto refused = [](const Error& e) { return Is(e, tunnel::kErrBadBearer); };
  for (;;) {
    if (ctx.Done()) return Ok();
    if (p.mgr != nullptr && !p.mgr->HasLogin()) {
      if (p.mgr->LoginNeeded()) {
        waiting.Because(
            "login needed: the cloud refused this machine's login; run 'quorvalent-proxy login' "
            "and the service resumes with the new one",
            {{"label", p.mgr->Label()}});
      } else {
        waiting.Because(NoStoredLogin({.label = p.mgr->Label(), .sign_in_command = "login"}) +
                            "; the service connects once one is stored",
                        {{"label", p.mgr->Label()}});
      }
      if (!p.mgr->AwaitLogin(ctx)) return Ok();  // the service was told to stop
      LogTo(p.log, LogLevel::kInfo, "svc: a new login was stored; connecting the tunnel",
            {{"label", p.mgr->Label()}});
      if (!ScopesAllowTunnel(p.mgr->Scopes())) {
        return Err(NoRestart(
            Error("svc: stored token lacks 'tunnel' scope — re-login with tunnel scope")));
      }
    }

    waiting.Resumed();  // dialling again; a refusal records it anew
    // The spell's own context ends with the login: the watch reads the
    // store as often as a waiting manager would, so a logout typed beside
    // the service closes the tunnel within seconds.
    auto [spell, end_spell] = Context::WithCancel(ctx);
    std::atomic<bool> login_ended{false};
    std::optional<std::jthread> watch;
    if (p.mgr != nullptr) {
      auto started = StartJThread(
          "the login watch", [&, spell = spell, end_spell = end_spell](std::stop_token) {
            while (p.mgr->clock().SleepOrDone(spell, authmanager::kLookupGap)) {
              p.mgr->LookAgain();
              if (!p.mgr->HasLogin()) {
                login_ended.store(true);
                end_spell();
                return;
              }
            }
          });
      // Without the watch the login's end still shows at the next dial.
      if (!started) {
        LogTo(p.log, LogLevel::kWarn, "svc: no login watch; a logout shows at the next dial",
              {{"err", started.error().message()}});
      } else {
        watch = std::move(*started);
      }
    }
    auto run = [&tunnel_client, spell = spell] { return tunnel_client.RunForever(spell); };
    Status served =
        p.mgr ? authmanager::RunRefreshingOnRefusal(spell, *p.mgr, run, refused) : run();
    end_spell();
    watch.reset();
    if (ctx.Done()) return Ok();

    if (login_ended.load() || (p.mgr != nullptr && !p.mgr->HasLogin())) {
      LogTo(p.log, LogLevel::kWarn,
            "svc: the login ended; the tunnel is closed until a new login is stored",
            {{"label", p.mgr->Label()}});
      continue;
    }
    if (served) continue;
    const Error& err = served.error();
    if (p.mgr != nullptr && refused(err)) {
      // A dead login stops nothing: a restart would only meet it again.
      // The dashboard and the tools stay up, and the tunnel comes back as
      // soon as a new login is stored.
      p.mgr->NoteLoginRefused();
      LogTo(p.log, LogLevel::kError, "svc: the broker refused this machine's login",
            {{"label", p.mgr->Label()}, {"err", err.message()}});
      continue;
    }
    std::string why;
    if (refused(err)) {
      why =
          "the broker refused the static token set in $QUORVALENT_DEV_BEARER; set a valid one, "
          "or unset it to use the stored login";
    } else if (Is(err, tunnel::kErrDuplicateSession)) {
      why = fmt::format(
          "the broker holds another session under this machine's session id {} (another "
          "machine with label {}, or a second 'service run' here); stop the other one or give "
          "this machine another --label",
          Quote(cfg.session_id), Quote(cfg.label));
    } else if (Is(err, tunnel::kErrMissingSessionID)) {
      why = fmt::format("the broker refused this machine's session id {}", Quote(cfg.session_id));
    } else {
      return Err(Wrap(err, "svc: tunnel terminated"));
    }
    const std::chrono::nanoseconds delay = RejoinDelay(rejoin);
    waiting.Because(fmt::format("{}; dialling again in {}", why, FormatDuration(delay)),
                    {{"err", err.message()}});
    if (!RealClock().SleepOrDone(ctx, delay)) return Ok();
  }
}

// The tool servers behind the broker tunnel, served until `ctx` ends or the
// broker refuses for good.
Status ServeTunnel(const Context& ctx, const Config& cfg, Parts& p, StopSteps& stops) {
  std::shared_ptr<mcp::SessionStatsReader> stats;
  if (p.history != nullptr) {
    stats = std::make_shared<historysink::StatsReader>(p.history, p.history_sink);
  }
  auto browser_iface = mcp::NewSupervisorBrowser(p.supervisor);
  // Until the first session start every host is in scope, and the
  // knowledge tools answer that no store is open.
  auto first_policy =
      std::make_shared<const navscope::HostPolicy>(navscope::NewHostPolicy(p.nav_mode, ""));
  std::shared_ptr<mcp::ServerDispatcher> dispatcher = mcp::NewServerDispatcher(
      mcp::NewMCPServer(browser_iface, nullptr, nullptr, "", p.sink, first_policy, nullptr, stats));

  stops.Add([knowledge = p.knowledge, log = p.log] {
    if (Status s = FinishKnowledgeSession(Context::Background(), knowledge->Load()); !s) {
      LogTo(log, LogLevel::kWarn, "svc: failed to finalize the last session's knowledge DB row",
            {{"err", s.error().message()}});
    }
  });

  // Everything the session start uses lives as long as the run.
  auto deps = std::make_shared<const SessionStartDeps>(SessionStartDeps{
      .mode = SessionStartMode::kService,
      .log = p.log,
      .data_dir = cfg.data_dir,
      .broker_url = cfg.broker_url,
      .nav_mode = p.nav_mode,
      .guard_mode = p.guard_mode,
      .token_source = p.token_source,
      .sessions = p.sessions.get(),
      .sink = p.sink,
      .knowledge = {[knowledge = p.knowledge] { return knowledge->Load(); },
                    [knowledge = p.knowledge](std::shared_ptr<knowledge::Store> s) {
                      knowledge->Set(std::move(s));
                    }},
      .supervisor = p.supervisor,
      .browser = browser_iface,
      .dispatcher = dispatcher.get(),
      .stats = stats,
  });

  tunnel::Config tcfg;
  tcfg.broker_url = cfg.broker_url;
  tcfg.session_id = cfg.session_id;
  tcfg.token_source = p.token_source;
  tcfg.dispatcher = tunnel::DispatcherFromFunc(
      [dispatcher](const Context& c, std::string_view raw) { return dispatcher->Dispatch(c, raw); },
      [dispatcher] { dispatcher->ConnectionEnded(); });
  tcfg.read_limit = 0;
  tcfg.logger = p.log;
  tcfg.on_session_start = SessionStartHandler(deps);
  auto client = tunnel::NewClient(std::move(tcfg));
  if (!client) return Err(NoRestart(Wrap(client.error(), "svc: tunnel config invalid")));
  std::shared_ptr<tunnel::Client> tunnel_client = std::move(*client);
  p.tunnel_link->Set(tunnel_client);

  return ServeUntilStopped(ctx, cfg, p, *tunnel_client);
}

}  // namespace

Status Run(const Context& parent, Config cfg) {
  Parts p;
  if (cfg.logger == nullptr) cfg.logger = GetLogger();
  p.log = cfg.logger;
  auto [ctx, cancel] = Context::WithCancel(parent);
  // The run's own context is cancelled before the first stop step, so every
  // part that watches it (the dashboard, the update check) is already on its
  // way out when its step waits for it.
  StopSteps stops(cancel);

  if (auto s = ApplyDefaults(cfg, p); !s) return s;
  LogTo(p.log, LogLevel::kInfo, "svc: starting daemon",
        {{"api_url", RedactURL(cfg.api_url)},
         {"broker_url", RedactURL(cfg.broker_url)},
         {"label", cfg.label},
         {"session_id", cfg.session_id}});
  if (auto s = StartTokenSource(cfg, p, stops); !s) return s;

  p.broker = webui::NewBroker();
  stops.Add([broker = p.broker] { broker->Close(); });
  OpenHistory(cfg, p, stops);
  p.sessions = std::make_shared<session::Manager>();
  if (auto s = StartDashboard(ctx, cfg, p, stops); !s) return s;
  if (auto s = StartBrowser(p, stops); !s) return s;

  Status served = ServeTunnel(ctx, cfg, p, stops);
  ClearServiceWaiting(cfg.data_dir);
  if (!served) return served;
  LogTo(p.log, LogLevel::kInfo, "svc: shutdown complete");
  stops.RunAll();
  return Ok();
}

Status RunLinux(Config cfg) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<Logger> signal_log = cfg.logger;
  std::atomic<bool> signalled{false};
  SignalWatcher signals([&signalled, signal_log, cancel = cancel](int sig) {
    // Only the first signal counts; the service is already on its way down.
    if (signalled.exchange(true)) return;
    // Without a logger of the caller's own, the line goes to the process's.
    LogTo(signal_log, LogLevel::kInfo, "svc: received signal",
          {{"signal", sig == SIGINT    ? "interrupt"
                      : sig == SIGTERM ? "terminated"
                                       : "signal"}});
    cancel();
  });
  Status res = Run(ctx, std::move(cfg));
  cancel();
  signals.Stop();
  return res;
}

}  // namespace qv::svc
