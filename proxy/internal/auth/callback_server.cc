#include "proxy/internal/auth/callback_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/log.h"
#include "proxy/base/query.h"
#include "proxy/base/space.h"
#include "proxy/base/thread.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {
namespace {

// Caps on the request head and body; ReadUntil gives up once the buffer passes their sum, 16384 +
// 65536 = 81920 bytes.
constexpr size_t kMaxHead = 16 << 10;
constexpr size_t kMaxBody = 64 << 10;

// Builds a whole response with Connection: close. For HEAD the Content-Length still counts the
// body that is left out, so HEAD and GET carry the same headers.
std::string Reply(int status, std::string_view reason, std::string_view body, bool head_only) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason, body.size());
  if (!head_only) out.append(body);
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. A failed or
    // zero-byte send ends the write with no report.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A partial send drops only the bytes already sent and loops for the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads into `buf` until `done(buf)` or the deadline; false on timeout,
// error or end of stream.
template <typename Done>
bool ReadUntil(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline,
               Done done) {
  char chunk[4096];
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each round polls for whatever time is left, so the deadline bounds the whole read, not each
    // recv.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // Checked after each chunk is appended, so the buffer can pass the cap by up to one 4096-byte
    // chunk before this stops the read.
    if (buf.size() > kMaxHead + kMaxBody) return false;
  }
  return true;
}

// The Content-Length of a request head, 0 when absent or unreadable.
size_t ContentLength(std::string_view head) {
  // The search starts at the first CRLF, so the request line is never taken for a header. Each
  // pass looks at the line after a CRLF, and the last line runs to the end of the head. Only the
  // first Content-Length header counts.
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!EqualFoldASCII(TrimSpace(line.substr(0, colon)), "content-length")) continue;
    std::string_view v = TrimSpace(line.substr(colon + 1));
    size_t n = 0;
    for (char c : v) {
      // Any non-digit, such as a sign or an inner space, makes the whole value 0, and an empty
      // value also gives 0; "12" gives 12, "12x" gives 0.
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<size_t>(c - '0');
      // Capping as soon as the value passes kMaxBody keeps n from overflowing on a long digit
      // string; "999999" returns 65536.
      if (n > kMaxBody) return kMaxBody;
    }
    return n;
  }
  return 0;
}

// Compares without stopping at the first difference, so the answer's timing
// tells a guesser nothing of the state.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(std::string expected_state) {
  std::unique_ptr<CallbackServer> s(new CallbackServer());
  s->expected_state_ = std::move(expected_state);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("listen tcp 127.0.0.1:0: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only the loopback address is bound, and port 0 lets the kernel pick a free port, which
  // getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Err(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(e)));
  }
  s->listen_fd_ = fd;
  s->port_ = ntohs(addr.sin_port);
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) {
    int e = errno;
    ::close(fd);
    // Cleared so the destructor's Shutdown does not close the descriptor a second time.
    s->listen_fd_ = -1;
    return Err(fmt::format("callback server: eventfd: {}", std::strerror(e)));
  }
  Result<std::thread> t =
      StartThread("the login callback server", [p = s.get()] { p->AcceptLoop(); });
  // Returning here destroys s, and its Shutdown closes the listening socket and the eventfd.
  if (!t) return Err(t.error());
  s->accept_thread_ = std::move(*t);
  return s;
}

CallbackServer::~CallbackServer() { Shutdown(); }

void CallbackServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Blocks with no timeout; only a new connection or a write to wake_fd_ from Shutdown ends the
    // wait.
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake check comes before accept, so once Shutdown has signalled, no further connection is
    // taken even if one is pending.
    if (r < 0 || (p[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means the client left between poll and accept; these listed errors are
      // skipped, and any other ends the loop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    Conn* here = nullptr;
    {
      MutexLock lock(mu_);
      // Checked under mu_ so that no connection joins conns_ after Shutdown has begun draining it.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Reap connections that have ended so a long wait does not pile up
      // threads.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->done) {
          if (it->thread.joinable()) it->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      // conns_ is a std::list, so the address handed to Serve stays valid while other entries are
      // added or reaped. This entry is not done yet, so the reaping above never erases it.
      Conn& c = conns_.emplace_back();
      c.fd = fd;
      Result<std::thread> t =
          StartThread("a login callback connection", [this, conn = &c] { Serve(conn); });
      if (t) {
        c.thread = std::move(*t);
      } else {
        here = &c;
      }
    }
    // No thread to spare: this connection is served here, within its own
    // read deadline, and the next one is accepted after it.
    if (here != nullptr) Serve(here);
  }
}

void CallbackServer::Serve(Conn* conn) {
  int fd = conn->fd;
  std::string buf;
  // The head must arrive within kReadHeaderTimeout of the accept. The stop condition also fires
  // past kMaxHead bytes, so an endless head cannot run on to the outer cap.
  auto deadline = std::chrono::steady_clock::now() + kReadHeaderTimeout;
  bool got_head = ReadUntil(fd, buf, deadline, [](const std::string& b) {
    return b.find("\r\n\r\n") != std::string::npos || b.size() > kMaxHead;
  });
  size_t head_end = buf.find("\r\n\r\n");
  std::string reply;
  if (got_head && head_end != std::string::npos) {
    {
      MutexLock lock(mu_);
      // Marked under mu_ so that Shutdown's first pass leaves this request its grace period
      // instead of cutting it off.
      conn->handling = true;
    }
    std::string_view head(buf.data(), head_end);
    // Take in a short body first, so closing does not reset the connection
    // under the answer.
    size_t want = head_end + 4 + ContentLength(head);
    // For example, head_end 100 and Content-Length 12 give want 116. The result is ignored, so a
    // short or missing body still gets an answer, after at most kShutdownGrace.
    ReadUntil(fd, buf, std::chrono::steady_clock::now() + kShutdownGrace,
              [want](const std::string& b) { return b.size() >= want; });
    // The body read may have grown and moved buf, so the view of the head is rebuilt before it is
    // used.
    head = std::string_view(buf.data(), head_end);
    std::string_view line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    // Both spaces of the request line are needed, as in "GET /callback?code=x HTTP/1.1"; sp2 stays
    // npos whenever sp1 is npos.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
      reply = Reply(400, "Bad Request", "400 Bad Request", false);
    } else {
      reply = Handle(std::string(line.substr(0, sp1)),
                     std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)));
    }
  } else if (buf.size() > kMaxHead) {
    reply =
        Reply(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large", false);
  }
  if (!reply.empty()) {
    WriteAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
  }
  // Closing the socket and clearing fd under mu_ keeps Shutdown, which calls shutdown on c.fd
  // while holding mu_, from acting on a descriptor already closed here.
  MutexLock lock(mu_);
  ::close(fd);
  conn->fd = -1;
  conn->done = true;
  // Wakes Shutdown's wait for all connections. The entry itself is reaped by the accept loop on a
  // later accept.
  cv_.notify_all();
}

std::string CallbackServer::Handle(const std::string& method, const std::string& target) {
  std::string_view t(target);
  // An absolute-form target ("http://127.0.0.1:port/callback?...") names
  // the same resource as its path.
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  // Only the path is unescaped, and it must equal "/callback" exactly, for any method. A path
  // whose escapes fail to decode gets 404.
  auto path = PathUnescape(raw_path);
  bool head_only = method == "HEAD";
  if (!path || *path != "/callback") {
    return Reply(404, "Not Found", "404 page not found\n", head_only);
  }
  // Pairs that do not decode are skipped; the rest still count.
  Values query = ParseQueryAll(raw_query).values;
  auto first = [&query](const char* key) {
    auto it = query.find(key);
    // A missing key, or one with no values, gives an empty string; when a key repeats, only its
    // first value counts.
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  CallbackResult r;
  r.code = first("code");
  r.state = first("state");
  // With no expected state every callback is accepted. Otherwise SameText needs an exact match,
  // length included.
  if (!expected_state_.empty() && !SameText(r.state, expected_state_)) {
    // Not from the browser of this sign-in: the real callback may still
    // come, so the wait goes on.
    LogWarn("auth: ignored a login callback whose state does not match",
            {{"error", internal::Printable(first("error"))},
             {"error_description", internal::Printable(first("error_description"))},
             {"has_code", r.code.empty() ? "false" : "true"}});
    // This answer never reaches Offer, so slot_ stays free for the real callback.
    return Reply(400, "Bad Request", "Login failed \u2014 you can close this tab.\n", head_only);
  }
  std::string body;
  // A code wins over any error in the same query.
  if (!r.code.empty()) {
    body = "Login successful \u2014 you can close this tab.\n";
  } else {
    body = "Login failed \u2014 you can close this tab.\n";
    // Neither a code nor an error says nothing the flow can act on; it is
    // told so rather than shown an empty error.
    const std::string code = first("error");
    if (!code.empty()) r.err = OAuthError{code, first("error_description"), 400}.ToError();
    // On failure the state is cleared, so a result without a code also carries no state.
    r.state.clear();
  }
  // The success or failure page is sent even when Offer drops this result because an earlier one
  // already filled the slot.
  Offer(std::move(r));
  return Reply(200, "OK", body, head_only);
}

void CallbackServer::Offer(CallbackResult r) {
  MutexLock lock(mu_);
  // A filled slot is never replaced, so Wait always sees the first result that was offered.
  if (slot_) return;
  slot_ = std::move(r);
  cv_.notify_all();
}

Result<CallbackResult> CallbackServer::Wait(const Context& ctx) {
  UniqueMutexLock lock(mu_);
  if (!ctx.WaitOn(cv_, lock, [this]() QV_REQUIRES(mu_) { return slot_.has_value(); })) {
    // When ctx ends without an error of its own, kCanceled is reported instead.
    return Err(ctx.Err().value_or(Error(kCanceled)));
  }
  // slot_ is copied, not taken, so a later Wait returns the same result at once.
  return *slot_;
}

void CallbackServer::Shutdown() {
  {
    MutexLock lock(mu_);
    // shut_down_ makes a second call, including the one from the destructor, return at once.
    if (shut_down_) return;
    shut_down_ = true;
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Any write makes the eventfd readable, which is what the accept loop's poll watches for. A
    // failed write is ignored.
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  // The accept thread is joined before the listening socket is closed; after the join, no new
  // connection can join conns_.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;

  UniqueMutexLock lock(mu_);
  // Connections still sending their request head are idle: close them now.
  for (Conn& c : conns_) {
    if (!c.done && !c.handling && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  auto all_done = [this]() QV_REQUIRES(mu_) {
    for (const Conn& c : conns_) {
      if (!c.done) return false;
    }
    return true;
  };
  // Returns once every connection is done or after kShutdownGrace; the notify_all at the end of
  // Serve makes the predicate get checked again.
  cv_.wait_for(lock, kShutdownGrace, all_done);
  for (Conn& c : conns_) {
    // Cutting the socket makes any read or write still running in Serve fail, so its thread can
    // reach its end.
    if (!c.done && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  // The list is moved out and mu_ released before joining. Each Serve thread takes mu_ to finish,
  // and it would block on a lock held through the join.
  std::list<Conn> conns = std::move(conns_);
  conns_.clear();
  lock.unlock();
  for (Conn& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

}  // namespace qv::auth
