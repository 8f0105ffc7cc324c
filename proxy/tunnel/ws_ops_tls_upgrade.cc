// The upgrade of a TLS (wss) stream, compiled once here (the rest of its
// operations are in ws_ops_tls.cc and ws_ops_tls_read.cc).
#include "proxy/tunnel/ws_ops_impl.h"

namespace qv::tunnel {

template void WsOps<TlsWs>::AsyncUpgrade(TlsWs& s, websocket::response_type& answer,
                                         const std::string& host, const std::string& resource,
                                         const std::string& bearer, Done done);

}  // namespace qv::tunnel
