// The service's structured logs: one JSON object per line with three fixed
// attributes, a process-wide level that the settings page changes at run
// time, and an in-memory ring of the latest lines for the diagnostics bundle.
//
// `service run` and the root modes call InitJSON once, early; before that
// (and in the administration commands) the base package's text logger on
// standard error is in use and nothing reaches the ring. The plain line
// logger (Print/Printf) is for components that log free text, such as the
// token manager: its lines go to standard error until InitJSON has run and
// arrive as JSON lines at level info from then on.
//
// Everything here is safe from any thread.
#ifndef QV_INTERNAL_LOGGING_LOGGING_H_
#define QV_INTERNAL_LOGGING_LOGGING_H_

#include <fmt/core.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"

namespace qv::logging {

// ---- The level -----------------------------------------------------------

// Sets the process-wide level from "debug", "info", "warn"/"warning" or
// "error" (trimmed, any case); any other name fails with
// "invalid log level %q" and leaves the level as it was.
Status SetLevel(std::string_view name);
// The current level's name: "debug", "warn", "error", else "info".
std::string LogLevel();
// The current level's value (-4, 0, 4, 8).
int LevelValue();
// The name a line carries for `level`: "debug", "info", "warn", "error",
// and for values in between the lower name plus the distance ("info+2").
std::string LevelName(int level);

// ---- The ring --------------------------------------------------------------

inline constexpr size_t kRingMaxLines = 1000;
inline constexpr size_t kRingMaxBytes = 1 << 20;
inline constexpr size_t kRingMaxLineBytes = 4096;

// The most recent log lines, oldest first, bounded by a line count and by
// their summed size; each stored line is at most kRingMaxLineBytes bytes.
class LogRing {
 public:
  explicit LogRing(size_t max_lines = kRingMaxLines, size_t max_bytes = kRingMaxBytes)
      : max_lines_(max_lines), max_bytes_(max_bytes) {}

  // Stores a copy of each line of `data` (cut after every newline; a last
  // piece without one counts too). A line longer than kRingMaxLineBytes is
  // cut at a character boundary and ends with a newline. Returns
  // data.size(); never fails.
  size_t Write(std::string_view data);
  // Every held line, oldest first, in one new string.
  std::string Snapshot() const;

 private:
  // Drops the oldest lines until both bounds hold.
  void Trim() QV_REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<std::string> lines_ QV_GUARDED_BY(mu_);
  const size_t max_lines_;
  const size_t max_bytes_;
  size_t cur_bytes_ QV_GUARDED_BY(mu_) = 0;
};

// The process-wide ring, fed by the logger InitJSON installs.
LogRing& ProcessRing();
// ProcessRing().Snapshot().
std::string RingSnapshot();

// ---- The JSON logger -------------------------------------------------------

// Where InitJSON writes lines. In the two stdio modes standard output
// carries only MCP messages, so they ask for kStderr.
enum class Stream { kStdout, kStderr };

// Receives each finished line, newline included.
using LineSink = std::function<void(std::string_view line)>;

// The fixed attributes of every line: "service" (`service`), "env" (the
// deployment stage, "dev" when none) and "release" ("quorvalent@" and the
// first 12 characters of the build's revision). Warnings about an unknown
// stage or an unresolved revision are logged through the current logger.
LogAttrs CanonicalAttrs(std::string_view service);

// A logger writing JSON lines ("ts", "level", "msg", then `fixed`, then the
// message's own attributes) at the process-wide level and above. Each line
// goes whole to `sink`, then to `ring` when it is not null; lines never
// interleave. `clock` gives the lines' times and must outlive the logger.
std::shared_ptr<::qv::Logger> NewJSONLogger(LineSink sink, LogRing* ring, LogAttrs fixed,
                                            Clock* clock = &RealClock());

// Sets the level (debug with `verbose`, else info; QUORVALENT_LOG_LEVEL
// "debug", "warn" or "warning" in any case wins) and installs the JSON logger
// writing to `stream` and the process ring as the process's logger. From
// then on the plain line logger writes through it too.
void InitJSON(std::string_view service, bool verbose, Stream stream = Stream::kStdout);
// The same, with lines handed to `sink` instead of a standard stream.
void InitJSON(std::string_view service, bool verbose, LineSink sink);

// ---- The plain line logger ---------------------------------------------------

// Logs `text` as one line: before InitJSON on standard error as
// "2006/01/02 15:04:05 text" (local time), after it as a JSON line at level
// info whose message is `text` without its final newline.
void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Print as a value, for components that take a plain line logger.
using PlainLogger = std::function<void(std::string_view text)>;
PlainLogger StandardLogger();

}  // namespace qv::logging

#endif  // QV_INTERNAL_LOGGING_LOGGING_H_
