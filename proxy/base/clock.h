// The clock seam: wall time and sleeps go through a Clock so that timing
// logic (back-off, windows, refresh schedules) is tested without sleeping.
#ifndef QV_BASE_CLOCK_H_
#define QV_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/mutex.h"

namespace qv {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall time.
  virtual SystemTime Now() = 0;
  // Sleeps for `d` or until `ctx` ends; true when the whole time passed.
  virtual bool SleepOrDone(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The process's real clock (system_clock, steady sleeps). Thread-safe.
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance() moves the
// time past their end, or when their context ends. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start);
  SystemTime Now() override;
  bool SleepOrDone(const Context& ctx, std::chrono::nanoseconds d) override;
  // Moves the time forward and wakes the sleepers whose time has come.
  void Advance(std::chrono::nanoseconds d);
  void Set(SystemTime t);
  // How many callers are asleep right now (lets a test wait for a sleeper).
  int Sleepers();
  // How many sleeps have begun since construction.
  int SleepCalls();
  // When each caller asleep right now will wake, earliest first: a test
  // sees what a task waits for without giving it real time to misbehave.
  std::vector<SystemTime> Wakeups();
  // Blocks, in real time, until exactly `asleep` callers are asleep and at
  // least `begun` sleeps have begun since construction; false when
  // `timeout` passed first.
  bool AwaitSleepers(int asleep, int begun = 0,
                     std::chrono::nanoseconds timeout = std::chrono::seconds(10));

 private:
  Mutex mu_;
  std::condition_variable_any cv_;        // wakes sleepers
  std::condition_variable_any watch_cv_;  // wakes AwaitSleepers
  SystemTime now_ QV_GUARDED_BY(mu_);
  std::multiset<SystemTime> wakeups_ QV_GUARDED_BY(mu_);
  int sleep_calls_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace qv

#endif  // QV_BASE_CLOCK_H_
