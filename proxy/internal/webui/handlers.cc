// What each route of the dashboard answers.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "proxy/base/ascii.h"
#include "proxy/base/json.h"
#include "proxy/base/redact.h"
#include "proxy/base/space.h"
#include "proxy/internal/webui/diag.h"
#include "proxy/internal/webui/pages.h"
#include "proxy/internal/webui/server_impl.h"
#include "proxy/internal/webui/static_files.h"
#include "proxy/internal/webui/stats.h"

namespace qv::webui {
namespace {

constexpr int64_t kHistoryLimit = 50;
constexpr int64_t kObservationLimit = 200;
constexpr int64_t kActionLimit = 200;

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

// The page a listing's "page" parameter names (from 1; anything else is
// the first), as the offset of its first row.
int64_t PageOffset(const Values& query, int64_t limit) {
  auto page = ParseSeq(FirstValue(query, "page"));
  if (!page || *page < 1) return 0;
  // Far past any listing's end, and never an overflow.
  const int64_t last = std::numeric_limits<int64_t>::max() / limit;
  return (std::min(*page, last) - 1) * limit;
}

}  // namespace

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
  d.history_available = opts.history != nullptr;
  return Page(RenderDashboard(d, token));
}

Reply Server::Impl::HandleSessionPage(const std::string& id) {
  std::optional<SessionInfo> active = opts.state->ActiveSession();
  if (active && active->session_id != id) active.reset();
  // A session that is not running may have ended: the page says so and
  // where its record is, rather than waiting for it. A history that cannot
  // be read leaves the page as for an unknown id.
  std::optional<HistoryRow> past;
  if (!active && opts.history) {
    if (auto row = opts.history->Find(id); row) past = std::move(*row);
  }
  return Page(RenderSessionPage(id, active, past, token));
}

Reply Server::Impl::HistoryUnavailable() {
  if (opts.history_unavailable.empty()) return TextError(503, "history unavailable");
  Reply r = Page(RenderHistoryUnavailable(opts.history_unavailable, token));
  if (r.status == 200) r.status = 503;
  return r;
}

Reply Server::Impl::HandleSessionsPage(const Values& query) {
  if (!opts.history) return HistoryUnavailable();
  const int64_t offset = PageOffset(query, kHistoryLimit);
  auto listing = opts.history->ListRecentPage(offset, kHistoryLimit);
  if (!listing) return TextError(500, "history error: " + listing.error().message());
  return Page(RenderSessionsPage(listing->rows, {offset, kHistoryLimit, listing->total}, token));
}

Reply Server::Impl::HandleObservationsPage(const std::string& id, const Values& query) {
  if (!opts.history) return HistoryUnavailable();
  const int64_t offset = PageOffset(query, kObservationLimit);
  auto listing = opts.history->ListObservationsPage(id, offset, kObservationLimit);
  if (!listing) return TextError(500, "history error: " + listing.error().message());
  return Page(RenderObservationsPage(id, listing->rows, {offset, kObservationLimit, listing->total},
                                     token));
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
                                       const std::optional<Error>& query_error,
                                       TokenSource source) {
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
  if (source == TokenSource::kCookie) {
    // A signed-in browser: the address it lands on, and so its history,
    // holds no token, only the page key its cookie goes with.
    const std::string key = PageKey(token, port, CookieValue(req, SessionCookieName(port)));
    r.Header("Location", key.empty() ? "/settings?saved=1" : "/settings?saved=1&k=" + key);
  } else {
    // A client that presents the token itself keeps presenting it.
    // Escaped so that a token fixed through the environment can never
    // break out of the header.
    r.Header("Location", "/settings?t=" + QueryEscape(token) + "&saved=1");
  }
  return r;
}

Reply Server::Impl::HandleDiagBundle() {
  if (!opts.diag) return TextError(503, "diag unavailable");
  std::vector<std::pair<std::string, std::string>> entries;
  // The logger masked each line's secrets already; whatever reached the ring
  // or the state file some other way is masked here, before it leaves.
  std::string logs = RedactText(opts.diag->Logs());
  std::string state = RedactText(opts.diag->State());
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
        "<!doctype html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width\">\n"
        "<title>Static files — Quorvalent WebUI</title>\n<main>\n<h1>Static files</h1>\n<pre>\n";
    for (const StaticFile& f : StaticFiles()) {
      body += "<a href=\"" + PathEscape(f.name) + "\">" + std::string(f.name) + "</a>\n";
    }
    body += "</pre>\n</main>\n</html>\n";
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

namespace {

// A JSON answer no cache keeps.
Reply PrivateJSON(std::string body) {
  Reply r;
  r.Header("Content-Type", "application/json");
  r.Header("Cache-Control", "no-store");
  r.body = std::move(body) + "\n";
  return r;
}

}  // namespace

Reply Server::Impl::HandleSignIn(const Values& query) {
  const std::string code = FirstValue(query, "code");
  Reply r;
  // The code must not travel on from here: not in a Referer, not in a
  // cache.
  if (code.empty() || !signin_codes.Redeem(code, SteadyClock::now())) {
    r = TextError(401,
                  "This sign-in link has expired or was used already. Run `quorvalent-proxy "
                  "webui` again to open the dashboard.");
  } else if (auto signin = NewSignIn(); !signin) {
    r = TextError(500, "sign-in: no random source");
  } else {
    // On to the dashboard by an address without the code, so the
    // browser's history keeps only a spent one. The step is the page's
    // own: a browser that came from a file the `webui` command wrote (a
    // navigation another origin started) would hold back a strict cookie
    // on a redirect, but sends it on a navigation this origin starts.
    // The dashboard's address carries the page key, which its page keeps
    // in this origin's storage for the pages after it.
    const std::string home = "/?k=" + signin->page_key;
    r = Html(fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\">"
        "<title>Signing in…</title><p>Signed in. <a href=\"{0}\">Open the dashboard</a>.</p>\n",
        home));
    r.Header("Set-Cookie", std::move(signin->set_cookie));
    // A browser signed in by an earlier version holds the token itself in a
    // cookie, which it sends to every server of this host: it goes.
    r.Header("Set-Cookie", std::string(kTokenCookie) + "=; Path=/; Max-Age=0; HttpOnly");
  }
  r.Header("Cache-Control", "no-store");
  r.Header("Referrer-Policy", "no-referrer");
  return r;
}

Reply Server::Impl::HandleSignInCode() {
  auto code = signin_codes.Issue(SteadyClock::now());
  if (!code) return TextError(500, "sign-in code: " + code.error().message());
  json::Writer w;
  w.BeginObject()
      .Field("code", *code)
      .Key("expires_in_seconds")
      .Int(std::chrono::duration_cast<std::chrono::seconds>(SignInCodes::kLifetime).count())
      .EndObject();
  return PrivateJSON(w.Take());
}

Reply Server::Impl::HandleProof(const Values& query) {
  // The nonce is the asker's; a short or odd one proves nothing worth
  // answering.
  const std::string nonce = FirstValue(query, "nonce");
  const bool fits = nonce.size() >= 16 && nonce.size() <= 128 &&
                    std::all_of(nonce.begin(), nonce.end(), [](char ch) {
                      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
                    });
  if (!fits) return TextError(400, "nonce: 16 to 128 characters of [A-Za-z0-9_-]");
  json::Writer w;
  w.BeginObject().Field("proof", DashboardProof(token, port, nonce)).EndObject();
  return PrivateJSON(w.Take());
}

}  // namespace qv::webui
