// The worker's copy of the session's navigation scope and sensitive-area
// guardrail, set by "configure_navscope" and "configure_guardrail", and the
// decisions taken on the browser's own traffic with them.
//
// The configure methods run on the request loop; the decisions run on the
// driver's event thread for every request the browser makes. Each setting sits under its own lock
// and is replaced whole, so a decision always sees one complete setting, old or new.
#ifndef QV_CMD_VESKARN_POLICIES_H_
#define QV_CMD_VESKARN_POLICIES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/records.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"

namespace qv::veskarn {

// Whether the request method (any case) may change state on the server
// (every method but GET, HEAD and OPTIONS).
bool IsMutatingMethod(std::string_view method);

// What is known about one request the browser is about to send (each
// redirect hop is a request of its own).
struct RoutedRequest {
  std::string method;
  std::string url;
  bool navigation = false;  // a navigation request ...
  bool main_frame = false;  // ... of a frame without parent
};

struct Notice {
  std::string level;
  std::string text;
};

struct LogLine {
  std::string msg;
  LogAttrs attrs;
};

// What to do with a request, and what to tell about it.
struct RouteDecision {
  bool abort = false;
  // What was refused, for the answer of the action it happened during; set
  // with abort.
  std::optional<browser::RefusedRequest> refused;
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
  // state-changing methods and main-frame navigations of any method (a
  // followed link to a sensitive area is refused as the navigate tool
  // refuses it).
  RouteDecision DecideRoute(const RoutedRequest& req) const;

  // Whether the scope can refuse or notice a main-frame navigation: it is
  // on and has a target.
  bool DecidesScope() const;
  // Whether the guardrail can refuse or notice a state-changing request: it
  // is on and has patterns.
  bool DecidesGuardrail() const;
  // Whether any request can be refused or noticed.
  bool Decides() const { return DecidesScope() || DecidesGuardrail(); }

  // The stored scope policy, if any.
  std::optional<navscope::HostPolicy> NavScope() const;
  // The stored guardrail policy, if any.
  std::optional<guardrail::Policy> GuardrailPolicy() const;

 private:
  // The scope step (nothing for requests other than main-frame
  // navigations).
  RouteDecision DecideScope(const RoutedRequest& req) const;
  // The guardrail step, adding to what the scope step decided.
  RouteDecision DecideGuardrail(const RoutedRequest& req, RouteDecision d) const;

  mutable Mutex guardrail_mu_;
  // Absent until configured.
  std::optional<guardrail::Policy> guardrail_ QV_GUARDED_BY(guardrail_mu_);

  mutable Mutex navscope_mu_;
  std::optional<navscope::HostPolicy> navscope_ QV_GUARDED_BY(navscope_mu_);
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_POLICIES_H_
