#include "proxy/runagent.h"

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/flag/duration.h"
#include "proxy/lib/mcpserver/stdio.h"
#include "proxy/mcp/agent/agent.h"

namespace qv::entry {

namespace {

class StaticBearerClient : public httpclient::Client {
 public:
  StaticBearerClient(std::string bearer, std::shared_ptr<httpclient::Client> base)
      : bearer_(std::move(bearer)), base_(std::move(base)) {}

  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& request) override {
    httpclient::Request copy = request;
    std::erase_if(copy.headers,
                  [](const auto& h) { return EqualFoldASCII(h.first, "Authorization"); });
    copy.headers.emplace_back("Authorization", "Bearer " + bearer_);
    return base_->Do(ctx, copy);
  }

 private:
  const std::string bearer_;
  const std::shared_ptr<httpclient::Client> base_;
};

void PrintError(std::string_view what, const Error& err) {
  std::fprintf(stderr, "error: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               RedactText(err.message()).c_str());
  std::fflush(stderr);
}

}  // namespace

std::shared_ptr<httpclient::Client> NewStaticBearerClient(
    std::string bearer, std::shared_ptr<httpclient::Client> base) {
  if (!base) base = httpclient::NewCurlClient();
  return std::make_shared<StaticBearerClient>(std::move(bearer), std::move(base));
}

int RunAgentStdio(const Context& ctx, const AgentStdioOptions& options, int in_fd, int out_fd) {
  agent::Config config;
  config.api_url = options.api_url;
  config.label = options.label;
  if (const std::string limit = EnvValue("QUORVALENT_AGENT_TIMEOUT"); !limit.empty()) {
    auto d = flag::ParseDuration(limit);
    if (!d || *d <= std::chrono::nanoseconds::zero()) {
      std::fprintf(stderr,
                   "error: QUORVALENT_AGENT_TIMEOUT %s is not a positive duration (for example "
                   "90s or 2m)\n",
                   Quote(limit).c_str());
      return 1;
    }
    config.call_timeout = *d;
  }

  if (!options.dev_bearer.empty()) {
    // A developer's token has no login record, so it is given the scopes a
    // token of that kind carries; the resolve tools stay out of reach.
    config.http_client = NewStaticBearerClient(options.dev_bearer);
    config.scopes = {"agent:read", "agent:write", "tunnel"};
  } else {
    auto store = tokenstore::Auto(options.data_dir);
    if (!store) {
      PrintError("token store", store.error());
      return 1;
    }
    bool found = false;
    auto mgr = authmanager::NewManagerAwaitingLogin(auth::NewClient(options.api_url), *store,
                                                    options.label, &found);
    if (!mgr) {
      PrintError("auth manager", mgr.error());
      return 1;
    }
    if (!found) {
      LogWarn("agent-stdio: no stored login; tool calls will prompt re-login until one is stored",
              {{"label", options.label}});
    }
    // No background refresh here: the tokens are refreshed when a request
    // needs them, and the manager lives as long as the process. Each call
    // asks the manager, so a login stored after the start (or replaced by
    // another process) is used without a restart.
    config.login_scopes =
        [mgr = *mgr](const Context& ctx) -> std::optional<std::vector<std::string>> {
      // With none in use, the manager looks for a stored login (at most
      // every few seconds); a login in use is refreshed by the request.
      // Its answer is not needed here: whether a login was found is read next.
      if (!mgr->LoggedIn()) IgnoreError(mgr->AccessToken(ctx));
      if (!mgr->LoggedIn()) return std::nullopt;
      return mgr->Scopes();
    };
    config.http_client = authmanager::NewAuthedClient(*mgr);
  }

  std::shared_ptr<mcpserver::Server> server = agent::NewServer(std::move(config));
  return ServeAgentStdio(*server, ctx, in_fd, out_fd);
}

int ServeAgentStdio(mcpserver::Server& server, const Context& ctx, int in_fd, int out_fd) {
  LogDebug("agent-stdio: starting MCP stdio server");
  mcpserver::StdioOptions stdio;
  stdio.workers = 5;
  stdio.queue_size = 100;
  Status served = mcpserver::ServeStdio(server, ctx, in_fd, out_fd, stdio);
  if (!served) {
    LogError("agent-stdio: server error", {{"err", served.error().message()}});
    return 1;
  }
  return 0;
}

}  // namespace qv::entry
