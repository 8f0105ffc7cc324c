#include "proxy/upload/upload.h"

#include <fmt/core.h>
#include <openssl/rand.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/sha256.h"
#include "proxy/lib/url/url.h"

namespace qv::upload {

namespace {

// The broker answers with a short JSON record; a longer answer is cut here
// and then fails to decode.
constexpr size_t kMaxAnswerBytes = 65536;

constexpr std::chrono::seconds kDefaultTimeout{30};

// What an upload failure comes down to, without what changes from one
// upload to the next (the session in the address): the broker's status, or
// the transport's reason.
std::string CauseOf(std::string_view message) {
  if (message.starts_with("upload: broker returned ")) {
    return std::string(message.substr(0, message.find(':', sizeof("upload: broker returned"))));
  }
  if (const size_t q = message.rfind("\": "); q != std::string_view::npos) {
    return std::string(message.substr(q + 3));
  }
  return std::string(message);
}

// A failed upload is said at warn level the first time its cause is seen in
// this process: a broken trust store or proxy fails every live frame, and
// one line says so as well as a thousand.
struct SeenCauses {
  Mutex mu;
  std::set<std::string> causes QV_GUARDED_BY(mu);
};

void WarnOncePerCause(const Error& err) {
  static SeenCauses seen;
  {
    MutexLock lock(seen.mu);
    if (seen.causes.size() >= 64 || !seen.causes.insert(CauseOf(err.message())).second) return;
  }
  LogWarn("upload: screenshot upload failed", {{"err", err.message()}});
}

// The last element of `path` (what the broker stores as the file name).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Quotes and backslashes inside a Content-Disposition parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> RandomBoundary() {
  unsigned char buf[30];
  if (RAND_bytes(buf, sizeof buf) != 1) return Err("random source failed");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// One multipart/form-data body, parts in the order they are added.
class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

  void AddFile(std::string_view field, std::string_view file_name, std::string_view content) {
    BeginPart(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", EscapeQuotes(field),
                          EscapeQuotes(file_name)),
              "application/octet-stream");
    body_ += content;
  }

  void AddField(std::string_view field, std::string_view value) {
    BeginPart(fmt::format("form-data; name=\"{}\"", EscapeQuotes(field)), "");
    body_ += value;
  }

  std::string Finish() {
    body_ += fmt::format("\r\n--{}--\r\n", boundary_);
    return std::move(body_);
  }

  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  void BeginPart(const std::string& disposition, std::string_view content_type) {
    body_ += body_.empty() ? "--" : "\r\n--";
    body_ += boundary_;
    body_ += "\r\nContent-Disposition: ";
    body_ += disposition;
    body_ += "\r\n";
    if (!content_type.empty()) {
      body_ += "Content-Type: ";
      body_ += content_type;
      body_ += "\r\n";
    }
    body_ += "\r\n";
  }

  std::string boundary_;
  std::string body_;
};

Result<UploadResponse> ParseUploadResponse(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Err(doc.error());
  UploadResponse r;
  json::RecordReader rd(*doc, "UploadResponse", json::RecordReader::Null::kRefused);
  rd.Get("url", &r.url);
  rd.Get("sha256", &r.sha256);
  if (!rd.ok()) return Err(rd.status().error());
  return r;
}

}  // namespace

Result<std::string> BrokerHTTPBaseURL(std::string_view broker_url) {
  auto parsed = url::Parse(broker_url);
  if (!parsed) {
    return Err(fmt::format("upload: parse broker URL {}: {}", Quote(RedactURL(broker_url)),
                           parsed.error().message()));
  }
  const url::URL& u = *parsed;
  const std::string scheme = ToLowerASCII(u.scheme);
  std::string http_scheme;
  if (scheme == "ws" || scheme == "http") {
    http_scheme = "http";
  } else if (scheme == "wss" || scheme == "https") {
    http_scheme = "https";
  } else {
    return Err(fmt::format("upload: broker URL {} has unsupported scheme {}",
                           Quote(RedactURL(broker_url)), Quote(scheme)));
  }
  std::string out = http_scheme + ":";
  if (u.has_authority) {
    out += "//";
    out += u.authority;
  }
  return out;
}

std::string ContentTypeForPath(std::string_view path) {
  std::string_view base = path;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : ToLowerASCII(base.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

Uploader::Uploader(std::string broker_base_url, TokenSource token_source,
                   std::shared_ptr<httpclient::Client> http_client)
    : broker_base_url_(std::move(broker_base_url)),
      token_source_(std::move(token_source)),
      http_client_(std::move(http_client)) {}

Result<std::string> Uploader::UploadScreenshot(const Context& ctx, std::string_view session_id,
                                               std::string_view path,
                                               std::string_view upload_context) const {
  auto stored = Upload(ctx, session_id, path, upload_context);
  if (!stored && !ctx.Done()) WarnOncePerCause(stored.error());
  return stored;
}

Result<std::string> Uploader::Upload(const Context& ctx, std::string_view session_id,
                                     std::string_view path, std::string_view upload_context) const {
  if (path.empty()) return std::string();

  auto content = ReadFile(std::string(path));
  if (!content) {
    return Err(Error::WithCause(fmt::format("upload: read {}: {}", path, content.error().message()),
                                content.error()));
  }
  const std::string digest = Sha256Hex(*content);

  auto boundary = RandomBoundary();
  if (!boundary) return Err(Wrap(boundary.error(), "upload: create form file"));
  MultipartBody form(std::move(*boundary));
  form.AddFile("file", BaseName(path), *content);
  form.AddField("sha256", digest);
  form.AddField("content_type", ContentTypeForPath(path));
  form.AddField("context", upload_context);

  httpclient::Request req;
  req.method = "POST";
  // The session id goes into the path as the broker handed it out.
  req.url = fmt::format("{}/session/{}/screenshots", broker_base_url_, session_id);
  req.body = form.Finish();

  if (!token_source_) return Err("upload: token source: no token source");
  auto token = token_source_(ctx);
  if (!token) return Err(Wrap(token.error(), "upload: token source"));

  req.headers = {{"Content-Type", form.ContentType()}, {"Authorization", "Bearer " + *token}};
  // Only the broker's own answer to this POST says the screenshot is
  // stored: a redirect is an answer like any other that is not 200, and the
  // screenshot's bytes never follow it to another address.
  req.follow_redirects = false;
  req.keep_at_most = kMaxAnswerBytes;
  auto resp = http_client_->Do(ctx, req);
  if (!resp) return Err(Wrap(resp.error(), fmt::format("upload: POST {}", RedactURL(req.url))));
  const std::string& answer = resp->body;

  if (resp->status != 200) {
    return Err(
        fmt::format("upload: broker returned {}: {}", resp->status, httpclient::QuoteBody(answer)));
  }
  auto decoded = ParseUploadResponse(answer);
  if (!decoded) return Err(Wrap(decoded.error(), "upload: parse response"));
  return std::move(decoded->url);
}

Result<std::shared_ptr<Uploader>> NewFromBrokerWSURL(
    std::string_view broker_url, TokenSource token_source,
    std::shared_ptr<httpclient::Client> http_client) {
  auto base = BrokerHTTPBaseURL(broker_url);
  if (!base) return Err(base.error());
  while (!base->empty() && base->back() == '/') base->pop_back();
  if (!http_client) {
    http_client = httpclient::NewCurlClient(
        std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout));
  }
  return std::make_shared<Uploader>(std::move(*base), std::move(token_source),
                                    std::move(http_client));
}

}  // namespace qv::upload
