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

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<uint64_t> Number(std::string_view s) {
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Dot-separated identifiers of ASCII letters, digits and hyphens, none
// empty; numeric ones without leading zeros when `numeric_rule`.
bool Identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && IsDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// The pre-release order: identifier by identifier, numbers by value and
// before words, a shorter list first when one is a prefix of the other.
int ComparePreRelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release orders after its pre-releases
  if (b.empty()) return -1;
  for (;;) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = IsDigits(ia), nb = IsDigits(ib);
    int c = 0;
    if (na && nb) {
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  constexpr size_t kMaxVersionBytes = 64;
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!Identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!Identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = Number(text.substr(0, d1));
  auto minor = Number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = Number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool Newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  return ComparePreRelease(a.pre_release, b.pre_release) > 0;
}

qv::Result<std::optional<Result>> Check(const Context& ctx, std::string_view current,
                                        const Options& options) {
  if (Disabled() || current.empty() || current == "dev") return std::nullopt;
  // A build that does not know its own version cannot be behind anything.
  const std::optional<Version> running = ParseVersion(current);
  if (!running) return std::nullopt;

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
  // Only a newer release is worth telling the user about; what the host
  // says otherwise (a pre-release, a downgrade, any other text) is not.
  const std::optional<Version> published = ParseVersion(*version);
  if (!published || !published->pre_release.empty() || !Newer(*published, *running)) {
    return std::nullopt;
  }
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
