#include "proxy/root.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/supervisor.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/historysink/sink.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/internal/observability/observability.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/lib/mcpserver/stdio.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/version.h"

namespace qv::entry {
namespace {

// Where the cloud's API lives unless --api-url or QUORVALENT_API_URL say
// otherwise.
constexpr std::string_view kDefaultAPIURL = "https://api.quorvalent.com";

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
  entry("quorvalent-proxy list-logins [--storage=auto|keyring|file]", "List all stored logins",
        55);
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
              "linux", "amd64", kCommit, kBuildDate);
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
  std::string api_url(kDefaultAPIURL);
  if (const char* v = std::getenv("QUORVALENT_API_URL"); v != nullptr && *v != '\0') api_url = v;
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

// Steps that undo what the mode set up, run in reverse order of
// registration on every way out.
class StopSteps {
 public:
  ~StopSteps() { Run(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

std::string ErrText(const Error& e) { return e.message(); }

// Session counts for the tool server, read from the history database.
class HistoryStatsReader final : public mcp::SessionStatsReader {
 public:
  explicit HistoryStatsReader(std::shared_ptr<sessionhistory::Store> s) : s_(std::move(s)) {}
  Result<std::optional<sessionhistory::Session>> Get(std::string_view session_id) override {
    return s_->Get(session_id);
  }

 private:
  std::shared_ptr<sessionhistory::Store> s_;
};

int RunStdio(const RootFlags& f, StopSteps& stops, const Context& ctx) {
  // The worker link.
  auto sup = browser::NewSupervisor({.headless = true, .chromium_executable = f.chromium_path});
  if (!sup) {
    LogError("proxy: cannot locate veskarn binary", {{"err", ErrText(sup.error())}});
    return 1;
  }
  std::shared_ptr<browser::Supervisor> supervisor(std::move(*sup));
  stops.Add([supervisor] { supervisor->Close(); });

  // The knowledge store of --project-id, closed at the end whichever way
  // the process ends.
  std::shared_ptr<knowledge::Store> store;
  if (!f.project_id.empty()) {
    auto opened = knowledge::Open(f.data_dir, f.project_id, f.session_id, f.app_context_path,
                                  nullptr);
    if (!opened) {
      LogError("proxy: cannot open knowledge DB", {{"err", ErrText(opened.error())}});
      return 1;
    }
    store = *opened;
    stops.Add([store] { (void)store->Close(); });
    LogInfo("proxy: knowledge DB opened", {{"project_id", f.project_id}});
  }

  // The two policy modes come from the settings file of the data folder.
  std::string nav_mode = "warn";
  std::string guard_mode = "enforce";
  if (auto cfg = config::Load(f.data_dir)) {
    if (auto m = navscope::ParseMode(cfg->nav_scope_mode)) nav_mode = *m;
    if (auto m = guardrail::ParseMode(cfg->guardrail_mode)) guard_mode = *m;
  }

  std::string target_url;
  std::shared_ptr<const guardrail::Policy> guard_policy;
  if (store) {
    knowledge::AppContext app_ctx = store->AppCtx();
    json::Value none;
    const json::Value& c = app_ctx ? *app_ctx : none;
    target_url = navscope::TargetURLFromAppContext(c);
    auto patterns = guardrail::PatternsFromAppContext(c);
    guard_policy = std::make_shared<const guardrail::Policy>(guardrail::NewPolicy(guard_mode, patterns));
    Context bg = Context::Background();
    if (auto s = supervisor->ConfigureGuardrail(bg, guard_mode, guardrail::RawPatterns(patterns));
        !s) {
      LogWarn("proxy: failed to configure veskarn guardrail", {{"err", ErrText(s.error())}});
    }
    if (auto s = supervisor->ConfigureNavScope(bg, nav_mode, target_url); !s) {
      LogWarn("proxy: failed to configure veskarn nav-scope", {{"err", ErrText(s.error())}});
    }
  }

  // Session history beside the project databases.
  std::shared_ptr<sessionhistory::Store> history;
  std::shared_ptr<historysink::Sink> sink;
  if (auto s = MakeDirs(f.data_dir, 0755); !s) {
    LogWarn("proxy: session history store unavailable (data dir)", {{"err", ErrText(s.error())}});
  } else if (auto h = sessionhistory::Store::Open(JoinPath({f.data_dir, "sessions.db"})); !h) {
    LogWarn("proxy: session history store unavailable", {{"err", ErrText(h.error())}});
  } else {
    history = *h;
    sink = std::make_shared<historysink::Sink>(history);
    stops.Add([history] {
      (void)history->FinalizeAll(std::chrono::system_clock::now());
      (void)history->Close();
    });
  }

  auto host_policy =
      std::make_shared<const navscope::HostPolicy>(navscope::NewHostPolicy(nav_mode, target_url));
  std::shared_ptr<mcp::SessionStatsReader> stats;
  if (history) stats = std::make_shared<HistoryStatsReader>(history);
  auto server = mcp::NewMCPServer(mcp::NewSupervisorBrowser(supervisor), store, nullptr,
                                  "", sink, host_policy, guard_policy, stats);

  LogDebug("proxy: starting stdio MCP server");
  Status served = mcpserver::ServeStdio(*server, ctx, 0, 1);
  if (!served && !Is(served.error(), kCanceled)) {
    LogError("proxy: stdio server error", {{"err", ErrText(served.error())}});
    return 1;
  }
  return 0;
}

int RunRoot(std::span<const std::string> args) {
  // SIGINT and SIGTERM are taken by one watcher thread; they are blocked
  // here before any other thread starts, so every thread inherits the mask.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalWatcher signals([cancel = cancel](int) { cancel(); });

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
    return 0;
  }
  if (f.agent_stdio || f.tunnel) {
    std::fprintf(stderr, "error: --%s is not available in this build\n",
                 f.tunnel ? "tunnel" : "agent-stdio");
    return 1;
  }
  int rc = RunStdio(f, stops, ctx);
  stops.Run();
  signals.Stop();
  return rc;
}

}  // namespace

int Main(std::span<const std::string> args) {
  IgnoreSigpipe();
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "version") return RunVersion();
    static constexpr std::string_view kCommands[] = {"install", "uninstall", "login",
                                                     "logout",  "list-logins", "status",
                                                     "service", "webui",     "sentry-test"};
    for (std::string_view c : kCommands) {
      if (first == c) {
        std::fprintf(stderr, "%s: not available in this build\n", first.c_str());
        return 1;
      }
    }
  }
  return RunRoot(args);
}

}  // namespace qv::entry
