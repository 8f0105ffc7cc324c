// A mutex whose locking the compiler can check (see thread_annotations.h).
//
// qv::Mutex is a std::mutex that says it is a lock, so members annotated
// QV_GUARDED_BY it are checked; libstdc++'s own mutex and lock_guard carry no
// such annotations. It still meets the standard's Lockable requirements; a
// condition_variable_any waits on it through UniqueMutexLock below, which
// the analysis follows (a std::unique_lock it does not).
#ifndef QV_BASE_MUTEX_H_
#define QV_BASE_MUTEX_H_

#include <mutex>
#include <shared_mutex>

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

// A reader-writer mutex the analysis follows: a writer holds it alone
// (WriterMutexLock), readers share it (ReaderMutexLock).
class QV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  void lock_shared() QV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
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

// Holds `mu` alone for the rest of the scope.
class QV_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() QV_RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Shares `mu` with other readers for the rest of the scope.
class QV_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) QV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() QV_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` from construction to the end of the scope, but may let it go
// and take it again in between: the lock a std::condition_variable_any
// waits on (the wait releases it and takes it back before returning, which
// the analysis cannot see, so it counts `mu` as held throughout the wait).
// Released at the end of the scope only when held then.
class QV_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueMutexLock() QV_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() QV_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() QV_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  // The mutex this lock takes.
  Mutex& mutex() const QV_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace qv

#endif  // QV_BASE_MUTEX_H_
