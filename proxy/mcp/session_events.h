// Session events: what the tool server tells the rest of the system about a
// running session (scope and sensitive-area decisions, element interactions,
// recorded actions, registered pages, screenshots).
//
// The tool server only publishes through SessionEventSink; it never reads
// anything back. Receivers (the history sink, the dashboard's broker adapter,
// the service's fan-out sink) implement the interface. Records are plain
// values; a receiver owns its copy.
#ifndef QV_MCP_SESSION_EVENTS_H_
#define QV_MCP_SESSION_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/base/clock.h"
#include "proxy/browser/records.h"
#include "proxy/session/events.h"

namespace qv::mcp {

using session::ActionEvent;
using session::GuardrailEvent;
using session::NavScopeEvent;
using session::PageEvent;

// An element interaction that failed.
struct InteractionFailureEvent {
  std::string tool;      // "chrome.click", "chrome.type", "chrome.hover", "chrome.select_option"
  std::string selector;  // as sent to the browser (normalised)
  std::string failure_class;  // "stale_ref", "ambiguous_selector", "cannot_click_option",
                              // "invalid_css_syntax", "matched_0_elements", "other"
  SystemTime ts;
};

// One element interaction, whatever its outcome.
struct InteractionObservedEvent {
  std::string tool;
  std::string selector;
  std::string outcome;        // "success" or "failure"
  std::string failure_class;  // empty for a success
  SystemTime ts;
  // The element's box as the browser reported it; absent for a failure or
  // when no box was measured.
  std::optional<browser::ElementBox> box;
  double click_x = 0;  // the click point of chrome.click; 0 otherwise
  double click_y = 0;
  int64_t viewport_width = 0;  // 0 when not reported
  int64_t viewport_height = 0;
  std::string url_before;  // empty when not reported
  std::string url_after;
  // What a successful interaction caused: requests the session's policies
  // refused and dialogs dismissed while it ran.
  browser::ActionEffects effects;
};

// Receiver of session events. Every call runs synchronously on the
// publisher's task, in the middle of a tool call: a receiver must return
// promptly, never fail the publisher (it drops or logs its own errors), and
// accept concurrent calls (several tool calls may run at once).
class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;

  virtual void PublishAction(const std::string& session_id, const ActionEvent& ev) = 0;
  virtual void PublishGuardrailEvent(const std::string& session_id, const GuardrailEvent& ev) = 0;
  virtual void PublishInteractionFailure(const std::string& session_id,
                                         const InteractionFailureEvent& ev) = 0;
  virtual void PublishInteractionObserved(const std::string& session_id,
                                          const InteractionObservedEvent& ev) = 0;
  virtual void PublishNavScopeEvent(const std::string& session_id, const NavScopeEvent& ev) = 0;
  virtual void PublishPage(const std::string& session_id, const PageEvent& ev) = 0;
  // `image` is a copy made for this call (PNG bytes), which the receiver may keep.
  virtual void PublishScreenshot(const std::string& session_id, std::string image,
                                 const std::string& content_type) = 0;
  virtual void PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                                 int64_t bugs) = 0;
  virtual void PublishSessionStart(const std::string& session_id, const std::string& project_id,
                                   SystemTime start) = 0;
  // A new bug (not another occurrence of a known one) was filed against an
  // action whose recording did not flag it. Receivers that count nothing
  // need not implement it.
  virtual void PublishBugReported(const std::string& session_id, SystemTime ts) {
    (void)session_id;
    (void)ts;
  }
};

}  // namespace qv::mcp

#endif  // QV_MCP_SESSION_EVENTS_H_
