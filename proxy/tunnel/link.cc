// The open connection: its own I/O thread reads frames all the time, so
// pings are answered and a close is returned while the caller is busy with
// a message; the caller takes the messages one at a time, in order, and
// writes each reply before it takes the next.
#include <fmt/core.h>

#include <boost/asio/post.hpp>
#include <chrono>

#include "proxy/base/duration.h"
#include "proxy/base/thread.h"
#include "proxy/tunnel/ws_ops.h"
#include "proxy/tunnel/ws_stream.h"

namespace qv::tunnel {

using namespace std::chrono_literals;

namespace {

// How long the goodbye frame, or a reply still going out, may take on
// shutdown.
constexpr auto kShutdownGrace = 1s;
// Messages read ahead while one is handled: past this many (or past the
// read limit in bytes) reading waits, so a broker that floods a busy
// program is held back by TCP instead of by memory.
constexpr size_t kMaxWaitingMessages = 16;
constexpr std::string_view kShutdownText = "proxy shutting down";
constexpr auto kCloseWatchTick = 250ms;

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

// The library pings a broker that has sent nothing for half the liveness
// window and closes the socket when the whole window passes without a byte
// from it; a close under way (the broker's, or the library's own after a
// frame that breaks the protocol) may take kCloseHandshakeTimeout.
Status Conn::Impl::Start(const Config& config) {
  const int64_t limit = config.read_limit;
  inbox_limit = limit > 0 ? static_cast<size_t>(limit) : kDefaultReadLimit;
  std::visit(
      [&](auto& s) {
        WsOps<std::decay_t<decltype(*s)>>::Configure(
            *s, limit > 0 ? static_cast<uint64_t>(limit) : 0,
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseHandshakeTimeout),
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                config.liveness_timeout),
            [this] {
              std::function<void()> notify;
              {
                MutexLock lock(mu);
                peer_closed = true;
                notify = on_end;
              }
              // The broker is going: the message being handled learns it
              // now, not once the close handshake is over.
              if (notify) notify();
            });
      },
      ws);
  ioc.restart();
  work.emplace(net::make_work_guard(ioc));
  close_watch.emplace(ioc);
  net::post(ioc, [this] {
    ReadNext();
    WatchClosing();
  });
  Result<std::thread> t = StartThread("the tunnel connection's I/O", [this] { ioc.run(); });
  if (!t) {
    // The posted first read never runs; Close() tears the socket down on
    // this thread.
    work.reset();
    return Err(t.error());
  }
  io_thread = std::move(*t);
  return Ok();
}

void Conn::Impl::WatchClosing() {
  close_watch->expires_after(kCloseWatchTick);
  close_watch->async_wait([this](beast::error_code ec) {
    if (ec) return;
    {
      MutexLock lock(mu);
      if (ended) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (std::visit([](auto& s) { return s->is_open(); }, ws)) {
      closing_since.reset();
    } else if (!closing_since) {
      closing_since = now;
    } else if (now - *closing_since >= kCloseHandshakeTimeout) {
      beast::error_code ignored;
      Lowest().socket().close(ignored);
      return;
    }
    WatchClosing();
  });
}

// On the I/O thread: the next read, unless the inbox is full.
void Conn::Impl::ReadNext() {
  {
    MutexLock lock(mu);
    if (ended) return;
    if (inbox.size() >= kMaxWaitingMessages || inbox_bytes >= inbox_limit) {
      read_paused = true;
      return;
    }
  }
  auto buffer = std::make_shared<beast::flat_buffer>();
  std::visit(
      [&](auto& s) {
        WsOps<std::decay_t<decltype(*s)>>::AsyncRead(
            *s, *buffer, [this, buffer, &s](beast::error_code ec) {
              std::function<void()> notify_end;
              {
                MutexLock lock(mu);
                if (ec) {
                  ended = true;
                  end_ec = ec;
                  notify_end = std::move(on_end);
                } else {
                  Message m{s->got_text(), beast::buffers_to_string(buffer->data())};
                  inbox_bytes += m.data.size();
                  inbox.push_back(std::move(m));
                }
              }
              cv.notify_all();
              if (notify_end) notify_end();
              if (!ec) ReadNext();
            });
      },
      ws);
}

void Conn::Impl::Resume() {
  net::post(ioc, [this] {
    {
      MutexLock lock(mu);
      if (!read_paused) return;
      read_paused = false;
    }
    ReadNext();
  });
}

Conn::Impl::Next Conn::Impl::Take(const Context& ctx, Message& out) {
  UniqueMutexLock lock(mu);
  ctx.WaitOn(cv, lock, [this]() QV_REQUIRES(mu) { return ended || !inbox.empty(); });
  if (ctx.Done()) return Next::kContextEnded;
  // Once the broker has gone, what it sent before is not answered: no
  // reply could reach it.
  if (ended) return Next::kEnded;
  out = std::move(inbox.front());
  inbox.pop_front();
  inbox_bytes -= out.data.size();
  const bool resume = read_paused;
  lock.unlock();
  if (resume) Resume();
  return Next::kMessage;
}

void Conn::Impl::Send(std::shared_ptr<Outgoing> frame) {
  net::post(ioc, [this, frame = std::move(frame)]() mutable {
    outbox.push_back(std::move(frame));
    WriteNext();
  });
}

void Conn::Impl::WriteNext() {
  if (writing || outbox.empty()) return;
  writing = true;
  // The frame stays first in the queue, and owns its bytes, until the
  // library is done with them.
  Outgoing& frame = *outbox.front();
  auto finished = [this](beast::error_code ec) {
    std::shared_ptr<Outgoing> done = std::move(outbox.front());
    outbox.pop_front();
    writing = false;
    done->Finish(ec);
    WriteNext();
  };
  if (frame.kind == Outgoing::Kind::kClose) {
    bool closing;
    {
      MutexLock lock(mu);
      closing = peer_closed || ended;
    }
    // The broker's close is already being answered: nothing more goes out.
    if (closing || !Lowest().socket().is_open()) {
      net::post(ioc, [finished] { finished({}); });
      return;
    }
    std::visit(
        [&](auto& s) { WsOps<std::decay_t<decltype(*s)>>::AsyncClose(*s, frame.data, finished); },
        ws);
    return;
  }
  std::visit(
      [&](auto& s) { WsOps<std::decay_t<decltype(*s)>>::AsyncWriteText(*s, frame.data, finished); },
      ws);
}

beast::error_code Conn::Impl::WriteText(const Context& ctx, std::string_view data) {
  auto frame = std::make_shared<Outgoing>(Outgoing::Kind::kText, std::string(data));
  Send(frame);
  if (!frame->Wait(ctx)) {
    // The context ended while the reply goes out: it gets a moment more,
    // but a broker that stopped reading cannot hold the shutdown.
    if (!frame->WaitFor(kShutdownGrace)) {
      net::post(ioc, [this] { Lowest().cancel(); });
      frame->Wait(Context::Background());
    }
  }
  return frame->ec();
}

// The goodbye on shutdown goes through the library's own close, so that it
// takes its turn with the library's other writes (its answer to a close
// the broker sent at the same moment above all), and through the queue, so
// that it follows a reply of ours still going out. The broker's answer is
// waited for no longer than the goodbye's own second; the connection is
// closed right after either way.
void Conn::Impl::SendShutdownClose() {
  auto frame = std::make_shared<Outgoing>(Outgoing::Kind::kClose, std::string(kShutdownText));
  Send(frame);
  frame->WaitFor(kShutdownGrace);
}

websocket::close_reason Conn::Impl::Reason() {
  return std::visit([](auto& s) { return s->reason(); }, ws);
}

void Conn::Impl::Close() {
  if (!io_thread.joinable()) {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
    return;
  }
  net::post(ioc, [this] {
    beast::error_code ignored;
    if (close_watch) close_watch->cancel();
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  });
  {
    // The read ends at the closed socket; the library's timers do not
    // outlive it.
    UniqueMutexLock lock(mu);
    cv.wait_for(lock, kShutdownGrace, [this]() QV_REQUIRES(mu) { return ended || read_paused; });
  }
  work.reset();
  ioc.stop();
  io_thread.join();
}

namespace link {

Status Start(Conn& conn, const Config& config, std::function<void()> on_end) {
  {
    MutexLock lock(conn.impl().mu);
    conn.impl().on_end = std::move(on_end);
  }
  return conn.impl().Start(config);
}

Next Take(Conn& conn, const Context& ctx, Received& out) { return conn.impl().Take(ctx, out); }

std::optional<std::string> WriteText(Conn& conn, const Context& ctx, std::string_view data) {
  if (beast::error_code ec = conn.impl().WriteText(ctx, data)) {
    return fmt::format("websocket: write: {}", ec.message());
  }
  return std::nullopt;
}

void SendShutdownClose(Conn& conn) { conn.impl().SendShutdownClose(); }

void Close(Conn& conn) { conn.impl().Close(); }

End HowItEnded(Conn& conn, std::chrono::nanoseconds liveness) {
  Conn::Impl& impl = conn.impl();
  beast::error_code ec;
  bool peer_closed;
  {
    MutexLock lock(impl.mu);
    ec = impl.end_ec;
    peer_closed = impl.peer_closed;
  }
  End end;
  // The broker's close counts as its close even when the wait for its end
  // of stream had to be cut short.
  if (ec == websocket::error::closed || peer_closed) {
    const websocket::close_reason reason = impl.Reason();
    end.closed = true;
    end.code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    end.text = std::string(reason.reason.data(), reason.reason.size());
  } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    // The stream ended without a close frame: the abnormal closure.
    end.closed = true;
    end.code = 1006;
    end.text = "unexpected EOF";
  } else if (ec == beast::error::timeout) {
    end.failure = fmt::format("websocket: read: broker silent for {} (no frame, no pong)",
                              FormatDuration(liveness));
  } else {
    end.failure = fmt::format("websocket: read: {}", ec.message());
  }
  return end;
}

}  // namespace link

}  // namespace qv::tunnel
