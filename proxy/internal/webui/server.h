// The dashboard server: the loopback HTTP and WebSocket server that shows
// the service's state to the user on this machine.
//
// Every route but "/healthz" requires the access token, presented as the
// "X-Quorvalent-Token" header, the "t" query parameter or the
// "quorvalent_token" cookie. The server reads everything through the
// providers of providers.h and the live event broker; it keeps no mutable
// state of its own. Build with New() (the socket is open when it returns),
// then Run() on a thread of its own until the context ends, or Close() a
// server that will not serve after all.
#ifndef QV_INTERNAL_WEBUI_SERVER_H_
#define QV_INTERNAL_WEBUI_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/internal/webui/broker.h"
#include "proxy/internal/webui/providers.h"

namespace qv::webui {

// Where the dashboard listens unless told otherwise.
inline constexpr std::string_view kDefaultBindHost = "127.0.0.1";
inline constexpr int64_t kDefaultPort = 9100;

// The name the browser reaches the dashboard by. Browsers take every name
// under "localhost" to the loopback address without asking DNS, and keep
// cookies per host name but not per port: under a name of its own the
// sign-in cookie goes to this dashboard only, never to the other servers
// on 127.0.0.1 or localhost (the app under test on its dev port).
inline constexpr std::string_view kBrowserHostName = "quorvalent.localhost";
// The dashboard's address under that name ("http://quorvalent.localhost:9100").
std::string BrowserOrigin(int64_t port);

struct Options {
  int64_t port = 0;                      // 0 picks a free port
  std::string bind_host;                 // empty means kDefaultBindHost
  std::shared_ptr<StateProvider> state;  // required
  std::shared_ptr<Broker> broker;        // may be null
  std::shared_ptr<Logger> logger;        // null means the process's logger
  std::shared_ptr<HistoryLister> history;
  // Why there is no history (the database could not be opened); the
  // history pages tell the user this and what to do.
  std::string history_unavailable;
  std::shared_ptr<ConfigEditor> config;
  std::shared_ptr<DiagSource> diag;
  std::shared_ptr<KnowledgeActionsLister> actions;
};

class Server {
 public:
  // Makes the token, opens the listening socket and builds the routes.
  // Fails with "webui: Options.State is required", "webui: generate token:
  // ..." or "webui: listen <host>:<port>: ...".
  static Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  // The access token.
  const std::string& Token() const;
  // The port the socket is bound to.
  int64_t Port() const;
  // "http://<host>:<port>" of the socket.
  std::string URL() const;

  // Serves until `ctx` ends or Close() is called, then shuts down (open
  // requests get at most 5 seconds) and closes the socket. Returns an error
  // only when serving failed on its own. Call once.
  Status Run(const Context& ctx);

  // Stops accepting and releases the listening socket: at once when Run is
  // not serving (a later Run returns without serving), else by ending Run's
  // accept loop as the end of its context would. Safe from any thread.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The token as it may be shown or logged: its first 4 characters, "***"
// and its last 4 when longer than 9 characters, else "***".
std::string MaskToken(std::string_view token);

// What the dashboard on `port` answers at "/proof?nonce=<nonce>" to show it
// holds the token without showing it: hex HMAC-SHA256 over the port and the
// nonce. A listener that merely relays the question to the dashboard on
// another port gets that other port's answer, so a client that checks the
// answer before it sends the token never hands it to a stranger.
std::string DashboardProof(std::string_view token, int64_t port, std::string_view nonce);

// 32 random bytes as unpadded URL-safe base64 (a nonce for the proof, a
// one-time code).
Result<std::string> RandomCode();

// Writes the token and a line end to `path` with WriteFileAtomic (mode
// 0600), creating the folder with mode 0700 when missing. For the service,
// which keeps the token file while the dashboard runs.
Status WriteTokenFile(const std::string& path, std::string_view token);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_SERVER_H_
