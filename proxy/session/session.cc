/*
 * Keeps the latest announced session as an immutable shared pointer, swapped under a writer lock
 * and read under shared locks.
 */
#include "proxy/session/session.h"

namespace qv::session {

void Manager::RegisterSession(Context ctx) {
  // Built before locking, so readers wait only for the pointer swap.
  auto next = std::make_shared<const Context>(std::move(ctx));
  WriterMutexLock lock(mu_);
  current_ = std::move(next);
}

std::shared_ptr<const Context> Manager::Current() const {
  ReaderMutexLock lock(mu_);
  return current_;
}

std::pair<std::shared_ptr<const Context>, bool> Manager::Get(std::string_view session_id) const {
  ReaderMutexLock lock(mu_);
  if (current_ == nullptr || current_->session_id != session_id) return {nullptr, false};
  return {current_, true};
}

}  // namespace qv::session
