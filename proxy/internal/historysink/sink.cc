/*
 * Queues session-history writes from any thread and applies them in publish order on one writer
 * thread. Each Publish method wraps its event in a Write holding log detail and a closure over the
 * Store. Enqueue appends it under mu_ and counts it in published_. Run applies the head, retries a
 * busy file after a doubling pause, and counts each applied or lost write in done_. Sync and Close
 * wait on cv_ until done_ reaches the published_ they read.
 */
#include "proxy/internal/historysink/sink.h"

#include <algorithm>
#include <utility>

#include "proxy/base/mutex.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/thread.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::historysink {

using sessionhistory::Observation;
using sessionhistory::ObservationBox;
using sessionhistory::Store;

namespace {

// How long a count read waits for the writes queued before it.
constexpr std::chrono::milliseconds kStatsSyncBound{250};

}  // namespace

// If the system refuses the thread, writer_ stays unjoinable, so Close returns at once. The
// non-empty no_writer_ then makes Enqueue lose every write with this message.
Sink::Sink(std::shared_ptr<Store> store, Clock& clock, SinkOptions options)
    : s_(std::move(store)), clock_(&clock), options_(std::move(options)) {
  Result<std::thread> t = StartThread("the history writer", [this] { Run(); });
  if (!t) {
    // Every write is then lost, each with its log line saying why.
    MutexLock lock(mu_);
    no_writer_ = t.error().message();
    return;
  }
  writer_ = std::move(*t);
}

// With a zero bound the writer stops at its next check of stop_. A write being applied finishes
// first, and the rest are logged as lost.
Sink::~Sink() { Close(std::chrono::milliseconds(0)); }

// Runs without mu_ held. Attributes come out as kind, session id, the write's own detail, then
// err.
void Sink::Lose(const Write& w, std::string_view why) {
  LogAttrs attrs{{"write", w.kind}, {"session_id", w.session_id}};
  attrs.insert(attrs.end(), w.detail.begin(), w.detail.end());
  attrs.push_back({"err", std::string(why)});
  LogTo(options_.log, LogLevel::kWarn, "history: write lost", attrs);
}

void Sink::Enqueue(Write w) {
  UniqueMutexLock lock(mu_);
  // Reasons rank as missing store, missing writer, closing, then full queue. The head counts
  // toward max_queued while it is retried, so with max_queued 2 and two writes waiting, a third is
  // lost. A lost write never enters published_, so Sync does not wait for it.
  if (closing_ || queue_.size() >= options_.max_queued || !s_ || !no_writer_.empty()) {
    std::string why = !s_                   ? "no history store"
                      : !no_writer_.empty() ? no_writer_
                      : closing_            ? "history writer stopped"
                                            : "history queue full";
    lock.unlock();
    Lose(w, why);
    return;
  }
  queue_.push_back(std::move(w));
  ++published_;
  cv_.notify_all();
}

void Sink::Run() {
  UniqueMutexLock lock(mu_);
  std::chrono::milliseconds pause = options_.retry_pause;
  while (true) {
    // stop_ wins over a non-empty queue, so writes still waiting after Close fall to the drain
    // below.
    cv_.wait(lock, [this]() QV_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    if (stop_) break;
    // The write stays at the head while it is tried, so order holds and a
    // Close that ends the wait finds it among the lost.
    Write& head = queue_.front();
    lock.unlock();
    // head stays valid while unlocked: only this thread pops, and std::deque::push_back keeps
    // references to existing elements valid.
    Status st = head.apply(*s_);
    lock.lock();
    if (!st && Is(st.error(), sqlite::kErrBusy)) {
      // Another connection holds the file: try again after a pause, which a
      // Close cuts short.
      cv_.wait_for(lock, pause, [this]() QV_REQUIRES(mu_) { return stop_; });
      // With the defaults the pauses run 50, 100, 200, 400, 800, then 1000 ms for each later busy
      // try; any other result resets the pause.
      pause = std::min(pause * 2, options_.max_retry_pause);
      continue;
    }
    pause = options_.retry_pause;
    Write w = std::move(queue_.front());
    queue_.pop_front();
    // A failed write counts as done too, so waiters stop waiting for it.
    ++done_;
    if (!st) {
      lock.unlock();
      Lose(w, st.error().message());
      lock.lock();
    }
    cv_.notify_all();
  }
  // The leftovers, including a head that was being retried, count as done so waiters wake. They
  // are then logged outside the lock in publish order.
  std::deque<Write> left;
  left.swap(queue_);
  done_ += left.size();
  cv_.notify_all();
  lock.unlock();
  for (const Write& w : left) Lose(w, "history writer stopped before the write could be made");
}

bool Sink::Sync(std::chrono::milliseconds bound) {
  UniqueMutexLock lock(mu_);
  // Writes finish in the order they were counted, so done_ reaching this target means every
  // earlier write is finished. Without a writer nothing was counted, and this is true at once.
  const uint64_t target = published_;
  return cv_.wait_for(lock, bound, [&]() QV_REQUIRES(mu_) { return done_ >= target; });
}

void Sink::Close(std::chrono::milliseconds bound) {
  {
    UniqueMutexLock lock(mu_);
    // Not joinable: either Close already joined, or no thread started.
    if (!writer_.joinable()) return;
    // Set first so writes published during the wait are lost at Enqueue and cannot extend it.
    // stop_ follows whether or not the wait succeeded.
    closing_ = true;
    const uint64_t target = published_;
    cv_.wait_for(lock, bound, [&]() QV_REQUIRES(mu_) { return done_ >= target; });
    stop_ = true;
    cv_.notify_all();
  }
  // join can outlast bound by the time the write under way takes.
  writer_.join();
}

void Sink::PublishAction(const std::string& session_id, const mcp::ActionEvent& ev) {
  Enqueue({"action",
           session_id,
           {{"ts", FormatRFC3339Nano(ev.ts)}, {"bug_detected", ev.bug_detected}},
           [session_id, ts = ev.ts, bug = ev.bug_detected](Store& s) {
             return s.BumpEvent(session_id, ts, /*step=*/true, bug);
           }});
}

void Sink::PublishInteractionFailure(const std::string& session_id,
                                     const mcp::InteractionFailureEvent& ev) {
  Enqueue(
      {"interaction_failure",
       session_id,
       {{"tool", ev.tool},
        {"selector", ev.selector},
        {"failure_class", ev.failure_class},
        {"ts", FormatRFC3339Nano(ev.ts)}},
       [session_id, ts = ev.ts](Store& s) { return s.BumpInteractionFailure(session_id, ts); }});
}

void Sink::PublishInteractionObserved(const std::string& session_id,
                                      const mcp::InteractionObservedEvent& ev) {
  // Copied now and moved into the closure, which may run after the caller's event is gone. Without
  // a box, o.box stays empty.
  Observation o;
  o.session_id = session_id;
  o.ts = ev.ts;
  o.tool = ev.tool;
  o.selector = ev.selector;
  o.outcome = ev.outcome;
  o.failure_class = ev.failure_class;
  if (ev.box) o.box = ObservationBox{ev.box->x, ev.box->y, ev.box->width, ev.box->height};
  o.click_x = ev.click_x;
  o.click_y = ev.click_y;
  o.viewport_width = ev.viewport_width;
  o.viewport_height = ev.viewport_height;
  o.url_before = ev.url_before;
  o.url_after = ev.url_after;
  LogAttrs detail{{"tool", o.tool},
                  {"selector", o.selector},
                  {"outcome", o.outcome},
                  {"ts", FormatRFC3339Nano(o.ts)}};
  Enqueue({"observation", session_id, std::move(detail),
           [o = std::move(o)](Store& s) { return s.RecordObservation(o); }});
}

void Sink::PublishPage(const std::string& session_id, const mcp::PageEvent& ev) {
  // The time of the event, not of the write, which may come later.
  const SystemTime now = clock_->Now();
  Enqueue({"page", session_id, {{"ts", FormatRFC3339Nano(now)}}, [session_id, now](Store& s) {
             return s.BumpEvent(session_id, now, /*step=*/false, /*bug=*/false);
           }});
}

void Sink::PublishSessionEnd(const std::string& session_id, SystemTime end, int64_t steps,
                             int64_t bugs) {
  Enqueue({"session_end",
           session_id,
           {{"ended_at", FormatRFC3339Nano(end)}, {"steps", steps}, {"bugs", bugs}},
           [session_id, end, steps, bugs](Store& s) -> Status {
             Status st = s.RecordEnd(session_id, end, steps, bugs);
             // An end for a session the history never saw start has nothing to end.
             if (!st && Is(st.error(), sessionhistory::kErrNoSuchSession)) return Ok();
             return st;
           }});
}

void Sink::PublishSessionStart(const std::string& session_id, const std::string& project_id,
                               SystemTime start) {
  Enqueue({"session_start",
           session_id,
           {{"project_id", project_id}, {"started_at", FormatRFC3339Nano(start)}},
           [session_id, project_id, start](Store& s) -> Status {
             // Both statements are retried together: ending the open sessions
             // again at the same time changes nothing.
             if (Status st = s.FinalizePrior(start); !st) return st;
             return s.RecordStart(session_id, project_id, start);
           }});
}

void Sink::PublishBugReported(const std::string& session_id, SystemTime ts) {
  Enqueue({"bug_reported", session_id, {{"ts", FormatRFC3339Nano(ts)}}, [session_id, ts](Store& s) {
             return s.BumpEvent(session_id, ts, /*step=*/false, /*bug=*/true);
           }});
}

// Sync's result is ignored; without a sink the read goes straight to the store.
Result<std::optional<sessionhistory::Session>> StatsReader::Get(std::string_view session_id) {
  // Best effort: a sync that runs out of time reads the rows written so far.
  if (sink_) sink_->Sync(kStatsSyncBound);
  return s_->Get(session_id);
}

}  // namespace qv::historysink
