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
  std::string ID;
  SystemTime StartedAt{};
  std::optional<SystemTime> EndedAt;  // absent while the session is open
  std::string ProjectID;
  int64_t StepCount = 0;
  int64_t BugCount = 0;
  int64_t InteractionFailures = 0;
  // Observation rows under this session id, counted when the row was read.
  int64_t InteractionsObserved = 0;
  std::optional<SystemTime> LastEventAt;

  friend bool operator==(const Session&, const Session&) = default;
};

// The acted-on element's bounding box in page pixels.
struct ObservationBox {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;

  friend bool operator==(const ObservationBox&, const ObservationBox&) = default;
};

// One element interaction (click, type, hover, select option), whatever its
// outcome. The geometry and URLs are best-effort annotations: an absent box,
// a zero click point or viewport and an empty URL all mean "not reported".
struct Observation {
  std::string SessionID;  // "" before the first session start
  SystemTime Ts{};
  std::string Tool;          // e.g. "chrome.click"
  std::string Selector;      // as sent to the browser
  std::string Outcome;       // "success" or "failure"
  std::string FailureClass;  // empty on success
  std::optional<ObservationBox> Box;
  double ClickX = 0;
  double ClickY = 0;
  int64_t ViewportWidth = 0;
  int64_t ViewportHeight = 0;
  std::string URLBefore;
  std::string URLAfter;

  friend bool operator==(const Observation&, const Observation&) = default;
};

}  // namespace qv::sessionhistory

#endif  // QV_INTERNAL_SESSIONHISTORY_RECORDS_H_
