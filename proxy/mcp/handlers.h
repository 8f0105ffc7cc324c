// Inside the tool server: the state one server's handlers share, and the
// handlers themselves. Not for use outside package mcp.
#ifndef QV_MCP_HANDLERS_H_
#define QV_MCP_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/mcpserver/server.h"
#include "proxy/mcp/answer_bound.h"
#include "proxy/mcp/browser.h"
#include "proxy/mcp/results.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/session_events.h"
#include "proxy/mcp/trackers.h"

namespace qv::mcp {

// The actions recorded through one tool server (that is, in its session):
// how many, and which of them flagged a bug. Thread-safe.
class ActionTally {
 public:
  // The step number of an action just recorded (from 1).
  int64_t Record(int64_t action_id, bool bug_flagged) {
    MutexLock lock(mu_);
    if (bug_flagged) bug_flagged_.insert(action_id);
    return ++steps_;
  }
  // Whether the action was recorded with the bug flag, so its bug is
  // counted already.
  bool BugFlagged(int64_t action_id) const {
    MutexLock lock(mu_);
    return bug_flagged_.contains(action_id);
  }

 private:
  mutable Mutex mu_;
  int64_t steps_ QV_GUARDED_BY(mu_) = 0;
  std::set<int64_t> bug_flagged_ QV_GUARDED_BY(mu_);
};

// The inputs of one tool server and its trackers. The inputs are fixed when
// the server is built; the trackers guard themselves. Shared by the
// server's handlers and kept alive by background uploads that outlive a
// call (they write into the old server's holder, which nobody reads then).
struct ToolServerState {
  std::shared_ptr<Browser> browser;
  std::shared_ptr<knowledge::Store> store;
  std::shared_ptr<ScreenshotUploader> uploader;
  std::string session_id;
  std::shared_ptr<SessionEventSink> sink;
  std::shared_ptr<const navscope::HostPolicy> host_policy;
  std::shared_ptr<const guardrail::Policy> guardrail_policy;
  std::shared_ptr<SessionStatsReader> stats;
  Clock* clock = nullptr;
  std::function<void(std::function<void()>)> run_background;
  Encoder encoder;
  SessionTrackers trackers;
  ActionTally actions;
  // See ToolServerOptions.
  std::string store_unavailable;
  std::shared_ptr<const json::Value> app_context;

  // Events that belong to a session need a sink and a session id.
  bool PublishesSessionEvents() const { return sink && !session_id.empty(); }
  // The current time in UTC.
  SystemTime Now() const { return clock->Now(); }
};

using mcpserver::CallToolRequest;
using mcpserver::CallToolResult;
using ToolHandlerFn = CallToolResult (*)(const std::shared_ptr<ToolServerState>& s,
                                         const Context& ctx, const CallToolRequest& req);

// Navigation and screenshots.
CallToolResult HandleTakeScreenshot(const std::shared_ptr<ToolServerState>&, const Context&,
                                    const CallToolRequest&);
CallToolResult HandleNavigate(const std::shared_ptr<ToolServerState>&, const Context&,
                              const CallToolRequest&);
// Interactions and other page-moving calls.
CallToolResult HandleClick(const std::shared_ptr<ToolServerState>&, const Context&,
                           const CallToolRequest&);
CallToolResult HandleType(const std::shared_ptr<ToolServerState>&, const Context&,
                          const CallToolRequest&);
CallToolResult HandleHover(const std::shared_ptr<ToolServerState>&, const Context&,
                           const CallToolRequest&);
CallToolResult HandleSelectOption(const std::shared_ptr<ToolServerState>&, const Context&,
                                  const CallToolRequest&);
CallToolResult HandlePressKey(const std::shared_ptr<ToolServerState>&, const Context&,
                              const CallToolRequest&);
CallToolResult HandleGoBack(const std::shared_ptr<ToolServerState>&, const Context&,
                            const CallToolRequest&);
CallToolResult HandleResize(const std::shared_ptr<ToolServerState>&, const Context&,
                            const CallToolRequest&);
CallToolResult HandleWaitFor(const std::shared_ptr<ToolServerState>&, const Context&,
                             const CallToolRequest&);
CallToolResult HandleEvaluate(const std::shared_ptr<ToolServerState>&, const Context&,
                              const CallToolRequest&);
// Page reading.
CallToolResult HandleConsoleMessages(const std::shared_ptr<ToolServerState>&, const Context&,
                                     const CallToolRequest&);
CallToolResult HandleNetworkRequests(const std::shared_ptr<ToolServerState>&, const Context&,
                                     const CallToolRequest&);
CallToolResult HandleSnapshot(const std::shared_ptr<ToolServerState>&, const Context&,
                              const CallToolRequest&);
CallToolResult HandleDialog(const std::shared_ptr<ToolServerState>&, const Context&,
                            const CallToolRequest&);
// Knowledge.
CallToolResult HandleRegisterPage(const std::shared_ptr<ToolServerState>&, const Context&,
                                  const CallToolRequest&);
CallToolResult HandleRegisterElements(const std::shared_ptr<ToolServerState>&, const Context&,
                                      const CallToolRequest&);
CallToolResult HandleRecordAction(const std::shared_ptr<ToolServerState>&, const Context&,
                                  const CallToolRequest&);
CallToolResult HandleReportBug(const std::shared_ptr<ToolServerState>&, const Context&,
                               const CallToolRequest&);
CallToolResult HandleQueueExploration(const std::shared_ptr<ToolServerState>&, const Context&,
                                      const CallToolRequest&);
CallToolResult HandleCompleteQueueItem(const std::shared_ptr<ToolServerState>&, const Context&,
                                       const CallToolRequest&);
CallToolResult HandleGetPageInfo(const std::shared_ptr<ToolServerState>&, const Context&,
                                 const CallToolRequest&);
CallToolResult HandleGetUnexploredElements(const std::shared_ptr<ToolServerState>&, const Context&,
                                           const CallToolRequest&);
CallToolResult HandleGetExplorationQueue(const std::shared_ptr<ToolServerState>&, const Context&,
                                         const CallToolRequest&);
CallToolResult HandleGetKnownBugs(const std::shared_ptr<ToolServerState>&, const Context&,
                                  const CallToolRequest&);
CallToolResult HandleGetAppContext(const std::shared_ptr<ToolServerState>&, const Context&,
                                   const CallToolRequest&);
CallToolResult HandleGetSessionInfo(const std::shared_ptr<ToolServerState>&, const Context&,
                                    const CallToolRequest&);
CallToolResult HandleGetVisibilityChanges(const std::shared_ptr<ToolServerState>&, const Context&,
                                          const CallToolRequest&);

// The answer of the knowledge tool `tool` on a server whose session's store
// would not open: scoutrix.get_app_context answers the session's app
// context ({} without one), every other tool the non-error
// {"error": "project memory is unavailable for this session: <why>"}.
CallToolResult KnowledgeUnavailableResult(const ToolServerState& s, std::string_view tool);

// Why chrome.type cannot type `text` with `delay_ms` between its keys in
// one call (the delays come to more than browser::kMaxTypingDelayMs), with
// what fits; nullopt when it can.
std::optional<std::string> TypingDelayRefusal(double delay_ms, std::string_view text);

// The largest PNG an answer carries, and the longest side it may have: what
// the models that read the answers take as one image, well inside what the
// transports carry once it is in base64.
inline constexpr size_t kMaxImageBytes = size_t{5} << 20;
inline constexpr int64_t kMaxImageSide = browser::kMaxImageSide;
// Why `png` cannot go to the agent as it is (too large, or a side too long),
// with how to get a smaller one; nullopt when it can. `full_page`: what the
// capture was asked for.
std::optional<std::string> ImageTooLarge(std::string_view png, bool full_page);

// The longest text an evaluate result carries, in bytes of its encoding.
// Inside the answer's bound, with room for the addresses, effects and
// notice around it.
inline constexpr size_t kMaxEvaluateBytes = kMaxAnswerTextBytes - 32 * 1024;
// `r` with its result cut to kMaxEvaluateBytes when its encoding is longer:
// a string keeps its start, any other value becomes the start of its JSON
// text, and "truncated", "result_bytes" and a "notice" of how much was left
// out and how to read the rest are added. Unchanged when it fits.
void WriteBoundedEvaluate(json::Writer& w, const browser::EvaluateResult& r);

// Whether report_bug may take a fresh screenshot (QUORVALENT_REPORT_BUG_SCREENSHOT,
// read at each report).
bool ReportBugScreenshotCaptureEnabled();

}  // namespace qv::mcp

#endif  // QV_MCP_HANDLERS_H_
