#include "proxy/mcp/request_uri.h"

#include <algorithm>
#include <string>

#include "proxy/base/hex.h"
#include "proxy/base/quote.h"

namespace qv::mcp {
namespace {

Status Fail(std::string_view url, std::string_view why) {
  return Err("parse " + Quote(url) + ": " + std::string(why));
}

}  // namespace

Status CheckRequestURI(std::string_view url) {
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(url, "invalid control character in URL");
  }
  if (url.empty()) return Fail(url, "empty url");
  if (url == "*") return Ok();
  // A scheme is a letter followed by letters, digits, "+", "-" or "."
  // up to the first ":"; any other character first means there is none.
  bool has_scheme = false;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(url, "missing protocol scheme");
      has_scheme = true;
    }
    break;
  }
  if (!has_scheme && url.front() != '/') return Fail(url, "invalid URI for request");
  // Percent-escapes must be complete (the fragment is not part of a
  // request URI, but a malformed escape there is refused all the same).
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (HexDigitsValue(url, i + 1, 2) < 0) {
      std::string_view bad = url.substr(i, std::min<size_t>(3, url.size() - i));
      return Fail(url, "invalid URL escape " + Quote(bad));
    }
  }
  return Ok();
}

}  // namespace qv::mcp
