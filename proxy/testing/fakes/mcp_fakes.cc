#include "proxy/testing/fakes/mcp_fakes.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "proxy/base/mutex.h"

namespace qv::fakes {

void FakeBrowser::SetOnCall(std::function<void(const std::string&, const Context&)> fn) {
  MutexLock lock(mu_);
  on_call_ = std::move(fn);
}

std::vector<FakeBrowser::Call> FakeBrowser::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeBrowser::Methods() const {
  std::vector<std::string> out;
  for (const Call& c : Calls()) out.push_back(c.method);
  return out;
}

void FakeBrowser::ClearCalls() {
  MutexLock lock(mu_);
  calls_.clear();
}

template <typename R>
R FakeBrowser::Take(const Context& ctx, const std::string& method, json::Object args, Script<R> q,
                    R fallback) {
  std::function<void(const std::string&, const Context&)> hook;
  {
    MutexLock lock(mu_);
    calls_.push_back({method, std::move(args)});
    hook = on_call_;
  }
  if (hook) hook(method, ctx);
  MutexLock lock(mu_);
  std::deque<R>& script = this->*q;
  if (script.empty()) return fallback;
  R r = std::move(script.front());
  script.pop_front();
  return r;
}

Result<browser::ClickResult> FakeBrowser::Click(const Context& ctx, std::string_view selector,
                                                std::string_view button, int64_t click_count,
                                                int64_t timeout_ms) {
  return Take<Result<browser::ClickResult>>(ctx, "click",
                                            {{"selector", selector},
                                             {"button", button},
                                             {"click_count", click_count},
                                             {"timeout_ms", timeout_ms}},
                                            &FakeBrowser::click_,
                                            browser::ClickResult{.clicked = true});
}

Result<browser::ConsoleMessagesResult> FakeBrowser::ConsoleMessages(const Context& ctx,
                                                                    bool clear_after_read) {
  return Take<Result<browser::ConsoleMessagesResult>>(
      ctx, "console_messages", {{"clear_after_read", clear_after_read}}, &FakeBrowser::console_,
      browser::ConsoleMessagesResult{});
}

Status FakeBrowser::Dialog(const Context& ctx, std::string_view action,
                           std::string_view prompt_text) {
  return Take<Status>(ctx, "dialog", {{"action", action}, {"prompt_text", prompt_text}},
                      &FakeBrowser::dialog_, Status());
}

Result<browser::EvaluateResult> FakeBrowser::Evaluate(const Context& ctx,
                                                      std::string_view expression) {
  return Take<Result<browser::EvaluateResult>>(ctx, "evaluate", {{"expression", expression}},
                                               &FakeBrowser::evaluate_, browser::EvaluateResult{});
}

Result<browser::GoBackResult> FakeBrowser::GoBack(const Context& ctx, std::string_view wait_until) {
  return Take<Result<browser::GoBackResult>>(ctx, "go_back", {{"wait_until", wait_until}},
                                             &FakeBrowser::go_back_, browser::GoBackResult{});
}

Result<browser::HoverResult> FakeBrowser::Hover(const Context& ctx, std::string_view selector,
                                                int64_t timeout_ms) {
  return Take<Result<browser::HoverResult>>(
      ctx, "hover", {{"selector", selector}, {"timeout_ms", timeout_ms}}, &FakeBrowser::hover_,
      browser::HoverResult{.hovered = true});
}

Result<browser::NavigateResult> FakeBrowser::Navigate(const Context& ctx, std::string_view url,
                                                      std::string_view wait_until,
                                                      int64_t timeout_ms) {
  return Take<Result<browser::NavigateResult>>(
      ctx, "navigate", {{"url", url}, {"wait_until", wait_until}, {"timeout_ms", timeout_ms}},
      &FakeBrowser::navigate_,
      browser::NavigateResult{.url = std::string(url), .title = "", .status = 200});
}

Result<browser::NetworkRequestsResult> FakeBrowser::NetworkRequests(const Context& ctx,
                                                                    int64_t limit) {
  return Take<Result<browser::NetworkRequestsResult>>(ctx, "network_requests", {{"limit", limit}},
                                                      &FakeBrowser::network_,
                                                      browser::NetworkRequestsResult{});
}

Result<browser::PressKeyResult> FakeBrowser::PressKey(const Context& ctx, std::string_view key,
                                                      std::string_view selector) {
  return Take<Result<browser::PressKeyResult>>(
      ctx, "press_key", {{"key", key}, {"selector", selector}}, &FakeBrowser::press_key_,
      browser::PressKeyResult{.pressed = std::string(key)});
}

Result<browser::ResizeResult> FakeBrowser::Resize(const Context& ctx, int64_t width,
                                                  int64_t height) {
  return Take<Result<browser::ResizeResult>>(ctx, "resize", {{"width", width}, {"height", height}},
                                             &FakeBrowser::resize_,
                                             browser::ResizeResult{width, height});
}

Result<std::string> FakeBrowser::Screenshot(const Context& ctx, bool full_page) {
  return Take<Result<std::string>>(ctx, "screenshot", {{"full_page", full_page}},
                                   &FakeBrowser::screenshot_, std::string("PNG"));
}

Result<browser::SelectOptionResult> FakeBrowser::SelectOption(
    const Context& ctx, std::string_view selector, const std::vector<std::string>& values,
    int64_t timeout_ms) {
  json::Array v(values.begin(), values.end());
  return Take<Result<browser::SelectOptionResult>>(
      ctx, "select_option", {{"selector", selector}, {"value", v}, {"timeout_ms", timeout_ms}},
      &FakeBrowser::select_, browser::SelectOptionResult{.selected = values});
}

Result<browser::SnapshotResult> FakeBrowser::Snapshot(const Context& ctx, bool interesting_only,
                                                      int64_t timeout_ms) {
  return Take<Result<browser::SnapshotResult>>(
      ctx, "snapshot", {{"interesting_only", interesting_only}, {"timeout_ms", timeout_ms}},
      &FakeBrowser::snapshot_, browser::SnapshotResult{});
}

Result<std::string> FakeBrowser::TakeScreenshot(const Context& ctx, std::string_view url,
                                                bool full_page) {
  return Take<Result<std::string>>(ctx, "take_screenshot", {{"url", url}, {"full_page", full_page}},
                                   &FakeBrowser::take_screenshot_, std::string("PNG"));
}

Result<browser::TypeResult> FakeBrowser::Type(const Context& ctx, std::string_view selector,
                                              std::string_view text, double delay_ms,
                                              bool clear_first, int64_t timeout_ms) {
  return Take<Result<browser::TypeResult>>(
      ctx, "type",
      {{"selector", selector},
       {"text", text},
       {"delay_ms", delay_ms},
       {"clear_first", clear_first},
       {"timeout_ms", timeout_ms}},
      &FakeBrowser::type_, browser::TypeResult{.typed = static_cast<int64_t>(text.size())});
}

Result<browser::WaitForResult> FakeBrowser::WaitFor(const Context& ctx, std::string_view selector,
                                                    std::string_view state, int64_t timeout_ms) {
  return Take<Result<browser::WaitForResult>>(
      ctx, "wait_for", {{"selector", selector}, {"state", state}, {"timeout_ms", timeout_ms}},
      &FakeBrowser::wait_for_, browser::WaitForResult{.matched = true});
}

// ---- FakeSink ----

void FakeSink::Add(std::string kind, const std::string& session_id, Payload p) {
  MutexLock lock(mu_);
  events_.push_back({std::move(kind), session_id, std::move(p)});
}

std::vector<FakeSink::Event> FakeSink::Events() const {
  MutexLock lock(mu_);
  return events_;
}

std::vector<std::string> FakeSink::Kinds() const {
  std::vector<std::string> out;
  for (const Event& e : Events()) out.push_back(e.kind);
  return out;
}

void FakeSink::Clear() {
  MutexLock lock(mu_);
  events_.clear();
}

void FakeSink::PublishAction(const std::string& sid, const mcp::ActionEvent& ev) {
  Add("action", sid, ev);
}
void FakeSink::PublishGuardrailEvent(const std::string& sid, const mcp::GuardrailEvent& ev) {
  Add("guardrail", sid, ev);
}
void FakeSink::PublishInteractionFailure(const std::string& sid,
                                         const mcp::InteractionFailureEvent& ev) {
  Add("interaction_failure", sid, ev);
}
void FakeSink::PublishInteractionObserved(const std::string& sid,
                                          const mcp::InteractionObservedEvent& ev) {
  Add("interaction_observed", sid, ev);
}
void FakeSink::PublishNavScopeEvent(const std::string& sid, const mcp::NavScopeEvent& ev) {
  Add("nav_scope", sid, ev);
}
void FakeSink::PublishPage(const std::string& sid, const mcp::PageEvent& ev) {
  Add("page", sid, ev);
}
void FakeSink::PublishScreenshot(const std::string& sid, std::string image,
                                 const std::string& content_type) {
  Add("screenshot", sid, Screenshot{std::move(image), content_type});
}
void FakeSink::PublishSessionEnd(const std::string& sid, SystemTime end, int64_t steps,
                                 int64_t bugs) {
  Add("session_end", sid, SessionEnd{end, steps, bugs});
}
void FakeSink::PublishSessionStart(const std::string& sid, const std::string& project_id,
                                   SystemTime start) {
  Add("session_start", sid, SessionStart{project_id, start});
}

void FakeSink::PublishBugReported(const std::string& sid, SystemTime ts) {
  Add("bug_reported", sid, BugReported{ts});
}

// ---- FakeUploader ----

void FakeUploader::PushResult(Result<std::string> r) {
  MutexLock lock(mu_);
  results_.push_back(std::move(r));
}

std::vector<FakeUploader::Upload> FakeUploader::Uploads() const {
  MutexLock lock(mu_);
  return uploads_;
}

Result<std::string> FakeUploader::UploadScreenshot(const Context& ctx, std::string_view session_id,
                                                   std::string_view png_path,
                                                   std::string_view upload_context) {
  std::ifstream in{std::string(png_path), std::ios::binary};
  std::stringstream bytes;
  bytes << in.rdbuf();
  MutexLock lock(mu_);
  uploads_.push_back(
      {std::string(session_id), std::string(png_path), std::string(upload_context), bytes.str()});
  if (!results_.empty()) {
    Result<std::string> r = std::move(results_.front());
    results_.pop_front();
    return r;
  }
  return fmt::format("https://shots.test/{}.png", uploads_.size());
}

// ---- FakeStatsReader ----

void FakeStatsReader::Set(sessionhistory::Session s) {
  MutexLock lock(mu_);
  std::string id = s.id;
  sessions_[id] = std::move(s);
}

void FakeStatsReader::SetError(std::string message) {
  MutexLock lock(mu_);
  error_ = std::move(message);
}

std::vector<std::string> FakeStatsReader::Queries() const {
  MutexLock lock(mu_);
  return queries_;
}

Result<std::optional<sessionhistory::Session>> FakeStatsReader::Get(std::string_view session_id) {
  MutexLock lock(mu_);
  queries_.emplace_back(session_id);
  if (error_) return Err(*error_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::optional<sessionhistory::Session>();
  return std::optional<sessionhistory::Session>(it->second);
}

}  // namespace qv::fakes
