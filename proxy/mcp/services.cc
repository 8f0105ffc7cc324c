#include "proxy/mcp/services.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"

namespace qv::mcp {

namespace {

constexpr std::string_view kShotPrefix = "quorvalent-shot-";
constexpr std::string_view kShotSuffix = ".png";

// The uploads of this process that have not ended, so a stop can end them
// and leave no screenshot of the app's pages behind in the temporary folder.
class PendingUploads {
 public:
  struct Upload {
    CancelFunc cancel;
    std::string file;
    int64_t bug_id = 0;
  };

  // Tracks an upload; 0 once the program is stopping.
  uint64_t Begin(Upload u) {
    MutexLock l(mu_);
    if (stopping_) return 0;
    const uint64_t id = ++last_id_;
    uploads_.emplace(id, std::move(u));
    return id;
  }

  // `lost`: the stop ended it before its screenshot was stored.
  void End(uint64_t id, bool lost) {
    {
      MutexLock l(mu_);
      auto it = uploads_.find(id);
      if (it == uploads_.end()) return;
      if (lost && it->second.bug_id != 0) lost_bugs_.push_back(it->second.bug_id);
      uploads_.erase(it);
    }
    ended_.notify_all();
  }

  void Resume() {
    MutexLock l(mu_);
    stopping_ = false;
    lost_bugs_.clear();
  }

  void Stop(std::chrono::milliseconds grace) {
    std::map<uint64_t, Upload> ended;
    {
      MutexLock l(mu_);
      stopping_ = true;
      ended = uploads_;
    }
    for (auto& [id, u] : ended) u.cancel();
    std::map<uint64_t, Upload> left;
    std::vector<int64_t> lost;
    {
      UniqueMutexLock l(mu_);
      ended_.wait_for(l, grace, [this]() QV_REQUIRES(mu_) { return uploads_.empty(); });
      left = uploads_;
      lost = lost_bugs_;
    }
    // An upload stuck past the grace keeps its thread, not its file.
    for (const auto& [id, u] : left) {
      ::unlink(u.file.c_str());
      if (u.bug_id != 0) lost.push_back(u.bug_id);
    }
    for (const int64_t bug_id : lost) {
      LogWarn(
          "report_bug: the program stopped before the screenshot was uploaded -- the bug "
          "stays without a screenshot",
          {{"bug_id", bug_id}});
    }
  }

 private:
  Mutex mu_;
  std::condition_variable_any ended_;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  uint64_t last_id_ QV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Upload> uploads_ QV_GUARDED_BY(mu_);
  std::vector<int64_t> lost_bugs_ QV_GUARDED_BY(mu_);
};

PendingUploads& Pending() {
  // Never destroyed: an upload may end while the process exits.
  static PendingUploads* p = new PendingUploads();
  return *p;
}

// The process id a screenshot file's name carries; 0 for a name without one
// (an older version's), -1 for a file that is no screenshot of ours.
pid_t OwnerOf(std::string_view name) {
  if (!name.starts_with(kShotPrefix) || !name.ends_with(kShotSuffix)) return -1;
  name.remove_prefix(kShotPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(0, dash);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec == std::errc() && end == digits.data() + digits.size() && pid > 0 ? pid : 0;
}

}  // namespace

Result<std::string> UploadPNGViaTempFile(const Context& parent, ScreenshotUploader& uploader,
                                         std::string_view session_id, std::string_view png,
                                         std::string_view upload_context, int64_t bug_id) {
  // The process id in the name tells a later start which files are left
  // over from a run that no longer exists.
  std::string pattern =
      TempDir() + "/" + std::string(kShotPrefix) + std::to_string(::getpid()) + "-XXXXXX.png";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  auto [ctx, cancel] = Context::WithCancel(parent);
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) return Err("create temp file: " + ErrnoText(errno));
  std::string file(path.data());
  // From here on the file goes away on every way out.
  struct Remover {
    std::string path;
    uint64_t id = 0;
    bool lost = false;
    ~Remover() {
      unlink(path.c_str());
      if (id != 0) Pending().End(id, lost);
    }
  } remover{file};
  remover.id = Pending().Begin({.cancel = cancel, .file = file, .bug_id = bug_id});
  if (remover.id == 0) {
    close(fd);
    return Err(kErrUploadStopped);
  }

  size_t written = 0;
  while (written < png.size()) {
    ssize_t n = write(fd, png.data() + written, png.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Err("write temp file: " + ErrnoText(err));
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Err("close temp file: " + ErrnoText(errno));
  auto url = uploader.UploadScreenshot(ctx, session_id, file, upload_context);
  // Ended by the stop, not by the caller: the caller says nothing more.
  if (!url && ctx.Done() && !parent.Done()) {
    remover.lost = true;
    return Err(Error::WithCause(url.error().message(), Error(kErrUploadStopped)));
  }
  return url;
}

void EndPendingUploads(std::chrono::milliseconds grace) { Pending().Stop(grace); }

void ResumeUploadsForTesting() { Pending().Resume(); }

int RemoveLeftoverScreenshots() {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TempDir(), ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = OwnerOf(name);
    if (owner < 0) continue;
    // A process that still runs may be uploading it right now.
    if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace qv::mcp
