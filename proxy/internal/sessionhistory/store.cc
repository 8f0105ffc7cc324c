#include "proxy/internal/sessionhistory/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/base/mutex.h"
#include "proxy/base/redact.h"
#include "proxy/internal/sessionhistory/time_layout.h"

namespace qv::sessionhistory {

namespace {

// Runs at every opening; every statement leaves an existing file as it is.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id                   TEXT PRIMARY KEY,
  started_at           DATETIME NOT NULL,
  ended_at             DATETIME,
  project_id           TEXT NOT NULL DEFAULT '',
  step_count           INTEGER NOT NULL DEFAULT 0,
  bug_count            INTEGER NOT NULL DEFAULT 0,
  interaction_failures INTEGER NOT NULL DEFAULT 0,
  last_event_at        DATETIME,
  end_reason           TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_sessions_started_at ON sessions(started_at DESC);
CREATE TABLE IF NOT EXISTS observations (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id      TEXT NOT NULL,
  ts              DATETIME NOT NULL,
  tool            TEXT NOT NULL,
  selector        TEXT NOT NULL,
  outcome         TEXT NOT NULL,
  failure_class   TEXT NOT NULL DEFAULT '',
  box_x           REAL,
  box_y           REAL,
  box_width       REAL,
  box_height      REAL,
  click_x         REAL,
  click_y         REAL,
  viewport_width  INTEGER,
  viewport_height INTEGER,
  url_before      TEXT,
  url_after       TEXT
);
CREATE INDEX IF NOT EXISTS idx_observations_session_id ON observations(session_id);
)sql";

// The annotation columns files from before them lack, added in this order.
constexpr std::string_view kAnnotationColumns[] = {
    "box_x REAL",      "box_y REAL",     "box_width REAL",         "box_height REAL",
    "click_x REAL",    "click_y REAL",   "viewport_width INTEGER", "viewport_height INTEGER",
    "url_before TEXT", "url_after TEXT",
};

// The file's version: 1 once every address it holds is stored masked. A
// file from before (version 0) has its addresses masked in place when it is
// first opened, in the transaction that brings its schema up to date.
constexpr int64_t kMaskedAddressesVersion = 1;

// Idle connections kept for reuse; more than this are closed when handed back.
constexpr size_t kMaxIdle = 4;

constexpr std::string_view kSessionColumns =
    "SELECT id, started_at, ended_at, project_id, step_count, bug_count, interaction_failures, "
    "last_event_at, (SELECT COUNT(*) FROM observations o WHERE o.session_id = s.id), end_reason "
    "FROM sessions s";

Result<sqlite::Db> Connect(const std::string& path) {
  // The wait for another process's lock is set by the opening itself, so no
  // statement of the connection ever runs without it.
  auto db = sqlite::Db::Open(path, {.busy_timeout_ms = kBusyTimeoutMillis});
  if (!db) return Err(db.error());
  return std::move(*db);
}

Result<std::set<std::string>> ColumnNames(sqlite::Db& db, std::string_view table) {
  auto st = db.Prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return Err(st.error());
  std::set<std::string> names;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    names.insert(st->ColumnText(1));  // cid, name, type, notnull, dflt_value, pk
  }
  return names;
}

Status MigrateInteractionFailures(sqlite::Db& db) {
  auto names = ColumnNames(db, "sessions");
  if (!names) return Err(names.error());
  if (names->contains("interaction_failures")) return Ok();
  return db.Exec("ALTER TABLE sessions ADD COLUMN interaction_failures INTEGER NOT NULL DEFAULT 0");
}

// Files from before sessions could end without their process say nothing
// of how a session ended.
Status MigrateEndReason(sqlite::Db& db) {
  auto names = ColumnNames(db, "sessions");
  if (!names) return Err(names.error());
  if (names->contains("end_reason")) return Ok();
  return db.Exec("ALTER TABLE sessions ADD COLUMN end_reason TEXT NOT NULL DEFAULT ''");
}

Status MigrateObservationAnnotationColumns(sqlite::Db& db) {
  auto names = ColumnNames(db, "observations");
  if (!names) return Err(names.error());
  for (std::string_view entry : kAnnotationColumns) {
    const std::string name(entry.substr(0, entry.find(' ')));
    if (names->contains(name)) continue;
    auto st = db.Exec(fmt::format("ALTER TABLE observations ADD COLUMN {}", entry));
    if (!st) return st;
  }
  return Ok();
}

// Whether the file already holds every table, index and column, found by
// reading alone: such a file is opened without taking the write lock.
Result<bool> SchemaCurrent(sqlite::Db& db) {
  auto sessions = ColumnNames(db, "sessions");
  if (!sessions) return Err(sessions.error());
  if (!sessions->contains("interaction_failures") || !sessions->contains("end_reason")) {
    return false;
  }
  auto observations = ColumnNames(db, "observations");
  if (!observations) return Err(observations.error());
  for (std::string_view entry : kAnnotationColumns) {
    if (!observations->contains(std::string(entry.substr(0, entry.find(' '))))) return false;
  }
  auto version = db.Prepare("PRAGMA user_version");
  if (!version) return Err(version.error());
  auto version_row = version->Step();
  if (!version_row) return Err(version_row.error());
  if (!*version_row || version->ColumnInt64(0) < kMaskedAddressesVersion) return false;
  auto st = db.Prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
      "name IN ('idx_sessions_started_at', 'idx_observations_session_id')");
  if (!st) return Err(st.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row && st->ColumnInt64(0) == 2;
}

// An address as the history keeps it: as the dashboard shows it, without
// user information, query values or the values of its fragment.
std::string StoredURL(std::string_view url) { return RedactText(url); }

// Masks in place every address a file from before masking stored whole.
Status MaskStoredURLs(sqlite::Db& db) {
  std::vector<std::tuple<int64_t, std::string, std::string>> changed;
  {
    auto st = db.Prepare(
        "SELECT id, COALESCE(url_before, ''), COALESCE(url_after, '') FROM observations "
        "WHERE url_before IS NOT NULL OR url_after IS NOT NULL");
    if (!st) return Err(st.error());
    while (true) {
      auto row = st->Step();
      if (!row) return Err(row.error());
      if (!*row) break;
      const std::string before = st->ColumnText(1), after = st->ColumnText(2);
      std::string masked_before = StoredURL(before), masked_after = StoredURL(after);
      if (masked_before == before && masked_after == after) continue;
      changed.emplace_back(st->ColumnInt64(0), std::move(masked_before), std::move(masked_after));
    }
  }
  auto update = db.Prepare(
      "UPDATE observations SET url_before = NULLIF(?, ''), url_after = NULLIF(?, '') "
      "WHERE id = ?");
  if (!update) return Err(update.error());
  for (const auto& [id, before, after] : changed) {
    update->Reset();
    if (auto st = update->BindAll({std::string_view(before), std::string_view(after), id}); !st) {
      return st;
    }
    if (auto r = update->Run(); !r) return Err(r.error());
  }
  return db.Exec(fmt::format("PRAGMA user_version = {}", kMaskedAddressesVersion));
}

// The tables, their indexes and the columns older files lack, in one
// transaction: a fresh file then costs one journal cycle instead of one per
// statement, and a file is never left with half of the schema.
Status CreateSchema(sqlite::Db& db) {
  auto current = SchemaCurrent(db);
  if (!current) return Err(Wrap(current.error(), "create schema"));
  if (*current) return Ok();
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return Err(Wrap(st.error(), "create schema"));
  if (auto st = db.Exec(kSchema); !st) return Err(Wrap(st.error(), "create schema"));
  if (auto st = MigrateInteractionFailures(db); !st) {
    return Err(Wrap(st.error(), "migrate interaction_failures"));
  }
  if (auto st = MigrateObservationAnnotationColumns(db); !st) {
    return Err(Wrap(st.error(), "migrate observation annotation columns"));
  }
  if (auto st = MigrateEndReason(db); !st) return Err(Wrap(st.error(), "migrate end_reason"));
  if (auto st = MaskStoredURLs(db); !st) return Err(Wrap(st.error(), "mask stored addresses"));
  if (auto st = db.Exec("COMMIT"); !st) return Err(Wrap(st.error(), "create schema"));
  return Ok();
}

Result<SystemTime> ReadTime(const sqlite::Stmt& st, int i) { return ParseTime(st.ColumnText(i)); }

Result<std::optional<SystemTime>> ReadOptTime(const sqlite::Stmt& st, int i) {
  if (st.IsNull(i)) return std::optional<SystemTime>();
  auto t = ParseTime(st.ColumnText(i));
  if (!t) return Err(t.error());
  return std::optional<SystemTime>(*t);
}

// One row of kSessionColumns.
Result<Session> ReadSession(const sqlite::Stmt& st) {
  Session s;
  s.id = st.ColumnText(0);
  auto started = ReadTime(st, 1);
  if (!started) return Err(started.error());
  s.started_at = *started;
  auto ended = ReadOptTime(st, 2);
  if (!ended) return Err(ended.error());
  s.ended_at = *ended;
  s.project_id = st.ColumnText(3);
  s.step_count = st.ColumnInt64(4);
  s.bug_count = st.ColumnInt64(5);
  s.interaction_failures = st.ColumnInt64(6);
  auto last = ReadOptTime(st, 7);
  if (!last) return Err(last.error());
  s.last_event_at = *last;
  s.interactions_observed = st.ColumnInt64(8);
  s.interrupted = st.ColumnText(9) == kEndInterrupted;
  return s;
}

}  // namespace

// A pooled connection for the length of one operation. Statements made on it
// must be gone before the lease ends.
class Store::Lease {
 public:
  Lease(Store& store, sqlite::Db db) : store_(store), db_(std::move(db)) {}
  ~Lease() { store_.Release(std::move(db_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite::Db& db() { return db_; }

 private:
  Store& store_;
  sqlite::Db db_;
};

Store::~Store() {
  // Nobody is left to tell: an explicit Close() reports its failure.
  IgnoreError(Close());
}

Result<std::shared_ptr<Store>> Store::Open(std::string_view path) {
  // SQLite would create a missing file with the umask's mode, readable by
  // every local user; the history names the sites under test, so the file
  // is made first, for its owner alone. SQLite gives its journal the mode
  // of the file.
  const std::string file(path);
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto db = Connect(file);
  if (!db) return Err(Wrap(db.error(), "open sqlite"));
  // A connection that fails on its way out is dropped with its error: the
  // opening's own failure is the one reported.
  if (auto st = CreateSchema(*db); !st) {
    IgnoreError(db->Exec("ROLLBACK"));
    IgnoreError(db->Close());
    return Err(st.error());
  }
  // With a rollback journal a steady writer (the history sink during a busy
  // session) starves the dashboard's readers: each waits for a gap between
  // writes that its busy wait rarely hits, and its page fails with "database
  // is locked". Write-ahead logging lets reads go on beside a write; the
  // mode stays with the file. A file another program holds cannot switch
  // now and keeps working in its old mode.
  IgnoreError(db->Exec("PRAGMA journal_mode=WAL"));
  std::shared_ptr<Store> store(new Store(std::string(path)));
  {
    // Nobody else holds the store yet; the lock only says so to the analysis.
    MutexLock lock(store->mu_);
    store->idle_.push_back(std::move(*db));
  }
  return store;
}

Status Store::Close() {
  std::vector<sqlite::Db> idle;
  {
    MutexLock lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    idle.swap(idle_);
  }
  Status result = Ok();
  for (auto& db : idle) {
    auto st = db.Close();
    if (!st && result) result = st;
  }
  return result;
}

Result<sqlite::Db> Store::Acquire() {
  {
    MutexLock lock(mu_);
    if (closed_) return Err(kErrClosed);
    if (!idle_.empty()) {
      sqlite::Db db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
  }
  // Opening a connection touches the file system; done outside the lock.
  return Connect(path_);
}

void Store::Release(sqlite::Db db) {
  if (!db.is_open()) return;
  {
    MutexLock lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(db));
      return;
    }
  }
  // A spare connection past the pool's size; nothing waits on its close.
  IgnoreError(db.Close());
}

Result<sqlite::RunResult> Store::Run(std::string_view sql,
                                     std::initializer_list<sqlite::Param> params) {
  auto db = Acquire();
  if (!db) return Err(db.error());
  Lease lease(*this, std::move(*db));
  auto st = lease.db().Prepare(sql);
  if (!st) return Err(st.error());
  if (auto b = st->BindAll(params); !b) return Err(b.error());
  return st->Run();
}

Status Store::RecordStart(std::string_view session_id, std::string_view project_id,
                          SystemTime started_at) {
  const std::string t = FormatTime(started_at);
  auto r =
      Run("INSERT OR REPLACE INTO sessions (id, started_at, ended_at, project_id, step_count, "
          "bug_count, interaction_failures, last_event_at) VALUES (?, ?, NULL, ?, 0, 0, 0, ?)",
          {session_id, std::string_view(t), project_id, std::string_view(t)});
  if (!r) return Err(r.error());
  return Ok();
}

Status Store::BumpEvent(std::string_view session_id, SystemTime t, bool step, bool bug) {
  const std::string ts = FormatTime(t);
  auto r =
      Run("UPDATE sessions SET last_event_at = ?, step_count = step_count + ?, "
          "bug_count = bug_count + ? WHERE id = ?",
          {std::string_view(ts), int64_t{step ? 1 : 0}, int64_t{bug ? 1 : 0}, session_id});
  if (!r) return Err(r.error());
  return Ok();
}

Status Store::BumpInteractionFailure(std::string_view session_id, SystemTime t) {
  const std::string ts = FormatTime(t);
  auto r =
      Run("UPDATE sessions SET last_event_at = ?, interaction_failures = interaction_failures + 1 "
          "WHERE id = ?",
          {std::string_view(ts), session_id});
  if (!r) return Err(r.error());
  return Ok();
}

Status Store::RecordObservation(const Observation& o) {
  using sqlite::Param;
  const std::string ts = FormatTime(o.ts);
  Param box_x = nullptr, box_y = nullptr, box_w = nullptr, box_h = nullptr;
  if (o.box) {
    box_x = o.box->x;
    box_y = o.box->y;
    box_w = o.box->width;
    box_h = o.box->height;
  }
  // The click point and the viewport are pairs: one non-zero member means the
  // pair was reported, and (0, 5) is a real point on the left edge.
  Param click_x = nullptr, click_y = nullptr;
  if (o.click_x != 0 || o.click_y != 0) {
    click_x = o.click_x;
    click_y = o.click_y;
  }
  Param vw = nullptr, vh = nullptr;
  if (o.viewport_width != 0 || o.viewport_height != 0) {
    vw = o.viewport_width;
    vh = o.viewport_height;
  }
  Param before = nullptr, after = nullptr;
  const std::string url_before = StoredURL(o.url_before), url_after = StoredURL(o.url_after);
  if (!url_before.empty()) before = std::string_view(url_before);
  if (!url_after.empty()) after = std::string_view(url_after);
  auto r = Run(
      "INSERT INTO observations (session_id, ts, tool, selector, outcome, failure_class, box_x, "
      "box_y, box_width, box_height, click_x, click_y, viewport_width, viewport_height, "
      "url_before, url_after) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::string_view(o.session_id), std::string_view(ts), std::string_view(o.tool),
       std::string_view(o.selector), std::string_view(o.outcome), std::string_view(o.failure_class),
       box_x, box_y, box_w, box_h, click_x, click_y, vw, vh, before, after});
  if (!r) return Err(r.error());
  return Ok();
}

Status Store::RecordEnd(std::string_view session_id, SystemTime ended_at, int64_t steps,
                        int64_t bugs) {
  const std::string ts = FormatTime(ended_at);
  auto r = Run("UPDATE sessions SET ended_at = ?, step_count = ?, bug_count = ? WHERE id = ?",
               {std::string_view(ts), steps, bugs, session_id});
  if (!r) return Err(r.error());
  if (r->changes == 0) return Err(kErrNoSuchSession);
  return Ok();
}

Status Store::FinalizePrior(SystemTime t) {
  const std::string ts = FormatTime(t);
  auto r = Run("UPDATE sessions SET ended_at = ? WHERE ended_at IS NULL", {std::string_view(ts)});
  if (!r) return Err(r.error());
  return Ok();
}

Status Store::FinalizeAll(SystemTime t) { return FinalizePrior(t); }

Result<int64_t> Store::CloseInterrupted() {
  // Its last event is the last moment the session is known to have run; a
  // session that never had one ended, as far as anyone can tell, where it
  // started.
  auto r =
      Run("UPDATE sessions SET ended_at = COALESCE(last_event_at, started_at), end_reason = ? "
          "WHERE ended_at IS NULL",
          {kEndInterrupted});
  if (!r) return Err(r.error());
  return r->changes;
}

Result<std::optional<Session>> Store::Get(std::string_view session_id) {
  auto db = Acquire();
  if (!db) return Err(db.error());
  Lease lease(*this, std::move(*db));
  auto st = lease.db().Prepare(fmt::format("{} WHERE s.id = ?", kSessionColumns));
  if (!st) return Err(st.error());
  if (auto b = st->BindAll({session_id}); !b) return Err(b.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<Session>();
  auto s = ReadSession(*st);
  if (!s) return Err(s.error());
  return std::optional<Session>(std::move(*s));
}

Result<std::vector<Session>> Store::ListRecent(int64_t limit, int64_t offset) {
  if (limit <= 0) limit = kDefaultRecentLimit;
  offset = std::max<int64_t>(offset, 0);
  auto db = Acquire();
  if (!db) return Err(db.error());
  Lease lease(*this, std::move(*db));
  auto st = lease.db().Prepare(
      fmt::format("{} ORDER BY s.started_at DESC LIMIT ? OFFSET ?", kSessionColumns));
  if (!st) return Err(st.error());
  if (auto b = st->BindAll({limit, offset}); !b) return Err(b.error());
  std::vector<Session> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    auto s = ReadSession(*st);
    if (!s) return Err(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<Observation>> Store::ListObservations(std::string_view session_id, int64_t limit,
                                                         int64_t offset) {
  if (limit <= 0) limit = kDefaultObservationLimit;
  offset = std::max<int64_t>(offset, 0);
  auto db = Acquire();
  if (!db) return Err(db.error());
  Lease lease(*this, std::move(*db));
  auto st = lease.db().Prepare(
      "SELECT session_id, ts, tool, selector, outcome, failure_class, box_x, box_y, box_width, "
      "box_height, click_x, click_y, viewport_width, viewport_height, url_before, url_after "
      "FROM observations WHERE session_id = ? ORDER BY id DESC LIMIT ? OFFSET ?");
  if (!st) return Err(st.error());
  if (auto b = st->BindAll({session_id, limit, offset}); !b) return Err(b.error());
  std::vector<Observation> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    Observation o;
    o.session_id = st->ColumnText(0);
    auto ts = ReadTime(*st, 1);
    if (!ts) return Err(ts.error());
    o.ts = *ts;
    o.tool = st->ColumnText(2);
    o.selector = st->ColumnText(3);
    o.outcome = st->ColumnText(4);
    o.failure_class = st->ColumnText(5);
    if (!st->IsNull(6) && !st->IsNull(7) && !st->IsNull(8) && !st->IsNull(9)) {
      o.box = ObservationBox{st->ColumnDouble(6), st->ColumnDouble(7), st->ColumnDouble(8),
                             st->ColumnDouble(9)};
    }
    // NULL reads as 0 and "" through the column readers.
    o.click_x = st->ColumnDouble(10);
    o.click_y = st->ColumnDouble(11);
    o.viewport_width = st->ColumnInt64(12);
    o.viewport_height = st->ColumnInt64(13);
    o.url_before = st->ColumnText(14);
    o.url_after = st->ColumnText(15);
    out.push_back(std::move(o));
  }
  return out;
}

Result<int64_t> Store::Count(std::string_view sql, std::initializer_list<sqlite::Param> params) {
  auto db = Acquire();
  if (!db) return Err(db.error());
  Lease lease(*this, std::move(*db));
  auto st = lease.db().Prepare(sql);
  if (!st) return Err(st.error());
  if (auto b = st->BindAll(params); !b) return Err(b.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row ? st->ColumnInt64(0) : 0;
}

Result<int64_t> Store::CountSessions() { return Count("SELECT COUNT(*) FROM sessions", {}); }

Result<int64_t> Store::CountObservations(std::string_view session_id) {
  return Count("SELECT COUNT(*) FROM observations WHERE session_id = ?", {session_id});
}

}  // namespace qv::sessionhistory
