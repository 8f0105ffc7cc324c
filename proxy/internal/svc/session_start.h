// What a "session.start" announcement does, for the service and for the
// root --tunnel mode alike: it makes the session current, ends the previous
// session's knowledge session and opens a new one on the announced project,
// derives the navigation-scope and guardrail policies from the app context
// and sends them to the worker, builds the screenshot uploader and puts a
// fresh tool server behind the dispatcher.
//
// Every session start gets a knowledge session of its own (its own session
// row, so its own step count and its own actions), also when it names the
// project of the previous one; and its own policies and tool server, also
// when its store cannot open.
//
// The policies of an app context (DerivePolicies) and their delivery to the
// worker (ConfigureWorker) are the same steps --stdio and --tunnel take for
// the store of --project-id at start-up.
//
// Threading: ApplySessionStart runs on the tunnel loop's thread, one
// announcement at a time, never beside a tool call of the tunnel.
#ifndef QV_INTERNAL_SVC_SESSION_START_H_
#define QV_INTERNAL_SVC_SESSION_START_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/store.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::browser {
class Supervisor;
}
namespace qv::mcp {
class Browser;
class ServerDispatcher;
class SessionEventSink;
class SessionStatsReader;
}  // namespace qv::mcp
namespace qv::session {
class Manager;
}
namespace qv::sessionhistory {
class Store;
}

namespace qv::svc {

// Whose session start it is: the texts of its log lines ("svc: ..." or
// "proxy: ...") and the order in which the worker gets its two settings.
enum class SessionStartMode { kService, kTunnel };

// The one place the current knowledge store is held.
struct StoreCell {
  std::function<std::shared_ptr<knowledge::Store>()> load;
  std::function<void(std::shared_ptr<knowledge::Store>)> store;
};

// What the session start works with; everything outlives every call.
struct SessionStartDeps {
  SessionStartMode mode = SessionStartMode::kService;
  // Null: the process's logger.
  std::shared_ptr<Logger> log;
  std::string data_dir;
  std::string broker_url;
  // The parsed policy modes.
  navscope::Mode nav_mode = navscope::Mode::kWarn;
  guardrail::Mode guard_mode = guardrail::Mode::kEnforce;
  tunnel::TokenSourceFunc token_source;
  // Made current with every announcement; may be null.
  session::Manager* sessions = nullptr;
  // Told of every session start; may be null.
  std::shared_ptr<mcp::SessionEventSink> sink;
  StoreCell knowledge;
  std::shared_ptr<browser::Supervisor> supervisor;
  std::shared_ptr<mcp::Browser> browser;
  mcp::ServerDispatcher* dispatcher = nullptr;
  // Session counts for the tool server; may be null.
  std::shared_ptr<mcp::SessionStatsReader> stats;
  // When each session starts and the one before it ends.
  Clock* clock = &RealClock();
};

// One "session.start" announcement.
struct SessionStart {
  std::string session_id;
  std::string project_id;
  std::string account_id;
  tunnel::AppContext app_context;
};

// Applies `start`, in this order: the session is made current, its
// policies go to the worker, the previous session's store is finished and
// closed, the new one opens, and a tool server of the session replaces the
// previous one. An error means the new store did not open: the session
// then runs without project memory (its knowledge tools say why, its
// browser tools keep its own policies), nothing is held in the store cell,
// and the caller's tunnel logs the error and reads on.
Status ApplySessionStart(const SessionStartDeps& deps, const Context& ctx,
                         const SessionStart& start);

// The tunnel's session-start handler over `deps`: ApplySessionStart for
// every announcement.
tunnel::SessionStartFunc SessionStartHandler(std::shared_ptr<const SessionStartDeps> deps);

// The navigation-scope and guardrail policies of one app context.
struct SessionPolicies {
  // The app context's "target_url" when it is text, else "".
  std::string target_url;
  std::shared_ptr<const navscope::HostPolicy> host;
  std::shared_ptr<const guardrail::Policy> guard;
  // The guardrail patterns as the app context spelled them, in order.
  std::vector<std::string> raw_patterns;
};

// The policies of `app` (may be null: every host in scope, no patterns)
// under the two parsed modes.
SessionPolicies DerivePolicies(navscope::Mode nav_mode, guardrail::Mode guard_mode,
                               const tunnel::AppContext& app);

// Sends `policies` to the worker: the service sends the navigation scope
// first, --tunnel the guardrail first. A failure is logged (the service's
// lines name `session_id`), published as an event of session `session_id`
// (when there is one and a sink), and the caller goes on.
void ConfigureWorker(const SessionStartDeps& deps, const Context& ctx,
                     const SessionPolicies& policies, std::string_view session_id);

// Ends the knowledge session `store` holds (its row reads "completed" with
// the time) and closes the store, as a session start does to the previous
// one and both modes do to the last one at exit. Does nothing for a null
// store; a failed finish is the error, and the store closes either way.
Status FinishKnowledgeSession(const Context& ctx, const std::shared_ptr<knowledge::Store>& store,
                              Clock& clock = RealClock());

// Ends every session `history` still holds as open and closes it, as both
// modes do at exit. The history is a convenience: failures are dropped.
void FinishSessionHistory(const std::shared_ptr<sessionhistory::Store>& history,
                          Clock& clock = RealClock());

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_SESSION_START_H_
