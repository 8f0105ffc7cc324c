#include "proxy/testing/support/wait.h"

#include <thread>

#include "proxy/base/env.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::testsupport {

bool WaitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  // A limit is how long a quiet machine may take; a busy one gets more.
  const auto end = std::chrono::steady_clock::now() + Scaled(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(every);
  }
  return holds();
}

}  // namespace qv::testsupport
