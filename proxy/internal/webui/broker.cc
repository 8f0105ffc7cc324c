#include "proxy/internal/webui/broker.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/query.h"
#include "proxy/base/redact.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/sha256.h"
#include "proxy/base/thread.h"

namespace qv::webui {

// ---- FrameQueue -----------------------------------------------------------

std::optional<std::string> FrameQueue::Pop(const Context& ctx) {
  UniqueMutexLock lock(mu_);
  ctx.WaitOn(cv_, lock, [&]() QV_REQUIRES(mu_) { return !frames_.empty() || closed_; });
  if (frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::optional<std::string> FrameQueue::TryPop() {
  MutexLock lock(mu_);
  if (frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool FrameQueue::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

size_t FrameQueue::Size() const {
  MutexLock lock(mu_);
  return frames_.size();
}

bool FrameQueue::Offer(const std::string& frame) {
  {
    MutexLock lock(mu_);
    if (closed_ || frames_.size() >= kCapacity) return false;
    frames_.push_back(frame);
  }
  cv_.notify_all();
  return true;
}

void FrameQueue::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Subscription::Unsubscribe() {
  if (auto b = broker_.lock()) {
    b->Unsubscribe(this);
    return;
  }
  // The broker is gone; its Close() has already closed every queue.
  ch_.Close();
}

// ---- Frames ---------------------------------------------------------------
// The addresses the agent went to reach the dashboard as the logs show
// them: without user information or query and fragment values.

namespace {

std::string FrameTime(SystemTime t) { return FormatRFC3339(t); }

std::string StartFrame(const std::string& session_id, const std::string& project_id,
                       SystemTime started_at) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "session_start")
      .Field("session_id", session_id)
      .Field("project_id", project_id)
      .Field("started_at", FrameTime(started_at))
      .EndObject();
  return w.Take();
}

std::string ActionFrame(const std::string& session_id, const ActionEvent& a) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "action")
      .Field("session_id", session_id)
      .Key("step")
      .Int(a.step)
      .Field("action_type", a.action_type)
      .Field("element_label", a.element_label)
      .Field("screenshot_before_url", a.screenshot_before_url)
      .Field("screenshot_after_url", a.screenshot_after_url)
      .Field("expected", a.expected)
      .Field("actual", a.actual)
      .Field("bug_detected", a.bug_detected)
      .Field("ts", FrameTime(a.ts))
      .EndObject();
  return w.Take();
}

std::string PageFrame(const std::string& session_id, const PageEvent& p) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "page")
      .Field("session_id", session_id)
      .Field("url", RedactText(p.url))
      .Field("title", p.title)
      .EndObject();
  return w.Take();
}

std::string NavScopeFrame(const std::string& session_id, const NavScopeEvent& e, int64_t seq) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "nav_scope")
      .Field("session_id", session_id)
      .Key("seq")
      .Int(seq)
      .Field("tool", e.tool)
      .Field("url", RedactText(e.url))
      .Field("reason", e.reason)
      .Field("target_host", e.target_host)
      .Field("blocked", e.blocked)
      .Field("detail", RedactText(e.detail))
      .Field("ts", FrameTime(e.ts))
      .EndObject();
  return w.Take();
}

std::string GuardrailFrame(const std::string& session_id, const GuardrailEvent& e, int64_t seq) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "guardrail")
      .Field("session_id", session_id)
      .Key("seq")
      .Int(seq)
      .Field("tool", e.tool)
      .Field("url", RedactText(e.url))
      .Field("pattern", e.pattern)
      .Field("blocked", e.blocked)
      .Field("detail", RedactText(e.detail))
      .Field("ts", FrameTime(e.ts))
      .EndObject();
  return w.Take();
}

std::string ScreenshotFrame(const std::string& session_id, int64_t seq, SystemTime now) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "screenshot")
      .Field("session_id", session_id)
      .Key("seq")
      .Int(seq)
      // Escaped so that an id with "/", "?" or "#" still names one path
      // segment; the server matches segments decoded.
      .Field("url", fmt::format("/shot/{}/{}", PathEscape(session_id), seq))
      .Field("ts", FrameTime(now))
      .EndObject();
  return w.Take();
}

}  // namespace

// ---- Broker ---------------------------------------------------------------

std::shared_ptr<Broker> NewBroker(BrokerOptions opts) {
  // Screenshots are large, short-lived next to the service and come and go
  // on many threads. With the allocator's default, freeing one large block
  // raises the size above which blocks get pages of their own, so later
  // shots land in the per-thread heaps, whose freed space the process keeps
  // for good. A fixed threshold gives every shot pages of its own, which go
  // back to the system when it is dropped.
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
  std::shared_ptr<Broker> b(new Broker(opts));
  if (opts.tick.count() > 0) {
    Result<std::jthread> t =
        StartJThread("the dashboard's flush task",
                     [raw = b.get()](std::stop_token st) { raw->RunFlushTask(st); });
    // Without it the dashboard still serves its pages and snapshots; only
    // the live frames between them are missing.
    if (t) {
      b->flush_task_ = std::move(*t);
    } else {
      LogWarn("webui: no live updates", {{"err", t.error().message()}});
    }
  }
  return b;
}

Broker::Broker(BrokerOptions opts)
    : opts_(opts), shots_(opts.max_shots_per_session, opts.max_total_shot_bytes) {}

Broker::~Broker() { Close(); }

SystemTime Broker::Now() { return opts_.clock != nullptr ? opts_.clock->Now() : RealClock().Now(); }

Broker::SessionLatest& Broker::LatestLocked(const std::string& session_id) {
  auto it = latest_.find(session_id);
  if (it == latest_.end()) it = latest_.emplace(session_id, SessionLatest{}).first;
  return it->second;
}

void Broker::PublishSessionStart(const std::string& session_id, const std::string& project_id,
                                 SystemTime started_at) {
  MutexLock lock(mu_);
  SessionLatest& l = LatestLocked(session_id);
  l.start = SessionStartInfo{session_id, project_id, started_at};
  l.dirty_start = true;
}

void Broker::PublishAction(const std::string& session_id, const ActionEvent& ev) {
  MutexLock lock(mu_);
  SessionLatest& l = LatestLocked(session_id);
  l.action = ev;
  l.dirty_action = true;
}

void Broker::PublishPage(const std::string& session_id, const PageEvent& ev) {
  MutexLock lock(mu_);
  SessionLatest& l = LatestLocked(session_id);
  l.page = ev;
  l.dirty_page = true;
}

void Broker::AddSafetyLocked(const std::string& session_id, SessionLatest& l,
                             const std::function<std::string(int64_t seq)>& frame) {
  const int64_t seq = ++l.safety_seq;
  l.safety.push_back({seq, frame(seq)});
  if (l.safety.size() > kSafetyHistory) l.safety.pop_front();
}

void Broker::PublishNavScopeEvent(const std::string& session_id, const NavScopeEvent& ev) {
  MutexLock lock(mu_);
  AddSafetyLocked(session_id, LatestLocked(session_id),
                  [&](int64_t seq) { return NavScopeFrame(session_id, ev, seq); });
}

void Broker::PublishGuardrailEvent(const std::string& session_id, const GuardrailEvent& ev) {
  MutexLock lock(mu_);
  AddSafetyLocked(session_id, LatestLocked(session_id),
                  [&](int64_t seq) { return GuardrailFrame(session_id, ev, seq); });
}

int64_t Broker::PublishScreenshot(const std::string& session_id, std::string image,
                                  const std::string& content_type) {
  // The two mutexes are taken one after the other, never nested.
  std::string etag = Sha256Hex(image);
  int64_t seq = shots_.Add(session_id, std::move(image), content_type, std::move(etag));
  shots_.TrimIfDue();
  MutexLock lock(mu_);
  SessionLatest& l = LatestLocked(session_id);
  l.screenshot_seq = seq;
  l.dirty_screenshot = true;
  return seq;
}

std::optional<StoredScreenshot> Broker::Screenshot(const std::string& session_id,
                                                   int64_t seq) const {
  return shots_.Get(session_id, seq);
}

std::shared_ptr<Subscription> Broker::Subscribe(const std::string& session_id) {
  auto sub = std::make_shared<Subscription>(session_id, weak_from_this());
  MutexLock lock(mu_);
  if (closed_) {
    // A viewer arriving after Close() would otherwise wait forever on a
    // queue nobody closes.
    sub->closed_ = true;
    sub->ch_.Close();
    return sub;
  }
  subs_[session_id].push_back(sub);
  auto it = latest_.find(session_id);
  if (it == latest_.end()) return sub;
  const SessionLatest& l = it->second;
  if (l.start)
    sub->ch_.Offer(StartFrame(l.start->session_id, l.start->project_id, l.start->started_at));
  // The whole last action: a page opened between two actions shows what
  // the agent did last, not dashes.
  if (l.action) sub->ch_.Offer(ActionFrame(session_id, *l.action));
  if (l.page) sub->ch_.Offer(PageFrame(session_id, *l.page));
  for (const SafetyEntry& e : l.safety) sub->ch_.Offer(e.frame);
  if (l.screenshot_seq) sub->ch_.Offer(ScreenshotFrame(session_id, *l.screenshot_seq, Now()));
  return sub;
}

void Broker::Unsubscribe(Subscription* sub) {
  MutexLock lock(mu_);
  if (sub->closed_) return;
  auto it = subs_.find(sub->session_id_);
  if (it != subs_.end()) {
    auto& list = it->second;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [sub](const std::shared_ptr<Subscription>& s) { return s.get() == sub; }),
        list.end());
  }
  sub->closed_ = true;
  sub->ch_.Close();
}

size_t Broker::Viewers(const std::string& session_id) const {
  MutexLock lock(mu_);
  auto it = subs_.find(session_id);
  return it == subs_.end() ? 0 : it->second.size();
}

void Broker::Flush() {
  MutexLock lock(mu_);
  FlushLocked();
}

void Broker::FlushLocked() {
  for (auto& [session_id, l] : latest_) {
    auto sit = subs_.find(session_id);
    if (sit == subs_.end() || sit->second.empty()) {
      // Nobody watches: forget the changes, except that the latest
      // screenshot goes to the first viewer at the first tick it is there.
      l.dirty_action = l.dirty_page = l.dirty_start = false;
      l.safety_flushed = l.safety_seq;
      continue;
    }
    const auto& viewers = sit->second;
    auto send = [&](const std::string& frame) {
      for (const auto& v : viewers) v->ch_.Offer(frame);
    };
    if (l.dirty_start && l.start) {
      send(StartFrame(l.start->session_id, l.start->project_id, l.start->started_at));
      l.dirty_start = false;
    }
    if (l.dirty_action && l.action) {
      send(ActionFrame(session_id, *l.action));
      l.dirty_action = false;
    }
    if (l.dirty_page && l.page) {
      send(PageFrame(session_id, *l.page));
      l.dirty_page = false;
    }
    // Every decision since the last tick, in the order they were made (those
    // pushed out of the history by a burst are gone for live viewers too).
    for (const SafetyEntry& e : l.safety) {
      if (e.seq > l.safety_flushed) send(e.frame);
    }
    l.safety_flushed = l.safety_seq;
    if (l.dirty_screenshot && l.screenshot_seq) {
      send(ScreenshotFrame(session_id, *l.screenshot_seq, Now()));
      l.dirty_screenshot = false;
    }
  }
}

void Broker::RunFlushTask(std::stop_token st) {
  auto next = std::chrono::steady_clock::now() + opts_.tick;
  while (true) {
    {
      UniqueMutexLock lock(stop_mu_);
      stop_cv_.wait_until(lock, st, next, [] { return false; });
      if (st.stop_requested()) break;
    }
    Flush();
    next += opts_.tick;
    // After a long stall, tick from now instead of catching up in a burst.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + opts_.tick;
  }
}

void Broker::Close() {
  if (flush_task_.joinable()) {
    flush_task_.request_stop();
    flush_task_.join();
  }
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [id, list] : subs_) {
    for (auto& s : list) {
      if (!s->closed_) {
        s->closed_ = true;
        s->ch_.Close();
      }
    }
  }
  subs_.clear();
}

// ---- Screenshot store ----------------------------------------------------

int64_t Broker::ScreenshotStore::Add(const std::string& session_id, std::string data,
                                     std::string content_type, std::string etag) {
  MutexLock lock(mu_);
  SessionShots& s = sessions_[session_id];
  int64_t seq = ++s.next_seq;
  auto shot = std::make_unique<StoredShot>();
  shot->session_id = session_id;
  shot->seq = seq;
  shot->data = std::move(data);
  shot->content_type = std::move(content_type);
  shot->etag = std::move(etag);
  total_bytes_ += static_cast<int64_t>(shot->data.size());
  shot->elem = global_order_.insert(global_order_.end(), shot.get());
  s.ring.push_back(std::move(shot));
  if (static_cast<int64_t>(s.ring.size()) > max_per_session_) EvictOldestOf(s);
  // The newest shot always stays, even when it alone exceeds the budget.
  while (total_bytes_ > max_total_bytes_ && global_order_.size() >= 2) {
    StoredShot* oldest = global_order_.front();
    EvictOldestOf(sessions_.find(oldest->session_id)->second);
  }
  return seq;
}

void Broker::EndSession(const std::string& session_id) {
  shots_.DropSession(session_id);
  shots_.TrimIfDue();
  MutexLock lock(mu_);
  auto it = latest_.find(session_id);
  if (it == latest_.end()) return;
  // No frame may point a viewer at a shot that is gone.
  it->second.screenshot_seq.reset();
  it->second.dirty_screenshot = false;
}

void Broker::ScreenshotStore::DropSession(const std::string& session_id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  while (!it->second.ring.empty()) EvictOldestOf(it->second);
}

void Broker::ScreenshotStore::EvictOldestOf(SessionShots& s) {
  if (s.ring.empty()) return;
  std::unique_ptr<StoredShot> shot = std::move(s.ring.front());
  s.ring.pop_front();
  global_order_.erase(shot->elem);
  total_bytes_ -= static_cast<int64_t>(shot->data.size());
  evicted_since_trim_ += static_cast<int64_t>(shot->data.size());
}

void Broker::ScreenshotStore::TrimIfDue() {
  {
    MutexLock lock(mu_);
    if (evicted_since_trim_ < kTrimEvery) return;
    evicted_since_trim_ = 0;
  }
  // Hands the free space of every heap back to the system, so that what the
  // store let go of stops counting against the process.
  (void)malloc_trim(0);
}

std::optional<StoredScreenshot> Broker::ScreenshotStore::Get(const std::string& session_id,
                                                             int64_t seq) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  for (const auto& shot : it->second.ring) {
    if (shot->seq == seq) return StoredScreenshot{shot->data, shot->content_type, shot->etag};
  }
  return std::nullopt;
}

}  // namespace qv::webui
