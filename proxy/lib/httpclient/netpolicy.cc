#include "proxy/lib/httpclient/netpolicy.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/query.h"
#include "proxy/base/redact.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::httpclient {

namespace {

// The first of `names` that is set and not empty.
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string v = EnvValue(name); !v.empty()) return v;
  }
  return "";
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[::1]:8080" -> "::1", "host:80" -> "host", "host" -> "host".
std::string_view HostPart(std::string_view entry) {
  if (entry.starts_with("[")) {
    const size_t end = entry.find(']');
    return end == std::string_view::npos ? entry.substr(1) : entry.substr(1, end - 1);
  }
  // A bare IPv6 address has several colons and no port.
  if (entry.find(':') != entry.rfind(':')) return entry;
  return entry.substr(0, entry.find(':'));
}

}  // namespace

TrustPaths CloudTrust() {
  // The same names and defaults OpenSSL's own default paths use.
  std::string file = EnvValue(X509_get_default_cert_file_env());
  if (file.empty()) file = X509_get_default_cert_file();
  std::string dir = EnvValue(X509_get_default_cert_dir_env());
  if (dir.empty()) dir = X509_get_default_cert_dir();
  TrustPaths out;
  if (IsFile(file)) out.file = std::move(file);
  out.dir = std::move(dir);
  return out;
}

Status LoadCloudTrust(ssl_ctx_st* ctx) {
  const TrustPaths trust = CloudTrust();
  // As OpenSSL's own default paths: a source that holds no certificate
  // trusts nothing, and the check of the server then says so.
  if (!trust.dir.empty()) SSL_CTX_load_verify_dir(ctx, trust.dir.c_str());
  if (!trust.file.empty()) SSL_CTX_load_verify_file(ctx, trust.file.c_str());
  ERR_clear_error();
  return Ok();
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  std::string h = ToLowerASCII(HostPart(host));
  while (h.ends_with(".")) h.pop_back();
  if (h.empty()) return false;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    std::string e = ToLowerASCII(HostPart(entry));
    while (e.starts_with(".")) e.erase(0, 1);
    while (e.ends_with(".")) e.pop_back();
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host) {
  const std::string s = ToLowerASCII(scheme);
  const bool secure = s == "https" || s == "wss";
  if (IsLoopbackHost(host) || IsLoopbackHost(HostPart(host))) return std::optional<Proxy>();
  if (NoProxyMatches(FirstEnv({"NO_PROXY", "no_proxy"}), host)) return std::optional<Proxy>();
  // Only the lower-case http_proxy: a server that runs this program may be
  // handed an HTTP_PROXY it did not choose.
  std::string raw = secure ? FirstEnv({"HTTPS_PROXY", "https_proxy"}) : EnvValue("http_proxy");
  if (raw.empty()) raw = FirstEnv({"ALL_PROXY", "all_proxy"});
  if (raw.empty()) return std::optional<Proxy>();

  auto refuse = [&raw](std::string_view why) {
    return Err(fmt::format("proxy \"{}\" from the environment {}", QuoteBody(RedactURL(raw)), why));
  };
  std::string_view rest = raw;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string proxy_scheme = ToLowerASCII(rest.substr(0, sep));
    if (proxy_scheme != "http") {
      return refuse("is not an http:// proxy; only http:// proxies are supported");
    }
    rest.remove_prefix(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  Proxy p;
  p.url = raw;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    auto user = PathUnescape(info.substr(0, colon));
    auto pass = colon == std::string_view::npos ? Result<std::string>(std::string())
                                                : PathUnescape(info.substr(colon + 1));
    if (!user || !pass) return refuse("has a user name or password that cannot be decoded");
    p.credentials = *user + (colon == std::string_view::npos ? "" : ":" + *pass);
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with("[")) {
    const size_t end = authority.find(']');
    if (end == std::string_view::npos) return refuse("has an unclosed '['");
    p.host = std::string(authority.substr(1, end - 1));
    std::string_view after = authority.substr(end + 1);
    if (after.starts_with(":")) p.port = std::string(after.substr(1));
  } else {
    const size_t colon = authority.find(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  if (p.host.empty()) return refuse("names no host");
  if (p.port.empty()) p.port = "1080";
  for (char c : p.port) {
    if (c < '0' || c > '9') return refuse("has a port that is not a number");
  }
  return std::optional<Proxy>(std::move(p));
}

std::string DescribeVerifyFailure(long verify_result, std::string_view host) {
  switch (verify_result) {
    case X509_V_OK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format(
          "the certificate does not name the host {} (host name mismatch); check the address, or "
          "whether something on the network answers in the cloud's place",
          host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the certificate has expired; check this machine's clock, or the certificate of the "
             "server or proxy that presented it";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the certificate is not valid yet; check this machine's clock";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "the certificate is self-signed and not trusted; add the CA that issued it with "
             "SSL_CERT_FILE or SSL_CERT_DIR, or to the system's certificate store";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "the certificate was issued by an unknown CA; add that CA with SSL_CERT_FILE or "
             "SSL_CERT_DIR, or to the system's certificate store";
    case X509_V_ERR_CERT_REVOKED:
      return "the certificate has been revoked; the server must be given a new one";
    default:
      return fmt::format(
          "the certificate was not accepted ({}); check the certificate of the "
          "server or proxy that presented it",
          X509_verify_cert_error_string(verify_result));
  }
}

}  // namespace qv::httpclient
