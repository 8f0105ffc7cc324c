// `quorvalent-proxy --agent-stdio`: the MCP server an IDE coding agent
// starts on its standard input and output. It picks how requests to the
// cloud are authorised (a developer bearer, the stored login, or none),
// builds the agent tool server and serves it until the input ends or the
// caller's context ends (the command line cancels it on SIGINT/SIGTERM).
// It starts no browser, opens no database and talks to no running service.
#ifndef QV_RUNAGENT_H_
#define QV_RUNAGENT_H_

#include <memory>
#include <string>

#include "proxy/base/context.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/mcpserver/server.h"

namespace qv::entry {

// What the command line gives the agent mode.
struct AgentStdioOptions {
  // The cloud's API address (--api-url, else QUORVALENT_API_URL, else the
  // built-in one).
  std::string api_url;
  // The machine label whose stored login is used (--label).
  std::string label;
  // The token store backend; the command line always passes "auto".
  std::string storage = "auto";
  // The data directory holding the encrypted token file.
  std::string data_dir;
  // QUORVALENT_DEV_BEARER when --test-token-from-env is given, else empty.
  // When set, no token store is opened and every request carries it.
  std::string dev_bearer;
};

// Serves the agent tools on `in_fd`/`out_fd` until the input ends (exit
// status 0) or anything fails (1): the token store cannot be opened
// ("error: token store: ..." on standard error), the stored login cannot be
// loaded ("error: auth manager: ..."), reading fails, or `ctx` ends.
// Without a stored login every tool answers the login message.
int RunAgentStdio(const Context& ctx, const AgentStdioOptions& options, int in_fd = 0,
                  int out_fd = 1);

// Serves `server` on the stdio transport; 0 when the input ended, 1 (and
// "agent-stdio: server error" logged) when serving failed or `ctx` ended.
int ServeAgentStdio(mcpserver::Server& server, const Context& ctx, int in_fd = 0, int out_fd = 1);

// A client over `base` (null: the real client, no overall timeout) that
// sends every request with "Authorization: Bearer <bearer>", replacing any
// earlier value; the caller's request is left as it is.
std::shared_ptr<httpclient::Client> NewStaticBearerClient(
    std::string bearer, std::shared_ptr<httpclient::Client> base = nullptr);

}  // namespace qv::entry

#endif  // QV_RUNAGENT_H_
