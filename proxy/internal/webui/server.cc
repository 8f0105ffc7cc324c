// The dashboard server's connections: accepting, the door (request headers
// read on the I/O thread, the token checked before any body), threads for
// token holders' requests, deadlines and shutdown. See server_impl.h.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sstream>

#include "proxy/base/ascii.h"
#include "proxy/base/mutex.h"
#include "proxy/base/thread.h"
#include "proxy/internal/webui/pages.h"
#include "proxy/internal/webui/server_impl.h"

namespace qv::webui {

std::string ResponseBytes(const Request& req, Reply reply, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  for (auto& [name, value] : reply.headers) {
    // Each cookie is a header of its own; any other name is set once.
    if (EqualFoldASCII(name, "Set-Cookie")) {
      res.insert(name, value);
    } else {
      res.set(name, value);
    }
  }
  // No other site may show a page of the dashboard in a frame of its own.
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set(http::field::x_frame_options, "DENY");
  res.body() = std::move(reply.body);
  res.prepare_payload();
  res.keep_alive(keep_alive);
  std::ostringstream out;
  if (req.method() == http::verb::head) {
    out << res.base();
  } else {
    out << res;
  }
  return std::move(out).str();
}

Server::Impl::~Impl() {
  // Feeds outlive Run (a graceful shutdown does not wait for them); they end
  // here at the latest, each with a close frame sent under its write
  // deadline. Other connections are cut at once. The connections move out
  // of `conns`, so the watchdog (which joins what it finds finished there)
  // never joins a thread joined here; it still enforces their deadlines.
  std::list<std::shared_ptr<Conn>> all;
  {
    MutexLock lock(mu);
    shutting_down = true;
    for (auto& c : conns) {
      c->cancel();
      if (c->phase != Conn::Phase::kFeed) ShutdownLocked(*c);
    }
    all.swap(conns);
    closing = all;
  }
  cv.notify_all();
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  {
    MutexLock lock(mu);
    stop_watchdog = true;
    closing.clear();
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  pending.clear();
  CloseAcceptors();
}

void Server::Impl::CloseAcceptors() {
  for (tcp::acceptor& a : acceptors) {
    boost::system::error_code ec;
    a.close(ec);
  }
}

// ---- The event loop and the door ----------------------------------------------

void Server::Impl::RunEventLoop(const Context& ctx) {
  for (tcp::acceptor& a : acceptors) StartAccept(a);
  // Ending the context (or Close) stops the loop from inside it, so the
  // listening socket and the waiting connections are only ever touched on
  // the I/O thread.
  AfterFuncHandle wake = ctx.AfterFunc([this] { asio::post(ioc, [this] { StopIO(); }); });
  ioc.run();
  wake.Stop();
}

void Server::Impl::StartAccept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket sock) {
    if (io_stopping) return;
    if (ec) {
      // Running out of descriptors or an aborted handshake passes; wait a
      // little and accept again, as any server must.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        auto retry = std::make_shared<asio::steady_timer>(ioc, accept_backoff);
        accept_backoff = std::min(accept_backoff * 2, std::chrono::milliseconds(1000));
        accept_retries.push_back(retry);
        retry->async_wait([this, &acceptor, retry](boost::system::error_code wait_ec) {
          std::erase(accept_retries, retry);
          if (!wait_ec && !io_stopping) StartAccept(acceptor);
        });
        return;
      }
      serve_error = Error("webui: serve: " + ec.message());
      StopIO();
      return;
    }
    accept_backoff = std::chrono::milliseconds(5);
    OnAccepted(std::move(sock));
    StartAccept(acceptor);
  });
}

void Server::Impl::OnAccepted(tcp::socket sock) {
  Enlist(std::make_shared<Pending>(std::move(sock)));
}

void Server::Impl::Enlist(std::shared_ptr<Pending> p) {
  if (pending.size() >= kMaxPendingConnections) {
    // The connection that has waited longest for its header goes: a fresh
    // request (the user's) is the one most likely to arrive whole.
    std::shared_ptr<Pending> oldest = pending.front();
    Unlist(*oldest);
    boost::system::error_code ec;
    oldest->stream.socket().close(ec);
  }
  p->it = pending.insert(pending.end(), p);
  p->listed = true;
  ReadHeader(std::move(p));
}

void Server::Impl::Unlist(Pending& p) {
  if (!p.listed) return;
  pending.erase(p.it);
  p.listed = false;
}

void Server::Impl::StopIO() {
  if (io_stopping) return;
  io_stopping = true;
  {
    // From here on a kept-alive connection is closed, not given back.
    MutexLock lock(mu);
    shutting_down = true;
  }
  {
    MutexLock lock(accept_mu);
    CloseAcceptors();
    listener_closed = true;
  }
  for (auto& retry : accept_retries) retry->cancel();
  // Connections waiting for a request are idle: they close at once.
  for (auto& p : pending) {
    p->listed = false;
    boost::system::error_code ec;
    p->stream.socket().close(ec);
  }
  pending.clear();
}

void Server::Impl::ReadHeader(std::shared_ptr<Pending> p) {
  p->parser = std::make_unique<RequestParser>();
  p->parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // The body's size is judged once the header is read (a declared length
  // past the limit is answered 413, a request without the token 401 whatever
  // its length); a chunked body is held to the limit as it is read.
  p->parser->body_limit(boost::none);
  p->stream.expires_after(kHeaderTimeout);
  Pending& ref = *p;
  http::async_read_header(
      ref.stream, ref.buf, *ref.parser,
      [this, p = std::move(p)](boost::system::error_code ec, size_t) { OnHeader(p, ec); });
}

void Server::Impl::OnHeader(const std::shared_ptr<Pending>& p, boost::system::error_code ec) {
  if (!p->listed) return;  // evicted or stopped: already closed
  Unlist(*p);
  if (io_stopping) return;
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      AnswerAtTheDoor(p, Request{}, {false, TextError(431, "Request Header Fields Too Large")});
      return;
    }
    if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
        ec != asio::error::operation_aborted && ec != asio::error::eof &&
        ec != asio::error::connection_reset) {
      AnswerAtTheDoor(p, Request{}, {false, TextError(400, "Bad Request")});
      return;
    }
    boost::system::error_code ignored;
    p->stream.socket().close(ignored);
    return;
  }
  const Request& req = p->parser->get();
  Verdict v = Admit(req);
  if (!v.serve) {
    AnswerAtTheDoor(p, req, std::move(v));
    return;
  }
  // The token holder's body: none, or within the limit and the budget.
  int64_t reserve = 0;
  if (p->parser->chunked()) {
    reserve = static_cast<int64_t>(kMaxBodyBytes);
  } else if (auto len = p->parser->content_length(); len && *len > 0) {
    if (*len > kMaxBodyBytes) {
      AnswerAtTheDoor(p, req, {false, TextError(413, "request body too large")});
      return;
    }
    reserve = static_cast<int64_t>(*len);
  }
  if (reserve > 0) {
    MutexLock lock(mu);
    if (body_in_use + reserve > kBodyBudgetBytes) {
      Reply busy = TextError(503, "too many requests with a body at once");
      busy.Header("Retry-After", "1");
      AnswerAtTheDoor(p, req, {false, std::move(busy)});
      return;
    }
    body_in_use += reserve;
  }
  HandOver(p, reserve, v.feed);
}

void Server::Impl::AnswerAtTheDoor(const std::shared_ptr<Pending>& p, const Request& req,
                                   Verdict v) {
  // Only a request without a body may keep its connection: what follows a
  // refused header is never read.
  const bool bodyless = p->parser && p->parser->is_header_done() && !p->parser->chunked() &&
                        p->parser->content_length().value_or(0) == 0;
  const bool keep = v.keep_alive && bodyless && req.keep_alive();
  auto bytes = std::make_shared<std::string>(ResponseBytes(req, std::move(v.reply), keep));
  p->stream.expires_after(kRefusalWriteTimeout);
  asio::async_write(p->stream, asio::buffer(*bytes),
                    [this, p, bytes, keep](boost::system::error_code ec, size_t) {
                      if (!ec && keep && !io_stopping) {
                        Enlist(p);
                        return;
                      }
                      boost::system::error_code ignored;
                      p->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      p->stream.socket().close(ignored);
                    });
}

void Server::Impl::HandOver(const std::shared_ptr<Pending>& p, int64_t reserved, bool feed) {
  p->stream.expires_never();
  MutexLock lock(mu);
  if (shutting_down || LiveConnectionsLocked(feed) >= (feed ? kMaxFeeds : kMaxServingConnections)) {
    body_in_use -= reserved;
    // Refused without a thread: the answer fits the socket's buffer, so
    // sending it never waits.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 26\r\nConnection: close\r\n\r\ntoo many open connections\n";
    static constexpr std::string_view kBusyFeeds =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 22\r\nConnection: close\r\n\r\ntoo many live viewers\n";
    const std::string_view busy = feed ? kBusyFeeds : kBusy;
    int fd = p->stream.socket().native_handle();
    (void)::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    p->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    p->stream.socket().close(ec);
    return;
  }
  auto conn = std::make_shared<Conn>(p->stream.release_socket(), std::move(p->buf),
                                     std::move(p->parser), reserved, feed);
  // The thread waits for `mu`, held here, before it touches the registry.
  Result<std::thread> t = StartThread("a dashboard connection", [this, conn] { ServeConn(conn); });
  if (!t) {
    body_in_use -= reserved;
    static constexpr std::string_view kNoThread =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 27\r\nConnection: close\r\n\r\nno thread for a connection\n";
    (void)::send(conn->socket.native_handle(), kNoThread.data(), kNoThread.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
    Log()->Log(LogLevel::kWarn, "webui: connection refused",
               {{"err", json::Value(t.error().message())}});
    return;
  }
  conns.push_back(conn);
  conn->thread = std::move(*t);
}

void Server::Impl::GiveBack(Conn& c) {
  // Under `mu`: the socket leaves the connection, which the watchdog then
  // never touches again.
  c.closed = true;
  c.deadline.reset();
  auto sock = std::make_shared<tcp::socket>(std::move(c.socket));
  auto buf = std::make_shared<beast::flat_buffer>(std::move(c.buf));
  asio::post(ioc, [this, sock, buf] {
    if (io_stopping) {
      boost::system::error_code ec;
      sock->close(ec);
      return;
    }
    auto p = std::make_shared<Pending>(std::move(*sock));
    p->buf = std::move(*buf);
    Enlist(std::move(p));
  });
}

// ---- Token holders' connections -------------------------------------------------

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  boost::system::error_code ec;
  RequestParser& parser = *c->parser;
  parser.body_limit(kMaxBodyBytes);
  if (!parser.is_done()) {
    SetDeadline(*c, kBodyTimeout);
    // A client that waits for leave to send its body gets it at once.
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && EqualFoldASCII(expect->value(), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      http::write(c->socket, cont, ec);
    }
    if (!ec) http::read(c->socket, c->buf, parser, ec);
    SetDeadline(*c, std::nullopt);
  }
  bool keep_open = false;
  if (ec == http::error::body_limit) {
    // A chunked body that grew past the limit.
    bool ok = false;
    Request head = parser.release();
    WriteReply(*c, head, TextError(413, "request body too large"), false, &ok);
  } else if (!ec) {
    Request req = parser.release();
    Serve(*c, req, &keep_open);
  }
  c->parser.reset();
  MutexLock lock(mu);
  body_in_use -= c->body_reserved;
  c->body_reserved = 0;
  if (keep_open && !shutting_down && !c->closed) {
    GiveBack(*c);
  } else {
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->closed = true;
  }
  c->done = true;
  c->deadline.reset();
  cv.notify_all();
}

void Server::Impl::WriteReply(Conn& c, const Request& req, Reply reply, bool keep_alive, bool* ok) {
  std::string bytes = ResponseBytes(req, std::move(reply), keep_alive);
  boost::system::error_code ec;
  SetDeadline(c, kWriteTimeout);
  asio::write(c.socket, asio::buffer(bytes), ec);
  SetDeadline(c, std::nullopt);
  *ok = !ec;
}

void Server::Impl::RunWatchdog() {
  UniqueMutexLock lock(mu);
  while (!stop_watchdog) {
    cv.wait_for(lock, std::chrono::milliseconds(50));
    auto now = SteadyClock::now();
    auto expire = [&](Conn& c) QV_REQUIRES(mu) {
      if (c.deadline && *c.deadline <= now) {
        ShutdownLocked(c);
        c.deadline.reset();
      }
    };
    for (auto& c : closing) expire(*c);
    WakeReadableFeedsLocked();
    std::vector<std::shared_ptr<Conn>> finished;
    for (auto it = conns.begin(); it != conns.end();) {
      expire(**it);
      if ((*it)->done) {
        finished.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (finished.empty()) continue;
    // Their threads are past their last use of the registry; join them
    // without holding it.
    lock.unlock();
    for (auto& c : finished) {
      if (c->thread.joinable()) c->thread.join();
    }
    lock.lock();
  }
}

void Server::Impl::WakeReadableFeedsLocked() {
  std::vector<pollfd> fds;
  std::vector<Conn*> feeds;
  for (auto& c : conns) {
    if (c->phase != Conn::Phase::kFeed || c->closed || c->feed_readable || !c->feed_wake) continue;
    fds.push_back({c->socket.native_handle(), POLLIN | POLLRDHUP, 0});
    feeds.push_back(c.get());
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::vector<CancelFunc> wake;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    feeds[i]->feed_readable = true;
    wake.push_back(*feeds[i]->feed_wake);
  }
  if (wake.empty()) return;
  // The caller's lock, let go while the feeds wake (they take it).
  mu.unlock();
  for (auto& w : wake) w();
  mu.lock();
}

size_t Server::Impl::LiveConnectionsLocked(bool feeds) const {
  return static_cast<size_t>(std::count_if(
      conns.begin(), conns.end(), [feeds](const auto& c) { return !c->done && c->feed == feeds; }));
}

// ---- Server -----------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  if (!opts.state) return Err("webui: Options.State is required");
  if (auto st = LoadTemplates(); !st) return std::unexpected(st.error());
  auto token = GenerateToken();
  if (!token) return std::unexpected(token.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->token = std::move(*token);
  std::string bind =
      impl->opts.bind_host.empty() ? std::string(kDefaultBindHost) : impl->opts.bind_host;
  std::string addr = fmt::format("{}:{}", bind, impl->opts.port);
  auto fail = [&](const std::string& why) {
    return Err(fmt::format("webui: listen {}: {}", addr, why));
  };
  if (impl->opts.port < 0 || impl->opts.port > 65535) return fail("invalid port");
  boost::system::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(tcp::v4(), bind, std::to_string(impl->opts.port),
                                  tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("no IPv4 address");
  const tcp::endpoint ep = results.begin()->endpoint();
  // The browser reaches the dashboard by a name under "localhost", which it
  // takes to ::1 first and 127.0.0.1 after. Unless told to listen on one
  // address, the dashboard holds both, so no other account can listen on
  // the one the browser tries first and take the sign-in passing through
  // it. Where this machine has no IPv6 loopback the browser cannot go there
  // either.
  const bool loopback = impl->opts.bind_host.empty();
  // A port picked by the system is free on 127.0.0.1 only; another try
  // picks another when ::1 is taken on it.
  constexpr int kPickTries = 8;
  for (int attempt = 0;; ++attempt) {
    impl->acceptors.clear();
    tcp::acceptor& v4 = impl->acceptors.emplace_back(impl->ioc);
    v4.open(ep.protocol(), ec);
    if (!ec) v4.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) v4.bind(ep, ec);
    if (!ec) v4.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    tcp::endpoint local = v4.local_endpoint(ec);
    if (ec) return fail(ec.message());
    impl->host = local.address().to_string();
    impl->port = local.port();
    if (!loopback) break;
    tcp::acceptor& v6 = impl->acceptors.emplace_back(impl->ioc);
    const tcp::endpoint ep6(asio::ip::address_v6::loopback(), local.port());
    v6.open(ep6.protocol(), ec);
    if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) v6.bind(ep6, ec);
    if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available) {
      impl->acceptors.pop_back();
      break;
    }
    if (ec == asio::error::address_in_use && impl->opts.port == 0 && attempt + 1 < kPickTries) {
      continue;
    }
    const std::string why = ec.message();
    impl->acceptors.clear();
    return Err(fmt::format(
        "webui: listen [::1]:{}: {} (browsers reach the dashboard's name there first, so it "
        "does not start while another program holds that address)",
        local.port(), why));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::Token() const { return impl_->token; }
int64_t Server::Port() const { return impl_->port; }
std::string Server::URL() const { return fmt::format("http://{}:{}", impl_->host, impl_->port); }

Status Server::Run(const Context& ctx) {
  Impl& s = *impl_;
  {
    MutexLock lock(s.accept_mu);
    if (s.listener_closed || s.accept_stop) return Ok();
    s.accepting = true;
  }
  Result<std::thread> watchdog = StartThread("the dashboard's watchdog", [&s] { s.RunWatchdog(); });
  if (!watchdog) {
    // Without the watchdog no connection's deadline would hold: nothing is
    // served.
    s.CloseListener();
    s.ShutDown(/*at_once=*/true);
    return Err(Wrap(watchdog.error(), "webui"));
  }
  s.watchdog = std::move(*watchdog);
  s.Log()->Log(LogLevel::kInfo, "webui listening",
               {{"url", json::Value(URL())}, {"token", json::Value(MaskToken(s.token))}});
  s.RunEventLoop(ctx);
  s.CloseListener();
  s.ShutDown(/*at_once=*/s.serve_error.has_value());
  if (s.serve_error) return Err(*s.serve_error);
  return Ok();
}

void Server::Close() {
  Impl& s = *impl_;
  MutexLock lock(s.accept_mu);
  s.accept_stop = true;
  if (s.listener_closed) return;
  if (s.accepting) {
    // The event loop closes the socket itself.
    asio::post(s.ioc, [&s] { s.StopIO(); });
    return;
  }
  s.CloseAcceptors();
  s.listener_closed = true;
}

bool Server::Impl::ListenerClosed() {
  MutexLock lock(accept_mu);
  return listener_closed;
}

void Server::Impl::CloseListener() {
  MutexLock lock(accept_mu);
  accepting = false;
  CloseAcceptors();
  listener_closed = true;
}

void Server::Impl::ShutDown(bool at_once) {
  // Graceful shutdown: idle connections closed with the event loop,
  // requests in flight get up to the grace period; live feeds are left to
  // the broker.
  UniqueMutexLock lock(mu);
  shutting_down = true;
  auto pending_requests = [&]() QV_REQUIRES(mu) {
    bool any = false;
    for (auto& c : conns) {
      if (c->done || c->phase == Conn::Phase::kFeed) continue;
      if (c->phase == Conn::Phase::kIdle) {
        ShutdownLocked(*c);
      } else {
        any = true;
      }
    }
    return any;
  };
  // After a failure of its own the server stops at once, without a grace
  // period.
  auto grace_end = SteadyClock::now() + (at_once ? SteadyClock::duration::zero()
                                                 : SteadyClock::duration(kShutdownGrace));
  while (pending_requests() && SteadyClock::now() < grace_end) {
    cv.wait_until(lock, std::min(grace_end, SteadyClock::now() + std::chrono::milliseconds(50)));
  }
  // What still runs now is cut: its socket shut down and its context ended,
  // so a handler that honours its context returns. Run never waits past the
  // grace period for one that does not: the service's shutdown must not
  // hang on a stuck provider. The watchdog (or the destructor) joins the
  // threads, so only one party ever joins each.
  std::vector<std::shared_ptr<Conn>> cut;
  for (auto& c : conns) {
    if (c->done || c->phase == Conn::Phase::kFeed) continue;
    ShutdownLocked(*c);
    cut.push_back(c);
  }
  lock.unlock();
  for (auto& c : cut) c->cancel();
  lock.lock();
  // Connections just cut finish within moments; give them until the end of
  // the grace period (or a moment when it is over) to do so.
  auto wait_end = std::max(grace_end, SteadyClock::now() + std::chrono::milliseconds(100));
  cv.wait_until(lock, wait_end, [&] {
    return std::all_of(cut.begin(), cut.end(), [](const auto& c) { return c->done; });
  });
}

}  // namespace qv::webui
