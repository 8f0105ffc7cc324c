#include "proxy/lib/mcpserver/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/mutex.h"
#include "proxy/base/thread.h"

namespace qv::mcpserver {

namespace {

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The state of one ServeStdio call; lives on its stack, outlives its threads.
class Transport {
 public:
  Transport(const MessageHandler& handler, const Context& ctx, int in_fd, int out_fd,
            StdioOptions options)
      : handler_(handler), ctx_(ctx), in_fd_(in_fd), out_fd_(out_fd), options_(std::move(options)) {
    if (!options_.runs_on_worker) options_.runs_on_worker = IsToolCall;
    lanes_[kWaiting].workers = std::max(0, options_.workers);
    lanes_[kWaiting].queue_size = options_.queue_size;
    if (options_.may_wait) {
      lanes_[kQuick].workers = std::max(0, options_.quick_workers);
      lanes_[kQuick].queue_size = options_.quick_queue_size;
    }
    std::tie(call_ctx_, cancel_calls_) = Context::WithCancel(ctx_);
  }

  Status Run();

 private:
  enum class End { kInputEnded, kCanceled, kFailed };
  // The lanes of tool calls: those that may wait for the browser, and the
  // quick ones that never do.
  enum LaneId { kWaiting = 0, kQuick = 1, kLanes = 2 };
  struct Lane {
    int workers = 0;
    size_t queue_size = 0;
    std::deque<std::string> queue;
    int busy = 0;  // workers running a call
  };

  End ReadLoop();
  // Handles one complete line; false when reading must stop.
  bool OnLine(std::string_view line);
  void Dispatch(std::string_view line);
  void ReplyTooLarge();
  void WorkerLoop(LaneId lane);
  void WriteReply(std::string_view reply);
  // Writes all of `data`; false when the output failed or was abandoned.
  bool WriteAll(std::string_view data);
  void Fail(Error err);
  void Wake();
  bool Stopping();

  const MessageHandler& handler_;
  const Context ctx_;
  const int in_fd_;
  const int out_fd_;
  StdioOptions options_;
  // Handed to the handlers: ends with ctx_, or when the output fails.
  Context call_ctx_ = Context::Background();
  CancelFunc cancel_calls_;

  int wake_[2] = {-1, -1};

  Mutex mu_;
  std::condition_variable_any cv_;
  Lane lanes_[kLanes] QV_GUARDED_BY(mu_);
  bool no_more_input_ QV_GUARDED_BY(mu_) = false;  // workers leave once their queue is empty
  bool abandon_ QV_GUARDED_BY(mu_) = false;        // workers leave at once, queues dropped

  // Held for the whole of one reply, so lines never interleave.
  Mutex write_mu_;

  // The first read or write failure. `failed_` lets the reader check for it
  // without waiting behind a reply being written.
  Mutex failure_mu_;
  std::optional<Error> failure_ QV_GUARDED_BY(failure_mu_);
  std::atomic<bool> failed_{false};
};

Status Transport::Run() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Err("mcpserver: wake pipe: " + ErrnoText(errno));
  }
  AfterFuncHandle on_done = ctx_.AfterFunc([this] { Wake(); });

  std::vector<std::jthread> workers;
  for (LaneId lane : {kWaiting, kQuick}) {
    int count = 0;
    {
      MutexLock lock(mu_);
      count = lanes_[lane].workers;
    }
    int started = 0;
    for (; started < count; ++started) {
      Result<std::jthread> t =
          StartJThread("mcpserver: tool call worker", [this, lane] { WorkerLoop(lane); });
      if (!t) break;
      workers.push_back(std::move(*t));
    }
    // A lane the system gave fewer threads runs with those; one with none
    // has its calls run on the reader.
    MutexLock lock(mu_);
    lanes_[lane].workers = started;
  }

  End end = ReadLoop();
  {
    // A call waiting behind busy workers is dropped: a client that has gone
    // cannot use its answer, and running it would keep the process (and
    // its browser) alive long after. The running calls finish, and at the
    // end of input they still write their replies; so do the calls an idle
    // worker takes at once, which a client that writes its requests and
    // closes its side (a script, a pipe) is waiting for. Input that ended
    // any other way drops every call not started.
    MutexLock lock(mu_);
    no_more_input_ = true;
    for (Lane& lane : lanes_) {
      const size_t idle = static_cast<size_t>(std::max(0, lane.workers - lane.busy));
      if (end != End::kInputEnded) {
        lane.queue.clear();
      } else if (lane.queue.size() > idle) {
        lane.queue.resize(idle);
      }
    }
    if (end != End::kInputEnded) abandon_ = true;
  }
  cv_.notify_all();
  if (end == End::kFailed) cancel_calls_();
  for (std::jthread& t : workers) t.join();
  on_done.Stop();
  cancel_calls_();
  close(wake_[0]);
  close(wake_[1]);

  MutexLock lock(failure_mu_);
  if (failure_) return std::unexpected(*failure_);
  if (end == End::kCanceled) {
    if (std::optional<Error> err = ctx_.Err()) return std::unexpected(*err);
  }
  return Ok();
}

bool Transport::Stopping() { return ctx_.Done() || failed_.load(); }

Transport::End Transport::ReadLoop() {
  auto stopped = [this] {
    if (ctx_.Done()) return End::kCanceled;
    return End::kFailed;
  };
  std::string buf;
  // Inside a line that grew past the limit: drop bytes up to its newline.
  bool skipping = false;
  std::vector<char> chunk(size_t{1} << 16);
  while (true) {
    if (Stopping()) return stopped();
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(Error("mcpserver: poll: " + ErrnoText(errno)));
      return End::kFailed;
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      if (Stopping()) return stopped();
    }
    if (fds[0].revents == 0) continue;

    ssize_t got = read(in_fd_, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Fail(Error("mcpserver: read: " + ErrnoText(errno)));
      return End::kFailed;
    }
    if (got == 0) {
      // A last message without its newline still counts.
      if (!skipping && !buf.empty() && !OnLine(buf)) return stopped();
      return End::kInputEnded;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (skipping) {
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        skipping = false;
        continue;
      }
      if (nl == std::string_view::npos) {
        buf.append(data);
        if (buf.size() > options_.max_message_bytes) {
          buf.clear();
          skipping = true;
          ReplyTooLarge();
        }
        break;
      }
      buf.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      std::string line;
      line.swap(buf);
      if (line.size() > options_.max_message_bytes) {
        ReplyTooLarge();
        continue;
      }
      if (!OnLine(line)) return stopped();
    }
  }
}

bool Transport::OnLine(std::string_view line) {
  if (Stopping()) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (IsBlank(line)) return true;
  if (options_.runs_on_worker(line)) {
    const LaneId id = options_.may_wait && !options_.may_wait(line) ? kQuick : kWaiting;
    UniqueMutexLock lock(mu_);
    Lane& lane = lanes_[id];
    if (lane.workers > 0 && lane.queue.size() < lane.queue_size) {
      lane.queue.emplace_back(line);
      lock.unlock();
      // Both lanes' workers wait on the one variable; each checks its own.
      cv_.notify_all();
      return !Stopping();
    }
  }
  Dispatch(line);
  return !Stopping();
}

void Transport::Dispatch(std::string_view line) {
  std::optional<std::string> reply = handler_(call_ctx_, line);
  if (reply) WriteReply(*reply);
}

void Transport::ReplyTooLarge() {
  // Too big to parse, so its id is unknown.
  WriteReply(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message too large"}})");
}

void Transport::WorkerLoop(LaneId id) {
  while (true) {
    std::string msg;
    {
      UniqueMutexLock lock(mu_);
      cv_.wait(lock, [this, id]() QV_REQUIRES(mu_) {
        return abandon_ || !lanes_[id].queue.empty() || no_more_input_;
      });
      Lane& lane = lanes_[id];
      if (abandon_ || lane.queue.empty()) return;
      msg = std::move(lane.queue.front());
      lane.queue.pop_front();
      ++lane.busy;
    }
    // Serving is being abandoned (cancelled, or the output failed): a call
    // that has not started yet is dropped rather than started cancelled.
    if (call_ctx_.Done()) return;
    Dispatch(msg);
    MutexLock lock(mu_);
    --lanes_[id].busy;
  }
}

void Transport::WriteReply(std::string_view reply) {
  std::string line;
  line.reserve(reply.size() + 1);
  line.append(reply).push_back('\n');
  MutexLock lock(write_mu_);
  if (failed_.load()) return;
  WriteAll(line);
}

bool Transport::WriteAll(std::string_view data) {
  // Pieces of at most PIPE_BUF bytes, each only once the output is
  // writable: such a write never blocks on a pipe, so a client that stops
  // reading cannot keep a cancelled transport from returning.
  while (!data.empty()) {
    pollfd p = {out_fd_, POLLOUT, 0};
    int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) {
      Fail(Error("mcpserver: write: " + ErrnoText(errno)));
      return false;
    }
    if (r <= 0) {
      // Still blocked once serving is cancelled: the reply is given up.
      if (ctx_.Done()) return false;
      continue;
    }
    ssize_t n = write(out_fd_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Fail(Error("mcpserver: write: " + ErrnoText(errno)));
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Transport::Fail(Error err) {
  {
    MutexLock lock(failure_mu_);
    if (failure_) return;
    failure_ = std::move(err);
    failed_ = true;
  }
  // Nobody can read the replies any more (or no more requests come): end
  // the running calls too, and wake the reader.
  cancel_calls_();
  Wake();
}

void Transport::Wake() {
  char b = 1;
  // Full pipe: a wake-up is already pending, which is all that matters.
  [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
}

}  // namespace

Status ServeStdio(const MessageHandler& handler, const Context& ctx, int in_fd, int out_fd,
                  StdioOptions options) {
  Transport t(handler, ctx, in_fd, out_fd, std::move(options));
  return t.Run();
}

Status ServeStdio(Server& server, const Context& ctx, int in_fd, int out_fd, StdioOptions options) {
  MessageHandler handler = [&server](const Context& c, std::string_view raw) {
    return server.HandleMessage(c, raw);
  };
  return ServeStdio(handler, ctx, in_fd, out_fd, std::move(options));
}

}  // namespace qv::mcpserver
