// The session registry: the one exploration session the broker announced
// last, kept so the dashboard can show which session is live.
//
// The registry holds one session at a time and never forgets the last one:
// nothing announces the end of a session, so the last one stays current
// until the next announcement replaces it.
//
// Threading: RegisterSession runs on the tunnel loop's thread, Current and
// Get on the dashboard's request threads. Readers run together; a
// registration excludes them. Returned contexts are immutable and shared by
// every reader: a registration swaps in a new one instead of editing it.
#ifndef QV_SESSION_SESSION_H_
#define QV_SESSION_SESSION_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/base/clock.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"

namespace qv::session {

// The announced session, built from the "session.start" message.
struct Context {
  std::string session_id;
  std::string project_id;
  std::string account_id;
  // The session's app context (a JSON object), null when absent. Shared with
  // whoever built the Context, never copied.
  std::shared_ptr<const json::Value> app_context;
  // When the announcement was handled; the zero time when the registering
  // code did not say. The dashboard shows it as the session's start.
  SystemTime started_at{};
};

class Manager {
 public:
  // A new registry has no current session.
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes a copy of `ctx` the current session, replacing the previous one.
  void RegisterSession(Context ctx);

  // The current session, or null when none was ever registered.
  std::shared_ptr<const Context> Current() const;

  // The current session and true when there is one whose SessionID equals
  // `session_id` byte for byte; null and false otherwise.
  std::pair<std::shared_ptr<const Context>, bool> Get(std::string_view session_id) const;

 private:
  mutable SharedMutex mu_;
  std::shared_ptr<const Context> current_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::session

#endif  // QV_SESSION_SESSION_H_
