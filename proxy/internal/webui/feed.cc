// The live feed: a viewer's WebSocket, fed from the broker's subscription.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/beast/websocket.hpp>

#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/webui/server_impl.h"

namespace qv::webui {

namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kFeedWriteTimeout = std::chrono::seconds(2);
// A viewer has this long to finish a message it began; a feed that waits
// longer is dropped (the page reconnects).
constexpr auto kFeedReadTimeout = std::chrono::seconds(2);
// Bytes a viewer may leave unread in our socket before it counts as behind.
// A frame is a few hundred bytes, so this is seconds of a slow link's worth,
// and what the viewer is shown is never older than that.
constexpr int kFeedBacklogBytes = 8 << 10;
// While behind, frames are not sent but counted; once the viewer has read
// its backlog it is told how many it missed. One that stays behind this
// long is dropped (its page reconnects and starts from the current state).
constexpr auto kFeedBehindLimit = std::chrono::seconds(10);
// How often a viewer that is behind is looked at again.
constexpr auto kFeedCatchUpPoll = std::chrono::milliseconds(250);

// Bytes written to `fd` that the peer has not yet taken.
int Unsent(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

std::string MissedFrame(const std::string& session_id, int64_t missed) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "missed")
      .Field("session_id", session_id)
      .Key("missed")
      .Int(missed)
      .EndObject();
  return w.Take();
}

}  // namespace

bool Server::Impl::HandleSessionWS(const Request& req, const std::string& id, Conn& c,
                                   std::optional<Reply>* refusal) {
  if (!opts.broker) {
    *refusal = TextError(503, "broker unavailable");
    return false;
  }
  if (!websocket::is_upgrade(req)) {
    *refusal = TextError(400, "Bad Request");
    return false;
  }
  if (!FeedOriginAllowed(req)) {
    *refusal = TextError(403, "Forbidden");
    return false;
  }
  websocket::stream<tcp::socket&> ws(c.socket);
  boost::system::error_code ec;
  SetDeadline(c, kWriteTimeout);
  ws.accept(req, ec);
  SetDeadline(c, std::nullopt);
  if (ec) return true;  // the connection is spent either way
  {
    MutexLock lock(mu);
    c.phase = Conn::Phase::kFeed;
  }
  std::shared_ptr<Subscription> sub = opts.broker->Subscribe(id);
  ws.text(true);
  int64_t missed = 0;
  std::optional<SteadyClock::time_point> behind_since;
  while (true) {
    auto [wake_ctx, wake] = missed > 0 || behind_since
                                ? Context::WithTimeout(c.ctx, kFeedCatchUpPoll)
                                : Context::WithCancel(c.ctx);
    bool readable = false;
    {
      MutexLock lock(mu);
      c.feed_wake = wake;
      readable = c.feed_readable;
    }
    std::optional<std::string> frame;
    if (!readable) frame = sub->Frames().Pop(wake_ctx);
    if (!frame && !sub->Frames().Closed() && !c.ctx.Done()) {
      MutexLock lock(mu);
      readable = c.feed_readable;
    }
    wake();
    if (readable) {
      // The viewer sent something. A close frame is answered by the read
      // itself and ends the feed, as does the end of the stream; anything
      // else the viewer says is of no interest.
      beast::flat_buffer incoming;
      SetDeadline(c, kFeedReadTimeout);
      ws.read(incoming, ec);
      SetDeadline(c, std::nullopt);
      if (ec) break;
      MutexLock lock(mu);
      c.feed_readable = false;
      continue;
    }
    const bool ending = !frame && (sub->Frames().Closed() || c.ctx.Done());
    if (!ending) {
      const auto now = SteadyClock::now();
      if (Unsent(c.socket.native_handle()) > kFeedBacklogBytes) {
        if (!behind_since) behind_since = now;
        if (now - *behind_since > kFeedBehindLimit) break;
        if (frame) ++missed;
        continue;
      }
      behind_since.reset();
      if (missed > 0) {
        const std::string told = MissedFrame(id, missed);
        SetDeadline(c, kFeedWriteTimeout);
        ws.write(asio::buffer(told), ec);
        SetDeadline(c, std::nullopt);
        if (ec) break;
        missed = 0;
      }
      if (!frame) continue;
    }
    if (!frame) {
      // The broker is closing, or the server is going away while the feed
      // still runs: either way the viewer learns why the feed ends.
      SetDeadline(c, kFeedWriteTimeout);
      ws.close(websocket::close_reason(websocket::close_code::going_away, "server shutting down"),
               ec);
      SetDeadline(c, std::nullopt);
      break;
    }
    SetDeadline(c, kFeedWriteTimeout);
    ws.write(asio::buffer(*frame), ec);
    SetDeadline(c, std::nullopt);
    if (ec) break;
  }
  sub->Unsubscribe();
  MutexLock lock(mu);
  c.feed_wake.reset();
  return true;
}

}  // namespace qv::webui
