// The WebSocket operations on a plain (ws) stream, compiled once here.
#include "proxy/tunnel/ws_ops_impl.h"

namespace qv::tunnel {

template struct WsOps<PlainWs>;

}  // namespace qv::tunnel
