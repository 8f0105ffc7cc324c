#include "proxy/lib/url/web.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/quote.h"
#include "proxy/base/utf8.h"
#include "proxy/lib/url/scan.h"
#include "proxy/lib/url/url.h"

namespace qv::url {
namespace {

Error Refuse(std::string message) { return Error::WithCause(std::move(message), Error(kErrParse)); }

bool IsReadScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// Where the query or the fragment of `rest` begins (its first "?" or "#"),
// or npos.
size_t QueryOrFragmentStart(std::string_view rest) {
  return std::min(rest.find('?'), rest.find('#'));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text with what the browser drops before reading an address: C0
// controls and blanks around it, tabs and line breaks anywhere in it.
std::string Prepare(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  const std::string_view inner = text.substr(begin, end - begin);
  if (!HoldsAnyOf(inner, "\t\n\r")) return std::string(inner);
  std::string out;
  out.reserve(end - begin);
  for (char c : inner) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

// The length of the scheme of a prepared text (the ":" excluded), or npos.
size_t SchemeLength(std::string_view in) {
  if (in.empty() || !IsAlpha(in[0])) return std::string_view::npos;
  for (size_t i = 1; i < in.size(); ++i) {
    const char c = in[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigitASCII(c) && c != '+' && c != '-' && c != '.') break;
  }
  return std::string_view::npos;
}

// The characters, besides C0 controls and everything above "~", that the
// browser escapes in each part. The path set holds "|" because this
// browser escapes it there; the rest are the URL standard's sets.
enum class Part { kPath, kQuery, kFragment, kUserinfo, kOpaque };

// Whether the browser escapes a character, for each part in the order of
// Part, worked out once: a URL of megabytes is encoded character by
// character.
class EscapeTable {
 public:
  // `set`: what is escaped besides controls and non-ASCII.
  explicit constexpr EscapeTable(std::string_view set) {
    for (int c = 0; c < 256; ++c) escaped_[c] = c < 0x20 || c > 0x7e;
    for (char c : set) escaped_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(unsigned char c) const { return escaped_[c]; }

 private:
  bool escaped_[256] = {};
};

constexpr EscapeTable kEscapeTables[] = {
    EscapeTable(" \"#<>?`{}^|"),           // kPath
    EscapeTable(" \"#<>'"),                // kQuery
    EscapeTable(" \"<>`"),                 // kFragment
    EscapeTable(" \"#<>?`{}^|/:;=@[\\]"),  // kUserinfo
    EscapeTable(""),                       // kOpaque
};

void AppendEncoded(std::string& out, std::string_view text, Part part) {
  const EscapeTable& escaped = kEscapeTables[static_cast<int>(part)];
  size_t run = 0;  // start of the characters kept as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escaped(c)) continue;
    out.append(text.substr(run, i - run));
    AppendPercentEscape(out, c);
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string Encoded(std::string_view text, Part part) {
  std::string out;
  AppendEncoded(out, text, part);
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (const int byte = HexDigitsValue(text, i + 1, 2); byte >= 0) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> SplitDots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      return parts;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
}

// One number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal;
// nullopt when it is none. Values above 2^32 are capped there, which is
// out of range for every position.
std::optional<uint64_t> IPv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d = radix == 16 ? HexDigitValue(c) : (IsDigitASCII(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = std::min<uint64_t>(v * radix + d, uint64_t{1} << 32);
  }
  return v;
}

// Whether the browser reads `host` as an IPv4 address: its last label
// (after a trailing dot) is a number.
bool EndsInNumber(std::string_view host) {
  std::vector<std::string_view> parts = SplitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), IsDigitASCII)) return true;
  return IPv4Number(last).has_value();
}

Result<std::string> IPv4(std::string_view host) {
  std::vector<std::string_view> parts = SplitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  auto bad = [&] {
    return Err(Refuse(fmt::format("host {} is not an IPv4 address", Quote(host))));
  };
  if (parts.size() > 4) return bad();
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = IPv4Number(p);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return bad();
  }
  const uint64_t last_limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return bad();
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff,
                     (address >> 8) & 0xff, address & 0xff);
}

// "[...]" with the address in its shortest form: lower-case hex, the
// longest run of two or more zero pieces written as "::".
Result<std::string> IPv6(std::string_view bracketed) {
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  // inet_pton reads a C string: a NUL inside the brackets would end the
  // address early ("[::1\0x]" read as "[::1]"). Only the characters an
  // address is written with get that far.
  const bool address_characters = std::all_of(inner.begin(), inner.end(), [](char c) {
    return HexDigitValue(c) >= 0 || c == ':' || c == '.';
  });
  std::array<unsigned char, 16> bytes{};
  if (!address_characters || inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
    return Err(Refuse(fmt::format("host {} is not an IPv6 address", Quote(bracketed))));
  }
  std::array<int, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Whether `name` (decoded, lower case) holds only characters a host may
// have; bytes of non-ASCII characters pass, for the name processing.
bool HostCharactersAllowed(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) continue;
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// The ASCII form of an international host name, as the browser computes
// it: the Unicode mapping (case folded, compatibility forms such as
// full-width letters and ideographic full stops replaced), then each label
// that is not ASCII written as "xn--" plus its Punycode. `name` holds no
// NUL (HostCharactersAllowed refused it), so the library's C-string entry
// reads all of it.
Result<std::string> InternationalName(const std::string& name) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Err(std::string(idn2_strerror(rc)));
  std::string ascii = ToLowerASCII(out);
  idn2_free(out);
  return ascii;
}

Result<std::string> Host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') {
      return Err(Refuse(fmt::format("host {} has an unclosed \"[\"", Quote(text))));
    }
    return IPv6(text);
  }
  std::string name = ToLowerASCII(PercentDecode(text));
  if (name.empty()) return Err(Refuse("host is empty"));
  if (!HostCharactersAllowed(name)) {
    return Err(Refuse(fmt::format("host {} contains a character hosts cannot have", Quote(text))));
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto ascii = InternationalName(name);
    if (!ascii) {
      return Err(
          Refuse(fmt::format("host {} is not an international name the browser can read ({})",
                             Quote(text), ascii.error().message())));
    }
    // The mapping can produce characters a host cannot have (a full-width
    // "/") and digits from other scripts, so the result is read again.
    name = *std::move(ascii);
    if (name.empty() || !HostCharactersAllowed(name)) {
      return Err(
          Refuse(fmt::format("host {} contains a character hosts cannot have", Quote(text))));
    }
  }
  if (EndsInNumber(name)) return IPv4(name);
  return name;
}

// Reads `authority` ([userinfo "@"] host [":" port]) into `url`.
Status Authority(WebURL& url, std::string_view authority) {
  std::string_view hostport = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view creds = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const size_t colon = creds.find(':');
    url.username = Encoded(creds.substr(0, colon), Part::kUserinfo);
    if (colon != std::string_view::npos) {
      url.password = Encoded(creds.substr(colon + 1), Part::kUserinfo);
    }
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    if (hostport[i] == ']') in_brackets = false;
    if (hostport[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = hostport.substr(0, colon);
  if (host_text.empty()) return Err(Refuse("host is missing"));
  auto host = Host(host_text);
  if (!host) return Err(host.error());
  url.has_host = true;
  url.host = *std::move(host);
  if (colon == std::string_view::npos) return Ok();
  const std::string_view port = hostport.substr(colon + 1);
  uint32_t value = 0;
  for (char c : port) {
    if (!IsDigitASCII(c)) return Err(Refuse(fmt::format("port {} is not a number", Quote(port))));
    value = std::min<uint32_t>(value * 10 + (c - '0'), 65536);
  }
  if (value > 65535) return Err(Refuse(fmt::format("port {} is out of range", Quote(port))));
  if (!port.empty() && DefaultPort(url.scheme) != value) url.port = static_cast<uint16_t>(value);
  return Ok();
}

// Most segments are neither, and are told apart by their first character.
// What a path segment is to dot-segment resolution: 1 for "." (or
// "%2e"), 2 for ".." (or ".%2e", "%2e.", "%2e%2e"), 0 for a name. Told by
// its length first: most segments of a long path are none of these.
int DotSegment(std::string_view s) {
  auto escaped_dot = [&](size_t at) {
    return s[at] == '%' && EqualFoldASCII(s.substr(at, 3), "%2e");
  };
  switch (s.size()) {
    case 1:
      return s[0] == '.' ? 1 : 0;
    case 2:
      return s[0] == '.' && s[1] == '.' ? 2 : 0;
    case 3:
      return escaped_dot(0) ? 1 : 0;
    case 4:
      return (s[0] == '.' && escaped_dot(1)) || (escaped_dot(0) && s[3] == '.') ? 2 : 0;
    case 6:
      return escaped_dot(0) && escaped_dot(3) ? 2 : 0;
    default:
      return 0;
  }
}

// Whether the path text `text` holds a "\" or a segment that may be "." or
// ".." (one that begins with "." or "%", as "%2e" does).
bool MayHoldDotSegmentOrBackslash(std::string_view text) {
  return text.find('\\') != std::string_view::npos || SegmentStartsWith(text, '.', '%');
}

// Appends the path text `text` (up to "?" or "#") to `path`, a path of
// "/"-led segments, segment by segment, resolving "." and ".." as the
// browser does. Each character is encoded once and each segment removed at
// most once, so the work is linear in the text's length.
void AppendPath(std::string& path, std::string_view text) {
  if (!MayHoldDotSegmentOrBackslash(text)) {
    // Every segment stays as it is: the path is the text, encoded.
    path.push_back('/');
    AppendEncoded(path, text, Part::kPath);
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < text.size() && !IsSlash(text[end])) ++end;
    const bool last = end == text.size();
    // A dot segment is one before encoding as after: encoding only ever
    // writes escapes of characters that are not ".".
    const std::string_view segment = text.substr(start, end - start);
    if (const int dots = DotSegment(segment); dots == 2) {
      if (!path.empty()) path.resize(path.rfind('/'));
      if (last) path.push_back('/');
    } else if (dots == 1) {
      if (last) path.push_back('/');
    } else {
      path.push_back('/');
      AppendEncoded(path, segment, Part::kPath);
    }
    if (last) return;
    start = end + 1;
  }
}

// The path of `path` without its last segment ("/a/b" gives "/a").
std::string_view WithoutLastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Reads a query and a fragment from `rest`, which is empty or starts with
// "?" or "#".
void QueryFragment(WebURL& url, std::string_view rest) {
  if (!rest.empty() && rest.front() == '?') {
    const size_t hash = rest.find('#');
    url.query =
        Encoded(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1), Part::kQuery);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = Encoded(rest.substr(1), Part::kFragment);
}

// The part of `rest` from its first "?" or "#" on; "" when it has neither.
std::string_view FromQuery(std::string_view rest) {
  const size_t end = QueryOrFragmentStart(rest);
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

// Reads what follows the authority (or the path of a relative reference):
// the path onto `segments`, then the query and the fragment.
void PathQueryFragment(WebURL& url, std::string_view base_path, std::string_view rest) {
  std::string path(base_path);
  const std::string_view text = rest.substr(0, QueryOrFragmentStart(rest));
  path.reserve(base_path.size() + text.size() + 1);
  AppendPath(path, text);
  url.path = std::move(path);
  QueryFragment(url, FromQuery(rest));
}

// `rest` starts where the authority does (the slashes before it dropped).
// Without `with_path` only the authority is read.
Result<WebURL> FromAuthority(WebURL url, std::string_view rest, bool with_path = true) {
  size_t end = 0;
  while (end < rest.size() && !IsSlash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  if (Status s = Authority(url, rest.substr(0, end)); !s) return Err(s.error());
  if (!with_path) return url;
  rest.remove_prefix(end);
  if (!rest.empty() && IsSlash(rest.front())) rest.remove_prefix(1);
  PathQueryFragment(url, {}, rest);
  return url;
}

std::string_view DropSlashes(std::string_view rest) {
  while (!rest.empty() && IsSlash(rest.front())) rest.remove_prefix(1);
  return rest;
}

void TakeAuthority(WebURL& url, const WebURL& base) {
  url.username = base.username;
  url.password = base.password;
  url.has_host = base.has_host;
  url.host = base.host;
  url.port = base.port;
}

// A reference without scheme (or of the base's own scheme without "//")
// against a base of a read scheme.
Result<WebURL> Relative(WebURL url, const WebURL& base, std::string_view rest) {
  if (!rest.empty() && IsSlash(rest.front())) {
    if (rest.size() > 1 && IsSlash(rest[1])) return FromAuthority(url, DropSlashes(rest));
    TakeAuthority(url, base);
    PathQueryFragment(url, {}, rest.substr(1));
    return url;
  }
  TakeAuthority(url, base);
  url.path = base.path;
  url.query = base.query;
  if (rest.empty()) return url;
  if (rest.front() == '#') {
    QueryFragment(url, rest);
    return url;
  }
  url.query.reset();
  if (rest.front() == '?') {
    QueryFragment(url, rest);
    return url;
  }
  PathQueryFragment(url, WithoutLastSegment(base.path), rest);
  return url;
}

}  // namespace

bool WebURL::Read() const { return IsReadScheme(scheme); }

std::string WebURL::HostName() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string WebURL::RequestTarget() const {
  std::string out = path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  return out;
}

std::string WebURL::Href() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += RequestTarget();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> WebScheme(std::string_view text) {
  // Prepare() of the whole text would copy all of it; the scheme needs only
  // its beginning, read with the same rules.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':' && !scheme.empty()) return ToLowerASCII(scheme);
    const bool allowed = scheme.empty()
                             ? IsAlpha(c)
                             : IsAlpha(c) || IsDigitASCII(c) || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    scheme.push_back(c);
  }
  return std::nullopt;
}

Result<WebURL> ParseWebHost(std::string_view text) {
  if (!AllASCII(text) && !ValidUTF8(text)) return Err(Refuse("the text is not valid UTF-8"));
  const std::string prepared = Prepare(text);
  const std::string_view in = prepared;
  WebURL url;
  const size_t n = SchemeLength(in);
  if (n == std::string_view::npos) return Err(Refuse(fmt::format("{} has no scheme", Quote(text))));
  url.scheme = ToLowerASCII(in.substr(0, n));
  if (!url.Read()) return url;
  return FromAuthority(std::move(url), DropSlashes(in.substr(n + 1)), /*with_path=*/false);
}

Result<WebURL> ParseWeb(std::string_view text, const WebURL* base) {
  if (!AllASCII(text) && !ValidUTF8(text)) return Err(Refuse("the text is not valid UTF-8"));
  const std::string prepared = Prepare(text);
  const std::string_view in = prepared;
  WebURL url;
  const size_t n = SchemeLength(in);
  if (n != std::string_view::npos) {
    url.scheme = ToLowerASCII(in.substr(0, n));
    const std::string_view rest = in.substr(n + 1);
    if (!url.Read()) {
      // Only the scheme of these is judged; the rest stays as written, with
      // controls and non-ASCII escaped as the browser would.
      url.path = Encoded(rest.substr(0, QueryOrFragmentStart(rest)), Part::kOpaque);
      QueryFragment(url, FromQuery(rest));
      return url;
    }
    // "http:/admin" and "http:admin" are relative to a base of the same
    // scheme; without one, any number of slashes leads to the authority.
    if (base != nullptr && base->scheme == url.scheme &&
        !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
      return Relative(std::move(url), *base, rest);
    }
    return FromAuthority(std::move(url), DropSlashes(rest));
  }
  if (base == nullptr) {
    return Err(Refuse(fmt::format("{} has no scheme", Quote(text))));
  }
  if (!base->Read()) {
    return Err(Refuse(
        fmt::format("{} cannot be resolved against a {} URL", Quote(text), Quote(base->scheme))));
  }
  url.scheme = base->scheme;
  return Relative(std::move(url), *base, in);
}

Result<WebURL> ResolveWeb(std::string_view base, std::string_view text) {
  auto b = ParseWeb(base);
  if (!b) return Err(b.error());
  return ParseWeb(text, &*b);
}

}  // namespace qv::url
