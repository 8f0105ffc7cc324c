// What a project's knowledge file holds, read straight from the file by
// tests of the programs that write it.
#ifndef QV_TESTING_SUPPORT_KNOWLEDGE_ROWS_H_
#define QV_TESTING_SUPPORT_KNOWLEDGE_ROWS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::testsupport {

// The rows of the sessions table at `db_path`, oldest first, as (goal,
// status), read without writing to the file.
Result<std::vector<std::pair<std::string, std::string>>> KnowledgeSessions(
    const std::string& db_path);

// The URLs of the pages table at `db_path`, oldest first, read without
// writing to the file.
Result<std::vector<std::string>> KnowledgePageURLs(const std::string& db_path);

// How a project's knowledge file fails to open, as users meet it.
enum class BrokenFile {
  kDamaged,  // bytes that are not a database
  kLocked,   // another program holds it under an exclusive lock
};

// A knowledge file at a path made to fail the way `how` says. For
// kLocked the lock is held by a second connection until Release or the
// end of the object.
class BrokenKnowledgeFile {
 public:
  static Result<BrokenKnowledgeFile> Make(const std::string& db_path, BrokenFile how);
  // A word the opening error then contains.
  const std::string& why() const { return why_; }
  // Ends the lock of kLocked (nothing for kDamaged).
  Status Release();

 private:
  std::optional<sqlite::Db> holder_;
  std::string why_;
};

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_KNOWLEDGE_ROWS_H_
