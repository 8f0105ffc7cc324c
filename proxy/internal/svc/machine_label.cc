/*
 * Resolves the machine label from a non-empty variable, else the host name, else "proxy".
 */
#include "proxy/internal/svc/machine_label.h"

#include <unistd.h>

#include "proxy/base/env.h"

namespace qv::svc {

std::string DefaultMachineLabel() {
  if (std::string v = EnvValue("QUORVALENT_MACHINE_LABEL"); !v.empty()) return v;
  char host[256] = {};
  // The spare byte keeps the name NUL-terminated.
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return host;
  return "proxy";
}

}  // namespace qv::svc
