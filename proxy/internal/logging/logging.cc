#include "proxy/internal/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "proxy/base/ascii.h"
#include "proxy/base/clock.h"
#include "proxy/base/env.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/observability/observability.h"

namespace qv::logging {

namespace {

constexpr int kDebug = static_cast<int>(::qv::LogLevel::kDebug);
constexpr int kInfo = static_cast<int>(::qv::LogLevel::kInfo);
constexpr int kWarn = static_cast<int>(::qv::LogLevel::kWarn);
constexpr int kError = static_cast<int>(::qv::LogLevel::kError);

// Read by every logger call, written by SetLevel from the settings page.
std::atomic<int> g_level{kInfo};

// Set once InitJSON has installed the JSON logger: the plain line logger
// then writes through the process logger.
std::atomic<bool> g_bridged{false};

// One write(2) loop per line; a destination that fails has nowhere to
// report to, so the rest of the line is dropped.
void WriteFd(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

class JSONLogger : public ::qv::Logger {
 public:
  JSONLogger(LineSink sink, LogRing* ring, LogAttrs fixed, Clock* clock)
      : sink_(std::move(sink)), ring_(ring), fixed_(std::move(fixed)), clock_(clock) {}

  bool Enabled(::qv::LogLevel level) const override {
    return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
  }

  void Log(::qv::LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    if (!Enabled(level)) return;
    json::Writer w;
    w.BeginObject();
    w.Field("ts", FormatRFC3339Nano(clock_->Now()));
    w.Field("level", LevelName(static_cast<int>(level)));
    w.Field("msg", msg);
    for (const LogAttr& a : fixed_) w.Field(a.key, a.value);
    for (const LogAttr& a : attrs) w.Field(a.key, a.value);
    w.EndObject();
    std::string line = w.Take();
    line.push_back('\n');
    // One lock over both writes keeps the ring in the order of the stream.
    MutexLock lock(mu_);
    if (sink_) sink_(line);
    if (ring_ != nullptr) ring_->Write(line);
  }

 private:
  const LineSink sink_;
  LogRing* const ring_;
  const LogAttrs fixed_;
  Clock* const clock_;
  Mutex mu_;
};

// Go's standard logger prefix: "2006/01/02 15:04:05 " in local time.
std::string PlainPrefix() {
  const std::time_t now = std::chrono::system_clock::to_time_t(RealClock().Now());
  std::tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void WritePlainToStderr(std::string_view text) {
  std::string line = PlainPrefix();
  // The bridged lines are masked by the logger; these never pass it.
  line.append(RedactText(text));
  if (line.back() != '\n') line.push_back('\n');
  static Mutex* mu = new Mutex();
  MutexLock lock(*mu);
  WriteFd(STDERR_FILENO, line);
}

}  // namespace

Status SetLevel(std::string_view name) {
  const std::string n = ToLowerASCII(TrimSpace(name));
  int level;
  if (n == "debug") {
    level = kDebug;
  } else if (n == "info") {
    level = kInfo;
  } else if (n == "warn" || n == "warning") {
    level = kWarn;
  } else if (n == "error") {
    level = kError;
  } else {
    return Err(fmt::format("invalid log level {}", Quote(name)));
  }
  g_level.store(level, std::memory_order_relaxed);
  return Ok();
}

std::string LogLevel() {
  switch (g_level.load(std::memory_order_relaxed)) {
    case kDebug:
      return "debug";
    case kWarn:
      return "warn";
    case kError:
      return "error";
    default:
      return "info";
  }
}

int LevelValue() { return g_level.load(std::memory_order_relaxed); }

std::string LevelName(int level) {
  auto named = [](const char* name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  if (level < kInfo) return named("debug", level - kDebug);
  if (level < kWarn) return named("info", level - kInfo);
  if (level < kError) return named("warn", level - kWarn);
  return named("error", level - kError);
}

size_t LogRing::Write(std::string_view data) {
  MutexLock lock(mu_);
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view piece = data.substr(start, end - start);
    start = end;
    std::string stored;
    if (piece.size() > kRingMaxLineBytes) {
      // Cut on a character boundary so the bundle never holds half a
      // character; the newline keeps the held lines one per line.
      std::string_view head = CutUTF8(piece, kRingMaxLineBytes - 1);
      stored.reserve(head.size() + 1);
      stored.append(head);
      stored.push_back('\n');
    } else {
      stored.assign(piece);
    }
    cur_bytes_ += stored.size();
    lines_.push_back(std::move(stored));
    Trim();
  }
  return data.size();
}

std::string LogRing::Snapshot() const {
  MutexLock lock(mu_);
  std::string out;
  out.reserve(cur_bytes_);
  for (const std::string& line : lines_) out.append(line);
  return out;
}

void LogRing::Trim() {
  while (!lines_.empty() && (lines_.size() > max_lines_ || cur_bytes_ > max_bytes_)) {
    cur_bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

LogRing& ProcessRing() {
  // Never destroyed: threads may still log while the process exits.
  static LogRing* ring = new LogRing();
  return *ring;
}

std::string RingSnapshot() { return ProcessRing().Snapshot(); }

LogAttrs CanonicalAttrs(std::string_view service) {
  const std::string commit = observability::ResolveGitCommit();
  observability::WarnIfUnresolved(commit, service);
  return {
      {"service", std::string(service)},
      {"env", observability::EnvironmentName()},
      {"release", observability::ReleaseName(commit)},
  };
}

std::shared_ptr<::qv::Logger> NewJSONLogger(LineSink sink, LogRing* ring, LogAttrs fixed,
                                            Clock* clock) {
  return std::make_shared<JSONLogger>(std::move(sink), ring, std::move(fixed), clock);
}

void InitJSON(std::string_view service, bool verbose, Stream stream) {
  const int fd = stream == Stream::kStderr ? STDERR_FILENO : STDOUT_FILENO;
  InitJSON(service, verbose, [fd](std::string_view line) { WriteFd(fd, line); });
}

void InitJSON(std::string_view service, bool verbose, LineSink sink) {
  std::string name = verbose ? "debug" : "info";
  // Lower-cased but deliberately not trimmed: " debug" is not a level here.
  const std::string from_env = ToLowerASCII(EnvValue("QUORVALENT_LOG_LEVEL"));
  if (from_env == "debug") {
    name = "debug";
  } else if (from_env == "warn" || from_env == "warning") {
    name = "warn";
  }
  // `name` is one of the levels SetLevel knows.
  IgnoreError(SetLevel(name));
  // Computed before the switch, so its warnings still reach standard error
  // as plain text.
  LogAttrs fixed = CanonicalAttrs(service);
  SetLogger(NewJSONLogger(std::move(sink), &ProcessRing(), std::move(fixed)));
  g_bridged.store(true);
}

void Print(std::string_view text) {
  if (!g_bridged.load()) {
    WritePlainToStderr(text);
    return;
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Log(::qv::LogLevel::kInfo, text);
}

PlainLogger StandardLogger() {
  return [](std::string_view text) { Print(text); };
}

}  // namespace qv::logging
