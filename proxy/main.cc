// quorvalent-proxy: the local half of the Quorvalent QA agent.
#include <string>
#include <vector>

#include "proxy/internal/observability/observability.h"
#include "proxy/root.h"
#include "proxy/version.h"

int main(int argc, char** argv) {
  // Error reports and log lines name the revision this program was built
  // from unless the environment names another.
  qv::observability::SetBuiltInCommit(qv::kCommit);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::entry::Main(args);
}
