// A stand-in for the cloud broker in tests: a WebSocket server on a
// loopback port that accepts the program's tunnel, records how it
// connected, and lets the test send frames to it and read its replies.
//
// One connection at a time is served (a new one replaces the old). Every
// method may be called from the test's thread while the server runs.
#ifndef QV_TESTING_FAKEBROKER_FAKE_BROKER_H_
#define QV_TESTING_FAKEBROKER_FAKE_BROKER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/error.h"

namespace qv::fakebroker {

// How one connection arrived.
struct Handshake {
  std::string target;         // path and query ("/proxy/connect?session_id=s")
  std::string authorization;  // the Authorization header
};

class Broker {
 public:
  // Listens on 127.0.0.1 and an ephemeral port.
  static Result<std::unique_ptr<Broker>> Start();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "ws://127.0.0.1:<port>/proxy/connect".
  std::string URL() const;
  int port() const { return port_; }

  // Answers the next handshakes with HTTP 401 instead of accepting them.
  void RefuseWith401(bool refuse);

  // Waits for the n-th accepted connection (1-based); false after `timeout`.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout);
  std::vector<Handshake> Handshakes() const;

  // Sends one text frame on the current connection.
  Status Send(const std::string& text);
  // The next text frame the program sent, within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Sends a close frame with `code` on the current connection.
  Status Close(int code, const std::string& reason);
  // Whether the program closed the current connection (a close frame or
  // end of stream), within `timeout`.
  bool WaitForClientClose(std::chrono::milliseconds timeout);

  void Stop();

 private:
  struct Impl;
  Broker() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qv::fakebroker

#endif  // QV_TESTING_FAKEBROKER_FAKE_BROKER_H_
