#include "proxy/internal/guardrail/guardrail.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/lib/url/url.h"
#include "proxy/lib/url/web.h"

namespace qv::guardrail {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// One raw segment as the browser would request it, lower-cased: escapes of
// unreserved characters decoded ("%61dmin" is "admin", "%2E" is "."), other
// escapes kept with lower-case hex digits.
std::string NormalizeSegment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size()) {
      if (const int byte = HexDigitsValue(raw, i + 1, 2); byte >= 0) {
        const auto decoded = static_cast<unsigned char>(byte);
        if (IsUnreserved(decoded)) {
          out.push_back(LowerASCII(static_cast<char>(decoded)));
        } else {
          out.push_back('%');
          out.push_back(LowerASCII(raw[i + 1]));
          out.push_back(LowerASCII(raw[i + 2]));
        }
        i += 2;
        continue;
      }
    }
    out.push_back(LowerASCII(c));
  }
  return out;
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

// A segment as a server reads it: ";params" cut, trailing dots and blanks
// (literal or escaped) cut; "." and ".." stay for the dot-segment step.
std::string ServerSegment(std::string_view raw) {
  std::string s = NormalizeSegment(raw);
  if (size_t semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  if (s == "." || s == "..") return s;
  for (;;) {
    if (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\t')) {
      s.pop_back();
    } else if (s.ends_with("%20") || s.ends_with("%09")) {
      s.resize(s.size() - 3);
    } else {
      return s;
    }
  }
}

// Splits `path` on "/", maps each part through `segment`, resolves "." and
// ".." in what that gives (before empty segments are dropped, as the browser
// does: "/admin//../x" loads "/admin/x", not "/x"), then drops empty
// segments. A mapped segment never holds a "/", so joining them again keeps
// the segment boundaries.
template <typename SegmentFn>
std::vector<std::string> ResolveSegments(std::string_view path, SegmentFn segment) {
  std::string mapped;
  mapped.reserve(path.size());
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (start > 0) mapped.push_back('/');
    mapped += segment(path.substr(start, end - start));
    start = end + 1;
  }
  const std::string resolved = url::RemoveDotSegments(mapped);
  std::vector<std::string> segments;
  start = 0;
  while (start < resolved.size()) {
    size_t end = resolved.find('/', start);
    if (end == std::string::npos) end = resolved.size();
    if (end > start) segments.emplace_back(resolved, start, end - start);
    start = end + 1;
  }
  return segments;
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
  return parsed->Read() ? parsed->path : std::string();
}

}  // namespace

Result<Mode> ParseMode(std::string_view raw) {
  return policymode::ParseMode(raw, "guardrail_mode");
}

std::vector<std::string> PathSegments(std::string_view text) {
  return ResolveSegments(BrowserPath(text), NormalizeSegment);
}

std::vector<std::string> ServerPathSegments(std::string_view text) {
  return ResolveSegments(DecodeSlashes(BrowserPath(text)), ServerSegment);
}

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
  return MatchesSegments(PathSegments(url)) || MatchesSegments(ServerPathSegments(url));
}

bool CompiledPattern::MatchesSegments(const std::vector<std::string>& path) const {
  const size_t n = path.size();
  // next[j]: whether the pattern segments after the current one match
  // path[j..n). Built from the last pattern segment backwards; at the start
  // only the empty remainder matches the empty pattern.
  std::vector<char> next(n + 1, 0);
  next[n] = 1;
  std::vector<char> cur(n + 1, 0);
  for (size_t i = segments_.size(); i-- > 0;) {
    const std::string& p = segments_[i];
    if (p == "**") {
      // Zero segments (next[j]) or one more segment and "**" again (cur[j+1]).
      cur[n] = next[n];
      for (size_t j = n; j-- > 0;) cur[j] = next[j] || cur[j + 1];
    } else {
      cur[n] = 0;
      for (size_t j = 0; j < n; ++j) cur[j] = next[j + 1] && (p == "*" || p == path[j]);
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

CheckResult Policy::CheckURL(std::string_view url) const {
  if (mode_ == Mode::kOff) return {};
  const std::vector<std::string> path = PathSegments(url);
  const std::vector<std::string> server_path = ServerPathSegments(url);
  for (const CompiledPattern& pattern : patterns_) {
    if (!pattern.MatchesSegments(path) && !pattern.MatchesSegments(server_path)) continue;
    CheckResult result;
    result.matched = pattern;
    if (mode_ == Mode::kEnforce) {
      result.decision = DecisionBlock;
      result.error = Error(fmt::format("navigation blocked: sensitive area {} matched {} — {}",
                                       Quote(pattern.Raw()), Quote(url), kOffLimits));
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
