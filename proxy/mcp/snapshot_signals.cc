/*
 * Connects a page snapshot to the knowledge store and turns the store's answers into hints for the
 * agent. AutoRegisterSnapshot first finds the page with FollowCurrentPage. It then registers the
 * snapshot's interactive nodes and builds a RefIndex that maps each reference to its element id.
 * BuildCoverageSignal and the disabled/enabled builders read that index. Later,
 * ResolveAriaRefElementID and MarkExploredFromRef map a selector back to its element through a
 * SnapshotIndex. A store failure becomes nullopt; only FollowCurrentPage and AutoRegisterSnapshot
 * put a reason into `why_not`.
 */
#include "proxy/mcp/snapshot_signals.h"

#include <fmt/format.h>

#include <map>
#include <string_view>

#include "proxy/browser/roles.h"

namespace qv::mcp {
namespace {

// A selector "aria-ref=e5" yields the reference "e5" once this prefix is stripped.
constexpr std::string_view kAriaRefPrefix = "aria-ref=";

// Collects the element ids in the index's own order; two references that map to one id give that
// id twice.
std::vector<int64_t> IndexIDs(const RefIndex& index) {
  std::vector<int64_t> ids;
  ids.reserve(index.size());
  for (const auto& [ref, id] : index) ids.push_back(id);
  return ids;
}

}  // namespace

std::optional<int64_t> FollowCurrentPage(const Context& ctx, knowledge::Store* store,
                                         const std::string& url, std::string* why_not) {
  // These two early exits leave `why_not` untouched, so the caller gets nullopt with no reason.
  if (!store || url.empty()) return std::nullopt;
  auto page = store->ResolvePageIDByURL(ctx, url);
  if (!page) {
    *why_not = "knowledge store lookup failed: " + page.error().message();
    return std::nullopt;
  }
  // An exact registered match is returned before any related-page lookup, so a known URL is never
  // registered again.
  if (page->has_value()) return **page;
  auto related = store->RelatedRegisteredPage(ctx, url);
  if (!related) {
    *why_not = "knowledge store lookup failed: " + related.error().message();
    return std::nullopt;
  }
  // Pages are the agent's to register; the one exception is another route
  // of a document it registered, which the application moved to by itself
  // (a script set the "#"), so that coverage goes on where the agent is.
  if (!related->has_value() || (*related)->match != "same_document") {
    *why_not = fmt::format("the current page {} is not a registered page", url);
    // The template note appears only when a related page exists but its match is something other
    // than "same_document".
    if (related->has_value()) {
      *why_not += fmt::format(" (page {} shares its route template)", (*related)->page_id);
    }
    *why_not += ": call scoutrix.register_page with this URL to get untried_refs here";
    return std::nullopt;
  }
  // The route becomes a page of its own, and its new id, not the related page's id, is returned.
  auto registered = store->RegisterPage(ctx, {.url = url});
  if (!registered) {
    *why_not = fmt::format("registering the route {} of page {} failed: {}", url,
                           (*related)->page_id, registered.error().message());
    return std::nullopt;
  }
  return registered->page_id;
}

std::optional<AutoRegistration> AutoRegisterSnapshot(const Context& ctx, knowledge::Store* store,
                                                     const CurrentURLState* current_url,
                                                     const std::vector<browser::AriaNode>& nodes,
                                                     std::string* why_not) {
  if (!store || !current_url) return std::nullopt;
  std::string url = current_url->Get();
  // Same as above: nullopt with no reason when the browser has reported no URL yet.
  if (url.empty()) return std::nullopt;
  std::optional<int64_t> page = FollowCurrentPage(ctx, store, url, why_not);
  if (!page) return std::nullopt;
  AutoRegistration out;
  out.page_id = *page;
  // The result carries the store's canonical form of the URL, not the raw URL.
  out.page_url = store->CanonicalizeURL(url);

  std::vector<browser::AriaNode> kept = browser::FilterInteractive(nodes);
  // A resolved page with no interactive node still counts as ok, with an empty index.
  if (kept.empty()) return out;
  std::vector<knowledge::ElementInput> inputs;
  inputs.reserve(kept.size());
  for (const browser::AriaNode& n : kept) {
    knowledge::ElementInput in;
    in.element_type = n.role;
    in.label = n.name;
    in.location = n.location;
    // This state is what the disabled and enabled signals later look up by element id.
    in.state = n.disabled ? "disabled" : "enabled";
    in.data_source = kSnapshotDataSource;
    inputs.push_back(std::move(in));
  }
  auto registered = store->RegisterElements(ctx, out.page_id, inputs);
  // The ids are paired with nodes by position below, so a count mismatch counts as failure. In
  // that case the store reported no error and `why_not` has no suffix.
  if (!registered || registered->element_ids.size() != kept.size()) {
    *why_not = "registering the snapshot's elements failed" +
               (registered ? std::string() : ": " + registered.error().message());
    return std::nullopt;
  }
  // Example: kept refs e1 and e3 with returned ids [10, 11] give {e1: 10, e3: 11}; a repeated ref
  // keeps the later id.
  for (size_t i = 0; i < kept.size(); ++i) out.index[kept[i].ref] = registered->element_ids[i];
  return out;
}

std::optional<CoverageSignal> BuildCoverageSignal(const Context& ctx, knowledge::Store* store,
                                                  int64_t page_id, const RefIndex& index) {
  // A page_id of 0 means no page is known.
  if (!store || page_id == 0 || index.empty()) return std::nullopt;
  std::map<int64_t, std::string> ref_of;
  // If two references share an id, emplace keeps the first one met in the index's order.
  for (const auto& [ref, id] : index) ref_of.emplace(id, ref);
  auto untried = store->UntriedElementIDs(ctx, page_id, IndexIDs(index));
  if (!untried) return std::nullopt;
  CoverageSignal sig;
  for (int64_t id : *untried) {
    // The cap only stops naming refs; the counts below still use the whole untried list, kept in
    // the store's order.
    if (sig.untried_refs.size() >= kMaxUntriedRefs) break;
    auto it = ref_of.find(id);
    if (it != ref_of.end()) sig.untried_refs.push_back(it->second);
  }
  sig.untried_count = static_cast<int64_t>(untried->size());
  // Example: 30 refs, of which the store returns 28 as untried, give 25 refs named, untried_count
  // 28 and tried_count 2.
  sig.tried_count = static_cast<int64_t>(index.size()) - sig.untried_count;
  return sig;
}

std::optional<std::vector<knowledge::DisabledElement>> BuildDisabledElementsSignal(
    const Context& ctx, knowledge::Store* store, const RefIndex& index) {
  if (!store || index.empty()) return std::nullopt;
  auto labels = store->DisabledElementLabels(ctx, IndexIDs(index));
  if (!labels) return std::nullopt;
  return std::move(*labels);
}

std::optional<std::vector<knowledge::DisabledElement>> BuildEnabledElementsSignal(
    const Context& ctx, knowledge::Store* store, const RefIndex& index) {
  if (!store || index.empty()) return std::nullopt;
  auto labels = store->EnabledElementLabels(ctx, IndexIDs(index));
  if (!labels) return std::nullopt;
  return std::move(*labels);
}

std::optional<int64_t> ResolveAriaRefElementID(const SnapshotIndex* index,
                                               const std::string& selector) {
  if (!index || !selector.starts_with(kAriaRefPrefix)) return std::nullopt;
  std::string ref = selector.substr(kAriaRefPrefix.size());
  // A bare "aria-ref=" leaves an empty reference, which is rejected before the lookup.
  if (ref.empty()) return std::nullopt;
  return index->Lookup(ref);
}

std::optional<ExploredMark> MarkExploredFromRef(const Context& ctx, knowledge::Store* store,
                                                const SnapshotIndex* index,
                                                const std::string& selector) {
  if (!store) return std::nullopt;
  std::optional<int64_t> id = ResolveAriaRefElementID(index, selector);
  if (!id) return std::nullopt;
  knowledge::UpdateElementStateInput update;
  update.element_id = *id;
  update.explored = true;
  // The marking is a side effect of a successful interaction; its failure
  // must not fail the interaction.
  IgnoreError(store->UpdateElementState(ctx, update));
  ExploredMark mark;
  mark.element_id = *id;
  // Completion is tried even if the state update failed. An error here is dropped too, and
  // `completed` stays empty.
  auto completed = store->AutoCompleteQueueItemForElement(ctx, *id);
  // `completed` is filled only when the call succeeds and actually finished an item.
  if (completed && completed->has_value()) mark.completed = **completed;
  return mark;
}

}  // namespace qv::mcp
