/*
 * Frames newline-ended requests from one descriptor, hands each to a Dispatcher and writes its
 * answer to another until input ends or a read, write or length limit fails. The two watches each
 * run a thread started by their constructor, keep a start failure in started_, and are stopped and
 * joined by their destructor.
 */
#include "proxy/cmd/veskarn/loop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proxy/base/log.h"
#include "proxy/base/thread.h"
#include "proxy/browser/protocol.h"

namespace qv::veskarn {

namespace {

// Loops because write may take only part of the data; an interruption retries, while an error or a
// zero-byte write fails.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> AnswerLine(std::string_view line, Dispatcher& dispatcher,
                                      size_t max_line) {
  if (line.empty()) return std::nullopt;
  Result<browser::Request> req = browser::ParseRequestLine(line);
  if (!req) {
    return browser::EncodeResponseLine("", "", "parse request: " + req.error().message());
  }
  dispatcher.BeginRequest(req->id);
  MethodResult r = dispatcher.Dispatch(req->method, req->params);
  std::string out = r ? browser::EncodeResponseLine(req->id, *r, "")
                      : browser::EncodeResponseLine(req->id, "", r.error().message());
  // An over-long answer becomes a short error under the same id, so answers keep to the limit that
  // requests are held to.
  if (out.size() > max_line) {
    out = browser::EncodeResponseLine(req->id, "", req->method + ": response too large");
  }
  return out;
}

LoopEnd RunRequestLoop(int in_fd, int out_fd, Dispatcher& dispatcher, size_t max_line) {
  std::string buf;
  size_t scanned = 0;  // bytes of buf already known to hold no line feed
  char chunk[65536];
  bool eof = false;
  while (true) {
    const size_t nl = buf.find('\n', scanned);
    std::string line;
    if (nl != std::string::npos) {
      // The limit counts the line feed: with max_line at 20 MiB, 20 MiB of text plus its line feed
      // is one byte over and ends the loop.
      if (nl + 1 > max_line) {
        LogWarn("veskarn: stdin read error", {{"err", "request line too long"}});
        return LoopEnd::kReadFailed;
      }
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      scanned = 0;
    } else if (eof) {
      if (buf.empty()) return LoopEnd::kEndOfInput;
      line = std::move(buf);
      buf.clear();
    } else {
      scanned = buf.size();
      // With max_line bytes buffered and no line feed, the line can only be too long, so no more
      // is read.
      if (buf.size() >= max_line) {
        LogWarn("veskarn: stdin read error", {{"err", "request line too long"}});
        return LoopEnd::kReadFailed;
      }
      const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        LogWarn("veskarn: stdin read error", {{"err", std::strerror(errno)}});
        return LoopEnd::kReadFailed;
      }
      if (n == 0) {
        eof = true;
      } else {
        buf.append(chunk, static_cast<size_t>(n));
      }
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<std::string> answer = AnswerLine(line, dispatcher, max_line);
    if (answer && !WriteAll(out_fd, *answer)) return LoopEnd::kWriteFailed;
  }
}

ParentWatch::ParentWatch(std::function<void(pid_t, pid_t)> on_lost,
                         std::chrono::milliseconds interval) {
  const pid_t orig = ::getppid();
  Result<std::thread> t =
      StartThread("the parent watch", [this, orig, interval, on_lost = std::move(on_lost)] {
        // A parent id of 1 or less leaves nothing to watch.
        if (orig <= 1) return;
        // Sleeping in 20 ms steps lets the destructor's stop be seen quickly while the parent is
        // checked only once per interval.
        const auto step = std::chrono::milliseconds(20);
        auto waited = std::chrono::milliseconds(0);
        while (!stop_.load()) {
          std::this_thread::sleep_for(step);
          waited += step;
          if (waited < interval) continue;
          waited = std::chrono::milliseconds(0);
          const pid_t now = ::getppid();
          if (now != orig) {
            on_lost(orig, now);
            return;
          }
        }
      });
  if (t) {
    thread_ = std::move(*t);
  } else {
    started_ = Err(t.error());
  }
}

ParentWatch::~ParentWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

CancelWatch::CancelWatch(std::function<void(std::string_view id)> on_cancel) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kCancelSignal);
  // Blocks the signal in the constructing thread first so the watch thread inherits the block;
  // sigtimedwait only takes signals that are blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Result<std::thread> t =
      StartThread("the cancel watch", [this, set, on_cancel = std::move(on_cancel)] {
        const struct timespec tick = {0, 100 * 1000 * 1000};
        while (!stop_.load()) {
          siginfo_t info{};
          if (::sigtimedwait(&set, &info, &tick) != kCancelSignal || stop_.load()) continue;
          const auto id = reinterpret_cast<intptr_t>(info.si_value.sival_ptr);
          // Only signals sent with sigqueue carrying a positive integer count; that integer, in
          // decimal, is the cancelled id.
          if (info.si_code == SI_QUEUE && id > 0) on_cancel(std::to_string(id));
        }
      });
  if (t) {
    thread_ = std::move(*t);
  } else {
    started_ = Err(t.error());
  }
}

CancelWatch::~CancelWatch() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::veskarn
