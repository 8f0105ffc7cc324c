// A broker stand-in that speaks WebSocket byte by byte over a plain socket,
// so that a test can make it misbehave as real brokers and networks do: keep
// the socket open after a close, fall silent, reset the connection, send
// half a frame, stop reading, or put bytes on the wire that no WebSocket
// library would send.
//
// Each accepted connection gets the handshake answered (101, with the
// accept key) and is then handed to the test's script on a thread of its
// own. The script owns the connection; when it returns, the socket is
// closed.
#ifndef QV_TESTING_RAWBROKER_RAW_BROKER_H_
#define QV_TESTING_RAWBROKER_RAW_BROKER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"

namespace qv::rawbroker {

inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;

// One frame as the client sent it, unmasked.
struct Frame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
};

// A server frame (never masked) with `payload`.
std::string EncodeFrame(int opcode, std::string_view payload, bool fin = true);
// The payload of a close frame: the code in network byte order and `reason`.
std::string ClosePayload(int code, std::string_view reason);

class Broker;

// The script's side of one connection. Used only by its script's thread.
class Conn {
 public:
  // The handshake's request target ("/proxy/connect?session_id=...").
  const std::string& target() const { return target_; }
  // The next frame from the client; nullopt when the stream ends, fails, or
  // nothing whole arrives within `timeout`.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  // Writes the bytes as they are; false when the write fails.
  bool SendRaw(std::string_view bytes);
  bool SendFrame(int opcode, std::string_view payload) {
    return SendRaw(EncodeFrame(opcode, payload));
  }
  // Ends the connection with a TCP reset.
  void Reset();
  // Neither reads nor writes until the broker stops: the socket stays open.
  void Hold();
  // Reads and drops whatever comes until the client ends its side of the
  // stream; true when it did within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout);
  // Adds a line to the broker's notes (Broker::Notes).
  void Note(const std::string& line);

 private:
  friend class Broker;
  Conn(Broker& broker, int fd, std::string target, std::string buffered)
      : broker_(broker), fd_(fd), target_(std::move(target)), buf_(std::move(buffered)) {}
  bool Fill(std::chrono::steady_clock::time_point until);

  Broker& broker_;
  int fd_;
  std::string target_;
  std::string buf_;  // bytes read but not yet taken
};

using Script = std::function<void(Conn& conn, int number)>;
// The bytes that answer a handshake, given the accept key its request asks
// for; the script runs after them whatever they say.
using HandshakeAnswer = std::function<std::string(const std::string& accept_key)>;

class Broker {
 public:
  // Listens on 127.0.0.1 and an ephemeral port; `script` runs for every
  // connection with its number (1 for the first). Each handshake is
  // answered with 101 and the accept key, or with what `answer` gives.
  static Result<std::unique_ptr<Broker>> Start(Script script, HandshakeAnswer answer = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "ws://127.0.0.1:<port>/proxy/connect".
  std::string URL() const;
  int port() const;
  // Connections whose handshake was answered so far.
  int Connections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // Waits until a note equal to `line` was added.
  bool WaitForNote(const std::string& line, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` notes were added.
  bool WaitForNotes(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<std::string> Notes() const;
  // Unblocks every script, closes every socket and joins the threads.
  void Stop();

 private:
  struct Impl;
  friend class Conn;
  Broker();
  void Serve(int fd);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::rawbroker

#endif  // QV_TESTING_RAWBROKER_RAW_BROKER_H_
