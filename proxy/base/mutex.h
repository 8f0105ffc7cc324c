// A mutex whose locking the compiler can check (see thread_annotations.h).
//
// qv::Mutex is a std::mutex that says it is a lock, so members annotated
// QV_GUARDED_BY it are checked; libstdc++'s own mutex and lock_guard carry no
// such annotations. It still meets the standard's Lockable requirements, so a
// std::unique_lock or a condition_variable_any can wait on it.
#ifndef QV_BASE_MUTEX_H_
#define QV_BASE_MUTEX_H_

#include <mutex>

#include "proxy/base/thread_annotations.h"

namespace qv {

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` for the rest of the scope.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace qv

#endif  // QV_BASE_MUTEX_H_
