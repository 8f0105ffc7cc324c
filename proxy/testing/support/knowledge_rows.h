// What a project's knowledge file holds, read straight from the file by
// tests of the programs that write it.
#ifndef QV_TESTING_SUPPORT_KNOWLEDGE_ROWS_H_
#define QV_TESTING_SUPPORT_KNOWLEDGE_ROWS_H_

#include <string>
#include <utility>
#include <vector>

#include "proxy/base/error.h"

namespace qv::testsupport {

// The rows of the sessions table at `db_path`, oldest first, as (goal,
// status), read without writing to the file.
Result<std::vector<std::pair<std::string, std::string>>> KnowledgeSessions(
    const std::string& db_path);

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_KNOWLEDGE_ROWS_H_
