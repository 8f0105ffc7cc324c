#include "proxy/tunnel/tunnel.h"

#include <fmt/core.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "proxy/base/ascii.h"
#include "proxy/base/duration.h"
#include "proxy/base/query.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/runtimestate/runtimestate.h"
#include "proxy/lib/url/url.h"

namespace qv::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The whole dial (name lookup, TCP connect, TLS and the upgrade) gets one
// deadline.
constexpr auto kHandshakeTimeout = 10s;
// How long the goodbye frame may take on shutdown.
constexpr auto kShutdownCloseTimeout = 1s;
// How often a waiting read looks whether a close is under way.
constexpr auto kCloseWatchTick = 250ms;
constexpr auto kMaxBackoff = 60s;
constexpr std::string_view kShutdownText = "proxy shutting down";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class FuncDispatcher : public Dispatcher {
 public:
  explicit FuncDispatcher(DispatchFunc fn) : fn_(std::move(fn)) {}
  Result<std::optional<std::string>> Dispatch(const Context& ctx, std::string_view raw) override {
    return fn_(ctx, raw);
  }

 private:
  DispatchFunc fn_;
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

// What a received data message was.
struct Message {
  bool text = false;
  std::string data;
};

// The control envelope a text frame is first read as. Any member of the
// wrong JSON type makes the whole frame a plain message for the dispatcher.
struct ControlEnvelope {
  std::string type;
  std::string session_id;
  std::string project_id;
  std::string account_id;
  AppContext app_context;
};

std::optional<ControlEnvelope> DecodeEnvelope(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::nullopt;
  ControlEnvelope env;
  json::RecordReader rd(*parsed, "ControlEnvelope");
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

// A client close frame with code 1000 and kShutdownText, masked as every
// client frame must be.
std::string ShutdownCloseFrame() {
  std::string payload;
  payload.push_back(static_cast<char>(1000 >> 8));
  payload.push_back(static_cast<char>(1000 & 0xff));
  payload.append(kShutdownText);
  std::array<unsigned char, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) mask = {0x5a, 0xc3, 0x17, 0x8e};
  std::string frame;
  frame.push_back(static_cast<char>(0x88));  // FIN, opcode close
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return frame;
}

}  // namespace

std::shared_ptr<Dispatcher> DispatcherFromFunc(DispatchFunc fn) {
  return std::make_shared<FuncDispatcher>(std::move(fn));
}

// The connection's I/O state. Every handler runs on the thread that drives
// `ioc` (the caller of Dial and Run); the cancellation watch only posts.
struct Conn::Impl {
  net::io_context ioc;
  std::unique_ptr<net::ssl::context> tls;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Whether a read is waiting for the broker; only then does the end of
  // the context cut it short, so a frame being handled is finished first.
  bool reading = false;
  // Whether a reply is being written. The end of the context lets it run
  // on for kShutdownCloseTimeout: long enough to finish a reply the broker
  // is taking, but a broker that stopped reading cannot hold the shutdown.
  bool writing = false;
  std::optional<net::steady_timer> write_grace;
  // Set once the broker's close frame has arrived.
  bool peer_closed = false;
  // Once a close is under way (the broker's, or the library's own after a
  // protocol error), the library waits for the broker to end the stream,
  // and nothing but closing the socket ends that wait. While a read waits,
  // `close_watch` looks every kCloseWatchTick whether the connection is
  // still open, and closes the socket kCloseHandshakeTimeout after it
  // stopped being so.
  std::optional<net::steady_timer> close_watch;
  std::optional<std::chrono::steady_clock::time_point> closing_since;
  // Closes the socket if a read is still waiting kShutdownCloseTimeout
  // after the context ended.
  std::optional<net::steady_timer> read_guard;

  beast::tcp_stream& Lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(*s); },
                      ws);
  }

  // Drives the I/O until `done` is set by a completion handler.
  void RunUntil(const bool& done) {
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
  }

  // One asynchronous step: `start` begins the operation with the
  // completion handler it is given, and the I/O runs until that handler
  // has been called. The operation's error code is the result; whatever
  // else the handler is passed is left to `start` to keep.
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

  // Reads one whole message.
  beast::error_code Read(Message& out) {
    beast::flat_buffer buffer;
    reading = true;
    if (!close_watch) close_watch.emplace(ioc);
    const beast::error_code result = RunStep([&](auto handler) {
      std::visit([&](auto& s) { s->async_read(buffer, std::move(handler)); }, ws);
      WatchClosing();
    });
    reading = false;
    close_watch->cancel();
    if (!result) {
      out.text = std::visit([](auto& s) { return s->got_text(); }, ws);
      out.data = beast::buffers_to_string(buffer.data());
    }
    return result;
  }

  beast::error_code WriteText(std::string_view data) {
    writing = true;
    const beast::error_code result = RunStep([&](auto handler) {
      std::visit(
          [&](auto& s) {
            s->text(true);
            s->async_write(net::buffer(data.data(), data.size()), std::move(handler));
          },
          ws);
    });
    writing = false;
    if (write_grace) write_grace->cancel();
    return result;
  }

  void CloseSocket() {
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  void CloseIfStillReading(std::optional<net::steady_timer>& timer,
                           std::chrono::nanoseconds after) {
    timer.emplace(ioc);
    timer->expires_after(after);
    timer->async_wait([this](beast::error_code ec) {
      if (!ec && reading) CloseSocket();
    });
  }

  bool IsOpen() {
    return std::visit([](auto& s) { return s->is_open(); }, ws);
  }

  void WatchClosing() {
    close_watch->expires_after(kCloseWatchTick);
    close_watch->async_wait([this](beast::error_code ec) {
      if (ec || !reading) return;
      const auto now = std::chrono::steady_clock::now();
      if (IsOpen()) {
        closing_since.reset();
      } else if (!closing_since) {
        closing_since = now;
      } else if (now - *closing_since >= kCloseHandshakeTimeout) {
        CloseSocket();
        return;
      }
      WatchClosing();
    });
  }

  // Notes the broker's close frame, from the moment the connection is open.
  void WatchPeerClose() {
    std::visit(
        [this](auto& s) {
          s->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) peer_closed = true;
          });
        },
        ws);
  }

  // Called on the I/O thread once the context has ended.
  void OnContextEnd() {
    if (reading) {
      // A plain read ends at the cancel; a read that is past a close only
      // ends when the socket is closed.
      if (peer_closed || !IsOpen()) {
        CloseSocket();
        return;
      }
      Lowest().cancel();
      CloseIfStillReading(read_guard, kShutdownCloseTimeout);
      return;
    }
    if (!writing) return;
    write_grace.emplace(ioc);
    write_grace->expires_after(kShutdownCloseTimeout);
    write_grace->async_wait([this](beast::error_code ec) {
      if (!ec && writing) Lowest().cancel();
    });
  }

  websocket::close_reason Reason() {
    return std::visit([](auto& s) { return s->reason(); }, ws);
  }

  // The goodbye on shutdown, written below the WebSocket layer: the
  // library's own close would wait for the broker's answer, and the read it
  // would share the stream with has just been abandoned. Failures are of no
  // interest; the connection is closed right after.
  void SendShutdownClose() {
    const std::string frame = ShutdownCloseFrame();
    Lowest().expires_after(kShutdownCloseTimeout);
    (void)RunStep([&](auto handler) {
      std::visit(
          [&](auto& s) {
            net::async_write(s->next_layer(), net::buffer(frame), std::move(handler));
          },
          ws);
    });
    Lowest().expires_never();
  }

  void Close() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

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

// The parts of a broker URL the dial needs.
struct Target {
  bool tls = false;
  std::string host;  // for the name lookup and the certificate check
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

Result<Target> TargetOf(const url::URL& u) {
  const std::string scheme = ToLowerASCII(u.scheme);
  if ((scheme != "ws" && scheme != "wss") || u.has_userinfo || u.host.empty()) {
    return Err("websocket: malformed ws or wss URL");
  }
  Target t;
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

// A connection not yet connected: a plain stream for ws, a TLS one that
// checks the broker's certificate against its name for wss.
Result<std::unique_ptr<Conn::Impl>> NewStream(const Target& target) {
  auto impl = std::make_unique<Conn::Impl>();
  if (!target.tls) {
    impl->ws = std::make_unique<PlainWs>(impl->ioc);
    return impl;
  }
  impl->tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  impl->tls->set_default_verify_paths();
  impl->tls->set_verify_mode(net::ssl::verify_peer);
  auto s = std::make_unique<TlsWs>(impl->ioc, *impl->tls);
  s->next_layer().set_verify_callback(net::ssl::host_name_verification(target.host));
  if (!SSL_set_tlsext_host_name(s->next_layer().native_handle(), target.host.c_str())) {
    return Err("tls: cannot set server name");
  }
  impl->ws = std::move(s);
  return impl;
}

// The steps of one handshake: name lookup, TCP connect, TLS and the
// upgrade, under one deadline. The deadline and the caller's context both
// end the dial by cancelling whatever step is under way; their handlers
// run on the dialling thread, as the steps' do.
class Dialer {
 public:
  Dialer(const Context& ctx, Conn::Impl& impl, const Target& target)
      : ctx_(ctx), impl_(impl), target_(target), resolver_(impl.ioc), deadline_(impl.ioc) {
    deadline_.expires_after(kHandshakeTimeout);
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      timed_out_ = true;
      AbortIO();
    });
    watch_ = ctx.AfterFunc([this] {
      net::post(impl_.ioc, [this] {
        cancelled_ = true;
        AbortIO();
      });
    });
  }
  ~Dialer() { Finish(); }
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Lookup, TCP connect, and for wss the TLS handshake.
  Status Connect() {
    tcp::resolver::results_type endpoints;
    Status st = RunStep("lookup", [&](auto handler) {
      resolver_.async_resolve(
          target_.host, target_.port,
          [&endpoints, handler](beast::error_code ec, tcp::resolver::results_type found) {
            endpoints = std::move(found);
            handler(ec);
          });
    });
    if (!st) return st;
    st = RunStep("dial tcp", [&](auto handler) {
      impl_.Lowest().async_connect(endpoints, std::move(handler));
    });
    if (!st) return st;
    auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&impl_.ws);
    if (tls == nullptr) return Ok();
    return RunStep("tls handshake", [&](auto handler) {
      (*tls)->next_layer().async_handshake(net::ssl::stream_base::client, std::move(handler));
    });
  }

  // The upgrade. No compression, no subprotocol, no origin; the bearer is
  // the only header of ours. `http_status` gets the status of an answer
  // that declined it, and stays 0 when the broker gave none.
  Status Upgrade(const std::string& token, int& http_status) {
    // The handshake presets the answer's status (500) before anything is
    // read, so that status alone cannot tell a real answer from none. Only
    // a failure in the WebSocket category comes from checking an answer
    // that was read; every other one (the stream ending, a garbled answer,
    // the deadline) means the broker gave no answer.
    http::response<http::string_body> answer;
    const std::string bearer = "Bearer " + token;
    const beast::error_code ec = Await([&](auto handler) {
      std::visit(
          [&](auto& s) {
            websocket::stream_base::timeout opts{};
            opts.handshake_timeout = websocket::stream_base::none();
            opts.idle_timeout = websocket::stream_base::none();
            opts.keep_alive_pings = false;
            s->set_option(opts);
            s->set_option(
                websocket::stream_base::decorator([&bearer](websocket::request_type& req) {
                  req.erase(http::field::user_agent);
                  req.set(http::field::authorization, bearer);
                }));
            s->async_handshake(answer, target_.host_header, target_.resource, std::move(handler));
          },
          impl_.ws);
    });
    if (!ec) return Ok();
    const bool answered =
        ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
    http_status = answered ? static_cast<int>(answer.result_int()) : 0;
    if (http_status != 0 && ec == websocket::error::upgrade_declined) {
      return Err(fmt::format("websocket: bad handshake (HTTP {})", http_status));
    }
    return Err(StepError("websocket handshake", ec));
  }

  // Stops the watch and the timer and lets their handlers finish before
  // what they refer to goes away.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    watch_.Stop();
    deadline_.cancel();
    resolver_.cancel();
    impl_.ioc.restart();
    impl_.ioc.poll();
    impl_.ioc.restart();
  }

 private:
  void AbortIO() {
    resolver_.cancel();
    impl_.Lowest().cancel();
  }

  // One step; a step the deadline or the context cut short counts as
  // aborted even when its operation completed in the same moment.
  template <typename Start>
  beast::error_code Await(Start&& start) {
    beast::error_code ec = impl_.RunStep(std::forward<Start>(start));
    if (!ec && (cancelled_ || timed_out_)) ec = net::error::operation_aborted;
    return ec;
  }

  // One step whose failure reads "<name> <host>:<port>: <why>".
  template <typename Start>
  Status RunStep(std::string_view name, Start&& start) {
    if (beast::error_code ec = Await(std::forward<Start>(start))) return Err(StepError(name, ec));
    return Ok();
  }

  Error StepError(std::string_view step, beast::error_code ec) const {
    if (cancelled_ || ctx_.Done()) return ctx_.Err().value_or(Error(kCanceled));
    if (timed_out_) {
      return Error(fmt::format("{} {}:{}: i/o timeout", step, target_.host, target_.port));
    }
    return Error(fmt::format("{} {}:{}: {}", step, target_.host, target_.port, ec.message()));
  }

  const Context& ctx_;
  Conn::Impl& impl_;
  const Target& target_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  AfterFuncHandle watch_;
};

// Connects and upgrades; a failed upgrade closes the connection.
Status Handshake(const Context& ctx, Conn::Impl& impl, const Target& target,
                 const std::string& token, int& http_status) {
  Dialer dialer(ctx, impl, target);
  if (Status st = dialer.Connect(); !st) return st;
  Status st = dialer.Upgrade(token, http_status);
  dialer.Finish();
  if (!st) impl.Close();
  return st;
}

// On the open connection the library pings a broker that has sent
// nothing for half the liveness window, and closes the socket when the
// whole window passes without a byte from it. Its close-handshake timer
// stays off: a close under way is bounded by WatchClosing, and ours on
// shutdown is written below the library.
void ConfigureOpen(Conn::Impl& impl, const Config& config) {
  const int64_t limit = config.read_limit;
  std::visit(
      [&](auto& s) {
        s->read_message_max(limit > 0 ? static_cast<uint64_t>(limit) : 0);
        websocket::stream_base::timeout opts{};
        opts.handshake_timeout = websocket::stream_base::none();
        opts.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            config.liveness_timeout);
        opts.keep_alive_pings = true;
        s->set_option(opts);
      },
      impl.ws);
  impl.WatchPeerClose();
}

}  // namespace

Result<std::unique_ptr<Conn>> Client::Dial(const Context& ctx) {
  auto token = Bearer(config_, ctx);
  if (!token) return Err(token.error());
  auto u = DialURL(config_);
  if (!u) return Err(u.error());
  const std::string url = u->Text();

  int http_status = 0;
  auto fail = [&](Error err) -> Result<std::unique_ptr<Conn>> {
    LogTo(*config_.logger, LogLevel::kWarn, "tunnel: dial failed",
          {Attr("http_status", http_status), Attr("err", err.message())});
    if (http_status == 401) return Err(SentinelError(kErrBadBearer, err.message()));
    return Err(std::move(err));
  };

  LogTo(*config_.logger, LogLevel::kDebug, "tunnel: dialing broker",
        {Attr("url", RedactURL(url)), Attr("session_id", config_.session_id)});
  auto target = TargetOf(*u);
  if (!target) return fail(target.error());
  auto impl = NewStream(*target);
  if (!impl) return fail(impl.error());
  if (Status st = Handshake(ctx, **impl, *target, *token, http_status); !st) {
    return fail(st.error());
  }
  ConfigureOpen(**impl, config_);
  LogTo(*config_.logger, LogLevel::kInfo, "tunnel: connected",
        {Attr("session_id", config_.session_id), Attr("broker", RedactURL(url))});
  // A state file that cannot be written must not cost the connection.
  (void)runtimestate::RecordTunnelConnect(clock_.Now());
  return std::make_unique<Conn>(std::move(*impl));
}

namespace {

// What a failed read means for the connection: a fatal refusal, a normal
// end (any other close, or the stream just ending), or a failure.
Status MapReadError(Logger& logger, Conn::Impl& impl, const beast::error_code& ec,
                    std::chrono::nanoseconds liveness) {
  int code = 0;
  std::string text;
  // The broker's close counts as its close even when the wait for its end
  // of stream had to be cut short.
  if (ec == websocket::error::closed || impl.peer_closed) {
    const websocket::close_reason reason = impl.Reason();
    code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    text = std::string(reason.reason.data(), reason.reason.size());
  } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    // The stream ended without a close frame: the abnormal closure.
    code = 1006;
    text = "unexpected EOF";
  } else {
    Error err(ec == beast::error::timeout
                  ? fmt::format("websocket: read: broker silent for {} (no frame, no pong)",
                                FormatDuration(liveness))
                  : fmt::format("websocket: read: {}", ec.message()));
    LogTo(logger, LogLevel::kWarn, "tunnel: read error", {Attr("err", err.message())});
    return Err(std::move(err));
  }
  const std::string close_text = text.empty() ? fmt::format("websocket: close {}", code)
                                              : fmt::format("websocket: close {}: {}", code, text);
  switch (code) {
    case 4400:
      return Err(SentinelError(kErrMissingSessionID, close_text));
    case 4401:
      return Err(SentinelError(kErrBadBearer, close_text));
    case 4409:
      return Err(SentinelError(kErrDuplicateSession, close_text));
    default:
      LogTo(logger, LogLevel::kWarn, "tunnel: peer closed WS",
            {Attr("code", code), Attr("text", text)});
      return Ok();
  }
}

}  // namespace

Status Client::Run(const Context& ctx, std::unique_ptr<Conn> conn) {
  connected_.store(true);
  struct Down {
    std::atomic<bool>& flag;
    ~Down() { flag.store(false); }
  } down{connected_};
  Conn::Impl& impl = conn->impl();
  Conn::Impl* raw = &impl;
  // The one thing that reaches this loop from outside: the end of the
  // context abandons a read that waits for the broker, and bounds a reply
  // that is still being written.
  AfterFuncHandle watch =
      ctx.AfterFunc([raw] { net::post(raw->ioc, [raw] { raw->OnContextEnd(); }); });

  Status result = Ok();
  for (;;) {
    if (ctx.Done()) {
      impl.SendShutdownClose();
      break;
    }
    Message msg;
    beast::error_code ec = impl.Read(msg);
    if (ec == net::error::operation_aborted && ctx.Done()) {
      impl.SendShutdownClose();
      break;
    }
    if (ec) {
      result = MapReadError(*config_.logger, impl, ec, config_.liveness_timeout);
      break;
    }
    if (!msg.text) {
      LogTo(*config_.logger, LogLevel::kWarn, "tunnel: non-text frame dropped",
            {Attr("message_type", 2), Attr("len", static_cast<long long>(msg.data.size()))});
      continue;
    }
    std::optional<ControlEnvelope> env = DecodeEnvelope(msg.data);
    if (!env || env->type.empty()) {
      auto reply = config_.dispatcher->Dispatch(ctx, msg.data);
      if (!reply) {
        LogTo(*config_.logger, LogLevel::kError, "tunnel: dispatch failed — dropping request",
              {Attr("err", reply.error().message()),
               Attr("req_len", static_cast<long long>(msg.data.size()))});
        continue;
      }
      if (!reply->has_value()) continue;
      if (beast::error_code wec = impl.WriteText(**reply)) {
        Error err(fmt::format("websocket: write: {}", wec.message()));
        LogTo(*config_.logger, LogLevel::kWarn, "tunnel: write error — session ended",
              {Attr("err", err.message())});
        result = Err(std::move(err));
        break;
      }
      continue;
    }
    if (env->type == "session.start") {
      LogTo(*config_.logger, LogLevel::kInfo, "tunnel: session.start received",
            {Attr("session_id", env->session_id), Attr("project_id", env->project_id)});
      if (config_.on_session_start) {
        Status st = config_.on_session_start(ctx, env->session_id, env->project_id, env->account_id,
                                             env->app_context);
        if (!st) {
          LogTo(*config_.logger, LogLevel::kWarn, "tunnel: OnSessionStart failed",
                {Attr("err", st.error().message())});
        }
      }
      continue;
    }
    LogTo(*config_.logger, LogLevel::kDebug, "tunnel: unknown control envelope type — ignoring",
          {Attr("type", env->type)});
  }
  watch.Stop();
  impl.Close();
  conn.reset();
  return result;
}

Status Client::RunForever(const Context& ctx) {
  std::chrono::nanoseconds delay = 1s;
  for (;;) {
    if (ctx.Done()) return Ok();
    auto conn = Dial(ctx);
    if (!conn) {
      if (IsFatal(conn.error())) return Err(conn.error());
      LogTo(*config_.logger, LogLevel::kWarn, "tunnel: dial failed — backing off",
            {Attr("err", conn.error().message()),
             Attr("sleep", static_cast<long long>(delay.count()))});
      if (!clock_.SleepOrDone(ctx, delay)) return Ok();
      delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxBackoff);
      continue;
    }
    Status st = Run(ctx, std::move(*conn));
    if (st) {
      LogTo(*config_.logger, LogLevel::kInfo, "tunnel: connection closed normally — reconnecting",
            {});
      delay = 1s;
      continue;
    }
    if (IsFatal(st.error())) return st;
    LogTo(*config_.logger, LogLevel::kWarn, "tunnel: run ended — reconnecting",
          {Attr("err", st.error().message()),
           Attr("sleep", static_cast<long long>(std::chrono::nanoseconds(1s).count()))});
    if (!clock_.SleepOrDone(ctx, 1s)) return Ok();
    delay = 2s;
  }
}

}  // namespace qv::tunnel
