// The optional standalone Chromium copy: one pinned build, downloaded as a
// zip archive, verified against a pinned SHA-256 digest before anything is
// unpacked, and unpacked into the data directory's browsers folder. Only
// `install --mirror-chromium` fetches it and `status` reports it; the browser
// the worker launches is not this copy.
//
// Download blocks for the whole transfer and may be called from any thread;
// two downloads of the same revision at once are not supported.
#ifndef QV_INTERNAL_CHROMIUM_CHROMIUM_H_
#define QV_INTERNAL_CHROMIUM_CHROMIUM_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::chromium {

// An archive flavour: "mac", "mac-arm64", "linux", "linux-arm64", "win64".
using Platform = std::string;

// Expected archive digests by platform, each 64 lower-case hex digits; a
// platform that is missing or has an empty digest is never downloaded.
using DigestTable = std::map<Platform, std::string, std::less<>>;

// The revision fetched when none is given.
inline constexpr std::string_view kPinnedRevision = "1200";

// The first source: the browser-automation project's public build CDN.
inline constexpr std::string_view kDefaultCDNBaseURL =
    "https://playwright.azureedge.net/builds/chromium";
// The second source: the cloud's download host.
inline constexpr std::string_view kDefaultMirrorBaseURL =
    "https://downloads.quorvalent.com/downloads/chromium";

// Inside the target folder: the archive's digest, written last, so a folder
// without it (or with another digest) is not a valid installation.
inline constexpr std::string_view kStampFileName = ".quorvalent-sha256";

// Sources named in Result::Source.
inline constexpr std::string_view kSourceCDN = "playwright-cdn";
inline constexpr std::string_view kSourceMirror = "quorvalent-mirror";
inline constexpr std::string_view kSourceAlreadyPresent = "already-present";

// A valid copy is there already and `force` was not set.
inline const Sentinel kErrAlreadyPresent{"chromium already present; pass Force to re-download"};

// What to fetch and from where. Empty fields take the defaults noted.
struct DownloadOptions {
  std::string revision;         // kPinnedRevision
  chromium::Platform platform;  // "linux"
  // Null: a client without an overall timeout (the context still ends it).
  std::shared_ptr<httpclient::Client> http_client;
  bool force = false;
  // Progress lines, each ending in "\n"; null writes none.
  std::ostream* progress = nullptr;
  std::string cdn_base_url;     // kDefaultCDNBaseURL
  std::string mirror_base_url;  // kDefaultMirrorBaseURL
  // The digests accepted; unset takes the pinned table. Set only by callers
  // that serve archives of their own (tests), whose digests are not the
  // published ones.
  std::optional<DigestTable> pinned_digests;
  // The most an archive may hold: a source that sends more is refused as
  // soon as it passes this, whatever it claims. 0: kMaxArchiveBytes.
  uint64_t max_archive_bytes = 0;
};

// The bound on the archive's size: several times the pinned revision's
// archive (about 170 MB), so a mirror that sends something else is cut off
// long before it fills the disk.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{512} << 20;

struct Result {
  std::string revision;
  chromium::Platform platform;
  std::string target_dir;      // the folder unpacked into
  std::string archive_sha256;  // 64 lower-case hex digits
  std::string source;          // kSourceCDN, kSourceMirror or kSourceAlreadyPresent

  friend bool operator==(const Result&, const Result&) = default;
};

// What Download gives back. Success: `result` set, no `error`. A valid copy
// already there (without `force`): `result` with source "already-present" and
// the pinned digest, and `error` kErrAlreadyPresent. Failure: only `error`.
struct Outcome {
  std::optional<Result> result;
  std::optional<Error> error;
};

// Downloads (CDN first, then the mirror), verifies and unpacks the pinned
// archive into paths::ChromiumDir(revision).
Outcome Download(const Context& ctx, DownloadOptions options);

// The pinned digest of `platform`'s archive of the pinned revision; "" when
// there is none (such a download is refused).
std::string PinnedSHA256(std::string_view platform);

// Whether `target_dir` holds a valid copy: it is a folder and its stamp,
// trimmed of white space, is exactly `want_sha256`.
bool ValidInstallation(const std::string& target_dir, std::string_view want_sha256);

// Whether the stamp file exists in `target_dir` and is not a folder (what
// `status` reports as the copy being present).
bool StampPresent(const std::string& target_dir);

}  // namespace qv::chromium

#endif  // QV_INTERNAL_CHROMIUM_CHROMIUM_H_
