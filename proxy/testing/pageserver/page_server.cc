/*
 * Runs a loopback HTTP/1.1 server for tests. Start binds a listener and launches AcceptLoop, which
 * gives each accepted connection its own Serve thread. Serve parses requests off a buffered stream
 * and passes each to Dispatch, which records it, wakes waiters and picks the exact-path handler.
 * Serve then writes the reply, with an optional delay and chunked streaming. Routes, recorded
 * requests, connection fds and threads, and the stopping flag all sit under mu_. cv_ wakes both
 * request waiters and delayed replies that must end once Stop sets stopping_.
 */
#include "proxy/testing/pageserver/page_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proxy/base/ascii.h"
#include "proxy/base/space.h"

namespace qv::pageserver {

namespace {

// Returns the reason phrase for the status line; unlisted codes get a generic word, so 418 goes
// out as "HTTP/1.1 418 Status".
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write only part of the data, hence the loop; MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of SIGPIPE. EINTR retries, while zero or any other error
    // gives false.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The accept thread keeps a raw pointer to the server, which stays valid because ~Server calls
// Stop and joins it. On an error return, destroying `s` runs Stop, which closes the listening
// socket.
Result<std::unique_ptr<Server>> Server::Start(std::string address) {
  std::unique_ptr<Server> s(new Server());
  s->address_ = address;
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Err(fmt::format("pageserver: socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return Err(fmt::format("pageserver: bad address {}", address));
  }
  socklen_t len = sizeof addr;
  // sin_port is still zero from the value-initialisation, so the kernel picks an ephemeral port;
  // getsockname reads the chosen port back into addr.
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 64) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Err(fmt::format("pageserver: listen on {}: {}", address, std::strerror(errno)));
  }
  s->port_ = ntohs(addr.sin_port);
  Server* raw = s.get();
  s->accept_thread_ = std::thread([raw] { raw->AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

// Shutting down the connection sockets makes blocked recv calls return 0, ending their Serve
// loops, and notify_all ends delayed replies early. Connection threads are moved out and joined
// without holding mu_, because each Serve takes mu_ at its end to drop its fd. A second Stop,
// including the one from the destructor, returns at the early check.
void Server::Stop() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    if (stopping_ && !accept_thread_.joinable() && conn_threads_.empty()) return;
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    MutexLock lock(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(conn_threads_);
    conn_threads_.clear();
  }
  for (std::thread& t : threads) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::string Server::Url(std::string_view path, std::string_view host) const {
  return fmt::format("http://{}:{}{}", host.empty() ? std::string_view(address_) : host, port_,
                     path);
}

// A later registration for the same path replaces the earlier handler, even while the server runs.
void Server::Handle(const std::string& path, Handler handler) {
  MutexLock lock(mu_);
  routes_[path] = std::move(handler);
}

void Server::Html(const std::string& path, std::string body, int status) {
  Handle(path, [body = std::move(body), status](const Request&) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
  });
}

void Server::Script(const std::string& path, std::string body) {
  Handle(path, [body = std::move(body)](const Request&) {
    Reply r;
    r.content_type = "text/javascript";
    r.body = body;
    return r;
  });
}

void Server::Json(const std::string& path, std::string body, int status) {
  Handle(path, [body = std::move(body), status](const Request&) {
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body;
    return r;
  });
}

// The reply has no body, so it goes out with Content-Length 0 and the default HTML content type.
void Server::Redirect(const std::string& path, std::string location, int status) {
  Handle(path, [location = std::move(location), status](const Request&) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", location);
    return r;
  });
}

void Server::Slow(const std::string& path, std::string body, std::chrono::milliseconds delay) {
  Handle(path, [body = std::move(body), delay](const Request&) {
    Reply r;
    r.body = body;
    r.delay = delay;
    return r;
  });
}

std::vector<Request> Server::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

std::vector<Request> Server::RequestsFor(std::string_view path) const {
  MutexLock lock(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool Server::WaitForRequest(std::string_view path, std::chrono::milliseconds timeout) const {
  return WaitForRequestWhere([&](const Request& r) { return r.path == path; }, timeout);
}

// wait_for with a predicate re-runs `hold` on each notify from Dispatch and returns its last value
// at the timeout. `hold` runs while mu_ is held.
bool Server::WaitForRequests(const std::function<bool(const std::vector<Request>&)>& hold,
                             std::chrono::milliseconds timeout) const {
  UniqueMutexLock lock(mu_);
  return cv_.wait_for(lock, timeout, [&]() QV_REQUIRES(mu_) { return hold(requests_); });
}

bool Server::WaitForRequestWhere(const std::function<bool(const Request&)>& matches,
                                 std::chrono::milliseconds timeout) const {
  return WaitForRequests(
      [&](const std::vector<Request>& all) { return std::any_of(all.begin(), all.end(), matches); },
      timeout);
}

// The 50 ms poll lets the loop see stopping_ instead of blocking forever in accept. stopping_ is
// checked again under the same lock as the push, so once Stop has set it, no new connection thread
// can escape its join list.
void Server::AcceptLoop() {
  while (true) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Every request is recorded, routed or not. The handler is copied and called outside the lock, so
// it may itself register routes or read requests.
Reply Server::Dispatch(const Request& req) {
  Handler h;
  {
    MutexLock lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    auto it = routes_.find(req.path);
    if (it != routes_.end()) h = it->second;
  }
  if (!h) {
    Reply r;
    r.status = 404;
    r.body = "<!doctype html><title>Not found</title><p>not found</p>";
    return r;
  }
  return h(req);
}

// `buf` keeps any bytes read past one request, so keep-alive and pipelined requests are parsed
// from it on the next pass.
void Server::Serve(int fd) {
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open) {
    // Read the head.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open) break;
    Request req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    const size_t a = first.find(' ');
    const size_t b = first.find(' ', a + 1);
    // A request line without two spaces closes the connection with no reply.
    if (a == std::string_view::npos || b == std::string_view::npos) break;
    req.method = std::string(first.substr(0, a));
    req.target = std::string(first.substr(a + 1, b - a - 1));
    req.path = req.target.substr(0, req.target.find('?'));
    // line_end points at the "\r\n" before each header line. Lines without a colon are skipped,
    // and a repeated header name keeps its last value.
    while (line_end != std::string_view::npos && line_end < head.size()) {
      const size_t next = head.find("\r\n", line_end + 2);
      std::string_view line =
          head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                   : next - line_end - 2);
      line_end = next;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers[ToLowerASCII(line.substr(0, colon))] =
          std::string(TrimSpace(line.substr(colon + 1)));
    }
    req.host = req.headers["host"];
    size_t body_len = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      // A Content-Length that is not a number parses as 0, so the body is read as empty.
      body_len = std::strtoul(it->second.c_str(), nullptr, 10);
    }
    // The extra 4 drops the blank line "\r\n\r\n" that ends the head.
    buf.erase(0, head_end + 4);
    while (buf.size() < body_len) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open) break;
    req.body = buf.substr(0, body_len);
    buf.erase(0, body_len);
    const bool close_after = EqualFoldASCII(req.headers["connection"], "close");

    Reply reply = Dispatch(req);
    // Waits `d`; false when the server stops first.
    auto wait = [this](std::chrono::milliseconds d) {
      if (d.count() <= 0) return true;
      UniqueMutexLock lock(mu_);
      return !cv_.wait_for(lock, d, [this]() QV_REQUIRES(mu_) { return stopping_; });
    };
    if (!wait(reply.delay)) break;
    const bool chunked = !reply.chunks.empty();
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, StatusText(reply.status));
    bool has_length = false;
    bool has_cache = false;
    for (const auto& [k, v] : reply.headers) {
      if (EqualFoldASCII(k, "content-length")) has_length = true;
      if (EqualFoldASCII(k, "cache-control")) has_cache = true;
      out += fmt::format("{}: {}\r\n", k, v);
    }
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    if (!has_cache) out += "Cache-Control: no-store\r\n";
    // A streamed reply uses chunked framing and never gets Content-Length. A caller-supplied
    // Content-Length is kept as given and not added again.
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    // Frames one chunk as hex size, data, CRLF; "hello" becomes "5\r\nhello\r\n".
    auto framed = [](std::string_view data) {
      return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
    };
    // A HEAD reply sends only the head, though it still announces the body's length.
    if (req.method != "HEAD") {
      if (!chunked) {
        out += reply.body;
      } else if (!reply.body.empty()) {
        out += framed(reply.body);
      }
    }
    if (!WriteAll(fd, out)) break;
    if (chunked && req.method != "HEAD") {
      bool sent = true;
      for (const Reply::Chunk& c : reply.chunks) {
        sent = wait(c.after) && (c.data.empty() || WriteAll(fd, framed(c.data)));
        if (!sent) break;
      }
      // The zero-size chunk ends the stream. A failed write or a stop during a chunk wait closes
      // the connection without it.
      if (!sent || !WriteAll(fd, "0\r\n\r\n")) break;
    }
    if (close_after) break;
  }
  // The fd leaves conn_fds_ under mu_ before it is closed, so Stop never shuts down a descriptor
  // number that has been closed and reused.
  MutexLock lock(mu_);
  std::erase(conn_fds_, fd);
  ::close(fd);
}

// Binding port 0 gets an ephemeral port, which is read back and released. If the socket or bind
// fails, port 1 is returned.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace qv::pageserver
