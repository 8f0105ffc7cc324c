#include "proxy/testing/support/knowledge_rows.h"

#include "proxy/lib/sqlite/sqlite.h"

namespace qv::testsupport {

Result<std::vector<std::pair<std::string, std::string>>> KnowledgeSessions(
    const std::string& db_path) {
  auto db = sqlite::Db::Open(db_path, {.read_only = true});
  if (!db) return Err(db.error());
  auto st = db->Prepare("SELECT goal, status FROM sessions ORDER BY id");
  if (!st) return Err(st.error());
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    Result<bool> row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    rows.emplace_back(st->ColumnText(0), st->ColumnText(1));
  }
  return rows;
}

}  // namespace qv::testsupport
