#include "proxy/lib/playwright/task_runner.h"

#include <utility>

namespace qv::playwright {

TaskRunner::TaskRunner() : thread_([this] { Run(); }) {}

TaskRunner::~TaskRunner() {
  Stop();
  if (thread_.joinable()) thread_.detach();  // only when destroyed from its own task
}

bool TaskRunner::Post(std::function<void()> task) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void TaskRunner::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
