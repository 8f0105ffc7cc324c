// The request-URI form that chrome.take_screenshot demands of a URL before
// it judges its scheme: a URL with a scheme, or a path beginning with "/",
// both read as the browser reads an address. Internal to package mcp.
#ifndef QV_MCP_REQUEST_URI_H_
#define QV_MCP_REQUEST_URI_H_

#include <string_view>

#include "proxy/base/error.h"

namespace qv::mcp {

// Ok when `url` is in request-URI form; otherwise why not ("parse \"x.test/a\":
// invalid URI for request").
Status CheckRequestURI(std::string_view url);

}  // namespace qv::mcp

#endif  // QV_MCP_REQUEST_URI_H_
