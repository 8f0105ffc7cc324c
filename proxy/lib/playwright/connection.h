// A connection to the browser-automation driver (`cli.js run-driver` of the
// pinned playwright-core) and the objects it announces.
//
// The driver speaks length-prefixed JSON over its standard input and output.
// A Connection starts it, writes calls ({id, guid, method, params, metadata})
// and runs one reader thread that matches answers to calls, keeps the object
// registry (__create__, __adopt__, __dispose__) and delivers events to the
// objects in the order they arrive.
//
// Threads: every public function may be called from any thread, except that
// a blocking call must never be made from the reader thread (the thread that
// runs event listeners): it would wait for an answer that only that thread
// can read. Such a call fails at once instead of deadlocking. A listener that
// needs the driver either uses the *Async form of the call (its callback runs
// on the reader thread when the answer arrives) or hands the work to another
// thread, for instance a TaskRunner (task_runner.h).
//
// Every call carries a timeout, sent to the driver as metadata.timeout; this
// side waits at most that long plus a grace period, and never past the end of
// the call's Context. When the driver ends, every pending call fails at once
// with an error for which Is(err, kErrDriverEnded) holds, and so does every
// later call.
#ifndef QV_LIB_PLAYWRIGHT_CONNECTION_H_
#define QV_LIB_PLAYWRIGHT_CONNECTION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"

namespace qv::playwright {

using std::chrono::milliseconds;

// The driver process has ended or the connection was closed.
inline const Sentinel kErrDriverEnded{"playwright: driver ended"};
// The driver reported a timeout ("Timeout 500ms exceeded."), or it did not
// answer within the call's timeout and grace.
inline const Sentinel kErrTimeout{"playwright: timeout"};
// The page, context or browser the call was made on has been closed.
inline const Sentinel kErrTargetClosed{"playwright: target closed"};

namespace internal {
class Core;
struct Factory;
}  // namespace internal

class Playwright;

// A list of listeners for one event. Add() returns an id for Remove().
// Listeners run on the reader thread, one after another, and must return
// promptly. Thread-safe.
template <typename... Args>
class Listeners {
 public:
  using Fn = std::function<void(const Args&...)>;

  uint64_t Add(Fn fn) {
    MutexLock lock(mu_);
    const uint64_t id = ++next_id_;
    fns_.emplace_back(id, std::make_shared<Fn>(std::move(fn)));
    return id;
  }
  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    std::erase_if(fns_, [id](const auto& e) { return e.first == id; });
  }
  bool Empty() const {
    MutexLock lock(mu_);
    return fns_.empty();
  }
  // Drops every listener (an object that is gone sends no more events, and
  // dropping them frees what they captured).
  void Clear() {
    std::vector<std::pair<uint64_t, std::shared_ptr<Fn>>> old;
    MutexLock lock(mu_);
    old.swap(fns_);
  }
  // Calls every listener (outside the lock, so a listener may add or remove
  // listeners); returns whether there was any.
  bool Emit(const Args&... args) const {
    std::vector<std::shared_ptr<Fn>> fns;
    {
      MutexLock lock(mu_);
      for (const auto& e : fns_) fns.push_back(e.second);
    }
    for (const auto& fn : fns) (*fn)(args...);
    return !fns.empty();
  }

 private:
  mutable Mutex mu_;
  uint64_t next_id_ QV_GUARDED_BY(mu_) = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<Fn>>> fns_ QV_GUARDED_BY(mu_);
};

// One object of the driver (a browser, a page, a request ...). Objects are
// owned by the connection's registry and handed out as shared_ptr; a handle
// stays usable after the driver disposed the object or the connection ended,
// its calls then fail. The initializer is fixed at creation (a typed object
// may trim it to what it reads before it is registered); state the driver
// updates by events (a frame's URL, a page's viewport) lives in the typed
// subclasses behind their own locks.
class Object : public std::enable_shared_from_this<Object> {
 public:
  using Callback = std::function<void(Result<json::Value>)>;

  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The driver's identity of the object ("page@3f2c...").
  const std::string& guid() const { return guid_; }
  // Its protocol type ("Page", "Frame", ...).
  const std::string& type() const { return type_; }
  // The initializer of its __create__ message.
  const json::Value& initializer() const { return initializer_; }
  // Whether the driver disposed it (or the connection ended).
  bool disposed() const;
  // Why the connection ended, or nullopt while it is open.
  std::optional<Error> ConnectionEnded() const;

  // A call on this object: the answer's "result" (an object, empty when the
  // driver sent none) or the error; a `timeout` of zero or less means 30 s.
  Result<json::Value> Call(const Context& ctx, std::string_view method, json::Value params,
                           milliseconds timeout);
  // The same call without waiting: `done` runs on the reader thread with the
  // answer, or with the error on the thread that finds the call failed (the
  // caller's when it cannot be sent, the closing one when the connection
  // ends). The driver is told `timeout`; this side keeps no timer of its own
  // for it, but the end of the connection always runs `done`.
  void CallAsync(std::string_view method, json::Value params, milliseconds timeout,
                 Callback done = nullptr);

 protected:
  Object(std::weak_ptr<internal::Core> core, std::string type, std::string guid,
         json::Value initializer);

  // The registered object named by a {"guid": ...} reference, or null.
  std::shared_ptr<Object> Resolve(const json::Value* ref) const;
  template <typename T>
  std::shared_ptr<T> ResolveAs(const json::Value* ref) const {
    return std::dynamic_pointer_cast<T>(Resolve(ref));
  }
  // The initializer member `name` (null when missing).
  const json::Value* Init(std::string_view name) const;
  std::string InitString(std::string_view name) const;
  // Drops every initializer member but `keep`. Only from OnCreated, before
  // any other thread can read the initializer: the driver keeps a request
  // or a response for thousands of later ones, and what the object never
  // reads (headers, a posted body of megabytes) would be kept here as long.
  void KeepInitMembers(std::initializer_list<std::string_view> keep);
  // Drops the object `guid` (and those created under it) from the registry
  // while the driver still holds it: references to it resolve to null from
  // now on, and handles already taken keep working.
  void ForgetObject(const std::string& guid) const;
  // Whether the calling thread is the connection's reader thread.
  bool OnEventThread() const;
  // The object this one was created under (its parent in __create__).
  std::shared_ptr<Object> CreatedUnder() const { return created_under_.lock(); }

  // Runs on the reader thread right after the object is registered.
  virtual void OnCreated() {}
  // Runs on the reader thread for each event addressed to the object.
  virtual void OnEvent(std::string_view method, const json::Value& params) {}
  // Runs once when the object is disposed or the connection ended; wakes
  // whatever waits on the object's state.
  virtual void OnGone() {}

 private:
  friend class internal::Core;
  friend struct internal::Factory;

  std::weak_ptr<internal::Core> core_;
  std::string type_;
  std::string guid_;
  json::Value initializer_;
  std::weak_ptr<Object> created_under_;  // set before OnCreated, then fixed
  mutable Mutex gone_mu_;
  bool gone_ QV_GUARDED_BY(gone_mu_) = false;
};

// How to start the driver process.
struct ConnectionOptions {
  // The driver's command line, argv[0] a path ("node" resolved by Start()).
  std::vector<std::string> argv;
  // The driver's environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Signal for the driver when the thread calling Start() ends (0: none;
  // closing its input ends it anyway).
  int parent_death_signal = 0;
  // How long past a call's timeout this side still waits for the answer.
  milliseconds grace{5000};
  // How long Close() waits for the driver to exit before killing it.
  milliseconds close_wait{5000};
};

class Connection {
 public:
  // Starts the program of `options` with piped standard input and output,
  // and begins reading. Its standard error is passed on to ours; the last
  // lines of it end the error of a driver that quits by itself.
  static Result<std::shared_ptr<Connection>> Start(ConnectionOptions options);
  // Starts `node <driver_dir>/cli.js run-driver` with the Node FindNode()
  // picks for that driver.
  static Result<std::shared_ptr<Connection>> StartDriver(const std::string& driver_dir,
                                                         ConnectionOptions options = {});

  // Closes the connection (see Close()).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The protocol's first call: "initialize" with sdkLanguage "javascript";
  // the Playwright object the driver names in its answer.
  Result<std::shared_ptr<Playwright>> Initialize(const Context& ctx, milliseconds timeout);

  // A call on the object `guid` (see Object::Call).
  Result<json::Value> Call(const Context& ctx, const std::string& guid, std::string_view method,
                           json::Value params, milliseconds timeout);

  // Ends the connection: pending calls fail with "playwright: connection
  // closed", the driver's input is closed (which ends it), and after
  // `close_wait` it is killed; returns once it has been reaped. Idempotent;
  // from the reader thread it does not wait.
  void Close();

  // Why the connection ended, or nullopt while it is open.
  std::optional<Error> Ended() const;
  // The driver's process id (also its process group).
  pid_t pid() const;
  // The driver's wait status once it has been reaped.
  std::optional<int> ExitStatus() const;
  // Whether the calling thread is the reader thread.
  bool OnEventThread() const;

  // The registered object `guid`, or null.
  std::shared_ptr<Object> Find(std::string_view guid) const;
  template <typename T>
  std::shared_ptr<T> FindAs(std::string_view guid) const {
    return std::dynamic_pointer_cast<T>(Find(guid));
  }
  // How many objects the registry holds (the root included).
  size_t ObjectCount() const;

 private:
  explicit Connection(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::Core> core_;
};

}  // namespace qv::playwright

#endif  // QV_LIB_PLAYWRIGHT_CONNECTION_H_
