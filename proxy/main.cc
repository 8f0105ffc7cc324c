// quorvalent-proxy: command dispatch and the root modes.
#include <cstdio>
#include <string>
#include <string_view>

#include "proxy/version.h"

namespace {

void PrintUsage() {
  auto entry = [](std::string_view synopsis, std::string_view description, int indent) {
    std::fprintf(stderr, "  %.*s\n%*s%.*s\n", static_cast<int>(synopsis.size()), synopsis.data(),
                 indent, "", static_cast<int>(description.size()), description.data());
  };
  auto inline_entry = [](std::string_view synopsis, std::string_view description, int column) {
    // `column` is the 1-based character position where the description starts.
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
      "[--storage=auto|keyring|file] [--session-id=<id>] [--verbose] [--dry-run]\n"
      "                               [--webui-port=<port>] [--no-webui]",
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
  std::printf("quorvalent-proxy %s (%s/%s)\n  commit:     %s\n  build date: %s\n",
              qv::kVersion, "linux", "amd64", qv::kCommit, qv::kBuildDate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kCommands[] = {
      "install", "uninstall", "login", "logout", "list-logins", "status", "service", "webui",
      "sentry-test"};
  if (argc > 1) {
    std::string_view first = argv[1];
    if (first == "version") return RunVersion();
    for (std::string_view c : kCommands) {
      if (first == c) {
        std::fprintf(stderr, "%s: not available in this build yet\n", argv[1]);
        return 1;
      }
    }
  }
  PrintUsage();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    for (std::string_view mode : {"stdio", "tunnel", "agent-stdio"}) {
      if (a == "-" + std::string(mode) || a == "--" + std::string(mode)) {
        std::fprintf(stderr, "\nerror: --%s is not available in this build yet\n",
                     std::string(mode).c_str());
        return 1;
      }
    }
  }
  return 0;
}
