// The tool server's Browser over the worker supervisor: every operation is
// one round trip to veskarn. The supervisor serialises round trips itself,
// so the adapter adds no lock of its own.
#ifndef QV_MCP_SUPERVISOR_BROWSER_H_
#define QV_MCP_SUPERVISOR_BROWSER_H_

#include <memory>

#include "proxy/browser/supervisor.h"
#include "proxy/mcp/browser.h"

namespace qv::mcp {

// A Browser that forwards to `supervisor` (must not be null), which it
// shares with its other users.
std::shared_ptr<Browser> NewSupervisorBrowser(std::shared_ptr<browser::Supervisor> supervisor);

}  // namespace qv::mcp

#endif  // QV_MCP_SUPERVISOR_BROWSER_H_
