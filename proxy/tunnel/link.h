// What the tunnel's client logic needs of a WebSocket connection, without
// the WebSocket and TLS libraries: the two units that use those (dial.cc
// and link.cc) are the only ones that pay for compiling them.
#ifndef QV_TUNNEL_LINK_H_
#define QV_TUNNEL_LINK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::tunnel::link {

// The parts of a broker URL the dial needs.
struct Target {
  bool tls = false;
  std::string host;  // for the name lookup and the certificate check
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

// Proxy (when the environment names one for the broker), TCP, TLS for wss,
// and the upgrade, under one 10-second deadline; the caller's context ends
// it at once. `http_status` gets the status of an answer that refused the
// upgrade, 0 when there was none; `retry_after`, when given, that answer's
// Retry-After value ("" without one).
Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Target& target,
                                   const std::string& token, int& http_status,
                                   std::string* retry_after = nullptr);

// The value of header `name` (lower case) in a complete or partial HTTP
// answer head, trimmed; "" when the head does not hold it whole.
std::string HeaderOf(std::string_view head, std::string_view name);

struct Received {
  bool text = false;
  std::string data;
};

enum class Next { kMessage, kEnded, kContextEnded };

// Starts the connection's own reading; `on_end` is called (on its I/O
// thread) when the broker's close arrives and when the read side has ended.
// Fails when the system refuses the I/O thread; the connection is then only
// closed.
Status Start(Conn& conn, const Config& config, std::function<void()> on_end);
// The next message read, in order; kEnded once the broker's side is over,
// kContextEnded once `ctx` has ended.
Next Take(Conn& conn, const Context& ctx, Received& out);
// Writes one text frame; the failure's text ("websocket: write: ...") or
// nullopt. Once `ctx` has ended the write has one more second. Safe from
// several threads: the frame is copied and handed to the connection's I/O
// thread, which alone writes the stream, one frame after the other.
std::optional<std::string> WriteText(Conn& conn, const Context& ctx, std::string_view data);
// Close 1000 "proxy shutting down", after any frame still going out and
// through the same path; the broker's answer is waited for at most a second.
void SendShutdownClose(Conn& conn);
// Closes the socket and stops the I/O thread.
void Close(Conn& conn);

// How the read side ended: the broker's close frame (or the stream ending
// without one, code 1006), or a failure.
struct End {
  bool closed = false;
  int code = 0;
  std::string text;
  std::string failure;
};
End HowItEnded(Conn& conn, std::chrono::nanoseconds liveness);

}  // namespace qv::tunnel::link

#endif  // QV_TUNNEL_LINK_H_
