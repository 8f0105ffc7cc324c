#include "proxy/mcp/request_uri.h"

#include <string>

#include "proxy/base/quote.h"
#include "proxy/lib/url/web.h"

namespace qv::mcp {
namespace {

Status Fail(std::string_view url, std::string_view why) {
  return Err("parse " + Quote(url) + ": " + std::string(why));
}

}  // namespace

Status CheckRequestURI(std::string_view url) {
  // The scheme is the one the browser would see (white space and controls
  // around the text, and tabs and line breaks in it, do not count); what
  // the browser encodes (blanks, non-ASCII, a lone "%") is no reason to
  // refuse. Whether the rest can be loaded is the scheme check's to say.
  if (url::WebScheme(url)) return Ok();
  size_t first = 0;
  while (first < url.size() && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
  if (first == url.size()) return Fail(url, "empty url");
  if (url[first] == '/') return Ok();
  if (url[first] == ':') return Fail(url, "missing protocol scheme");
  return Fail(url, "invalid URI for request");
}

}  // namespace qv::mcp
