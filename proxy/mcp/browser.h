// The browser as the tool server sees it: the operations its chrome.* tools
// need, one per worker method. The service implements it over the worker
// supervisor; tests use a scripted fake.
//
// Implementations must be safe for concurrent calls: the stdio modes run
// several tool calls of one server at once.
#ifndef QV_MCP_BROWSER_H_
#define QV_MCP_BROWSER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/browser/capture.h"
#include "proxy/browser/records.h"

namespace qv::mcp {

class Browser {
 public:
  virtual ~Browser() = default;

  virtual Result<browser::ClickResult> Click(const Context& ctx, std::string_view selector,
                                             std::string_view button, int64_t click_count,
                                             int64_t timeout_ms) = 0;
  virtual Result<browser::ConsoleMessagesResult> ConsoleMessages(const Context& ctx,
                                                                 bool clear_after_read) = 0;
  // Arms the answer to the next JavaScript dialog.
  virtual Status Dialog(const Context& ctx, std::string_view action,
                        std::string_view prompt_text) = 0;
  virtual Result<browser::EvaluateResult> Evaluate(const Context& ctx,
                                                   std::string_view expression) = 0;
  virtual Result<browser::GoBackResult> GoBack(const Context& ctx, std::string_view wait_until) = 0;
  virtual Result<browser::HoverResult> Hover(const Context& ctx, std::string_view selector,
                                             int64_t timeout_ms) = 0;
  virtual Result<browser::NavigateResult> Navigate(const Context& ctx, std::string_view url,
                                                   std::string_view wait_until,
                                                   int64_t timeout_ms) = 0;
  virtual Result<browser::NetworkRequestsResult> NetworkRequests(const Context& ctx,
                                                                 int64_t limit) = 0;
  // `selector` may be empty: the key then goes to the page.
  virtual Result<browser::PressKeyResult> PressKey(const Context& ctx, std::string_view key,
                                                   std::string_view selector) = 0;
  virtual Result<browser::ResizeResult> Resize(const Context& ctx, int64_t width,
                                               int64_t height) = 0;
  // The PNG bytes of the current page.
  virtual Result<std::string> Screenshot(const Context& ctx, bool full_page) = 0;
  // The same picture, with what a full page was shrunk by to fit an
  // answer's image.
  virtual Result<browser::Capture> CaptureCurrent(const Context& ctx, bool full_page) {
    Result<std::string> png = Screenshot(ctx, full_page);
    if (!png) return Err(png.error());
    return browser::Capture{std::move(*png), ""};
  }
  virtual Result<browser::SelectOptionResult> SelectOption(const Context& ctx,
                                                           std::string_view selector,
                                                           const std::vector<std::string>& values,
                                                           int64_t timeout_ms) = 0;
  // `timeout_ms` 0 or less: the worker's default.
  virtual Result<browser::SnapshotResult> Snapshot(const Context& ctx, bool interesting_only,
                                                   int64_t timeout_ms) = 0;
  // The PNG bytes of `url` loaded in a throw-away page.
  virtual Result<std::string> TakeScreenshot(const Context& ctx, std::string_view url,
                                             bool full_page) = 0;
  // The same capture, with the address the throw-away page ended on after
  // its redirects ("" when the browser does not tell).
  virtual Result<browser::Capture> CaptureURL(const Context& ctx, std::string_view url,
                                              bool full_page) {
    Result<std::string> png = TakeScreenshot(ctx, url, full_page);
    if (!png) return Err(png.error());
    return browser::Capture{std::move(*png), ""};
  }
  virtual Result<browser::TypeResult> Type(const Context& ctx, std::string_view selector,
                                           std::string_view text, double delay_ms, bool clear_first,
                                           int64_t timeout_ms) = 0;
  virtual Result<browser::WaitForResult> WaitFor(const Context& ctx, std::string_view selector,
                                                 std::string_view state, int64_t timeout_ms) = 0;
};

}  // namespace qv::mcp

#endif  // QV_MCP_BROWSER_H_
