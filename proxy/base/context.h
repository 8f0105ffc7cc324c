// Cancellation and deadlines for blocking work.
//
// A Context is a cheap, copyable handle to shared cancellation state. Every
// blocking call of the system takes one and returns promptly once it is done.
// A child context ends when its parent ends, when it is cancelled, or when
// its deadline passes. All operations are safe from any thread.
#ifndef QV_BASE_CONTEXT_H_
#define QV_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proxy/base/error.h"
#include "proxy/base/mutex.h"

namespace qv {

// Err() of a cancelled context is this sentinel ("context canceled"), of one
// whose deadline passed kDeadlineExceeded ("context deadline exceeded").
extern const Sentinel kCanceled;
extern const Sentinel kDeadlineExceeded;

class Context;

namespace internal {
struct ContextState;
// For tests: deadlines the timer thread still tracks, and children that a
// context still keeps registered (both must drop back once contexts end).
size_t PendingDeadlinesForTest();
size_t ChildCountForTest(const Context& ctx);
// For tests: callbacks registered on a context and not yet run or stopped;
// a caller blocked in WaitOn holds one, so a test can tell it is waiting.
size_t CallbackCountForTest(const Context& ctx);
}  // namespace internal

// Ends the context it came from (and its children). Idempotent; safe to call
// from any thread and after the context is gone.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// A registered callback; Stop() unregisters it and returns true when the
// callback had not started and now never will. When the callback has already
// started on another thread, Stop() waits for it to finish before returning
// false, so what the callback refers to may be freed right after Stop().
// The destructor does not stop.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  bool Stop();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<internal::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never done.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, whichever first).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  // Whether the context has ended.
  bool Done() const;
  // Why it ended: kCanceled or kDeadlineExceeded; nullopt while not done.
  std::optional<Error> Err() const;
  // The deadline, when this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once on some thread when the context ends (at once, on this
  // thread, when it already has). `fn` must not block for long.
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` holds
  // or the context ends; returns pred(). The context's end wakes the wait.
  // The wake-up takes `lock`'s mutex, so never end the context while holding
  // that mutex.
  template <typename Pred>
  bool WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const;
  // The same on a qv::Mutex, whose guarded members `pred` may read: a
  // lambda annotated QV_REQUIRES(that mutex).
  template <typename Pred>
  bool WaitOn(std::condition_variable_any& cv, UniqueMutexLock& lock,
              Pred pred) const QV_NO_THREAD_SAFETY_ANALYSIS;

 private:
  // The one body of both WaitOn; `mu` is the mutex `lock` takes.
  template <typename CondVar, typename Lock, typename Mu, typename Pred>
  bool WaitUnder(CondVar& cv, Lock& lock, Mu& mu, Pred& pred) const QV_NO_THREAD_SAFETY_ANALYSIS;
  friend size_t internal::ChildCountForTest(const Context& ctx);
  friend size_t internal::CallbackCountForTest(const Context& ctx);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

template <typename Pred>
bool Context::WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     Pred pred) const {
  return WaitUnder(cv, lock, *lock.mutex(), pred);
}

template <typename Pred>
bool Context::WaitOn(std::condition_variable_any& cv, UniqueMutexLock& lock, Pred pred) const {
  return WaitUnder(cv, lock, lock.mutex(), pred);
}

// The analysis cannot follow the lock being let go and taken back around
// the registration, so it is off here; on entry and exit `lock` is held.
template <typename CondVar, typename Lock, typename Mu, typename Pred>
bool Context::WaitUnder(CondVar& cv, Lock& lock, Mu& mu, Pred& pred) const {
  if (pred()) return true;
  // Registered without the lock: on an already ended context the callback
  // runs at once on this thread and takes the lock itself.
  lock.unlock();
  AfterFuncHandle h = AfterFunc([&cv, &mu] {
    // Taking the mutex orders the wake-up after the waiter has gone to sleep.
    std::lock_guard<Mu> g(mu);
    cv.notify_all();
  });
  lock.lock();
  while (!pred() && !Done()) cv.wait(lock);
  lock.unlock();
  h.Stop();
  lock.lock();
  return pred();
}

}  // namespace qv

#endif  // QV_BASE_CONTEXT_H_
