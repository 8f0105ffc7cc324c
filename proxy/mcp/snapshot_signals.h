// The link between snapshots and the knowledge graph: the interactive
// elements of each snapshot are registered on the current page (followed
// onto the route an application moved to by itself), the
// session's index remembers which element each reference stands for, the
// snapshot result tells the agent which references it has not tried and
// which shown elements are disabled or enabled, and an interaction on a
// reference marks its element explored.
//
// None of these reports an error to the agent: a store failure only makes
// the operation "not ok" and the affected keys are left out. They keep no
// state beyond the session's holders.
#ifndef QV_MCP_SNAPSHOT_SIGNALS_H_
#define QV_MCP_SNAPSHOT_SIGNALS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/browser/records.h"
#include "proxy/knowledge/store.h"
#include "proxy/mcp/trackers.h"

namespace qv::mcp {

// The element source recorded for elements the tool server registers.
inline constexpr char kSnapshotDataSource[] = "proxy_snapshot";
// How many untried references a snapshot result names at most.
inline constexpr size_t kMaxUntriedRefs = 25;

struct AutoRegistration {
  RefIndex index;
  int64_t page_id = 0;
  std::string page_url;  // canonical URL of the page
};

// The knowledge graph's page for the URL the agent is on: its registered
// page, or, when the application moved to another route of a registered
// document by itself (it set its own "#"), that route registered now as
// register_page registers a new page. Nullopt without store or URL, and
// when the URL continues no registered document or the store fails; then
// `why_not` says so in words for the agent.
std::optional<int64_t> FollowCurrentPage(const Context& ctx, knowledge::Store* store,
                                         const std::string& url, std::string* why_not);

// Registers the snapshot's interactive nodes as elements of the current
// page (followed as FollowCurrentPage does). Nullopt (not ok) without a
// store, without a current URL, on a page that neither was registered nor
// continues a registered document, or when the store fails, with `why_not`
// set when there is something to tell; an empty index when the snapshot
// has no interactive node.
std::optional<AutoRegistration> AutoRegisterSnapshot(const Context& ctx, knowledge::Store* store,
                                                     const CurrentURLState* current_url,
                                                     const std::vector<browser::AriaNode>& nodes,
                                                     std::string* why_not);

struct CoverageSignal {
  std::vector<std::string> untried_refs;  // at most kMaxUntriedRefs, best first
  int64_t untried_count = 0;
  int64_t tried_count = 0;
};

// Which of the index's references are not yet explored anywhere in the
// page's canonical group. Nullopt without store, page or index, or on error.
std::optional<CoverageSignal> BuildCoverageSignal(const Context& ctx, knowledge::Store* store,
                                                  int64_t page_id, const RefIndex& index);

// Label and location of the index's elements stored as "disabled"
// (respectively "enabled"). Nullopt without store or index, or on error.
std::optional<std::vector<knowledge::DisabledElement>> BuildDisabledElementsSignal(
    const Context& ctx, knowledge::Store* store, const RefIndex& index);
std::optional<std::vector<knowledge::DisabledElement>> BuildEnabledElementsSignal(
    const Context& ctx, knowledge::Store* store, const RefIndex& index);

// The element id behind an "aria-ref=<ref>" selector in the last snapshot's
// index; nullopt for any other selector or an unknown reference. Selectors
// arrive normalised, so "[ref=e5]", "e5" and "f1e5" resolve too.
std::optional<int64_t> ResolveAriaRefElementID(const SnapshotIndex* index,
                                               const std::string& selector);

struct ExploredMark {
  int64_t element_id = 0;
  std::optional<knowledge::AutoCompletedQueueItem> completed;
};

// After a successful interaction: marks the element behind the selector
// explored and completes its oldest pending queue item. Nullopt when there
// is no store or the selector does not resolve (nothing written).
std::optional<ExploredMark> MarkExploredFromRef(const Context& ctx, knowledge::Store* store,
                                                const SnapshotIndex* index,
                                                const std::string& selector);

}  // namespace qv::mcp

#endif  // QV_MCP_SNAPSHOT_SIGNALS_H_
