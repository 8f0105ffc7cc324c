// The machine label: the name a login is stored under on this machine.
#ifndef QV_INTERNAL_SVC_MACHINE_LABEL_H_
#define QV_INTERNAL_SVC_MACHINE_LABEL_H_

#include <string>

namespace qv::svc {

// QUORVALENT_MACHINE_LABEL when it is not empty, else the host name, else
// "proxy". The default of every --label option.
std::string DefaultMachineLabel();

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_MACHINE_LABEL_H_
