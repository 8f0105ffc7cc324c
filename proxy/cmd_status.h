// The status command with the time it reports against given, so that a
// stored login's expiry can be judged at a chosen moment.
#ifndef QV_CMD_STATUS_H_
#define QV_CMD_STATUS_H_

#include "proxy/base/clock.h"
#include "proxy/commands.h"

namespace qv::entry {

// RunStatus, with a stored login counted as expired unless it expires
// after `clock`'s time. RunStatus is this on the real clock.
int RunStatusAt(Args args, Clock& clock);

}  // namespace qv::entry

#endif  // QV_CMD_STATUS_H_
