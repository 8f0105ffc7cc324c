#include "proxy/base/stop_steps.h"

#include <utility>

namespace qv {

void StopSteps::Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

void StopSteps::RunAll() {
  if (first_) first_();
  while (!steps_.empty()) {
    // Taken off before it runs: a step that adds another step, or a
    // destructor after a RunAll, never runs a step twice.
    auto step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

}  // namespace qv
