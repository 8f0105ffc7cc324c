// Waiting in tests for a state that announces itself by no event: a row
// another thread writes, a name on the bus, a file a child leaves. Where the
// state has an event (a request a server logs, a condition variable), wait
// on that instead.
#ifndef QV_TESTING_SUPPORT_WAIT_H_
#define QV_TESTING_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace qv::testsupport {

// Checks `holds` until it returns true, at most until `timeout` (stretched
// by QV_TIME_SCALE, see proxy/base/env.h) has passed;
// whether it did (it is checked once more at the end, so a state reached
// just then counts).
bool WaitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_WAIT_H_
