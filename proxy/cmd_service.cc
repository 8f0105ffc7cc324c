// The service command: `service run` turns flags, the settings file and the
// environment into the service's settings and runs it until a signal.
#include <fmt/core.h>

#include <cstdio>
#include <string>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/space.h"
#include "proxy/commands.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/policymode/policymode.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/service.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/version.h"

namespace qv::entry {

namespace {

void PrintServiceUsage(std::FILE* out) {
  std::fprintf(
      out,
      "quorvalent-proxy service\n\n"
      "Long-running daemon mode. Invoked by systemd/launchd/SCM after install --service.\n\n"
      "Usage:\n"
      "  quorvalent-proxy service run [--broker-url=<ws>] [--label=<name>] "
      "[--storage=auto|keyring|file]\n"
      "%s[--session-id=<id>] [--verbose] [--dry-run]\n"
      "      Start the long-running tunnel agent.\n\n",
      std::string(31, ' ').c_str());
}

std::string ValueOr(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string WebUIStateLabel(bool enabled, std::string_view bind_host) {
  if (!enabled) return "disabled";
  return "enabled-" + std::string(bind_host.empty() ? "127.0.0.1" : bind_host);
}

// The service as this platform runs it.
Status RunPlatformService(svc::Config cfg) { return svc::RunLinux(std::move(cfg)); }

int RunServiceRun(Args args) {
  flag::FlagSet fs("service run");
  std::string api_url, broker_url, label, storage, session_id;
  bool verbose = false, dry_run = false, no_webui = false;
  int webui_port = 9100;
  fs.StringVar(&api_url, "api-url", DefaultAPIURL(), "Quorvalent API base URL");
  fs.StringVar(&broker_url, "broker-url", "",
               fmt::format("Broker WebSocket URL (default: $QUORVALENT_BROKER_URL or {})",
                           svc::kDefaultBrokerURL));
  fs.StringVar(&label, "label", svc::DefaultMachineLabel(), "Machine label for token-store lookup");
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  fs.StringVar(&session_id, "session-id", "",
               "Override the stable agent session-id (default: \"agent-<label>\")");
  fs.BoolVar(&verbose, "verbose", false, "Debug logging");
  fs.BoolVar(&dry_run, "dry-run", false, "Validate configuration and exit without connecting");
  fs.IntVar(&webui_port, "webui-port", 9100, "Local dashboard listen port on 127.0.0.1");
  fs.BoolVar(&no_webui, "no-webui", false,
             "Disable the local dashboard entirely for this daemon run");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  logging::InitJSON("proxy", verbose, logging::Stream::kStdout);
  const std::string data_dir = paths::DataDir();
  // A settings file that is there but unreadable stops the service, and so
  // does a mode it names that does not parse: running on the defaults would
  // quietly weaken the modes the file sets. A restart reads the same file,
  // so the unit is told not to restart.
  auto settings_refused = [&data_dir](const Error& err) {
    std::fputs(fmt::format("service run: settings file {}: {}\n", config::Path(data_dir),
                           RedactText(err.message()))
                   .c_str(),
               stderr);
    return svc::kExitNoRestart;
  };
  auto loaded = config::Load(data_dir);
  if (!loaded) return settings_refused(loaded.error());
  const config::Config& settings = *loaded;
  auto modes = config::ReadPolicyModes(settings);
  if (!modes) return settings_refused(modes.error());
  // The settings file's level wins over the environment; --verbose over both.
  // The settings loader has already refused a level it does not know.
  if (!verbose) IgnoreError(logging::SetLevel(settings.log_level));

  svc::Config cfg;
  cfg.api_url = api_url;
  cfg.broker_url = broker_url;
  cfg.label = label;
  cfg.storage = storage;
  cfg.data_dir = data_dir;
  cfg.session_id = session_id;
  cfg.bearer_override = EnvValue("QUORVALENT_DEV_BEARER");
  // The service reads the modes from these texts again; written as the
  // names of the modes just read, they read the same there.
  cfg.nav_scope_mode = std::string(policymode::ModeName(modes->nav_scope));
  cfg.guardrail_mode = std::string(policymode::ModeName(modes->guardrail));
  cfg.version = kVersion;
  cfg.webui.enabled = !no_webui && settings.webui.enabled && !WebUIEnvDisabled();
  cfg.webui.port = webui_port == 9100 ? settings.webui.port : webui_port;
  cfg.webui.bind_host = EnvValue("QUORVALENT_WEBUI_BIND");

  if (dry_run) {
    // What the run will dial: the flag, else the environment's address,
    // else the built-in one.
    const std::string broker =
        cfg.broker_url.empty() ? EnvValue("QUORVALENT_BROKER_URL") : cfg.broker_url;
    std::fputs(fmt::format("service run (dry-run): api={} broker={} label={} storage={} "
                           "session_id={} webui={}:{} nav_scope_mode={} guardrail_mode={}\n",
                           ValueOr(RedactURL(cfg.api_url), "(default)"),
                           ValueOr(RedactURL(broker), "(default)"), cfg.label, cfg.storage,
                           ValueOr(cfg.session_id, "agent-" + cfg.label),
                           WebUIStateLabel(cfg.webui.enabled, cfg.webui.bind_host), cfg.webui.port,
                           cfg.nav_scope_mode, cfg.guardrail_mode)
                   .c_str(),
               stdout);
    return 0;
  }
  if (auto s = RunPlatformService(std::move(cfg)); !s) {
    std::fputs(fmt::format("service run: {}\n", RedactText(s.error().message())).c_str(), stderr);
    return Is(s.error(), svc::kErrNoRestart) ? svc::kExitNoRestart : 1;
  }
  return 0;
}

}  // namespace

bool WebUIEnvDisabled() {
  const std::string v = ToLowerASCII(TrimSpace(EnvValue("QUORVALENT_WEBUI_ENABLED")));
  return v == "false" || v == "0" || v == "no";
}

int RunService(Args args) {
  if (args.empty()) {
    PrintServiceUsage(stderr);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "help" || sub == "--help") {
    PrintServiceUsage(stdout);
    return 0;
  }
  if (sub == "run") return RunServiceRun(args.subspan(1));
  std::fputs(fmt::format("error: unknown service subcommand {}\n\n", Quote(sub)).c_str(), stderr);
  PrintServiceUsage(stderr);
  return 2;
}

}  // namespace qv::entry
