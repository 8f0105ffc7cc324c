#include "proxy/mcp/agent/rest_client.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/clock.h"
#include "proxy/base/duration.h"
#include "proxy/base/lists.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/lib/httpclient/retry_after.h"

namespace qv::agent {
namespace {

// Marks the error value that carries a refused status; its message is the
// HttpError's text, from which AsHttpError reads the status and body back.
const Sentinel kErrRefusedStatus{"refused HTTP status"};
constexpr std::string_view kRefusedPrefix = "cloud returned HTTP ";
// The longest Retry-After the agent is told to wait.
constexpr std::chrono::seconds kMaxRetryAfter{600};

// At most the first 512 bytes of a refused answer, with "…" when cut. The
// secrets in it are masked first, so a cut never leaves part of one that
// the masking would no longer recognise.
std::string KeptBody(std::string_view answer) {
  const std::string masked = RedactText(answer);
  std::string_view body = masked;
  if (body.size() <= kMaxErrorBodyBytes) return std::string(body);
  std::string out(body.substr(0, kMaxErrorBodyBytes));
  out += "\xE2\x80\xA6";
  return out;
}

// A URL the HTTP layer would refuse to send; the check mirrors what a URL
// parser refuses before any connection is tried.
Status CheckRequestURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Err(fmt::format("build request: parse {}: net/url: invalid control character in URL",
                             Quote(url)));
    }
  }
  return Ok();
}

// The URL's scheme in lower case, or "" when it has none: letters first,
// then letters, digits, "+", "-" or ".", up to the first ":".
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return ToLowerASCII(url.substr(0, i));
    return "";
  }
  return "";
}

}  // namespace

std::string HttpError::Text() const {
  return fmt::format("{}{}: {}", kRefusedPrefix, status, body);
}

Error HttpError::ToError() const { return Error::WithCause(Text(), Error(kErrRefusedStatus)); }

std::optional<HttpError> AsHttpError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* cause = e->cause();
    if (cause == nullptr || cause->sentinel() != &kErrRefusedStatus) continue;
    std::string_view text = e->message();
    if (!text.starts_with(kRefusedPrefix)) continue;
    text.remove_prefix(kRefusedPrefix.size());
    HttpError out;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.status);
    if (ec != std::errc()) continue;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (!text.starts_with(": ")) continue;
    text.remove_prefix(2);
    out.body = std::string(text);
    return out;
  }
  return std::nullopt;
}

ApiClient::ApiClient(std::string base_url, std::shared_ptr<httpclient::Client> client,
                     std::chrono::nanoseconds timeout)
    : base_url_(std::move(base_url)),
      client_(std::move(client)),
      timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : kDefaultCallTimeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string ApiClient::Url(std::string_view path) const { return base_url_ + std::string(path); }

Status ApiClient::Get(const Context& ctx, std::string_view path, const Values& query,
                      const FillFn& fill) const {
  httpclient::Request req;
  req.method = "GET";
  req.url = Url(path);
  if (!query.empty()) req.url += "?" + EncodeValues(query);
  if (Status s = CheckRequestURL(req.url); !s) return s;
  req.headers.emplace_back("Accept", "application/json");
  return Do(ctx, req, fill);
}

Status ApiClient::PostJSON(const Context& ctx, std::string_view path,
                           const std::optional<json::Value>& body, const FillFn& fill) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = Url(path);
  if (Status s = CheckRequestURL(req.url); !s) return s;
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    // The base writer cannot fail, and writes object keys in byte order.
    req.body = json::Encode(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  } else {
    // The curl transport gives a bodiless POST a form content type of its
    // own; a header with an empty value tells it to send none.
    req.headers.emplace_back("Content-Type", "");
  }
  return Do(ctx, req, fill);
}

Status ApiClient::Do(const Context& ctx, const httpclient::Request& request,
                     const FillFn& fill) const {
  if (!client_) return Err("http: no HTTP client");
  // Only http and https: the transport would otherwise guess a scheme for an
  // address given without one and send the bearer in the clear.
  if (std::string scheme = SchemeOf(request.url); scheme != "http" && scheme != "https") {
    return Err(fmt::format("http: {} {}: unsupported protocol scheme {}",
                           httpclient::MethodTitle(request.method), Quote(request.url),
                           Quote(scheme)));
  }
  auto [call_ctx, cancel] = Context::WithTimeout(
      ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_));
  // The answer is cut while it arrives, after decoding: a compressed answer
  // is never inflated past what is kept of it.
  httpclient::Request bounded = request;
  bounded.keep_at_most = kMaxAnswerBytes;
  auto resp = client_->Do(call_ctx, bounded);
  cancel();
  if (!resp) {
    // A rejected refresh token is reported as the sentinel itself, so the
    // agent is told to sign in again rather than shown a transport failure.
    if (Is(resp.error(), auth::kErrReLoginRequired)) return Err(auth::kErrReLoginRequired);
    // Our own deadline, not the caller's cancellation: say what happened and
    // what the agent can do about it.
    // The transport may give up on the deadline a moment before the
    // context marks itself done, so the caller's deadline decides.
    const bool caller_first = ctx.Deadline() && *ctx.Deadline() <= *call_ctx.Deadline();
    const bool expired = Is(resp.error(), kDeadlineExceeded) ||
                         (call_ctx.Err() && Is(*call_ctx.Err(), kDeadlineExceeded));
    if (!ctx.Done() && !caller_first && expired) {
      return Err(fmt::format(
          "http: no answer from the cloud within {}; try again later (QUORVALENT_AGENT_TIMEOUT "
          "sets this limit)",
          FormatDuration(timeout_)));
    }
    return Err(Wrap(resp.error(), "http"));
  }
  std::string_view body = resp->body;
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  if (resp->status >= 400) {
    HttpError refused{resp->status, KeptBody(body)};
    // The cloud's own word on when to come back is what the agent needs to
    // hear; without it a busy cloud reads like a broken one.
    if (resp->status == 429 || resp->status == 503) {
      if (auto wait = httpclient::ParseRetryAfter(resp->Header("retry-after"), RealClock().Now(),
                                                  kMaxRetryAfter)) {
        refused.body +=
            fmt::format(" (the cloud asks to wait {} before trying again)", FormatDuration(*wait));
      }
    }
    return Err(refused.ToError());
  }
  if (!fill || body.empty()) return Ok();
  auto value = json::Parse(body);
  if (!value) return Err(Wrap(value.error(), "decode body"));
  if (Status s = fill(*value); !s) return Err(Wrap(s.error(), "decode body"));
  return Ok();
}

std::string FormatCloudError(const Error& err) {
  if (Is(err, auth::kErrReLoginRequired)) return std::string(kReLoginText);
  std::optional<HttpError> he = AsHttpError(err);
  if (!he) return "cloud call failed: " + err.message();
  switch (he->status) {
    case 401:
      return std::string(kText401);
    case 402:
      return std::string(kText402);
    case 403:
      return std::string(kText403);
    case 404:
      return std::string(kText404);
    default:
      return "cloud error: " + he->Text();
  }
}

std::optional<mcpserver::CallToolResult> FormatTransitionError(const Error& err) {
  std::optional<HttpError> he = AsHttpError(err);
  if (!he || he->status != 422) return std::nullopt;
  auto body = json::Parse(he->body);
  if (!body || !body->is_object()) return std::nullopt;
  const json::Value* detail = body->Find("detail");
  if (detail == nullptr || !detail->is_object()) return std::nullopt;
  // Every member must have its own type, or the body is not a refused
  // transition at all.
  std::string reason, current;
  std::vector<std::string> allowed;
  auto text_member = [&](std::string_view key, std::string& out) {
    const json::Value* v = detail->Find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
  };
  if (!text_member("reason", reason) || !text_member("current", current)) return std::nullopt;
  if (const json::Value* v = detail->Find("allowed"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const json::Value& item : v->as_array()) {
      if (item.is_null()) {
        allowed.emplace_back();
      } else if (item.is_string()) {
        allowed.push_back(item.as_string());
      } else {
        return std::nullopt;
      }
    }
  }
  if (reason != "illegal_transition") return std::nullopt;
  return McpErr(
      fmt::format("Bug is in status {}; allowed next: {}. Confirm or triage before retrying.",
                  Quote(current), FormatList(allowed)));
}

std::string ScopeErrorMsg(std::string_view scope) {
  return fmt::format(
      "this token lacks required scope {}; run 'quorvalent-proxy login' to re-consent",
      Quote(scope));
}

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  for (const std::string& s : scopes) {
    if (s == scope) return true;
  }
  return false;
}

mcpserver::CallToolResult McpErr(std::string text) {
  return mcpserver::ErrorResult(std::move(text));
}

// The base writer cannot fail, so neither result has an encoding failure.
// An answer whose text would pass kMaxToolResultBytes is refused: deep
// nesting grows with every level of indentation, and an agent cannot use a
// result of many megabytes.
mcpserver::CallToolResult BoundedText(std::string text) {
  if (text.size() > kMaxToolResultBytes) {
    return McpErr(fmt::format(
        "cloud answer too large to show: {} bytes as text, the limit is {} bytes; narrow the "
        "request (a smaller limit or a single bug)",
        text.size(), kMaxToolResultBytes));
  }
  return mcpserver::TextResult(std::move(text));
}

mcpserver::CallToolResult McpJSON(const WriteValueFn& write) {
  json::Writer w(2);
  write(w);
  return BoundedText(w.Take());
}

mcpserver::CallToolResult McpJSONWithSummary(const WriteValueFn& write, std::string_view summary) {
  json::Writer w(2);
  write(w);
  return BoundedText(fmt::format("{}\n\n---\n{}", summary, w.str()));
}

}  // namespace qv::agent
