#include "proxy/internal/svc/machine_label.h"

#include <unistd.h>

#include <cstdlib>

namespace qv::svc {

std::string DefaultMachineLabel() {
  if (const char* v = std::getenv("QUORVALENT_MACHINE_LABEL"); v != nullptr && *v != '\0') {
    return v;
  }
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return host;
  return "proxy";
}

}  // namespace qv::svc
