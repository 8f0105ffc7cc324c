// The broker tunnel: the program's one outbound WebSocket connection to the
// cloud broker, on which the broker sends MCP JSON-RPC messages and session
// announcements and the program answers. The tunnel never sends a message of
// its own.
//
// Each text frame is one message. A frame whose top-level "type" is
// "session.start" goes to Config::on_session_start; any other control type is
// ignored; everything else (requests, notifications, batches, even text that
// is not JSON) goes to the Dispatcher, and its reply goes back as one text
// frame.
//
// Threads: RunForever, Dial and Run run on the caller's thread. Messages are
// handled one at a time and in order (every tool call, protocol request and
// on_session_start) on a thread Run keeps for the connection, while the
// caller's thread reads on: a JSON-RPC ping or notifications/cancelled is
// dispatched there at once, beside the message under way, so the broker can
// ping and cancel a long call. The Dispatcher must therefore take those two
// beside a running call. Frames go out one at a time through one write
// path, the goodbye close included. An open connection also reads on a
// thread of its own, so the broker's WebSocket pings are answered and its
// close is returned while a message is being handled; the end of the
// connection ends the context that handling runs with. The end of the
// caller's Context abandons a wait for the broker and gives a reply still
// being written one more second to go out.
//
// Redials: a failed dial, a connection that fails, and one that ends within
// a few seconds of its handshake wait 1, 2, 4, ... up to 60 seconds, each
// wait up to a quarter shorter at random; a connection that held for a
// while and ended normally is redialled at once.
//
// No wait on the broker is unbounded: a silent connection is pinged and
// given up (Config::liveness_timeout), and a broker that answers a close but
// keeps its socket open has it closed after kCloseHandshakeTimeout.
#ifndef QV_TUNNEL_TUNNEL_H_
#define QV_TUNNEL_TUNNEL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"

namespace qv::tunnel {

// The broker's fatal refusals; RunForever returns an error wrapping one of
// these and nothing else. Test with qv::Is().
inline const Sentinel kErrMissingSessionID{
    "tunnel: broker rejected connection (4400 missing session_id)"};
// Close code 4401, an HTTP 401 answer to the handshake, or a login that must
// be renewed before any dial can succeed.
inline const Sentinel kErrBadBearer{"tunnel: broker rejected connection (4401 bad bearer)"};
inline const Sentinel kErrDuplicateSession{
    "tunnel: broker rejected connection (4409 duplicate session)"};

// The read limit used when Config::read_limit is 0: 16 MiB.
inline constexpr int64_t kDefaultReadLimit = int64_t{16} << 20;

// The liveness window used when Config::liveness_timeout is 0. A connection
// on which nothing arrives for half of it gets a ping; one on which still
// nothing arrives (not even the pong) by its end is dead and redialled.
inline constexpr std::chrono::nanoseconds kDefaultLivenessTimeout = std::chrono::seconds(60);
// How long the broker's side of a close may take: once a close is under way
// (the broker's, or ours after a frame that breaks the protocol), a broker
// that keeps the socket open has it closed for it.
inline constexpr std::chrono::nanoseconds kCloseHandshakeTimeout = std::chrono::seconds(2);

// Answers the JSON-RPC messages that arrive through the tunnel.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // The raw reply to one raw message, or nullopt when it needs none (a
  // notification). An error drops the message: nothing is sent back.
  virtual Result<std::optional<std::string>> Dispatch(const Context& ctx, std::string_view raw) = 0;
  // Called once for every connection that ran, when it is over: after its
  // last message was handled, so nothing of it is dispatched afterwards.
  // What the dispatcher keeps for one connection (requests cancelled before
  // they ran, the revision it negotiated) goes here: the broker numbers the
  // next connection's requests afresh. Does nothing by default.
  virtual void ConnectionEnded() {}
};

using DispatchFunc =
    std::function<Result<std::optional<std::string>>(const Context& ctx, std::string_view raw)>;
// A Dispatcher that calls `fn`, and `on_connection_end` (when set) at the
// end of each connection; lets a caller plug in any object of the same
// shape (the tool server's dispatcher) without this package knowing it.
std::shared_ptr<Dispatcher> DispatcherFromFunc(DispatchFunc fn,
                                               std::function<void()> on_connection_end = {});

// The bearer token for the next dial. A failure that is (through wrapping)
// auth's re-login sentinel is fatal; any other failure is retried.
using TokenSourceFunc = std::function<Result<std::string>(const Context& ctx)>;

// A session's app context: a JSON object, or null when the announcement
// carried none (absent or JSON null).
using AppContext = std::shared_ptr<const json::Value>;

// Called for every "session.start" announcement, before the next frame is
// read. An error is logged and the tunnel reads on.
using SessionStartFunc = std::function<Status(
    const Context& ctx, const std::string& session_id, const std::string& project_id,
    const std::string& account_id, AppContext app_context)>;

struct Config {
  // The broker's WebSocket URL ("ws://" or "wss://").
  std::string broker_url;
  // This connection's session id, sent as the "session_id" query key.
  std::string session_id;
  // Called once before every dial. Required.
  TokenSourceFunc token_source;
  // Required.
  std::shared_ptr<tunnel::Dispatcher> dispatcher;
  // Largest message accepted, in bytes; 0 means kDefaultReadLimit.
  int64_t read_limit = 0;
  // 0 means kDefaultLivenessTimeout.
  std::chrono::nanoseconds liveness_timeout{0};
  // Null: the process's logger (qv::GetLogger() at NewClient).
  std::shared_ptr<qv::Logger> logger;
  // Sent as "proxy_version" / "proxy_commit" only when non-empty.
  std::string proxy_version;
  std::string proxy_commit;
  // May be empty: announcements are then only logged.
  SessionStartFunc on_session_start;
};

// One open connection to the broker, from a successful Dial to the end of
// its Run. Only Run (and the threads it keeps) may use it.
class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // One connection attempt: token, URL with its query, handshake (10 s).
  // On success the connect time is recorded in the runtime state file.
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx);

  // The message loop of one connection; closes it on every way out, then
  // calls the dispatcher's ConnectionEnded. Ends with no error when `ctx`
  // ends (after sending close 1000 "proxy shutting down") and when the
  // broker closes with a non-fatal code; with an error wrapping a sentinel
  // for close codes 4400/4401/4409; with the error itself for a read or
  // write failure.
  Status Run(const Context& ctx, std::unique_ptr<Conn> conn);

  // Dials and runs connections until `ctx` ends (no error) or the broker
  // refuses the program for good (an error wrapping one of the sentinels).
  Status RunForever(const Context& ctx);

  // The configuration in use (read_limit, liveness_timeout and logger
  // defaulted).
  const Config& config() const { return config_; }

  // Whether a connection is up: set once its handshake succeeded, cleared
  // when it ends. Safe from any thread.
  bool Connected() const { return connected_.load(); }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(Config config, Clock& clock);
  Client(Config config, Clock& clock) : config_(std::move(config)), clock_(clock) {}

  std::chrono::nanoseconds Jittered(std::chrono::nanoseconds delay);

  Config config_;
  Clock& clock_;
  std::atomic<bool> connected_{false};
  // Set while redials keep failing: the lines each one repeats are then
  // logged at debug level, beside the one back-off line per redial.
  std::atomic<bool> quiet_{false};
  // The wait a refused dial's Retry-After asked for (nanoseconds, 0: none),
  // taken by the next back-off.
  std::atomic<int64_t> retry_after_ns_{0};
  Mutex rng_mu_;
  std::mt19937_64 rng_ QV_GUARDED_BY(rng_mu_){std::random_device{}()};
};

// Whether `url` may be used as the broker's address at start: a URL with
// the scheme "ws" or "wss", a host, and no user information (the bearer is
// the only credential the broker takes, and a password in the URL would
// reach every line that names it). The error names the URL redacted.
Status CheckBrokerURL(std::string_view url);

// Checks `config` ("tunnel: BrokerURL is required", "tunnel: BrokerURL %q
// not parseable: ...", "tunnel: SessionID is required", "tunnel:
// TokenSource is required", "tunnel: Dispatcher is required", first that
// applies), defaults read_limit, liveness_timeout and logger, and returns the client; nothing
// is connected yet. `clock` gives the connect time and the back-off sleeps.
Result<std::unique_ptr<Client>> NewClient(Config config, Clock& clock = RealClock());

namespace internal {

// The control envelope a text frame is first read as. Any member of the
// wrong JSON type makes the whole frame a plain message for the dispatcher.
struct ControlEnvelope {
  std::string type;
  std::string session_id;
  std::string project_id;
  std::string account_id;
  AppContext app_context;
};

// How a text frame is handled.
enum class FrameHandling {
  kInOrder,       // dispatched on the ordered lane, after the frames before it
  kAtOnce,        // dispatched by the reader at once (a ping, a call's cancel)
  kSessionStart,  // the "session.start" announcement, on the ordered lane
  kIgnored,       // a control envelope of another type: neither dispatched nor answered
};

struct FrameReading {
  FrameHandling handling = FrameHandling::kInOrder;
  ControlEnvelope envelope;  // for kSessionStart and kIgnored
};

// The one reading of a text frame, for the reader and the ordered lane alike.
FrameReading ReadFrame(std::string_view raw);

}  // namespace internal

}  // namespace qv::tunnel

#endif  // QV_TUNNEL_TUNNEL_H_
