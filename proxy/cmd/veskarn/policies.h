// The worker's copy of the session's navigation scope and sensitive-area
// guardrail, set by "configure_navscope" and "configure_guardrail", and the
// decisions taken on the browser's own traffic with them.
//
// The configure methods run on the request loop; the route decision runs on
// the driver's event thread for every request of the current page's
// context. Each setting sits under its own lock and is replaced whole, so a
// decision always sees one complete setting, old or new.
#ifndef QV_CMD_VESKARN_POLICIES_H_
#define QV_CMD_VESKARN_POLICIES_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"

namespace qv::playwright {
class Request;
}

namespace qv::veskarn {

// Whether the request method (any case) may change state on the server
// (every method but GET, HEAD and OPTIONS).
bool IsMutatingMethod(std::string_view method);

// The method the browser uses for the next hop when a request with `method`
// is answered with redirect `status`: GET after a 303 (unless HEAD) and
// after a 301 or 302 of a POST, else `method` unchanged.
std::string RedirectMethod(std::string_view method, int status);

// Whether `status` is a redirect the browser follows by itself.
bool IsFollowedRedirect(int status);

// `location` resolved against `base` (both as the server and the browser
// give them), or nullopt when it does not resolve to an absolute URL.
std::optional<std::string> ResolveLocation(std::string_view base, std::string_view location);

// What the route knows about one request.
struct RoutedRequest {
  std::string method;
  std::string url;
  bool navigation = false;  // a navigation request ...
  bool main_frame = false;  // ... of a frame without parent
  // The driver's request, when the facts come from one.
  std::shared_ptr<playwright::Request> request;
};

struct Notice {
  std::string level;
  std::string text;
};

struct LogLine {
  std::string msg;
  LogAttrs attrs;
};

// What to do with a routed request, and what to tell about it.
struct RouteDecision {
  bool abort = false;
  std::vector<Notice> notices;
  std::vector<LogLine> logs;
};

class Policies {
 public:
  // The "configure_guardrail" answer's JSON, or the method's error text.
  Result<std::string> ConfigureGuardrail(const std::optional<json::Value>& params);
  // The "configure_navscope" answer's JSON, or the method's error text.
  Result<std::string> ConfigureNavScope(const std::optional<json::Value>& params);

  // The guardrail's block text for `url`, or "" (no setting, allowed, or
  // only warned).
  std::string CheckGuardrail(std::string_view url) const;

  // The scope step for main-frame navigations, then the guardrail step for
  // state-changing methods.
  RouteDecision DecideRoute(const RoutedRequest& req) const;
  // The scope step alone (nothing for requests other than main-frame
  // navigations).
  RouteDecision DecideScope(const RoutedRequest& req) const;

  // Whether a redirect answer to `req` could take it where the route would
  // refuse to send it: a main-frame navigation while the scope is enforced
  // on a target, or a state-changing request while the guardrail is
  // enforced with patterns. The browser follows redirects without routing
  // them, so such a request's answer has to be looked at first.
  bool GuardsRedirects(const RoutedRequest& req) const;
  // The route's decision for the hop a redirect of `req` with `status` to
  // `location` (absolute) would make.
  RouteDecision DecideRedirect(const RoutedRequest& req, int status,
                               const std::string& location) const;

  // The stored scope policy, if any.
  std::optional<navscope::HostPolicy> NavScope() const;

 private:
  // The guardrail step, adding to what the scope step decided.
  RouteDecision DecideGuardrail(const RoutedRequest& req, RouteDecision d) const;

  // The stored guardrail policy, if any.
  std::optional<guardrail::Policy> Guardrail() const;

  mutable std::mutex guardrail_mu_;
  std::optional<guardrail::Policy> guardrail_;  // absent until configured

  mutable std::mutex navscope_mu_;
  std::optional<navscope::HostPolicy> navscope_;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_POLICIES_H_
