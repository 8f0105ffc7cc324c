// The per-session holders through which a tool server's handlers pass state
// to each other: the page the browser is on, what the last snapshot's
// references stand for, the dependency bracket, the last interaction with
// its geometry, the last live screenshot uploaded, and what the session has
// learned about the target site.
//
// One of each is created with a tool server and dies with it; nothing resets
// them within a session. Each holder has its own mutex, held only while
// values are copied in or out (never across a browser or store call, never
// two at a time), so all of them are safe from any thread.
#ifndef QV_MCP_TRACKERS_H_
#define QV_MCP_TRACKERS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/records.h"
#include "proxy/knowledge/store.h"

namespace qv::mcp {

// The page URL the last successful browser call reported.
class CurrentURLState {
 public:
  // Stores `url`; an empty URL keeps the previous one.
  void Update(const std::string& url);
  std::string Get() const;

 private:
  mutable Mutex mu_;
  std::string url_ QV_GUARDED_BY(mu_);
};

// Reference (bare, such as "e12" or "f1e12") to knowledge element id for the
// last snapshot.
using RefIndex = std::map<std::string, int64_t>;

class SnapshotIndex {
 public:
  // Replaces the whole index (an empty one clears it).
  void Replace(RefIndex by_ref);
  // The element id of a bare reference, if the last snapshot had it.
  std::optional<int64_t> Lookup(const std::string& ref) const;

 private:
  mutable Mutex mu_;
  RefIndex by_ref_ QV_GUARDED_BY(mu_);
};

// Tells whether two consecutive snapshots bracket exactly one element
// interaction on a known element, using the worker's call generation.
class DependencyTracker {
 public:
  // Remembers the last resolved interaction; element id 0 is ignored.
  void RecordInteraction(int64_t element_id, uint64_t generation);
  // For a snapshot at `generation`: the bracketing element id when exactly
  // one call ran since the previous snapshot and it was the recorded
  // interaction; nullopt otherwise (and always for the first snapshot).
  std::optional<int64_t> CheckBracket(uint64_t generation);

 private:
  Mutex mu_;
  bool has_baseline_ QV_GUARDED_BY(mu_) = false;
  uint64_t last_generation_ QV_GUARDED_BY(mu_) = 0;
  int64_t last_interaction_element_id_ QV_GUARDED_BY(mu_) = 0;
  uint64_t last_interaction_generation_ QV_GUARDED_BY(mu_) = 0;
};

// What the browser reported with a successful element interaction.
struct AnnotationData {
  std::optional<browser::ElementBox> box;
  double click_x = 0;  // click only
  double click_y = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string url_before;
  std::string url_after;
  uint64_t generation = 0;
  // What the interaction caused (refused requests, dismissed dialogs).
  browser::ActionEffects effects;
};

class LastInteractionState {
 public:
  // Replaces the annotation and the time the interaction's browser call started.
  void Update(AnnotationData ann, SystemTime at);
  // Copies of both; all zero before the first interaction.
  std::pair<AnnotationData, SystemTime> SnapshotWithTime() const;

 private:
  mutable Mutex mu_;
  AnnotationData ann_ QV_GUARDED_BY(mu_);
  SystemTime at_ QV_GUARDED_BY(mu_){};
};

// What the last page action of any kind (an interaction, a navigation, a
// key, a step back, a script) caused, and which tool it was: what a bug
// report is checked against.
class LastActionEffects {
 public:
  void Update(std::string_view tool, browser::ActionEffects effects);
  // The tool ("" before the first action) and its effects.
  std::pair<std::string, browser::ActionEffects> Snapshot() const;

 private:
  mutable Mutex mu_;
  std::string tool_ QV_GUARDED_BY(mu_);
  browser::ActionEffects effects_ QV_GUARDED_BY(mu_);
};

class LastUploadedFrame {
 public:
  // Stores the uploaded screenshot's URL and when its upload finished.
  void Update(std::string url, SystemTime uploaded_at);
  // Both; an empty URL and the zero time before the first upload.
  std::pair<std::string, SystemTime> Snapshot() const;

 private:
  mutable Mutex mu_;
  std::string url_ QV_GUARDED_BY(mu_);
  SystemTime uploaded_at_ QV_GUARDED_BY(mu_){};
};

struct SessionOutcome {
  std::string reachability;  // "", "ok", "http_error", "unreachable"
  std::string reachability_detail;
  std::string auth;  // "", "blocked_at_password_form", "signed_in", "no_password_form_seen"
};

class SessionOutcomeState {
 public:
  // The first recorded outcome holds for the whole session.
  void RecordNavigationOutcome(const std::string& reachability, const std::string& detail);
  // Feeds the password-input count of a snapshot taken at `url` at the
  // page-call `generation`; no count changes nothing. The form counts as
  // passed once a later snapshot lacks it at another URL, or at the same
  // URL after a page call since the snapshot that showed it (a modal or a
  // single-page app signs in without leaving its URL).
  void RecordPasswordProbe(const std::string& url, std::optional<int64_t> password_inputs,
                           uint64_t generation);
  SessionOutcome Snapshot() const;

 private:
  mutable Mutex mu_;
  std::string reachability_ QV_GUARDED_BY(mu_);
  std::string reachability_detail_ QV_GUARDED_BY(mu_);
  std::string password_form_seen_at_url_ QV_GUARDED_BY(mu_);
  // The generation of the last snapshot that showed a password input.
  uint64_t password_form_seen_generation_ QV_GUARDED_BY(mu_) = 0;
  std::string auth_ QV_GUARDED_BY(mu_);
};

// The "session_outcome" object of navigate, snapshot and record_action
// results; nullopt when nothing is known yet. A null holder gives nullopt.
std::optional<json::Value> SessionOutcomePayload(const SessionOutcomeState* state);

// One dependency the snapshot tool derived from a bracket.
struct DerivedDependency {
  std::string source_label;
  std::string target_label;
  std::string dependency_type;  // "enables" or "disables"
};

// The enabled/disabled transitions among the index's elements, each recorded
// as a dependency of `source_id` in the store; the items that were recorded.
// Failures only drop items. Run after the snapshot's elements were registered.
std::vector<DerivedDependency> DeriveElementDependencies(const Context& ctx,
                                                         knowledge::Store* store, int64_t source_id,
                                                         const RefIndex& index);

// The holders of one tool server.
struct SessionTrackers {
  LastInteractionState last_interaction;
  LastActionEffects last_effects;
  LastUploadedFrame last_uploaded_frame;
  CurrentURLState current_url;
  SnapshotIndex snapshot_index;
  DependencyTracker dependencies;
  SessionOutcomeState outcome;
};

}  // namespace qv::mcp

#endif  // QV_MCP_TRACKERS_H_
