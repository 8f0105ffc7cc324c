// Fakes of what a tool server is given: a scripted browser with a call log,
// an event sink that keeps every event in order, an uploader and a
// session-statistics reader. All are safe from any thread.
#ifndef QV_TESTING_FAKES_MCP_FAKES_H_
#define QV_TESTING_FAKES_MCP_FAKES_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/mcp/browser.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/session_events.h"

namespace qv::fakes {

// A browser whose answers are scripted per operation: each call takes the
// next scripted result of its operation, or a default success (the empty
// record; "PNG" bytes for the screenshots) when none is left. Every call is
// logged with its arguments, in order.
class FakeBrowser : public mcp::Browser {
 public:
  struct Call {
    std::string method;  // "click", "navigate", ... (the worker's method names)
    json::Object args;   // the arguments by parameter name
  };

  // Scripts the next answers of one operation.
  void PushClick(Result<browser::ClickResult> r) { Push(&FakeBrowser::click_, std::move(r)); }
  void PushConsoleMessages(Result<browser::ConsoleMessagesResult> r) {
    Push(&FakeBrowser::console_, std::move(r));
  }
  void PushDialog(Status r) { Push(&FakeBrowser::dialog_, std::move(r)); }
  void PushEvaluate(Result<browser::EvaluateResult> r) {
    Push(&FakeBrowser::evaluate_, std::move(r));
  }
  void PushGoBack(Result<browser::GoBackResult> r) { Push(&FakeBrowser::go_back_, std::move(r)); }
  void PushHover(Result<browser::HoverResult> r) { Push(&FakeBrowser::hover_, std::move(r)); }
  void PushNavigate(Result<browser::NavigateResult> r) {
    Push(&FakeBrowser::navigate_, std::move(r));
  }
  void PushNetworkRequests(Result<browser::NetworkRequestsResult> r) {
    Push(&FakeBrowser::network_, std::move(r));
  }
  void PushPressKey(Result<browser::PressKeyResult> r) {
    Push(&FakeBrowser::press_key_, std::move(r));
  }
  void PushResize(Result<browser::ResizeResult> r) { Push(&FakeBrowser::resize_, std::move(r)); }
  void PushScreenshot(Result<std::string> r) { Push(&FakeBrowser::screenshot_, std::move(r)); }
  void PushSelectOption(Result<browser::SelectOptionResult> r) {
    Push(&FakeBrowser::select_, std::move(r));
  }
  void PushSnapshot(Result<browser::SnapshotResult> r) {
    Push(&FakeBrowser::snapshot_, std::move(r));
  }
  void PushTakeScreenshot(Result<std::string> r) {
    Push(&FakeBrowser::take_screenshot_, std::move(r));
  }
  void PushType(Result<browser::TypeResult> r) { Push(&FakeBrowser::type_, std::move(r)); }
  void PushWaitFor(Result<browser::WaitForResult> r) {
    Push(&FakeBrowser::wait_for_, std::move(r));
  }

  // Runs at the start of every call, outside the fake's lock (a test may
  // block here to hold a call open).
  void SetOnCall(std::function<void(const std::string& method, const Context& ctx)> fn);

  std::vector<Call> Calls() const;
  // The method names of the calls, in order.
  std::vector<std::string> Methods() const;
  void ClearCalls();

  Result<browser::ClickResult> Click(const Context& ctx, std::string_view selector,
                                     std::string_view button, int64_t click_count,
                                     int64_t timeout_ms) override;
  Result<browser::ConsoleMessagesResult> ConsoleMessages(const Context& ctx,
                                                         bool clear_after_read) override;
  Status Dialog(const Context& ctx, std::string_view action, std::string_view prompt_text) override;
  Result<browser::EvaluateResult> Evaluate(const Context& ctx,
                                           std::string_view expression) override;
  Result<browser::GoBackResult> GoBack(const Context& ctx, std::string_view wait_until) override;
  Result<browser::HoverResult> Hover(const Context& ctx, std::string_view selector,
                                     int64_t timeout_ms) override;
  Result<browser::NavigateResult> Navigate(const Context& ctx, std::string_view url,
                                           std::string_view wait_until,
                                           int64_t timeout_ms) override;
  Result<browser::NetworkRequestsResult> NetworkRequests(const Context& ctx,
                                                         int64_t limit) override;
  Result<browser::PressKeyResult> PressKey(const Context& ctx, std::string_view key,
                                           std::string_view selector) override;
  Result<browser::ResizeResult> Resize(const Context& ctx, int64_t width, int64_t height) override;
  Result<std::string> Screenshot(const Context& ctx, bool full_page) override;
  Result<browser::SelectOptionResult> SelectOption(const Context& ctx, std::string_view selector,
                                                   const std::vector<std::string>& values,
                                                   int64_t timeout_ms) override;
  Result<browser::SnapshotResult> Snapshot(const Context& ctx, bool interesting_only,
                                           int64_t timeout_ms) override;
  Result<std::string> TakeScreenshot(const Context& ctx, std::string_view url,
                                     bool full_page) override;
  Result<browser::TypeResult> Type(const Context& ctx, std::string_view selector,
                                   std::string_view text, double delay_ms, bool clear_first,
                                   int64_t timeout_ms) override;
  Result<browser::WaitForResult> WaitFor(const Context& ctx, std::string_view selector,
                                         std::string_view state, int64_t timeout_ms) override;

 private:
  // The scripted answers are named by member pointer: a reference to a
  // guarded member would leave the lock's reach.
  template <typename R>
  using Script = std::deque<R> FakeBrowser::*;
  template <typename R>
  void Push(Script<R> q, R r) {
    MutexLock lock(mu_);
    (this->*q).push_back(std::move(r));
  }
  // Logs the call, runs the hook and pops the next scripted answer.
  template <typename R>
  R Take(const Context& ctx, const std::string& method, json::Object args, Script<R> q, R fallback);

  mutable Mutex mu_;
  std::vector<Call> calls_ QV_GUARDED_BY(mu_);
  std::function<void(const std::string&, const Context&)> on_call_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::ClickResult>> click_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::ConsoleMessagesResult>> console_ QV_GUARDED_BY(mu_);
  std::deque<Status> dialog_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::EvaluateResult>> evaluate_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::GoBackResult>> go_back_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::HoverResult>> hover_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::NavigateResult>> navigate_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::NetworkRequestsResult>> network_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::PressKeyResult>> press_key_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::ResizeResult>> resize_ QV_GUARDED_BY(mu_);
  std::deque<Result<std::string>> screenshot_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::SelectOptionResult>> select_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::SnapshotResult>> snapshot_ QV_GUARDED_BY(mu_);
  std::deque<Result<std::string>> take_screenshot_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::TypeResult>> type_ QV_GUARDED_BY(mu_);
  std::deque<Result<browser::WaitForResult>> wait_for_ QV_GUARDED_BY(mu_);
};

// Keeps every event with its session id, in publishing order.
class FakeSink : public mcp::SessionEventSink {
 public:
  struct Screenshot {
    std::string image;
    std::string content_type;
  };
  struct SessionEnd {
    SystemTime end;
    int64_t steps = 0;
    int64_t bugs = 0;
  };
  struct SessionStart {
    std::string project_id;
    SystemTime start;
  };
  struct BugReported {
    SystemTime ts;
  };
  using Payload = std::variant<mcp::ActionEvent, mcp::GuardrailEvent, mcp::InteractionFailureEvent,
                               mcp::InteractionObservedEvent, mcp::NavScopeEvent, mcp::PageEvent,
                               Screenshot, SessionEnd, SessionStart, BugReported>;
  struct Event {
    std::string kind;  // "action", "guardrail", "interaction_failure", "interaction_observed",
                       // "nav_scope", "page", "screenshot", "session_end", "session_start",
                       // "bug_reported"
    std::string session_id;
    Payload payload;
  };

  std::vector<Event> Events() const;
  // The kinds of the events, in order.
  std::vector<std::string> Kinds() const;
  // The payloads of one kind, in order.
  template <typename T>
  std::vector<T> Of() const {
    std::vector<T> out;
    for (const Event& e : Events()) {
      if (const T* p = std::get_if<T>(&e.payload)) out.push_back(*p);
    }
    return out;
  }
  void Clear();

  void PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) override;
  void PublishGuardrailEvent(const std::string& session_id, const mcp::GuardrailEvent& ev) override;
  void PublishInteractionFailure(const std::string& session_id,
                                 const mcp::InteractionFailureEvent& ev) override;
  void PublishInteractionObserved(const std::string& session_id,
                                  const mcp::InteractionObservedEvent& ev) override;
  void PublishNavScopeEvent(const std::string& session_id, const mcp::NavScopeEvent& ev) override;
  void PublishPage(const std::string& session_id, const mcp::PageEvent& ev) override;
  void PublishScreenshot(const std::string& session_id, std::string image,
                         const std::string& content_type) override;
  void PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                         int64_t bugs) override;
  void PublishSessionStart(const std::string& session_id, const std::string& project_id,
                           SystemTime start) override;
  void PublishBugReported(const std::string& session_id, SystemTime ts) override;

 private:
  void Add(std::string kind, const std::string& session_id, Payload p);
  mutable Mutex mu_;
  std::vector<Event> events_ QV_GUARDED_BY(mu_);
};

// Records each upload with the file's bytes as they were at upload time and
// whether the file still exists afterwards; answers with scripted results,
// else "https://shots.test/<n>.png".
class FakeUploader : public mcp::ScreenshotUploader {
 public:
  struct Upload {
    std::string session_id;
    std::string path;
    std::string upload_context;
    std::string bytes;
  };
  void PushResult(Result<std::string> r);
  std::vector<Upload> Uploads() const;

  Result<std::string> UploadScreenshot(const Context& ctx, std::string_view session_id,
                                       std::string_view png_path,
                                       std::string_view upload_context) override;

 private:
  mutable Mutex mu_;
  std::vector<Upload> uploads_ QV_GUARDED_BY(mu_);
  std::deque<Result<std::string>> results_ QV_GUARDED_BY(mu_);
};

// Answers from a map of session records, or with a set error.
class FakeStatsReader : public mcp::SessionStatsReader {
 public:
  void Set(sessionhistory::Session s);
  void SetError(std::string message);
  std::vector<std::string> Queries() const;

  Result<std::optional<sessionhistory::Session>> Get(std::string_view session_id) override;

 private:
  mutable Mutex mu_;
  std::map<std::string, sessionhistory::Session, std::less<>> sessions_ QV_GUARDED_BY(mu_);
  std::optional<std::string> error_ QV_GUARDED_BY(mu_);
  std::vector<std::string> queries_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::fakes

#endif  // QV_TESTING_FAKES_MCP_FAKES_H_
