#include "proxy/internal/paths/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"

namespace qv::paths {
namespace {

// "op path: reason" as the rest of the program words system failures; a
// missing file keeps kErrNotExist as its identity.
Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  if (err == ENOENT) return Error::WithCause(std::move(text), Error(kErrNotExist));
  return Error(std::move(text));
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The names in `dir` in ascending byte order, "." and ".." left out.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Err(OsError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Err(OsError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

class Migration {
 public:
  explicit Migration(MigrateResult* result) : result_(result) {}

  // Copies what is inside `src_dir` into `dst_dir`, depth first.
  Status CopyTree(const std::string& src_dir, const std::string& dst_dir) {
    auto names = ListDir(src_dir);
    if (!names) return Err(names.error());
    for (const std::string& name : *names) {
      const std::string src = src_dir + "/" + name;
      const std::string dst = dst_dir + "/" + name;
      struct stat st;
      if (::lstat(src.c_str(), &st) != 0) return Err(OsError("lstat", src, errno));
      if (S_ISDIR(st.st_mode)) {
        if (auto made = MakeDirs(dst, 0700); !made) return made;
        if (auto copied = CopyTree(src, dst); !copied) return copied;
      } else if (auto copied = CopyFile(src, dst); !copied) {
        return copied;
      }
    }
    return Ok();
  }

  // The first special file passed over, if any.
  std::optional<Error>& skipped() { return skipped_; }

 private:
  // A FIFO, socket or device has no content to bring over, and opening a
  // FIFO for reading would wait for a writer forever: such entries are
  // skipped and reported, and the copy goes on.
  void Skip(const std::string& src) {
    if (!skipped_) skipped_ = Error(fmt::format("skip {}: not a regular file", src));
  }

  Status CopyFile(const std::string& src, const std::string& dst) {
    // A symlink is copied as the file it points to, so its target decides.
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) return Err(OsError("stat", src, errno));
    if (!S_ISREG(st.st_mode)) {
      Skip(src);
      return Ok();
    }
    // O_NONBLOCK: should the entry turn into a FIFO after the stat above,
    // the open still returns at once and the fstat below refuses it.
    Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return Err(OsError("open", src, errno));
    if (::fstat(in.get(), &st) != 0) return Err(OsError("stat", src, errno));
    if (!S_ISREG(st.st_mode)) {
      Skip(src);
      return Ok();
    }
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) return Err(OsError("open", dst, errno));
    int64_t copied = 0;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(OsError("read", src, errno));
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Err(OsError("write", dst, errno));
        }
        off += w;
      }
      copied += n;
    }
    if (out.Close() != 0) return Err(OsError("close", dst, errno));
    result_->files += 1;
    result_->bytes += copied;
    return Ok();
  }

  MigrateResult* result_;
  std::optional<Error> skipped_;
};

}  // namespace

std::string DataDir() {
  if (std::string dir = EnvValue("QUORVALENT_DATA_DIR"); !dir.empty()) return dir;
  if (std::string xdg = EnvValue("XDG_DATA_HOME"); !xdg.empty()) {
    return JoinPath({xdg, "quorvalent"});
  }
  if (std::string home = EnvValue("HOME"); !home.empty()) {
    return JoinPath({home, ".local", "share", "quorvalent"});
  }
  return "quorvalent-data";
}

std::string BrowsersDir() { return JoinPath({DataDir(), "browsers"}); }

std::string ChromiumDir(std::string_view revision) {
  return JoinPath({BrowsersDir(), "chromium-" + std::string(revision)});
}

std::string StateFile() { return JoinPath({DataDir(), "state.json"}); }

std::string LogFile() { return JoinPath({DataDir(), "proxy.log"}); }

std::string WebUITokenFile() { return JoinPath({DataDir(), "webui-token"}); }

std::string LegacyDataDir() {
  std::string config;
  if (std::string xdg = EnvValue("XDG_CONFIG_HOME"); !xdg.empty()) {
    // A relative XDG_CONFIG_HOME makes the configuration folder unknown
    // rather than one relative to wherever the program happens to run.
    if (xdg.front() != '/') return "";
    config = std::move(xdg);
  } else if (std::string home = EnvValue("HOME"); !home.empty()) {
    config = JoinPath({home, ".config"});
  } else {
    return "";
  }
  return JoinPath({config, "quorvalent-proxy"});
}

MigrateResult MigrateLegacy() {
  MigrateResult result;
  const std::string legacy = LegacyDataDir();
  const std::string data = DataDir();
  if (legacy.empty() || legacy == data) return result;

  struct stat st;
  if (::stat(legacy.c_str(), &st) != 0) {
    if (errno == ENOENT) return result;
    const Error cause = OsError("stat", legacy, errno);
    result.error =
        Error::WithCause(fmt::format("stat legacy dir {}: {}", legacy, cause.message()), cause);
    return result;
  }
  if (!S_ISDIR(st.st_mode)) return result;

  // A data directory that cannot be listed counts as empty; creating it
  // below then tells what is wrong.
  if (auto entries = ListDir(data); entries && !entries->empty()) return result;

  if (auto made = MakeDirs(data, 0700); !made) {
    result.error =
        Error::WithCause(fmt::format("mkdir {}: {}", data, made.error().message()), made.error());
    return result;
  }

  Migration migration(&result);
  if (auto copied = migration.CopyTree(legacy, data); !copied) {
    result.error = copied.error();
  } else if (migration.skipped()) {
    result.error = std::move(migration.skipped());
  }
  return result;
}

}  // namespace qv::paths
