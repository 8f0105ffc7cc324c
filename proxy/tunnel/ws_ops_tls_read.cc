// The reads of a TLS (wss) stream and their settings, compiled once here
// (the rest of its operations are in ws_ops_tls.cc and
// ws_ops_tls_upgrade.cc).
#include "proxy/tunnel/ws_ops_impl.h"

namespace qv::tunnel {

template void WsOps<TlsWs>::Configure(TlsWs& s, uint64_t read_message_max,
                                      std::chrono::steady_clock::duration close_timeout,
                                      std::chrono::steady_clock::duration idle_timeout,
                                      std::function<void()> on_close_frame);
template void WsOps<TlsWs>::AsyncRead(TlsWs& s, beast::flat_buffer& buffer, Done done);

}  // namespace qv::tunnel
