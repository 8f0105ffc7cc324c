// The WebSocket connection under the tunnel: the one header that brings in
// the WebSocket and TLS libraries, shared by the two units that drive them
// (dial.cc: lookup, proxy, TLS and the upgrade; link.cc: the open
// connection). The client's own logic (tunnel.cc) sees only Conn.
#ifndef QV_TUNNEL_WS_STREAM_H_
#define QV_TUNNEL_WS_STREAM_H_

#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "proxy/base/context.h"
#include "proxy/base/mutex.h"
#include "proxy/tunnel/link.h"
#include "proxy/tunnel/tunnel.h"

namespace qv::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A layer under the WebSocket stream that watches the first bytes of the
// handshake's answer. An answer whose status is not 101 ends the read at
// its status line, with the status kept: a refusal is decided by its
// status whatever follows it (a large body, no length on a connection kept
// open, chunks without end), and nothing of that body is read.
template <class Next>
class StatusWatch {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit StatusWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Ends the watch once the upgrade has been accepted.
  void Stop() { watching_ = false; }
  // The status of an answer that was not 101, or 0.
  int declined_status() const { return declined_; }
  // What arrived of such an answer in its first read (its head, as a rule),
  // up to kMaxDeclinedHead bytes.
  const std::string& declined_head() const { return head_; }
  static constexpr size_t kMaxDeclinedHead = 8192;

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (!watching_) {
      next_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    next_.async_read_some(
        buffers, [this, buffers, h = std::decay_t<Handler>(std::forward<Handler>(handler))](
                     beast::error_code ec, std::size_t n) mutable {
          if (!ec) Look(buffers, n, ec);
          std::move(h)(ec, n);
        });
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class MutableBuffers>
  void Look(const MutableBuffers& buffers, std::size_t n, beast::error_code& ec) {
    constexpr size_t kHead = 13;  // "HTTP/1.1 101 "
    const size_t before = head_.size();
    if (head_.size() < kHead) {
      char bytes[kHead];
      const size_t want = std::min(kHead - head_.size(), n);
      const size_t got = net::buffer_copy(net::buffer(bytes, want), buffers, want);
      head_.append(bytes, got);
    }
    if (head_.size() < 12 || !head_.starts_with("HTTP/")) return;
    const size_t sp = head_.find(' ');
    if (sp == std::string::npos || sp + 4 > head_.size()) return;
    int status = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
      if (head_[i] < '0' || head_[i] > '9') return;
      status = status * 10 + (head_[i] - '0');
    }
    watching_ = false;
    if (status == 101) return;
    declined_ = status;
    // The rest of this read, for the headers a refusal carries (a wait).
    const size_t taken = head_.size() - before;
    if (n > taken && head_.size() < kMaxDeclinedHead) {
      beast::buffers_suffix<MutableBuffers> tail(buffers);
      tail.consume(taken);
      std::string rest(std::min(n - taken, kMaxDeclinedHead - head_.size()), '\0');
      const size_t got = net::buffer_copy(net::buffer(rest.data(), rest.size()), tail);
      head_.append(rest.data(), got);
    }
    ec = websocket::error::upgrade_declined;
  }

  Next next_;
  bool watching_ = true;
  int declined_ = 0;
  std::string head_;
};

template <class Next>
void teardown(beast::role_type role, StatusWatch<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, StatusWatch<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

// The TLS stream's teardown, named for our own stream type: the TLS close,
// then the TCP teardown below it, the first error being the one reported.
// The TLS library's own teardown for its stream is declared twice in its
// headers, which some compilers cannot choose between; this one is chosen
// first for our type, so that choice never arises.
class TlsTeardownOp : public net::coroutine {
 public:
  TlsTeardownOp(TlsLayer& s, beast::role_type role) : s_(s), role_(role) {}

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    BOOST_ASIO_CORO_REENTER(*this) {
      self.reset_cancellation_state(net::enable_total_cancellation());
      BOOST_ASIO_CORO_YIELD s_.async_shutdown(std::move(self));
      first_ = ec;
      BOOST_ASIO_CORO_YIELD {
        using websocket::async_teardown;
        async_teardown(role_, s_.next_layer(), std::move(self));
      }
      self.complete(first_ ? first_ : ec);
    }
  }

 private:
  TlsLayer& s_;
  beast::role_type role_;
  beast::error_code first_;
};

template <class Handler>
void async_teardown(beast::role_type role, StatusWatch<TlsLayer>& s, Handler&& handler) {
  net::async_compose<Handler, void(beast::error_code)>(TlsTeardownOp(s.next_layer(), role), handler,
                                                       s.next_layer());
}

using PlainWs = websocket::stream<StatusWatch<beast::tcp_stream>>;
using TlsWs = websocket::stream<StatusWatch<TlsLayer>>;

using Message = link::Received;

// One frame handed to the I/O thread to write: a reply or the goodbye.
// The frame owns its bytes, and the one caller that handed it waits on its
// own completion, so a caller that gives up leaves nothing borrowed behind.
class Outgoing {
 public:
  enum class Kind { kText, kClose };
  Outgoing(Kind kind, std::string data) : kind(kind), data(std::move(data)) {}

  const Kind kind;
  const std::string data;

  // On the I/O thread, once the frame went out or failed.
  void Finish(beast::error_code ec) {
    {
      MutexLock lock(mu_);
      done_ = true;
      ec_ = ec;
    }
    cv_.notify_all();
  }
  // Waits until the frame is finished or `ctx` ends; true when finished.
  bool Wait(const Context& ctx) {
    UniqueMutexLock lock(mu_);
    ctx.WaitOn(cv_, lock, [this]() QV_REQUIRES(mu_) { return done_; });
    return done_;
  }
  // Waits at most `bound`; true when finished.
  bool WaitFor(std::chrono::nanoseconds bound) {
    UniqueMutexLock lock(mu_);
    return cv_.wait_for(lock, bound, [this]() QV_REQUIRES(mu_) { return done_; });
  }
  // The write's error, once finished.
  beast::error_code ec() {
    MutexLock lock(mu_);
    return ec_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ QV_GUARDED_BY(mu_) = false;
  beast::error_code ec_ QV_GUARDED_BY(mu_);
};

// The connection's I/O state. During the dial every handler runs on the
// dialling thread; once Run starts, on the connection's own I/O thread,
// which reads frames (and so answers pings and closes) while the caller
// handles the messages already read.
//
// The I/O thread is the stream's one owner: it alone reads and writes it.
// Other threads hand it owned frames (Outgoing) through the I/O context and
// wait on their own frame's completion; the thread writes them one after
// the other from its queue, so no two writes ever meet, whoever asks. This
// is the pattern for every stream of the system (see also the browser
// supervisor's pipes): a stream's owner, a queue of owned messages, and a
// completion per message.
struct Conn::Impl {
  net::io_context ioc;
  std::unique_ptr<net::ssl::context> tls;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;

  // ---- Open connection (link.cc) ----
  std::thread io_thread;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  Mutex mu;
  std::condition_variable_any cv;
  // Messages read and not yet taken, and their size.
  std::deque<Message> inbox QV_GUARDED_BY(mu);
  size_t inbox_bytes QV_GUARDED_BY(mu) = 0;
  // No read is under way because the inbox is full.
  bool read_paused QV_GUARDED_BY(mu) = false;
  // The read side has ended, with this error.
  bool ended QV_GUARDED_BY(mu) = false;
  beast::error_code end_ec QV_GUARDED_BY(mu);
  // Set once the broker's close frame has arrived.
  bool peer_closed QV_GUARDED_BY(mu) = false;
  // Called (on the I/O thread) once the broker's close has arrived and once
  // the read side has ended.
  std::function<void()> on_end QV_GUARDED_BY(mu);

  beast::tcp_stream& Lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(*s); },
                      ws);
  }

  // Drives the I/O on this thread until `done` is set by a handler; only
  // while no I/O thread runs.
  void RunUntil(const bool& done) {
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
  }

  // One asynchronous step on this thread: `start` begins the operation
  // with the handler it is given; the result is its error code.
  template <typename Start>
  beast::error_code RunStep(Start&& start) {
    beast::error_code result;
    bool done = false;
    start([&result, &done](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    RunUntil(done);
    return result;
  }

  // Link (link.cc).
  Status Start(const Config& config);
  using Next = link::Next;
  Next Take(const Context& ctx, Message& out);
  beast::error_code WriteText(const Context& ctx, std::string_view data);
  void SendShutdownClose();
  websocket::close_reason Reason();
  void Close();

 private:
  void ReadNext();
  // Hands `frame` to the I/O thread, which writes it after those before.
  void Send(std::shared_ptr<Outgoing> frame);
  // On the I/O thread: starts writing the first frame waiting, unless one
  // is being written.
  void WriteNext();
  void WatchClosing();
  // Once a close is under way (the broker's, or the library's own after a
  // frame that breaks the protocol) the library waits for the broker to end
  // the stream, and only closing the socket ends that wait: this watch
  // looks every so often whether the connection is still open and closes
  // the socket kCloseHandshakeTimeout after it stopped being so.
  std::optional<net::steady_timer> close_watch;
  std::optional<std::chrono::steady_clock::time_point> closing_since;
  void Resume();
  size_t inbox_limit = 0;
  // The frames to write, the first being written while `writing`: touched
  // only on the I/O thread, so they need no lock.
  std::deque<std::shared_ptr<Outgoing>> outbox;
  bool writing = false;
};

}  // namespace qv::tunnel

#endif  // QV_TUNNEL_WS_STREAM_H_
