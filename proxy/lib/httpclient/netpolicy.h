// The one trust and proxy policy of every link to the cloud: the broker
// tunnel, the screenshot uploads, the agent's REST calls and the sign-in
// all verify the cloud against the same certificates and reach it through
// the same proxy, so a machine set up for one link works for all of them.
//
// Trust: the certificates OpenSSL itself would use, read the way it reads
// them: the file named by SSL_CERT_FILE in place of the system bundle, the
// folders named by SSL_CERT_DIR (a ':'-separated list) in place of the
// system folder.
//
// Proxy: HTTPS_PROXY (or https_proxy) for https and wss, http_proxy for
// http and ws, ALL_PROXY (or all_proxy) for either when the first is unset;
// NO_PROXY (or no_proxy) names the hosts reached directly. This machine's
// own addresses are always reached directly.
#ifndef QV_LIB_HTTPCLIENT_NETPOLICY_H_
#define QV_LIB_HTTPCLIENT_NETPOLICY_H_

#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"

struct ssl_ctx_st;

namespace qv::httpclient {

struct TrustPaths {
  // A PEM bundle; empty when there is none to read.
  std::string file;
  // Hashed certificate folders, ':'-separated; empty when there are none.
  std::string dir;
};

// Where the cloud's certificates are checked against, from the environment
// as it is now.
TrustPaths CloudTrust();

// Loads CloudTrust() into a TLS client context; a source that cannot be
// read adds nothing.
Status LoadCloudTrust(ssl_ctx_st* ctx);

// A proxy to go through, as parsed from the environment.
struct Proxy {
  std::string url;  // as written in the environment, for libcurl
  std::string host;
  std::string port;
  // "user:password" when the proxy URL carried them, percent-decoded.
  std::string credentials;
};

// The proxy for a connection to `host` with `scheme` ("https", "wss",
// "http" or "ws"), or nullopt to connect directly. A proxy URL that cannot
// be read is an error (named without its password).
Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host);

// Whether NO_PROXY list `list` names `host` (a name, an IPv4 address, or an
// IPv6 address with or without brackets): "*" names all; an entry names
// the host itself and, as a domain, every name under it; a leading "." is
// the same as none; an entry may carry a ":port", which is ignored.
bool NoProxyMatches(std::string_view list, std::string_view host);

// A certificate check that failed, in words and with what to do about it:
// `verify_result` is OpenSSL's verify code (X509_V_ERR_...); 0 with a
// failed check means the certificate did not name the host.
std::string DescribeVerifyFailure(long verify_result, std::string_view host);

}  // namespace qv::httpclient

#endif  // QV_LIB_HTTPCLIENT_NETPOLICY_H_
