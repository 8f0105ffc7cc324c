// URL texts read the way the browser reads an address before it loads it:
// white space and controls around the text dropped, tabs and line breaks
// inside it removed, "\" taken as "/" in http(s) URLs, any number of
// slashes after the scheme, relative references resolved against a base,
// characters the browser would escape percent-encoded, the host lower-cased,
// international names in their ASCII form ("bücher.test" is
// "xn--bcher-kva.test") and IPv4 addresses in any of their spellings
// ("127.1", "0x7f.0.0.1", "2130706433") written as the dotted address they
// name.
//
// Every decision about where the browser will go (scope, sensitive areas,
// the scheme of an address) reads the text through here, so it judges the
// request the browser will actually send, not the text as typed. Where this
// reader cannot be sure it reads a text the way the browser does, it refuses
// the text instead of guessing: an international name the name mapping
// refuses, a host the address syntax does not allow, a port out of range,
// text that is not UTF-8, a reference relative to a base whose scheme is not
// http(s).
//
// Only the http(s)-like schemes (http, https, ws, wss, ftp) are read in
// full. For any other scheme only the scheme is read: such a URL has no host
// here and its remainder is kept as it stands.
//
// Pure functions on values, safe from any thread.
#ifndef QV_LIB_URL_WEB_H_
#define QV_LIB_URL_WEB_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/lib/url/url.h"

namespace qv::url {

// A URL as the browser holds it after reading an address. Texts are in the
// form the browser sends (percent-encoded where it encodes).
struct WebURL {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  bool has_host = false;
  // A lower-case ASCII name, a dotted IPv4 address, or "[...]" for IPv6.
  std::string host;
  // Absent when none was given or it is the scheme's default one.
  std::optional<uint16_t> port;
  // "/a/b" for the read schemes (never empty for them); for other schemes
  // the remainder after the scheme as it stands.
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // Whether the scheme is one read in full (http, https, ws, wss, ftp).
  bool Read() const;
  // The host without the brackets of an IPv6 address; "" without a host.
  std::string HostName() const;
  // What goes on the request line: the path and, when there is one, "?"
  // and the query. The fragment never leaves the browser.
  std::string RequestTarget() const;
  // The whole URL as the browser writes it. Reading this text again gives
  // the same URL.
  std::string Href() const;
};

// The scheme of `text` in lower case, read as the browser reads it (after
// trimming and removing tabs and line breaks): a letter followed by
// letters, digits, "+", "-" or "." up to the first ":". nullopt when the
// text has none ("/login", "example.com/path"); "localhost:3000" has the
// scheme "localhost".
std::optional<std::string> WebScheme(std::string_view text);

// `text` read as the browser reads an address, relative to `base` when one
// is given. The error (Is(err, kErrParse)) says why the text cannot be read
// as the browser would: no scheme and no base, an unusable host or port, an
// international name the mapping refuses, a base of another scheme.
Result<WebURL> ParseWeb(std::string_view text, const WebURL* base = nullptr);

// ParseWeb(text) without what follows the authority: the path, query and
// fragment are left empty, and nothing of them is read. It refuses exactly
// the texts ParseWeb refuses and gives the same scheme and host, so a host
// check costs the same for a URL of megabytes as for a short one.
Result<WebURL> ParseWebHost(std::string_view text);

// ParseWeb of `text` relative to the URL `base` reads as (as a redirect's
// Location is resolved against the URL that answered with it).
Result<WebURL> ResolveWeb(std::string_view base, std::string_view text);

}  // namespace qv::url

#endif  // QV_LIB_URL_WEB_H_
