#include "proxy/testing/fakebroker/fake_broker.h"

#include <fmt/core.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include "proxy/base/mutex.h"

namespace qv::fakebroker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Broker::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::vector<std::thread> conn_threads QV_GUARDED_BY(mu);

  mutable Mutex mu;
  std::condition_variable_any cv;
  bool stopping QV_GUARDED_BY(mu) = false;
  bool refuse_401 QV_GUARDED_BY(mu) = false;
  int accepted QV_GUARDED_BY(mu) = 0;
  std::vector<Handshake> handshakes QV_GUARDED_BY(mu);
  // The current connection.
  std::shared_ptr<websocket::stream<tcp::socket>> ws QV_GUARDED_BY(mu);
  std::vector<std::weak_ptr<websocket::stream<tcp::socket>>> all QV_GUARDED_BY(mu);
  std::deque<std::string> received QV_GUARDED_BY(mu);
  bool client_closed QV_GUARDED_BY(mu) = false;
  // Held across each write, so frames from two senders never interleave.
  Mutex write_mu;

  void AcceptLoop() {
    while (true) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      {
        MutexLock g(mu);
        if (stopping) return;
      }
      if (ec) continue;
      MutexLock g(mu);
      conn_threads.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    bool refuse;
    {
      MutexLock g(mu);
      refuse = refuse_401;
      handshakes.push_back(
          {std::string(req.target()), std::string(req[http::field::authorization])});
    }
    if (refuse) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.body() = "bad bearer";
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
    ws->accept(req, ec);
    if (ec) return;
    {
      MutexLock g(mu);
      this->ws = ws;
      all.push_back(ws);
      ++accepted;
      received.clear();
      client_closed = false;
      cv.notify_all();
    }
    while (true) {
      beast::flat_buffer frame;
      ws->read(frame, ec);
      MutexLock g(mu);
      if (ec) {
        if (this->ws == ws) client_closed = true;
        cv.notify_all();
        return;
      }
      if (this->ws == ws) received.push_back(beast::buffers_to_string(frame.data()));
      cv.notify_all();
    }
  }
};

Result<std::unique_ptr<Broker>> Broker::Start() {
  std::unique_ptr<Broker> b(new Broker());
  b->impl_ = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  b->impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) b->impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) b->impl_->acceptor.bind(ep, ec);
  if (!ec) b->impl_->acceptor.listen(16, ec);
  if (ec) return Err("fakebroker: listen: " + ec.message());
  b->port_ = b->impl_->acceptor.local_endpoint().port();
  b->impl_->accept_thread = std::thread([impl = b->impl_.get()] { impl->AcceptLoop(); });
  return b;
}

Broker::~Broker() { Stop(); }

std::string Broker::URL() const { return fmt::format("ws://127.0.0.1:{}/proxy/connect", port_); }

void Broker::RefuseWith401(bool refuse) {
  MutexLock g(impl_->mu);
  impl_->refuse_401 = refuse;
}

bool Broker::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  UniqueMutexLock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout,
                            [&]() QV_REQUIRES(impl_->mu) { return impl_->accepted >= n; });
}

std::vector<Handshake> Broker::Handshakes() const {
  MutexLock g(impl_->mu);
  return impl_->handshakes;
}

Status Broker::Send(const std::string& text) {
  std::shared_ptr<websocket::stream<tcp::socket>> ws;
  {
    MutexLock g(impl_->mu);
    ws = impl_->ws;
  }
  if (!ws) return Err("fakebroker: no connection");
  MutexLock w(impl_->write_mu);
  beast::error_code ec;
  ws->text(true);
  ws->write(asio::buffer(text), ec);
  if (ec) return Err("fakebroker: write: " + ec.message());
  return Ok();
}

std::optional<std::string> Broker::Receive(std::chrono::milliseconds timeout) {
  UniqueMutexLock l(impl_->mu);
  if (!impl_->cv.wait_for(l, timeout,
                          [&]() QV_REQUIRES(impl_->mu) { return !impl_->received.empty(); })) {
    return std::nullopt;
  }
  std::string front = std::move(impl_->received.front());
  impl_->received.pop_front();
  return front;
}

Status Broker::Close(int code, const std::string& reason) {
  std::shared_ptr<websocket::stream<tcp::socket>> ws;
  {
    MutexLock g(impl_->mu);
    ws = impl_->ws;
  }
  if (!ws) return Err("fakebroker: no connection");
  // The close frame goes out below the WebSocket layer: the stream's own
  // close may not run while its reader thread waits in a read. A server's
  // frame is unmasked: FIN + opcode 8, the length, the code, the reason.
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  const std::string body = reason.substr(0, 123);
  frame.push_back(static_cast<char>(2 + body.size()));
  frame.push_back(static_cast<char>((code >> 8) & 0xff));
  frame.push_back(static_cast<char>(code & 0xff));
  frame += body;
  MutexLock w(impl_->write_mu);
  beast::error_code ec;
  asio::write(ws->next_layer(), asio::buffer(frame), ec);
  if (ec) return Err("fakebroker: close: " + ec.message());
  return Ok();
}

bool Broker::WaitForClientClose(std::chrono::milliseconds timeout) {
  UniqueMutexLock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout,
                            [&]() QV_REQUIRES(impl_->mu) { return impl_->client_closed; });
}

void Broker::Stop() {
  if (!impl_) return;
  std::vector<std::thread> threads;
  {
    MutexLock g(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& weak : impl_->all) {
      if (auto ws = weak.lock()) {
        beast::error_code ec;
        ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      }
    }
  }
  beast::error_code ec;
  // Wake the accept call with one last connection, then close the listener.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  {
    MutexLock g(impl_->mu);
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qv::fakebroker
