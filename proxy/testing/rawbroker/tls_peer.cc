/*
 * Provides TLS test peers built on OpenSSL. TestCA makes a self-signed P-256 CA and issues server
 * certificates from it. TlsFront ends TLS and forwards each connection as plain bytes to a
 * loopback backend chosen by request path. ConnectProxy answers HTTP CONNECT by tunnelling to a
 * loopback port. Both servers sit on Listener, which accepts on an ephemeral loopback port and
 * runs a per-connection callback on its own thread with a stopping flag. The callbacks end in
 * Pump, which copies bytes both ways until either side ends or the flag is set.
 */
#include "proxy/testing/rawbroker/tls_peer.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "proxy/base/mutex.h"

namespace qv::rawbroker {

namespace {

// Runs `write` against a memory BIO and copies out what it wrote, such as a PEM certificate or
// key.
std::string Pem(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The v3 context names issuer and subject so extensions that depend on them, such as a subject key
// identifier hash or an authority keyid, can be computed; the CA passes itself as both.
void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

void SetName(X509_NAME* name, const char* cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
}

// Loops over partial sends and retries EINTR; MSG_NOSIGNAL turns a hung-up peer into a failed
// send.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Any SSL_write failure ends the write with false; nothing is retried.
bool SslWriteAll(SSL* ssl, const char* data, size_t n) {
  while (n > 0) {
    const int w = SSL_write(ssl, data, static_cast<int>(n));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns -1 when the connect fails, so callers can tell that no backend was reached.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback listener whose connections each get a thread of their own.
class Listener {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  // Binds port zero on loopback so the kernel picks the port, then starts the accept thread.
  // Accepted sockets and their threads are recorded under mu_ so Stop can shut down, join and
  // close them all.
  Result<int> Start(Serve serve) {
    serve_ = std::move(serve);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return Err(fmt::format("listen: {}", std::strerror(errno)));
    }
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        MutexLock g(mu_);
        if (stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        if (c < 0) continue;
        fds_.push_back(c);
        // Each callback gets the atomic stopping_ so its loop can notice Stop without taking the
        // lock.
        threads_.emplace_back([this, c] { serve_(c, stopping_); });
      }
    });
    return port_;
  }
  // Runs once. Shutting each connection down, then the listening socket, unblocks reads and
  // accept; threads are joined outside the lock and sockets are closed only after the joins.
  void Stop() {
    {
      MutexLock g(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> threads;
    std::vector<int> fds;
    {
      MutexLock g(mu_);
      threads.swap(threads_);
      fds = fds_;
    }
    for (auto& t : threads) t.join();
    for (int c : fds) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  Mutex mu_;
  std::atomic<bool> stopping_{false};
  std::vector<int> fds_ QV_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ QV_GUARDED_BY(mu_);
};

// Copies bytes both ways between the client (through `ssl` when set) and
// `backend` until either side ends.
void Pump(int client, SSL* ssl, int backend, const std::atomic<bool>& stopping) {
  // SSL may already hold decrypted bytes that poll cannot see on the socket, so those are drained
  // first; without this, bytes that came in the same TLS read as earlier data could sit unread
  // until more arrived.
  char buf[16384];
  while (!stopping) {
    if (ssl != nullptr && SSL_pending(ssl) > 0) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || !SendAll(backend, buf, static_cast<size_t>(n))) return;
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    // The 100ms poll limit makes the loop recheck stopping at least that often.
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents != 0) {
      // A read of zero or an error on either side ends the pump, as does a failed write.
      const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                   : static_cast<int>(::recv(client, buf, sizeof buf, 0));
      if (n <= 0 || !SendAll(backend, buf, static_cast<size_t>(n))) return;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      if (n <= 0) return;
      const bool ok = ssl != nullptr ? SslWriteAll(ssl, buf, static_cast<size_t>(n))
                                     : SendAll(client, buf, static_cast<size_t>(n));
      if (!ok) return;
    }
  }
}

}  // namespace

// ---- TestCA ---------------------------------------------------------------

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The CA is self-signed: its issuer name equals its subject, and it signs itself with its own
// P-256 key using SHA-256. Version value 2 means X.509 v3, and it is valid from an hour before
// creation until a day after.
TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, impl_->key);
  SetName(X509_get_subject_name(x), "link test CA");
  X509_set_issuer_name(x, X509_get_subject_name(x));
  AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(x, x, NID_subject_key_identifier, "hash");
  X509_sign(x, impl_->key, EVP_sha256());
  impl_->cert = x;
  // The PEM is kept so WriteBundle can write it without touching the certificate again.
  cert_pem_ = Pem([x](BIO* b) { PEM_write_bio_X509(b, x); });
}

TestCA::~TestCA() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

KeyAndCert TestCA::Issue(const std::string& san, std::chrono::seconds from,
                         std::chrono::seconds until) const {
  static std::atomic<long> serial{2};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), from.count());
  X509_gmtime_adj(X509_getm_notAfter(x), until.count());
  X509_set_pubkey(x, key);
  SetName(X509_get_subject_name(x), "link test server");
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  AddExt(x, impl_->cert, NID_subject_alt_name, san.c_str());
  AddExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
  AddExt(x, impl_->cert, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, so it verifies against the CA bundle.
  X509_sign(x, impl_->key, EVP_sha256());
  KeyAndCert out{Pem([x](BIO* b) { PEM_write_bio_X509(b, x); }), Pem([key](BIO* b) {
                   PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                 })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Checking the stream after close catches failures in both the write and the final flush.
Status TestCA::WriteBundle(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << cert_pem_;
  f.close();
  if (!f) return Err("cannot write " + path);
  return Ok();
}

// The file name is the CA subject name hash in eight hex digits plus ".0", the layout OpenSSL
// looks up in a hashed certificate directory.
Status TestCA::WriteHashedDir(const std::string& dir) const {
  std::filesystem::create_directories(dir);
  return WriteBundle(fmt::format("{}/{:08x}.0", dir, X509_subject_name_hash(impl_->cert)));
}

// ---- TlsFront -------------------------------------------------------------

// A server context presenting `cert`, or null when the certificate or key
// cannot be read.
static SSL_CTX* NewServerContext(const KeyAndCert& cert) {
  // The context keeps its own references to the certificate and key, so the local copies are freed
  // either way; a parse failure or a rejected certificate or key frees the context and returns
  // null.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = x != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

struct TlsFront::Impl {
  Mutex mu;
  SSL_CTX* ctx QV_GUARDED_BY(mu) = nullptr;  // each connection holds its own reference
  std::vector<Route> routes;
  Listener listener;
  std::atomic<int> accepted{0};

  // Done under mu so UseCertificate cannot free ctx between this read and SSL_new taking its
  // reference.
  SSL* NewConnection() {
    MutexLock g(mu);
    return SSL_new(ctx);
  }
};

TlsFront::TlsFront() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<TlsFront>> TlsFront::Start(const KeyAndCert& cert,
                                                  std::vector<Route> routes) {
  // TLS writes go through write(2), which a client that hung up turns into
  // SIGPIPE; the failed write is the answer this server needs.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TlsFront> f(new TlsFront());
  Impl& im = *f->impl_;
  im.routes = std::move(routes);
  {
    MutexLock g(im.mu);
    // No connection thread exists yet; the lock is there for the guarded field.
    im.ctx = NewServerContext(cert);
    if (im.ctx == nullptr) return Err("tls front: bad certificate or key");
  }
  Impl* self = &im;
  auto port = im.listener.Start([self](int fd, const std::atomic<bool>& stopping) {
    SSL* ssl = self->NewConnection();
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++self->accepted;
      // The request line picks the server behind.
      std::string head;
      char buf[4096];
      // Reads until the first CRLF or 8 KiB; bytes past the request line may come along and are
      // forwarded with it.
      while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = head.find(' ');
      // The path is everything after the first space, version and later bytes included, which is
      // enough for a prefix test: "GET /ws/a HTTP/1.1" matches a route with prefix "/ws".
      const std::string path = sp == std::string::npos ? "" : head.substr(sp + 1);
      int backend = -1;
      // Routes are tried in order and the first matching prefix wins; no match, or a failed
      // connect, ends the TLS session with no reply.
      for (const Route& r : self->routes) {
        if (path.starts_with(r.path_prefix)) {
          backend = ConnectLoopback(r.port);
          break;
        }
      }
      if (backend >= 0) {
        // The head already read goes to the backend first, then Pump carries the rest.
        if (SendAll(backend, head.data(), head.size())) Pump(fd, ssl, backend, stopping);
        ::close(backend);
      }
      SSL_shutdown(ssl);
    }
    // SSL_free runs after failed handshakes too, while accepted counts only successful ones.
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
  });
  if (!port) return Err(port.error());
  return f;
}

// The listener is stopped first so no connection thread can still be creating an SSL from ctx when
// it is freed.
TlsFront::~TlsFront() {
  impl_->listener.Stop();
  SSL_CTX_free(impl_->ctx);
}

// The new context is built before the lock is taken. Swapping under the lock leaves running
// connections on their own references, and only later connections present the new certificate.
Status TlsFront::UseCertificate(const KeyAndCert& cert) {
  SSL_CTX* ctx = NewServerContext(cert);
  if (ctx == nullptr) return Err("tls front: bad certificate or key");
  MutexLock g(impl_->mu);
  SSL_CTX_free(impl_->ctx);
  impl_->ctx = ctx;
  return Ok();
}

int TlsFront::port() const { return impl_->listener.port(); }
int TlsFront::Accepted() const { return impl_->accepted.load(); }

// ---- ConnectProxy ---------------------------------------------------------

struct ConnectProxy::Impl {
  Listener listener;
  mutable Mutex mu;
  std::vector<std::string> targets QV_GUARDED_BY(mu);
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start() {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  Impl* self = p->impl_.get();
  auto port = self->listener.Start([self](int fd, const std::atomic<bool>& stopping) {
    std::string head;
    char buf[4096];
    // Reads until the blank line ending the head or 8 KiB; a head not starting with CONNECT gets
    // 405 and the socket is shut down.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (!head.starts_with("CONNECT ")) {
      SendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 36);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // The target is the text between "CONNECT " and the next space: "CONNECT host:8443 HTTP/1.1"
    // gives "host:8443", which is recorded for Targets.
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      MutexLock g(self->mu);
      self->targets.push_back(target);
    }
    // Only the port after the last colon is used, and the tunnel always goes to loopback whatever
    // the host; a failed connect gets 502.
    const int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    const int backend = ConnectLoopback(port);
    if (backend < 0) {
      SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28);
    } else {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      // The tunnel starts only after the 200 reply was fully written.
      if (SendAll(fd, ok.data(), ok.size())) Pump(fd, nullptr, backend, stopping);
      ::close(backend);
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  if (!port) return Err(port.error());
  return p;
}

// Stopping joins every connection thread before Impl and its target list are destroyed.
ConnectProxy::~ConnectProxy() { impl_->listener.Stop(); }

int ConnectProxy::port() const { return impl_->listener.port(); }

std::vector<std::string> ConnectProxy::Targets() const {
  MutexLock g(impl_->mu);
  return impl_->targets;
}

}  // namespace qv::rawbroker
