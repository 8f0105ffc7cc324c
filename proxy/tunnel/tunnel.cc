#include "proxy/tunnel/tunnel.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/duration.h"
#include "proxy/base/query.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/thread.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/lib/httpclient/retry_after.h"
#include "proxy/lib/url/url.h"
#include "proxy/tunnel/link.h"

namespace qv::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr auto kMaxBackoff = 60s;
// The longest Retry-After of a refused upgrade that is waited out.
constexpr std::chrono::seconds kMaxRetryAfter{300};
// A connection that ends sooner than this after its handshake was no
// connection to speak of: a broker that accepts and hangs up (or a proxy
// or balancer in front of one that is down) is redialled with the back-off
// of a failed dial, not at once.
constexpr auto kStableConnection = 5s;

class FuncDispatcher : public Dispatcher {
 public:
  FuncDispatcher(DispatchFunc fn, std::function<void()> on_connection_end)
      : fn_(std::move(fn)), on_connection_end_(std::move(on_connection_end)) {}
  Result<std::optional<std::string>> Dispatch(const Context& ctx, std::string_view raw) override {
    return fn_(ctx, raw);
  }
  void ConnectionEnded() override {
    if (on_connection_end_) on_connection_end_();
  }

 private:
  DispatchFunc fn_;
  std::function<void()> on_connection_end_;
};

bool IsFatal(const Error& err) {
  return Is(err, kErrMissingSessionID) || Is(err, kErrBadBearer) || Is(err, kErrDuplicateSession);
}

// An error that reads as the sentinel's text, ": " and `detail`, and that
// Is() matches to the sentinel.
Error SentinelError(const Sentinel& sentinel, std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", sentinel.text, detail), Error(sentinel));
}

LogAttr Attr(std::string key, json::Value value) {
  return LogAttr{std::move(key), std::move(value)};
}

Result<url::URL> ParseURL(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) {
    return Err(fmt::format("parse {}: {}", Quote(RedactURL(text)), parsed.error().message()));
  }
  return parsed;
}

using internal::ControlEnvelope;

std::optional<ControlEnvelope> DecodeEnvelope(const json::Value& parsed) {
  ControlEnvelope env;
  json::RecordReader rd(parsed, "ControlEnvelope");
  rd.Get("type", &env.type);
  rd.Get("session_id", &env.session_id);
  rd.Get("project_id", &env.project_id);
  rd.Get("account_id", &env.account_id);
  if (const json::Value* m = rd.Member("app_context"); m != nullptr) {
    if (!m->is_object()) {
      rd.Mismatch("app_context", *m, "object");
    } else {
      env.app_context = std::make_shared<const json::Value>(*m);
    }
  }
  if (!rd.ok()) return std::nullopt;
  return env;
}

}  // namespace

std::shared_ptr<Dispatcher> DispatcherFromFunc(DispatchFunc fn,
                                               std::function<void()> on_connection_end) {
  return std::make_shared<FuncDispatcher>(std::move(fn), std::move(on_connection_end));
}

Status CheckBrokerURL(std::string_view text) {
  const std::string shown = Quote(RedactURL(text));
  auto parsed = url::Parse(text, url::Grammar::kURI);
  if (!parsed) {
    return Err(fmt::format("broker URL {} is not a URL ({}); give a ws:// or wss:// address", shown,
                           parsed.error().message()));
  }
  const std::string scheme = ToLowerASCII(parsed->scheme);
  if (scheme != "ws" && scheme != "wss") {
    return Err(fmt::format("broker URL {} must start with ws:// or wss://", shown));
  }
  if (parsed->has_userinfo) {
    return Err(
        fmt::format("broker URL {} must not carry a user name or password; the stored login is the "
                    "credential",
                    shown));
  }
  if (parsed->host.empty()) return Err(fmt::format("broker URL {} has no host", shown));
  return Ok();
}

Result<std::unique_ptr<Client>> NewClient(Config config, Clock& clock) {
  if (config.broker_url.empty()) return Err("tunnel: BrokerURL is required");
  if (auto u = ParseURL(config.broker_url); !u) {
    return Err(
        Error::WithCause(fmt::format("tunnel: BrokerURL {} not parseable: {}",
                                     Quote(RedactURL(config.broker_url)), u.error().message()),
                         u.error()));
  }
  if (config.session_id.empty()) return Err("tunnel: SessionID is required");
  if (!config.token_source) return Err("tunnel: TokenSource is required");
  if (!config.dispatcher) return Err("tunnel: Dispatcher is required");
  if (config.read_limit == 0) config.read_limit = kDefaultReadLimit;
  if (config.liveness_timeout <= std::chrono::nanoseconds::zero()) {
    config.liveness_timeout = kDefaultLivenessTimeout;
  }
  if (!config.logger) config.logger = GetLogger();
  return std::unique_ptr<Client>(new Client(std::move(config), clock));
}

namespace {

Result<link::Target> TargetOf(const url::URL& u) {
  const std::string scheme = ToLowerASCII(u.scheme);
  if ((scheme != "ws" && scheme != "wss") || u.has_userinfo || u.host.empty()) {
    return Err("websocket: malformed ws or wss URL");
  }
  link::Target t;
  t.tls = scheme == "wss";
  t.host = u.host_address;
  t.port = !u.port.empty() ? u.port : (t.tls ? "443" : "80");
  t.host_header = u.has_port ? u.host + ":" + u.port : u.host;
  t.resource = u.path.empty() ? "/" : u.path;
  if (u.has_query) t.resource += "?" + u.query;
  return t;
}

// The bearer for one dial. A login that must be renewed refuses the
// program for good, as the broker's 4401 would.
Result<std::string> Bearer(const Config& config, const Context& ctx) {
  auto token = config.token_source(ctx);
  if (token) return token;
  if (Is(token.error(), auth::kErrReLoginRequired)) {
    return Err(SentinelError(kErrBadBearer, "token source: " + token.error().message()));
  }
  return Err(Wrap(token.error(), "tunnel: token source"));
}

// The broker URL with this connection's query keys set among its own.
Result<url::URL> DialURL(const Config& config) {
  auto parsed = ParseURL(config.broker_url);
  if (!parsed) return Err(Wrap(parsed.error(), "tunnel: broker url parse"));
  url::URL u = std::move(*parsed);
  Values query;
  if (u.has_query) query = ParseQueryAll(u.query).values;
  query["session_id"] = {config.session_id};
  if (!config.proxy_version.empty()) query["proxy_version"] = {config.proxy_version};
  if (!config.proxy_commit.empty()) query["proxy_commit"] = {config.proxy_commit};
  u.has_query = true;
  u.query = EncodeValues(query);
  return u;
}

// A line that repeats while the broker keeps failing the program is said
// once, then only at debug level until a connection holds: the back-off's
// own line names every retry.
LogLevel Repeating(bool quiet, LogLevel level) { return quiet ? LogLevel::kDebug : level; }

}  // namespace

Result<std::unique_ptr<Conn>> Client::Dial(const Context& ctx) {
  auto token = Bearer(config_, ctx);
  if (!token) return Err(token.error());
  auto u = DialURL(config_);
  if (!u) return Err(u.error());
  const std::string url = u->Text();
  const bool quiet = quiet_.load();

  int http_status = 0;
  std::string retry_after;
  auto fail = [&](Error err) -> Result<std::unique_ptr<Conn>> {
    LogTo(*config_.logger, Repeating(quiet, LogLevel::kWarn), "tunnel: dial failed",
          {Attr("http_status", http_status), Attr("err", err.message())});
    if (http_status == 401) return Err(SentinelError(kErrBadBearer, err.message()));
    // A broker that says how long to stay away is heeded, up to a bound:
    // coming back sooner only earns the same refusal.
    if (http_status == 429 || http_status == 503) {
      if (auto wait = httpclient::ParseRetryAfter(retry_after, clock_.Now(), kMaxRetryAfter)) {
        retry_after_ns_.store(std::chrono::nanoseconds(*wait).count());
        return Err(
            Error::WithCause(fmt::format("{} (the broker asks to wait {} before trying again)",
                                         err.message(), FormatDuration(*wait)),
                             std::move(err)));
      }
    }
    return Err(std::move(err));
  };

  LogTo(*config_.logger, LogLevel::kDebug, "tunnel: dialing broker",
        {Attr("url", RedactURL(url)), Attr("session_id", config_.session_id)});
  auto target = TargetOf(*u);
  if (!target) return fail(target.error());
  auto conn = link::Open(ctx, *target, *token, http_status, &retry_after);
  if (!conn) return fail(conn.error());
  LogTo(*config_.logger, Repeating(quiet, LogLevel::kInfo), "tunnel: connected",
        {Attr("session_id", config_.session_id), Attr("broker", RedactURL(url))});
  // A state file that cannot be written must not cost the connection.
  IgnoreError(runtimestate::RecordTunnelConnect(clock_.Now()));
  return conn;
}

namespace {

// What the end of the read side means for the connection: a fatal
// refusal, a normal end (any other close, or the stream just ending), or a
// failure.
Status MapReadError(Logger& logger, bool quiet, const link::End& end) {
  if (!end.closed) {
    Error err(end.failure);
    LogTo(logger, Repeating(quiet, LogLevel::kWarn), "tunnel: read error",
          {Attr("err", err.message())});
    return Err(std::move(err));
  }
  const std::string close_text = end.text.empty()
                                     ? fmt::format("websocket: close {}", end.code)
                                     : fmt::format("websocket: close {}: {}", end.code, end.text);
  switch (end.code) {
    case 4400:
      return Err(SentinelError(kErrMissingSessionID, close_text));
    case 4401:
      return Err(SentinelError(kErrBadBearer, close_text));
    case 4409:
      return Err(SentinelError(kErrDuplicateSession, close_text));
    default:
      LogTo(logger, Repeating(quiet, LogLevel::kWarn), "tunnel: peer closed WS",
            {Attr("code", end.code), Attr("text", end.text)});
      return Ok();
  }
}

}  // namespace

namespace internal {

// The connection's reader and the ordered lane both go by this reading, so that a frame is never
// answered by one and left alone by the other. A control envelope (a "type" of any kind) is never a
// message for the dispatcher, whatever else it holds. Of the rest, a ping and the cancel of a call
// touch no page, no tool and no session and the broker may need them answered while a call runs:
// they are handled at once, beside the message under way; everything else waits its turn.
FrameReading ReadFrame(std::string_view raw) {
  FrameReading reading;
  auto parsed = json::Parse(raw);
  if (!parsed) return reading;
  if (std::optional<ControlEnvelope> env = DecodeEnvelope(*parsed); env && !env->type.empty()) {
    reading.handling =
        env->type == "session.start" ? FrameHandling::kSessionStart : FrameHandling::kIgnored;
    reading.envelope = std::move(*env);
    return reading;
  }
  if (!parsed->is_object()) return reading;
  const json::Object& obj = parsed->as_object();
  auto method = obj.find("method");
  if (method == obj.end() || !method->second.is_string()) return reading;
  const bool has_id = obj.contains("id");
  const std::string& m = method->second.as_string();
  if ((m == "ping" && has_id) || (m == "notifications/cancelled" && !has_id)) {
    reading.handling = FrameHandling::kAtOnce;
  }
  return reading;
}

}  // namespace internal

namespace {

// Whether `raw` may be read as kAtOnce at all: the reader parses only
// those, so that a large call costs the reader nothing.
bool MayBeAtOnce(std::string_view raw) {
  return raw.find("ping") != std::string_view::npos ||
         raw.find("cancelled") != std::string_view::npos;
}

// The messages that are handled in order, one at a time (tool calls,
// protocol requests, session announcements), on a thread of their own, so
// that the connection's thread goes on reading and answers pings and
// cancels meanwhile. At most kMaxQueued wait; past that the reader waits
// too, and the broker is held back by the connection's own read-ahead
// bound and then by TCP.
class OrderedLane {
 public:
  using Handler = std::function<void(link::Received&)>;

  explicit OrderedLane(Handler handle) : handle_(std::move(handle)) {}
  ~OrderedLane() { Stop(); }

  // Starts the lane's thread; fails when the system refuses it.
  Status Start() {
    Result<std::thread> t = StartThread("the tunnel's ordered lane", [this] { Loop(); });
    if (!t) return Err(t.error());
    thread_ = std::move(*t);
    return Ok();
  }
  OrderedLane(const OrderedLane&) = delete;
  OrderedLane& operator=(const OrderedLane&) = delete;

  // Queues `msg` behind the ones waiting; false when `ctx` ended while the
  // queue was full.
  bool Push(const Context& ctx, link::Received msg) {
    UniqueMutexLock lock(mu_);
    ctx.WaitOn(cv_, lock, [this]() QV_REQUIRES(mu_) { return queue_.size() < kMaxQueued; });
    if (queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(msg));
    cv_.notify_all();
    return true;
  }

  // Drops what waits, lets the message under way finish (its context has
  // ended by then, or is about to) and ends the thread.
  void Stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kMaxQueued = 16;

  void Loop() {
    for (;;) {
      link::Received msg;
      {
        UniqueMutexLock lock(mu_);
        cv_.wait(lock, [this]() QV_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        msg = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      handle_(msg);
    }
  }

  Handler handle_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<link::Received> queue_ QV_GUARDED_BY(mu_);
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

Status Client::Run(const Context& ctx, std::unique_ptr<Conn> conn) {
  connected_.store(true);
  struct Down {
    std::atomic<bool>& flag;
    ~Down() { flag.store(false); }
  } down{connected_};
  const bool quiet = quiet_.load();
  // The connection reads on its own thread from here on, so pings and a
  // close from the broker are answered while a message is handled. A
  // message's handling sees the end of the connection as the end of its
  // context: an answer that can no longer be delivered is not worked on.
  auto [conn_ctx, cancel_conn] = Context::WithCancel(ctx);
  if (Status st = link::Start(*conn, config_, [cancel = cancel_conn] { cancel(); }); !st) {
    link::Close(*conn);
    return Err(Wrap(st.error(), "tunnel"));
  }

  // Reading stops when the caller's context ends, or once a reply could
  // not be written (the connection is then over).
  auto [read_ctx, stop_reading] = Context::WithCancel(ctx);
  Mutex failure_mu;
  std::optional<Error> write_failure;

  // Dispatches one JSON-RPC message and writes its reply; false when the
  // reply could not be written.
  auto answer = [&](std::string_view raw) {
    auto reply = config_.dispatcher->Dispatch(conn_ctx, raw);
    if (!reply) {
      LogTo(*config_.logger, LogLevel::kError, "tunnel: dispatch failed — dropping request",
            {Attr("err", reply.error().message()),
             Attr("req_len", static_cast<long long>(raw.size()))});
      return true;
    }
    if (!reply->has_value()) return true;
    // The broker closed the connection while the message was handled: no
    // reply can reach it, and how the connection ended is what counts.
    if (conn_ctx.Done() && !ctx.Done()) return true;
    if (auto failure = link::WriteText(*conn, ctx, **reply)) {
      Error err(*failure);
      LogTo(*config_.logger, LogLevel::kWarn, "tunnel: write error — session ended",
            {Attr("err", err.message())});
      {
        MutexLock lock(failure_mu);
        if (!write_failure) write_failure = std::move(err);
      }
      stop_reading();
      return false;
    }
    return true;
  };

  OrderedLane lane([&](link::Received& msg) {
    internal::FrameReading reading = internal::ReadFrame(msg.data);
    const ControlEnvelope* env = &reading.envelope;
    if (reading.handling == internal::FrameHandling::kInOrder ||
        reading.handling == internal::FrameHandling::kAtOnce) {
      answer(msg.data);
      return;
    }
    if (reading.handling == internal::FrameHandling::kSessionStart) {
      LogTo(*config_.logger, LogLevel::kInfo, "tunnel: session.start received",
            {Attr("session_id", env->session_id), Attr("project_id", env->project_id)});
      if (config_.on_session_start) {
        Status st = config_.on_session_start(conn_ctx, env->session_id, env->project_id,
                                             env->account_id, env->app_context);
        if (!st) {
          LogTo(*config_.logger, LogLevel::kWarn, "tunnel: OnSessionStart failed",
                {Attr("err", st.error().message())});
        }
      }
      return;
    }
    LogTo(*config_.logger, LogLevel::kDebug, "tunnel: unknown control envelope type — ignoring",
          {Attr("type", env->type)});
  });
  if (Status st = lane.Start(); !st) {
    link::Close(*conn);
    cancel_conn();
    config_.dispatcher->ConnectionEnded();
    return Err(Wrap(st.error(), "tunnel"));
  }

  auto failed = [&]() -> Status {
    MutexLock lock(failure_mu);
    return write_failure ? Status(Err(*write_failure)) : Ok();
  };

  Status result = Ok();
  for (;;) {
    link::Received msg;
    const link::Next next = link::Take(*conn, read_ctx, msg);
    if (next == link::Next::kContextEnded) {
      // The message under way finishes first: its reply, and then the
      // goodbye, go out one after the other.
      lane.Stop();
      if (ctx.Done()) {
        link::SendShutdownClose(*conn);
      } else {
        result = failed();
      }
      break;
    }
    if (next == link::Next::kEnded) {
      lane.Stop();
      result =
          MapReadError(*config_.logger, quiet, link::HowItEnded(*conn, config_.liveness_timeout));
      break;
    }
    if (!msg.text) {
      LogTo(*config_.logger, LogLevel::kWarn, "tunnel: non-text frame dropped",
            {Attr("message_type", 2), Attr("len", static_cast<long long>(msg.data.size()))});
      continue;
    }
    if (MayBeAtOnce(msg.data) &&
        internal::ReadFrame(msg.data).handling == internal::FrameHandling::kAtOnce) {
      answer(msg.data);
      continue;
    }
    // A full queue and an ended context: the next Take says how it ended.
    lane.Push(read_ctx, std::move(msg));
  }
  link::Close(*conn);
  conn.reset();
  cancel_conn();
  // Both lanes are done with the connection: nothing more of it reaches
  // the dispatcher.
  config_.dispatcher->ConnectionEnded();
  return result;
}

std::chrono::nanoseconds Client::Jittered(std::chrono::nanoseconds delay) {
  // Up to a quarter less than the delay: clients that lost the broker
  // together do not come back together, and no wait exceeds the ceiling.
  MutexLock lock(rng_mu_);
  std::uniform_int_distribution<int64_t> spread(0, delay.count() / 4);
  return delay - std::chrono::nanoseconds(spread(rng_));
}

Status Client::RunForever(const Context& ctx) {
  std::chrono::nanoseconds delay = 1s;
  auto back_off = [&](std::string_view line, const std::string& why) {
    // Never sooner than the broker's Retry-After, when it sent one.
    const std::chrono::nanoseconds sleep =
        std::max(Jittered(delay), std::chrono::nanoseconds(retry_after_ns_.exchange(0)));
    LogTo(*config_.logger, LogLevel::kWarn, line,
          {Attr("err", why), Attr("sleep", static_cast<long long>(sleep.count()))});
    quiet_.store(true);
    if (!clock_.SleepOrDone(ctx, sleep)) return false;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxBackoff);
    return true;
  };
  for (;;) {
    if (ctx.Done()) return Ok();
    auto conn = Dial(ctx);
    if (!conn) {
      if (IsFatal(conn.error())) return Err(conn.error());
      if (!back_off("tunnel: dial failed — backing off", conn.error().message())) return Ok();
      continue;
    }
    const SystemTime opened = clock_.Now();
    Status st = Run(ctx, std::move(*conn));
    if (!st && IsFatal(st.error())) return st;
    if (ctx.Done()) {
      if (st) {
        LogTo(*config_.logger, LogLevel::kInfo, "tunnel: connection closed normally — reconnecting",
              {});
      }
      return Ok();
    }
    const auto lived = clock_.Now() - opened;
    if (st && lived >= kStableConnection) {
      LogTo(*config_.logger, LogLevel::kInfo, "tunnel: connection closed normally — reconnecting",
            {});
      delay = 1s;
      quiet_.store(false);
      continue;
    }
    if (lived >= kStableConnection) {
      // A connection that held for a while and then failed starts the
      // back-off afresh.
      delay = 1s;
      quiet_.store(false);
    }
    const std::string why =
        st ? fmt::format(
                 "connection ended {} after its handshake",
                 FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(lived)))
           : st.error().message();
    if (!back_off("tunnel: run ended — reconnecting", why)) return Ok();
  }
}

}  // namespace qv::tunnel
