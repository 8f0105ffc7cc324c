#include "proxy/internal/updatecheck/updatecheck.h"

#include <fmt/core.h>

#include <charconv>

#include "proxy/base/env.h"
#include "proxy/base/json.h"

namespace qv::updatecheck {

namespace {

// Manifests are a few dozen bytes; anything past this is not one of ours.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;

std::shared_ptr<httpclient::Client> DefaultClient() {
  static const std::shared_ptr<httpclient::Client> client = httpclient::NewCurlClient();
  return client;
}

bool Disabled() { return !EnvValue(kDisableEnv).empty(); }

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The part of `body` that holds its first JSON value (leading white space
// included). The manifest is read as one value from a stream: whatever the
// host serves after it (a second document, a stray footer) is not read. An
// unfinished value gives the whole body, so the decoder reports it.
std::string_view FirstValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsJSONSpace(body[i])) ++i;
  if (i == body.size()) return body;
  const char first = body[i];
  if (first != '{' && first != '[' && first != '"') {
    // A bare literal or number runs up to the next delimiter.
    size_t end = i;
    while (end < body.size() && !IsJSONSpace(body[end]) &&
           std::string_view(",:]}[{\"").find(body[end]) == std::string_view::npos) {
      ++end;
    }
    return end == i ? body : body.substr(0, end);
  }
  int depth = 0;
  bool in_string = false;
  for (size_t j = i; j < body.size(); ++j) {
    const char c = body[j];
    if (in_string) {
      if (c == '\\') {
        ++j;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return body.substr(0, j + 1);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return body.substr(0, j + 1);
    }
  }
  return body;
}

// The manifest's version. Its other members ("commit", "build_date") are
// not used, but a member of the wrong kind still makes the document invalid.
qv::Result<std::string> ManifestVersion(std::string_view body) {
  auto doc = json::Parse(FirstValue(body));
  if (!doc) return Err(doc.error());
  std::string version, commit, build_date;
  json::RecordReader rd(*doc, "Manifest", json::RecordReader::Null::kRefused);
  rd.Get("version", &version);
  rd.Get("commit", &commit);
  rd.Get("build_date", &build_date);
  if (!rd.ok()) return Err(Wrap(rd.status().error(), "updatecheck"));
  return version;
}

}  // namespace

qv::Result<std::optional<Result>> Check(const Context& ctx, std::string_view current,
                                        const Options& options) {
  if (Disabled() || current.empty() || current == "dev") return std::nullopt;

  auto [call_ctx, cancel] = Context::WithTimeout(ctx, options.timeout);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  std::string body;
  httpclient::Request req;
  req.method = "GET";
  req.url = options.manifest_url;
  req.on_body = [&body](std::string_view chunk) {
    // Only the head of the answer is decoded; the rest is read and dropped.
    if (body.size() < kMaxManifestBytes) {
      body.append(chunk.substr(0, kMaxManifestBytes - body.size()));
    }
    return true;
  };
  const auto client = options.http_client ? options.http_client : DefaultClient();
  auto resp = client->Do(call_ctx, req);
  if (!resp) return Err(resp.error());
  if (resp->status != 200) {
    return Err(Error::WithCause(std::string(kErrStatus.text),
                                Error::WithCause(std::to_string(resp->status), Error(kErrStatus))));
  }
  auto version = ManifestVersion(body);
  if (!version) return Err(version.error());
  if (version->empty() || *version == current) return std::nullopt;
  return Result{.behind = true, .latest = *version, .current = std::string(current)};
}

std::optional<int> StatusCode(const Error& err) {
  // The status travels as the text of the error just above the sentinel.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    if (c != nullptr && c->sentinel() == &kErrStatus && c->cause() == nullptr) {
      int code = 0;
      const std::string& m = e->message();
      auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
      if (ec == std::errc() && p == m.data() + m.size()) return code;
    }
  }
  return std::nullopt;
}

}  // namespace qv::updatecheck
