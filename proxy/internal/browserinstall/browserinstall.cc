#include "proxy/internal/browserinstall/browserinstall.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/rfc3339.h"

namespace qv::browserinstall {

namespace {

// RFC 3339 in the local zone with up to nine fraction digits (trailing zeros
// trimmed), "Z" when the zone is UTC: how the marker has always shown the
// time of the install to a user reading the file.
std::string FormatLocalRFC3339Nano(SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = std::labs(off) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 60, a % 60);
  }
  return out;
}

}  // namespace

std::string Path(std::string_view data_dir) { return JoinPath({data_dir, kFileName}); }

Status Write(std::string_view data_dir, bool installed, std::string_view proxy_version,
             SystemTime installed_at) {
  json::Writer w(2);
  w.BeginObject()
      .Field("installed", installed)
      .Field("proxy_version", proxy_version)
      .Field("installed_at", FormatLocalRFC3339Nano(installed_at))
      .EndObject();
  const std::string& text = w.str();

  const std::string path = Path(data_dir);
  // Written in place: the marker is advisory, and a torn write only makes the
  // next reader report "not installed".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, ErrnoText(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(fmt::format("write {}: {}", path, ErrnoText(err)));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(fmt::format("close {}: {}", path, ErrnoText(errno)));
  return Ok();
}

Result<Marker> Read(std::string_view data_dir) {
  auto text = ReadFileLimited(Path(data_dir));
  if (!text) {
    if (Is(text.error(), kErrNotExist)) return Marker{};
    return Err(text.error());
  }
  auto doc = json::Parse(*text);
  if (!doc) return Err(doc.error());
  // A member that is absent or null keeps its zero value; one of the wrong
  // kind makes the whole marker unreadable.
  Marker m;
  json::RecordReader rd(*doc, "Marker", json::RecordReader::Null::kRefused);
  rd.Get("installed", &m.installed);
  rd.Get("proxy_version", &m.proxy_version);
  rd.Parsed("installed_at", &m.installed_at, [](std::string_view t) { return ParseRFC3339(t); });
  if (Status st = rd.status(); !st) return Err(Wrap(st.error(), "browserinstall"));
  return m;
}

}  // namespace qv::browserinstall
