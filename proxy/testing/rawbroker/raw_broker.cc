/*
 * Implements a scripted WebSocket server at the byte level. Start binds an ephemeral loopback port
 * and runs an accept thread that gives every connection its own thread running Serve. Serve reads
 * the HTTP upgrade request, answers it (by default with a 101 and the computed accept key), counts
 * the connection and hands a Conn to the test's script. Conn parses client frames itself from a
 * buffer seeded with any bytes that followed the request head. All shared state sits in Impl under
 * one mutex and condition variable, which wake the Wait methods and held scripts.
 */
#include "proxy/testing/rawbroker/raw_broker.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "proxy/base/ascii.h"
#include "proxy/base/base64.h"
#include "proxy/base/mutex.h"
#include "proxy/base/space.h"

namespace qv::rawbroker {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Builds an unmasked server frame. The first byte is FIN plus the low four opcode bits, then comes
// the 7-bit length, or 126 and a 16-bit length, or 127 and a 64-bit length, all big-endian; a
// final text frame of 300 bytes starts 0x81, 126, 0x01, 0x2C.
std::string EncodeFrame(int opcode, std::string_view payload, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out.append(payload);
  return out;
}

// Code 1000 becomes bytes 0x03 0xE8, followed by the reason as given; an empty reason gives a
// two-byte payload.
std::string ClosePayload(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return p;
}

// State shared by the accept thread, every Serve thread and the caller; script and answer are set
// before the accept thread starts and are only read afterwards.
struct Broker::Impl {
  Script script;
  HandshakeAnswer answer;
  int listen_fd = -1;
  int port = 0;
  std::thread accept_thread;

  mutable Mutex mu;
  mutable std::condition_variable_any cv;
  bool stopping QV_GUARDED_BY(mu) = false;
  int connections QV_GUARDED_BY(mu) = 0;
  std::vector<std::string> notes QV_GUARDED_BY(mu);
  // Every accepted socket, kept until Stop so it can shut them down to unblock scripts and close
  // them after the joins.
  std::vector<int> fds QV_GUARDED_BY(mu);
  std::vector<std::thread> threads QV_GUARDED_BY(mu);
};

namespace {

// Whether `fd` becomes readable before `until`; false on timeout.
bool WaitReadable(int fd, Clock::time_point until) {
  // Polls in slices of at most 200ms and recomputes the time left each round, so a signal
  // interrupting poll just loops and the deadline still holds.
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report it
  }
}

// Returns the trimmed value of the first header line whose trimmed name matches
// case-insensitively, or an empty string when none does; AcceptKey then hashes that empty key like
// any other.
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFoldASCII(TrimSpace(line.substr(0, colon)), name)) {
      return std::string(TrimSpace(line.substr(colon + 1)));
    }
    // Stepping two past the line end also ends the loop after the last line, where end was set to
    // the size.
    pos = end + 2;
  }
  return "";
}

// Sec-WebSocket-Accept is the base64 of the SHA-1 of the client key joined with the protocol's
// fixed GUID.
std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// Waits for data until the deadline, then appends one recv of up to 64 KiB to buf_; false on
// timeout, end of stream or error.
bool Conn::Fill(Clock::time_point until) {
  if (!WaitReadable(fd_, until)) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Parses frames only from buf_, refilling it under one deadline for the whole frame. The header is
// 2, 4 or 10 bytes by the 7-bit length field, plus 4 for a mask, so a masked 5-byte frame needs
// 2+4+5 = 11 buffered bytes before it is taken. Bytes past the frame stay in buf_ for the next
// call.
std::optional<Frame> Conn::ReadFrame(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (buf_.size() >= 2) {
      const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
      uint64_t len = b[1] & 0x7f;
      size_t at = 2;
      bool whole_header = true;
      if (len == 126) {
        whole_header = buf_.size() >= 4;
        if (whole_header) len = (uint64_t{b[2]} << 8) | b[3];
        at = 4;
      } else if (len == 127) {
        whole_header = buf_.size() >= 10;
        if (whole_header) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        }
        at = 10;
      }
      const bool masked = (b[1] & 0x80) != 0;
      if (whole_header && buf_.size() >= at + (masked ? 4 : 0) + len) {
        Frame f;
        f.fin = (b[0] & 0x80) != 0;
        f.opcode = b[0] & 0x0f;
        unsigned char mask[4] = {0, 0, 0, 0};
        if (masked) {
          std::memcpy(mask, b + at, 4);
          at += 4;
        }
        f.payload = buf_.substr(at, len);
        // Byte i is XORed with mask[i % 4]; for an unmasked frame the mask stays zero, so the
        // payload is left as it came.
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
        buf_.erase(0, at + len);
        return f;
      }
    }
    if (!Fill(until)) return std::nullopt;
  }
}

// Loops over partial sends and retries EINTR; MSG_NOSIGNAL turns a write to a hung-up peer into a
// failed send instead of SIGPIPE.
bool Conn::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A zero linger timeout makes closing the socket abort the connection rather than end it normally;
// shutdown stops both directions at once, and Stop closes the descriptor later.
void Conn::Reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RDWR);
}

// Blocks this script's thread until Stop sets stopping and notifies the shared condition variable.
void Conn::Hold() {
  UniqueMutexLock g(broker_.impl_->mu);
  broker_.impl_->cv.wait(g,
                         [&]() QV_REQUIRES(broker_.impl_->mu) { return broker_.impl_->stopping; });
}

// True on end of stream or a read error, false only when the deadline passes first; data read
// meanwhile is dropped.
bool Conn::WaitForEnd(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (!WaitReadable(fd_, until)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

// The notify wakes WaitForNote and WaitForNotes so they recheck the list.
void Conn::Note(const std::string& line) {
  MutexLock g(broker_.impl_->mu);
  broker_.impl_->notes.push_back(line);
  broker_.impl_->cv.notify_all();
}

Broker::Broker() : impl_(std::make_unique<Impl>()) {}

Broker::~Broker() { Stop(); }

// Binding with port zero lets the kernel pick a free port, which getsockname reads back. On an
// early error the returned Err drops the broker, whose destructor runs Stop and so closes the
// listening socket.
Result<std::unique_ptr<Broker>> Broker::Start(Script script, HandshakeAnswer answer) {
  std::unique_ptr<Broker> b(new Broker());
  Impl& im = *b->impl_;
  im.script = std::move(script);
  im.answer = std::move(answer);
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (im.listen_fd < 0) return Err(fmt::format("rawbroker: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(im.listen_fd, 16) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Err(fmt::format("rawbroker: listen: {}", std::strerror(errno)));
  }
  im.port = ntohs(addr.sin_port);
  Broker* self = b.get();
  im.accept_thread = std::thread([self] {
    Impl& im = *self->impl_;
    for (;;) {
      // The lock is taken only after accept returns, and each connection is recorded and its
      // thread started under it, so Stop's later move of threads sees every started thread. Stop's
      // shutdown of the listening socket makes accept fail, and the stopping check then ends the
      // loop, closing any socket accepted in the race.
      const int fd = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      MutexLock g(im.mu);
      if (im.stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      im.fds.push_back(fd);
      im.threads.emplace_back([self, fd] { self->Serve(fd); });
    }
  });
  return b;
}

void Broker::Serve(int fd) {
  Impl& im = *impl_;
  std::string head;
  // The whole request head must arrive within 10 seconds, or the connection is dropped with no
  // answer and no number.
  const auto until = Clock::now() + std::chrono::seconds(10);
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, until)) return;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    head.append(chunk, static_cast<size_t>(n));
  }
  // Bytes after the blank line may already be the client's first frames; they seed the Conn's
  // buffer so ReadFrame sees them.
  std::string rest = head.substr(end + 4);
  head.resize(end);
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  // The target lies between the first two spaces: "GET /proxy/connect?x=1 HTTP/1.1" gives
  // "/proxy/connect?x=1".
  std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string accept = AcceptKey(HeaderValue(head, "Sec-WebSocket-Key"));
  const std::string answer =
      im.answer ? im.answer(accept)
                : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                  "Upgrade\r\nSec-WebSocket-Accept: " +
                      accept + "\r\n\r\n";
  Conn conn(*this, fd, std::move(target), std::move(rest));
  if (!conn.SendRaw(answer)) return;
  // Only connections whose answer was written get a number, starting at 1; the notify wakes
  // WaitForConnections.
  int number = 0;
  {
    MutexLock g(im.mu);
    number = ++im.connections;
    im.cv.notify_all();
  }
  // The script runs on this connection's thread; once it returns, the socket is shut down, and
  // Stop closes it later.
  im.script(conn, number);
  ::shutdown(fd, SHUT_RDWR);
}

std::string Broker::URL() const {
  return fmt::format("ws://127.0.0.1:{}/proxy/connect", impl_->port);
}

int Broker::port() const { return impl_->port; }

int Broker::Connections() const {
  MutexLock g(impl_->mu);
  return impl_->connections;
}

bool Broker::WaitForConnections(int n, milliseconds timeout) const {
  UniqueMutexLock g(impl_->mu);
  return impl_->cv.wait_for(g, timeout,
                            [&]() QV_REQUIRES(impl_->mu) { return impl_->connections >= n; });
}

bool Broker::WaitForNote(const std::string& line, milliseconds timeout) const {
  UniqueMutexLock g(impl_->mu);
  return impl_->cv.wait_for(g, timeout, [&]() QV_REQUIRES(impl_->mu) {
    return std::find(impl_->notes.begin(), impl_->notes.end(), line) != impl_->notes.end();
  });
}

bool Broker::WaitForNotes(size_t n, milliseconds timeout) const {
  UniqueMutexLock g(impl_->mu);
  return impl_->cv.wait_for(g, timeout,
                            [&]() QV_REQUIRES(impl_->mu) { return impl_->notes.size() >= n; });
}

std::vector<std::string> Broker::Notes() const {
  MutexLock g(impl_->mu);
  return impl_->notes;
}

// Runs once; later calls return at the stopping check. Under the lock it sets stopping, wakes held
// scripts and shuts every socket down, which ends blocking reads and the accept call. The joins
// happen outside the lock because the accept thread and the scripts take it themselves.
// Descriptors are closed only after every thread using them has ended.
void Broker::Stop() {
  Impl& im = *impl_;
  std::vector<std::thread> threads;
  {
    MutexLock g(im.mu);
    if (im.stopping) return;
    im.stopping = true;
    im.cv.notify_all();
    for (int fd : im.fds) ::shutdown(fd, SHUT_RDWR);
    if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
  }
  if (im.accept_thread.joinable()) im.accept_thread.join();
  {
    MutexLock g(im.mu);
    threads = std::move(im.threads);
  }
  for (auto& t : threads) t.join();
  MutexLock g(im.mu);
  for (int fd : im.fds) ::close(fd);
  if (im.listen_fd >= 0) ::close(im.listen_fd);
}

}  // namespace qv::rawbroker
