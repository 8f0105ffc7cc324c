#include "proxy/lib/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qv::sqlite {

const Sentinel kErrNoRows{"sql: no rows in result set"};
const Sentinel kErrBusy{"database is locked"};

namespace {

// The failure `rc` with SQLite's `text`, marked as kErrBusy when a lock
// could not be had.
Error TextError(int rc, std::string text) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Error::WithCause(std::move(text), Error(kErrBusy));
  }
  return Error(std::move(text));
}

Error CodeError(int rc, sqlite3* db) {
  return TextError(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

// ---- Db ------------------------------------------------------------------

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Db> Db::Open(std::string_view path, const OpenOptions& options) {
  if (path.empty()) return Err("sqlite: empty database path");
  if (path.find('\0') != std::string_view::npos)
    return Err("sqlite: database path holds a zero byte");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Err("sqlite: absolute path of " + std::string(path) + ": " + ec.message());
  std::string name = abs.string();

  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  flags |= options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  // Never SQLITE_OPEN_URI: the name is a plain absolute path (it starts with
  // "/"), which SQLite never reads as a URI even where URIs are on globally.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Err(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Db(db);
}

Status Db::Close() {
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    // Statements are still open: let SQLite free the handle once they are.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Err(std::move(err));
  }
  db_ = nullptr;
  return Ok();
}

Status Db::Exec(std::string_view sql) {
  if (db_ == nullptr) return Err("sqlite: database is closed");
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err = msg != nullptr ? TextError(rc, msg) : CodeError(rc, nullptr);
    sqlite3_free(msg);
    return Err(std::move(err));
  }
  return Ok();
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Err("sqlite: database is closed");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = CodeError(rc, db_);
    sqlite3_finalize(stmt);
    return Err(std::move(err));
  }
  if (stmt == nullptr) return Err("sqlite: empty statement");
  return Stmt(db_, stmt);
}

int64_t Db::Changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

int64_t Db::LastInsertId() const { return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_); }

std::string Db::ErrorText() const {
  return db_ == nullptr ? std::string("sqlite: database is closed") : sqlite3_errmsg(db_);
}

// ---- Stmt ----------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Stmt::LastError() const { return CodeError(sqlite3_extended_errcode(db_), db_); }

Status Stmt::Bind(int index, const Param& value) {
  if (stmt_ == nullptr) return Err("sqlite: statement is finalized");
  int rc = SQLITE_OK;
  switch (value.index()) {
    case 0:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case 1:
      rc = sqlite3_bind_int64(stmt_, index, std::get<int64_t>(value));
      break;
    case 2:
      rc = sqlite3_bind_double(stmt_, index, std::get<double>(value));
      break;
    case 3: {
      std::string_view s = std::get<std::string_view>(value);
      // A non-null pointer even for "" so that SQLite stores empty text, not NULL.
      rc = sqlite3_bind_text64(stmt_, index, s.empty() ? "" : s.data(), s.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    }
    case 4: {
      std::string_view b = std::get<Blob>(value).bytes;
      rc = sqlite3_bind_blob64(stmt_, index, b.empty() ? "" : b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return Err(LastError());
  return Ok();
}

Status Stmt::BindAll(std::initializer_list<Param> values) {
  int i = 1;
  for (const Param& v : values) {
    if (auto st = Bind(i++, v); !st) return st;
  }
  return Ok();
}

Result<bool> Stmt::Step() {
  if (stmt_ == nullptr) return Err("sqlite: statement is finalized");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = LastError();
  // Leaves the statement reusable; the error text was taken first.
  sqlite3_reset(stmt_);
  return Err(std::move(err));
}

Result<RunResult> Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Err(row.error());
    if (!*row) break;
  }
  RunResult r;
  r.changes = sqlite3_changes64(db_);
  r.last_insert_id = sqlite3_last_insert_rowid(db_);
  return r;
}

void Stmt::Reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

void Stmt::ClearBindings() {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

int Stmt::ColumnCount() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

std::string Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n == nullptr ? std::string() : std::string(n);
}

ColumnType Stmt::Type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

int64_t Stmt::ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Stmt::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Stmt::ColumnText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (p == nullptr || n <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::ColumnBlob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (p == nullptr || n <= 0) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::Sql() const {
  const char* s = stmt_ == nullptr ? nullptr : sqlite3_sql(stmt_);
  return s == nullptr ? std::string() : std::string(s);
}

}  // namespace qv::sqlite
