#include "proxy/mcp/server.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/log.h"
#include "proxy/base/thread.h"
#include "proxy/mcp/answer_bound.h"
#include "proxy/mcp/catalogue.h"
#include "proxy/mcp/handlers.h"

namespace qv::mcp {
namespace {

struct Registration {
  std::string_view name;
  ToolHandlerFn handler;
};

// The order in which a server adds its tools.
constexpr Registration kRegistrations[] = {
    {"chrome.take_screenshot", HandleTakeScreenshot},
    {"chrome.navigate", HandleNavigate},
    {"chrome.click", HandleClick},
    {"chrome.type", HandleType},
    {"chrome.hover", HandleHover},
    {"chrome.select_option", HandleSelectOption},
    {"chrome.press_key", HandlePressKey},
    {"chrome.go_back", HandleGoBack},
    {"chrome.resize", HandleResize},
    {"chrome.wait_for", HandleWaitFor},
    {"chrome.evaluate", HandleEvaluate},
    {"chrome.console_messages", HandleConsoleMessages},
    {"chrome.network_requests", HandleNetworkRequests},
    {"chrome.snapshot", HandleSnapshot},
    {"chrome.dialog", HandleDialog},
    {"scoutrix.register_page", HandleRegisterPage},
    {"scoutrix.register_elements", HandleRegisterElements},
    {"scoutrix.record_action", HandleRecordAction},
    {"scoutrix.report_bug", HandleReportBug},
    {"scoutrix.queue_exploration", HandleQueueExploration},
    {"scoutrix.complete_queue_item", HandleCompleteQueueItem},
    {"scoutrix.get_page_info", HandleGetPageInfo},
    {"scoutrix.get_unexplored_elements", HandleGetUnexploredElements},
    {"scoutrix.get_exploration_queue", HandleGetExplorationQueue},
    {"scoutrix.get_known_bugs", HandleGetKnownBugs},
    {"scoutrix.get_app_context", HandleGetAppContext},
    {"scoutrix.get_session_info", HandleGetSessionInfo},
    {"scoutrix.get_visibility_changes", HandleGetVisibilityChanges},
};

// A background task the system has no thread for is not done; the call
// that asked for it has already been answered, so the log says what was lost.
void RunInBackground(std::function<void()> task) {
  if (Status st = RunDetached("a background task of a tool call", std::move(task)); !st) {
    LogWarn("mcp: background task dropped", {{"err", st.error().message()}});
  }
}

// The member named exactly `name` of a JSON-RPC message.
const json::Value* Member(const json::Object& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &it->second;
}

bool IsUsableID(const json::Value& id) { return id.is_string() || id.is_number(); }

}  // namespace

std::shared_ptr<mcpserver::Server> NewMCPServer(
    std::shared_ptr<Browser> browser, std::shared_ptr<knowledge::Store> store,
    std::shared_ptr<ScreenshotUploader> uploader, std::string session_id,
    std::shared_ptr<SessionEventSink> sink, std::shared_ptr<const navscope::HostPolicy> host_policy,
    std::shared_ptr<const guardrail::Policy> guardrail_policy,
    std::shared_ptr<SessionStatsReader> stats, ToolServerOptions options) {
  auto state = std::make_shared<ToolServerState>();
  state->browser = std::move(browser);
  state->store = std::move(store);
  state->uploader = std::move(uploader);
  state->session_id = std::move(session_id);
  state->sink = std::move(sink);
  state->host_policy = std::move(host_policy);
  state->guardrail_policy = std::move(guardrail_policy);
  state->stats = std::move(stats);
  state->clock = options.clock ? options.clock : &RealClock();
  state->run_background =
      options.run_background ? std::move(options.run_background) : RunInBackground;
  state->encoder = options.encoder ? std::move(options.encoder) : DefaultEncoder();
  state->store_unavailable = std::move(options.store_unavailable);
  state->app_context = std::move(options.app_context);

  auto server =
      std::make_shared<mcpserver::Server>(std::string(kServerName), std::string(kServerVersion));
  for (const Registration& r : kRegistrations) {
    ToolHandlerFn fn = r.handler;
    const std::string_view name = r.name;
    // A session whose project file would not open says so on every
    // knowledge tool, whatever the arguments.
    const bool unavailable =
        !state->store && !state->store_unavailable.empty() && name.starts_with("scoutrix.");
    server->AddTool(
        CatalogueTool(name),
        [state, fn, name, unavailable](const Context& ctx, const mcpserver::CallToolRequest& req) {
          if (unavailable) return KnowledgeUnavailableResult(*state, name);
          return BoundAnswer(name, fn(state, ctx, req));
        });
  }
  return server;
}

ServerDispatcher::ServerDispatcher(std::shared_ptr<mcpserver::Server> server)
    : srv_(std::move(server)) {}

std::shared_ptr<mcpserver::Server> ServerDispatcher::Current() const {
  ReaderMutexLock lock(mu_);
  return srv_;
}

void ServerDispatcher::Replace(std::shared_ptr<mcpserver::Server> server) {
  if (!server) return;
  WriterMutexLock lock(mu_);
  // The connection goes on behind the new server: what it negotiated
  // (whether its batches are answered) still holds, and a call cancelled
  // while it waited behind the session start stays cancelled.
  if (srv_) server->AdoptConnection(*srv_);
  srv_ = std::move(server);
}

void ServerDispatcher::ConnectionEnded() {
  ReaderMutexLock lock(mu_);
  srv_->ForgetConnection();
}

Result<std::optional<std::string>> ServerDispatcher::Dispatch(const Context& ctx,
                                                              std::string_view raw) {
  std::shared_ptr<mcpserver::Server> srv = Current();

  // Only tool calls and cancellations need routing; everything else goes
  // straight to the current server without a second parse.
  bool maybe_call = raw.find("tools/call") != std::string_view::npos ||
                    raw.find("tools\\/call") != std::string_view::npos;
  bool maybe_cancel = raw.find("cancelled") != std::string_view::npos;
  if (maybe_call || maybe_cancel) {
    Result<json::Value> parsed = json::Parse(raw);
    if (parsed && parsed->is_object()) {
      const json::Object& obj = parsed->as_object();
      const json::Value* method = Member(obj, "method");
      const json::Value* id = Member(obj, "id");
      std::string m = (method && method->is_string()) ? method->as_string() : "";
      if (m == "tools/call" && id && IsUsableID(*id)) {
        // Remember which server runs this call, so that its cancellation
        // finds it even after a Replace.
        InFlight::iterator it;
        {
          MutexLock lock(inflight_mu_);
          it = inflight_.emplace(json::Encode(*id), srv);
        }
        std::optional<std::string> reply = srv->HandleMessage(ctx, raw);
        {
          MutexLock lock(inflight_mu_);
          inflight_.erase(it);
        }
        return reply;
      }
      if (m == "notifications/cancelled" && !id) {
        const json::Value* params = Member(obj, "params");
        const json::Value* request_id =
            (params && params->is_object()) ? Member(params->as_object(), "requestId") : nullptr;
        if (request_id && IsUsableID(*request_id)) {
          std::vector<std::shared_ptr<mcpserver::Server>> targets;
          {
            MutexLock lock(inflight_mu_);
            auto [begin, end] = inflight_.equal_range(json::Encode(*request_id));
            for (auto it = begin; it != end; ++it) {
              auto target = it->second.lock();
              if (target && std::find(targets.begin(), targets.end(), target) == targets.end()) {
                targets.push_back(std::move(target));
              }
            }
          }
          if (!targets.empty()) {
            for (const auto& target : targets) target->HandleMessage(ctx, raw);
            return std::optional<std::string>();
          }
        }
        // A cancel of a call not running yet is kept by the current server.
        // It and a Replace take turns, so the server that replaces this one
        // adopts it and never misses it.
        ReaderMutexLock lock(mu_);
        return srv_->HandleMessage(ctx, raw);
      }
    }
  }
  // The library writes its replies with the base writer, which cannot
  // fail, so there is no encoding error to report here.
  return srv->HandleMessage(ctx, raw);
}

}  // namespace qv::mcp
