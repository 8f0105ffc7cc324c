// A snapshot that runs out of time answers with the part of the page it
// read, inside its time.
//
// The driver reads the page's tree in one uninterrupted script in its own
// world of the page; once it has started, nothing from outside can end it
// early and still get the part it read (ending the script throws that part
// away and leaves the driver's per-snapshot caches switched on for good, so
// later snapshots of the page would show stale names and states). So the
// walk is limited from inside: before the snapshot, a deadline is set in the
// driver's world, and a walk still running past it finds no further child
// or sibling to visit, closes the elements it is in and ends normally. The
// driver then answers the elements met so far, with references that work
// like any others, since that tree is the page's last snapshot.
//
// WalkLimit is used by the worker's request loop, one snapshot at a time.
#ifndef QV_CMD_VESKARN_SNAPSHOT_CUT_H_
#define QV_CMD_VESKARN_SNAPSHOT_CUT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/base/context.h"
#include "proxy/lib/playwright/connection.h"

namespace qv::veskarn {

// How a snapshot spends the time it is given.
struct SnapshotBudget {
  // By when the walk over the page, and the writing out of what it read,
  // must be done; the walk stops early enough for that.
  std::chrono::milliseconds walk{0};
  // The driver's whole answer: the walk, writing out and carrying what it
  // found. What is left of the total goes to fitting the answer.
  std::chrono::milliseconds driver{0};
};

// The budget of a snapshot given `total`.
SnapshotBudget BudgetFor(std::chrono::milliseconds total);

// Where a cut walk stopped: the elements under the page's body, how many of
// them, in document order, it had reached, and how long it had walked.
struct WalkCut {
  int64_t total = 0;
  int64_t reached = 0;
  std::chrono::milliseconds walked{0};
};

// The last line of a snapshot cut by time: how much was left out and which
// timeout_ms would read the whole page (or that none would).
std::string SlowSnapshotNote(const WalkCut& cut, std::chrono::milliseconds total);

// The whole text of a snapshot of which no part was ready within `total`.
std::string NothingReadyNote(std::chrono::milliseconds total);

// What a snapshot of a document the page had not read in full after
// `waited` says of it: what it shows is only the start of the page.
std::string StillLoadingText(std::chrono::milliseconds waited);

class WalkLimit {
 public:
  // Sets the deadline `walk_end` for the next walk over the main frame of
  // the page `page_guid`, through the debugging session `session_guid` on
  // it; nothing when it cannot be set by `arm_end`. `page_busy` tells
  // whether that was because the page did not answer in time (it was held
  // by its layout or a script of its own, and no walk could have started
  // either) rather than because the limit is not to be had.
  static std::optional<WalkLimit> Arm(const playwright::Connection& conn,
                                      const std::string& session_guid, const std::string& page_guid,
                                      std::chrono::steady_clock::time_point walk_end,
                                      const Context& ctx,
                                      std::chrono::steady_clock::time_point arm_end,
                                      bool* page_busy);

  // Lifts the deadline, waiting at most `wait`: where the walk stopped when
  // it was cut; nothing when it ran to its end or the page cannot tell.
  std::optional<WalkCut> Lift(std::chrono::milliseconds wait);
  // Lifts it without waiting for the page, which is still busy with the
  // walk: the lift runs there as soon as the walk has ended.
  void LiftLater();

 private:
  WalkLimit(std::shared_ptr<playwright::Object> session, int64_t world)
      : session_(std::move(session)), world_(world) {}

  // The page's debugging session.
  std::shared_ptr<playwright::Object> session_;
  // The execution context id of the driver's world in the main frame.
  int64_t world_ = 0;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_SNAPSHOT_CUT_H_
