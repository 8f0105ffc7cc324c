// A small HTTP/1.1 server on a loopback address for the browser tests: the
// test registers what each path answers (HTML, JSON, a redirect, a slow or
// streamed or custom answer) and afterwards reads which requests arrived.
//
// Each server listens on one loopback address (127.0.0.1 by default, or
// 127.0.0.2 for a second site) and an ephemeral port. One thread accepts,
// one thread serves each connection (keep-alive is honoured). Routes may be
// registered and requests read from any thread while the server runs.
#ifndef QV_TESTING_PAGESERVER_PAGE_SERVER_H_
#define QV_TESTING_PAGESERVER_PAGE_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/mutex.h"

namespace qv::pageserver {

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;                          // path and query as sent ("/a?b=1")
  std::string path;                            // without the query
  std::string host;                            // the Host header
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// What a route answers.
struct Reply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  // Sent as given; without a Cache-Control among them the answer is sent
  // with "no-store".
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (the wait ends early when the server
  // stops).
  std::chrono::milliseconds delay{0};
  // When not empty, the answer is streamed in chunks (Transfer-Encoding:
  // chunked): the head and `body` (when not empty) go at once, then each of
  // these after its own wait, counted from the chunk before.
  struct Chunk {
    std::chrono::milliseconds after{0};
    std::string data;
  };
  std::vector<Chunk> chunks;
};

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  // Listens on `address` (a loopback IPv4 address) and an ephemeral port.
  static Result<std::unique_ptr<Server>> Start(std::string address = "127.0.0.1");
  // Stops (see Stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection and waits for the threads.
  void Stop();

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://<host>:<port><path>"; `host` defaults to the listening address
  // (pass "localhost" for a third host name of the same server).
  std::string Url(std::string_view path, std::string_view host = "") const;

  // Routes for an exact path (the query is not part of the match). A path
  // without a route answers 404.
  void Handle(const std::string& path, Handler handler);
  void Html(const std::string& path, std::string body, int status = 200);
  void Json(const std::string& path, std::string body, int status = 200);
  // A script (text/javascript), as pages and workers load them.
  void Script(const std::string& path, std::string body);
  void Redirect(const std::string& path, std::string location, int status = 302);
  // An HTML answer that arrives after `delay`.
  void Slow(const std::string& path, std::string body, std::chrono::milliseconds delay);

  // Every request so far, in arrival order.
  std::vector<Request> Requests() const;
  // The requests for `path` so far.
  std::vector<Request> RequestsFor(std::string_view path) const;
  // Waits until a request for `path` has arrived; false after `timeout`.
  bool WaitForRequest(std::string_view path, std::chrono::milliseconds timeout) const;
  // Waits until the requests so far, in arrival order, make `hold` true;
  // false after `timeout`. Woken by each request as it arrives.
  bool WaitForRequests(const std::function<bool(const std::vector<Request>&)>& hold,
                       std::chrono::milliseconds timeout) const;
  // Waits until some request makes `matches` true; false after `timeout`.
  bool WaitForRequestWhere(const std::function<bool(const Request&)>& matches,
                           std::chrono::milliseconds timeout) const;

 private:
  Server() = default;
  void AcceptLoop();
  void Serve(int fd);
  Reply Dispatch(const Request& req);

  std::string address_;
  int port_ = 0;
  int listen_fd_ = -1;

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::map<std::string, Handler, std::less<>> routes_ QV_GUARDED_BY(mu_);
  std::vector<Request> requests_ QV_GUARDED_BY(mu_);
  std::vector<int> conn_fds_ QV_GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_ QV_GUARDED_BY(mu_);
  std::thread accept_thread_;
};

// A loopback port that nothing listens on (bound once, then released), for
// an address that refuses connections.
int ClosedPort();

}  // namespace qv::pageserver

#endif  // QV_TESTING_PAGESERVER_PAGE_SERVER_H_
