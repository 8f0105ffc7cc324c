// The live event broker: the latest state of every session that the
// dashboard's live view shows, pushed to that session's viewers as JSON
// frames, and the bounded in-memory store of the live screenshots.
//
// Publishers (the tool server, through the service's adapter) never wait for
// viewers: a publish stores the new value and marks its kind changed; a flush
// task sends what changed once a second, so a viewer gets at most one frame
// per kind per session per second, carrying the latest value. Safety
// decisions (navigation scope, guardrail) are events rather than state: each
// one gets a number in its session, a tick sends every decision made since
// the last one, and a new viewer gets the latest few in its snapshot. A
// viewer whose queue is full loses frames instead of holding anyone up.
//
// All operations are safe from any thread. Build with NewBroker(); Close()
// (also run by the destructor) stops the flush task and closes every feed.
#ifndef QV_INTERNAL_WEBUI_BROKER_H_
#define QV_INTERNAL_WEBUI_BROKER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/mutex.h"
#include "proxy/session/events.h"

namespace qv::webui {

using session::ActionEvent;
using session::GuardrailEvent;
using session::NavScopeEvent;
using session::PageEvent;

// How many safety decisions a session keeps for its new viewers: with the
// start, action, page and screenshot frames the whole snapshot fits a
// viewer's queue.
inline constexpr size_t kSafetyHistory = 10;

// A viewer's queue of frames (each one JSON text). Bounded: an offer to a
// full queue is dropped. Closed exactly once, by the broker; frames queued
// before the close are still handed out.
class FrameQueue {
 public:
  static constexpr size_t kCapacity = 16;

  // The next frame; blocks until one is queued. nullopt when the queue is
  // closed and drained, or when `ctx` ends first (Closed() tells which).
  std::optional<std::string> Pop(const Context& ctx);
  // The next frame without waiting; nullopt when none is queued.
  std::optional<std::string> TryPop();
  // Whether the broker has closed the queue.
  bool Closed() const;
  // Frames waiting to be read.
  size_t Size() const;

 private:
  friend class Broker;
  friend class Subscription;
  // Queues `frame` unless the queue is full or closed; true when queued.
  bool Offer(const std::string& frame);
  void Close();

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> frames_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

class Broker;

// One viewer of one session. Held by the viewer; the broker keeps it in the
// session's list until Unsubscribe() or Close().
class Subscription {
 public:
  const std::string& session_id() const { return session_id_; }
  // The frame queue the viewer reads until it is closed.
  FrameQueue& Frames() { return ch_; }
  // Removes the viewer from its session and closes its queue; nothing when
  // already closed (by an earlier call or by the broker's Close).
  void Unsubscribe();

  Subscription(std::string session_id, std::weak_ptr<Broker> broker)
      : session_id_(std::move(session_id)), broker_(std::move(broker)) {}

 private:
  friend class Broker;
  std::string session_id_;
  FrameQueue ch_;
  std::weak_ptr<Broker> broker_;
  bool closed_ = false;  // changed only under the broker's mutex
};

// A screenshot as the store holds it.
struct StoredScreenshot {
  std::string data;
  std::string content_type;
  std::string etag;  // 64 lower-case hex digits of the image's SHA-256
};

// How a broker runs. The defaults are the service's; tests shorten or stop
// the tick and drive flushes with Flush().
struct BrokerOptions {
  // Period of the flush task; zero runs no task at all (Flush() only).
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  // Source of the "ts" of screenshot frames; null means the real clock.
  Clock* clock = nullptr;
  int64_t max_shots_per_session = 20;
  int64_t max_total_shot_bytes = 200ll * 1024 * 1024;
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void PublishSessionStart(const std::string& session_id, const std::string& project_id,
                           SystemTime started_at);
  void PublishAction(const std::string& session_id, const ActionEvent& ev);
  void PublishPage(const std::string& session_id, const PageEvent& ev);
  void PublishNavScopeEvent(const std::string& session_id, const NavScopeEvent& ev);
  void PublishGuardrailEvent(const std::string& session_id, const GuardrailEvent& ev);
  // Stores the image and returns its sequence number in the session (from 1).
  int64_t PublishScreenshot(const std::string& session_id, std::string image,
                            const std::string& content_type);

  // The stored shot, while the store still holds it.
  std::optional<StoredScreenshot> Screenshot(const std::string& session_id, int64_t seq) const;

  // The session has ended: no page shows its screenshots any more, so the
  // store lets go of them (its numbers keep counting should it come back).
  void EndSession(const std::string& session_id);

  // Registers a viewer and queues the session's current state at once.
  std::shared_ptr<Subscription> Subscribe(const std::string& session_id);

  // Sends what changed since the last flush, as one tick of the flush task.
  void Flush();

  // How many viewers the session has right now.
  size_t Viewers(const std::string& session_id) const;

  // Stops the flush task and closes every viewer's queue. Idempotent.
  void Close();

 private:
  friend std::shared_ptr<Broker> NewBroker(BrokerOptions opts);
  friend class Subscription;
  explicit Broker(BrokerOptions opts);

  struct SessionStartInfo {
    std::string session_id;
    std::string project_id;
    SystemTime started_at;
  };
  // One navigation-scope or guardrail decision, its frame built when it
  // was published.
  struct SafetyEntry {
    int64_t seq = 0;
    std::string frame;
  };
  struct SessionLatest {
    std::optional<ActionEvent> action;
    std::optional<PageEvent> page;
    std::optional<SessionStartInfo> start;
    // The latest safety decisions of both kinds, oldest first; at most
    // kSafetyHistory, so that a new viewer sees more than the last one.
    std::deque<SafetyEntry> safety;
    int64_t safety_seq = 0;      // the last number handed out
    int64_t safety_flushed = 0;  // the last one a tick has dealt with
    std::optional<int64_t> screenshot_seq;
    bool dirty_action = false;
    bool dirty_page = false;
    bool dirty_start = false;
    bool dirty_screenshot = false;
  };
  void AddSafetyLocked(const std::string& session_id, SessionLatest& l,
                       const std::function<std::string(int64_t seq)>& frame) QV_REQUIRES(mu_);

  // The bounded screenshot store: at most `max_per_session_` shots per
  // session and `max_total_bytes_` over all (the newest shot always stays).
  class ScreenshotStore {
   public:
    ScreenshotStore(int64_t max_per_session, int64_t max_total_bytes)
        : max_per_session_(max_per_session), max_total_bytes_(max_total_bytes) {}
    int64_t Add(const std::string& session_id, std::string data, std::string content_type,
                std::string etag);
    std::optional<StoredScreenshot> Get(const std::string& session_id, int64_t seq) const;
    // Returns freed memory to the system once enough was evicted since the
    // last time; called without the store's mutex held.
    void TrimIfDue();
    // Evicts every shot of the session.
    void DropSession(const std::string& session_id);

   private:
    static constexpr int64_t kTrimEvery = 16ll * 1024 * 1024;
    struct StoredShot;
    using Order = std::list<StoredShot*>;
    struct StoredShot {
      std::string session_id;
      int64_t seq = 0;
      std::string data;
      std::string content_type;
      std::string etag;
      Order::iterator elem;  // its node in global_order_
    };
    struct SessionShots {
      int64_t next_seq = 0;                          // the last number handed out
      std::deque<std::unique_ptr<StoredShot>> ring;  // oldest first
    };
    void EvictOldestOf(SessionShots& s) QV_REQUIRES(mu_);

    mutable Mutex mu_;
    int64_t max_per_session_;
    int64_t max_total_bytes_;
    int64_t total_bytes_ QV_GUARDED_BY(mu_) = 0;
    int64_t evicted_since_trim_ QV_GUARDED_BY(mu_) = 0;
    std::map<std::string, SessionShots, std::less<>> sessions_ QV_GUARDED_BY(mu_);
    Order global_order_ QV_GUARDED_BY(mu_);  // every stored shot, oldest first
  };

  SessionLatest& LatestLocked(const std::string& session_id) QV_REQUIRES(mu_);
  void Unsubscribe(Subscription* sub);
  void RunFlushTask(std::stop_token st);
  void FlushLocked() QV_REQUIRES(mu_);
  SystemTime Now();

  BrokerOptions opts_;
  mutable Mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>, std::less<>> subs_
      QV_GUARDED_BY(mu_);
  std::map<std::string, SessionLatest, std::less<>> latest_ QV_GUARDED_BY(mu_);
  ScreenshotStore shots_;
  bool closed_ QV_GUARDED_BY(mu_) = false;
  // Only for the flush task's timed wait, which its stop token ends; it
  // guards no state.
  Mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread flush_task_;
};

// A broker with `opts`, its flush task started.
std::shared_ptr<Broker> NewBroker(BrokerOptions opts = {});

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_BROKER_H_
