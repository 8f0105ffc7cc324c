// The dashboard server's routes: the table, the door's decision about a
// request before its body, and the checks every request passes (Host
// name, token, where a write comes from).
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "proxy/base/ascii.h"
#include "proxy/base/mutex.h"
#include "proxy/base/space.h"
#include "proxy/internal/webui/server_impl.h"
#include "proxy/lib/url/url.h"

namespace qv::webui {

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

Reply Page(const Result<std::string>& page) {
  if (!page) return TextError(500, page.error().message());
  return Html(*page);
}

Reply MethodNotAllowed(std::string_view allow) {
  Reply r = TextError(405, "Method Not Allowed");
  r.Header("Allow", std::string(allow));
  return r;
}

Reply Unauthorized() {
  Reply r = TextError(401, "unauthorized");
  r.Header("WWW-Authenticate", R"(Quorvalent realm="webui")");
  return r;
}

Reply Unauthorized(const Request& req) {
  // A person opening a page (a reload after the service restarted with a
  // new token, most often) is told how to get back in; scripts and other
  // clients get the plain answer.
  if (req.method() != http::verb::get ||
      !EqualFoldASCII(HeaderValue(req, "Sec-Fetch-Mode"), "navigate")) {
    return Unauthorized();
  }
  Reply r = Html(
      "<!doctype html><meta charset=\"utf-8\"><title>Signed out</title>"
      "<h1>unauthorized</h1><p>This browser is not signed in to this dashboard, or the "
      "service has restarted since it was. Run <code>quorvalent-proxy webui</code> to sign in "
      "again.</p>\n");
  r.status = 401;
  r.Header("WWW-Authenticate", R"(Quorvalent realm="webui")");
  r.Header("Cache-Control", "no-store");
  return r;
}

std::string FirstValue(const Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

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

namespace {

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

std::optional<Methods> MethodOf(const Request& req) {
  if (req.method() == http::verb::get || req.method() == http::verb::head) return Methods::kRead;
  if (req.method() == http::verb::post) return Methods::kWrite;
  return std::nullopt;
}

// A request target taken apart: the path as sent, its segments decoded
// (so "/session/a%2Fb" names session "a/b") and the query.
struct Target {
  bool ok = false;
  std::string path;
  std::vector<std::string> segs;
  ParsedQuery query;
};

Target ParseTarget(const Request& req) {
  Target t;
  Result<url::URL> parts = url::Parse(std::string(req.target()), url::Grammar::kOriginForm);
  if (!parts) return t;
  t.path = parts->path;
  std::string_view p = t.path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    auto seg = PathUnescape(p.substr(0, slash));
    if (!seg) return t;
    t.segs.push_back(*seg);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  t.query = ParseQueryAll(parts->query);
  t.ok = true;
  return t;
}

}  // namespace

std::string BrowserOrigin(int64_t port) {
  return fmt::format("http://{}:{}", kBrowserHostName, port);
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
  // The browser's own name for the dashboard counts with this port only:
  // another port under it is some other server's.
  if (EqualFoldASCII(h, kBrowserHostName)) {
    return EqualFoldASCII(host, fmt::format("{}:{}", kBrowserHostName, port));
  }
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
  return origin == "http://" + host || OwnOrigin(origin);
}

bool Server::Impl::FeedOriginAllowed(const Request& req) const {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  return OwnOrigin(std::string_view(it->value().data(), it->value().size()));
}

bool Server::Impl::OwnOrigin(std::string_view origin) const {
  return origin == fmt::format("http://127.0.0.1:{}", port) ||
         origin == fmt::format("http://localhost:{}", port) ||
         origin == fmt::format("http://[::1]:{}", port) || origin == BrowserOrigin(port);
}

// ---- Routes -----------------------------------------------------------------

namespace {

void AddPageKey(Reply& r, std::string_view key);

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

}  // namespace

// What a handler is given: the request, its query, the path's parameters
// (decoded) and, for a pattern ending in "*", the rest of the path as sent.
struct Server::Impl::RouteCall {
  const Request& req;
  const ParsedQuery& query;
  std::vector<std::string> params;
  std::string rest;
  Conn* conn;      // null for what the door answers itself
  bool* hijacked;  // likewise
  TokenSource source = TokenSource::kNone;
};

struct Server::Impl::RouteEntry {
  // "/whoami" names one exact path as sent. With "{name}" segments the
  // path is matched segment by segment, decoded, and each parameter must be
  // non-empty. A pattern ending in "/*" takes every path below its prefix.
  std::string_view pattern;
  Methods methods;
  Reply (*handler)(Impl& s, const RouteCall& call);
  Access access = Access::kToken;
};

const Server::Impl::RouteEntry Server::Impl::kRoutes[] = {
    {"/healthz", Methods::kRead,
     [](Server::Impl&, const RouteCall&) {
       Reply r;
       r.Header("Content-Type", "application/json");
       r.body = R"({"ok":true})";
       return r;
     },
     Access::kAnyone},
    // Anyone may ask; the answer proves that this listener holds the token
    // without giving it away (see DashboardProof).
    {"/proof", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleProof(k.query.values); },
     Access::kAnyone},
    // The browser the `webui` command opened trades its one-time code for
    // the sign-in cookie.
    {"/signin", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleSignIn(k.query.values); },
     Access::kLocalName},
    {"/signin/code", Methods::kWrite,
     [](Server::Impl& s, const RouteCall&) { return s.HandleSignInCode(); }},
    {"/whoami", Methods::kRead, [](Server::Impl& s, const RouteCall&) { return s.HandleWhoami(); }},
    {"/stats", Methods::kRead, [](Server::Impl& s, const RouteCall&) { return s.HandleStats(); }},
    {"/sessions", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleSessionsPage(k.query.values); }},
    {"/settings", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleSettingsGet(k.query.values); }},
    {"/settings", Methods::kWrite,
     [](Server::Impl& s, const RouteCall& k) {
       return s.HandleSettingsPost(k.req, k.query.values, k.query.error, k.source);
     }},
    {"/diag", Methods::kRead,
     [](Server::Impl& s, const RouteCall&) { return s.HandleDashboard(); }},
    {"/diag", Methods::kWrite,
     [](Server::Impl& s, const RouteCall&) { return s.HandleDiagBundle(); }},
    // The program's own files, the same in every copy: a page opened
    // without its key (on its way to getting it) may load them too.
    {"/static/*", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleStatic(k.rest); },
     Access::kSignedIn},
    {"/session/{id}", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) { return s.HandleSessionPage(k.params[0]); }},
    {"/session/{id}/observations", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) {
       return s.HandleObservationsPage(k.params[0], k.query.values);
     }},
    {"/session/{id}/click-path", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) {
       return s.HandleClickPathPage(k.params[0], *k.conn);
     }},
    {"/ws/session/{id}", Methods::kRead,
     [](Server::Impl& s, const RouteCall& k) {
       std::optional<Reply> refusal;
       if (s.HandleSessionWS(k.req, k.params[0], *k.conn, &refusal)) {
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
                          const std::vector<std::string>& segs, const ParsedQuery& parsed, Conn* c,
                          bool* hijacked) {
  const std::optional<Methods> method = MethodOf(req);
  RouteMatch m = FindRoute(path, segs, method);
  TokenSource source = TokenSource::kNone;
  if (m.entry == nullptr || m.entry->access != Access::kAnyone) {
    if (!HostAllowed(req)) return TextError(403, "forbidden: unexpected Host header");
  }
  if (m.entry == nullptr || m.entry->access == Access::kToken ||
      m.entry->access == Access::kSignedIn) {
    source = PresentedToken(req, parsed.values);
    const bool cookie_will_do = m.entry != nullptr && m.entry->access == Access::kSignedIn;
    if (source == TokenSource::kNone && !(cookie_will_do && HasSignInCookie(req))) {
      return Refuse(req);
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
  Reply r = m.entry->handler(
      *this, RouteCall{req, parsed, std::move(m.params), std::move(m.rest), c, hijacked, source});
  // A page opened through a link that carries the token (an older
  // bookmark, a script) signs the browser in as well, so the page's own
  // links, which carry no token, work from there on.
  if (source == TokenSource::kQuery && r.status == 200 && method == Methods::kRead &&
      req.method() == http::verb::get && !r.headers.empty() &&
      r.headers.front().second.starts_with("text/html")) {
    if (auto signin = NewSignIn()) {
      r.Header("Set-Cookie", std::move(signin->set_cookie));
      AddPageKey(r, signin->page_key);
    }
  } else if (source == TokenSource::kCookie) {
    AddPageKey(r, PageKey(token, port, CookieValue(req, SessionCookieName(port))));
  }
  return r;
}

// ---- The door -----------------------------------------------------------------

Server::Impl::Verdict Server::Impl::Admit(const Request& req) {
  Target t = ParseTarget(req);
  if (!t.ok) return {false, TextError(400, "Bad Request"), false};
  const std::optional<Methods> method = MethodOf(req);
  RouteMatch m = FindRoute(t.path, t.segs, method);
  if (m.entry != nullptr && m.entry->access == Access::kAnyone) {
    // Answered here: nothing of these needs a thread.
    Reply r = m.entry->handler(
        *this, RouteCall{req, t.query, std::move(m.params), std::move(m.rest), nullptr, nullptr});
    return {false, std::move(r), true};
  }
  if (!HostAllowed(req)) return {false, TextError(403, "forbidden: unexpected Host header"), false};
  if (m.entry != nullptr && m.entry->access == Access::kLocalName) {
    Reply r = m.entry->handler(
        *this, RouteCall{req, t.query, std::move(m.params), std::move(m.rest), nullptr, nullptr});
    return {false, std::move(r), false};
  }
  // Without the token a request costs this header and no more.
  if (PresentedToken(req, t.query.values) == TokenSource::kNone &&
      !(m.entry != nullptr && m.entry->access == Access::kSignedIn && HasSignInCookie(req))) {
    return {false, Refuse(req), false};
  }
  Verdict v{true, {}, false};
  v.feed = m.entry != nullptr && m.entry->pattern.starts_with("/ws/");
  return v;
}

void Server::Impl::Serve(Conn& c, Request& req, bool* keep_open) {
  Target t = ParseTarget(req);
  bool hijacked = false;
  Reply reply =
      t.ok ? Route(req, t.path, t.segs, t.query, &c, &hijacked) : TextError(400, "Bad Request");
  if (hijacked) {
    *keep_open = false;
    return;
  }
  bool keep_alive = req.keep_alive();
  {
    MutexLock lock(mu);
    if (shutting_down) keep_alive = false;
  }
  bool ok = false;
  WriteReply(c, req, std::move(reply), keep_alive, &ok);
  *keep_open = ok && keep_alive;
}

TokenSource Server::Impl::PresentedToken(const Request& req, const Values& query) const {
  // The token: header first, then the query, then the cookie.
  TokenSource source = TokenSource::kHeader;
  std::string presented = HeaderValue(req, "X-Quorvalent-Token");
  if (presented.empty()) {
    source = TokenSource::kQuery;
    presented = FirstValue(query, "t");
  }
  if (!presented.empty()) return TokenMatches(presented, token) ? source : TokenSource::kNone;
  // A browser's cookie: the sign-in value this dashboard made, under the
  // name bound to its port, together with its page key; or the token
  // itself under the older name. The cookie alone opens nothing: every
  // server of this host name is sent it.
  if (std::string session = CookieValue(req, SessionCookieName(port));
      !session.empty() && SessionValueValid(session, token, port)) {
    std::string key = HeaderValue(req, "X-Quorvalent-Key");
    if (key.empty()) key = FirstValue(query, "k");
    if (!key.empty() && TokenMatches(key, PageKey(token, port, session))) {
      return TokenSource::kCookie;
    }
  }
  return TokenMatches(CookieValue(req, kTokenCookie), token) ? TokenSource::kCookie
                                                             : TokenSource::kNone;
}

std::optional<Server::Impl::SignIn> Server::Impl::NewSignIn() const {
  // A value of its own, never the token: what a browser may hand to other
  // servers of this host cannot be turned into the token. Host-only (no
  // Domain), never readable by a script, and never sent along with a
  // request another site starts.
  auto value = NewSessionValue(token, port);
  if (!value) return std::nullopt;
  return SignIn{
      fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", SessionCookieName(port), *value),
      PageKey(token, port, *value)};
}

bool Server::Impl::HasSignInCookie(const Request& req) const {
  const std::string session = CookieValue(req, SessionCookieName(port));
  return !session.empty() && SessionValueValid(session, token, port);
}

namespace {

// What the pages of a signed-in browser get before anything else: the page
// key and the script that stores it in this origin and adds it to the
// page's own addresses.
void AddPageKey(Reply& r, std::string_view key) {
  if (r.status != 200 || r.headers.empty() || !r.headers.front().second.starts_with("text/html")) {
    return;
  }
  size_t at = r.body.find("</head>");
  if (at == std::string::npos) at = 0;
  // The key is hex: nothing in it can end the script block.
  r.body.insert(at, fmt::format("<script>window.__QV_KEY__ = \"{}\";</script>"
                                "<script src=\"/static/key.js\"></script>",
                                key));
}

}  // namespace

Reply Server::Impl::Refuse(const Request& req) const {
  if (req.method() != http::verb::get ||
      !EqualFoldASCII(HeaderValue(req, "Sec-Fetch-Mode"), "navigate") || !HasSignInCookie(req)) {
    return Unauthorized(req);
  }
  // Holds nothing a server replaying the cookie could use: the key comes
  // from this origin's storage. An address that already carried a key that
  // did not fit is not tried again, and says how to sign in.
  Reply r = Html(fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>Opening the dashboard…</title><script>(function(){{"
      "var k=null;try{{k=localStorage.getItem(\"quorvalent_key_{}\");}}catch(e){{}}"
      "var u=new URL(location.href);"
      "if(k&&!u.searchParams.has(\"k\")){{u.searchParams.set(\"k\",k);location.replace(u.href);"
      "return;}}"
      "document.getElementById(\"out\").hidden=false;}})();</script>"
      "<div id=\"out\" hidden><h1>unauthorized</h1><p>This browser is not signed in to this "
      "dashboard, or the service has restarted since it was. Run <code>quorvalent-proxy "
      "webui</code> to sign in again.</p></div>"
      "<noscript><p>The dashboard needs scripts to open its pages. Run <code>quorvalent-proxy "
      "webui</code> to sign in.</p></noscript>\n",
      port));
  // Answered as a page (a refusal would be an error on the browser's
  // console at every bookmark); it holds nothing of the dashboard's.
  r.Header("Cache-Control", "no-store");
  return r;
}

}  // namespace qv::webui
