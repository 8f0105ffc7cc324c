/*
 * Runs a driver process over pipes and exchanges length-framed JSON messages with it. Callers send
 * numbered requests and either block or pass a callback until the reader thread matches the answer
 * by id. A second thread copies the driver's error stream to ours and keeps its last lines, so a
 * driver that quits by itself can say why. The reader also keeps a registry of remote objects, a
 * tree keyed by guid built from create, adopt and dispose messages, and routes other events to the
 * object with that guid. When the stream ends or Close is called, pending calls fail with one
 * shared end error, objects are marked gone, and the child is reaped or killed.
 */
#include "proxy/lib/playwright/connection.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "proxy/base/log.h"
#include "proxy/base/space.h"
#include "proxy/base/spawn.h"
#include "proxy/base/thread.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/lib/playwright/objects.h"
#include "proxy/lib/playwright/protocol.h"

namespace qv::playwright {
namespace internal {

namespace {

// Used when a caller passes a zero or negative timeout; it is both the local wait and the timeout
// sent to the driver in the metadata.
constexpr milliseconds kDefaultTimeout{30000};

// What is kept of the driver's error stream for the error of its end.
constexpr size_t kErrorLinesKept = 3;
// Longer lines are cut to this many bytes, and so is an unterminated tail still waiting for its
// newline.
constexpr size_t kErrorLineMax = 300;
// How long the end of the driver waits for its error stream to close.
constexpr milliseconds kErrorStreamWait{1000};

// kStopped means the wake eventfd became readable; the reader treats it, like kError, as a reason
// to kill the driver at once.
enum class ReadStatus { kOk, kEof, kError, kStopped };

// Reads exactly `n` bytes, waiting on `fd` and on `wake_fd` (which ends the
// wait when it becomes readable).
ReadStatus ReadFull(int fd, int wake_fd, char* buf, size_t n, int* err) {
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // An infinite poll: only data, end, error or the wake fd end the wait, so a silent driver
    // blocks here until Close writes to the wake fd.
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return ReadStatus::kError;
    }
    // The wake fd is checked first, so a stop wins over data that is ready at the same moment.
    if (fds[1].revents != 0) return ReadStatus::kStopped;
    // POLLHUP or POLLERR also set revents, so a closed pipe goes on to read, which returns 0 and
    // reports kEof.
    if (fds[0].revents == 0) continue;
    const ssize_t k = ::read(fd, buf + got, n - got);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *err = errno;
      return ReadStatus::kError;
    }
    // A zero read in the middle of a message is reported as kEof too; the caller tells a clean end
    // from a cut message by which read failed.
    if (k == 0) return ReadStatus::kEof;
    got += static_cast<size_t>(k);
  }
  return ReadStatus::kOk;
}

// Writes all of `data` to `fd`, giving up on an error (our own error stream
// may be closed).
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    // A zero-byte write also stops the loop, so it cannot spin.
    if (k <= 0) return;
    data.remove_prefix(static_cast<size_t>(k));
  }
}

const json::Value* Member(const json::Value& obj, std::string_view name) {
  return obj.FindExact(name);
}

// Returns an empty string both when the member is missing and when it is not a string.
std::string MemberString(const json::Value& obj, std::string_view name) {
  const json::Value* v = Member(obj, name);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

}  // namespace

// Owns the driver's pipes, both reader threads and all shared state; enable_shared_from_this lets
// the reader thread hold a strong reference while objects hold weak ones.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Takes ownership of the child's three pipe ends and both eventfds; the destructor closes them
  // all.
  Core(ConnectionOptions options, Child child, int wake_fd, int err_stop_fd)
      : options_(std::move(options)),
        pid_(child.pid),
        stdin_fd_(child.stdin_fd),
        stdout_fd_(child.stdout_fd),
        wake_fd_(wake_fd),
        stderr_fd_(child.stderr_fd),
        err_stop_fd_(err_stop_fd) {}

  // The error reader captures only `this`, so it is stopped through err_stop_fd_ and joined before
  // anything else.
  ~Core() {
    if (err_reader_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(err_stop_fd_, &one, sizeof one);
      err_reader_.join();
    }
    if (reader_.joinable()) {
      // The reader thread holds a shared_ptr to the Core, so the last reference can drop on that
      // thread itself; std::thread::join on the current thread throws, so it is detached instead.
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
    // The fds are closed only after the joins, so no reader can still be polling them.
    CloseFd(stdin_fd_);
    CloseFd(stdout_fd_);
    CloseFd(wake_fd_);
    CloseFd(stderr_fd_);
    CloseFd(err_stop_fd_);
  }

  // Starts the two readers; fails, with nothing left running, when the
  // system refuses a thread for either.
  Status StartReader() {
    // The error stream's reader never owns the Core: the destructor stops
    // and joins it.
    Result<std::thread> err_reader =
        StartThread("the driver's error reader", [this] { ReadErrors(); });
    if (!err_reader) return Err(err_reader.error());
    err_reader_ = std::move(*err_reader);
    // The root, with the empty guid, is registered before the reader starts, so the driver's first
    // create messages under the root find their parent.
    auto root = Factory::New(weak_from_this(), "Root", "", json::Object{});
    {
      MutexLock lock(mu_);
      nodes_[""] = Node{root, "", {}};
    }
    // join_mu_ is held while reader_ is assigned, so a concurrent Close cannot join a half-set
    // thread.
    MutexLock join_lock(join_mu_);
    Result<std::thread> reader = StartThread("the driver's reader", [self = shared_from_this()] {
      // The id is stored both inside the thread and after the start, so OnReaderThread is true on
      // the reader thread whichever store happens first.
      self->reader_id_ = std::this_thread::get_id();
      self->ReadLoop();
    });
    // On this failure the error reader is still running; the destructor stops and joins it once
    // the caller drops the Core.
    if (!reader) return Err(reader.error());
    reader_ = std::move(*reader);
    reader_id_ = reader_.get_id();
    return Ok();
  }

  // Before the reader starts, the id is a default-constructed thread id, which matches no running
  // thread.
  bool OnReaderThread() const { return std::this_thread::get_id() == reader_id_.load(); }

  // Blocks until the reader delivers the answer with the same id, the connection ends, the
  // caller's context ends, or timeout plus options_.grace passes.
  Result<json::Value> Call(const Context& ctx, const std::string& guid, std::string_view method,
                           json::Value params, milliseconds timeout) {
    const std::string what = fmt::format("playwright: {}", method);
    // Only the reader thread completes calls, so waiting on it here would never wake.
    if (OnReaderThread()) {
      return Err(fmt::format(
          "{}: a blocking call from an event listener would stall the event thread; hand the "
          "work to another thread or use the asynchronous form",
          what));
    }
    if (auto e = ctx.Err()) return Err(Wrap(*e, what));
    // For example, a timeout of 0 becomes 30000ms sent to the driver, and the local wait then
    // allows 30000ms plus grace.
    if (timeout <= milliseconds::zero()) timeout = kDefaultTimeout;
    auto p = std::make_shared<Pending>();
    uint64_t id = 0;
    {
      MutexLock lock(mu_);
      // The check and the insertion share one hold of mu_, and EndWith swaps pending_ out under
      // the same lock, so either this call is failed by the end or it fails here.
      if (ended_) return Err(*ended_);
      // Ids start at 1 and only grow, so a late answer to an abandoned id cannot match a newer
      // call.
      id = ++next_id_;
      pending_[id] = p;
    }
    if (Status s = Send(id, guid, method, params, timeout); !s) {
      UniqueMutexLock lock(mu_);
      pending_.erase(id);
      // A driver that quit before reading says why in the end the reader
      // records, which is worth a short wait.
      if (Is(s.error(), kErrDriverEnded)) {
        // Waits up to 2000ms, longer than the 1000ms LastErrorLines waits, so the reader can
        // record an end that carries the driver's error lines.
        cv_.wait_for(lock, 2 * kErrorStreamWait,
                     [&]() QV_REQUIRES(mu_) { return ended_.has_value(); });
        if (ended_) return Err(*ended_);
      }
      return Err(s.error());
    }
    // The grace lets the driver report its own timeout, with its error text, before the local wait
    // gives up.
    const milliseconds bound = timeout + options_.grace;
    auto [wait_ctx, cancel] = Context::WithTimeout(ctx, bound);
    UniqueMutexLock lock(mu_);
    // Wakes on the answer, on EndWith (which sets done for blocking calls), or when wait_ctx ends
    // through the caller or the bound.
    wait_ctx.WaitOn(cv_, lock, [&]() QV_REQUIRES(mu_) { return p->done; });
    cancel();
    // done is checked again under the lock because an answer can land just as the wait times out;
    // the answer then wins.
    if (p->done) return std::move(*p->result);
    // Erased before SendAbort, so a late answer finds no entry in HandleAnswer and is dropped.
    pending_.erase(id);
    lock.unlock();
    // Tell the driver to stop working on it; its late answer is dropped.
    SendAbort(id, ctx.Done() ? "the caller gave up" : "no answer in time");
    // The caller's own cancellation or deadline is reported as such; only otherwise is it this
    // call's timeout.
    if (auto e = ctx.Err()) return Err(Wrap(*e, what));
    return Err(Error::WithCause(
        fmt::format("{}: no answer from the driver within {}ms", what, bound.count()),
        Error(kErrTimeout)));
  }

  // Never waits for the answer. The callback runs at most once, called by whichever path first
  // removes the id from pending_ under mu_.
  void CallAsync(const std::string& guid, std::string_view method, json::Value params,
                 milliseconds timeout, Object::Callback done) {
    if (timeout <= milliseconds::zero()) timeout = kDefaultTimeout;
    auto p = std::make_shared<Pending>();
    // A null callback becomes a no-op, so every later path can call it and EndWith and
    // HandleAnswer treat the call as asynchronous.
    p->callback = done ? std::move(done) : [](Result<json::Value>) {};
    uint64_t id = 0;
    {
      UniqueMutexLock lock(mu_);
      if (ended_) {
        Error e = *ended_;
        // The callback runs outside mu_ because it may call back into the Core.
        lock.unlock();
        p->callback(Err(std::move(e)));
        return;
      }
      id = ++next_id_;
      pending_[id] = p;
    }
    // No local timer is set: only the driver's answer, its own timeout error or the end of the
    // connection completes an asynchronous call.
    if (Status s = Send(id, guid, method, params, timeout); !s) {
      {
        MutexLock lock(mu_);
        if (pending_.erase(id) == 0) return;  // already failed by the end
      }
      p->callback(Err(s.error()));
    }
  }

  // Ends the connection first, so pending calls fail and objects are marked gone before the driver
  // is asked to quit.
  void Close() {
    EndWith(Error::WithCause("playwright: connection closed", Error(kErrDriverEnded)));
    {
      MutexLock lock(write_mu_);
      CloseFd(stdin_fd_);  // the driver ends when its input ends
    }
    // On the reader thread it returns without waiting, because that thread reaps the driver itself
    // once its loop ends.
    if (OnReaderThread()) return;
    {
      UniqueMutexLock lock(mu_);
      // Waits up to close_wait for Reap. If the driver is still there, kill_now_ tells Reap to
      // stop waiting, and the wake eventfd ends a reader blocked in poll.
      cv_.wait_for(lock, options_.close_wait, [&]() QV_REQUIRES(mu_) { return reaped_; });
      if (!reaped_) {
        kill_now_ = true;
        lock.unlock();
        KillGroup(pid_, SIGKILL);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
      }
    }
    // join_mu_ keeps two closing threads from joining the same std::thread.
    MutexLock join_lock(join_mu_);
    if (reader_.joinable()) reader_.join();
  }

  std::optional<Error> Ended() const {
    MutexLock lock(mu_);
    return ended_;
  }
  pid_t pid() const { return pid_; }
  std::optional<int> ExitStatus() const {
    MutexLock lock(mu_);
    return exit_status_;
  }

  // Drops `guid` and what was created under it from the registry, without
  // marking them gone: the driver still holds them, and a handle kept by a
  // caller still works.
  void Forget(const std::string& guid) {
    // Released after the lock: an object's end may run code of its own.
    std::vector<std::shared_ptr<Object>> dropped = TakeSubtree(guid);
  }

  // Returns null for unknown guids and for objects removed by dispose or Forget.
  std::shared_ptr<Object> Find(std::string_view guid) const {
    MutexLock lock(mu_);
    auto it = nodes_.find(std::string(guid));
    return it == nodes_.end() ? nullptr : it->second.object;
  }
  // The count includes the root.
  size_t ObjectCount() const {
    MutexLock lock(mu_);
    return nodes_.size();
  }

 private:
  // One call waiting for its answer. `done` and `result` are read and
  // written under the Core's mu_ (the analysis cannot name a lock of the
  // enclosing object here).
  struct Pending {
    bool done = false;
    std::optional<Result<json::Value>> result;
    Object::Callback callback;  // set for asynchronous calls
  };
  // One registry entry: the parent and children guids form the tree that TakeSubtree walks, and
  // `object` holds the object's owning pointer.
  struct Node {
    std::shared_ptr<Object> object;
    std::string parent;
    std::set<std::string> children;
  };

  // Builds one request holding id, guid, method, params and metadata, and writes it as a single
  // frame.
  Status Send(uint64_t id, const std::string& guid, std::string_view method,
              const json::Value& params, milliseconds timeout) {
    json::Writer w;
    w.BeginObject();
    w.Key("id").Uint(id);
    w.Key("guid").String(guid);
    w.Key("method").String(method);
    w.Key("params");
    // Anything but an object, null included, is sent as {}.
    if (params.is_object()) {
      w.Write(params);
    } else {
      w.BeginObject().EndObject();
    }
    // The driver refuses (older ones crashed on) a message without metadata,
    // and a call without a timeout may wait forever.
    w.Key("metadata").BeginObject().Key("timeout").Int(timeout.count()).EndObject();
    w.EndObject();
    return WriteFrame(w.str());
  }

  // The abort is addressed to the root guid and carries the id of the abandoned call.
  void SendAbort(uint64_t id, std::string_view reason) {
    json::Writer w;
    w.BeginObject();
    w.Key("guid").String("");
    w.Key("method").String("__abort__");
    w.Key("params").BeginObject().Key("id").Uint(id).Key("reason").String(reason).EndObject();
    w.Key("metadata").BeginObject().EndObject();
    w.EndObject();
    // A connection that cannot take the abort is ending anyway: the call
    // fails through the connection's end instead.
    IgnoreError(WriteFrame(w.str()));
  }

  // Encodes outside the lock; write_mu_ keeps frames from interleaving, since one frame may need
  // several write calls.
  Status WriteFrame(std::string_view payload) {
    const std::string frame = EncodeFrame(payload);
    MutexLock lock(write_mu_);
    // A negative stdin_fd_ means Close or Reap already closed it, and the recorded end, if any,
    // explains why. mu_ is taken inside write_mu_ here, and nothing in this file takes write_mu_
    // while holding mu_.
    if (stdin_fd_ < 0) {
      MutexLock l(mu_);
      return Err(ended_ ? *ended_ : Error(kErrDriverEnded));
    }
    size_t off = 0;
    while (off < frame.size()) {
      const ssize_t k = ::write(stdin_fd_, frame.data() + off, frame.size() - off);
      if (k < 0) {
        // StartCore ignores SIGPIPE, so a closed pipe shows up here as EPIPE instead of ending the
        // process.
        if (errno == EINTR || errno == EAGAIN) continue;
        return Err(Error::WithCause(
            fmt::format("playwright: the driver ended (write: {})", std::strerror(errno)),
            Error(kErrDriverEnded)));
      }
      off += static_cast<size_t>(k);
    }
    return Ok();
  }

  // Reader thread body: read a 4-byte length, then that many bytes, parse and dispatch, until the
  // stream ends, fails, is stopped or sends an oversized frame.
  void ReadLoop() {
    std::string reason;
    bool kill_at_once = false;
    for (;;) {
      unsigned char header[4];
      int err = 0;
      ReadStatus st = ReadFull(stdout_fd_, wake_fd_, reinterpret_cast<char*>(header), 4, &err);
      if (st != ReadStatus::kOk) {
        reason = st == ReadStatus::kEof     ? "end of its output"
                 : st == ReadStatus::kError ? fmt::format("read: {}", std::strerror(err))
                                            : "stopped";
        // A clean EOF lets the driver exit by itself within close_wait; an error, a stop or an
        // oversized frame gets it killed at once.
        kill_at_once = st != ReadStatus::kEof;
        break;
      }
      const uint32_t n = DecodeFrameLength(header);
      // The length is checked before allocating, so a corrupt header cannot make this allocate up
      // to 4 GiB.
      if (n > kMaxFrameBytes) {
        reason = fmt::format("a message of {} bytes, more than the limit", n);
        kill_at_once = true;
        break;
      }
      std::string payload(n, '\0');
      st = ReadFull(stdout_fd_, wake_fd_, payload.data(), n, &err);
      if (st != ReadStatus::kOk) {
        reason = st == ReadStatus::kEof     ? "end of its output inside a message"
                 : st == ReadStatus::kError ? fmt::format("read: {}", std::strerror(err))
                                            : "stopped";
        kill_at_once = st != ReadStatus::kEof;
        break;
      }
      Result<json::Value> msg = json::Parse(payload);
      // An unparsable message is logged and skipped; its frame length was already consumed, so the
      // stream stays in step.
      if (!msg || !msg->is_object()) {
        LogWarn("playwright: unreadable message from the driver",
                {{"err", msg ? std::string("not an object") : msg.error().message()}});
        continue;
      }
      Dispatch(*msg);
    }
    std::string text = fmt::format("playwright: the driver ended ({})", reason);
    // Error lines are added only after a clean EOF and only if nothing ended the connection
    // earlier, since EndWith keeps the first error anyway.
    if (!kill_at_once && !Ended()) {
      // A driver that quits by itself says why only on its error stream.
      if (std::string why = LastErrorLines(); !why.empty()) text += ": " + why;
    }
    // EndWith runs before Reap, so waiting calls fail at once rather than after the driver is
    // reaped.
    EndWith(Error::WithCause(std::move(text), Error(kErrDriverEnded)));
    Reap(kill_at_once);
  }

  // Passes the driver's error stream on to ours and keeps its last lines
  // for the error of a driver that ends.
  void ReadErrors() {
    // Holds the bytes after the last newline until the rest of that line arrives.
    std::string partial;
    for (;;) {
      pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {err_stop_fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A poll error or a stop request ends the loop; data that is ready alongside a stop is not
      // read.
      if (r < 0 || fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      char buf[4096];
      const ssize_t k = ::read(stderr_fd_, buf, sizeof buf);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) break;
      // Bytes are copied to fd 2 as they arrive, before line splitting, so partial lines appear at
      // once.
      WriteAll(2, std::string_view(buf, static_cast<size_t>(k)));
      partial.append(buf, static_cast<size_t>(k));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        KeepErrorLine(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      // For example, 500 bytes with no newline keep only the first 300; later bytes append and are
      // cut again until a newline ends the line.
      if (partial.size() > kErrorLineMax) partial.erase(kErrorLineMax);
    }
    // A last line without a newline is still kept when the stream closes.
    if (!partial.empty()) KeepErrorLine(partial);
    MutexLock lock(err_mu_);
    // err_closed_ is what LastErrorLines waits for.
    err_closed_ = true;
    err_cv_.notify_all();
  }

  // Blank lines are skipped so they do not push real messages out.
  void KeepErrorLine(std::string_view line) {
    line = TrimSpace(line);
    if (line.empty()) return;
    if (line.size() > kErrorLineMax) line = line.substr(0, kErrorLineMax);
    MutexLock lock(err_mu_);
    err_lines_.emplace_back(line);
    // With three lines held, a fourth drops the oldest: lines a, b, c, d leave b, c, d.
    if (err_lines_.size() > kErrorLinesKept) err_lines_.erase(err_lines_.begin());
  }

  // The driver's last error lines, joined by blanks, once its error stream
  // has ended (or after a short wait: a process it started may hold the
  // stream open).
  std::string LastErrorLines() {
    UniqueMutexLock lock(err_mu_);
    // Whatever lines are held when the wait ends are returned, whether or not the stream has
    // closed.
    err_cv_.wait_for(lock, kErrorStreamWait, [&]() QV_REQUIRES(err_mu_) { return err_closed_; });
    std::string out;
    for (const std::string& l : err_lines_) {
      if (!out.empty()) out += ' ';
      out += l;
    }
    return out;
  }

  // Runs once on the reader thread after its loop. It closes the driver's input, then polls
  // waitpid every 10ms until the driver exits, close_wait passes, Close sets kill_now_, or
  // kill_at_once asks for SIGKILL straight away.
  void Reap(bool kill_at_once) {
    {
      MutexLock lock(write_mu_);
      // Closing stdin asks the driver to quit, and any later WriteFrame fails at once.
      CloseFd(stdin_fd_);
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.close_wait;
    int status = 0;
    bool done = false;
    while (!done) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        done = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;  // not our child any more
      bool kill_now = kill_at_once || std::chrono::steady_clock::now() >= deadline;
      {
        MutexLock lock(mu_);
        kill_now = kill_now || kill_now_;
      }
      if (kill_now) {
        KillGroup(pid_, SIGKILL);
        // After SIGKILL a blocking WaitPid collects the status; if it fails, exit_status_ stays
        // empty.
        if (Result<int> w = WaitPid(pid_); w) {
          status = *w;
          done = true;
        }
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    MutexLock lock(mu_);
    if (done) exit_status_ = status;
    // reaped_ is set even without a status, so Close's wait ends.
    reaped_ = true;
    cv_.notify_all();
  }

  // Fails every pending call with `err` (the first end wins) and marks every
  // object gone, so waiters on object state wake.
  void EndWith(Error err) {
    std::map<uint64_t, std::shared_ptr<Pending>> pending;
    std::vector<std::shared_ptr<Object>> objects;
    {
      MutexLock lock(mu_);
      // Only the first error is kept; later calls still drain pending_ and mark objects again,
      // which MarkGone turns into a no-op.
      if (!ended_) ended_ = std::move(err);
      pending.swap(pending_);
      for (auto& p : pending) {
        // Blocking calls are completed under mu_, matching how Call reads done; asynchronous
        // callbacks run below, outside the lock.
        if (!p.second->callback) {
          p.second->result = Err(*ended_);
          p.second->done = true;
        }
      }
      for (auto& [guid, node] : nodes_) objects.push_back(node.object);
      cv_.notify_all();
    }
    for (auto& [id, p] : pending) {
      // Ended() returns the stored first error, which is not necessarily `err`.
      if (p->callback) p->callback(Err(*Ended()));
    }
    // Objects stay in the registry; only dispose or Forget remove them.
    for (auto& o : objects) MarkGone(*o);
  }

  // gone_ flips once under the object's own lock, so OnGone runs at most once per object even when
  // a dispose and the end race.
  static void MarkGone(Object& o) {
    {
      MutexLock lock(o.gone_mu_);
      if (o.gone_) return;
      o.gone_ = true;
    }
    o.OnGone();
  }

  // A message with a numeric id is an answer; any other message is an event or lifecycle message
  // for the object with that guid.
  void Dispatch(const json::Value& msg) {
    if (const json::Value* id = Member(msg, "id"); id != nullptr && id->is_number()) {
      HandleAnswer(static_cast<uint64_t>(id->number()), msg);
      return;
    }
    const std::string guid = MemberString(msg, "guid");
    const std::string method = MemberString(msg, "method");
    static const json::Value kEmpty = json::Object{};
    const json::Value* params = Member(msg, "params");
    // Missing or non-object params become {}, so every handler gets an object.
    if (params == nullptr || !params->is_object()) params = &kEmpty;
    if (method == "__create__") {
      HandleCreate(guid, *params);
    } else if (method == "__adopt__") {
      HandleAdopt(guid, MemberString(*params, "guid"));
    } else if (method == "__dispose__") {
      HandleDispose(guid);
    } else if (std::shared_ptr<Object> o = Find(guid)) {
      // OnEvent runs on the reader thread, so a listener that makes a blocking Call gets the error
      // from Call instead of an answer.
      o->OnEvent(method, *params);
    }
  }

  void HandleAnswer(uint64_t id, const json::Value& msg) {
    UniqueMutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // given up on, or aborted
    std::shared_ptr<Pending> p = it->second;
    pending_.erase(it);
    // The lock is dropped while the answer is converted and while the callback runs.
    lock.unlock();

    Result<json::Value> result = json::Value(json::Object{});
    const json::Value* error = Member(msg, "error");
    const json::Value* res = Member(msg, "result");
    // An error counts only when there is no result. The names TimeoutError and TargetClosedError
    // map to kErrTimeout and kErrTargetClosed; any other name gives a plain error.
    if (error != nullptr && res == nullptr) {
      std::string name;
      std::string text = FormatErrorAnswer(error, Member(msg, "log"), &name);
      if (name == "TimeoutError") {
        result = Err(Error::WithCause(std::move(text), Error(kErrTimeout)));
      } else if (name == "TargetClosedError") {
        result = Err(Error::WithCause(std::move(text), Error(kErrTargetClosed)));
      } else {
        result = Err(std::move(text));
      }
    } else if (res != nullptr && res->is_object()) {
      result = *res;
    }
    if (p->callback) {
      p->callback(std::move(result));
      return;
    }
    // Blocking callers read result and done under mu_, so they are set under it.
    lock.lock();
    p->result = std::move(result);
    p->done = true;
    cv_.notify_all();
  }

  // `parent` is the guid the create message was addressed to; the type and the initializer go to
  // Factory::New unchanged, with a missing initializer sent as {}.
  void HandleCreate(const std::string& parent, const json::Value& params) {
    const std::string type = MemberString(params, "type");
    const std::string guid = MemberString(params, "guid");
    const json::Value* init = Member(params, "initializer");
    std::shared_ptr<Object> o =
        Factory::New(weak_from_this(), type, guid, init != nullptr ? *init : json::Object{});
    // The typed object resolves its references before it is registered, so
    // no other thread can see it half built.
    if (parent != guid) o->created_under_ = Find(parent);
    o->OnCreated();
    MutexLock lock(mu_);
    // A guid equal to its parent is not listed as its own child.
    if (auto it = nodes_.find(parent); it != nodes_.end() && parent != guid) {
      it->second.children.insert(guid);
    }
    // A repeated guid replaces the old entry, whose object is released without being marked gone.
    nodes_[guid] = Node{o, parent, {}};
  }

  // Unknown guids on either side make the adopt a no-op.
  void HandleAdopt(const std::string& new_parent, const std::string& child) {
    MutexLock lock(mu_);
    auto c = nodes_.find(child);
    auto np = nodes_.find(new_parent);
    if (c == nodes_.end() || np == nodes_.end()) return;
    // If the old parent is no longer registered, only the new link is made.
    if (auto op = nodes_.find(c->second.parent); op != nodes_.end()) {
      op->second.children.erase(child);
    }
    c->second.parent = new_parent;
    np->second.children.insert(child);
  }

  void HandleDispose(const std::string& guid) {
    // Objects are marked gone after TakeSubtree has released mu_, since OnGone may run object
    // code.
    for (auto& o : TakeSubtree(guid)) MarkGone(*o);
  }

  // Removes `guid` and everything created under it from the registry, and
  // returns them.
  std::vector<std::shared_ptr<Object>> TakeSubtree(const std::string& guid) {
    std::vector<std::shared_ptr<Object>> taken;
    MutexLock lock(mu_);
    auto it = nodes_.find(guid);
    // The empty guid is the root and is never taken.
    if (it == nodes_.end() || guid.empty()) return taken;
    if (auto p = nodes_.find(it->second.parent); p != nodes_.end()) {
      p->second.children.erase(guid);
    }
    // A depth-first walk with an explicit stack, so deep trees do not recurse.
    std::vector<std::string> todo{guid};
    while (!todo.empty()) {
      std::string g = std::move(todo.back());
      todo.pop_back();
      auto n = nodes_.find(g);
      // A listed child that was already removed is skipped.
      if (n == nodes_.end()) continue;
      for (const std::string& c : n->second.children) todo.push_back(c);
      taken.push_back(std::move(n->second.object));
      nodes_.erase(n);
    }
    return taken;
  }

  const ConnectionOptions options_;
  const pid_t pid_;
  // Separate from mu_, so Close can wait to join the reader while the reader still takes mu_.
  Mutex join_mu_;
  std::thread reader_ QV_GUARDED_BY(join_mu_);
  // Atomic because OnReaderThread reads it from any thread while StartReader and the reader thread
  // store it.
  std::atomic<std::thread::id> reader_id_;

  Mutex write_mu_;  // guards stdin_fd_ and the writes on it
  int stdin_fd_ QV_GUARDED_BY(write_mu_);
  int stdout_fd_;  // read only by the reader thread
  // Eventfd that Close writes to end the reader's poll.
  int wake_fd_;

  std::thread err_reader_;
  int stderr_fd_;    // read only by err_reader_
  int err_stop_fd_;  // readable once err_reader_ is to stop
  Mutex err_mu_;
  std::condition_variable_any err_cv_;
  std::vector<std::string> err_lines_ QV_GUARDED_BY(err_mu_);  // the last few, newest last
  bool err_closed_ QV_GUARDED_BY(err_mu_) = false;

  // Guards pending calls, the registry and the end state. cv_ wakes blocking calls, Close's wait
  // for the reap, and Call's wait for the end.
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_id_ QV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_ QV_GUARDED_BY(mu_);
  std::unordered_map<std::string, Node> nodes_ QV_GUARDED_BY(mu_);
  std::optional<Error> ended_ QV_GUARDED_BY(mu_);
  // Set by Close so that Reap kills instead of waiting.
  bool kill_now_ QV_GUARDED_BY(mu_) = false;
  bool reaped_ QV_GUARDED_BY(mu_) = false;
  std::optional<int> exit_status_ QV_GUARDED_BY(mu_);
};

// Spawns the driver with all three stdio streams piped, creates two eventfds, builds the Core and
// starts its threads; on failure the eventfds are closed or the child is killed and reaped.
Result<std::shared_ptr<Core>> StartCore(ConnectionOptions options) {
  if (options.argv.empty()) return Err("playwright: start driver: empty command line");
  // Otherwise a write to a driver that has died would raise SIGPIPE and end this process.
  IgnoreSigpipe();
  SpawnOptions so;
  so.argv = options.argv;
  so.env = options.env;
  so.stdin_mode = SpawnOptions::Stdio::kPipe;
  so.stdout_mode = SpawnOptions::Stdio::kPipe;
  so.stderr_mode = SpawnOptions::Stdio::kPipe;
  so.parent_death_signal = options.parent_death_signal;
  // CLOEXEC keeps the eventfds out of the driver.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  int err_stop = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0 || err_stop < 0) {
    const int e = errno;
    CloseFd(wake);
    CloseFd(err_stop);
    return Err(fmt::format("playwright: start driver: eventfd: {}", std::strerror(e)));
  }
  Result<Child> child = Spawn(so);
  if (!child) {
    CloseFd(wake);
    CloseFd(err_stop);
    return Err(Wrap(child.error(), "playwright: start driver"));
  }
  // The Core takes the child's fds; from here its destructor closes them.
  auto core = std::make_shared<Core>(std::move(options), *child, wake, err_stop);
  if (Status st = core->StartReader(); !st) {
    // No reader: the driver is ended and reaped here.
    KillGroup(child->pid, SIGKILL);
    IgnoreError(WaitPid(child->pid));
    return Err(Wrap(st.error(), "playwright: start driver"));
  }
  return core;
}

}  // namespace internal

// ---- Object ----------------------------------------------------------------

Object::Object(std::weak_ptr<internal::Core> core, std::string type, std::string guid,
               json::Value initializer)
    : core_(std::move(core)),
      type_(std::move(type)),
      guid_(std::move(guid)),
      initializer_(std::move(initializer)) {}

// True once MarkGone has run, through a dispose or the end of the connection.
bool Object::disposed() const {
  MutexLock lock(gone_mu_);
  return gone_;
}

Result<json::Value> Object::Call(const Context& ctx, std::string_view method, json::Value params,
                                 milliseconds timeout) {
  // The Core is locked only for the call, so an object never keeps a closed connection alive.
  std::shared_ptr<internal::Core> core = core_.lock();
  if (!core) return Err(Error::WithCause("playwright: connection closed", Error(kErrDriverEnded)));
  return core->Call(ctx, guid_, method, std::move(params), timeout);
}

void Object::CallAsync(std::string_view method, json::Value params, milliseconds timeout,
                       Callback done) {
  std::shared_ptr<internal::Core> core = core_.lock();
  if (!core) {
    if (done) done(Err(Error::WithCause("playwright: connection closed", Error(kErrDriverEnded))));
    return;
  }
  core->CallAsync(guid_, method, std::move(params), timeout, std::move(done));
}

// Turns a {"guid": ...} reference from the driver into the registered object; returns null for any
// other value, an empty or unknown guid, or a destroyed Core.
std::shared_ptr<Object> Object::Resolve(const json::Value* ref) const {
  if (ref == nullptr || !ref->is_object()) return nullptr;
  const std::string guid = internal::MemberString(*ref, "guid");
  if (guid.empty()) return nullptr;
  std::shared_ptr<internal::Core> core = core_.lock();
  return core ? core->Find(guid) : nullptr;
}

const json::Value* Object::Init(std::string_view name) const {
  return internal::Member(initializer_, name);
}

std::string Object::InitString(std::string_view name) const {
  return internal::MemberString(initializer_, name);
}

// Drops every initializer member not named in `keep`: keep {"url"} on {"url", "name"} leaves only
// url.
void Object::KeepInitMembers(std::initializer_list<std::string_view> keep) {
  if (!initializer_.is_object()) return;
  json::Object& members = initializer_.as_object();
  std::erase_if(members, [&](const auto& m) {
    return std::find(keep.begin(), keep.end(), std::string_view(m.first)) == keep.end();
  });
}

void Object::ForgetObject(const std::string& guid) const {
  if (std::shared_ptr<internal::Core> core = core_.lock()) core->Forget(guid);
}

bool Object::OnEventThread() const {
  std::shared_ptr<internal::Core> core = core_.lock();
  return core && core->OnReaderThread();
}

// A destroyed Core counts as ended, with the closed-connection error.
std::optional<Error> Object::ConnectionEnded() const {
  std::shared_ptr<internal::Core> core = core_.lock();
  if (!core) return Error::WithCause("playwright: connection closed", Error(kErrDriverEnded));
  return core->Ended();
}

// ---- Connection ------------------------------------------------------------

Result<std::shared_ptr<Connection>> Connection::Start(ConnectionOptions options) {
  Result<std::shared_ptr<internal::Core>> core = internal::StartCore(std::move(options));
  if (!core) return Err(core.error());
  return std::shared_ptr<Connection>(new Connection(std::move(*core)));
}

// Runs `node <dir>/cli.js run-driver`, replacing any argv already in options.
Result<std::shared_ptr<Connection>> Connection::StartDriver(const std::string& driver_dir,
                                                            ConnectionOptions options) {
  Result<std::string> node = FindNode(driver_dir);
  if (!node) return Err(Wrap(node.error(), "playwright: start driver"));
  options.argv = {*node, driver_dir + "/cli.js", "run-driver"};
  return Start(std::move(options));
}

// The Core is closed here even though objects may still hold weak pointers to it.
Connection::~Connection() { core_->Close(); }

Result<std::shared_ptr<Playwright>> Connection::Initialize(const Context& ctx,
                                                           milliseconds timeout) {
  // Messages are handled in order on one thread, so a create sent before this answer is already
  // registered when FindAs looks up the named guid.
  Result<json::Value> r =
      core_->Call(ctx, "", "initialize", json::Object{{"sdkLanguage", "javascript"}}, timeout);
  if (!r) return Err(r.error());
  const json::Value* ref = internal::Member(*r, "playwright");
  std::shared_ptr<Playwright> pw =
      ref != nullptr ? FindAs<Playwright>(internal::MemberString(*ref, "guid")) : nullptr;
  if (!pw) return Err("playwright: initialize: the driver named no Playwright object");
  return pw;
}

Result<json::Value> Connection::Call(const Context& ctx, const std::string& guid,
                                     std::string_view method, json::Value params,
                                     milliseconds timeout) {
  return core_->Call(ctx, guid, method, std::move(params), timeout);
}

void Connection::Close() { core_->Close(); }
std::optional<Error> Connection::Ended() const { return core_->Ended(); }
pid_t Connection::pid() const { return core_->pid(); }
std::optional<int> Connection::ExitStatus() const { return core_->ExitStatus(); }
bool Connection::OnEventThread() const { return core_->OnReaderThread(); }
std::shared_ptr<Object> Connection::Find(std::string_view guid) const { return core_->Find(guid); }
size_t Connection::ObjectCount() const { return core_->ObjectCount(); }

}  // namespace qv::playwright
