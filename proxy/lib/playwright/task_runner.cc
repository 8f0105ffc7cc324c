#include "proxy/lib/playwright/task_runner.h"

#include <utility>

#include "proxy/base/thread.h"

namespace qv::playwright {

TaskRunner::~TaskRunner() {
  Stop();
  MutexLock lock(mu_);
  if (thread_.joinable()) thread_.detach();  // only when destroyed from its own task
}

Status TaskRunner::Post(std::function<void()> task) {
  MutexLock lock(mu_);
  if (stopping_) return Err("task runner: stopping");
  if (!thread_.joinable()) {
    Result<std::thread> t = StartThread("a task runner", [this] { Run(); });
    if (!t) return Err(t.error());
    thread_ = std::move(*t);
  }
  tasks_.push_back(std::move(task));
  cv_.notify_one();
  return Ok();
}

void TaskRunner::Stop() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread = std::move(thread_);
    }
  }
  if (thread.joinable()) thread.join();
}

void TaskRunner::Run() {
  for (;;) {
    std::function<void()> task;
    {
      UniqueMutexLock lock(mu_);
      cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace qv::playwright
