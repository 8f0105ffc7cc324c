// The update check: asks the download host once whether a version other
// than the running one is published. It never downloads or installs
// anything, and logs or retries nothing; callers decide what a failure means.
// Check may be called from any thread.
#ifndef QV_INTERNAL_UPDATECHECK_UPDATECHECK_H_
#define QV_INTERNAL_UPDATECHECK_UPDATECHECK_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::updatecheck {

// The published manifest on the download host.
inline constexpr std::string_view kDefaultManifestURL =
    "https://downloads.quorvalent.com/downloads/latest/VERSION";

// Set to any non-empty value, this switches the check off.
inline constexpr std::string_view kDisableEnv = "QUORVALENT_DISABLE_UPDATE_CHECK";

// The answer of a manifest request whose status is not 200. Is() finds it
// through the returned error; StatusCode() reads the status it carries.
inline const Sentinel kErrStatus{"updatecheck: unexpected HTTP status"};

// A published release newer than the running version. Versions are
// "MAJOR.MINOR.PATCH", optionally followed by "-<pre-release>" and
// "+<build>", and ordered as such: a release is newer than a pre-release of
// the same numbers. A pre-release, an older or equal release, or a text that
// is not a version is no update.
struct Result {
  bool behind = false;  // always true in a returned Result
  std::string latest;   // the published version
  std::string current;  // the running version as the caller gave it

  friend bool operator==(const Result&, const Result&) = default;
};

// Where and how to ask; the defaults are what the program uses.
struct Options {
  std::string manifest_url{kDefaultManifestURL};
  // Null: the process's default client (no timeout of its own).
  std::shared_ptr<httpclient::Client> http_client;
  // The whole exchange must finish within this.
  std::chrono::milliseconds timeout{5000};
};

// A Result when the published version is a release newer than `current`;
// nullopt otherwise (the check is switched off, `current` is "" or "dev" or
// no version, or the manifest names no newer release). The returned
// `latest` is a version as defined above, so it is safe to show as it is.
// Errors: the transport's unchanged, the JSON decoder's unchanged, or
// kErrStatus ("updatecheck: unexpected HTTP status").
qv::Result<std::optional<Result>> Check(const Context& ctx, std::string_view current,
                                        const Options& options = {});

// A version as defined above, read from `text`; nullopt for anything else
// (a leading "v", empty parts, leading zeros, numbers past 64 bits, texts
// of more than 64 bytes).
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // "" for a release
};
std::optional<Version> ParseVersion(std::string_view text);

// True when `a` orders after `b` (build metadata does not count).
bool Newer(const Version& a, const Version& b);

// The HTTP status an error of Check carries, when it is a kErrStatus error.
std::optional<int> StatusCode(const Error& err);

}  // namespace qv::updatecheck

#endif  // QV_INTERNAL_UPDATECHECK_UPDATECHECK_H_
