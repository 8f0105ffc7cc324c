// The logger seam. Packages log through qv::Log*(); the program decides
// where lines go by installing a Logger (the service's JSON line logger, or
// the worker's key=value text on standard error). Until one is installed,
// lines at warning level and above go to standard error as key=value text.
// Safe from any thread.
#ifndef QV_BASE_LOG_H_
#define QV_BASE_LOG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/json.h"

namespace qv {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a log line; values keep their JSON kind.
struct LogAttr {
  std::string key;
  json::Value value;
};
using LogAttrs = std::vector<LogAttr>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Whether a line at `level` would be written.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) = 0;
};

// Installs the process's logger (null restores the built-in one).
void SetLogger(std::shared_ptr<Logger> logger);
// The process's logger.
std::shared_ptr<Logger> GetLogger();

// Writes one line through the process's logger when it takes `level`.
void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs = {});
// The same through `logger`, for a part that was handed a logger of its own.
void LogTo(Logger& logger, LogLevel level, std::string_view msg, const LogAttrs& attrs = {});
// The same through `logger`, or through the process's logger when it is null.
void LogTo(const std::shared_ptr<Logger>& logger, LogLevel level, std::string_view msg,
           const LogAttrs& attrs = {});
inline void LogDebug(std::string_view msg, const LogAttrs& attrs = {}) {
  Log(LogLevel::kDebug, msg, attrs);
}
inline void LogInfo(std::string_view msg, const LogAttrs& attrs = {}) {
  Log(LogLevel::kInfo, msg, attrs);
}
inline void LogWarn(std::string_view msg, const LogAttrs& attrs = {}) {
  Log(LogLevel::kWarn, msg, attrs);
}
inline void LogError(std::string_view msg, const LogAttrs& attrs = {}) {
  Log(LogLevel::kError, msg, attrs);
}

// The key=value text logger ("time=... level=WARN msg=... key=value") on
// standard error, writing lines at `min_level` and above.
std::shared_ptr<Logger> NewTextLogger(LogLevel min_level);
// The same lines handed to `sink` (one call per line, without the newline),
// timed by `clock`, which must outlive the logger.
std::shared_ptr<Logger> NewTextLogger(LogLevel min_level,
                                      std::function<void(std::string_view line)> sink,
                                      Clock& clock = RealClock());

}  // namespace qv

#endif  // QV_BASE_LOG_H_
