// URL references read by the RFC 3986 grammar: the one place the program
// parses URL texts, splits them into their parts, puts parts back together
// and resolves a relative reference against a base. What a caller then
// accepts (which schemes, whether a host or user information may appear) and
// how it words a refusal stays with the caller.
//
// Pure functions on values, safe from any thread.
#ifndef QV_LIB_URL_URL_H_
#define QV_LIB_URL_URL_H_

#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::url {

// Identity of the parser's refusal: Is(err, kErrParse) holds for every error
// Parse returns.
extern const Sentinel kErrParse;

// The rule of the grammar a whole text must match.
enum class Grammar {
  kReference,    // URI-reference: absolute or relative, with or without a fragment
  kURI,          // URI: a scheme is required, a fragment allowed
  kAbsoluteURI,  // absolute-URI: a scheme is required, no fragment
  kOriginForm,   // an HTTP request target: absolute-path [ "?" query ]
};

// What the authority's host is.
enum class HostKind {
  kNone,       // no authority, or an empty host
  kName,       // a registered name ("example.test")
  kIPv4,       // a dotted-decimal address
  kIPv6,       // "[...]"
  kIPvFuture,  // "[v1.x]"
};

// The parts of a URL reference. Texts are as written (encoded) unless said
// otherwise; a part that is absent is empty with its has_ flag false, so
// "x?" (an empty query) and "x" stay apart.
struct URL {
  std::string scheme;  // as written, any case; "" for a relative reference
  bool has_authority = false;
  std::string authority;  // [userinfo "@"] host [":" port]
  bool has_userinfo = false;
  HostKind host_kind = HostKind::kNone;
  std::string host;          // IP literals keep their brackets
  std::string host_address;  // decoded, IP literals without brackets
  bool has_port = false;
  std::string port;  // may be empty after a ":"
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The reference put back together from its parts; for a parsed text
  // unchanged, the same text.
  std::string Text() const;
};

// The parts of `text`, or the parser's complaint (Is(err, kErrParse)) when
// it does not match `grammar` as a whole.
Result<URL> Parse(std::string_view text, Grammar grammar = Grammar::kReference);

// `path` with its "." and ".." segments removed the way a reference's path
// is resolved: "/a/b/../c/./d" is "/a/c/d", and ".." above the root is
// dropped. Percent-escapes are not decoded first, so "%2E" stays a name.
std::string RemoveDotSegments(std::string_view path);

// The target of `ref` resolved against `base`, which should have a scheme
// (a base without one gives a relative result), every part kept as written.
// Host parts come from whichever of the two gives the authority.
URL Resolve(const URL& base, const URL& ref);

}  // namespace qv::url

#endif  // QV_LIB_URL_URL_H_
