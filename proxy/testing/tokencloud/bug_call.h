// One call an agent makes of the cloud through `--agent-stdio`: the bug tool,
// which reaches the cloud's API with the login's bearer. Tests of a shared
// login send it to see which access token an agent holds.
#ifndef QV_TESTING_TOKENCLOUD_BUG_CALL_H_
#define QV_TESTING_TOKENCLOUD_BUG_CALL_H_

#include <string>

namespace qv::tokencloud {

inline constexpr char kBug[] = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
// The API path the call reaches.
inline const std::string kBugPath = std::string("/api/agent/bugs/") + kBug;
// What the cloud answers there (Cloud::ServeToLiveBearers).
inline constexpr char kBugAnswer[] = R"({"bug":{"id":"b-9"}})";

// The tools/call line with JSON-RPC id `id`.
inline std::string BugCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"quorvalent.get_bug_detail",)"
         R"("arguments":{"bug_id":")" +
         kBug + "\"}}}\n";
}

}  // namespace qv::tokencloud

#endif  // QV_TESTING_TOKENCLOUD_BUG_CALL_H_
