#include "proxy/knowledge/identity.h"

#include <exception>
#include <set>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/query.h"
#include "proxy/base/space.h"
#include "proxy/knowledge/text_rules.h"
#include "proxy/lib/url/url.h"

namespace qv::knowledge {

namespace {

constexpr size_t kMaxTemplateInput = 2048;
constexpr size_t kMaxTemplateSegments = 64;
constexpr size_t kMaxReasonScan = 4096;

constexpr std::string_view kDefaultDocumentNames[] = {"index.html", "index.htm", "default.html",
                                                      "default.htm"};

bool IsPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '-' || c == '_' || c == '{' || c == '}';
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes that may stand in a path as they are; anything else (blanks, quotes,
// braces, non-ASCII bytes ...) is percent-encoded before parsing, which does
// not change the decoded path.
bool PathByteAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

// Percent-decoding; nullopt on a "%" without two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s) {
  Result<std::string> decoded = PathUnescape(s);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Fragment bytes that are written as they are.
bool FragmentByteKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '!':
    case '(':
    case ')':
    case '*':
      return true;
    default:
      return false;
  }
}

// The fragment as the canonical URL writes it: as written when it is
// validly escaped, else escaped afresh.
std::optional<std::string> EscapedFragment(std::string_view raw) {
  std::optional<std::string> decoded = PercentDecode(raw);
  if (!decoded) return std::nullopt;
  bool valid = true;
  for (unsigned char c : raw) {
    if (c == '%' || c == '\'' || c == '[' || c == ']' || FragmentByteKept(c)) continue;
    valid = false;
    break;
  }
  if (valid) return std::string(raw);
  std::string out;
  for (unsigned char c : *decoded) {
    if (FragmentByteKept(c)) {
      out += static_cast<char>(c);
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

// Where the path starts in a reference without query and fragment.
size_t PathStart(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    size_t j = 1;
    while (j < s.size() &&
           ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
            (s[j] >= '0' && s[j] <= '9') || s[j] == '+' || s[j] == '-' || s[j] == '.')) {
      ++j;
    }
    if (j < s.size() && s[j] == ':') i = j + 1;
  }
  if (s.substr(i).starts_with("//")) {
    size_t slash = s.find('/', i + 2);
    return slash == std::string_view::npos ? s.size() : slash;
  }
  return i;
}

// A URL reference split into its parts. The query and the fragment are cut
// off as text first (at the first "#", then the first "?"), so that a query
// that is not strictly RFC 3986 ("?q={a|b}", "?bad=%zz") still has a page
// identity; the rest goes through the RFC 3986 parser.
std::optional<url::URL> ParseRef(std::string_view text) {
  for (unsigned char c : text) {
    if (IsControl(c)) return std::nullopt;
  }
  std::string_view rest = text;
  std::optional<std::string> fragment;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h + 1));
    if (!PercentDecode(*fragment)) return std::nullopt;
    rest = rest.substr(0, h);
  }
  std::optional<std::string> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t path_start = PathStart(rest);
  std::string prepared;
  // Before the path only non-ASCII bytes are escaped (a host in Unicode
  // decodes back to itself); anything else there stays for the parser to judge.
  for (unsigned char c : rest.substr(0, path_start)) {
    if (c >= 0x80) {
      AppendPercentEscape(prepared, c);
    } else {
      prepared += static_cast<char>(c);
    }
  }
  for (unsigned char c : rest.substr(path_start)) {
    if (PathByteAllowed(c)) {
      prepared += static_cast<char>(c);
    } else {
      AppendPercentEscape(prepared, c);
    }
  }
  Result<url::URL> parsed = url::Parse(prepared);
  if (!parsed) return std::nullopt;
  url::URL ref = *std::move(parsed);
  ref.has_query = query.has_value();
  ref.query = query.value_or("");
  ref.has_fragment = fragment.has_value();
  ref.fragment = fragment.value_or("");
  return ref;
}

// The host's identity form: decoded and lower case, IP literals in brackets.
std::string IdentityHost(const url::URL& u) {
  if (u.host_kind == url::HostKind::kIPv6 || u.host_kind == url::HostKind::kIPvFuture) {
    return ToLowerASCII(u.host);
  }
  return LowerUnicode(u.host_address);
}

bool HasSchemeAndHost(const url::URL& u) {
  return !u.scheme.empty() && u.has_authority && !IdentityHost(u).empty();
}

// A path without trailing slashes; "/" for an empty path or one made only of
// slashes.
std::string TrimTrailingSlashes(std::string path) {
  if (path.empty()) return "/";
  if (path == "/") return path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return "/";
  return path;
}

std::optional<std::string> CanonicalFrom(const url::URL& u) {
  std::optional<std::string> path = PercentDecode(u.path);
  if (!path) return std::nullopt;
  const std::string scheme = ToLowerASCII(u.scheme);
  std::string out = scheme;
  out += "://";
  out += IdentityHost(u);
  bool default_port =
      (scheme == "http" && u.port == "80") || (scheme == "https" && u.port == "443");
  if (!u.port.empty() && !default_port) {
    out += ':';
    out += u.port;
  }
  out += TrimTrailingSlashes(std::move(*path));
  if (u.has_query) {
    std::string q = CanonicalQuery(u.query);
    if (!q.empty()) {
      out += '?';
      out += q;
    }
  }
  if (u.has_fragment && !u.fragment.empty()) {
    std::optional<std::string> frag = EscapedFragment(u.fragment);
    if (!frag) return std::nullopt;
    out += '#';
    out += *frag;
  }
  return out;
}

// The route a fragment carries, in the escaped form the canonical URL
// writes it: every non-empty fragment counts, whether the application routes
// by it ("#/orders/12", "#!/x", "#Known%20Issue", "#flow/tab1") or it is a
// plain anchor. The store cannot tell the two apart from the text, so both
// are treated alike by the canonical URL, the route template and the queue's
// target path. nullopt for no fragment, an empty one or a malformed one.
std::optional<std::string> FragmentRoute(std::string_view fragment) {
  if (fragment.empty()) return std::nullopt;
  return EscapedFragment(fragment);
}

// The route template of a fragment: decoded, lower case, its query cut off,
// id-like segments read "{id}" and trailing slashes dropped; "" when nothing
// is left. Decoding lets a raw and an escaped spelling share one template.
std::string FragmentTemplate(std::string_view fragment) {
  if (size_t q = fragment.find('?'); q != std::string_view::npos) fragment = fragment.substr(0, q);
  std::string text = PercentDecode(fragment).value_or(std::string(fragment));
  std::string out;
  size_t pos = 0, kept = 0;
  while (pos <= text.size() && kept < kMaxTemplateSegments) {
    size_t next = text.find('/', pos);
    std::string_view seg = std::string_view(text).substr(
        pos, next == std::string::npos ? std::string_view::npos : next - pos);
    std::string lower = LowerUnicode(seg);
    if (AllDigits(lower) || IsUUIDLike(lower)) lower = "{id}";
    if (pos > 0) out += '/';
    out += lower;
    ++kept;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Characters a fragment written into free text runs over after its "#".
bool IsFragmentTextChar(char c) {
  return IsPathChar(c) || c == '%' || c == '!' || c == '$' || c == '&' || c == '+' || c == ',' ||
         c == ';' || c == '=' || c == ':' || c == '@' || c == '~' || c == '?';
}

}  // namespace

std::optional<std::string> CanonicalPageURL(std::string_view raw_url,
                                            std::string_view origin_hint) {
  try {
    std::string_view raw = TrimSpace(raw_url);
    if (raw.empty()) return std::nullopt;
    std::optional<url::URL> ref = ParseRef(raw);
    if (!ref) return std::nullopt;
    if (HasSchemeAndHost(*ref)) return CanonicalFrom(*ref);

    std::string_view hint_text = TrimSpace(origin_hint);
    if (hint_text.empty()) return std::nullopt;
    std::optional<url::URL> hint = ParseRef(hint_text);
    if (!hint || !HasSchemeAndHost(*hint)) return std::nullopt;
    url::URL resolved = url::Resolve(*hint, *ref);
    if (!HasSchemeAndHost(resolved)) return std::nullopt;
    return CanonicalFrom(resolved);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string CanonicalQuery(std::string_view encoded_query) {
  if (encoded_query.empty()) return "";
  return EncodeValues(ParseQueryAll(encoded_query).values);
}

std::string NormalizeURLPath(std::string_view text) {
  std::string_view s = FirstBytes(TrimSpace(text), kMaxTemplateInput);
  // The fragment is a part of the route (see FragmentRoute), so it is taken
  // off before the path is looked for: "h#/settings" has the path "/".
  std::optional<std::string_view> fragment;
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = s.substr(scheme + 3);
    size_t slash = rest.find('/');
    s = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);

  std::vector<std::string> segments;
  size_t pos = 0;
  while (pos <= s.size() && segments.size() < kMaxTemplateSegments) {
    size_t next = s.find('/', pos);
    std::string_view seg =
        s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!seg.empty()) {
      std::string lower = LowerUnicode(seg);
      if (AllDigits(lower) || IsUUIDLike(lower)) lower = "{id}";
      segments.push_back(std::move(lower));
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (!segments.empty()) {
    for (std::string_view name : kDefaultDocumentNames) {
      if (segments.back() == name) {
        segments.pop_back();
        break;
      }
    }
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (fragment) {
    std::string route = FragmentTemplate(*fragment);
    if (!route.empty()) {
      out += '#';
      out += route;
    }
  }
  return out;
}

bool IsUUIDLike(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (HexDigitValue(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

std::string NormalizeTargetURL(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return "";
  std::string path;
  std::optional<std::string> route;
  if (s.find("://") != std::string_view::npos) {
    try {
      std::optional<url::URL> u = ParseRef(s);
      if (!u) return "";
      std::optional<std::string> decoded = PercentDecode(u->path);
      if (!decoded || decoded->empty()) return "";
      path = std::move(*decoded);
      if (u->has_fragment) route = FragmentRoute(u->fragment);
    } catch (const std::exception&) {
      return "";
    }
  } else {
    std::string_view before = s;
    if (size_t h = s.find('#'); h != std::string_view::npos) {
      route = FragmentRoute(s.substr(h + 1));
      before = s.substr(0, h);
    }
    size_t cut = before.find('?');
    path = std::string(cut == std::string_view::npos ? before : before.substr(0, cut));
  }
  if (path.empty() || path[0] != '/') return "";
  path = TrimTrailingSlashes(std::move(path));
  // The same route as the page's canonical URL names: "/#/orders/12",
  // "/wiki#Known%20Issue".
  if (route) {
    path += '#';
    path += *route;
  }
  return path;
}

std::string ExtractTargetURLFromReason(std::string_view reason) {
  std::string_view s = FirstBytes(reason, kMaxReasonScan);
  std::set<std::string> found;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '/') {
      ++i;
      continue;
    }
    bool start = i == 0 || !IsPathChar(s[i - 1]) || s[i - 1] == '/';
    if (!start) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && IsPathChar(s[j])) ++j;
    // A route written after the path ("/#/settings", "/wiki#Known%20Issue")
    // belongs to it; punctuation that ends the sentence does not.
    if (j + 1 < s.size() && s[j] == '#' && IsFragmentTextChar(s[j + 1])) {
      size_t k = j + 1;
      while (k < s.size() && IsFragmentTextChar(s[k])) ++k;
      while (k > j + 1 && std::string_view(".,;:!?").find(s[k - 1]) != std::string_view::npos) --k;
      if (k > j + 1) j = k;
    }
    std::string_view candidate = s.substr(i, j - i);
    if (candidate != "/") {
      std::string norm = NormalizeTargetURL(candidate);
      if (!norm.empty()) found.insert(std::move(norm));
    }
    i = j;
  }
  if (found.size() == 1) return *found.begin();
  return "";
}

std::string ResolveTargetURL(std::string_view target_url, std::string_view reason) {
  std::string_view t = TrimSpace(target_url);
  if (!t.empty()) {
    std::string norm = NormalizeTargetURL(t);
    if (!norm.empty()) return norm;
  }
  return ExtractTargetURLFromReason(reason);
}

std::pair<std::string, std::vector<int64_t>> IntInClause(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {"NULL", {}};
  std::string placeholders;
  placeholders.reserve(ids.size() * 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) placeholders += ',';
    placeholders += '?';
  }
  return {placeholders, ids};
}

}  // namespace qv::knowledge
