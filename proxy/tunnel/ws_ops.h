// The WebSocket and TLS libraries' asynchronous operations on the tunnel's
// two kinds of stream (ws and wss), declared here and compiled once per kind
// in units of their own (ws_ops_plain.cc; for TLS, which doubles the cost,
// ws_ops_tls.cc, ws_ops_tls_read.cc and ws_ops_tls_upgrade.cc). The units that
// drive a connection (dial.cc, link.cc) call them for whichever kind the
// connection is, and so instantiate neither library's operations: each of
// them is costly to compile, and a unit that built them for both kinds
// would need more memory than a small build machine has.
//
// Every operation starts on the stream's I/O context and calls `done` there
// when it completes, as the library's own would.
#ifndef QV_TUNNEL_WS_OPS_H_
#define QV_TUNNEL_WS_OPS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "proxy/tunnel/ws_stream.h"

namespace qv::tunnel {

using Done = std::function<void(beast::error_code)>;

template <class Ws>
struct WsOps {
  // The upgrade: no compression, no subprotocol, no origin, no user agent;
  // "Authorization" is `bearer`; the answer goes to `answer`. No deadline
  // of the library's own: the dial has its own.
  static void AsyncUpgrade(Ws& s, websocket::response_type& answer, const std::string& host,
                           const std::string& resource, const std::string& bearer, Done done);
  // The settings of an open connection: the largest message (0: none),
  // how long a close may take, the silence after which the broker is
  // pinged (at half of it) and given up, and what to call (on the I/O
  // thread) when the broker's close frame arrives.
  static void Configure(Ws& s, uint64_t read_message_max,
                        std::chrono::steady_clock::duration close_timeout,
                        std::chrono::steady_clock::duration idle_timeout,
                        std::function<void()> on_close_frame);
  // Reads the next whole message into `buffer`.
  static void AsyncRead(Ws& s, beast::flat_buffer& buffer, Done done);
  // Writes `data` as one text message; `data` must outlive the write.
  static void AsyncWriteText(Ws& s, std::string_view data, Done done);
  // Sends a close frame with code 1000 and `reason` through the library's
  // own close, which takes its turn with every other frame it writes
  // (replies, pongs, its answer to the broker's close); `done` is called
  // once the broker's close has been read or the close has failed.
  // `reason` must outlive the operation.
  static void AsyncClose(Ws& s, std::string_view reason, Done done);
};

// The TLS handshake of a wss stream, as the client.
void AsyncTlsHandshake(TlsWs& s, Done done);

}  // namespace qv::tunnel

#endif  // QV_TUNNEL_WS_OPS_H_
