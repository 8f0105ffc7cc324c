// The loopback listener of the browser flow: it receives the browser's
// redirect at "/callback" and hands what came (a code and a state, or an
// error) to the waiting flow.
//
// Start() listens on 127.0.0.1 with a port the system picks and serves on
// threads of its own: one accepting, one per connection. Only the exact path
// "/callback" is answered (any method); every other path gets 404. The first
// result whose state matches is kept in a one-slot queue; later ones are dropped, so a handler
// never waits for the flow. Wait() may be called from one thread at a time;
// Shutdown() from any thread, more than once.
#ifndef QV_INTERNAL_AUTH_CALLBACK_SERVER_H_
#define QV_INTERNAL_AUTH_CALLBACK_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"

namespace qv::auth {

// What one callback request carried: a code and its state, or the error the
// authorization server redirected with (neither: an empty code and no error).
struct CallbackResult {
  std::string code;
  std::string state;
  std::optional<Error> err;
};

class CallbackServer {
 public:
  // How long a connection may take to send its request head.
  static constexpr std::chrono::seconds kReadHeaderTimeout{5};
  // How long Shutdown() waits for requests being answered.
  static constexpr std::chrono::seconds kShutdownGrace{2};

  // Listens and starts serving; the listen or thread failure otherwise.
  // With `expected_state`, a callback carrying another state (or none),
  // error callbacks included, is answered "Login failed", logged and
  // dropped: any local program can send one, and only the browser that
  // went through the sign-in knows the state.
  static Result<std::unique_ptr<CallbackServer>> Start(std::string expected_state = "");
  // Shuts down.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const { return port_; }

  // The first result, waiting for it; ctx's error when ctx ends first.
  Result<CallbackResult> Wait(const Context& ctx);

  // Fills the one-slot queue unless it is taken; never waits.
  void Offer(CallbackResult r);

  // Stops accepting, closes connections that have not sent a request yet,
  // waits up to kShutdownGrace for the others, then closes them too and
  // joins every thread.
  void Shutdown();

 private:
  struct Conn {
    int fd = -1;
    bool handling = false;  // past the request head
    bool done = false;
    std::thread thread;
  };

  CallbackServer() = default;
  void AcceptLoop();
  void Serve(Conn* conn);
  // Answers one request head; the reply bytes.
  std::string Handle(const std::string& method, const std::string& target);

  std::string expected_state_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  std::thread accept_thread_;

  Mutex mu_;
  std::condition_variable_any cv_;  // the slot, and connections ending
  std::optional<CallbackResult> slot_ QV_GUARDED_BY(mu_);
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  bool shut_down_ QV_GUARDED_BY(mu_) = false;
  std::list<Conn> conns_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::auth

#endif  // QV_INTERNAL_AUTH_CALLBACK_SERVER_H_
