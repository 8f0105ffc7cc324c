// The history sink: turns the tool server's session events into rows and
// counters of the session-history database, and gives the tool server the
// counts it reads back (StatsReader).
//
// Every publish runs on the publisher's thread, in the middle of its tool
// call, and writes at once; a failed write is dropped (the history is best
// effort and must never fail or slow down a tool call with retries). The sink
// keeps no state and takes no lock of its own: the Store is safe for
// concurrent use, so concurrent tool calls may publish at the same time.
#ifndef QV_INTERNAL_HISTORYSINK_SINK_H_
#define QV_INTERNAL_HISTORYSINK_SINK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/base/clock.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/session_events.h"

namespace qv::historysink {

class Sink final : public mcp::SessionEventSink {
 public:
  // Writes to `store`, which the caller keeps and closes; `clock` gives the
  // time of page events, which carry none of their own, and must outlive
  // the sink.
  explicit Sink(std::shared_ptr<sessionhistory::Store> store, Clock& clock = RealClock())
      : s_(std::move(store)), clock_(&clock) {}

  // One more step, and one more bug when the action flagged one.
  void PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) override;
  // Nothing: sensitive-area decisions are not kept in the history.
  void PublishGuardrailEvent(const std::string& session_id,
                             const mcp::GuardrailEvent& ev) override {}
  // One more failed interaction on the session's row.
  void PublishInteractionFailure(const std::string& session_id,
                                 const mcp::InteractionFailureEvent& ev) override;
  // One observation row, whether or not the session has a row.
  void PublishInteractionObserved(const std::string& session_id,
                                  const mcp::InteractionObservedEvent& ev) override;
  // Nothing: scope decisions are not kept in the history.
  void PublishNavScopeEvent(const std::string& session_id, const mcp::NavScopeEvent& ev) override {}
  // Moves the session's last event time to now.
  void PublishPage(const std::string& session_id, const mcp::PageEvent& ev) override;
  // Nothing: screenshots live in the dashboard's own store.
  void PublishScreenshot(const std::string& session_id, std::string image,
                         const std::string& content_type) override {}
  // Ends the session with absolute counts.
  void PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                         int64_t bugs) override;
  // Ends every open session at `start`, then writes the new session open
  // with zero counters (replacing an earlier row of the same id).
  void PublishSessionStart(const std::string& session_id, const std::string& project_id,
                           SystemTime start) override;
  // One more bug on the session's row; the step count stays.
  void PublishBugReported(const std::string& session_id, SystemTime ts) override;

 private:
  std::shared_ptr<sessionhistory::Store> s_;
  Clock* clock_;
};

// Session counts for the tool server, read from the history database the
// sink writes.
class StatsReader final : public mcp::SessionStatsReader {
 public:
  // Reads `store`, which the caller keeps and closes.
  explicit StatsReader(std::shared_ptr<sessionhistory::Store> store) : s_(std::move(store)) {}
  // The session's row, or none when it has no row.
  Result<std::optional<sessionhistory::Session>> Get(std::string_view session_id) override {
    return s_->Get(session_id);
  }

 private:
  std::shared_ptr<sessionhistory::Store> s_;
};

}  // namespace qv::historysink

#endif  // QV_INTERNAL_HISTORYSINK_SINK_H_
