#include "proxy/root.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/env.h"
#include "proxy/base/error.h"
#include "proxy/base/files.h"
#include "proxy/base/held_secrets.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/platform.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/spawn.h"
#include "proxy/base/stop_steps.h"
#include "proxy/base/thread.h"
#include "proxy/browser/supervisor.h"
#include "proxy/commands.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/historysink/sink.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/internal/observability/observability.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/service.h"
#include "proxy/internal/svc/session_start.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/lib/mcpserver/stdio.h"
#include "proxy/mcp/argument_checks.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/runagent.h"
#include "proxy/session/session.h"
#include "proxy/tunnel/tunnel.h"
#include "proxy/version.h"

namespace qv::entry {
namespace {

void PrintEntries() {
  auto entry = [](std::string_view synopsis, std::string_view description, int indent) {
    std::fprintf(stderr, "  %.*s\n%*s%.*s\n", static_cast<int>(synopsis.size()), synopsis.data(),
                 indent, "", static_cast<int>(description.size()), description.data());
  };
  // `column` is the 1-based position where the description starts.
  auto inline_entry = [](std::string_view synopsis, std::string_view description, int column) {
    std::string line = "  " + std::string(synopsis);
    if (line.size() < static_cast<size_t>(column - 1)) line.resize(column - 1, ' ');
    std::fprintf(stderr, "%s%.*s\n", line.c_str(), static_cast<int>(description.size()),
                 description.data());
  };
  std::fprintf(stderr, "quorvalent-proxy\n\nUsage:\n");
  inline_entry("quorvalent-proxy version", "Print version and exit", 64);
  entry(
      "quorvalent-proxy login [--browser|--device] [--api-url=<url>] [--label=<name>] "
      "[--storage=auto|keyring|file]",
      "Log the proxy into Quorvalent", 55);
  entry("quorvalent-proxy logout [--label=<name>] [--api-url=<url>] [--storage=auto|keyring|file]",
        "Revoke and remove stored login", 55);
  entry("quorvalent-proxy list-logins [--storage=auto|keyring|file]", "List all stored logins", 55);
  entry(
      "quorvalent-proxy install [--label=<name>] [--storage=auto|keyring|file] [--force] "
      "[--device|--browser] [--service] [--quiet]",
      "Run first-install setup (data dir, Chromium, OAuth login)", 55);
  entry(
      "quorvalent-proxy uninstall [--label=<name>|--all-labels] [--storage=auto|keyring|file] "
      "[--yes] [--keep-data]",
      "Remove stored tokens, data dir, and service (stubbed)", 55);
  entry("quorvalent-proxy status [--label=<name>] [--storage=auto|keyring|file] [--json]",
        "Report data dir, token, Chromium, service state", 55);
  entry(
      "quorvalent-proxy service run [--broker-url=<ws>] [--label=<name>] "
      "[--storage=auto|keyring|file] [--session-id=<id>] [--verbose] [--dry-run]\n" +
          std::string(31, ' ') + "[--webui-port=<port>] [--no-webui]",
      "Long-running daemon (used by systemd/launchd/SCM)", 55);
  entry("quorvalent-proxy webui [--port=<port>] [--print-only]",
        "Open the local dashboard in the default browser", 55);
  inline_entry("quorvalent-proxy --stdio", "Start as stdio MCP server", 56);
  entry("quorvalent-proxy --agent-stdio [--api-url=<url>] [--label=<name>]",
        "Start as IDE agent stdio MCP server", 55);
  entry("quorvalent-proxy --tunnel --broker-url=<ws-url> --session-id=<id> [--label=<name>]",
        "Start as tunneled MCP server", 56);
  std::fprintf(stderr,
               "  Bearer token is loaded from the token store (run 'login' first).\n\nFlags:\n");
}

int RunVersion() {
  std::printf("quorvalent-proxy %s (%s/%s)\n  commit:     %s\n  build date: %s\n", kVersion,
              std::string(BuildOS()).c_str(), std::string(BuildArch()).c_str(), kCommit,
              kBuildDate);
  return 0;
}

// The root flags.
struct RootFlags {
  bool stdio = false;
  bool tunnel = false;
  bool agent_stdio = false;
  std::string broker_url;
  std::string session_id;
  std::string label;
  bool verbose = false;
  std::string chromium_path;
  std::string data_dir;
  std::string project_id;
  std::string app_context_path;
  std::string api_url;
  bool test_token_from_env = false;
};

void DefineRootFlags(flag::FlagSet& fs, RootFlags& f) {
  const std::string api_url = DefaultAPIURL();
  fs.BoolVar(&f.stdio, "stdio", false, "Run as a stdio MCP server (JSON-RPC 2.0 on stdin/stdout)");
  fs.BoolVar(&f.tunnel, "tunnel", false,
             "Run as a tunneled MCP server over WebSocket to a Quorvalent broker");
  fs.BoolVar(&f.agent_stdio, "agent-stdio", false,
             "Run as a stdio MCP server exposing quorvalent.* tools for an IDE coding agent");
  fs.StringVar(&f.broker_url, "broker-url", "",
               "Broker WebSocket URL (required in --tunnel mode), e.g. "
               "ws://127.0.0.1:9105/proxy/connect");
  fs.StringVar(&f.session_id, "session-id", "", "Session identifier (required in --tunnel mode)");
  fs.StringVar(&f.label, "label", svc::DefaultMachineLabel(),
               "Machine label used for token store lookup (tunnel mode)");
  fs.BoolVar(&f.verbose, "verbose", false, "Enable debug logging");
  fs.StringVar(&f.chromium_path, "chromium-path", "",
               "Override auto-discovered Chromium executable path");
  fs.StringVar(&f.data_dir, "data-dir", "./data",
               "Directory for per-project SQLite knowledge databases");
  fs.StringVar(&f.project_id, "project-id", "",
               "[DEV-ONLY: CLI fallback] Project identifier for the knowledge DB. In prod the "
               "project_id is delivered via session.start envelope. When unset in --tunnel mode, "
               "no knowledge DB opens until session.start arrives (the former fallback to "
               "--session-id was removed).");
  fs.StringVar(&f.app_context_path, "app-context-path", "",
               "Optional JSON file with app context returned by scoutrix.get_app_context");
  fs.StringVar(&f.api_url, "api-url", api_url,
               "Quorvalent API base URL (also settable via QUORVALENT_API_URL)");
  fs.BoolVar(&f.test_token_from_env, "test-token-from-env", false, "");
}

std::string ErrText(const Error& e) { return RedactText(e.message()); }

// How long --tunnel waits for a first session start before it warns.
constexpr std::chrono::seconds kGraceWindow{5};

// A one-shot signal: fired once, waited on by anyone.
class Latch {
 public:
  void Fire() {
    MutexLock g(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // True once fired; false when `d` passed or `ctx` ended first.
  bool WaitFor(const Context& ctx, std::chrono::nanoseconds d) {
    auto [bounded, cancel] = Context::WithTimeout(ctx, d);
    UniqueMutexLock l(mu_);
    bounded.WaitOn(cv_, l, [this]() QV_REQUIRES(mu_) { return fired_; });
    const bool fired = fired_;
    l.unlock();
    cancel();
    return fired;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ QV_GUARDED_BY(mu_) = false;
};

// What --stdio and --tunnel hold until the process ends.
struct RootState {
  // The current knowledge store; only the main thread swaps it.
  std::shared_ptr<knowledge::Store> store;
  std::shared_ptr<sessionhistory::Store> history;
  // The parts every session start of --tunnel works with; --stdio uses the
  // worker link, the modes, the history sink and reader of it.
  svc::SessionStartDeps start{.mode = svc::SessionStartMode::kTunnel};
};

// 0 when the app context's target can be read or the scope is off; else
// the refusal (the value and what to write instead) and exit status 2. A
// target that cannot be read would leave the scope without a site to keep
// to, so the run does not start rather than run without it.
int CheckTarget(const RootFlags& f, navscope::Mode nav_mode, const tunnel::AppContext& app) {
  if (nav_mode == navscope::Mode::kOff || app == nullptr) return 0;
  const std::string target = navscope::ScopeTargetFromAppContext(*app);
  if (target.empty()) return 0;
  Result<std::string> host = navscope::ReadTarget(target);
  if (host) return 0;
  std::fprintf(stderr, "error: app context %s: %s\n", f.app_context_path.c_str(),
               ErrText(host.error()).c_str());
  return 2;
}

// Start steps 2 to 7 shared by --stdio and --tunnel; a non-zero exit status
// when the mode cannot start.
int SetUpRootMode(const RootFlags& f, StopSteps& stops, const std::shared_ptr<RootState>& state,
                  std::shared_ptr<mcpserver::Server>& server) {
  RootState& st = *state;
  // The two policy modes come from the settings file of the data folder. A
  // file that is there but unreadable stops the start before anything is
  // made: falling back to the defaults would quietly weaken its modes.
  auto cfg = config::Load(f.data_dir);
  if (!cfg) {
    std::fprintf(stderr, "error: settings file %s: %s\n", config::Path(f.data_dir).c_str(),
                 ErrText(cfg.error()).c_str());
    return 2;
  }
  // A mode is applied or the start stops: a typo must never run a policy
  // in a weaker mode than the file asks for.
  auto modes = config::ReadPolicyModes(*cfg);
  if (!modes) {
    std::fprintf(stderr, "error: settings file %s: %s\n", config::Path(f.data_dir).c_str(),
                 ErrText(modes.error()).c_str());
    return 2;
  }
  st.start.nav_mode = modes->nav_scope;
  st.start.guard_mode = modes->guardrail;
  // The worker link.
  auto sup = browser::NewSupervisor({.headless = true, .chromium_executable = f.chromium_path});
  if (!sup) {
    LogError("proxy: cannot locate veskarn binary", {{"err", ErrText(sup.error())}});
    return 1;
  }
  st.start.supervisor = std::shared_ptr<browser::Supervisor>(std::move(*sup));
  stops.Add([sup = st.start.supervisor] { sup->Close(); });
  st.start.browser = mcp::NewSupervisorBrowser(st.start.supervisor);
  // Screenshots of the app's pages never outlive the run that took them.
  mcp::RemoveLeftoverScreenshots();
  stops.Add([] { mcp::EndPendingUploads(); });

  // The knowledge store of --project-id; whatever store is held at the end
  // is finished and closed, whichever way the process ends.
  st.start.knowledge = {[&st] { return st.store; },
                        [&st](std::shared_ptr<knowledge::Store> s) { st.store = std::move(s); }};
  if (!f.project_id.empty()) {
    // The app context is read, and its target checked, before the store
    // opens: a start refused for it leaves the project's file as it was,
    // with no session row begun and finished for a run that never served.
    knowledge::AppContext app;
    if (!f.app_context_path.empty()) {
      auto read = knowledge::ReadAppContextFile(f.app_context_path);
      if (!read) {
        LogError("proxy: cannot open knowledge DB", {{"err", ErrText(read.error())}});
        return 1;
      }
      app = std::move(*read);
      if (int rc = CheckTarget(f, st.start.nav_mode, app); rc != 0) return rc;
    }
    auto opened = knowledge::Open(f.data_dir, f.project_id, f.session_id, f.app_context_path, app);
    if (!opened) {
      LogError("proxy: cannot open knowledge DB", {{"err", ErrText(opened.error())}});
      return 1;
    }
    st.store = *opened;
    LogInfo("proxy: knowledge DB opened", {{"project_id", f.project_id}});
  }
  // A later session start may swap the store; the one held at the end
  // finishes its knowledge session and closes.
  stops.Add([state] {
    if (Status s = svc::FinishKnowledgeSession(Context::Background(), state->store); !s) {
      LogWarn("proxy: failed to finalize the last session's knowledge DB row",
              {{"err", ErrText(s.error())}});
    }
  });

  // Without a store every host is in scope and there is no guardrail.
  std::shared_ptr<const navscope::HostPolicy> host_policy;
  std::shared_ptr<const guardrail::Policy> guard_policy;
  if (st.store) {
    const svc::SessionPolicies policies =
        svc::DerivePolicies(st.start.nav_mode, st.start.guard_mode, st.store->AppCtx());
    svc::ConfigureWorker(st.start, Context::Background(), policies, "");
    host_policy = policies.host;
    guard_policy = policies.guard;
  } else {
    host_policy = std::make_shared<const navscope::HostPolicy>(
        navscope::NewHostPolicy(st.start.nav_mode, ""));
  }

  // Session history beside the project databases.
  if (auto s = MakeDirs(f.data_dir, 0755); !s) {
    LogWarn("proxy: session history store unavailable (data dir)", {{"err", ErrText(s.error())}});
  } else if (auto h = sessionhistory::Store::Open(JoinPath({f.data_dir, "sessions.db"})); !h) {
    LogWarn("proxy: session history store unavailable", {{"err", ErrText(h.error())}});
  } else {
    st.history = *h;
    auto sink = std::make_shared<historysink::Sink>(st.history);
    st.start.sink = sink;
    st.start.stats = std::make_shared<historysink::StatsReader>(st.history, sink);
    stops.Add([history = st.history, sink] {
      sink->Close(historysink::kShutdownDrain);
      svc::FinishSessionHistory(history);
    });
  }

  server = mcp::NewMCPServer(st.start.browser, st.store, nullptr, "", st.start.sink, host_policy,
                             guard_policy, st.start.stats);
  return 0;
}

int RunStdio(const RootFlags& f, StopSteps& stops, const Context& ctx) {
  auto st = std::make_shared<RootState>();
  std::shared_ptr<mcpserver::Server> server;
  if (int rc = SetUpRootMode(f, stops, st, server); rc != 0) return rc;

  LogDebug("proxy: starting stdio MCP server");
  // Knowledge calls and calls refused at their argument checks never wait
  // for the browser, so they have workers of their own beside the browser
  // calls, which the supervisor takes one at a time.
  mcpserver::StdioOptions options;
  options.may_wait = mcp::MayWaitForBrowser;
  Status served = mcpserver::ServeStdio(*server, ctx, 0, 1, std::move(options));
  if (!served && !Is(served.error(), kCanceled)) {
    LogError("proxy: stdio server error", {{"err", ErrText(served.error())}});
    return 1;
  }
  return 0;
}

std::string DevBearer() { return EnvValue("QUORVALENT_DEV_BEARER"); }

// The --tunnel mode's bearer: the developer token, or the stored login
// kept fresh by the token manager. A non-zero exit status when neither can
// be had.
int TunnelTokenSource(const RootFlags& f, StopSteps& stops, tunnel::TokenSourceFunc& source,
                      std::shared_ptr<authmanager::Manager>& manager_out) {
  if (f.test_token_from_env) {
    const std::string bearer = DevBearer();
    if (bearer.empty()) {
      std::fprintf(stderr,
                   "error: --test-token-from-env requires $QUORVALENT_DEV_BEARER to be set\n");
      return 2;
    }
    source = [bearer](const Context&) -> Result<std::string> { return bearer; };
    return 0;
  }
  auto manager = svc::StartTokenManager({.api_url = f.api_url,
                                         .storage = "auto",
                                         .data_dir = paths::DataDir(),
                                         .label = f.label,
                                         .sign_in_command = "login"},
                                        stops);
  if (!manager) {
    std::fprintf(stderr, "error: %s\n", ErrText(manager.error()).c_str());
    return Is(manager.error(), svc::kErrLoginAddress) ? 2 : 1;
  }
  source = [manager = *manager](const Context& ctx) { return manager->AccessToken(ctx); };
  manager_out = *manager;
  return 0;
}

// The flags --tunnel cannot start without; a non-zero exit status when one
// is missing or unusable.
int CheckTunnelFlags(const RootFlags& f) {
  if (f.broker_url.empty()) {
    std::fprintf(stderr, "error: --broker-url is required in --tunnel mode\n");
    return 2;
  }
  if (auto s = tunnel::CheckBrokerURL(f.broker_url); !s) {
    std::fprintf(stderr, "error: --broker-url: %s\n", ErrText(s.error()).c_str());
    return 2;
  }
  if (f.session_id.empty()) {
    std::fprintf(stderr, "error: --session-id is required in --tunnel mode\n");
    return 2;
  }
  return 0;
}

// Without --project-id, a connection that never gets a session start runs
// without project memory and policies: the watcher says so once, unless
// the latch fires or the context ends within the grace window. It is
// joined when it goes.
class GraceWatcher {
 public:
  GraceWatcher(bool enabled, std::shared_ptr<Latch> latch, const Context& ctx,
               std::string session_id) {
    if (!enabled) return;
    Result<std::thread> t = StartThread("the session start watch", [latch = std::move(latch), ctx,
                                                                    sid = std::move(session_id)] {
      if (latch->WaitFor(ctx, kGraceWindow)) return;
      if (ctx.Done()) return;
      LogWarn(
          "proxy: no session.start received within grace window -- project memory, "
          "get_app_context, nav-scope host confinement, sensitive_areas guardrails, and "
          "max_steps_per_session are all inactive for this connection",
          {{"session_id", sid},
           {"grace_window",
            json::Value(static_cast<int64_t>(std::chrono::nanoseconds(kGraceWindow).count()))}});
    });
    if (!t) {
      LogWarn("proxy: no watch for a missing session.start", {{"err", ErrText(t.error())}});
      return;
    }
    thread_ = std::move(*t);
  }
  ~GraceWatcher() {
    if (thread_.joinable()) thread_.join();
  }
  GraceWatcher(const GraceWatcher&) = delete;
  GraceWatcher& operator=(const GraceWatcher&) = delete;

 private:
  std::thread thread_;
};

// The exit status of a tunnel loop that returned `ran`, with its log line
// and, for an error, its report.
int TunnelExitStatus(const Status& ran) {
  if (ran) {
    LogInfo("proxy: shutdown complete");
    return 0;
  }
  if (Is(ran.error(), tunnel::kErrBadBearer) || Is(ran.error(), tunnel::kErrMissingSessionID) ||
      Is(ran.error(), tunnel::kErrDuplicateSession)) {
    LogError("proxy: fatal tunnel error — operator action required",
             {{"err", ErrText(ran.error())}});
  } else {
    LogError("proxy: tunnel terminated unexpectedly", {{"err", ErrText(ran.error())}});
  }
  observability::CaptureError(ran.error());
  return 1;
}

// The --tunnel mode: the tool server behind the broker tunnel, replaced at
// every session start.
int RunTunnel(const RootFlags& f, StopSteps& stops, const Context& parent) {
  if (int rc = CheckTunnelFlags(f); rc != 0) return rc;
  tunnel::TokenSourceFunc token_source;
  std::shared_ptr<authmanager::Manager> manager;
  if (int rc = TunnelTokenSource(f, stops, token_source, manager); rc != 0) return rc;

  auto state = std::make_shared<RootState>();
  std::shared_ptr<mcpserver::Server> first_server;
  if (int rc = SetUpRootMode(f, stops, state, first_server); rc != 0) return rc;

  auto dispatcher = std::make_shared<mcp::ServerDispatcher>(first_server);
  session::Manager registry;
  auto latch = std::make_shared<Latch>();

  svc::SessionStartDeps& deps = state->start;
  deps.data_dir = f.data_dir;
  deps.broker_url = f.broker_url;
  deps.token_source = token_source;
  deps.sessions = &registry;
  deps.dispatcher = dispatcher.get();
  // Runs on the main thread inside the tunnel loop, between two messages;
  // the first one silences the grace watcher.
  auto on_session_start = [latch, apply = svc::SessionStartHandler(
                                      std::shared_ptr<const svc::SessionStartDeps>(state, &deps))](
                              const Context& ctx, const std::string& sid, const std::string& pid,
                              const std::string& account, tunnel::AppContext app) -> Status {
    latch->Fire();
    return apply(ctx, sid, pid, account, std::move(app));
  };

  auto client = tunnel::NewClient({
      .broker_url = f.broker_url,
      .session_id = f.session_id,
      .token_source = token_source,
      .dispatcher = tunnel::DispatcherFromFunc(
          [dispatcher](const Context& ctx, std::string_view raw) {
            return dispatcher->Dispatch(ctx, raw);
          },
          [dispatcher] { dispatcher->ConnectionEnded(); }),
      .proxy_version = kVersion,
      .proxy_commit = kCommit,
      .on_session_start = on_session_start,
  });
  if (!client) {
    LogError("proxy: tunnel config invalid", {{"err", ErrText(client.error())}});
    observability::CaptureError(client.error());
    return 2;
  }

  auto [ctx, cancel] = Context::WithCancel(parent);
  stops.Add([cancel = cancel] { cancel(); });
  GraceWatcher grace(f.project_id.empty(), latch, ctx, f.session_id);
  // The grace watcher ends as soon as the mode does.
  stops.Add([latch] { latch->Fire(); });

  LogInfo("proxy: starting tunnel client",
          {{"broker_url", RedactURL(f.broker_url)}, {"session_id", f.session_id}});
  // A broker that refuses the bearer earns one forced refresh before the
  // login counts as dead.
  auto run = [&client, &ctx] { return (*client)->RunForever(ctx); };
  Status ran =
      manager ? authmanager::RunRefreshingOnRefusal(
                    ctx, *manager, run, [](const Error& e) { return Is(e, tunnel::kErrBadBearer); })
              : run();
  latch->Fire();
  return TunnelExitStatus(ran);
}

int RunRoot(std::span<const std::string> args) {
  // SIGINT and SIGTERM are taken by one watcher thread; they are blocked
  // here before any other thread starts, so every thread inherits the mask.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Only --tunnel says that a signal arrived.
  auto announce_signal = std::make_shared<std::atomic<bool>>(false);
  SignalWatcher signals([cancel = cancel, announce_signal](int) {
    if (announce_signal->exchange(false)) LogInfo("proxy: shutdown signal received");
    cancel();
  });

  StopSteps stops;
  // Until the JSON logger is set up, lines go to standard error as text.
  SetLogger(NewTextLogger(LogLevel::kInfo));
  observability::InitSentry("proxy");
  stops.Add([] { observability::Flush(observability::kFlushTimeout); });

  RootFlags f;
  flag::FlagSet fs("quorvalent-proxy");
  DefineRootFlags(fs, f);
  fs.SetUsage([&fs] {
    PrintEntries();
    fs.PrintDefaults();
  });
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  const bool stdio_mode = f.stdio || f.agent_stdio;
  logging::InitJSON("proxy", f.verbose,
                    stdio_mode ? logging::Stream::kStderr : logging::Stream::kStdout);

  if (int(f.stdio) + int(f.tunnel) + int(f.agent_stdio) > 1) {
    std::fprintf(stderr, "error: --stdio, --tunnel, --agent-stdio are mutually exclusive\n");
    return 2;
  }
  if (!f.stdio && !f.tunnel && !f.agent_stdio) {
    fs.Usage();
    if (fs.NArg() > 0) {
      std::fprintf(stderr, "error: unknown command %s\n", Quote(fs.Arg(0)).c_str());
      return 2;
    }
    return 0;
  }
  if (f.agent_stdio) {
    std::string bearer;
    if (f.test_token_from_env) {
      bearer = DevBearer();
      if (bearer.empty()) {
        std::fprintf(stderr,
                     "error: --test-token-from-env requires $QUORVALENT_DEV_BEARER to be set\n");
        return 2;
      }
    }
    const int rc = RunAgentStdio(ctx, {.api_url = f.api_url,
                                       .label = f.label,
                                       .storage = "auto",
                                       .data_dir = paths::DataDir(),
                                       .dev_bearer = bearer});
    signals.Stop();
    return rc;
  }
  announce_signal->store(f.tunnel);
  int rc = f.tunnel ? RunTunnel(f, stops, ctx) : RunStdio(f, stops, ctx);
  stops.RunAll();
  signals.Stop();
  return rc;
}

}  // namespace

void Print(std::FILE* f, const std::string& s) {
  // Errors quote what peers answered, and peers quote what they were sent.
  if (f == stderr) {
    std::fputs(RedactText(s).c_str(), f);
  } else if (f != nullptr) {
    std::fputs(s.c_str(), f);
  }
}

std::string DefaultAPIURL() { return EnvOr("QUORVALENT_API_URL", svc::kDefaultAPIURL); }

namespace {

// Holds the secrets the process is given before it starts: the developer
// bearer, the dashboard token chosen by the user, and what the configured
// addresses carry (a password, a signed query), from the environment and
// from every address among the arguments.
void HoldGivenSecrets(std::span<const std::string> args) {
  HoldSecret(EnvValue("QUORVALENT_DEV_BEARER"));
  HoldSecret(EnvValue("QUORVALENT_WEBUI_TOKEN"));
  for (const char* name : {"QUORVALENT_BROKER_URL", "QUORVALENT_API_URL", "SENTRY_DSN"}) {
    HoldURLSecrets(EnvValue(name));
  }
  for (const std::string& arg : args) {
    if (arg.find("://") == std::string::npos) continue;
    const size_t eq = arg.starts_with("-") ? arg.find('=') : std::string::npos;
    HoldURLSecrets(eq == std::string::npos ? std::string_view(arg)
                                           : std::string_view(arg).substr(eq + 1));
  }
}

}  // namespace

int Main(std::span<const std::string> args) {
  IgnoreSigpipe();
  HoldGivenSecrets(args);
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "version") return RunVersion();
    using Command = int (*)(Args);
    static constexpr std::pair<std::string_view, Command> kCommands[] = {
        {"install", RunInstall},
        {"uninstall", RunUninstall},
        {"login", RunLogin},
        {"logout", RunLogout},
        {"list-logins", RunListLogins},
        {"status", RunStatus},
        {"service", RunService},
        {"webui", RunWebUI},
        {"sentry-test", RunSentryTest},
    };
    for (const auto& [word, run] : kCommands) {
      if (first == word) return run(args.subspan(1));
    }
  }
  return RunRoot(args);
}

}  // namespace qv::entry
