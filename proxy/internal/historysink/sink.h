// The history sink: turns the tool server's session events into rows and
// counters of the session-history database, and gives the tool server the
// counts it reads back (StatsReader).
//
// A publish never writes on the publisher's thread: it is the tool call's own
// thread, and the file may be locked by another program (a user inspecting
// it) for seconds. Each publish queues one write and returns at once; one
// writer thread applies the writes in the order they were published. A write
// that meets another connection's lock is tried again after a short pause,
// for as long as it takes, so the history loses nothing to a lock that is
// released. The queue is bounded: while it is full a new write is lost, and
// every lost write (queue full, an error other than a lock, a store that is
// closed, writes still waiting when Close's bound ends) is logged at warning
// level with what it would have written.
//
// Publishes are safe from any thread; Close and Sync too.
#ifndef QV_INTERNAL_HISTORYSINK_SINK_H_
#define QV_INTERNAL_HISTORYSINK_SINK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "proxy/base/clock.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/sessionhistory/store.h"
#include "proxy/mcp/services.h"
#include "proxy/mcp/session_events.h"

namespace qv::historysink {

// How long the service's shutdown gives queued writes to land; a write under
// way when it ends still finishes its own wait for a lock (the store's busy
// timeout), so the shutdown waits at most the two together.
inline constexpr std::chrono::milliseconds kShutdownDrain{5000};

// How the writer queues and retries.
struct SinkOptions {
  // Writes waiting at most; one more is lost (and logged).
  size_t max_queued = 4096;
  // The first pause after a locked file; doubled after each further lock,
  // up to max_retry_pause.
  std::chrono::milliseconds retry_pause{50};
  std::chrono::milliseconds max_retry_pause{1000};
  // Where lost writes are logged; null: the process's logger.
  std::shared_ptr<Logger> log;
};

class Sink final : public mcp::SessionEventSink {
 public:
  // Writes to `store`, which the caller keeps and closes after Close; `clock`
  // gives the time of page events, which carry none of their own, and must
  // outlive the sink. Starts the writer thread; without one (the system
  // refused it) every write is lost and logged.
  explicit Sink(std::shared_ptr<sessionhistory::Store> store, Clock& clock = RealClock(),
                SinkOptions options = {});
  // Close with no time left: what is still queued is logged as lost.
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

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

  // Waits up to `bound` until every write published before the call has
  // been applied or given up; true when that happened in time.
  bool Sync(std::chrono::milliseconds bound);

  // Stops taking writes, gives the queued ones up to `bound` to be written,
  // then stops the writer; what is still queued is logged as lost. Later
  // publishes are lost (and logged). Idempotent.
  void Close(std::chrono::milliseconds bound);

 private:
  // One queued write: what it is, for the log line when it is lost, and
  // how it is applied.
  struct Write {
    std::string kind;
    std::string session_id;
    LogAttrs detail;
    std::function<Status(sessionhistory::Store&)> apply;
  };

  void Enqueue(Write w);
  void Lose(const Write& w, std::string_view why);
  void Run();

  std::shared_ptr<sessionhistory::Store> s_;
  Clock* clock_;
  const SinkOptions options_;

  Mutex mu_;
  std::condition_variable_any cv_;  // wakes the writer and Sync/Close waiters
  std::deque<Write> queue_ QV_GUARDED_BY(mu_);
  uint64_t published_ QV_GUARDED_BY(mu_) = 0;  // writes queued so far
  uint64_t done_ QV_GUARDED_BY(mu_) = 0;       // writes applied or lost
  bool closing_ QV_GUARDED_BY(mu_) = false;    // no more writes taken
  bool stop_ QV_GUARDED_BY(mu_) = false;       // the writer ends now
  std::string no_writer_ QV_GUARDED_BY(mu_);   // why there is no writer thread
  std::thread writer_;
};

// Session counts for the tool server, read from the history database the
// sink writes.
class StatsReader final : public mcp::SessionStatsReader {
 public:
  // Reads `store`, which the caller keeps and closes. With `sink`, a read
  // first gives the sink's queued writes a short while to land, so a count
  // read right after an action includes it while the file is free.
  explicit StatsReader(std::shared_ptr<sessionhistory::Store> store,
                       std::shared_ptr<Sink> sink = nullptr)
      : s_(std::move(store)), sink_(std::move(sink)) {}
  // The session's row, or none when it has no row.
  Result<std::optional<sessionhistory::Session>> Get(std::string_view session_id) override;

 private:
  std::shared_ptr<sessionhistory::Store> s_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qv::historysink

#endif  // QV_INTERNAL_HISTORYSINK_SINK_H_
