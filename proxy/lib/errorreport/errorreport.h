// A minimal client of the error-reporting service's HTTP ingestion API.
//
// A Client turns captured errors into events, queues them (bounded) and
// sends each as one envelope from a single background thread, through a
// Transport so tests can put a fake in place of HTTP. Capture calls never
// block on the network and may come from any thread; Flush waits at most
// its bound. NewHTTPTransport gives the real HTTP transport.
#ifndef QV_LIB_ERRORREPORT_ERRORREPORT_H_
#define QV_LIB_ERRORREPORT_ERRORREPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"

namespace qv::errorreport {

inline constexpr std::string_view kClientName = "quorvalent.errorreport";
inline constexpr std::string_view kClientVersion = "0.1.0";

// The parts of a DSN "<scheme>://<public_key>[:<secret>]@<host>[:<port>][/<path>]/<project_id>".
struct DSN {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // without brackets for IPv6
  int port = 0;      // 0: the scheme's default
  std::string path;  // prefix before the project id, "" or "/prefix"
  std::string project_id;

  // "<scheme>://<host>[:<port>]<path>/api/<project_id>/envelope/".
  std::string EnvelopeURL() const;
  // The DSN text again, without any secret.
  std::string String() const;
};

// Parses a DSN; fails with "errorreport: invalid DSN: <why>".
Result<DSN> ParseDSN(std::string_view text);

// One HTTP POST as the transport is to send it.
struct HTTPRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The transport seam. Send is called from the client's sender thread only;
// it must return promptly once `ctx` is done.
class Transport {
 public:
  virtual ~Transport() = default;
  // The HTTP status of the answer, or the failure to get one.
  virtual Result<int> Send(const Context& ctx, const HTTPRequest& request) = 0;
};

// The HTTP transport over the system's HTTP client; each request gives up
// after `timeout`.
std::shared_ptr<Transport> NewHTTPTransport(
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A loaded program or library that frames point into. Nothing in it names a
// local path: the service matches it to its debug files by build id.
struct Image {
  std::string code_file;  // the file's base name ("quorvalent-proxy", "libc.so.6")
  std::string code_id;    // the GNU build id, lower-case hex ("" when it has none)
  std::string debug_id;   // the build id's first 16 bytes as the service's GUID form
};

// One frame of a stack trace, oldest call first in Event::frames.
struct Frame {
  // The demangled function name where the image exports one, else "".
  std::string function;
  // "0x..." within the image as its ELF file lays it out (what addr2line
  // takes), so it means the same in every run whatever address the image
  // was loaded at.
  std::string instruction_addr;
  // The index of the frame's image in Event::images; -1 when no loaded
  // image holds the address (then instruction_addr is absolute).
  int image = -1;
};

// The HTTP request an event is about, when it has one.
struct RequestInfo {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
};

struct Event {
  std::string event_id;    // 32 lower-case hex digits; filled at capture when empty
  SystemTime timestamp{};  // filled at capture when zero
  std::string level = "error";
  // Free text of a captured message (empty for an exception).
  std::string message;
  // The exception of a captured error: its type and text.
  std::string exception_type;
  std::string exception_value;
  std::vector<Frame> frames;
  std::vector<Image> images;                // the images `frames` point into
  std::map<std::string, std::string> tags;  // merged over the client's tags
  std::optional<RequestInfo> request;
  // Filled from the options at capture when empty.
  std::string release;
  std::string environment;
  std::string server_name;
};

struct Options {
  std::string dsn;
  std::string release;
  std::string environment;
  // The host name when empty.
  std::string server_name;
  // Captured errors carry the stack of the capturing thread.
  bool attach_stacktrace = false;
  // Accepted for completeness: this client sends no performance traces.
  double traces_sample_rate = 0;
  // Runs on the capturing thread for every event; returning false drops it.
  std::function<bool(Event&)> before_send;
  // Events waiting beyond this are dropped.
  size_t queue_size = 30;
  // NewHTTPTransport() when null.
  std::shared_ptr<Transport> transport;
  // Times of events; the real clock when null.
  Clock* clock = nullptr;
};

class Client {
 public:
  // Checks the options (the DSN above all) and starts the sender thread.
  static Result<std::unique_ptr<Client>> New(Options options);
  // Close(), without waiting for what is still queued.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets a tag every later event carries.
  void SetTag(std::string key, std::string value);

  // Queues an event for `err` (type "error", its message as value); returns
  // the event id, or "" when the event was dropped (hook, full queue,
  // closed client).
  std::string CaptureError(const Error& err);
  // The same for an exception of the given type and text.
  std::string CaptureException(std::string_view type, std::string_view value);
  // Queues a message event at `level`.
  std::string CaptureMessage(std::string_view message, std::string_view level = "info");
  // Queues a prepared event (ids, times and defaults filled in as needed).
  std::string CaptureEvent(Event event);

  // Waits until every queued event has been handed to the transport and
  // answered, for at most `timeout`; true when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  // Stops the sender: an event being sent is abandoned, the queue dropped.
  // Later captures are dropped. Idempotent.
  void Close();

  // How many events the transport accepted (a 2xx answer) and how many
  // failed or were dropped; for diagnostics and tests.
  size_t SentCount() const;
  size_t DroppedCount() const;

  // The envelope body of `event` as this client sends it.
  std::string Envelope(const Event& event) const;
  // The request that carries `event`.
  HTTPRequest BuildRequest(const Event& event) const;

 private:
  Client(Options options, DSN dsn);
  void Run();

  const Options options_;
  const DSN dsn_;
  Context ctx_;
  CancelFunc cancel_;

  mutable Mutex mu_;
  std::condition_variable_any cv_;  // wakes the sender and Flush waiters
  std::deque<Event> queue_ QV_GUARDED_BY(mu_);
  bool sending_ QV_GUARDED_BY(mu_) = false;
  bool closed_ QV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> tags_ QV_GUARDED_BY(mu_);
  size_t sent_ QV_GUARDED_BY(mu_) = 0;
  size_t dropped_ QV_GUARDED_BY(mu_) = 0;
  std::once_flag close_once_;
  std::thread sender_;
};

// A fresh event id: 32 lower-case hex digits from a random 128-bit value.
std::string NewEventID();

// A stack trace with the images its frames point into.
struct Stack {
  std::vector<Frame> frames;
  std::vector<Image> images;
};

// The stack of the calling thread, oldest call first, without the frames of
// this library.
Stack CurrentStack();

// The service's debug id for a GNU build id (hex): its first 16 bytes as a
// GUID whose first three fields are read little-endian, zero-padded when
// shorter; "" for an empty build id.
std::string DebugIDFromBuildID(std::string_view build_id_hex);

}  // namespace qv::errorreport

#endif  // QV_LIB_ERRORREPORT_ERRORREPORT_H_
