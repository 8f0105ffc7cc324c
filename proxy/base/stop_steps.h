// The steps that take a program's parts down again, on every way out.
//
// A part that must be stopped adds its step as soon as it exists; RunAll (or
// the destructor, whichever comes first) runs the steps in the reverse order
// of their addition, so a failure half-way through a start stops exactly
// the parts built so far, newest first. An optional first step runs before
// the stack: it cancels the run's own context, so every part that watches it
// is already on its way out when its step waits for it.
//
// Threading: one thread adds and runs the steps.
#ifndef QV_BASE_STOP_STEPS_H_
#define QV_BASE_STOP_STEPS_H_

#include <functional>
#include <vector>

namespace qv {

class StopSteps {
 public:
  // `first`, when given, runs at the start of every RunAll.
  explicit StopSteps(std::function<void()> first = nullptr) : first_(std::move(first)) {}
  ~StopSteps() { RunAll(); }
  StopSteps(const StopSteps&) = delete;
  StopSteps& operator=(const StopSteps&) = delete;

  // Adds a step; it runs before every step added earlier.
  void Add(std::function<void()> step);

  // Runs the first step, then every added step, newest first. The steps
  // are gone afterwards, so a second call runs only the first step and
  // what was added since.
  void RunAll();

 private:
  std::function<void()> first_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace qv

#endif  // QV_BASE_STOP_STEPS_H_
