// The HTTP transport of the error-reporting client, over libcurl's easy
// interface: one handle per request, since reports are rare.
#include <curl/curl.h>
#include <fmt/core.h>

#include <cstdlib>
#include <mutex>

#include "proxy/lib/errorreport/errorreport.h"

namespace qv::errorreport {

namespace {

// The service's answer carries only the event id; nothing is kept.
size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Aborts the transfer once the client is closing.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(data)->Done() ? 1 : 0;
}

// Loopback never goes through a proxy, on top of what NO_PROXY says.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v) + "," + list;
  }
  return list;
}

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<int> Send(const Context& ctx, const HTTPRequest& request) override {
    if (ctx.Done()) return Err(*ctx.Err());
    CURL* h = curl_easy_init();
    if (h == nullptr) return Err("errorreport: curl_easy_init failed");
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    }
    // No "Expect: 100-continue" round trip before the body.
    headers = curl_slist_append(headers, "Expect:");
    const std::string no_proxy = NoProxyList();

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Err(*ctx.Err());
      return Err(fmt::format("errorreport: send: {}", curl_easy_strerror(rc)));
    }
    return static_cast<int>(status);
  }

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

}  // namespace qv::errorreport
