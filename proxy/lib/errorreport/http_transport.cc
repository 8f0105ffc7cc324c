// The HTTP transport of the error-reporting client: one POST per envelope
// through the system's HTTP client, so reports take the same proxy and
// loopback rules as every other request.
#include <utility>

#include "proxy/lib/errorreport/errorreport.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::errorreport {

namespace {

class HTTPTransport : public Transport {
 public:
  HTTPTransport(std::shared_ptr<httpclient::Client> client, std::chrono::milliseconds timeout)
      : client_(std::move(client)), timeout_(timeout) {}

  Result<int> Send(const Context& ctx, const HTTPRequest& request) override {
    if (ctx.Done()) return Err(*ctx.Err());
    httpclient::Request r;
    r.method = "POST";
    r.url = request.url;
    r.headers = request.headers;
    r.body = request.body;
    r.timeout = timeout_;
    // The ingestion endpoint answers where it is; a redirect is not followed.
    r.follow_redirects = false;
    // The answer carries only the event id; nothing is kept.
    r.on_body = [](std::string_view) { return true; };
    Result<httpclient::Response> response = client_->Do(ctx, r);
    if (!response) {
      if (ctx.Done()) return Err(*ctx.Err());
      return Err(Wrap(response.error(), "errorreport: send"));
    }
    return response->status;
  }

 private:
  const std::shared_ptr<httpclient::Client> client_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Transport> NewHTTPTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<HTTPTransport>(httpclient::NewCurlClient(), timeout);
}

}  // namespace qv::errorreport
