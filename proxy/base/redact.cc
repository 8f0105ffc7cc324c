#include "proxy/base/redact.h"

#include <array>

namespace qv {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::array<std::string_view, 4> kSecretKeys = {"t", "token", "access_token", "code"};

bool IsSecretKey(std::string_view key) {
  for (std::string_view k : kSecretKeys) {
    if (key == k) return true;
  }
  return false;
}

// The query with the secret keys' values masked; `query` excludes the "?".
std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsSecretKey(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  size_t rest = 0;
  // The authority follows "//" (after the scheme, or at the start of a
  // reference) and runs to the first "/", "?" or "#".
  const size_t slashes = url.find("//");
  const size_t first_delim = url.find_first_of("/?#");
  if (slashes != std::string_view::npos && slashes == first_delim) {
    const size_t host_start = slashes + 2;
    const size_t host_end = url.find_first_of("/?#", host_start);
    std::string_view authority =
        url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                  : host_end - host_start);
    out.append(url.substr(0, host_start));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = host_end == std::string_view::npos ? url.size() : host_end;
  }
  const size_t q = url.find('?', rest);
  if (q == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  const size_t hash = url.find('#', q);
  out.append(url.substr(rest, q + 1 - rest));
  out.append(RedactQuery(
      url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1)));
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace qv
