#include "proxy/base/log.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "proxy/base/clock.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"

namespace qv {

namespace {

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two named ones is the
// lower name plus the distance ("INFO+2"), as the service's logs show it.
std::string LevelText(LogLevel level) {
  const int l = static_cast<int>(level);
  auto named = [](const char* name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  if (l < static_cast<int>(LogLevel::kInfo))
    return named("DEBUG", l - static_cast<int>(LogLevel::kDebug));
  if (l < static_cast<int>(LogLevel::kWarn))
    return named("INFO", l - static_cast<int>(LogLevel::kInfo));
  if (l < static_cast<int>(LogLevel::kError))
    return named("WARN", l - static_cast<int>(LogLevel::kWarn));
  return named("ERROR", l - static_cast<int>(LogLevel::kError));
}

// RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm;
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>((ms - secs).count()));
}

// Whether a key or value must be quoted to read back as one token: empty,
// or with a blank, '=', a quote, a control character, a non-printable or
// invalid byte sequence. A lone backslash stays as it is.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::string rest;
  rest.reserve(s.size());
  for (char c : s) {
    if (c == ' ' || c == '=') return true;
    if (c != '\\') rest.push_back(c);
  }
  // Quote() escapes exactly the quotes, backslashes (removed above),
  // control and non-printable characters and invalid UTF-8.
  std::string q = Quote(rest);
  return q.size() != rest.size() + 2 || std::string_view(q).substr(1, rest.size()) != rest;
}

void AppendToken(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.append(Quote(s));
  } else {
    out.append(s);
  }
}

class TextLogger : public Logger {
 public:
  TextLogger(LogLevel min_level, std::function<void(std::string_view)> sink, Clock& clock)
      : min_level_(min_level), sink_(std::move(sink)), clock_(clock) {}

  bool Enabled(LogLevel level) const override {
    return static_cast<int>(level) >= static_cast<int>(min_level_);
  }

  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    if (!Enabled(level)) return;
    std::string line = "time=";
    line.append(FormatTime(clock_.Now()));
    line.append(" level=").append(LevelText(level));
    line.append(" msg=");
    AppendToken(line, msg);
    for (const LogAttr& a : attrs) {
      line.push_back(' ');
      AppendToken(line, a.key);
      line.push_back('=');
      if (a.value.is_string()) {
        AppendToken(line, a.value.as_string());
      } else {
        AppendToken(line, json::Encode(a.value));
      }
    }
    sink_(line);
  }

 private:
  const LogLevel min_level_;
  const std::function<void(std::string_view)> sink_;
  Clock& clock_;
};

// One write per line, so lines from several threads never interleave.
void WriteStderr(std::string_view line) {
  // Guards no member: the descriptor it orders the writes to is the process's.
  static Mutex* mu = new Mutex();
  std::string buf(line);
  buf.push_back('\n');
  MutexLock g(*mu);
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(STDERR_FILENO, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed log write
    off += static_cast<size_t>(n);
  }
}

struct Global {
  Mutex mu;
  const std::shared_ptr<Logger> builtin = NewTextLogger(LogLevel::kWarn);
  std::shared_ptr<Logger> current QV_GUARDED_BY(mu) = builtin;
};

Global& G() {
  // Never destroyed: threads may still log while the process exits.
  static Global* g = new Global();
  return *g;
}

// A value held under a secret name is masked whole, unless it already is
// (the dashboard's token is logged as its first and last characters around
// the mask).
bool MaskedBySecretName(std::string_view key, json::Value& v) {
  if (!IsSecretName(key) || v.is_object() || v.is_array() || v.is_null()) return false;
  if (v.is_string() && v.as_string().find(kRedacted) != std::string::npos) return true;
  v = json::Value(std::string(kRedacted));
  return true;
}

// Strings inside `v`, at any depth, with their secrets masked.
void RedactValue(json::Value& v) {
  if (v.is_string()) {
    v = json::Value(RedactText(v.as_string()));
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) RedactValue(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) {
      if (!MaskedBySecretName(k, e)) RedactValue(e);
    }
  }
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  Global& g = G();
  MutexLock l(g.mu);
  g.current = logger ? std::move(logger) : g.builtin;
}

std::shared_ptr<Logger> GetLogger() {
  Global& g = G();
  MutexLock l(g.mu);
  return g.current;
}

void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) {
  LogTo(*GetLogger(), level, msg, attrs);
}

void LogTo(Logger& logger, LogLevel level, std::string_view msg, const LogAttrs& attrs) {
  if (!logger.Enabled(level)) return;
  // Every line passes here on its way to any logger: its secrets are masked
  // once, for all callers.
  LogAttrs clean = attrs;
  for (LogAttr& a : clean) {
    if (!MaskedBySecretName(a.key, a.value)) RedactValue(a.value);
  }
  logger.Log(level, RedactText(msg), clean);
}

void LogTo(const std::shared_ptr<Logger>& logger, LogLevel level, std::string_view msg,
           const LogAttrs& attrs) {
  if (logger == nullptr) {
    Log(level, msg, attrs);
    return;
  }
  LogTo(*logger, level, msg, attrs);
}

std::shared_ptr<Logger> NewTextLogger(LogLevel min_level) {
  return NewTextLogger(min_level, WriteStderr);
}

std::shared_ptr<Logger> NewTextLogger(LogLevel min_level,
                                      std::function<void(std::string_view line)> sink,
                                      Clock& clock) {
  return std::make_shared<TextLogger>(min_level, std::move(sink), clock);
}

}  // namespace qv
