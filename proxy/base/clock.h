// The clock seam: wall time and sleeps go through a Clock so that timing
// logic (back-off, windows, refresh schedules) is tested without sleeping.
#ifndef QV_BASE_CLOCK_H_
#define QV_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "proxy/base/context.h"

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SystemTime now_;
  int sleepers_ = 0;
  int sleep_calls_ = 0;
};

}  // namespace qv

#endif  // QV_BASE_CLOCK_H_
