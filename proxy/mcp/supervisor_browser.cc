/*
 * Adapts a shared browser::Supervisor to the tool server's Browser interface. Each override passes
 * its arguments through unchanged and returns the supervisor's Result or Status as it is, with no
 * checks, defaults or retries added here. The adapter holds nothing but the shared supervisor. The
 * class sits in an anonymous namespace, so NewSupervisorBrowser is the only way to build one.
 */
#include "proxy/mcp/supervisor_browser.h"

namespace qv::mcp {
namespace {

// Hidden from other files; callers hold it only as a Browser.
class SupervisorBrowser : public Browser {
 public:
  // Shares ownership, so the supervisor lives at least as long as any adapter that holds it.
  explicit SupervisorBrowser(std::shared_ptr<browser::Supervisor> sup) : sup_(std::move(sup)) {}

  Result<browser::ClickResult> Click(const Context& ctx, std::string_view selector,
                                     std::string_view button, int64_t click_count,
                                     int64_t timeout_ms) override {
    // Button names, click counts and timeouts are not checked here; any check is the supervisor's.
    return sup_->Click(ctx, selector, button, click_count, timeout_ms);
  }
  Result<browser::ConsoleMessagesResult> ConsoleMessages(const Context& ctx,
                                                         bool clear_after_read) override {
    return sup_->ConsoleMessages(ctx, clear_after_read);
  }
  Status Dialog(const Context& ctx, std::string_view action,
                std::string_view prompt_text) override {
    return sup_->Dialog(ctx, action, prompt_text);
  }
  Result<browser::EvaluateResult> Evaluate(const Context& ctx,
                                           std::string_view expression) override {
    return sup_->Evaluate(ctx, expression);
  }
  Result<browser::GoBackResult> GoBack(const Context& ctx, std::string_view wait_until) override {
    return sup_->GoBack(ctx, wait_until);
  }
  Result<browser::HoverResult> Hover(const Context& ctx, std::string_view selector,
                                     int64_t timeout_ms) override {
    return sup_->Hover(ctx, selector, timeout_ms);
  }
  Result<browser::NavigateResult> Navigate(const Context& ctx, std::string_view url,
                                           std::string_view wait_until,
                                           int64_t timeout_ms) override {
    return sup_->Navigate(ctx, url, wait_until, timeout_ms);
  }
  Result<browser::NetworkRequestsResult> NetworkRequests(const Context& ctx,
                                                         int64_t limit) override {
    return sup_->NetworkRequests(ctx, limit);
  }
  Result<browser::PressKeyResult> PressKey(const Context& ctx, std::string_view key,
                                           std::string_view selector) override {
    return sup_->PressKey(ctx, key, selector);
  }
  Result<browser::ResizeResult> Resize(const Context& ctx, int64_t width, int64_t height) override {
    return sup_->Resize(ctx, width, height);
  }
  // Screenshot takes no URL, whereas TakeScreenshot below passes one through to the supervisor.
  Result<std::string> Screenshot(const Context& ctx, bool full_page) override {
    return sup_->Screenshot(ctx, full_page);
  }
  Result<browser::Capture> CaptureCurrent(const Context& ctx, bool full_page) override {
    // Capturing the current page reuses the supervisor's CaptureURL with an empty URL, the same
    // call CaptureURL below makes with a real one.
    return sup_->CaptureURL(ctx, "", full_page);
  }
  Result<browser::SelectOptionResult> SelectOption(const Context& ctx, std::string_view selector,
                                                   const std::vector<std::string>& values,
                                                   int64_t timeout_ms) override {
    return sup_->SelectOption(ctx, selector, values, timeout_ms);
  }
  Result<browser::SnapshotResult> Snapshot(const Context& ctx, bool interesting_only,
                                           int64_t timeout_ms) override {
    return sup_->Snapshot(ctx, interesting_only, timeout_ms);
  }
  Result<std::string> TakeScreenshot(const Context& ctx, std::string_view url,
                                     bool full_page) override {
    return sup_->TakeScreenshot(ctx, url, full_page);
  }
  Result<browser::Capture> CaptureURL(const Context& ctx, std::string_view url,
                                      bool full_page) override {
    return sup_->CaptureURL(ctx, url, full_page);
  }
  Result<browser::TypeResult> Type(const Context& ctx, std::string_view selector,
                                   std::string_view text, double delay_ms, bool clear_first,
                                   int64_t timeout_ms) override {
    return sup_->Type(ctx, selector, text, delay_ms, clear_first, timeout_ms);
  }
  Result<browser::WaitForResult> WaitFor(const Context& ctx, std::string_view selector,
                                         std::string_view state, int64_t timeout_ms) override {
    return sup_->WaitFor(ctx, selector, state, timeout_ms);
  }

 private:
  // The adapter's only state, set once in the constructor.
  std::shared_ptr<browser::Supervisor> sup_;
};

}  // namespace

std::shared_ptr<Browser> NewSupervisorBrowser(std::shared_ptr<browser::Supervisor> supervisor) {
  // The pointer is moved into the adapter, so building one adds no extra reference count.
  return std::make_shared<SupervisorBrowser>(std::move(supervisor));
}

}  // namespace qv::mcp
