// Write transactions and the statement helpers every read and write runs through.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::LogFailedRollback;
using internal::Prepare;

// ---- Write transactions ---------------------------------------------------

Store::WriteTx::~WriteTx() {
  // Rolls back a transaction that Begin opened but Commit never finished, so an early return out
  // of the caller's work drops everything written since BEGIN; a failed rollback can only be
  // logged here.
  if (open_)
    LogFailedRollback(store_.Exec(Context::Background(), "ROLLBACK", {}), store_.project_id_);
}

Status Store::WriteTx::Begin(const Context& ctx, std::string_view op) {
  // IMMEDIATE takes the write lock at once, so a locked file fails here, before any of the
  // caller's writes run, rather than partway through them.
  auto r = store_.Exec(ctx, "BEGIN IMMEDIATE", {});
  if (!r) {
    // A busy error is turned into a message saying nothing was written and the caller may retry,
    // with the original error kept as its cause.
    if (Is(r.error(), sqlite::kErrBusy)) {
      return Err(Error::WithCause(
          fmt::format("{}: the project's knowledge file stayed locked by another program for {} "
                      "s; nothing was written, try again: {}",
                      op, kBusyTimeoutMillis / 1000, r.error().message()),
          r.error()));
    }
    return Err(Wrap(r.error(), fmt::format("{} begin", op)));
  }
  // Set only on success, so a failed Begin is never rolled back by the destructor.
  open_ = true;
  return Ok();
}

Status Store::WriteTx::Commit(std::string_view op) {
  // Not cancellable: once the work is done it is kept or rolled back whole.
  auto r = store_.Exec(Context::Background(), "COMMIT", {});
  // open_ stays true on a failed COMMIT, so the destructor still sends ROLLBACK.
  if (!r) return Err(Wrap(r.error(), fmt::format("{} commit", op)));
  open_ = false;
  return Ok();
}

// ---- Statement helpers ----------------------------------------------------

namespace {

// `err` behind `prefix`, or as it is when there is no prefix.
Error WrapIf(Error err, std::string_view prefix) {
  return prefix.empty() ? err : Wrap(std::move(err), prefix);
}

// The closed check comes first, so a closed store reports kErrStoreClosed even when the context is
// also cancelled.
Status Guard(const Context& ctx, bool closed) {
  if (closed) return Err(kErrStoreClosed);
  if (auto e = ctx.Err()) return Err(*e);
  return Ok();
}

// Maps each storage type of the column to a JSON value; NULL becomes the default json::Value.
json::Value ColumnValue(const sqlite::Stmt& st, int i) {
  switch (st.Type(i)) {
    case sqlite::ColumnType::kInteger:
      return json::Value(static_cast<int64_t>(st.ColumnInt64(i)));
    case sqlite::ColumnType::kFloat:
      return json::Value(st.ColumnDouble(i));
    case sqlite::ColumnType::kText:
      return json::Value(st.ColumnText(i));
    case sqlite::ColumnType::kBlob:
      return json::Value(st.ColumnBlob(i));
    case sqlite::ColumnType::kNull:
      break;
  }
  return json::Value();
}

}  // namespace

Status internal::Prepare(sqlite::Db& db, std::string_view sql,
                         const std::vector<sqlite::Param>& params, sqlite::Stmt& out) {
  auto st = db.Prepare(sql);
  if (!st) return Err(st.error());
  // SQLite numbers parameters from 1; the first failing bind returns at once and leaves `out`
  // untouched.
  int i = 1;
  for (const sqlite::Param& p : params) {
    if (auto b = st->Bind(i++, p); !b) return b;
  }
  out = std::move(*st);
  return Ok();
}

Result<sqlite::RunResult> Store::Exec(const Context& ctx, std::string_view sql,
                                      const Params& params) const {
  // Text parameters may point into temporaries of the caller's full
  // expression; they are bound (and copied) before this returns.
  MutexLock conn(conn_mu_);
  if (auto g = Guard(ctx, closed_); !g) return Err(g.error());
  sqlite::Stmt st;
  if (auto p = Prepare(db_, sql, params, st); !p) return Err(p.error());
  return st.Run();
}

Status Store::Query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& fn,
                    const Msgs& msgs) const {
  MutexLock conn(conn_mu_);
  // Each stage's error gets its own prefix from msgs (query, rows, scan); an empty prefix leaves
  // the error as it is.
  if (auto g = Guard(ctx, closed_); !g) return Err(WrapIf(g.error(), msgs.query));
  sqlite::Stmt st;
  if (auto p = Prepare(db_, sql, params, st); !p) return Err(WrapIf(p.error(), msgs.query));
  for (;;) {
    auto row = st.Step();
    if (!row) return Err(WrapIf(row.error(), msgs.rows));
    if (!*row) return Ok();
    if (auto s = fn(st); !s) return Err(WrapIf(s.error(), msgs.scan));
  }
}

Result<bool> Store::QueryRow(const Context& ctx, std::string_view sql, const Params& params,
                             const RowFn& fn) const {
  MutexLock conn(conn_mu_);
  if (auto g = Guard(ctx, closed_); !g) return Err(g.error());
  sqlite::Stmt st;
  if (auto p = Prepare(db_, sql, params, st); !p) return Err(p.error());
  // Only the first row is read: false with fn never called when there is none.
  auto row = st.Step();
  if (!row) return Err(row.error());
  if (!*row) return false;
  if (auto s = fn(st); !s) return Err(s.error());
  return true;
}

Result<int64_t> Store::CountRows(const Context& ctx, std::string_view sql, const Params& params,
                                 const Msgs& msgs) const {
  // Keeps column 0 of the last row seen, so a query that returns no rows yields 0.
  int64_t n = 0;
  auto st = Query(
      ctx, sql, params,
      [&](const sqlite::Stmt& s) -> Status {
        n = s.ColumnInt64(0);
        return Ok();
      },
      msgs);
  if (!st) return Err(st.error());
  return n;
}

Result<json::Array> Store::QueryMaps(const Context& ctx, std::string_view sql, const Params& params,
                                     const Msgs& msgs) const {
  json::Array rows;
  std::vector<std::string> names;
  auto st = Query(
      ctx, sql, params,
      [&](const sqlite::Stmt& s) -> Status {
        // Column names are read once, from the first row, so a query with no rows gives an empty
        // array.
        if (names.empty()) {
          int n = s.ColumnCount();
          for (int i = 0; i < n; ++i) names.push_back(s.ColumnName(i));
        }
        json::Object row;
        for (size_t i = 0; i < names.size(); ++i) {
          // Two result columns with the same name keep only the later one's value.
          row.insert_or_assign(names[i], ColumnValue(s, static_cast<int>(i)));
        }
        rows.emplace_back(std::move(row));
        return Ok();
      },
      msgs);
  if (!st) return Err(st.error());
  return rows;
}
}  // namespace qv::knowledge
