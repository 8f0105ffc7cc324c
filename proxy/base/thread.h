// Starting threads: the one way the system starts a thread.
//
// A machine that runs many programs under one task limit (a container's pids
// limit, a systemd slice's TasksMax) refuses new threads when the limit is
// reached. The standard library turns that refusal into an exception, and an
// exception escaping a function of ours ends the process; here it becomes an
// Error for the one caller that asked, so the operation that needed the
// thread fails and everything else (the browser, its logins, the tunnel)
// stays.
//
// Every start names what the thread is for; the name is in the error text
// ("start <what>: the system refused a new thread (...)"), so the agent or the
// log reader learns which operation could not run. Safe to call from any
// thread.
#ifndef QV_BASE_THREAD_H_
#define QV_BASE_THREAD_H_

#include <concepts>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "proxy/base/error.h"

namespace qv {

// The error of a refused thread start: "start <what>: the system refused a
// new thread (<reason>)". Tests that make thread starts fail match on it.
inline const Sentinel kErrThreadRefused{"the system refused a new thread"};

namespace thread_internal {
// The Error for a start of `what` refused with `cause`.
Error RefusedError(std::string_view what, const std::system_error& cause);
// Whether the next start should be refused (the test seam below).
bool TakeInjectedRefusal();

// Makes a thread of type T (std::thread or std::jthread) running `fn`, or
// the error of its refusal.
template <typename T, typename F>
Result<T> Start(std::string_view what, F&& fn) {
  if (TakeInjectedRefusal()) {
    return Err(RefusedError(
        what, std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))));
  }
  try {
    return T(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Err(RefusedError(what, e));
  }
}
}  // namespace thread_internal

// Starts `fn()` on a new std::thread. The caller owns the thread (joins or
// detaches it). Fails with kErrThreadRefused when the system refuses.
template <typename F>
Result<std::thread> StartThread(std::string_view what, F&& fn) {
  return thread_internal::Start<std::thread>(what, std::forward<F>(fn));
}

// The same for a std::jthread: `fn` may take a std::stop_token first.
template <typename F>
Result<std::jthread> StartJThread(std::string_view what, F&& fn) {
  return thread_internal::Start<std::jthread>(what, std::forward<F>(fn));
}

// Runs `fn()` on a detached thread: for work whose end nobody waits on
// (it must hold what it uses by value or shared ownership). Fails, without
// running `fn`, when the system refuses the thread.
template <typename F>
Status RunDetached(std::string_view what, F&& fn) {
  Result<std::thread> t = StartThread(what, std::forward<F>(fn));
  if (!t) return Err(t.error());
  t->detach();
  return Ok();
}

// Test seam: the next `n` thread starts of this process fail as the system's
// refusal would. Process-wide; for unit tests only (the programs never call
// it, and no setting reaches it).
void RefuseNextThreadStartsForTest(int n);

}  // namespace qv

#endif  // QV_BASE_THREAD_H_
