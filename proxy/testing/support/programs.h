// Running the build's own programs from a test: where they are and the
// environment to give them.
#ifndef QV_TESTING_SUPPORT_PROGRAMS_H_
#define QV_TESTING_SUPPORT_PROGRAMS_H_

#include <string>
#include <vector>

namespace qv::testsupport {

// A path of the build tree (`bin/quorvalent-proxy`), found from the test
// program's own folder (`<build>/tests/`).
std::string BuildPath(const std::string& rel);

// This process's environment with each `NAME=value` of `extra` added or
// put in place of the variable of that name.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra);

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_PROGRAMS_H_
