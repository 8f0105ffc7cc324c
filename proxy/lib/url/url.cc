#include "proxy/lib/url/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <exception>

namespace qv::url {

const Sentinel kErrParse{"URL does not parse"};

namespace {

namespace urls = boost::urls;

std::string Str(urls::string_view s) { return std::string(s.data(), s.size()); }

HostKind KindOf(urls::host_type type) {
  switch (type) {
    case urls::host_type::name:
      return HostKind::kName;
    case urls::host_type::ipv4:
      return HostKind::kIPv4;
    case urls::host_type::ipv6:
      return HostKind::kIPv6;
    case urls::host_type::ipvfuture:
      return HostKind::kIPvFuture;
    default:
      return HostKind::kNone;
  }
}

Error ParseError(std::string message) {
  return Error::WithCause(std::move(message), Error(kErrParse));
}

}  // namespace

std::string URL::Text() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    out += authority;
  }
  out += path;
  if (has_query) {
    out += '?';
    out += query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

Result<URL> Parse(std::string_view text, Grammar grammar) {
  try {
    auto parsed = grammar == Grammar::kURI           ? urls::parse_uri(text)
                  : grammar == Grammar::kAbsoluteURI ? urls::parse_absolute_uri(text)
                  : grammar == Grammar::kOriginForm  ? urls::parse_origin_form(text)
                                                     : urls::parse_uri_reference(text);
    if (!parsed) return Err(ParseError(parsed.error().message()));
    const urls::url_view& u = *parsed;
    URL out;
    if (u.has_scheme()) out.scheme = Str(u.scheme());
    if (u.has_authority()) {
      out.has_authority = true;
      out.authority = Str(u.encoded_authority());
      out.has_userinfo = u.has_userinfo();
      out.host_kind = KindOf(u.host_type());
      out.host = Str(u.encoded_host());
      out.host_address = u.host_address();
      if (out.host.empty()) out.host_kind = HostKind::kNone;
      out.has_port = u.has_port();
      out.port = Str(u.port());
    }
    out.path = Str(u.encoded_path());
    if (u.has_query()) {
      out.has_query = true;
      out.query = Str(u.encoded_query());
    }
    if (u.has_fragment()) {
      out.has_fragment = true;
      out.fragment = Str(u.encoded_fragment());
    }
    return out;
  } catch (const std::exception& e) {
    return Err(ParseError(e.what()));
  }
}

std::string RemoveDotSegments(std::string_view input) {
  // The input is consumed from the front by moving a view over it and the
  // output only ever grows or loses its last segment, so a path of any
  // length is read in one pass (a page may send a URL of megabytes).
  std::string out;
  out.reserve(input.size());
  auto drop_last = [&out] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      drop_last();
    } else if (input == "/..") {
      input = "/";
      drop_last();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Segments are short: a loop costs less than a call of memchr each.
      size_t next = input[0] == '/' ? 1 : 0;
      while (next < input.size() && input[next] != '/') ++next;
      out.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return out;
}

namespace {

void TakeAuthority(URL& t, const URL& from) {
  t.has_authority = from.has_authority;
  t.authority = from.authority;
  t.has_userinfo = from.has_userinfo;
  t.host_kind = from.host_kind;
  t.host = from.host;
  t.host_address = from.host_address;
  t.has_port = from.has_port;
  t.port = from.port;
}

}  // namespace

URL Resolve(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  if (ref.has_authority) {
    TakeAuthority(t, ref);
    t.path = RemoveDotSegments(ref.path);
    t.has_query = ref.has_query;
    t.query = ref.query;
  } else {
    TakeAuthority(t, base);
    if (ref.path.empty()) {
      t.path = base.path;
      t.has_query = ref.has_query || base.has_query;
      t.query = ref.has_query ? ref.query : base.query;
    } else {
      if (ref.path.front() == '/') {
        t.path = RemoveDotSegments(ref.path);
      } else if (base.has_authority && base.path.empty()) {
        t.path = RemoveDotSegments("/" + ref.path);
      } else {
        const size_t slash = base.path.rfind('/');
        const std::string merged =
            (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
            ref.path;
        t.path = RemoveDotSegments(merged);
      }
      t.has_query = ref.has_query;
      t.query = ref.query;
    }
  }
  t.scheme = base.scheme;
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

}  // namespace qv::url
