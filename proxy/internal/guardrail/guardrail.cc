#include "proxy/internal/guardrail/guardrail.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/lib/url/scan.h"
#include "proxy/lib/url/url.h"
#include "proxy/lib/url/web.h"

namespace qv::guardrail {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The first "/" of `path` from `from` on, or its end. Most segments are
// short, where a call of memchr for each costs more than a loop; a long one
// is left to memchr.
size_t SlashOrEnd(std::string_view path, size_t from) {
  const size_t short_end = std::min(path.size(), from + 32);
  while (from < short_end && path[from] != '/') ++from;
  if (from < short_end || from == path.size()) return from;
  const size_t slash = path.find('/', from);
  return slash == std::string_view::npos ? path.size() : slash;
}

// A segment of a path text: where it starts and ends.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The segments of a resolved path, read from its text where they are
// needed: a match looks at the first segments and the last ones, and
// between them only as far as the pattern asks, so a path of a million
// segments is neither split nor copied. Empty segments do not count.
class Segments {
 public:
  explicit Segments(std::string text) : text_(std::move(text)) {}

  // The first segment starting at or after `from`, if any.
  std::optional<Span> Next(size_t from) const {
    while (from < text_.size() && text_[from] == '/') ++from;
    if (from >= text_.size()) return std::nullopt;
    return Span{from, SlashOrEnd(text_, from)};
  }
  // The last segment ending at or before `to`, if any.
  std::optional<Span> Previous(size_t to) const {
    while (to > 0 && text_[to - 1] == '/') --to;
    if (to == 0) return std::nullopt;
    const void* slash = ::memrchr(text_.data(), '/', to);
    const size_t begin =
        slash == nullptr ? 0
                         : static_cast<size_t>(static_cast<const char*>(slash) - text_.data()) + 1;
    return Span{begin, to};
  }
  std::string_view Text(Span s) const {
    return std::string_view(text_).substr(s.begin, s.end - s.begin);
  }
  size_t end() const { return text_.size(); }

  std::vector<std::string> Strings() const {
    std::vector<std::string> out;
    for (std::optional<Span> s = Next(0); s; s = Next(s->end)) out.emplace_back(Text(*s));
    return out;
  }

 private:
  std::string text_;
};

// Appends one raw segment as the browser would request it, lower-cased:
// escapes of unreserved characters decoded ("%61dmin" is "admin", "%2E" is
// "."), other escapes kept with lower-case hex digits.
void AppendNormalizedSegment(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  for (size_t i = 0; i < raw.size();) {
    // The text up to the next escape, lower-cased in one go.
    const size_t pct = std::min(raw.find('%', i), raw.size());
    url::AppendLowerASCII(out, raw.substr(i, pct - i));
    i = pct;
    if (i == raw.size()) return;
    if (i + 2 < raw.size()) {
      if (const int byte = HexDigitsValue(raw, i + 1, 2); byte >= 0) {
        const auto decoded = static_cast<unsigned char>(byte);
        if (IsUnreserved(decoded)) {
          out.push_back(LowerASCII(static_cast<char>(decoded)));
        } else {
          out.push_back('%');
          out.push_back(LowerASCII(raw[i + 1]));
          out.push_back(LowerASCII(raw[i + 2]));
        }
        i += 3;
        continue;
      }
    }
    out.push_back('%');
    ++i;
  }
}

// The length of a leading "http:" or "https:" (any case), else 0.
size_t HttpSchemeLength(std::string_view text) {
  for (std::string_view scheme : {"http:", "https:"}) {
    if (text.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), text.begin(),
                   [](char a, char b) { return a == LowerASCII(b); })) {
      return scheme.size();
    }
  }
  return 0;
}

// The path part of a text the browser's reading refuses, as written: after
// the first "://" only what follows the authority (up to its first "/");
// query and fragment cut. After an http(s) scheme any number of slashes
// lead to the authority, as the browser reads it. Reading a wider path
// than the browser would only ever matches more.
std::string_view PathPart(std::string_view text) {
  if (size_t scheme = HttpSchemeLength(text); scheme > 0) {
    text.remove_prefix(scheme);
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    size_t slash = text.find('/');
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  } else if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    text.remove_prefix(sep + 3);
    size_t slash = text.find('/');
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  if (size_t q = text.find('?'); q != std::string_view::npos) text = text.substr(0, q);
  if (size_t h = text.find('#'); h != std::string_view::npos) text = text.substr(0, h);
  return text;
}

// The characters of `path` with "%2F" and "%5C" (any case) turned into "/".
std::string DecodeSlashes(std::string_view path) {
  if (path.find('%') == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const char a = path[i + 1];
      const char b = LowerASCII(path[i + 2]);
      if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) {
        out.push_back('/');
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

// Appends a segment as a server reads it: ";params" cut, trailing dots and
// blanks (literal or escaped) cut; "." and ".." stay for the dot-segment
// step.
void AppendServerSegment(std::string& out, std::string_view raw) {
  const size_t start = out.size();
  AppendNormalizedSegment(out, raw);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == ';') {
      out.resize(i);
      break;
    }
  }
  const std::string_view s = std::string_view(out).substr(start);
  if (s == "." || s == "..") return;
  while (out.size() > start) {
    const std::string_view rest = std::string_view(out).substr(start);
    if (rest.back() == '.' || rest.back() == ' ' || rest.back() == '\t') {
      out.pop_back();
    } else if (rest.ends_with("%20") || rest.ends_with("%09")) {
      out.resize(out.size() - 3);
    } else {
      return;
    }
  }
}

// Whether `path` may hold a dot segment: only a segment that begins with
// "." can be one.
bool MayHoldDotSegments(std::string_view path) { return url::SegmentStartsWith(path, '.', '.'); }

// The segments of `mapped` after "." and ".." are resolved (before empty
// segments are dropped, as the browser does: "/admin//../x" loads
// "/admin/x", not "/x"), without the empty ones.
Segments Resolved(std::string mapped) {
  return Segments(MayHoldDotSegments(mapped) ? url::RemoveDotSegments(mapped) : std::move(mapped));
}

// The browser's reading of `path`: each segment normalised. An escape never
// spans a "/" and never decodes to one, so the whole path is normalised in
// one go.
Segments BrowserSegments(std::string_view path) {
  std::string mapped;
  mapped.reserve(path.size());
  AppendNormalizedSegment(mapped, path);
  return Resolved(std::move(mapped));
}

// A server's reading of `path`: "%2F" and "%5C" as "/", then each segment
// as AppendServerSegment reads it. A mapped segment never holds a "/", so
// joining them again keeps the segment boundaries. Every step is one pass
// over the path, whatever its length.
Segments ServerSegments(std::string_view browser_path) {
  const std::string path = DecodeSlashes(browser_path);
  std::string mapped;
  mapped.reserve(path.size());
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = SlashOrEnd(path, start);
    if (start > 0) mapped.push_back('/');
    AppendServerSegment(mapped, std::string_view(path).substr(start, end - start));
    start = end + 1;
  }
  return Resolved(std::move(mapped));
}

// `text` trimmed, without tabs and line breaks, "\" read as "/".
std::string CleanURLText(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : TrimSpace(text)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    cleaned.push_back(c == '\\' ? '/' : c);
  }
  return cleaned;
}

// The path the browser requests for `text`, before the server's reading:
// for an http(s) URL the path it sends, read by the browser's rules (query
// and fragment are not part of it); for a text without scheme (a pattern,
// or a path) the path a URL on any host with that text as its path would
// send; nothing for other schemes, which send no request path. A text the
// browser's reading refuses (an unusable host, not UTF-8) is judged on its
// path as written.
std::string BrowserPath(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  Result<url::WebURL> parsed = url::WebScheme(trimmed).has_value()
                                   ? url::ParseWeb(trimmed)
                                   : url::ParseWeb("http://h/" + std::string(trimmed));
  if (!parsed) return std::string(PathPart(CleanURLText(text)));
  return parsed->Read() ? std::move(parsed->path) : std::string();
}

}  // namespace

Result<Mode> ParseMode(std::string_view raw) {
  return policymode::ParseMode(raw, "guardrail_mode");
}

std::vector<std::string> PathSegments(std::string_view text) {
  return BrowserSegments(BrowserPath(text)).Strings();
}

std::vector<std::string> ServerPathSegments(std::string_view text) {
  return ServerSegments(BrowserPath(text)).Strings();
}

namespace {

// `url` as a refusal quotes it: whole up to kMaxQuotedURLBytes, else its
// beginning and "..." (a page may send a URL of megabytes, and the agent
// needs only to recognise it).
constexpr size_t kMaxQuotedURLBytes = 2048;
std::string Abbreviated(std::string_view url) {
  if (url.size() <= kMaxQuotedURLBytes) return std::string(url);
  size_t cut = kMaxQuotedURLBytes;
  // Never inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  return std::string(url.substr(0, cut)) + "...";
}

bool MatchPattern(const std::vector<std::string>& pattern, const Segments& path);

// Both readings of `url`'s path, from one reading of the URL.
struct BothReadings {
  Segments browser;
  // Absent where a server reads the path as the browser sends it.
  std::optional<Segments> server;

  bool Match(const std::vector<std::string>& pattern) const {
    return MatchPattern(pattern, browser) || (server && MatchPattern(pattern, *server));
  }
};

// Whether a server's reading of `path` can differ from the browser's: only
// escapes ("%2F", "%20"), ";params", dots and blanks give it a way to.
bool ServerReadsOtherwise(std::string_view path) { return url::HoldsAnyOf(path, "%;. \t"); }

BothReadings ReadPaths(std::string_view url) {
  const std::string path = BrowserPath(url);
  BothReadings paths{BrowserSegments(path), std::nullopt};
  if (ServerReadsOtherwise(path)) {
    paths.server = ServerSegments(path);
  }
  return paths;
}

// Whether the pattern segment `p` matches the path segment `u`: "*" any
// one, anything but "**" an equal one.
bool SegmentMatches(std::string_view p, std::string_view u) { return p == "*" || p == u; }

// Whether the pattern segments match the whole of `path`: "*" one segment,
// "**" zero or more, anything else an equal segment. The segments before
// the first "**" must be the path's first ones and those after the last
// "**" its last ones; each run between two "**" is then found, in order,
// at its leftmost place in what lies between, which leaves the most room
// for the runs after it. Without "**" the pattern is the whole path. The
// work is the pattern's length for its two ends (at most
// kMaxPatternSegments each), and a walk over the middle of the path only
// for a pattern with runs between two "**".
bool MatchPattern(const std::vector<std::string>& pattern, const Segments& path) {
  const size_t k = pattern.size();
  size_t first_any = k, last_any = k;
  for (size_t i = 0; i < k; ++i) {
    if (pattern[i] != "**") continue;
    if (first_any == k) first_any = i;
    last_any = i;
  }
  // The head: the path's first segments.
  size_t from = 0;
  for (size_t i = 0; i < first_any; ++i) {
    const std::optional<Span> u = path.Next(from);
    if (!u || !SegmentMatches(pattern[i], path.Text(*u))) return false;
    from = u->end;
  }
  if (first_any == k) return !path.Next(from);
  // The tail: the path's last segments, after the head's.
  size_t to = path.end();
  for (size_t i = k; i > last_any + 1; --i) {
    const std::optional<Span> u = path.Previous(to);
    if (!u || u->begin < from || !SegmentMatches(pattern[i - 1], path.Text(*u))) return false;
    to = u->begin;
  }
  // The runs between, each at its leftmost place in [from, to).
  for (size_t i = first_any + 1; i < last_any;) {
    if (pattern[i] == "**") {
      ++i;
      continue;
    }
    size_t run_end = i;
    while (pattern[run_end] != "**") ++run_end;
    for (;;) {
      const std::optional<Span> start = path.Next(from);
      if (!start || start->end > to) return false;
      std::optional<Span> u = start;
      size_t j = i;
      while (j < run_end && u && u->end <= to && SegmentMatches(pattern[j], path.Text(*u))) {
        ++j;
        if (j < run_end) u = path.Next(u->end);
      }
      if (j == run_end) {
        from = u->end;
        break;
      }
      from = start->end;
    }
    i = run_end;
  }
  return true;
}

}  // namespace

bool IsStateChangingMethod(std::string_view method) {
  const std::string m = ToLowerASCII(method);
  return m != "get" && m != "head" && m != "options";
}

Result<CompiledPattern> CompilePattern(std::string_view raw) {
  if (raw.size() > kMaxPatternBytes) {
    return Err(fmt::format("guardrail: pattern exceeds {} characters", kMaxPatternBytes));
  }
  if (TrimSpace(raw).empty()) return Err("guardrail: pattern is empty after normalization");
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return Err("guardrail: pattern contains control characters");
    }
  }
  std::vector<std::string> segments = PathSegments(raw);
  if (segments.size() > kMaxPatternSegments) {
    return Err(
        fmt::format("guardrail: pattern has more than {} path segments", kMaxPatternSegments));
  }
  return CompiledPattern(std::string(raw), std::move(segments));
}

bool CompiledPattern::Matches(std::string_view url) const {
  return ReadPaths(url).Match(segments_);
}

CheckResult Policy::CheckURL(std::string_view url) const {
  if (mode_ == Mode::kOff) return {};
  const BothReadings paths = ReadPaths(url);
  for (const CompiledPattern& pattern : patterns_) {
    if (!paths.Match(pattern.segments())) continue;
    CheckResult result;
    result.matched = pattern;
    if (mode_ == Mode::kEnforce) {
      result.decision = DecisionBlock;
      result.error = Error(fmt::format("navigation blocked: sensitive area {} matched {} — {}",
                                       Quote(pattern.Raw()), Quote(Abbreviated(url)), kOffLimits));
    } else {
      result.decision = DecisionWarn;
    }
    return result;
  }
  return {};
}

Policy NewPolicy(Mode mode, std::vector<CompiledPattern> patterns) {
  return Policy(mode, std::move(patterns));
}

CheckResult CheckURL(const Policy* policy, std::string_view url) {
  if (policy == nullptr) return {};
  return policy->CheckURL(url);
}

std::vector<CompiledPattern> PatternsFromAppContext(const json::Value& app_context) {
  std::vector<CompiledPattern> patterns;
  if (!app_context.is_object()) return patterns;
  const json::Object& ctx = app_context.as_object();
  auto areas = ctx.find("sensitive_areas");
  if (areas == ctx.end() || !areas->second.is_array()) return patterns;
  for (const json::Value& item : areas->second.as_array()) {
    if (!item.is_object()) continue;
    auto pattern = item.as_object().find("url_pattern");
    if (pattern == item.as_object().end() || !pattern->second.is_string()) continue;
    if (auto compiled = CompilePattern(pattern->second.as_string())) {
      patterns.push_back(*std::move(compiled));
    }
  }
  return patterns;
}

std::vector<std::string> RawPatterns(const std::vector<CompiledPattern>& patterns) {
  std::vector<std::string> raw;
  raw.reserve(patterns.size());
  for (const CompiledPattern& p : patterns) raw.push_back(p.Raw());
  return raw;
}

}  // namespace qv::guardrail
