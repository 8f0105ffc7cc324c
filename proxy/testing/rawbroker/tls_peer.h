// TLS and proxy stand-ins for tests of the links to the cloud: a CA made by
// the test, a TLS front that terminates TLS with a certificate of that CA
// and hands the plain bytes to a loopback server behind it (chosen by the
// request's path), and a CONNECT proxy that records what it was asked to
// reach.
#ifndef QV_TESTING_RAWBROKER_TLS_PEER_H_
#define QV_TESTING_RAWBROKER_TLS_PEER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/base/error.h"

namespace qv::rawbroker {

struct KeyAndCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for `san` (e.g. "IP:127.0.0.1" or
  // "DNS:broker.test"), valid from now + `from` to now + `until`.
  KeyAndCert Issue(const std::string& san, std::chrono::seconds from = std::chrono::hours(-1),
                   std::chrono::seconds until = std::chrono::hours(1)) const;
  // Writes the CA certificate as a PEM bundle at `path`.
  Status WriteBundle(const std::string& path) const;
  // Writes it into `dir` under its subject hash, as OpenSSL looks
  // certificates up in a folder.
  Status WriteHashedDir(const std::string& dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// Terminates TLS on a loopback port and passes each connection on to
// 127.0.0.1:<port> of the first route whose path prefix its request line
// names.
class TlsFront {
 public:
  struct Route {
    std::string path_prefix;
    int port;
  };
  static Result<std::unique_ptr<TlsFront>> Start(const KeyAndCert& cert, std::vector<Route> routes);
  ~TlsFront();
  // Presents `cert` to the connections from now on (a server's certificate
  // replaced while its clients stay connected); open connections keep theirs.
  Status UseCertificate(const KeyAndCert& cert);
  int port() const;
  // Connections whose TLS handshake completed.
  int Accepted() const;

 private:
  struct Impl;
  TlsFront();
  std::unique_ptr<Impl> impl_;
};

// An HTTP CONNECT proxy on a loopback port: every target it is asked for is
// reached at 127.0.0.1 with the target's port, so a test can name hosts
// that do not exist.
class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> Start();
  ~ConnectProxy();
  int port() const;
  // The "host:port" of every CONNECT, in order.
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  ConnectProxy();
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::rawbroker

#endif  // QV_TESTING_RAWBROKER_TLS_PEER_H_
