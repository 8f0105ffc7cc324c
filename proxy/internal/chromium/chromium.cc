#include "proxy/internal/chromium/chromium.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/files.h"
#include "proxy/base/quote.h"
#include "proxy/base/sha256.h"
#include "proxy/base/space.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/lib/url/url.h"

namespace qv::chromium {

namespace {

// Digests of the revision-1200 archives, as served by both sources. An
// empty value means the platform's archive has not been verified by us yet,
// and a download for it is refused rather than accepted unchecked.
const DigestTable& PinnedTable() {
  static const DigestTable table = {
      {"mac", ""}, {"mac-arm64", ""}, {"linux", ""}, {"linux-arm64", ""}, {"win64", ""},
  };
  return table;
}

std::string Lookup(const DigestTable& table, std::string_view platform) {
  if (auto it = table.find(platform); it != table.end()) return it->second;
  return "";
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

std::shared_ptr<httpclient::Client> DefaultClient() {
  static const std::shared_ptr<httpclient::Client> client = httpclient::NewCurlClient();
  return client;
}

template <typename... Parts>
void Progress(std::ostream* out, const Parts&... parts) {
  if (out == nullptr) return;
  (*out << ... << parts) << "\n";
  out->flush();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Err(fmt::format("remove {}: {}", path, ec.message()));
  return Ok();
}

// A revision names one folder under the browsers folder; anything that
// could point elsewhere (and be removed there by a forced run) is refused.
bool PlainComponent(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

struct Fetched {
  std::string archive_path;
  std::string sha256;
};

// The most redirects one download follows.
constexpr int kMaxRedirects = 10;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect from `from` to `location` sends the download: the
// location resolved against `from`. A mirror or CDN may hand the download on
// to any other http or https address, except that a download begun over
// https never goes on over plain http, where the archive could be replaced
// in transit before its digest is checked.
qv::Result<std::string> NextHop(const std::string& from, std::string_view location) {
  auto base = url::Parse(from, url::Grammar::kAbsoluteURI);
  if (!base)
    return Err(fmt::format("GET {}: refused its redirect: {}", from, base.error().message()));
  auto ref = url::Parse(location);
  if (location.empty() || !ref) {
    return Err(
        fmt::format("GET {}: refused the redirect to {}: not an address", from, Quote(location)));
  }
  const url::URL next = url::Resolve(*base, *ref);
  const std::string to = next.Text();
  const std::string scheme = ToLowerASCII(next.scheme);
  if (scheme != "https" && scheme != "http") {
    return Err(fmt::format("GET {}: refused the redirect to {}: only http and https are fetched",
                           from, to));
  }
  if (ToLowerASCII(base->scheme) == "https" && scheme != "https") {
    return Err(fmt::format(
        "GET {}: refused the redirect to {}: an https download never goes on over plain http", from,
        to));
  }
  return to;
}

// Downloads `url` into a fresh temporary archive, hashing it on the way, and
// keeps it only when its digest is `want`. Redirects are followed here, one
// hop at a time, so that each one is checked by NextHop.
qv::Result<Fetched> FetchVerified(const Context& ctx, httpclient::Client& client,
                                  const std::string& url, std::string_view want, uint64_t limit,
                                  std::ostream* progress) {
  std::string path = fmt::format("{}/chromium-XXXXXX.zip", TempDir());
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Err(PathError("open", path, errno));
  auto fail = [&](Error err) -> qv::Result<Fetched> {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Err(std::move(err));
  };

  std::optional<Sha256Stream> hash;
  uint64_t size = 0;
  std::optional<Error> write_error;
  bool too_large = false;
  httpclient::Request req;
  req.method = "GET";
  req.max_body = SIZE_MAX;
  req.follow_redirects = false;
  req.on_body = [&](std::string_view chunk) {
    if (chunk.size() > limit - size) {
      too_large = true;
      return false;
    }
    if (auto st = WriteAll(fd, chunk, path); !st) {
      write_error = st.error();
      return false;
    }
    hash->Update(chunk);
    size += chunk.size();
    return true;
  };
  std::string at = url;
  for (int hop = 0;; ++hop) {
    // Each answer starts the file again: only the last one is the archive.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return fail(PathError("truncate", path, errno));
    }
    hash.emplace();
    size = 0;
    req.url = at;
    auto resp = client.Do(ctx, req);
    if (write_error) return fail(*write_error);
    if (too_large) {
      return fail(
          Error(fmt::format("GET {}: refused: the archive is larger than {} bytes", at, limit)));
    }
    if (!resp) return fail(resp.error());
    if (!IsRedirect(resp->status)) {
      if (resp->status != 200)
        return fail(Error(fmt::format("GET {}: status {}", at, resp->status)));
      break;
    }
    if (hop == kMaxRedirects) {
      return fail(
          Error(fmt::format("GET {}: refused: more than {} redirects", url, kMaxRedirects)));
    }
    auto next = NextHop(at, resp->Header("location"));
    if (!next) return fail(next.error());
    at = std::move(*next);
  }
  const int close_rc = ::close(fd);
  const int close_errno = errno;
  fd = -1;
  if (close_rc != 0) return fail(PathError("close", path, close_errno));

  Progress(progress, "downloaded ", size / 1048576, " MB");
  std::string got = hash->HexDigest();
  if (got != want) return fail(Error(fmt::format("sha256 mismatch: got {}, want {}", got, want)));
  return Fetched{std::move(path), std::move(got)};
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string ZipErrorText(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

struct Entry {
  zip_uint64_t index;
  std::string name;
  bool is_dir;
  mode_t perm;
};

qv::Result<std::vector<Entry>> ListEntries(zip_t* z) {
  std::vector<Entry> entries;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    // Raw names: the bytes stored in the archive are the file names.
    const char* name = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    if (name == nullptr) return Err(ZipErrorText(z));
    Entry e{idx, name, false, 0666};
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attr) == 0) {
      if (opsys == ZIP_OPSYS_UNIX) {
        const mode_t mode = static_cast<mode_t>(attr >> 16);
        e.perm = mode & 0777;
        e.is_dir = S_ISDIR(mode);
      } else if (attr & 0x10) {  // MS-DOS directory attribute
        e.is_dir = true;
      } else if (attr & 0x01) {  // MS-DOS read-only attribute
        e.perm = 0444;
      }
    }
    if (!e.name.empty() && e.name.back() == '/') e.is_dir = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

Status CopyEntry(zip_t* z, const Entry& e, const std::string& dest) {
  zip_file_t* zf = zip_fopen_index(z, e.index, 0);
  if (zf == nullptr) return Err(fmt::format("open {}: {}", e.name, ZipErrorText(z)));
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.perm);
  if (fd < 0) {
    zip_fclose(zf);
    return Err(PathError("open", dest, errno));
  }
  char buf[64 * 1024];
  Status st = Ok();
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      st = Err(fmt::format("read {}: {}", e.name, zip_error_strerror(zip_file_get_error(zf))));
      break;
    }
    if (n == 0) break;
    st = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), dest);
    if (!st) break;
  }
  zip_fclose(zf);
  if (::close(fd) != 0 && st) {
    return Err(fmt::format("close {}: {}", dest, ErrnoText(errno)));
  }
  return st;
}

// Unpacks the archive into `dir`, which exists and is empty. Every entry is
// checked before anything is written, so a hostile archive leaves nothing.
Status ExtractInto(const Context& ctx, const std::string& archive, const std::string& dir) {
  int zerr = 0;
  ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = fmt::format("open {}: {}", archive, zip_error_strerror(&e));
    zip_error_fini(&e);
    return Err(std::move(text));
  }
  auto entries = ListEntries(z.get());
  if (!entries) return Err(entries.error());

  for (const Entry& e : *entries) {
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    size_t start = 0;
    for (;;) {
      size_t slash = name.find('/', start);
      std::string_view seg = std::string_view(name).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      if (seg == "..") return Err(fmt::format("zip entry escapes target: {}", e.name));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }

  // Archives usually wrap everything in one top folder ("chrome-linux/");
  // that level is dropped so the browser sits directly in the target.
  std::string prefix;
  if (!entries->empty()) {
    const std::string& first = entries->front().name;
    if (size_t slash = first.find('/'); slash != std::string::npos) {
      prefix = first.substr(0, slash + 1);
      for (const Entry& e : *entries) {
        if (!e.name.starts_with(prefix)) {
          prefix.clear();
          break;
        }
      }
    }
  }

  const std::string root = CleanPath(dir);
  for (const Entry& e : *entries) {
    if (ctx.Done()) return Err(*ctx.Err());
    std::string_view name = e.name;
    name.remove_prefix(prefix.size());
    if (name.empty()) continue;
    // Absolute names land inside the target too: the join makes them
    // relative to it.
    const std::string dest = JoinPath({root, name});
    if (dest != root && !(dest + "/").starts_with(root + "/")) {
      return Err(fmt::format("zip entry escapes target: {}", e.name));
    }
    if (e.is_dir) {
      if (auto st = MakeDirs(dest, 0700); !st) return st;
      continue;
    }
    // Symbolic-link entries become plain files holding the link text, so
    // nothing in the target can point outside it.
    if (auto st = MakeDirs(std::filesystem::path(dest).parent_path().string(), 0700); !st) {
      return st;
    }
    if (auto st = CopyEntry(z.get(), e, dest); !st) return st;
  }
  return Ok();
}

Status WriteStamp(const std::string& dir, std::string_view digest) {
  const std::string path = JoinPath({dir, kStampFileName});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(PathError("open", path, errno));
  Status st = WriteAll(fd, digest, path);
  if (::close(fd) != 0 && st) return Err(PathError("close", path, errno));
  return st;
}

// Removes the staging and old folders beside `target` that runs which are
// gone left behind (killed mid-unpack): "<target>.partial-<pid>" and
// "<target>.old-<pid>" of a process that no longer exists.
void ClearLeftovers(const std::string& target) {
  const std::filesystem::path t(target);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(t.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view kind : {".partial-", ".old-"}) {
      const std::string prefix = t.filename().string() + std::string(kind);
      if (!name.starts_with(prefix)) continue;
      const std::string pid_text = name.substr(prefix.size());
      int pid = 0;
      auto [p, perr] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
      if (perr != std::errc() || p != pid_text.data() + pid_text.size() || pid <= 0) continue;
      if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        IgnoreError(RemoveAll(entry.path().string()));  // best effort; the next run tries again
      }
    }
  }
}

// Unpacks into a staging folder beside the target and moves it into place
// only once complete with its stamp, so the target is either the previous
// state or a whole new copy, never half of one.
Status Install(const Context& ctx, const std::string& archive, const std::string& target,
               std::string_view digest, bool force) {
  const std::string parent = std::filesystem::path(target).parent_path().string();
  if (auto st = MakeDirs(parent, 0700); !st) return st;
  // A forced run starts from nothing, even when it fails later.
  if (force) {
    if (auto st = RemoveAll(target); !st) return st;
  }
  const std::string staging = fmt::format("{}.partial-{}", target, ::getpid());
  if (auto st = RemoveAll(staging); !st) return st;
  ClearLeftovers(target);
  if (::mkdir(staging.c_str(), 0700) != 0) return Err(PathError("mkdir", staging, errno));

  auto discard = [&](Status st) {
    // `st` is the failure to report; a staging folder left behind is
    // cleared by the next install's first step.
    IgnoreError(RemoveAll(staging));
    return st;
  };
  if (auto st = ExtractInto(ctx, archive, staging); !st) return discard(st);
  if (auto st = WriteStamp(staging, digest); !st) return discard(st);

  const std::string old = fmt::format("{}.old-{}", target, ::getpid());
  bool moved_old = false;
  if (PathExists(target)) {
    if (auto st = RemoveAll(old); !st) return discard(st);
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return discard(Err(PathError("rename", target, errno)));
    }
    moved_old = true;
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    Error err = PathError("rename", staging, errno);
    if (moved_old) ::rename(old.c_str(), target.c_str());
    return discard(Err(std::move(err)));
  }
  // The new browser is in place; an old copy left behind only costs space.
  if (moved_old) IgnoreError(RemoveAll(old));
  return Ok();
}

}  // namespace

std::string PinnedSHA256(std::string_view platform) { return Lookup(PinnedTable(), platform); }

bool ValidInstallation(const std::string& target_dir, std::string_view want_sha256) {
  struct stat st;
  if (::stat(target_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto stamp = ReadFileLimited(JoinPath({target_dir, kStampFileName}));
  return stamp && TrimSpace(*stamp) == want_sha256;
}

bool StampPresent(const std::string& target_dir) {
  struct stat st;
  const std::string path = JoinPath({target_dir, kStampFileName});
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Outcome Download(const Context& ctx, DownloadOptions o) {
  if (o.revision.empty()) o.revision = kPinnedRevision;
  if (o.platform.empty()) o.platform = "linux";
  if (!o.http_client) o.http_client = DefaultClient();
  if (o.cdn_base_url.empty()) o.cdn_base_url = kDefaultCDNBaseURL;
  if (o.mirror_base_url.empty()) o.mirror_base_url = kDefaultMirrorBaseURL;

  const std::string want = Lookup(o.pinned_digests ? *o.pinned_digests : PinnedTable(), o.platform);
  if (want.empty()) {
    return {.error = Error(fmt::format(
                "chromium: no SHA256 pinned for platform {} — refusing unverified download",
                Quote(o.platform)))};
  }
  if (!PlainComponent(o.revision)) {
    return {.error = Error(fmt::format("chromium: invalid revision {}", Quote(o.revision)))};
  }

  const std::string target = paths::ChromiumDir(o.revision);
  if (!o.force && ValidInstallation(target, want)) {
    return {
        .result = Result{o.revision, o.platform, target, want, std::string(kSourceAlreadyPresent)},
        .error = Error(kErrAlreadyPresent)};
  }

  const std::string cdn_url =
      fmt::format("{}/{}/chromium-{}.zip", o.cdn_base_url, o.revision, o.platform);
  const std::string mirror_url =
      fmt::format("{}/{}/chromium-{}.zip", o.mirror_base_url, o.revision, o.platform);

  Progress(o.progress, "fetching Chromium ", o.revision, " from ", cdn_url);
  std::string source(kSourceCDN);
  const uint64_t limit = o.max_archive_bytes > 0 ? o.max_archive_bytes : kMaxArchiveBytes;
  auto fetched = FetchVerified(ctx, *o.http_client, cdn_url, want, limit, o.progress);
  if (!fetched) {
    Error cdn_err = fetched.error();
    Progress(o.progress, "CDN failed (", cdn_err.message(), "); trying mirror ", mirror_url);
    fetched = FetchVerified(ctx, *o.http_client, mirror_url, want, limit, o.progress);
    if (!fetched) {
      return {.error = Error(fmt::format("chromium download failed on CDN ({}) and mirror ({})",
                                         cdn_err.message(), fetched.error().message()))};
    }
    source = kSourceMirror;
  }

  Status st = Install(ctx, fetched->archive_path, target, fetched->sha256, o.force);
  ::unlink(fetched->archive_path.c_str());
  if (!st) {
    return {.error = Error::WithCause(
                fmt::format("extract {}: {}", fetched->archive_path, st.error().message()),
                st.error())};
  }
  return {.result = Result{o.revision, o.platform, target, fetched->sha256, source}};
}

}  // namespace qv::chromium
