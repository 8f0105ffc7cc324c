#include "proxy/internal/svc/session_start.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/log.h"
#include "proxy/base/redact.h"
#include "proxy/browser/supervisor.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/session_events.h"
#include "proxy/session/session.h"
#include "proxy/upload/screenshot_uploader.h"
#include "proxy/upload/upload.h"

namespace qv::svc {
namespace {

// One log line of the session start, "svc: ..." in the service and
// "proxy: ..." in --tunnel.
class Lines {
 public:
  explicit Lines(const SessionStartDeps& d) : d_(d) {}
  bool service() const { return d_.mode == SessionStartMode::kService; }
  void operator()(LogLevel level, std::string_view text, const LogAttrs& attrs = {}) const {
    LogTo(d_.log, level, std::string(service() ? "svc: " : "proxy: ") + std::string(text), attrs);
  }

 private:
  const SessionStartDeps& d_;
};

// Ends the knowledge session of `prev` and closes its store; a failed
// finish is only logged, the store closes either way.
void FinishStore(const Lines& log, const Context& ctx,
                 const std::shared_ptr<knowledge::Store>& prev, Clock& clock) {
  if (auto s = FinishKnowledgeSession(ctx, prev, clock); !s) {
    log(LogLevel::kWarn, "failed to finalize previous session's knowledge DB row",
        {{"err", s.error().message()}});
  }
}

// Retires the previous session's store and opens the new session's; the
// new store, or why it would not open. Either way the previous store is
// closed and the cell holds the new store or nothing: the new session never
// works in the previous session's file.
Result<std::shared_ptr<knowledge::Store>> SwapStore(const SessionStartDeps& d, const Lines& log,
                                                    const Context& ctx, const SessionStart& s) {
  std::shared_ptr<knowledge::Store> prev = d.knowledge.load();
  if (!log.service()) {
    const std::string current = prev != nullptr ? prev->ProjectID() : std::string();
    if (current == s.project_id) {
      log(LogLevel::kInfo, "session.start confirms existing project id",
          {{"project_id", s.project_id}, {"session_id", s.session_id}});
    } else if (!current.empty()) {
      log(LogLevel::kInfo, "session.start envelope adopts a different project id",
          {{"previous_project_id", current},
           {"envelope_project_id", s.project_id},
           {"session_id", s.session_id}});
    }
  }
  FinishStore(log, ctx, prev, *d.clock);
  d.knowledge.store(nullptr);
  auto opened = knowledge::Open(d.data_dir, s.project_id, s.session_id, "", s.app_context);
  if (!opened) {
    log(LogLevel::kWarn, "OnSessionStart failed to open knowledge DB",
        {{"project_id", s.project_id}, {"err", opened.error().message()}});
    return Err(opened.error());
  }
  d.knowledge.store(*opened);
  return *opened;
}

}  // namespace

Status ApplySessionStart(const SessionStartDeps& d, const Context& ctx, const SessionStart& s) {
  const Lines log(d);
  const SystemTime started = d.clock->Now();
  if (d.sessions != nullptr) {
    d.sessions->RegisterSession({.session_id = s.session_id,
                                 .project_id = s.project_id,
                                 .account_id = s.account_id,
                                 .app_context = s.app_context,
                                 .started_at = started});
  }
  if (d.sink != nullptr) d.sink->PublishSessionStart(s.session_id, s.project_id, started);

  // The session's own policies reach the worker before anything that can
  // fail: whatever happens to its store, no page of this session is loaded
  // under the previous session's scope or sensitive areas.
  const SessionPolicies policies = DerivePolicies(d.nav_mode, d.guard_mode, s.app_context);
  log(LogLevel::kInfo, "nav-scope policy derived from session.start",
      {{"session_id", s.session_id},
       {"mode", navscope::ModeName(navscope::PolicyMode(policies.host.get()))},
       {"target_host", navscope::TargetHost(policies.host.get())}});
  if (log.service()) {
    log(LogLevel::kInfo, "guardrail policy derived from session.start",
        {{"session_id", s.session_id},
         {"mode", guardrail::ModeName(policies.guard->mode())},
         {"pattern_count", json::Value(static_cast<int64_t>(policies.raw_patterns.size()))}});
  }
  if (const std::string& refusal = policies.host->Refusal(); !refusal.empty()) {
    log(LogLevel::kWarn,
        "session target cannot be read; every navigation of the session is refused",
        {{"session_id", s.session_id}, {"err", refusal}});
    if (d.sink != nullptr) {
      d.sink->PublishNavScopeEvent(s.session_id, {.tool = "session.start",
                                                  .url = policies.target_url,
                                                  .reason = "host",
                                                  .blocked = true,
                                                  .detail = refusal,
                                                  .ts = started});
    }
  }
  ConfigureWorker(d, ctx, policies, s.session_id);

  std::shared_ptr<mcp::ScreenshotUploader> uploader;
  if (auto up = upload::NewFromBrokerWSURL(d.broker_url, d.token_source); !up) {
    log(LogLevel::kWarn,
        "could not build screenshot uploader from broker URL -- bug reports in this session will "
        "carry no screenshot",
        {{"session_id", s.session_id},
         {"broker_url", RedactURL(d.broker_url)},
         {"err", up.error().message()}});
  } else {
    uploader = upload::AsScreenshotUploader(std::move(*up));
  }

  // A store that would not open leaves the session without project memory,
  // and its knowledge tools say why; the browser tools go on under the
  // session's own policies.
  auto store = SwapStore(d, log, ctx, s);
  mcp::ToolServerOptions options;
  if (!store) options.store_unavailable = store.error().message();
  options.app_context = s.app_context;
  d.dispatcher->Replace(mcp::NewMCPServer(d.browser, store ? *store : nullptr, uploader,
                                          s.session_id, d.sink, policies.host, policies.guard,
                                          d.stats, std::move(options)));
  if (!store) return Err(store.error());
  log(LogLevel::kInfo,
      log.service() ? "knowledge DB opened via session.start" : "session.start applied",
      {{"project_id", s.project_id}, {"session_id", s.session_id}});
  return Ok();
}

tunnel::SessionStartFunc SessionStartHandler(std::shared_ptr<const SessionStartDeps> deps) {
  return [deps = std::move(deps)](const Context& ctx, const std::string& session_id,
                                  const std::string& project_id, const std::string& account_id,
                                  tunnel::AppContext app_context) {
    return ApplySessionStart(*deps, ctx,
                             {session_id, project_id, account_id, std::move(app_context)});
  };
}

SessionPolicies DerivePolicies(navscope::Mode nav_mode, guardrail::Mode guard_mode,
                               const tunnel::AppContext& app_context) {
  const json::Value none;
  const json::Value& app = app_context != nullptr ? *app_context : none;
  SessionPolicies p;
  // A target written in a way the scope cannot read reaches the worker as
  // written, so both refuse every navigation of the session alike.
  p.target_url = navscope::ScopeTargetFromAppContext(app);
  p.host =
      std::make_shared<const navscope::HostPolicy>(navscope::NewHostPolicy(nav_mode, p.target_url));
  auto patterns = guardrail::PatternsFromAppContext(app);
  p.raw_patterns = guardrail::RawPatterns(patterns);
  p.guard = std::make_shared<const guardrail::Policy>(
      guardrail::NewPolicy(guard_mode, std::move(patterns)));
  return p;
}

void ConfigureWorker(const SessionStartDeps& d, const Context& ctx, const SessionPolicies& p,
                     std::string_view session_id) {
  const Lines log(d);
  // The service's lines name the session; --tunnel's only the error.
  auto failed = [&](std::string_view text, const Error& err) {
    LogAttrs attrs;
    if (log.service()) attrs.push_back({"session_id", std::string(session_id)});
    attrs.push_back({"err", err.message()});
    log(LogLevel::kWarn, text, attrs);
  };
  // A policy the browser did not take leaves the pages it had open closed
  // (the worker closes a browser that cannot follow a change) or its
  // settings unconfirmed: the session's events say so beside the log, as
  // the user reads them on the dashboard. The policy itself stays with the
  // worker's next browser. (The start-up of the stdio modes has no session
  // to tell.)
  const std::string sid(session_id);
  const bool publishes = d.sink != nullptr && !sid.empty();
  auto untaken = [&](std::string_view what, const Error& err) {
    return fmt::format("the browser did not take this session's {}: {}", what, err.message());
  };
  auto send_nav_scope = [&] {
    if (auto r = d.supervisor->ConfigureNavScope(ctx, navscope::ModeName(p.host->PolicyMode()),
                                                 p.target_url);
        !r) {
      failed("failed to configure veskarn nav-scope", r.error());
      if (publishes) {
        d.sink->PublishNavScopeEvent(sid, {.tool = "session.start",
                                           .url = p.target_url,
                                           .reason = "host",
                                           .target_host = navscope::TargetHost(p.host.get()),
                                           .blocked = true,
                                           .detail = untaken("navigation scope", r.error()),
                                           .ts = d.clock->Now()});
      }
    }
  };
  auto send_guardrail = [&] {
    if (auto r = d.supervisor->ConfigureGuardrail(ctx, guardrail::ModeName(p.guard->mode()),
                                                  p.raw_patterns);
        !r) {
      failed("failed to configure veskarn guardrail", r.error());
      if (publishes) {
        d.sink->PublishGuardrailEvent(sid, {.tool = "session.start",
                                            .url = p.target_url,
                                            .blocked = true,
                                            .detail = untaken("sensitive areas", r.error()),
                                            .ts = d.clock->Now()});
      }
    }
  };
  if (log.service()) {
    send_nav_scope();
    send_guardrail();
  } else {
    send_guardrail();
    send_nav_scope();
  }
}

Status FinishKnowledgeSession(const Context& ctx, const std::shared_ptr<knowledge::Store>& store,
                              Clock& clock) {
  if (store == nullptr) return Ok();
  Status finished = store->FinalizeSession(ctx, clock.Now());
  // A store that will not close has nothing more to lose: its writes were
  // committed as they came.
  IgnoreError(store->Close());
  return finished;
}

void FinishSessionHistory(const std::shared_ptr<sessionhistory::Store>& history, Clock& clock) {
  if (history == nullptr) return;
  IgnoreError(history->FinalizeAll(clock.Now()));
  IgnoreError(history->Close());
}

}  // namespace qv::svc
