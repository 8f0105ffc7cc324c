// The records a running session reports: its safety decisions, its recorded
// actions and its registered pages. The tool server publishes them, and the
// history sink and the dashboard receive the same values, so every layer
// reads one declaration rather than a copy of its own.
#ifndef QV_SESSION_EVENTS_H_
#define QV_SESSION_EVENTS_H_

#include <cstdint>
#include <string>

#include "proxy/base/clock.h"

namespace qv::session {

// A navigation-scope decision.
struct NavScopeEvent {
  std::string tool;         // full tool name ("chrome.navigate", "chrome.click", ...)
  std::string url;          // the URL that was judged
  std::string reason;       // "scheme" or "host"
  std::string target_host;  // the host policy's target host; empty for "scheme"
  bool blocked = false;
  std::string detail;  // fixed warning explanation, or the blocking message
  SystemTime ts;
};

// A sensitive-area decision.
struct GuardrailEvent {
  std::string tool;
  std::string url;
  std::string pattern;  // the matched pattern exactly as configured (raw, untrimmed)
  bool blocked = false;
  std::string detail;
  SystemTime ts;
};

// A recorded action.
struct ActionEvent {
  int64_t step = 0;  // the publisher does not number actions; receivers count
  std::string action_type;
  std::string element_label;
  std::string screenshot_before_url;
  std::string screenshot_after_url;
  std::string expected;
  std::string actual;
  bool bug_detected = false;
  SystemTime ts;
};

// A registered page.
struct PageEvent {
  std::string url;
  std::string title;
};

}  // namespace qv::session

#endif  // QV_SESSION_EVENTS_H_
