#include "proxy/testing/support/wait.h"

#include <thread>

namespace qv::testsupport {

bool WaitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(every);
  }
  return holds();
}

}  // namespace qv::testsupport
