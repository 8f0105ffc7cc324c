// The definitions of WsOps (ws_ops.h), for the two units that compile them,
// one kind of stream each. Included nowhere else.
#ifndef QV_TUNNEL_WS_OPS_IMPL_H_
#define QV_TUNNEL_WS_OPS_IMPL_H_

#include <boost/beast/http/field.hpp>

#include "proxy/tunnel/ws_ops.h"

namespace qv::tunnel {

// Both timeouts are none and keep-alive pings are off, so the library sets no deadline while the
// upgrade runs and the dial's own deadline alone bounds it. The decorator captures `bearer` by
// value, so the request header never refers back to the caller's string. The user agent is erased
// from every request it decorates.
template <class Ws>
void WsOps<Ws>::AsyncUpgrade(Ws& s, websocket::response_type& answer, const std::string& host,
                             const std::string& resource, const std::string& bearer, Done done) {
  websocket::stream_base::timeout opts{};
  opts.handshake_timeout = websocket::stream_base::none();
  opts.idle_timeout = websocket::stream_base::none();
  opts.keep_alive_pings = false;
  s.set_option(opts);
  s.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::authorization, bearer);
  }));
  s.async_handshake(answer, host, resource, std::move(done));
}

// Replaces the upgrade's settings. The timeout option's handshake_timeout also bounds the
// library's closing handshake, so it carries `close_timeout` here. Of the control frames the
// callback sees (ping, pong, close), only a close is passed on.
template <class Ws>
void WsOps<Ws>::Configure(Ws& s, uint64_t read_message_max,
                          std::chrono::steady_clock::duration close_timeout,
                          std::chrono::steady_clock::duration idle_timeout,
                          std::function<void()> on_close_frame) {
  s.read_message_max(read_message_max);
  websocket::stream_base::timeout opts{};
  opts.handshake_timeout = close_timeout;
  opts.idle_timeout = idle_timeout;
  opts.keep_alive_pings = true;
  s.set_option(opts);
  s.control_callback(
      [on_close_frame = std::move(on_close_frame)](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) on_close_frame();
      });
}

template <class Ws>
void WsOps<Ws>::AsyncRead(Ws& s, beast::flat_buffer& buffer, Done done) {
  // The byte count is dropped: callers learn the message's size from `buffer`.
  s.async_read(buffer, [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

template <class Ws>
void WsOps<Ws>::AsyncWriteText(Ws& s, std::string_view data, Done done) {
  // The message type is a setting of the stream that later writes keep, so it is set again before
  // each write.
  s.text(true);
  s.async_write(net::buffer(data.data(), data.size()),
                [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

template <class Ws>
void WsOps<Ws>::AsyncClose(Ws& s, std::string_view reason, Done done) {
  // Code normal is the 1000 the header promises; the handler drops nothing, because async_close
  // completes with an error code alone.
  s.async_close(websocket::close_reason(websocket::close_code::normal,
                                        beast::string_view(reason.data(), reason.size())),
                [done = std::move(done)](beast::error_code ec) { done(ec); });
}

}  // namespace qv::tunnel

#endif  // QV_TUNNEL_WS_OPS_IMPL_H_
