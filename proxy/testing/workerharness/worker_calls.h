// Worker calls inside a test: a call that got no answer, or one that must
// succeed and failed, is a failure of the test naming the call.
#ifndef QV_TESTING_WORKERHARNESS_WORKER_CALLS_H_
#define QV_TESTING_WORKERHARNESS_WORKER_CALLS_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "proxy/base/env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {

// The answer to `method`; the worker's standard error is shown when none
// came within `timeout` (stretched on a busy machine: it is only how long a
// call may take before it counts as hung).
inline Reply Answered(WorkerProcess& worker, std::string_view method,
                      std::string_view params = "{}", std::chrono::milliseconds timeout = 40s) {
  Reply r = worker.Call(method, params, Scaled(timeout));
  EXPECT_TRUE(r.received) << method << " got no answer; stderr:\n" << worker.Stderr();
  return r;
}

// The answer to a call that must succeed.
inline Reply Succeeded(WorkerProcess& worker, std::string_view method,
                       std::string_view params = "{}", std::chrono::milliseconds timeout = 40s) {
  Reply r = Answered(worker, method, params, timeout);
  EXPECT_EQ(r.error, "") << method << " " << params;
  return r;
}

}  // namespace qv::veskarn::testing

#endif  // QV_TESTING_WORKERHARNESS_WORKER_CALLS_H_
