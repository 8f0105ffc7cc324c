// The screenshot uploader: sends one screenshot file to the broker's HTTPS
// side and returns the address under which the broker stored it.
//
// One Uploader is built per session from the broker's WebSocket address and
// the tunnel's token source. It holds nothing that changes after
// construction, so any number of uploads may run on it at once from any
// thread. Nothing is retried and nothing is logged here: every failure goes
// back to the caller.
#ifndef QV_UPLOAD_UPLOAD_H_
#define QV_UPLOAD_UPLOAD_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::upload {

// Asked for a bearer token at every upload; the same shape (and in practice
// the same value) as the tunnel's token source.
using TokenSource = std::function<Result<std::string>(const Context&)>;

// The broker's JSON answer. Only `url` is used; the digest it echoes is not
// compared with the one sent.
struct UploadResponse {
  std::string url;
  std::string sha256;
};

// The broker's HTTP(S) origin for the WebSocket address `broker_url`: "ws"
// becomes "http", "wss" "https" (any case), "http" and "https" stay; path,
// query and fragment are dropped. Errors:
// `upload: parse broker URL "<url>": <reason>` and
// `upload: broker URL "<url>" has unsupported scheme "<scheme>"`.
Result<std::string> BrokerHTTPBaseURL(std::string_view broker_url);

// The content type sent for a file: "image/jpeg" for ".jpg"/".jpeg",
// "image/webp" for ".webp", "image/png" for anything else (extension of the
// last path element, any case).
std::string ContentTypeForPath(std::string_view path);

class Uploader {
 public:
  Uploader(std::string broker_base_url, TokenSource token_source,
           std::shared_ptr<httpclient::Client> http_client);

  // Uploads the file at `path` for `session_id` with the upload context
  // ("live" or "bug"); the stored screenshot's address, which may be empty.
  // A failure is also logged at warn level, once per cause in the process.
  // An empty `path` returns "" at once without any traffic. The file stays
  // the caller's: it is neither deleted nor kept open.
  Result<std::string> UploadScreenshot(const Context& ctx, std::string_view session_id,
                                       std::string_view path,
                                       std::string_view upload_context) const;

  // The broker's origin, without a trailing "/".
  const std::string& broker_base_url() const { return broker_base_url_; }

 private:
  Result<std::string> Upload(const Context& ctx, std::string_view session_id, std::string_view path,
                             std::string_view upload_context) const;

  std::string broker_base_url_;
  TokenSource token_source_;
  std::shared_ptr<httpclient::Client> http_client_;
};

// An Uploader for the broker at WebSocket address `broker_url`. A null
// `http_client` means a client with a 30-second overall timeout. Fails with
// the error of BrokerHTTPBaseURL unchanged.
Result<std::shared_ptr<Uploader>> NewFromBrokerWSURL(
    std::string_view broker_url, TokenSource token_source,
    std::shared_ptr<httpclient::Client> http_client = nullptr);

}  // namespace qv::upload

#endif  // QV_UPLOAD_UPLOAD_H_
