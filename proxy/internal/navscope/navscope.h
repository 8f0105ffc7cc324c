// The navigation scope: keeps the browser on the session's target site. Only
// http and https URLs may be loaded at all (AllowedScheme), and a URL's host
// is judged against the target host taken from the session's app context
// (HostPolicy): the same host, or a host of the same registrable domain, is
// in scope.
//
// A target that is given but cannot be read (no scheme, an unusable host or
// port, not http(s)) never widens the scope: in warn and enforce the policy
// then refuses every navigation, and says to the user why (Refusal()).
//
// Policies are built once per session and never changed afterwards, so one
// may be read from any thread without a lock. Where no policy exists, pass a
// null pointer to the free functions: an absent policy allows every host. A
// default-constructed HostPolicy (mode off, no target) behaves the same, as
// does a policy for a session that names no target at all.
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

using policymode::kOffLimits;
// How the user allows a host outside the scope, for the log and the dashboard.
inline constexpr std::string_view kEnforceRemedy =
    "nav_scope_mode=enforce \xE2\x80\x94 set it to warn or off in config.yaml to allow this";

// The mode `raw` names, white space around it and letter case aside, or
// "nav_scope_mode must be one of off/warn/enforce, got %q" quoting `raw`.
Result<Mode> ParseMode(std::string_view raw);

// The host of the target URL `target_url` as the browser reads it (lower
// case, international names in their ASCII form, without port and IPv6
// brackets), or the user's message naming the value and what to write
// instead: empty, no scheme ("localhost:3000", "127.0.0.1:3000"), a scheme
// other than http(s), an unusable host or port.
Result<std::string> ReadTarget(std::string_view target_url);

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
  // Why every navigation is refused (the target could not be read, with
  // what to write instead), or "" for a policy that judges hosts.
  const std::string& Refusal() const { return refusal_; }
  // Whether the policy can refuse or warn about anything: a mode other than
  // off with a target host or a refusal. Where it cannot, nothing needs
  // judging.
  bool Decides() const {
    return mode_ != Mode::kOff && (!target_host_.empty() || !refusal_.empty());
  }

  // Allow in mode off, without a target host, and for a URL whose host, as
  // the browser reads it ("http://127.1/" is 127.0.0.1), equals the target
  // host or has the same registrable domain (port and scheme play no part).
  // Otherwise block with the agent's message in mode enforce, warn in mode
  // warn. A URL without a host (about:blank), and a text that cannot be read
  // the way the browser reads it, are out of scope. A policy with a
  // Refusal() blocks every URL, in warn too.
  HostCheck CheckHost(std::string_view url) const;

 private:
  friend HostPolicy NewHostPolicy(Mode mode, std::string_view target_url);

  Mode mode_ = Mode::kOff;
  std::string target_host_;
  std::string target_etld1_;
  std::string refusal_;
};

// The policy for `mode` and the session's target URL. Never fails: "" (no
// target named) gives a policy without target host, which allows every
// host; in mode warn or enforce, a target ReadTarget refuses gives a policy
// that refuses every navigation, its Refusal() that message. Mode off
// allows every host whatever the target.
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

// The target text the scope is built from: "" when the app context names
// no target (no "target_url" member), its text when it is a non-empty
// string, and otherwise (an empty string, a number, an object ...) the
// value's JSON text, which ReadTarget refuses, so a target that is written
// but unusable never counts as "no target".
std::string ScopeTargetFromAppContext(const json::Value& app_context);

}  // namespace qv::navscope

#endif  // QV_INTERNAL_NAVSCOPE_NAVSCOPE_H_
