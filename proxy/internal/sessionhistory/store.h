// The session-history database (`sessions.db`): one row per exploration
// session started on this machine and one per observed element interaction,
// kept across restarts for the dashboard and the session statistics tool.
//
// A Store is shared through std::shared_ptr by the history sink (the only
// writer), the tool server (session statistics) and the dashboard's request
// threads (listings); every operation is safe to call from any thread. It
// keeps a small pool of connections to the file, each used by one thread at a
// time, so a listing does not wait for a write in this process; SQLite's own
// file locks order them, and every connection waits up to five seconds for a
// lock another one holds rather than failing at once, so a listing is not
// lost to a write being committed. A longer lock (another program holding a
// write transaction) fails a write with kErrBusy; the history sink queues its
// writes off the tool calls and tries them again.
//
// Operations run without a deadline and return SQLite's error unchanged,
// except where said. After Close every operation answers kErrClosed.
#ifndef QV_INTERNAL_SESSIONHISTORY_STORE_H_
#define QV_INTERNAL_SESSIONHISTORY_STORE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/sessionhistory/records.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::sessionhistory {

// RecordEnd found no row for the session id.
inline const Sentinel kErrNoSuchSession{"no such session"};
// The store was closed.
inline const Sentinel kErrClosed{"sessionhistory: store closed"};

// The end_reason of a session its process never ended (killed, or the
// machine lost power); an ended session has "" there.
inline constexpr std::string_view kEndInterrupted = "interrupted";

// How long a connection waits for another connection's lock on the file.
inline constexpr int kBusyTimeoutMillis = 5000;

// Listing sizes used when the caller gives a limit of 0 or less.
inline constexpr int64_t kDefaultRecentLimit = 50;
inline constexpr int64_t kDefaultObservationLimit = 200;

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes whatever connections are still open.
  ~Store();

  // Opens or creates the database file at `path` (its folder must exist),
  // creates the tables and indexes that are missing and adds the columns an
  // older file lacks. Errors: "open sqlite: ...", "create schema: ...",
  // "migrate interaction_failures: ...", "migrate observation annotation
  // columns: ...".
  static Result<std::shared_ptr<Store>> Open(std::string_view path);

  // Closes the file. Connections in use by a running operation are closed
  // when it ends. The first close error, if any; later calls succeed.
  Status Close();

  // Writes the session's row, open, with zero counters and last_event_at =
  // `started_at`; an existing row of that id is replaced.
  Status RecordStart(std::string_view session_id, std::string_view project_id,
                     SystemTime started_at);

  // Moves last_event_at to `t` and adds one step and/or one bug to the row
  // of `session_id`; no row: nothing changes, no error.
  Status BumpEvent(std::string_view session_id, SystemTime t, bool step, bool bug);

  // Moves last_event_at to `t` and counts one failed interaction; no row:
  // nothing changes, no error.
  Status BumpInteractionFailure(std::string_view session_id, SystemTime t);

  // Inserts one observation. Annotations that were not reported (no box, a
  // click point or viewport of (0, 0), an empty URL) are stored as NULL.
  Status RecordObservation(const Observation& o);

  // Ends the session at `ended_at` with absolute step and bug counts;
  // kErrNoSuchSession when no row has that id.
  Status RecordEnd(std::string_view session_id, SystemTime ended_at, int64_t steps, int64_t bugs);

  // Ends every open session at `t` (done at each session start).
  Status FinalizePrior(SystemTime t);
  // The same, at shutdown.
  Status FinalizeAll(SystemTime t);
  // Ends every open session at its last event (its start when it had none)
  // and marks it interrupted: at start, before any session of this process,
  // an open row can only be one whose process died without ending it.
  // Returns how many rows it closed.
  Result<int64_t> CloseInterrupted();

  // The session's row with its observation count; nullopt when there is no
  // such row.
  Result<std::optional<Session>> Get(std::string_view session_id);

  // Up to `limit` sessions (50 when `limit` <= 0), newest start first,
  // skipping the first `offset` (none when `offset` <= 0).
  Result<std::vector<Session>> ListRecent(int64_t limit, int64_t offset = 0);

  // Up to `limit` of the session's observations (200 when `limit` <= 0),
  // latest written first, skipping the first `offset`.
  Result<std::vector<Observation>> ListObservations(std::string_view session_id, int64_t limit,
                                                    int64_t offset = 0);

  // The number of sessions.
  Result<int64_t> CountSessions();
  // The number of the session's observations.
  Result<int64_t> CountObservations(std::string_view session_id);

 private:
  class Lease;

  explicit Store(std::string path) : path_(std::move(path)) {}

  // A connection for the caller's use: an idle one, or a new one.
  Result<sqlite::Db> Acquire();
  // Hands a connection back (closes it when the store is closed).
  void Release(sqlite::Db db);
  // Runs `sql` with `params` to its end on a pooled connection.
  Result<sqlite::RunResult> Run(std::string_view sql, std::initializer_list<sqlite::Param> params);
  // The first column of the first row `sql` gives, as an integer.
  Result<int64_t> Count(std::string_view sql, std::initializer_list<sqlite::Param> params);

  const std::string path_;

  Mutex mu_;
  // Connections not in use.
  std::vector<sqlite::Db> idle_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv::sessionhistory

#endif  // QV_INTERNAL_SESSIONHISTORY_STORE_H_
