/*
 * Implements the session holders declared in the header, each guarding its fields with its own
 * mutex and copying values in or out under it, so a reader gets a matching pair or triple from one
 * moment. DependencyTracker compares each CheckBracket generation with the previous one and with
 * the last RecordInteraction to find a snapshot pair around a single interaction.
 * SessionOutcomeState keeps the first navigation outcome and folds password-input counts into an
 * auth verdict, which SessionOutcomePayload turns into JSON. DeriveElementDependencies takes the
 * element a bracket found plus the snapshot's RefIndex, asks the store for state changes and
 * records enable/disable dependencies.
 */
#include "proxy/mcp/trackers.h"

#include <algorithm>

namespace qv::mcp {

void CurrentURLState::Update(const std::string& url) {
  if (url.empty()) return;
  MutexLock lock(mu_);
  url_ = url;
}

std::string CurrentURLState::Get() const {
  MutexLock lock(mu_);
  return url_;
}

void SnapshotIndex::Replace(RefIndex by_ref) {
  MutexLock lock(mu_);
  // Move-assigning the whole map under the lock means a concurrent Lookup sees either the old
  // index or the new one, never a mix.
  by_ref_ = std::move(by_ref);
}

std::optional<int64_t> SnapshotIndex::Lookup(const std::string& ref) const {
  MutexLock lock(mu_);
  auto it = by_ref_.find(ref);
  if (it == by_ref_.end()) return std::nullopt;
  return it->second;
}

void DependencyTracker::RecordInteraction(int64_t element_id, uint64_t generation) {
  // Returning before the lock leaves the earlier recorded interaction and its generation in place.
  if (element_id == 0) return;
  MutexLock lock(mu_);
  last_interaction_element_id_ = element_id;
  last_interaction_generation_ = generation;
}

std::optional<int64_t> DependencyTracker::CheckBracket(uint64_t generation) {
  MutexLock lock(mu_);
  // With no earlier generation there is nothing to diff against, so the first call only sets the
  // baseline.
  if (!has_baseline_) {
    has_baseline_ = true;
    last_generation_ = generation;
    return std::nullopt;
  }
  uint64_t previous = last_generation_;
  // Updated on every call, matching or not. Example: snapshot at 5, interaction (9, 6), snapshot
  // at 6 gives 6-5=1 and 6==6, so 9; a repeat snapshot at 6 gives 6-6=0, so nullopt. A generation
  // below `previous` wraps the unsigned difference to a huge value, which is never 1.
  last_generation_ = generation;
  // Exactly one generation-advancing call since the previous snapshot, and
  // it was the recorded interaction. An older interaction carries a
  // generation of at most `previous`, so it never matches.
  if (generation - previous == 1 && last_interaction_element_id_ != 0 &&
      generation == last_interaction_generation_) {
    return last_interaction_element_id_;
  }
  return std::nullopt;
}

void LastInteractionState::Update(AnnotationData ann, SystemTime at) {
  MutexLock lock(mu_);
  ann_ = std::move(ann);
  at_ = at;
}

std::pair<AnnotationData, SystemTime> LastInteractionState::SnapshotWithTime() const {
  MutexLock lock(mu_);
  return {ann_, at_};
}

void LastActionEffects::Update(std::string_view tool, browser::ActionEffects effects) {
  MutexLock lock(mu_);
  tool_ = std::string(tool);
  effects_ = std::move(effects);
}

std::pair<std::string, browser::ActionEffects> LastActionEffects::Snapshot() const {
  MutexLock lock(mu_);
  return {tool_, effects_};
}

void LastUploadedFrame::Update(std::string url, SystemTime uploaded_at) {
  MutexLock lock(mu_);
  url_ = std::move(url);
  uploaded_at_ = uploaded_at;
}

std::pair<std::string, SystemTime> LastUploadedFrame::Snapshot() const {
  MutexLock lock(mu_);
  return {url_, uploaded_at_};
}

void SessionOutcomeState::RecordNavigationOutcome(const std::string& reachability,
                                                  const std::string& detail) {
  MutexLock lock(mu_);
  // Only a non-empty reachability closes the slot, so a call with an empty reachability leaves
  // room for a later one.
  if (!reachability_.empty()) return;
  reachability_ = reachability;
  reachability_detail_ = detail;
}

void SessionOutcomeState::RecordPasswordProbe(const std::string& url,
                                              std::optional<int64_t> password_inputs,
                                              uint64_t generation) {
  // Checked before locking; with no count, auth stays as it was, even "".
  if (!password_inputs) return;
  MutexLock lock(mu_);
  // Zero and negative counts both fall through to the no-form branch below.
  if (*password_inputs > 0) {
    password_form_seen_at_url_ = url;
    password_form_seen_generation_ = generation;
    // A form seen after sign-in never downgrades "signed_in".
    if (auth_ != "signed_in") auth_ = "blocked_at_password_form";
    return;
  }
  // A form that went without any page call since it was seen (the app
  // still drawing it, a second snapshot of the same page) was not passed.
  const bool acted_since = generation != password_form_seen_generation_;
  // Example: form seen at "/" in generation 3, then none at "/" in generation 4 gives signed_in;
  // none at "/" still in generation 3 does not. The seen generation moves on each sighting, so a
  // form seen at 3 and again at 5 is not passed by an empty probe at 5.
  if (!password_form_seen_at_url_.empty() && (password_form_seen_at_url_ != url || acted_since)) {
    auth_ = "signed_in";
  } else if (auth_.empty()) {
    auth_ = "no_password_form_seen";
  }
}

SessionOutcome SessionOutcomeState::Snapshot() const {
  MutexLock lock(mu_);
  return {reachability_, reachability_detail_, auth_};
}

std::optional<json::Value> SessionOutcomePayload(const SessionOutcomeState* state) {
  if (!state) return std::nullopt;
  SessionOutcome o = state->Snapshot();
  // A detail alone never makes a payload; it is written only beside a reachability.
  if (o.reachability.empty() && o.auth.empty()) return std::nullopt;
  json::Object m;
  if (!o.reachability.empty()) {
    m["target_reachability"] = o.reachability;
    if (!o.reachability_detail.empty()) m["target_reachability_detail"] = o.reachability_detail;
  }
  if (!o.auth.empty()) m["auth_outcome"] = o.auth;
  return json::Value(std::move(m));
}

std::vector<DerivedDependency> DeriveElementDependencies(const Context& ctx,
                                                         knowledge::Store* store, int64_t source_id,
                                                         const RefIndex& index) {
  std::vector<DerivedDependency> out;
  // No store, no source element or an empty index gives no dependencies and no store calls.
  if (!store || source_id == 0 || index.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(index.size());
  for (const auto& [ref, id] : index) ids.push_back(id);
  // Two references may stand for one element; ask about each element once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // One store query covers every distinct element of the snapshot.
  auto changes = store->ElementStateChanges(ctx, ids);
  if (!changes || changes->empty()) return out;
  // Every item carries the source's label, so without it nothing is recorded at all.
  auto source_label = store->ElementLabel(ctx, source_id);
  if (!source_label) return out;
  for (const knowledge::ElementStateChange& c : *changes) {
    std::string type;
    // Only a direct flip between enabled and disabled becomes a dependency.
    if (c.previous_state == "enabled" && c.state == "disabled") {
      type = "disables";
    } else if (c.previous_state == "disabled" && c.state == "enabled") {
      type = "enables";
    } else {
      continue;  // transitions through hidden or active say nothing about enabling
    }
    knowledge::RecordElementDependencyInput in;
    in.source_element_id = source_id;
    in.target_element_id = c.element_id;
    in.dependency_type = type;
    // A failed record drops just this item; the loop goes on with the rest.
    if (!store->RecordElementDependency(ctx, in)) continue;
    out.push_back({source_label->first, c.label, type});
  }
  return out;
}

}  // namespace qv::mcp
