// The refresh-and-retry transport: every request carries the manager's
// current bearer, and a 401 answer earns the request one more try after a
// forced refresh (the cloud may have revoked the access token before its
// expiry, which only the answer reveals).
#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/internal/authmanager/authmanager.h"

namespace qv::authmanager {

namespace {

// A copy of `request` whose "Authorization" header (any case, every
// occurrence) is replaced by the bearer.
httpclient::Request WithBearer(const httpclient::Request& request, std::string_view token) {
  httpclient::Request copy = request;
  std::erase_if(copy.headers,
                [](const auto& h) { return EqualFoldASCII(h.first, "Authorization"); });
  copy.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  return copy;
}

class RefreshRoundTripper : public httpclient::Client {
 public:
  RefreshRoundTripper(std::shared_ptr<httpclient::Client> inner, std::shared_ptr<Manager> mgr)
      : inner_(std::move(inner)), mgr_(std::move(mgr)) {}

  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& request) override {
    auto token = mgr_->AccessToken(ctx);
    if (!token) return Err(Failure(request, "authed transport: token source", token.error()));

    httpclient::Request first = WithBearer(request, *token);
    // A streaming caller must see only the body of the answer it gets: the
    // first answer's body is held back until its status shows it is not the
    // 401 that is retried.
    std::string held;
    if (request.on_body) {
      first.on_body = [&held](std::string_view chunk) {
        held.append(chunk);
        return true;
      };
    }
    auto answer = inner_->Do(ctx, first);
    if (!answer || answer->status != 401) {
      if (answer && request.on_body && !held.empty()) (void)request.on_body(held);
      return answer;
    }

    // The 401 answer is dropped whole; only the retry's answer reaches the
    // caller.
    auto refreshed = mgr_->ForceRefresh(ctx);
    if (!refreshed) {
      return Err(Failure(request, "authed transport: refresh after 401 failed", refreshed.error()));
    }
    return inner_->Do(ctx, WithBearer(request, refreshed->access_token));
  }

 private:
  // The failure as the client's other errors read (`Get "url": ...`). A
  // rejected refresh token stays that sentinel to the caller, without the
  // transport's own wording, so it reads as the re-login it asks for.
  static Error Failure(const httpclient::Request& request, std::string_view what,
                       const Error& cause) {
    const std::string where =
        fmt::format("{} \"{}\"", httpclient::MethodTitle(request.method), request.url);
    if (Is(cause, auth::kErrReLoginRequired)) {
      return Wrap(Error(auth::kErrReLoginRequired), where);
    }
    return Wrap(Wrap(cause, what), where);
  }

  const std::shared_ptr<httpclient::Client> inner_;
  const std::shared_ptr<Manager> mgr_;
};

}  // namespace

std::shared_ptr<httpclient::Client> NewAuthedClient(std::shared_ptr<Manager> mgr,
                                                    std::shared_ptr<httpclient::Client> inner) {
  if (!inner) inner = httpclient::NewCurlClient();
  return std::make_shared<RefreshRoundTripper>(std::move(inner), std::move(mgr));
}

}  // namespace qv::authmanager
