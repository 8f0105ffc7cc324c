// The plain records of the session-history database. They cross to the tool
// server (session statistics) and the dashboard bridge (listings) by value;
// the receiver owns its copy.
#ifndef QV_INTERNAL_SESSIONHISTORY_RECORDS_H_
#define QV_INTERNAL_SESSIONHISTORY_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/base/clock.h"

namespace qv::sessionhistory {

// One exploration session's row. Times are UTC.
struct Session {
  std::string id;
  SystemTime started_at{};
  std::optional<SystemTime> ended_at;  // absent while the session is open
  std::string project_id;
  int64_t step_count = 0;
  int64_t bug_count = 0;
  int64_t interaction_failures = 0;
  // Observation rows under this session id, counted when the row was read.
  int64_t interactions_observed = 0;
  std::optional<SystemTime> last_event_at;
  // Ended by the next start of the service, its own process having died
  // with it open.
  bool interrupted = false;

  friend bool operator==(const Session&, const Session&) = default;
};

// The acted-on element's bounding box in page pixels.
struct ObservationBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const ObservationBox&, const ObservationBox&) = default;
};

// One element interaction (click, type, hover, select option), whatever its
// outcome. The geometry and URLs are best-effort annotations: an absent box,
// a zero click point or viewport and an empty URL all mean "not reported".
struct Observation {
  std::string session_id;  // "" before the first session start
  SystemTime ts{};
  std::string tool;           // e.g. "chrome.click"
  std::string selector;       // as sent to the browser
  std::string outcome;        // "success" or "failure"
  std::string failure_class;  // empty on success
  std::optional<ObservationBox> box;
  double click_x = 0;
  double click_y = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;

  friend bool operator==(const Observation&, const Observation&) = default;
};

}  // namespace qv::sessionhistory

#endif  // QV_INTERNAL_SESSIONHISTORY_RECORDS_H_
