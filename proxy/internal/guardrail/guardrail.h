// The sensitive-area guardrail: keeps the browser away from URL paths the
// session's app context marks as sensitive (account deletion, billing, admin
// consoles ...). A policy is a mode plus a list of path patterns; checks judge
// only the path of a URL, never its scheme, host, query or fragment.
//
// Policies are built once per session and never changed afterwards, so one
// may be read from any thread without a lock. Where no policy exists, pass a
// null pointer to the free functions: an absent policy allows everything. A
// default-constructed Policy (mode off, no patterns) behaves the same.
#ifndef QV_INTERNAL_GUARDRAIL_GUARDRAIL_H_
#define QV_INTERNAL_GUARDRAIL_GUARDRAIL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/internal/policymode/policymode.h"

namespace qv::guardrail {

// How the worker's notice of a request it refused inside the browser begins
// (see navscope::kBlockedNavigationNotice).
inline constexpr std::string_view kBlockedRequestNotice = "Quorvalent blocked this request: ";

// What a policy does with a URL on a sensitive area: off, warn or enforce.
using Mode = policymode::Mode;
using policymode::kOffLimits;
using policymode::ModeName;

// The first result of a check.
enum Decision : int {
  DecisionAllow = 0,
  DecisionWarn = 1,   // on a sensitive area, but allowed
  DecisionBlock = 2,  // refused; the check's error carries the agent's message
};

// Longest pattern accepted, in bytes.
inline constexpr size_t kMaxPatternBytes = 2048;
// Most path segments a pattern may have.
inline constexpr size_t kMaxPatternSegments = 64;

// How the user allows a sensitive area, for the log and the dashboard; the
// agent is only told the place is off limits (navscope::kOffLimits).
inline constexpr std::string_view kEnforceRemedy =
    "guardrail_mode=enforce \xE2\x80\x94 set it to warn or off in config.yaml to allow this";

// The mode `raw` names, white space around it and letter case aside, or
// "guardrail_mode must be one of off/warn/enforce, got %q" quoting `raw`.
Result<Mode> ParseMode(std::string_view raw);

// The normalised path segments of a URL or pattern text: the path the
// browser requests for it (url::ParseWeb: white space around it and tabs
// and line breaks in it dropped, "\" read as "/", what the browser escapes
// percent-encoded, "." and ".." resolved; the query and the fragment are
// no part of it, so "https://x.test/?next=/admin" has the path "/"). A text
// without scheme, as patterns are written, is read as the path of a URL on
// any host; a URL of another scheme (about:blank) has no path. Then
// percent-escapes of unreserved characters (A-Z a-z 0-9 - . _ ~) are
// decoded, every other escape kept (lower-cased), dot segments resolved
// again, empty segments dropped and every segment lower-cased. Patterns go
// through the same steps as URLs, so a pattern and the URL a browser would
// load for it always agree ("/café" matches what the browser sends for
// "http://x.test/café").
std::vector<std::string> PathSegments(std::string_view text);

// The path segments of `text` as common web servers resolve them, which can
// differ from what the browser sends: PathSegments() with, in addition,
// "%2F" and "%5C" (any case) read as "/", ";params" cut from each segment,
// trailing dots and blanks (also as "%20" or "%09") cut from each segment,
// and only then "." and ".." resolved. "/admin;x/y", "/admin%2Fy" and
// "/admin./y" all reach /admin/y on some server.
std::vector<std::string> ServerPathSegments(std::string_view text);

// Whether a request with `method` (any case) may change state on the
// server: every method except GET, HEAD and OPTIONS.
bool IsStateChangingMethod(std::string_view method);

// One compiled sensitive-area pattern. Segments are matched whole: "*" is
// exactly one URL segment, "**" zero or more, anything else must be equal.
class CompiledPattern {
 public:
  // The pattern exactly as configured (untrimmed).
  const std::string& Raw() const { return raw_; }
  // The normalised segments the pattern matches against.
  const std::vector<std::string>& segments() const { return segments_; }

  // Whether the whole path of `url` matches the pattern, in the form the
  // browser sends it or in the form a server may resolve it to.
  bool Matches(std::string_view url) const;

  friend bool operator==(const CompiledPattern&, const CompiledPattern&) = default;

 private:
  friend Result<CompiledPattern> CompilePattern(std::string_view raw);
  friend class Policy;
  CompiledPattern(std::string raw, std::vector<std::string> segments)
      : raw_(std::move(raw)), segments_(std::move(segments)) {}

  std::string raw_;
  std::vector<std::string> segments_;
};

// The compiled pattern, or the first limit it breaks: longer than 2048
// bytes, blank, containing a control character (below U+0020), more than 64
// segments after normalisation.
Result<CompiledPattern> CompilePattern(std::string_view raw);

// What CheckURL decided. `matched` is set for DecisionWarn and DecisionBlock,
// `error` for DecisionBlock only.
struct CheckResult {
  Decision decision = DecisionAllow;
  std::optional<CompiledPattern> matched;
  std::optional<Error> error;
};

class Policy {
 public:
  // Mode off and no patterns: allows everything.
  Policy() = default;
  Policy(Mode mode, std::vector<CompiledPattern> patterns)
      : mode_(mode), patterns_(std::move(patterns)) {}

  Mode mode() const { return mode_; }
  const std::vector<CompiledPattern>& patterns() const { return patterns_; }

  // Allow in mode off; otherwise the first pattern in list order that
  // matches `url` decides: block with the agent's message in mode enforce,
  // warn in mode warn. Allow when none matches.
  CheckResult CheckURL(std::string_view url) const;

 private:
  Mode mode_ = Mode::kOff;
  std::vector<CompiledPattern> patterns_;
};

// A policy holding `mode` and `patterns` unchanged.
Policy NewPolicy(Mode mode, std::vector<CompiledPattern> patterns);

// policy->CheckURL(url), or DecisionAllow when `policy` is null.
CheckResult CheckURL(const Policy* policy, std::string_view url);

// The compiled "url_pattern" of every object in the app context's
// "sensitive_areas" array, in array order. Items of another shape and
// patterns that do not compile are skipped; a null or non-object context, or
// a missing or non-array "sensitive_areas", gives no patterns. Member names
// are matched exactly.
std::vector<CompiledPattern> PatternsFromAppContext(const json::Value& app_context);

// The Raw() text of each pattern, in order; empty (never absent) when there
// are none, so a worker's configuration always carries a list.
std::vector<std::string> RawPatterns(const std::vector<CompiledPattern>& patterns);

}  // namespace qv::guardrail

#endif  // QV_INTERNAL_GUARDRAIL_GUARDRAIL_H_
