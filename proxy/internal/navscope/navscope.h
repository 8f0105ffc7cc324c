// The navigation scope: keeps the browser on the session's target site. Only
// http and https URLs may be loaded at all (AllowedScheme), and a URL's host
// is judged against the target host taken from the session's app context
// (HostPolicy): the same host, or a host of the same registrable domain, is
// in scope.
//
// Policies are built once per session and never changed afterwards, so one
// may be read from any thread without a lock. Where no policy exists, pass a
// null pointer to the free functions: an absent policy allows every host. A
// default-constructed HostPolicy (mode off, no target) behaves the same.
#ifndef QV_INTERNAL_NAVSCOPE_NAVSCOPE_H_
#define QV_INTERNAL_NAVSCOPE_NAVSCOPE_H_

#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/internal/policymode/policymode.h"
#include "proxy/lib/url/url.h"

namespace qv::navscope {

// How the worker's notice of a navigation it refused inside the browser
// begins; its navigate answer carries the same text, and the tool server
// tells such a refusal from an unreachable site by it.
inline constexpr std::string_view kBlockedNavigationNotice = "Quorvalent blocked this navigation: ";

// What a policy does with a host outside the scope: off, warn or enforce.
using Mode = policymode::Mode;
using policymode::ModeName;

// The first result of a check.
enum Decision : int {
  DecisionAllow = 0,
  DecisionWarn = 1,   // outside the scope, but allowed
  DecisionBlock = 2,  // refused; the check's error carries the agent's message
};

// Identity of the URL parser's refusal inside AllowedScheme's error:
// Is(err, kErrURLParse) holds when the text did not parse at all.
inline const Sentinel& kErrURLParse = url::kErrParse;

// The mode `raw` names, white space around it and letter case aside, or
// "nav_scope_mode must be one of off/warn/enforce, got %q" quoting `raw`.
Result<Mode> ParseMode(std::string_view raw);

// Ok for an http or https URL (scheme in any case) that reads the way the
// browser reads it (url::ParseWeb: "http://x.test/café" and "?m=a b" do,
// the browser encodes them); otherwise the refusal for the agent: the text
// has no scheme, cannot be read as the browser would (an unusable host or
// port), or has another scheme ("localhost:3000" has the scheme
// "localhost").
Status AllowedScheme(std::string_view url);

// The registrable domain of a host name (its public suffix plus
// one label, the suffix list's private section and its implicit "*" rule
// included), or "" when it has none: a public suffix itself, a single label
// such as "localhost", a name with an empty label (leading or trailing dot,
// ".."), and any IP address literal, so that only the very same address is
// in scope for an address.
std::string RegistrableDomain(std::string_view host);

// What CheckHost decided; `error` is set for DecisionBlock only.
struct HostCheck {
  Decision decision = DecisionAllow;
  std::optional<Error> error;
};

class HostPolicy {
 public:
  // Mode off and no target: allows every host.
  HostPolicy() = default;

  // The lower-case host of the target URL without port or IPv6 brackets;
  // "" when there was no usable target.
  const std::string& TargetHost() const { return target_host_; }
  // The mode given to NewHostPolicy.
  Mode PolicyMode() const { return mode_; }
  // The registrable domain of TargetHost(), or "".
  const std::string& target_etld1() const { return target_etld1_; }

  // Allow in mode off, without a target host, and for a URL whose host, as
  // the browser reads it ("http://127.1/" is 127.0.0.1), equals the target
  // host or has the same registrable domain (port and scheme play no part).
  // Otherwise block with the agent's message in mode enforce, warn in mode
  // warn. A URL without a host (about:blank), and a text that cannot be read
  // the way the browser reads it, are out of scope.
  HostCheck CheckHost(std::string_view url) const;

 private:
  friend HostPolicy NewHostPolicy(Mode mode, std::string_view target_url);

  Mode mode_ = Mode::kOff;
  std::string target_host_;
  std::string target_etld1_;
};

// The policy for `mode` and the session's target URL.
// Never fails: a target that is empty, cannot be read as the browser reads
// it or has no host gives a policy without target host, which allows every
// host.
HostPolicy NewHostPolicy(Mode mode, std::string_view target_url);

// policy->CheckHost(url), or DecisionAllow when `policy` is null.
HostCheck CheckHost(const HostPolicy* policy, std::string_view url);
// policy->TargetHost(), or "" when `policy` is null.
std::string TargetHost(const HostPolicy* policy);
// policy->PolicyMode(), or Mode::kOff when `policy` is null.
Mode PolicyMode(const HostPolicy* policy);

// The app context's "target_url" when `app_context` is an object whose
// member of exactly that name is a JSON string; "" otherwise (null context,
// missing member, a number, an object ...).
std::string TargetURLFromAppContext(const json::Value& app_context);

}  // namespace qv::navscope

#endif  // QV_INTERNAL_NAVSCOPE_NAVSCOPE_H_
