#include "proxy/testing/support/knowledge_rows.h"

#include <fstream>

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

Result<std::vector<std::string>> KnowledgePageURLs(const std::string& db_path) {
  auto db = sqlite::Db::Open(db_path, {.read_only = true});
  if (!db) return Err(db.error());
  auto st = db->Prepare("SELECT url FROM pages ORDER BY id");
  if (!st) return Err(st.error());
  std::vector<std::string> urls;
  for (;;) {
    Result<bool> row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    urls.push_back(st->ColumnText(0));
  }
  return urls;
}

Result<BrokenKnowledgeFile> BrokenKnowledgeFile::Make(const std::string& db_path, BrokenFile how) {
  BrokenKnowledgeFile f;
  if (how == BrokenFile::kDamaged) {
    std::ofstream out(db_path, std::ios::binary | std::ios::trunc);
    out << std::string(8192, 'x');
    if (!out.flush()) return Err("cannot write " + db_path);
    f.why_ = "not a database";
    return f;
  }
  auto db = sqlite::Db::Open(db_path);
  if (!db) return Err(db.error());
  // A rollback journal and an exclusive transaction: nobody else can even
  // read the file until it ends.
  if (auto s = db->Exec("PRAGMA journal_mode=DELETE; CREATE TABLE held(x); BEGIN EXCLUSIVE; "
                        "INSERT INTO held VALUES (1)");
      !s) {
    return Err(s.error());
  }
  f.holder_ = std::move(*db);
  f.why_ = "locked";
  return f;
}

Status BrokenKnowledgeFile::Release() {
  if (!holder_) return Ok();
  Status s = holder_->Exec("ROLLBACK");
  holder_.reset();
  return s;
}

}  // namespace qv::testsupport
