#include "proxy/base/clock.h"

namespace qv {

namespace {

class SystemClock : public Clock {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  bool SleepOrDone(const Context& ctx, std::chrono::nanoseconds d) override {
    // Steady time, so a wall-clock step neither shortens nor stretches it.
    return !ctx.WaitFor(d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() {
  MutexLock g(mu_);
  return now_;
}

bool FakeClock::SleepOrDone(const Context& ctx, std::chrono::nanoseconds d) {
  UniqueMutexLock l(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  const SystemTime end = now_ + std::chrono::duration_cast<SystemTime::duration>(d);
  const auto mine = wakeups_.insert(end);
  ++sleep_calls_;
  watch_cv_.notify_all();
  bool passed = ctx.WaitOn(cv_, l, [&]() QV_REQUIRES(mu_) { return now_ >= end; });
  wakeups_.erase(mine);
  watch_cv_.notify_all();
  return passed;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock g(mu_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(SystemTime t) {
  MutexLock g(mu_);
  now_ = t;
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  MutexLock g(mu_);
  return static_cast<int>(wakeups_.size());
}

int FakeClock::SleepCalls() {
  MutexLock g(mu_);
  return sleep_calls_;
}

std::vector<SystemTime> FakeClock::Wakeups() {
  MutexLock g(mu_);
  return {wakeups_.begin(), wakeups_.end()};
}

bool FakeClock::AwaitSleepers(int asleep, int begun, std::chrono::nanoseconds timeout) {
  UniqueMutexLock l(mu_);
  return watch_cv_.wait_for(l, timeout, [&]() QV_REQUIRES(mu_) {
    return static_cast<int>(wakeups_.size()) == asleep && sleep_calls_ >= begun;
  });
}

}  // namespace qv
