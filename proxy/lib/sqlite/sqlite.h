// A thin owning wrapper over SQLite's C API: one connection (Db) and its
// prepared statements (Stmt), with failures as qv::Error values carrying
// SQLite's own message.
//
// Threading: a Db and its statements are used by one thread at a time. A
// caller that shares a connection between threads serializes every use of
// it (prepare, bind, step, column reads, Changes(), LastInsertId(), the
// error text) under a lock of its own; Run() reads the changed-row count and
// the insert id right after the statement so that both belong to it.
//
// File names never reach SQLite as URIs: Open() makes the path absolute and
// does not pass SQLITE_OPEN_URI, so a folder named "file:..." is just a
// folder even where the library has URI names switched on globally.
#ifndef QV_LIB_SQLITE_SQLITE_H_
#define QV_LIB_SQLITE_SQLITE_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::sqlite {

// A single-row read found no row.
extern const Sentinel kErrNoRows;
// Another connection held the lock the statement needed for longer than the
// busy timeout (SQLite's own message is kept as the error's text).
extern const Sentinel kErrBusy;

// One positional parameter: NULL, an integer, a real, a text or a blob. Texts
// and blobs are copied by SQLite when bound, so a view only has to live for
// the bind call.
struct Blob {
  std::string_view bytes;
};
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view, Blob>;

// The column kinds SQLite reports for a value.
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// How the connection is opened.
struct OpenOptions {
  bool read_only = false;
  // Create the file when it is missing (ignored with read_only).
  bool create = true;
  // true: SQLite's serialized mode (SQLITE_OPEN_FULLMUTEX), every call takes
  // the connection's own mutex. false: SQLITE_OPEN_NOMUTEX, for callers that
  // already serialize every use of the connection.
  bool serialized = false;
  // How long a statement waits for a lock another connection (often another
  // process) holds before it fails with kErrBusy. It is in force before the
  // first statement runs, so even switching the journal mode of a file that
  // another process is opening at the same moment waits instead of failing.
  // 0: fail at once.
  int busy_timeout_ms = 0;
};

// What one statement that ran to its end changed.
struct RunResult {
  int64_t changes = 0;
  int64_t last_insert_id = 0;
};

class Stmt;

class Db {
 public:
  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Closes the connection when it is still open (errors are dropped).
  ~Db();

  // Opens (and by default creates) the database file at `path`, made
  // absolute against the working directory first.
  static Result<Db> Open(std::string_view path, const OpenOptions& options = {});

  // Whether the connection is open.
  bool is_open() const { return db_ != nullptr; }

  // Closes the connection; the error SQLite reports, if any. Idempotent.
  // Statements of this connection must be gone before.
  Status Close();

  // Runs one or more statements that take no parameters; rows are dropped.
  Status Exec(std::string_view sql);

  // Compiles one statement.
  Result<Stmt> Prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Row id of the most recent successful INSERT.
  int64_t LastInsertId() const;

  // SQLite's message for the last failure on this connection.
  std::string ErrorText() const;

  // The raw handle, for what the wrapper does not cover.
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Finalizes the statement.
  ~Stmt();

  // Binds the parameter at 1-based position `index`.
  Status Bind(int index, const Param& value);
  Status BindInt64(int index, int64_t v) { return Bind(index, v); }
  Status BindDouble(int index, double v) { return Bind(index, v); }
  Status BindText(int index, std::string_view v) { return Bind(index, v); }
  Status BindBlob(int index, std::string_view v) { return Bind(index, Blob{v}); }
  Status BindNull(int index) { return Bind(index, nullptr); }
  // Binds `values` to positions 1, 2, ... in order.
  Status BindAll(std::initializer_list<Param> values);

  // Advances to the next row: true when a row is ready, false when the
  // statement is done.
  Result<bool> Step();

  // Steps the statement to its end (dropping any rows) and returns what it
  // changed, read before anything else can run on the connection.
  Result<RunResult> Run();

  // Rewinds the statement so it can run again; bindings stay.
  void Reset();
  // Sets every parameter back to NULL.
  void ClearBindings();

  // Column reads of the current row, 0-based.
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  ColumnType Type(int i) const;
  bool IsNull(int i) const { return Type(i) == ColumnType::kNull; }
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  // Text of the value (a blob's bytes, a number's text; "" for NULL).
  std::string ColumnText(int i) const;
  std::string ColumnBlob(int i) const;

  // The SQL text the statement was compiled from.
  std::string Sql() const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error LastError() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace qv::sqlite

#endif  // QV_LIB_SQLITE_SQLITE_H_
