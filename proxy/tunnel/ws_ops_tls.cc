// The writes of a TLS (wss) stream and its TLS handshake, compiled once
// here. Its reads (ws_ops_tls_read.cc) and its upgrade
// (ws_ops_tls_upgrade.cc) have units of their own: together they would cost
// more than one unit should to compile.
#include "proxy/tunnel/ws_ops_impl.h"

namespace qv::tunnel {

template void WsOps<TlsWs>::AsyncWriteText(TlsWs& s, std::string_view data, Done done);
template void WsOps<TlsWs>::AsyncClose(TlsWs& s, std::string_view reason, Done done);

void AsyncTlsHandshake(TlsWs& s, Done done) {
  s.next_layer().next_layer().async_handshake(net::ssl::stream_base::client, std::move(done));
}

}  // namespace qv::tunnel
