// A thread of its own that runs posted tasks one after another, in the order
// they were posted.
//
// Event listeners run on the connection's reader thread and must not make
// blocking calls to the driver there (the answer could never be read). A
// listener that needs the driver posts the work here and returns at once.
// Tasks that may wait for a long time should get a runner of their own, so
// they do not delay the others. Post() and Stop() may be called from any
// thread, Post() also from a task; the runner must not be destroyed by one of
// its own tasks. The thread starts with the first task; a system that refuses
// it fails that Post, and the next Post asks again.
#ifndef QV_LIB_PLAYWRIGHT_TASK_RUNNER_H_
#define QV_LIB_PLAYWRIGHT_TASK_RUNNER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "proxy/base/error.h"
#include "proxy/base/mutex.h"

namespace qv::playwright {

class TaskRunner {
 public:
  TaskRunner() = default;
  // Stops (see Stop()).
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task`. Fails, and the task is dropped, once the runner is
  // stopping or when its thread cannot be started.
  Status Post(std::function<void()> task);
  // Runs the tasks already queued, then ends the thread and waits for it
  // (unless called from a task, which only asks it to end). Idempotent.
  void Stop();

 private:
  void Run();

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ QV_GUARDED_BY(mu_);
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::thread thread_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::playwright

#endif  // QV_LIB_PLAYWRIGHT_TASK_RUNNER_H_
