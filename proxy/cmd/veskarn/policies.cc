/*
 * Holds the session's guardrail and navigation-scope policies and judges each browser request
 * against them. The two configure methods decode JSON params and build a new policy. They store it
 * under that policy's own mutex, then answer with a short JSON summary. DecideRoute runs the scope
 * step first. Unless the scope step aborted, the guardrail step then adds its logs and notices to
 * the same RouteDecision. The decision steps copy the stored optional out under the lock and then
 * judge the copy.
 */
#include "proxy/cmd/veskarn/policies.h"

#include <fmt/format.h>

#include "proxy/base/ascii.h"
#include "proxy/base/quote.h"
#include "proxy/browser/records.h"
#include "proxy/cmd/veskarn/params.h"
#include "proxy/cmd/veskarn/session.h"

namespace qv::veskarn {

// Delegates to the guardrail's own method classification, so DecideRoute and the guardrail agree
// on which methods count as state-changing.
bool IsMutatingMethod(std::string_view method) { return guardrail::IsStateChangingMethod(method); }

namespace {

// What the agent is told after a refusal: the place is closed for this
// session, whichever way it is tried. How to open it is the user's
// decision, so the policy's own remedy goes to the log only.
constexpr std::string_view kOffLimits =
    "this place is off limits for this session; do not retry it or try to reach it another way";

}  // namespace

Result<std::string> Policies::ConfigureGuardrail(const std::optional<json::Value>& params) {
  Result<browser::ConfigureGuardrailParams> p =
      DecodeParams<browser::ConfigureGuardrailParams>("configure_guardrail", params);
  // Decode and mode errors return here, before the lock is taken, so a refused call leaves the
  // stored guardrail as it was.
  if (!p) return Err(p.error());
  Result<guardrail::Mode> mode = guardrail::ParseMode(p->mode);
  if (!mode) return Err(mode.error());
  std::vector<guardrail::CompiledPattern> patterns;
  for (const std::string& raw : p->patterns) {
    Result<guardrail::CompiledPattern> c = guardrail::CompilePattern(raw);
    // A pattern that fails to compile is only logged and dropped; the call still succeeds, and
    // pattern_count reports the kept ones, e.g. three patterns with one refused answer 2.
    if (!c) {
      LogWarn("veskarn: skipping uncompileable guardrail pattern",
              {{"pattern", raw}, {"err", c.error().message()}});
      continue;
    }
    patterns.push_back(std::move(*c));
  }
  // Read before the move below empties the vector.
  const size_t count = patterns.size();
  {
    MutexLock lock(guardrail_mu_);
    // An off mode is stored with its patterns too; DecidesGuardrail is what treats it as deciding
    // nothing.
    guardrail_ = guardrail::NewPolicy(*mode, std::move(patterns));
  }
  json::Writer w;
  w.BeginObject()
      .Field("mode", guardrail::ModeName(*mode))
      .Field("pattern_count", static_cast<long long>(count));
  w.EndObject();
  return w.Take();
}

Result<std::string> Policies::ConfigureNavScope(const std::optional<json::Value>& params) {
  Result<browser::ConfigureNavScopeParams> p =
      DecodeParams<browser::ConfigureNavScopeParams>("configure_navscope", params);
  if (!p) return Err(p.error());
  Result<navscope::Mode> mode = navscope::ParseMode(p->mode);
  if (!mode) return Err(mode.error());
  // Built even when target_url has no readable host; TargetHost is then empty, as the "no host"
  // test case answers.
  navscope::HostPolicy policy = navscope::NewHostPolicy(*mode, p->target_url);
  // Copied out before the policy is moved into the member.
  const std::string host = policy.TargetHost();
  {
    MutexLock lock(navscope_mu_);
    navscope_ = std::move(policy);
  }
  json::Writer w;
  w.BeginObject().Field("mode", navscope::ModeName(*mode)).Field("target_host", host).EndObject();
  return w.Take();
}

std::string Policies::CheckGuardrail(std::string_view url) const {
  const std::optional<guardrail::Policy> policy = GuardrailPolicy();
  if (!policy) return "";
  guardrail::CheckResult r = policy->CheckURL(url);
  // Text is returned only for a block that carries an error; a warn, an allowed URL or a block
  // without an error all give "".
  if (r.decision == guardrail::DecisionBlock && r.error) return r.error->message();
  return "";
}

std::optional<navscope::HostPolicy> Policies::NavScope() const {
  MutexLock lock(navscope_mu_);
  return navscope_;
}

std::optional<guardrail::Policy> Policies::GuardrailPolicy() const {
  MutexLock lock(guardrail_mu_);
  return guardrail_;
}

bool Policies::DecidesScope() const {
  std::optional<navscope::HostPolicy> scope = NavScope();
  return scope && scope->Decides();
}

bool Policies::DecidesGuardrail() const {
  // Checks under the lock instead of copying the policy; off mode or an empty pattern list leaves
  // nothing that could be refused or noticed.
  MutexLock lock(guardrail_mu_);
  return guardrail_ && guardrail_->mode() != guardrail::Mode::kOff &&
         !guardrail_->patterns().empty();
}

RouteDecision Policies::DecideRoute(const RoutedRequest& req) const {
  RouteDecision d = DecideScope(req);
  // The guardrail runs only when the scope step did not abort and the request is state-changing or
  // a main-frame navigation: a top-level GET to /admin/u still reaches it, a sub-frame GET returns
  // the scope result unchanged.
  if (d.abort || !(IsMutatingMethod(req.method) || (req.navigation && req.main_frame))) return d;
  return DecideGuardrail(req, std::move(d));
}

RouteDecision Policies::DecideScope(const RoutedRequest& req) const {
  RouteDecision d;
  if (req.navigation && req.main_frame) {
    if (std::optional<navscope::HostPolicy> scope = NavScope()) {
      navscope::HostCheck c = scope->CheckHost(req.url);
      const std::string& host = scope->TargetHost();
      if (c.decision == navscope::DecisionWarn) {
        d.logs.push_back(
            {"veskarn: navigation outside session target scope (nav_scope_mode=warn — allowed)",
             {{"url", req.url}, {"target_host", host}}});
        d.notices.push_back(
            {kLevelNavScope,
             fmt::format("Quorvalent: {} is outside your target scope {} (nav_scope_mode=warn — "
                         "allowed, not blocked)",
                         req.url, Quote(host))});
      } else if (c.decision == navscope::DecisionBlock) {
        // The policy's remedy goes only into the log attributes; the agent-facing notice ends with
        // kOffLimits instead.
        d.logs.push_back({"veskarn: aborting navigation blocked by host-scope policy",
                          {{"url", req.url},
                           {"target_host", host},
                           {"remedy", std::string(navscope::kEnforceRemedy)}}});
        d.notices.push_back(
            {kLevelNavScope,
             fmt::format("{}{} is outside your target scope {} — {}",
                         navscope::kBlockedNavigationNotice, req.url, Quote(host), kOffLimits)});
        d.abort = true;
        // The refusal carries the upper-cased method and, as its detail, the target host, under
        // the "nav_scope" kind.
        d.refused = browser::RefusedRequest{ToUpperASCII(req.method), req.url, "nav_scope", host};
      }
    }
  }
  return d;
}

RouteDecision Policies::DecideGuardrail(const RoutedRequest& req, RouteDecision d) const {
  const std::optional<guardrail::Policy> policy = GuardrailPolicy();
  if (!policy) return d;
  guardrail::CheckResult r = policy->CheckURL(req.url);
  const std::string method = ToUpperASCII(req.method);
  // Empty when nothing matched, so the log and the notice are still built from a string.
  const std::string pattern = r.matched ? r.matched->Raw() : "";
  // Both branches append to d, so a scope warn notice stays first and the guardrail's notice
  // follows it.
  if (r.decision == guardrail::DecisionWarn) {
    d.logs.push_back({"veskarn: request matched a sensitive area (guardrail_mode=warn — allowed)",
                      {{"method", method}, {"url", req.url}, {"pattern", pattern}}});
    d.notices.push_back(
        {kLevelGuardrail,
         fmt::format("Quorvalent: {} {} matched sensitive area {} (guardrail_mode=warn — allowed, "
                     "not blocked)",
                     method, req.url, Quote(pattern))});
  } else if (r.decision == guardrail::DecisionBlock) {
    d.logs.push_back({"veskarn: aborting request matched by sensitive-area guardrail",
                      {{"method", method},
                       {"url", req.url},
                       {"pattern", pattern},
                       {"remedy", std::string(guardrail::kEnforceRemedy)}}});
    d.notices.push_back({kLevelGuardrail, fmt::format("{}{} {} matched sensitive area {} — {}",
                                                      guardrail::kBlockedRequestNotice, method,
                                                      req.url, Quote(pattern), kOffLimits)});
    d.abort = true;
    // Upper-cased method and the matched raw pattern identify the refusal under the "guardrail"
    // kind.
    d.refused = browser::RefusedRequest{method, req.url, "guardrail", pattern};
  }
  return d;
}

}  // namespace qv::veskarn
