// The real HTTP client, over libcurl's easy interface: one handle per
// request. Requests are few (sign-in, uploads, a daily check), so handle
// reuse is not worth the shared state.
#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/redact.h"
#include "proxy/base/utf8.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/httpclient/netpolicy.h"

namespace qv::httpclient {

namespace {

// The scheme and host of `url`, as far as the proxy rule needs them.
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {"", ""};
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with("[")) {
    authority = authority.substr(0, authority.find(']') + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  return {ToLowerASCII(url.substr(0, sep)), std::string(authority)};
}

struct Transfer {
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  Response response;
  bool too_large = false;
  bool kept_enough = false;
  bool sink_stopped = false;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t n = size * nmemb;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  if (const size_t keep = t->request->keep_at_most; keep > 0) {
    const size_t room = keep - std::min(keep, t->response.body.size());
    t->response.body.append(data, std::min(room, n));
    if (n < room) return n;
    // Enough: what is kept is the answer, and nothing more is inflated.
    t->response.cut = true;
    t->kept_enough = true;
    return 0;
  }
  if (t->response.body.size() + n > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): only the last counts.
    t->response.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(ToLowerASCII(line.substr(0, colon)), std::string(value));
  return n;
}

// Aborts the transfer once the request's context has ended.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

class CurlClient : public Client {
 public:
  explicit CurlClient(std::chrono::milliseconds default_timeout)
      : default_timeout_(default_timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<Response> Do(const Context& ctx, const Request& request) override {
    // Errors reach logs and reports: the address is named without its secrets.
    const std::string prefix =
        fmt::format("{} \"{}\"", MethodTitle(request.method), RedactURL(request.url));
    if (ctx.Done()) return Err(Wrap(*ctx.Err(), prefix));
    CURL* h = curl_easy_init();
    if (h == nullptr) return Err(prefix + ": curl_easy_init failed");
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");
    // curl labels every POST body as a form unless told otherwise; a body
    // goes out with the type the caller gave, or none.
    bool has_type = false;
    for (const auto& [k, v] : request.headers) has_type |= EqualFoldASCII(k, "content-type");
    if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
    const auto [scheme, host] = SchemeAndHost(request.url);
    auto proxy = ProxyFor(scheme, host);
    if (!proxy) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
      return Err(Wrap(proxy.error(), prefix));
    }
    const std::string proxy_url = *proxy ? (*proxy)->url : "";
    const TrustPaths trust = CloudTrust();
    Transfer t;
    t.ctx = &ctx;
    t.request = &request;

    std::chrono::milliseconds timeout =
        request.timeout.count() > 0 ? request.timeout : default_timeout_;
    // A deadline on the context bounds the transfer as well.
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      if (left.count() < 1) left = std::chrono::milliseconds(1);
      if (timeout.count() == 0 || left < timeout) timeout = left;
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // The proxy is decided here, by the rule every link shares; an empty
    // one tells libcurl to go direct whatever its own reading would be.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long verify_result = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK && t.kept_enough) {
      t.response.status = static_cast<int>(status);
      return std::move(t.response);
    }
    if (rc != CURLE_OK) {
      if (ctx.Done()) return Err(Wrap(*ctx.Err(), prefix));
      if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        // libcurl checks the name itself after OpenSSL accepted the chain,
        // and reports a mismatch with no verify result of OpenSSL's own
        // (none, or "unspecified").
        if (verify_result == X509_V_ERR_UNSPECIFIED) verify_result = X509_V_OK;
        return Err(fmt::format("{}: tls: {}", prefix, DescribeVerifyFailure(verify_result, host)));
      }
      if (t.too_large) {
        // The status says what the answer was, which its size may hide.
        if (status > 0) {
          return Err(fmt::format("{}: HTTP {} answer larger than {} bytes", prefix, status,
                                 request.max_body));
        }
        return Err(fmt::format("{}: answer larger than {} bytes", prefix, request.max_body));
      }
      if (t.sink_stopped) return Err(prefix + ": transfer stopped by the receiver");
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Err(Error::WithCause(
            prefix + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
            Error(kDeadlineExceeded)));
      }
      return Err(fmt::format("{}: {}", prefix, curl_easy_strerror(rc)));
    }
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  const std::chrono::milliseconds default_timeout_;
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string want = ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

std::string MethodTitle(std::string_view method) {
  std::string out = ToLowerASCII(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = ToLowerASCII(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.x.y.z with four decimal parts.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  size_t digits = 0;
  for (char c : h) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

Status CheckCloudURL(std::string_view url) {
  auto refuse = [url](std::string_view why) {
    return Err(fmt::format(
        "cloud address \"{}\" {}: write it with https:// (http:// only for a loopback host)",
        QuoteBody(RedactURL(url)), why));
  };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("has no scheme");
  const std::string scheme = ToLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return refuse("names no host");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return refuse("contains a blank or control character");
  }
  if (scheme == "https") return Ok();
  if (scheme == "http") {
    if (IsLoopbackHost(host)) return Ok();
    return refuse("would send credentials unencrypted");
  }
  return refuse(fmt::format("has the unsupported scheme \"{}\"", QuoteBody(scheme)));
}

std::string QuoteBody(std::string_view answer) {
  // Masked before it is cut: a cut through a secret would leave a part that
  // no longer reads as one.
  const std::string body = RedactText(answer);
  const std::string_view kept = CutUTF8(body, kMaxQuotedBody);
  std::string out;
  for (const char ch : kept) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else {
      out += "\\x";
      AppendHex(out, c, 2);
    }
  }
  if (kept.size() < body.size()) out += "\xE2\x80\xA6";
  return out;
}

std::shared_ptr<Client> NewCurlClient(std::chrono::milliseconds default_timeout) {
  return std::make_shared<CurlClient>(default_timeout);
}

}  // namespace qv::httpclient
