// The worker's request loop: one request line in, one answer line out,
// strictly in turn, and the watches that end the process when its parent is
// gone.
//
// RunRequestLoop is the only reader of the input and the only writer of the
// output; it runs on the program's main thread and returns when the input
// ends, a read fails or an answer cannot be written. The parent watch runs a
// thread of its own.
#ifndef QV_CMD_VESKARN_LOOP_H_
#define QV_CMD_VESKARN_LOOP_H_

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "proxy/base/error.h"
#include "proxy/base/json.h"

namespace qv::veskarn {

// The outcome of one method: the JSON text of its result ("data"), or its
// error text ("error").
using MethodResult = Result<std::string>;

// Runs one method to completion.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual MethodResult Dispatch(const std::string& method,
                                const std::optional<json::Value>& params) = 0;
  // Called before Dispatch with the request's id, so that a cancellation
  // naming that id can reach the call.
  virtual void BeginRequest(std::string_view id) { (void)id; }
};

// Why the loop ended.
enum class LoopEnd {
  kEndOfInput,   // exit 0
  kWriteFailed,  // exit 0
  kReadFailed,   // exit 1 (also a line longer than the limit)
};

// Reads lines from `in_fd` (each, with its line feed, at most `max_line`
// bytes), answers each non-empty one on `out_fd`, and returns why it ended.
// An answer whose line would exceed `max_line` is replaced by the method's
// error "<method>: response too large", so the reader on the other side
// never sees a line it cannot take.
LoopEnd RunRequestLoop(int in_fd, int out_fd, Dispatcher& dispatcher, size_t max_line);

// The answer line for one request line (without its line feed), or nothing
// for an empty line. Exposed for tests.
std::optional<std::string> AnswerLine(std::string_view line, Dispatcher& dispatcher,
                                      size_t max_line);

// Polls the parent process id every `interval` and calls `on_lost(orig,
// now)` once when it differs from the one read at start. When the parent at
// start is process 1 (or none), the poll cannot tell a lost parent from a
// living one and stays idle; the parent-death signal covers that case.
class ParentWatch {
 public:
  ParentWatch(std::function<void(pid_t orig, pid_t now)> on_lost,
              std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  // Whether the watch runs: the system may refuse its thread.
  const Status& started() const { return started_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Status started_;
};

// The signal with which the supervisor cancels a running call: queued with
// the request's id (a decimal number) as its value.
inline constexpr int kCancelSignal = SIGUSR1;  // the supervisor sends the same

// Takes kCancelSignal on a thread of its own and calls `on_cancel` with the
// id it carries. The signal must be blocked in every other thread: block it
// in the main thread before any thread starts (threads inherit the mask).
class CancelWatch {
 public:
  explicit CancelWatch(std::function<void(std::string_view id)> on_cancel);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Whether the watch runs: the system may refuse its thread.
  const Status& started() const { return started_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Status started_;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_LOOP_H_
