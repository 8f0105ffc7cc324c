#include "proxy/internal/webui/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/base/space.h"
#include "proxy/internal/webui/diag.h"
#include "proxy/internal/webui/pages.h"
#include "proxy/internal/webui/static_files.h"
#include "proxy/internal/webui/stats.h"
#include "proxy/internal/webui/token.h"
#include "proxy/lib/url/url.h"

namespace qv::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kFeedWriteTimeout = std::chrono::seconds(2);
// A viewer has this long to finish a message it began; a feed that waits
// longer is dropped (the page reconnects).
constexpr auto kFeedReadTimeout = std::chrono::seconds(2);
// Connections served at once. Each holds a thread and a descriptor; beyond
// this a new connection is answered 503 at once and closed, so that no
// number of open pages or idle sockets can use up the service's share.
constexpr size_t kMaxConnections = 128;
constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxBodyBytes = 10 << 20;
constexpr int64_t kHistoryLimit = 50;
constexpr int64_t kObservationLimit = 200;
constexpr int64_t kActionLimit = 200;

using Request = http::request<http::string_body>;

// What a handler answers; written by the connection loop.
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
Reply TextError(unsigned status, std::string_view text) {
  Reply r;
  r.status = status;
  r.Header("Content-Type", "text/plain; charset=utf-8");
  r.Header("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

Reply NotFound() { return TextError(404, "404 page not found"); }

Reply Html(std::string body) {
  Reply r;
  r.Header("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The rendered page, or the failure as a plain 500 when a template could
// not be loaded at all.
Reply Page(const Result<std::string>& page) {
  if (!page) return TextError(500, page.error().message());
  return Html(*page);
}

Reply MethodNotAllowed(std::string_view allow) {
  Reply r = TextError(405, "Method Not Allowed");
  r.Header("Allow", std::string(allow));
  return r;
}

std::string FirstValue(const Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

// The value of the named cookie from the request's Cookie headers.
std::string CookieValue(const Request& req, std::string_view name) {
  for (auto it = req.find(http::field::cookie);
       it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

std::string HeaderValue(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return "";
  return std::string(it->value());
}

// The port field of the settings form: decimal with an optional
// sign; anything else counts as 0, a value too large saturates.
int64_t ParsePortText(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return neg ? -value : value;
}

std::optional<int64_t> ParseSeq(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view ContentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The host part of a Host header value ("127.0.0.1:9100" -> "127.0.0.1",
// "[::1]:9100" -> "::1").
std::string_view HostOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The methods a route takes: reads are GET and HEAD; a write is a POST,
// and only from the dashboard's own pages.
enum class Methods { kRead, kWrite };

}  // namespace

// ---- Connections ------------------------------------------------------------

struct Server::Impl {
  // One accepted connection, served on its own thread. The watchdog shuts
  // the socket down (waking any blocked read or write) once its deadline
  // passes; the socket is closed only under the registry mutex, so the
  // watchdog never touches a descriptor that was reused.
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {
      auto [c, cancel_fn] = Context::WithCancel(Context::Background());
      ctx = c;
      cancel = cancel_fn;
    }
    enum class Phase { kIdle, kBusy, kFeed };
    tcp::socket socket;
    Phase phase = Phase::kIdle;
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

  Options opts;
  std::string token;
  std::string host;
  int64_t port = 0;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Guards the listening socket's state: a wake-up (the end of Run's
  // context, or Close) shuts it down only while it is open, so it never
  // reaches a descriptor that was closed and reused.
  std::mutex accept_mu;
  bool accepting = false;        // the accept loop is under way
  bool accept_stop = false;      // Close() was called
  bool listener_closed = false;  // the socket is closed for good

  std::mutex mu;  // guards conns, shutting_down, stop_watchdog, closing and every Conn's fields
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  bool shutting_down = false;
  bool stop_watchdog = false;
  // Connections the destructor is ending: deadlines only, never joined by
  // the watchdog.
  std::list<std::shared_ptr<Conn>> closing;
  std::thread watchdog;

  ~Impl();

  std::shared_ptr<Logger> Log() const { return opts.logger ? opts.logger : GetLogger(); }

  void SetDeadline(Conn& c, std::optional<SteadyClock::duration> d) {
    std::lock_guard<std::mutex> lock(mu);
    if (d) {
      c.deadline = SteadyClock::now() + *d;
    } else {
      c.deadline.reset();
    }
  }

  void ShutdownLocked(Conn& c) {
    if (c.closed) return;
    ::shutdown(c.socket.native_handle(), SHUT_RDWR);
  }

  // The accept loop: takes connections until `ctx` ends or Close() is
  // called; the error is a failure of the listening socket itself.
  std::optional<Error> AcceptLoop(const Context& ctx);
  bool AcceptStopped(const Context& ctx);
  // Serves `sock` on a thread of its own, or turns it away when the server
  // is full.
  void Admit(tcp::socket sock);
  bool ListenerClosed();
  void CloseListener();
  // Ends the connections Run leaves behind: at once after a failure,
  // else with the grace period.
  void ShutDown(bool at_once);

  void RunWatchdog();
  // Marks the feeds whose viewer sent something (or went away) and wakes
  // them; briefly releases `lock` to do so.
  void WakeReadableFeedsLocked(std::unique_lock<std::mutex>& lock);
  size_t LiveConnectionsLocked() const;
  void ServeConn(const std::shared_ptr<Conn>& c);
  void Serve(Conn& c, Request& req, bool* keep_open);
  Reply Route(const Request& req, const std::string& path, const std::vector<std::string>& segs,
              const ParsedQuery& parsed, Conn& c, bool* hijacked);
  bool HostAllowed(const Request& req) const;
  // Whether the request carries the access token.
  bool TokenPresented(const Request& req, const Values& query) const;
  bool SameOriginWrite(const Request& req) const;
  bool FeedOriginAllowed(const Request& req) const;

  // The route table: each path pattern with the methods it takes and its
  // handler. Route looks the request up in it.
  struct RouteCall;
  struct RouteEntry;
  struct RouteMatch;
  static const RouteEntry kRoutes[];
  static const RouteEntry kDashboardRoute;
  static RouteMatch FindRoute(const std::string& path, const std::vector<std::string>& segs,
                              std::optional<Methods> method);

  Reply HandleWhoami();
  Reply HandleStats();
  Reply HandleDashboard();
  Reply HandleSessionPage(const std::string& id);
  Reply HandleSessionsPage();
  Reply HandleObservationsPage(const std::string& id);
  Reply HandleClickPathPage(const std::string& id, Conn& c);
  Reply HandleSettingsGet(const Values& query);
  Reply HandleSettingsPost(const Request& req, const Values& query,
                           const std::optional<Error>& query_error);
  Reply HandleDiagBundle();
  Reply HandleShot(const std::string& session, const std::string& seq);
  Reply HandleStatic(const std::string& rest);
  // Answers the upgrade itself; true when the connection became a feed.
  bool HandleSessionWS(const Request& req, const std::string& id, Conn& c,
                       std::optional<Reply>* refusal);

  void WriteReply(Conn& c, const Request& req, Reply reply, bool keep_alive, bool* ok);
};

Server::Impl::~Impl() {
  // Feeds outlive Run (a graceful shutdown does not wait for them); they end
  // here at the latest, each with a close frame sent under its write
  // deadline. Other connections are cut at once. The connections move out
  // of `conns`, so the watchdog (which joins what it finds finished there)
  // never joins a thread joined here; it still enforces their deadlines.
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    shutting_down = true;
    for (auto& c : conns) {
      c->cancel();
      if (c->phase != Conn::Phase::kFeed) ShutdownLocked(*c);
    }
    all.swap(conns);
    closing = all;
  }
  cv.notify_all();
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop_watchdog = true;
    closing.clear();
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  boost::system::error_code ec;
  acceptor.close(ec);
}

void Server::Impl::RunWatchdog() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stop_watchdog) {
    cv.wait_for(lock, std::chrono::milliseconds(50));
    auto now = SteadyClock::now();
    auto expire = [&](Conn& c) {
      if (c.deadline && *c.deadline <= now) {
        ShutdownLocked(c);
        c.deadline.reset();
      }
    };
    for (auto& c : closing) expire(*c);
    WakeReadableFeedsLocked(lock);
    std::vector<std::shared_ptr<Conn>> finished;
    for (auto it = conns.begin(); it != conns.end();) {
      expire(**it);
      if ((*it)->done) {
        finished.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (finished.empty()) continue;
    // Their threads are past their last use of the registry; join them
    // without holding it.
    lock.unlock();
    for (auto& c : finished) {
      if (c->thread.joinable()) c->thread.join();
    }
    lock.lock();
  }
}

void Server::Impl::WakeReadableFeedsLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<pollfd> fds;
  std::vector<Conn*> feeds;
  for (auto& c : conns) {
    if (c->phase != Conn::Phase::kFeed || c->closed || c->feed_readable || !c->feed_wake) continue;
    fds.push_back({c->socket.native_handle(), POLLIN | POLLRDHUP, 0});
    feeds.push_back(c.get());
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::vector<CancelFunc> wake;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    feeds[i]->feed_readable = true;
    wake.push_back(*feeds[i]->feed_wake);
  }
  if (wake.empty()) return;
  lock.unlock();
  for (auto& w : wake) w();
  lock.lock();
}

size_t Server::Impl::LiveConnectionsLocked() const {
  return static_cast<size_t>(
      std::count_if(conns.begin(), conns.end(), [](const auto& c) { return !c->done; }));
}

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  beast::flat_buffer buf;
  bool keep_open = true;
  while (keep_open) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) break;
      c->phase = Conn::Phase::kIdle;
      c->deadline = SteadyClock::now() + kHeaderTimeout;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    boost::system::error_code ec;
    http::read_header(c->socket, buf, parser, ec);
    if (ec) break;
    {
      std::lock_guard<std::mutex> lock(mu);
      c->phase = Conn::Phase::kBusy;
      c->deadline = SteadyClock::now() + kBodyTimeout;
    }
    if (!parser.is_done()) {
      // A client that waits for leave to send its body gets it at once.
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && EqualFoldASCII(expect->value(), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(c->socket, cont, ec);
      }
      if (!ec) http::read(c->socket, buf, parser, ec);
    }
    if (ec) break;
    SetDeadline(*c, std::nullopt);
    Request req = parser.release();
    Serve(*c, req, &keep_open);
  }
  std::lock_guard<std::mutex> lock(mu);
  boost::system::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_both, ec);
  c->socket.close(ec);
  c->closed = true;
  c->done = true;
  c->deadline.reset();
  cv.notify_all();
}

void Server::Impl::WriteReply(Conn& c, const Request& req, Reply reply, bool keep_alive, bool* ok) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  res.keep_alive(keep_alive);
  boost::system::error_code ec;
  SetDeadline(c, kWriteTimeout);
  if (req.method() == http::verb::head) {
    // The same header as the GET, without its body.
    size_t length = res.body().size();
    http::response<http::empty_body> head{std::move(res.base())};
    head.content_length(length);
    http::serializer<false, http::empty_body> sr{head};
    sr.split(true);
    http::write_header(c.socket, sr, ec);
  } else {
    http::write(c.socket, res, ec);
  }
  SetDeadline(c, std::nullopt);
  *ok = !ec;
}

void Server::Impl::Serve(Conn& c, Request& req, bool* keep_open) {
  std::string target(req.target());
  Result<url::URL> parts = url::Parse(target, url::Grammar::kOriginForm);
  if (!parts) {
    bool ok = false;
    WriteReply(c, req, TextError(400, "Bad Request"), false, &ok);
    *keep_open = false;
    return;
  }
  std::string path = parts->path;
  // Segments are matched decoded, so "/session/a%2Fb" names session "a/b".
  std::vector<std::string> segs;
  bool bad_escape = false;
  {
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (true) {
      size_t slash = p.find('/');
      auto seg = PathUnescape(p.substr(0, slash));
      if (!seg) bad_escape = true;
      segs.push_back(seg ? *seg : std::string());
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
  }
  ParsedQuery parsed = ParseQueryAll(parts->query);
  bool hijacked = false;
  Reply reply =
      bad_escape ? TextError(400, "Bad Request") : Route(req, path, segs, parsed, c, &hijacked);
  if (hijacked) {
    *keep_open = false;
    return;
  }
  bool keep_alive = req.keep_alive();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutting_down) keep_alive = false;
  }
  bool ok = false;
  WriteReply(c, req, std::move(reply), keep_alive, &ok);
  *keep_open = ok && keep_alive;
}

bool Server::Impl::HostAllowed(const Request& req) const {
  // A name other than the loopback one can only reach this socket through
  // a rebinding of some site's name to our address; refuse such requests
  // even before the token is looked at. Address literals and the
  // configured bind host stay usable.
  std::string host = HeaderValue(req, "Host");
  if (host.empty()) return true;
  std::string_view h = HostOnly(host);
  if (EqualFoldASCII(h, "localhost") || IsIPLiteral(h)) return true;
  std::string_view bind = opts.bind_host.empty() ? kDefaultBindHost : opts.bind_host;
  return EqualFoldASCII(h, bind);
}

bool Server::Impl::SameOriginWrite(const Request& req) const {
  // Requests that change something must come from the dashboard's own
  // pages. A browser marks where a request comes from with Sec-Fetch-Site,
  // which no page can forge: "same-origin" is our own form (whatever the
  // Origin says: a page whose referrer policy hides it sends "null"), any
  // other value is another site, or another port of this host. Without
  // that header (an older browser or a plain client) the Origin decides.
  std::string fetch_site = HeaderValue(req, "Sec-Fetch-Site");
  if (!fetch_site.empty()) return EqualFoldASCII(fetch_site, "same-origin");
  std::string origin = HeaderValue(req, "Origin");
  if (origin.empty()) return true;
  std::string host = HeaderValue(req, "Host");
  return origin == "http://" + host || origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port);
}

bool Server::Impl::FeedOriginAllowed(const Request& req) const {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string_view origin(it->value().data(), it->value().size());
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port);
}

// ---- Routes -----------------------------------------------------------------

namespace {

// Whether `path` (as sent; `segs` decoded) fits `pattern`; fills the
// parameters and the rest of the path when it does.
bool MatchPattern(std::string_view pattern, const std::string& path,
                  const std::vector<std::string>& segs, std::vector<std::string>& params,
                  std::string& rest) {
  if (pattern.ends_with("/*")) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (!std::string_view(path).starts_with(prefix)) return false;
    rest = path.substr(prefix.size());
    return true;
  }
  if (pattern.find('{') == std::string_view::npos) return path == pattern;
  size_t i = 0;
  std::string_view p = pattern.substr(1);
  while (true) {
    const size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (i >= segs.size()) return false;
    if (part.starts_with('{')) {
      if (segs[i].empty()) return false;
      params.push_back(segs[i]);
    } else if (segs[i] != part) {
      return false;
    }
    ++i;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return i == segs.size();
}

std::optional<Methods> MethodOf(const Request& req) {
  if (req.method() == http::verb::get || req.method() == http::verb::head) return Methods::kRead;
  if (req.method() == http::verb::post) return Methods::kWrite;
  return std::nullopt;
}

}  // namespace

// What a handler is given: the request, its query, the path's parameters
// (decoded) and, for a pattern ending in "*", the rest of the path as sent.
struct Server::Impl::RouteCall {
  const Request& req;
  const ParsedQuery& query;
  std::vector<std::string> params;
  std::string rest;
  Conn& conn;
  bool* hijacked;
};

struct Server::Impl::RouteEntry {
  // "/whoami" names one exact path as sent. With "{name}" segments the
  // path is matched segment by segment, decoded, and each parameter must be
  // non-empty. A pattern ending in "/*" takes every path below its prefix.
  std::string_view pattern;
  Methods methods;
  Reply (*handler)(Impl& s, const RouteCall& call);
  // Answered without the token (and whatever the Host header says).
  bool open = false;
};

const Server::Impl::RouteEntry Server::Impl::kRoutes[] = {
    {"/healthz", Methods::kRead,
     [](Server::Impl&, const RouteCall&) {
       Reply r;
       r.Header("Content-Type", "application/json");
       r.body = R"({"ok":true})";
       return r;
     },
     /*open=*/true},
    {"/whoami", Methods::kRead, [](Server::Impl& s, const RouteCall&) { return s.HandleWhoami(); }},
    {"/stats", Methods::kRead, [](Server::Impl& s, const RouteCall&) { return s.HandleStats(); }},
    {"/sessions", Methods::kRead,
     [](Server::Impl& s, const RouteCall&) { return s.HandleSessionsPage(); }},
    {"/settings", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleSettingsGet(k.query.values); }},
    {"/settings", Methods::kWrite,
     [](Server::Impl& s, const RouteCall& k) {
       return s.HandleSettingsPost(k.req, k.query.values, k.query.error);
     }},
    {"/diag", Methods::kRead,
     [](Server::Impl& s, const RouteCall&) { return s.HandleDashboard(); }},
    {"/diag", Methods::kWrite,
     [](Server::Impl& s, const RouteCall&) { return s.HandleDiagBundle(); }},
    {"/static/*", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleStatic(k.rest); }},
    {"/session/{id}", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleSessionPage(k.params[0]); }},
    {"/session/{id}/observations", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleObservationsPage(k.params[0]); }},
    {"/session/{id}/click-path", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) {
       return s.HandleClickPathPage(k.params[0], k.conn);
     }},
    {"/ws/session/{id}", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) {
       std::optional<Reply> refusal;
       if (s.HandleSessionWS(k.req, k.params[0], k.conn, &refusal)) {
         *k.hijacked = true;
         return Reply{};
       }
       return refusal ? std::move(*refusal) : TextError(400, "Bad Request");
     }},
    {"/shot/{session}/{seq}", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleShot(k.params[0], k.params[1]); }},
};

// Every other path is the dashboard.
const Server::Impl::RouteEntry Server::Impl::kDashboardRoute{
    "", Methods::kRead, [](Server::Impl& s, const RouteCall&) { return s.HandleDashboard(); }};

// The routes a path names: the one that takes the request's method (null
// when none does) and the methods of all of them, for a 405's Allow.
struct Server::Impl::RouteMatch {
  const RouteEntry* entry = nullptr;
  bool reads = false;
  bool writes = false;
  std::vector<std::string> params;
  std::string rest;
};

Server::Impl::RouteMatch Server::Impl::FindRoute(const std::string& path,
                                                 const std::vector<std::string>& segs,
                                                 std::optional<Methods> method) {
  RouteMatch m;
  bool any = false;
  for (const RouteEntry& r : kRoutes) {
    std::vector<std::string> params;
    std::string rest;
    if (!MatchPattern(r.pattern, path, segs, params, rest)) continue;
    any = true;
    (r.methods == Methods::kRead ? m.reads : m.writes) = true;
    if (method == r.methods && m.entry == nullptr) {
      m.entry = &r;
      m.params = std::move(params);
      m.rest = std::move(rest);
    }
  }
  if (!any) {
    m.reads = true;
    if (method == Methods::kRead) m.entry = &kDashboardRoute;
  }
  return m;
}

Reply Server::Impl::Route(const Request& req, const std::string& path,
                          const std::vector<std::string>& segs, const ParsedQuery& parsed, Conn& c,
                          bool* hijacked) {
  const std::optional<Methods> method = MethodOf(req);
  RouteMatch m = FindRoute(path, segs, method);
  if (m.entry == nullptr || !m.entry->open) {
    if (!HostAllowed(req)) return TextError(403, "forbidden: unexpected Host header");
    if (!TokenPresented(req, parsed.values)) {
      Reply r = TextError(401, "unauthorized");
      r.Header("WWW-Authenticate", R"(Quorvalent realm="webui")");
      return r;
    }
  }
  if (m.entry == nullptr) {
    return MethodNotAllowed(m.writes && m.reads ? "GET, HEAD, POST"
                            : m.writes          ? "POST"
                                                : "GET, HEAD");
  }
  if (m.entry->methods == Methods::kWrite && !SameOriginWrite(req)) {
    return TextError(403, "forbidden: cross-site request");
  }
  return m.entry->handler(
      *this, RouteCall{req, parsed, std::move(m.params), std::move(m.rest), c, hijacked});
}

bool Server::Impl::TokenPresented(const Request& req, const Values& query) const {
  // The token: header first, then the query, then the cookie.
  std::string presented = HeaderValue(req, "X-Quorvalent-Token");
  if (presented.empty()) presented = FirstValue(query, "t");
  if (presented.empty()) presented = CookieValue(req, "quorvalent_token");
  return TokenMatches(presented, token);
}

// ---- Handlers ---------------------------------------------------------------

Reply Server::Impl::HandleWhoami() {
  json::Writer w;
  w.BeginObject()
      .Key("port")
      .Int(opts.state->ListenPort())
      .Field("token_digest", MaskToken(token))
      .EndObject();
  Reply r;
  r.Header("Content-Type", "application/json");
  r.body = w.Take() + "\n";
  return r;
}

Reply Server::Impl::HandleStats() {
  Reply r;
  r.Header("Content-Type", "application/json");
  r.Header("Access-Control-Allow-Origin", "*");
  r.Header("Cache-Control", "no-store");
  r.body = StatsJSON() + "\n";
  return r;
}

Reply Server::Impl::HandleDashboard() {
  DashboardData d;
  d.auth = opts.state->Auth();
  d.tunnel = opts.state->Tunnel();
  d.chromium = opts.state->Chromium();
  d.update = opts.state->UpdateCheck();
  d.port = opts.state->ListenPort();
  d.active = opts.state->ActiveSession();
  return Page(RenderDashboard(d, token));
}

Reply Server::Impl::HandleSessionPage(const std::string& id) {
  std::optional<SessionInfo> active = opts.state->ActiveSession();
  if (active && active->session_id != id) active.reset();
  return Page(RenderSessionPage(id, active, token));
}

Reply Server::Impl::HandleSessionsPage() {
  if (!opts.history) return TextError(503, "history unavailable");
  auto rows = opts.history->ListRecent(kHistoryLimit);
  if (!rows) return TextError(500, "history error: " + rows.error().message());
  return Page(RenderSessionsPage(*rows, token));
}

Reply Server::Impl::HandleObservationsPage(const std::string& id) {
  if (!opts.history) return TextError(503, "history unavailable");
  auto rows = opts.history->ListObservations(id, kObservationLimit);
  if (!rows) return TextError(500, "history error: " + rows.error().message());
  return Page(RenderObservationsPage(id, *rows, token));
}

Reply Server::Impl::HandleClickPathPage(const std::string& id, Conn& c) {
  std::optional<KnowledgeActions> actions;
  if (opts.actions) {
    auto listed = opts.actions->ListRenderableActions(c.ctx, id, kActionLimit);
    if (!listed) return TextError(500, "knowledge store error: " + listed.error().message());
    actions = std::move(*listed);
  }
  return Page(RenderClickPathPage(id, actions, token));
}

Reply Server::Impl::HandleSettingsGet(const Values& query) {
  if (!opts.config) return TextError(503, "config unavailable");
  SettingsData d;
  d.view = opts.config->LoadView();
  d.saved = FirstValue(query, "saved") == "1";
  d.scopes = opts.state->Auth().scopes;
  return Page(RenderSettingsPage(d, token));
}

Reply Server::Impl::HandleSettingsPost(const Request& req, const Values& query,
                                       const std::optional<Error>& query_error) {
  if (!opts.config) return TextError(503, "config unavailable");
  // The form's fields come from the body (when it is a form) ahead of the
  // query, as a browser's form post sends them.
  Values form;
  std::string content_type = HeaderValue(req, "Content-Type");
  std::string_view media =
      TrimSpace(std::string_view(content_type)
                    .substr(0, std::min(content_type.find(';'), content_type.size())));
  if (EqualFoldASCII(media, "application/x-www-form-urlencoded")) {
    auto body = ParseQuery(req.body());
    if (!body) return TextError(400, "bad form: " + body.error().message());
    form = std::move(*body);
  }
  if (query_error) return TextError(400, "bad form: " + query_error->message());
  auto value = [&](const std::string& key) {
    auto it = form.find(key);
    if (it != form.end() && !it->second.empty()) return it->second.front();
    return FirstValue(query, key);
  };
  WebUIConfigView view;
  view.port = ParsePortText(value("port"));
  view.enabled = value("enabled") == "on";
  view.headless = value("headless") == "on";
  view.log_level = value("log_level");
  auto again = [&](std::string message) {
    SettingsData d;
    d.view = view;
    d.error = std::move(message);
    return Page(RenderSettingsPage(d, token));
  };
  if (view.port < 1024 || view.port > 65535) {
    return again(fmt::format("port {} is out of range [1024, 65535]", view.port));
  }
  if (auto st = opts.config->SaveView(view); !st) return again(st.error().message());
  Reply r;
  r.status = 303;
  // Escaped so that a token fixed through the environment can never break
  // out of the header.
  r.Header("Location", "/settings?t=" + QueryEscape(token) + "&saved=1");
  return r;
}

Reply Server::Impl::HandleDiagBundle() {
  if (!opts.diag) return TextError(503, "diag unavailable");
  std::vector<std::pair<std::string, std::string>> entries;
  std::string logs = opts.diag->Logs();
  std::string state = opts.diag->State();
  std::string config = RedactConfigYAML(opts.diag->ConfigYAML());
  std::string versions = opts.diag->Versions();
  entries.emplace_back("logs.txt", std::move(logs));
  entries.emplace_back("state.json", std::move(state));
  entries.emplace_back("config.redacted.yaml", std::move(config));
  entries.emplace_back("versions.txt", std::move(versions));
  auto zip = BuildZip(entries);
  if (!zip) return TextError(500, "diag bundle build failed: " + zip.error().message());
  Reply r;
  r.Header("Content-Type", "application/zip");
  r.Header("Content-Disposition", R"(attachment; filename="quorvalent-diag.zip")");
  r.body = std::move(*zip);
  return r;
}

Reply Server::Impl::HandleShot(const std::string& session, const std::string& seq_text) {
  auto seq = ParseSeq(seq_text);
  if (!seq || !opts.broker) return NotFound();
  auto shot = opts.broker->Screenshot(session, *seq);
  if (!shot) return NotFound();
  Reply r;
  r.Header("Content-Type", shot->content_type);
  r.Header("ETag", "\"" + shot->etag + "\"");
  r.Header("Cache-Control", "private, max-age=31536000, immutable");
  r.body = std::move(shot->data);
  return r;
}

Reply Server::Impl::HandleStatic(const std::string& rest) {
  auto name = PathUnescape(rest);
  if (!name) return NotFound();
  if (name->empty()) {
    // The folder itself: a listing of its files.
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const StaticFile& f : StaticFiles()) {
      std::string escaped = PathEscape(f.name);
      body += "<a href=\"" + escaped + "?t=" + QueryEscape(token) + "\">" + std::string(f.name) +
              "</a>\n";
    }
    body += "</pre>\n";
    return Html(std::move(body));
  }
  for (const StaticFile& f : StaticFiles()) {
    if (f.name == *name) {
      Reply r;
      r.Header("Content-Type", std::string(ContentTypeFor(f.name)));
      r.body = std::string(f.data);
      return r;
    }
  }
  return NotFound();
}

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
    std::lock_guard<std::mutex> lock(mu);
    c.phase = Conn::Phase::kFeed;
  }
  std::shared_ptr<Subscription> sub = opts.broker->Subscribe(id);
  ws.text(true);
  while (true) {
    auto [wake_ctx, wake] = Context::WithCancel(c.ctx);
    bool readable = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      c.feed_wake = wake;
      readable = c.feed_readable;
    }
    std::optional<std::string> frame;
    if (!readable) frame = sub->Frames().Pop(wake_ctx);
    if (!frame && !sub->Frames().Closed() && !c.ctx.Done()) {
      std::lock_guard<std::mutex> lock(mu);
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
      std::lock_guard<std::mutex> lock(mu);
      c.feed_readable = false;
      continue;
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
  std::lock_guard<std::mutex> lock(mu);
  c.feed_wake.reset();
  return true;
}

// ---- Server -----------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  if (!opts.state) return Err("webui: Options.State is required");
  if (auto st = LoadTemplates(); !st) return std::unexpected(st.error());
  auto token = GenerateToken();
  if (!token) return std::unexpected(token.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->token = std::move(*token);
  std::string bind =
      impl->opts.bind_host.empty() ? std::string(kDefaultBindHost) : impl->opts.bind_host;
  std::string addr = fmt::format("{}:{}", bind, impl->opts.port);
  auto fail = [&](const std::string& why) {
    return Err(fmt::format("webui: listen {}: {}", addr, why));
  };
  if (impl->opts.port < 0 || impl->opts.port > 65535) return fail("invalid port");
  boost::system::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(tcp::v4(), bind, std::to_string(impl->opts.port),
                                  tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("no IPv4 address");
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  impl->host = local.address().to_string();
  impl->port = local.port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::Token() const { return impl_->token; }
int64_t Server::Port() const { return impl_->port; }
std::string Server::URL() const { return fmt::format("http://{}:{}", impl_->host, impl_->port); }

Status Server::Run(const Context& ctx) {
  Impl& s = *impl_;
  if (s.ListenerClosed()) return Ok();
  s.watchdog = std::thread([&s] { s.RunWatchdog(); });
  s.Log()->Log(LogLevel::kInfo, "webui listening",
               {{"url", json::Value(URL())}, {"token", json::Value(MaskToken(s.token))}});
  std::optional<Error> serve_error = s.AcceptLoop(ctx);
  s.CloseListener();
  s.ShutDown(/*at_once=*/serve_error.has_value());
  if (serve_error) return Err(*serve_error);
  return Ok();
}

void Server::Close() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.accept_mu);
  s.accept_stop = true;
  if (s.listener_closed) return;
  if (s.accepting) {
    // The accept loop closes the socket once it is out of the accept.
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    return;
  }
  boost::system::error_code ec;
  s.acceptor.close(ec);
  s.listener_closed = true;
}

bool Server::Impl::ListenerClosed() {
  std::lock_guard<std::mutex> lock(accept_mu);
  return listener_closed;
}

void Server::Impl::CloseListener() {
  std::lock_guard<std::mutex> lock(accept_mu);
  accepting = false;
  boost::system::error_code ec;
  acceptor.close(ec);
  listener_closed = true;
}

bool Server::Impl::AcceptStopped(const Context& ctx) {
  if (ctx.Done()) return true;
  std::lock_guard<std::mutex> lock(accept_mu);
  return accept_stop;
}

std::optional<Error> Server::Impl::AcceptLoop(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(accept_mu);
    if (listener_closed || accept_stop) return std::nullopt;
    accepting = true;
  }
  // Ending the context wakes the blocked accept by shutting the listening
  // socket down; the mutex keeps that from racing the close after the loop.
  AfterFuncHandle wake = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(accept_mu);
    if (!listener_closed) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  });
  std::optional<Error> serve_error;
  auto backoff = std::chrono::milliseconds(5);
  while (!AcceptStopped(ctx)) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (AcceptStopped(ctx)) break;
    if (ec) {
      // Running out of descriptors or an aborted handshake passes; wait a
      // little and accept again, as any server must.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        ctx.WaitFor(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      serve_error = Error("webui: serve: " + ec.message());
      break;
    }
    backoff = std::chrono::milliseconds(5);
    Admit(std::move(sock));
  }
  wake.Stop();
  return serve_error;
}

void Server::Impl::Admit(tcp::socket sock) {
  std::lock_guard<std::mutex> lock(mu);
  if (LiveConnectionsLocked() >= kMaxConnections) {
    // Refused without a thread: the answer fits the socket's buffer, so
    // sending it never waits.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 26\r\nConnection: close\r\n\r\ntoo many open connections\n";
    (void)::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    return;
  }
  auto conn = std::make_shared<Conn>(std::move(sock));
  conns.push_back(conn);
  conn->thread = std::thread([this, conn] { ServeConn(conn); });
}

void Server::Impl::ShutDown(bool at_once) {
  // Graceful shutdown: idle connections close at once, requests in flight
  // get up to the grace period; live feeds are left to the broker.
  std::unique_lock<std::mutex> lock(mu);
  shutting_down = true;
  auto pending = [&] {
    bool any = false;
    for (auto& c : conns) {
      if (c->done || c->phase == Conn::Phase::kFeed) continue;
      if (c->phase == Conn::Phase::kIdle) {
        ShutdownLocked(*c);
      } else {
        any = true;
      }
    }
    return any;
  };
  // After a failure of its own the server stops at once, without a grace
  // period.
  auto grace_end = SteadyClock::now() + (at_once ? SteadyClock::duration::zero()
                                                 : SteadyClock::duration(kShutdownGrace));
  while (pending() && SteadyClock::now() < grace_end) {
    cv.wait_until(lock, std::min(grace_end, SteadyClock::now() + std::chrono::milliseconds(50)));
  }
  // What still runs now is cut: its socket shut down and its context ended,
  // so a handler that honours its context returns. Run never waits past the
  // grace period for one that does not: the service's shutdown must not
  // hang on a stuck provider. The watchdog (or the destructor) joins the
  // threads, so only one party ever joins each.
  std::vector<std::shared_ptr<Conn>> cut;
  for (auto& c : conns) {
    if (c->done || c->phase == Conn::Phase::kFeed) continue;
    ShutdownLocked(*c);
    cut.push_back(c);
  }
  lock.unlock();
  for (auto& c : cut) c->cancel();
  lock.lock();
  // Connections just cut finish within moments; give them until the end of
  // the grace period (or a moment when it is over) to do so.
  auto wait_end = std::max(grace_end, SteadyClock::now() + std::chrono::milliseconds(100));
  cv.wait_until(lock, wait_end, [&] {
    return std::all_of(cut.begin(), cut.end(), [](const auto& c) { return c->done; });
  });
}

}  // namespace qv::webui
