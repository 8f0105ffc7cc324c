// The dashboard server's inside, shared by the files it is split into:
// server.cc (connections: accepting, reading request headers, the token
// check at the door, threads for token holders, shutdown), routes.cc (the
// route table and the checks every request passes), handlers.cc (what each
// route answers) and feed.cc (the live WebSocket feed).
//
// How a connection is served. Every request header is read on the one I/O
// thread that runs Run's event loop, asynchronously, so a connection that
// sends nothing or a byte at a time costs a small buffer and a descriptor,
// never a thread. A request without the token is answered there (401, or
// 403 for a foreign Host name) and the connection closed without reading its
// body. A token holder's request moves to a thread of its own for its body
// (within a budget shared by every connection), its handler and its answer;
// a kept-alive connection then returns to the I/O thread for its next
// header. Connections waiting for a header are bounded, the longest waiting
// making room for a new one, so a flood of them cannot keep a fresh request
// from the user out.
//
// Internal to the package.
#ifndef QV_INTERNAL_WEBUI_SERVER_IMPL_H_
#define QV_INTERNAL_WEBUI_SERVER_IMPL_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/mutex.h"
#include "proxy/base/query.h"
#include "proxy/internal/webui/server.h"
#include "proxy/internal/webui/token.h"

namespace qv::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Time a connection has to send a whole request header (and a kept-alive
// one to begin its next request).
inline constexpr auto kHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kBodyTimeout = std::chrono::seconds(30);
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A refusal at the door is small; a peer that does not take it in this
// long is dropped.
inline constexpr auto kRefusalWriteTimeout = std::chrono::seconds(5);
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A request header larger than this is refused; it bounds what a
// connection without the token can make the server hold.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
// The largest request body taken; a larger one is answered 413 unread.
inline constexpr size_t kMaxBodyBytes = 10 << 20;
// Body bytes held at once across every connection.
inline constexpr int64_t kBodyBudgetBytes = 32 << 20;
// Connections waiting for a request header; a new one beyond this makes
// the longest waiting one close.
inline constexpr size_t kMaxPendingConnections = 512;
// Token holders' requests in progress, each on a thread.
inline constexpr size_t kMaxServingConnections = 64;
// Live feeds, each on a thread too, counted apart: viewers left open never
// take the places the user's page loads need.
inline constexpr size_t kMaxFeeds = 256;

using Request = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

// What a handler answers; written by the connection code.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A plain-text error answer, ending with a line end.
Reply TextError(unsigned status, std::string_view text);
Reply NotFound();
Reply Html(std::string body);
// The rendered page, or the failure as a plain 500 when a template could
// not be loaded at all.
Reply Page(const Result<std::string>& page);
Reply MethodNotAllowed(std::string_view allow);
Reply Unauthorized();
// The same for `req`: an HTML page that says how to sign in when a person
// navigated to it.
Reply Unauthorized(const Request& req);

// The request's first value of `key`, or "".
std::string FirstValue(const Values& values, const std::string& key);
// The value of the named cookie from the request's Cookie headers.
std::string CookieValue(const Request& req, std::string_view name);
std::string HeaderValue(const Request& req, std::string_view name);

// The methods a route takes: reads are GET and HEAD; a write is a POST,
// and only from the dashboard's own pages.
enum class Methods { kRead, kWrite };

// Who may use a route.
enum class Access {
  kToken,      // the token's holder
  kSignedIn,   // the token's holder, or a browser with the sign-in cookie alone
  kLocalName,  // anyone reaching the dashboard by a loopback name
  kAnyone,     // anyone, whatever the Host header says
};

// Where a presented token came from.
enum class TokenSource { kNone, kHeader, kQuery, kCookie };

// The cookie that held the token itself; still taken from a browser that
// has it, never set. The pages are signed in with SessionCookieName's.
inline constexpr std::string_view kTokenCookie = "quorvalent_token";

struct Server::Impl {
  // A connection of a token holder, served on its own thread. The watchdog
  // shuts the socket down (waking any blocked read or write) once its
  // deadline passes; the socket is closed or handed back only under the
  // registry mutex, so the watchdog never touches a descriptor that was
  // reused.
  struct Conn {
    Conn(tcp::socket s, beast::flat_buffer b, std::unique_ptr<RequestParser> p, int64_t reserved,
         bool is_feed)
        : socket(std::move(s)),
          buf(std::move(b)),
          parser(std::move(p)),
          body_reserved(reserved),
          feed(is_feed) {
      auto [c, cancel_fn] = Context::WithCancel(Context::Background());
      ctx = c;
      cancel = cancel_fn;
    }
    enum class Phase { kIdle, kBusy, kFeed };
    tcp::socket socket;
    beast::flat_buffer buf;                 // bytes read past the header
    std::unique_ptr<RequestParser> parser;  // holds the header read at the door
    int64_t body_reserved = 0;              // taken from the body budget
    const bool feed;                        // asked for a live feed: counted among the feeds
    Phase phase = Phase::kBusy;
    std::optional<SteadyClock::time_point> deadline;
    bool closed = false;
    bool done = false;
    Context ctx = Context::Background();
    CancelFunc cancel;
    std::thread thread;
    // A live feed only writes; the watchdog watches its socket for what the
    // viewer sends (a close frame, the end of the stream) and wakes the
    // feed, which then reads it.
    std::optional<CancelFunc> feed_wake;
    bool feed_readable = false;
  };

  // A connection waiting for a request header, on the I/O thread only.
  struct Pending {
    explicit Pending(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::unique_ptr<RequestParser> parser;
    std::list<std::shared_ptr<Pending>>::iterator it;
    bool listed = false;
  };

  // What the door decided about a request whose header was read.
  struct Verdict {
    bool serve = false;  // hand it to a thread
    Reply reply;         // else answer this
    bool keep_alive = false;
    bool feed = false;  // served as a live feed
  };

  Options opts;
  std::string token;
  std::string host;
  int64_t port = 0;
  SignInCodes signin_codes;
  asio::io_context ioc;
  // The listening sockets: the bind host's, and with the default host the
  // IPv6 loopback's on the same port as well, since browsers try the
  // dashboard's name there first.
  std::list<tcp::acceptor> acceptors;
  // Guards the listening socket's state: a wake-up (the end of Run's
  // context, or Close) stops it only while it is open, so it never reaches
  // a descriptor that was closed and reused.
  Mutex accept_mu;
  bool accepting QV_GUARDED_BY(accept_mu) = false;        // Run's event loop is under way
  bool accept_stop QV_GUARDED_BY(accept_mu) = false;      // Close() was called
  bool listener_closed QV_GUARDED_BY(accept_mu) = false;  // the socket is closed for good

  // I/O thread only.
  std::list<std::shared_ptr<Pending>> pending;
  bool io_stopping = false;
  // Waits before accepting again on a socket that ran out of descriptors.
  std::vector<std::shared_ptr<asio::steady_timer>> accept_retries;
  std::chrono::milliseconds accept_backoff{5};
  std::optional<Error> serve_error;

  Mutex mu;  // guards conns, shutting_down, stop_watchdog, closing, body_in_use and every
             // Conn's fields
  std::condition_variable_any cv;
  std::list<std::shared_ptr<Conn>> conns QV_GUARDED_BY(mu);
  bool shutting_down QV_GUARDED_BY(mu) = false;
  bool stop_watchdog QV_GUARDED_BY(mu) = false;
  int64_t body_in_use QV_GUARDED_BY(mu) = 0;
  // Connections the destructor is ending: deadlines only, never joined by
  // the watchdog.
  std::list<std::shared_ptr<Conn>> closing QV_GUARDED_BY(mu);
  std::thread watchdog;

  ~Impl();

  std::shared_ptr<Logger> Log() const { return opts.logger ? opts.logger : GetLogger(); }

  void SetDeadline(Conn& c, std::optional<SteadyClock::duration> d) {
    MutexLock lock(mu);
    if (d) {
      c.deadline = SteadyClock::now() + *d;
    } else {
      c.deadline.reset();
    }
  }

  void ShutdownLocked(Conn& c) QV_REQUIRES(mu) {
    if (c.closed) return;
    ::shutdown(c.socket.native_handle(), SHUT_RDWR);
  }

  // ---- Connections (server.cc) ----
  // Runs the event loop until the context ends, Close() is called or the
  // listening socket fails (serve_error).
  void RunEventLoop(const Context& ctx);
  void StartAccept(tcp::acceptor& acceptor);
  void CloseAcceptors();
  void OnAccepted(tcp::socket sock);
  // Lists `p` among the connections waiting for a header (making room when
  // they are full) and reads its next header.
  void Enlist(std::shared_ptr<Pending> p);
  // Ends every connection waiting for a header and stops accepting; on the
  // I/O thread.
  void StopIO();
  void ReadHeader(std::shared_ptr<Pending> p);
  void OnHeader(const std::shared_ptr<Pending>& p, boost::system::error_code ec);
  void Unlist(Pending& p);
  // Writes `v.reply` from the I/O thread, then reads the next request or
  // closes.
  void AnswerAtTheDoor(const std::shared_ptr<Pending>& p, const Request& req, Verdict v);
  // Moves a token holder's request to a thread of its own.
  void HandOver(const std::shared_ptr<Pending>& p, int64_t reserved, bool feed);
  // Gives a kept-alive connection back to the I/O thread for its next
  // request.
  void GiveBack(Conn& c);
  bool ListenerClosed();
  void CloseListener();
  // Ends the connections Run leaves behind: at once after a failure,
  // else with the grace period.
  void ShutDown(bool at_once);
  void RunWatchdog();
  // Marks the feeds whose viewer sent something (or went away) and wakes
  // them; briefly releases `lock` to do so.
  void WakeReadableFeedsLocked() QV_REQUIRES(mu);
  // Connections on a thread that are (or are not) live feeds.
  size_t LiveConnectionsLocked(bool feeds) const QV_REQUIRES(mu);
  void ServeConn(const std::shared_ptr<Conn>& c);
  void WriteReply(Conn& c, const Request& req, Reply reply, bool keep_alive, bool* ok);

  // ---- Routes (routes.cc) ----
  // The door: what a request whose header was just read gets before any of
  // its body is read.
  Verdict Admit(const Request& req);
  void Serve(Conn& c, Request& req, bool* keep_open);
  Reply Route(const Request& req, const std::string& path, const std::vector<std::string>& segs,
              const ParsedQuery& parsed, Conn* c, bool* hijacked);
  bool HostAllowed(const Request& req) const;
  // Where the request's access token came from; kNone when it carries none
  // that matches.
  TokenSource PresentedToken(const Request& req, const Values& query) const;
  bool SameOriginWrite(const Request& req) const;
  bool FeedOriginAllowed(const Request& req) const;
  // Whether `origin` is this dashboard under one of its names.
  bool OwnOrigin(std::string_view origin) const;
  // A browser's sign-in: the Set-Cookie value and the page key that goes
  // with it; none when the random source fails.
  struct SignIn {
    std::string set_cookie;
    std::string page_key;
  };
  std::optional<SignIn> NewSignIn() const;
  // Whether the request carries a sign-in cookie of this dashboard, with
  // or without its page key.
  bool HasSignInCookie(const Request& req) const;
  // The answer to a request that may not pass: for a signed-in browser
  // opening a page without its key (a bookmark, a typed address, a
  // redirect), a page that takes the key from this origin's storage and
  // opens the address again with it; else Unauthorized(req).
  Reply Refuse(const Request& req) const;

  // The route table: each path pattern with the methods it takes and its
  // handler. Route looks the request up in it.
  struct RouteCall;
  struct RouteEntry;
  struct RouteMatch;
  static const RouteEntry kRoutes[];
  static const RouteEntry kDashboardRoute;
  static RouteMatch FindRoute(const std::string& path, const std::vector<std::string>& segs,
                              std::optional<Methods> method);

  // ---- Handlers (handlers.cc) ----
  Reply HandleWhoami();
  Reply HandleStats();
  Reply HandleDashboard();
  Reply HandleSessionPage(const std::string& id);
  Reply HandleSessionsPage(const Values& query);
  // The history pages' answer without a history.
  Reply HistoryUnavailable();
  Reply HandleObservationsPage(const std::string& id, const Values& query);
  Reply HandleClickPathPage(const std::string& id, Conn& c);
  Reply HandleSettingsGet(const Values& query);
  Reply HandleSettingsPost(const Request& req, const Values& query,
                           const std::optional<Error>& query_error, TokenSource source);
  Reply HandleDiagBundle();
  Reply HandleShot(const std::string& session, const std::string& seq);
  Reply HandleStatic(const std::string& rest);
  Reply HandleSignIn(const Values& query);
  Reply HandleSignInCode();
  Reply HandleProof(const Values& query);

  // ---- Live feed (feed.cc) ----
  // Answers the upgrade itself; true when the connection became a feed.
  bool HandleSessionWS(const Request& req, const std::string& id, Conn& c,
                       std::optional<Reply>* refusal);
};

// The response as it goes on the wire: every answer carries the headers
// that keep the pages out of other sites' frames. A HEAD answer is the
// header alone, with the length the GET's body would have.
std::string ResponseBytes(const Request& req, Reply reply, bool keep_alive);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_SERVER_IMPL_H_
