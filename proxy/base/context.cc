#include "proxy/base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/base/thread.h"

namespace qv {

const Sentinel kCanceled{"context canceled"};
const Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace internal {

using TimePoint = Context::Clock::time_point;

// The shared state behind Context handles.
//
// Ownership runs one way: a child holds its parent strongly (a child must
// still end at its parent's deadline when nobody else holds the parent),
// while the parent and the timer hold only weak references, and every
// weak reference is dropped again when the child ends or is destroyed. So
// a long-lived parent with many short-lived children keeps nothing of them.
//
// Lock order: a state's mu before the timer's; a parent's mu and a child's
// mu are never held together.
struct ContextState {
  ~ContextState();

  // Background: never ends, keeps no children and no callbacks.
  bool never_done = false;
  // The effective deadline (own or an ancestor's); fixed at creation.
  std::optional<TimePoint> deadline;

  std::atomic<bool> done{false};
  Mutex mu;
  // Wakes Wait()ers on the end, and Stop()s waiting for a running callback.
  std::condition_variable_any cv;
  // Set once, under mu, before done is stored; read lock-free once done is
  // seen, which the release and acquire of done order.
  const Sentinel* err = nullptr;

  // Registration with the parent; released once this context ends.
  std::shared_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children QV_GUARDED_BY(mu);

  // AfterFunc callbacks by id; ids grow, so they run in registration order.
  std::map<uint64_t, std::function<void()>> callbacks QV_GUARDED_BY(mu);
  uint64_t next_id QV_GUARDED_BY(mu) = 1;
  // The callback being run right now (0: none) and the thread running it.
  uint64_t running QV_GUARDED_BY(mu) = 0;
  std::thread::id running_thread QV_GUARDED_BY(mu);

  // This context's entry in the timer (seq 0: none).
  TimePoint timer_at QV_GUARDED_BY(mu);
  uint64_t timer_seq QV_GUARDED_BY(mu) = 0;
};

namespace {

void CancelState(const std::shared_ptr<ContextState>& s, const Sentinel& why);

// The one process-wide timer thread: fires the deadlines of contexts so
// that callbacks run and waiters wake even when nobody polls. It is started
// on the first deadline and lives until the process exits. When the system
// refuses the thread, the deadlines wait in the table and the next deadline
// added tries again; the first thread that starts fires every one due.
class Timer {
 public:
  static Timer& Get() {
    // Never destroyed: contexts may still be torn down during exit.
    static Timer* timer = new Timer();
    return *timer;
  }

  uint64_t Add(TimePoint at, std::weak_ptr<ContextState> s) {
    MutexLock g(mu_);
    uint64_t seq = next_seq_++;
    auto it = entries_.emplace(std::make_pair(at, seq), std::move(s)).first;
    // The new thread takes mu_ only once this returns.
    if (!running_) running_ = RunDetached("the deadline timer", [this] { Run(); }).has_value();
    if (it == entries_.begin()) cv_.notify_one();
    return seq;
  }

  void Remove(TimePoint at, uint64_t seq) {
    MutexLock g(mu_);
    entries_.erase(std::make_pair(at, seq));
  }

  size_t Size() {
    MutexLock g(mu_);
    return entries_.size();
  }

 private:
  Timer() = default;

  void Run() {
    UniqueMutexLock l(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(l);
        continue;
      }
      TimePoint first = entries_.begin()->first.first;
      if (Context::Clock::now() < first) {
        cv_.wait_until(l, first);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      TimePoint now = Context::Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      // Cancelling runs callbacks and may destroy states (which remove
      // themselves from here), so it happens without the lock.
      l.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) CancelState(s, kDeadlineExceeded);
      }
      due.clear();
      l.lock();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<ContextState>> entries_ QV_GUARDED_BY(mu_);
  uint64_t next_seq_ QV_GUARDED_BY(mu_) = 1;
  bool running_ QV_GUARDED_BY(mu_) = false;
};

// Ends `s` and its children with `why`, then runs its callbacks here.
void CancelState(const std::shared_ptr<ContextState>& s, const Sentinel& why) {
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children;
  std::vector<uint64_t> ids;
  std::shared_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  uint64_t timer_seq = 0;
  TimePoint timer_at;
  {
    MutexLock g(s->mu);
    if (s->never_done || s->done.load(std::memory_order_relaxed)) return;
    s->err = &why;
    s->done.store(true, std::memory_order_release);
    children.swap(s->children);
    ids.reserve(s->callbacks.size());
    for (const auto& [id, fn] : s->callbacks) ids.push_back(id);
    parent = std::move(s->parent);
    id_in_parent = s->id_in_parent;
    timer_seq = std::exchange(s->timer_seq, 0);
    timer_at = s->timer_at;
  }
  s->cv.notify_all();
  if (timer_seq != 0) Timer::Get().Remove(timer_at, timer_seq);
  if (parent) {
    MutexLock g(parent->mu);
    parent->children.erase(id_in_parent);
  }
  for (auto& [id, w] : children) {
    if (auto c = w.lock()) CancelState(c, why);
  }
  for (uint64_t id : ids) {
    std::function<void()> fn;
    {
      MutexLock g(s->mu);
      auto it = s->callbacks.find(id);
      if (it == s->callbacks.end()) continue;  // stopped meanwhile
      fn = std::move(it->second);
      s->callbacks.erase(it);
      s->running = id;
      s->running_thread = std::this_thread::get_id();
    }
    fn();
    // The callback's captures go before Stop() may return.
    fn = nullptr;
    {
      MutexLock g(s->mu);
      s->running = 0;
    }
    s->cv.notify_all();
  }
}

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       std::optional<TimePoint> deadline) {
  auto c = std::make_shared<ContextState>();
  c->deadline = deadline;
  if (parent->never_done) return c;
  MutexLock g(parent->mu);
  if (parent->done.load(std::memory_order_relaxed)) {
    c->err = parent->err;
    c->done.store(true, std::memory_order_release);
    return c;
  }
  c->id_in_parent = parent->next_id++;
  parent->children.emplace(c->id_in_parent, c);
  c->parent = parent;
  return c;
}

const std::shared_ptr<ContextState>& BackgroundState() {
  static const auto* state = [] {
    auto s = std::make_shared<ContextState>();
    s->never_done = true;
    return new std::shared_ptr<ContextState>(std::move(s));
  }();
  return *state;
}

}  // namespace

ContextState::~ContextState() {
  if (timer_seq != 0) Timer::Get().Remove(timer_at, timer_seq);
  if (parent) {
    MutexLock g(parent->mu);
    parent->children.erase(id_in_parent);
  }
}

size_t PendingDeadlinesForTest() { return Timer::Get().Size(); }

size_t ChildCountForTest(const Context& ctx) {
  MutexLock g(ctx.state_->mu);
  return ctx.state_->children.size();
}

size_t CallbackCountForTest(const Context& ctx) {
  MutexLock g(ctx.state_->mu);
  return ctx.state_->callbacks.size();
}

}  // namespace internal

using internal::ContextState;

void CancelFunc::operator()() const {
  // A copy: a callback run by the cancel may destroy this CancelFunc.
  std::shared_ptr<ContextState> s = state_;
  if (s) internal::CancelState(s, kCanceled);
}

bool AfterFuncHandle::Stop() {
  if (id_ == 0) return false;
  std::shared_ptr<ContextState> s = state_.lock();
  // Gone: it never ended with this callback registered, or already ran it.
  if (!s) return false;
  if (s->never_done) return true;
  UniqueMutexLock l(s->mu);
  if (s->callbacks.erase(id_) != 0) return true;
  if (s->running == id_ && s->running_thread != std::this_thread::get_id()) {
    s->cv.wait(l, [&]() QV_REQUIRES(s->mu) { return s->running != id_; });
  }
  return false;
}

Context Context::Background() { return Context(internal::BackgroundState()); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto c = internal::NewChild(parent.state_, parent.state_->deadline);
  return {Context(c), CancelFunc(c)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  const auto& p = parent.state_;
  // A later deadline than the parent's never fires first: the parent's end
  // reaches the child anyway.
  if (p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto c = internal::NewChild(p, deadline);
  if (deadline <= Clock::now()) {
    internal::CancelState(c, kDeadlineExceeded);
  } else {
    MutexLock g(c->mu);
    if (!c->done.load(std::memory_order_relaxed)) {
      c->timer_at = deadline;
      c->timer_seq = internal::Timer::Get().Add(deadline, c);
    }
  }
  return {Context(c), CancelFunc(c)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return Error(*state_->err);
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  if (!fn) return AfterFuncHandle();
  const auto& s = state_;
  // Background never ends: nothing to keep, and Stop() reports "never ran".
  if (s->never_done) return AfterFuncHandle(s, 1);
  {
    MutexLock g(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      return AfterFuncHandle(s, id);
    }
  }
  fn();
  return AfterFuncHandle();
}

bool Context::WaitFor(Clock::duration d) const {
  const auto& s = state_;
  UniqueMutexLock l(s->mu);
  return s->cv.wait_for(l, d, [&] { return s->done.load(std::memory_order_relaxed); });
}

void Context::Wait() const {
  const auto& s = state_;
  UniqueMutexLock l(s->mu);
  s->cv.wait(l, [&] { return s->done.load(std::memory_order_relaxed); });
}

}  // namespace qv
