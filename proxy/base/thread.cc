#include "proxy/base/thread.h"

#include <atomic>
#include <string>

namespace qv {

namespace {
// How many of the next starts the test seam refuses; 0 for a program.
std::atomic<int> injected_refusals{0};
}  // namespace

namespace thread_internal {

Error RefusedError(std::string_view what, const std::system_error& cause) {
  return Error::Wrapping(
      "start " + std::string(what),
      Error::WithCause(std::string(kErrThreadRefused.text) + " (" + cause.what() +
                           "; the machine's task limit may be reached)",
                       Error(kErrThreadRefused)));
}

bool TakeInjectedRefusal() {
  int n = injected_refusals.load(std::memory_order_relaxed);
  while (n > 0) {
    if (injected_refusals.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace thread_internal

void RefuseNextThreadStartsForTest(int n) { injected_refusals.store(n, std::memory_order_relaxed); }

}  // namespace qv
