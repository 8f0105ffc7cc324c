#include "proxy/testing/support/knowledge_rows.h"

#include <sqlite3.h>

namespace qv::testsupport {

std::vector<std::pair<std::string, std::string>> KnowledgeSessions(const std::string& db_path) {
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT goal, status FROM sessions ORDER BY id", -1, &st, nullptr);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    auto text = [st](int col) {
      const unsigned char* t = sqlite3_column_text(st, col);
      return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    };
    rows.emplace_back(text(0), text(1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace qv::testsupport
