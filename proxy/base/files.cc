#include "proxy/base/files.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "proxy/base/env.h"

namespace qv {

const Sentinel kErrNotExist{"file does not exist"};
const Sentinel kErrNotRegular{"not a regular file"};

namespace {

// "<op> <path>: <strerror>", marked as not-found for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Error::WithCause(std::move(text), Error(kErrNotExist));
  return Error(std::move(text));
}

std::atomic<uint64_t> temp_counter{0};

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path, getpid(), temp_counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(PathError("open", tmp, errno));

  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err(PathError(op, tmp, err));
  };

  // The creation mode went through the umask; the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int rc = ::close(fd);
  fd = -1;
  // A failed close may mean the data never reached the disk.
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(err))));
  }
  // The new name lives in the folder's entry list: until the folder is on
  // disk too, a power cut can bring back the old file (or none).
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder this process may write but not list cannot be opened for the
  // sync; the rename stands, as it would on a system without folder syncs.
  if (dfd < 0) return Ok();
  const int drc = ::fsync(dfd);
  const int derr = errno;
  ::close(dfd);
  if (drc != 0) return Err(PathError("fsync", dir, derr));
  return Ok();
}

namespace {

// What a file that is no regular file is, for the refusal.
std::string_view FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads `path` whole; with `limit`, fails once more than that many bytes
// are seen (the size is checked before the first read). Only a regular
// file is read: the open does not wait for a FIFO's writer, and what is
// opened is looked at before anything is read, so a FIFO, a device or a
// link to one never blocks or floods the reader.
Result<std::string> ReadUpTo(const std::string& path, std::optional<size_t> limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string_view kind = FileKind(st.st_mode);
    return Err(Error::WithCause(fmt::format("read {}: {}, not a regular file", path, kind),
                                Error(kErrNotRegular)));
  }
  auto too_large = [&](uint64_t size) {
    ::close(fd);
    return Err(Error::WithCause(
        fmt::format("{} is {} bytes, more than the {} bytes allowed", path, size, *limit),
        Error(kErrFileTooLarge)));
  };
  std::string out;
  if (st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (limit && size > *limit) return too_large(size);
    out.reserve(static_cast<size_t>(size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit && out.size() > *limit) return too_large(out.size());
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadUpTo(path, std::nullopt); }

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  return ReadUpTo(path, limit);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Err(PathError("mkdir", path, ENOTDIR));
  }
  // The parent: `path` without trailing slashes and its last element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (end > 0 && slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    if (Status s = MakeDirs(path.substr(0, pend), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Err(PathError("mkdir", path, err));
  }
  // Like the files, folders get exactly `mode`, whatever the umask says.
  if (::chmod(path.c_str(), mode) != 0) return Err(PathError("chmod", path, errno));
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string TempDir() { return EnvOr("TMPDIR", "/tmp"); }

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  // Length of out that ".." may not back up over (past the root or past
  // leading ".." of a relative path).
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace qv
