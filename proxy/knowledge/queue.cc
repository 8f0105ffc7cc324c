// The exploration queue, element dependencies and page descriptions.
#include <fmt/format.h>

#include "proxy/base/lists.h"
#include "proxy/base/quote.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::IntOrNull;
using internal::TextOrNull;

namespace {

// Used when the caller gives no priority; since a refresh keeps the larger of the stored and the
// new priority, a call without priority can raise a stored 3 to 5 but never lowers a stored 8.
constexpr int64_t kDefaultPriority = 5;
// Stored as the completion note of items closed by AutoCompleteQueueItemForElement, whose rows get
// completion_source 'machine' rather than 'model'.
constexpr std::string_view kAutoCompleteNote =
    "auto-completed: element observed explored via a real aria-ref interaction";

}  // namespace

Result<QueueExplorationResult> Store::QueueExploration(const Context& ctx,
                                                       const QueueExplorationInput& in) {
  // The resolved target, not the raw input, is what both the twin lookup and the stored row use.
  std::string target = ResolveTargetURL(in.target_url, in.reason);
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // The twin lookup and the insert or update run inside the same InWrite callback; the processes
  // test expects four processes queueing the same target to leave one pending row with sightings
  // 4.
  return InWrite(ctx, "queue_exploration", [&]() -> Result<QueueExplorationResult> {
    // A pending item for the same element, or without element for the same
    // target path, anywhere in the project, is refreshed instead of repeated.
    std::optional<int64_t> twin;
    // Keeps the id of the row QueryRow hands over; if no row matches, twin stays empty and a new
    // item is inserted.
    auto take = [&](const sqlite::Stmt& s) -> Status {
      twin = s.ColumnInt64(0);
      return Ok();
    };
    // Starts as a successful "no row" so that, with neither an element nor a target, no lookup
    // runs and a fresh item is always inserted.
    Result<bool> look = false;
    // An element id takes precedence: a pending item for that element is its twin whatever its
    // target_url.
    if (in.element_id) {
      look =
          QueryRow(ctx,
                   "SELECT id FROM exploration_queue WHERE status = 'pending' AND element_id = ? "
                   "LIMIT 1",
                   {*in.element_id}, take);
    } else if (!target.empty()) {
      // Only items without an element match by target, so an element-bound item never absorbs an
      // element-less request for the same path.
      look = QueryRow(ctx,
                      "SELECT id FROM exploration_queue WHERE status = 'pending' AND element_id IS "
                      "NULL AND target_url = ? LIMIT 1",
                      {std::string_view(target)}, take);
    }
    if (!look) return Err(Wrap(look.error(), "queue_exploration lookup"));
    std::string now = NowText();
    int64_t priority = in.priority.value_or(kDefaultPriority);

    if (!twin) {
      auto ins = Exec(ctx,
                      "INSERT INTO exploration_queue (page_id, element_id, priority, reason, "
                      "target_url, last_seen) VALUES (?, ?, ?, ?, ?, ?)",
                      {in.page_id, IntOrNull(in.element_id), priority, TextOrNull(in.reason),
                       TextOrNull(target), std::string_view(now)});
      if (!ins) return Err(Wrap(ins.error(), "queue_exploration insert"));
      // The new row's id is returned, just as a refresh returns the twin's id, so callers get an
      // id either way.
      return QueueExplorationResult{ins->last_insert_id};
    }
    // Refresh rules: an empty reason or target keeps the stored one (NULLIF turns '' into NULL,
    // COALESCE falls back); priority takes the maximum, e.g. stored 7 with new 5 stays 7;
    // sightings grows by one and last_seen moves to now.
    auto up = Exec(ctx,
                   "UPDATE exploration_queue SET reason = COALESCE(NULLIF(?, ''), reason), "
                   "priority = MAX(priority, ?), target_url = COALESCE(NULLIF(?, ''), target_url), "
                   "sightings = sightings + 1, last_seen = ? WHERE id = ?",
                   {std::string_view(in.reason), priority, std::string_view(target),
                    std::string_view(now), *twin});
    if (!up) return Err(Wrap(up.error(), "queue_exploration update"));
    return QueueExplorationResult{*twin};
  });
}

Result<CompleteQueueItemResult> Store::CompleteQueueItem(const Context& ctx,
                                                         const CompleteQueueItemInput& in) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(ctx, "complete_queue_item", [&]() -> Result<CompleteQueueItemResult> {
    std::string now = NowText();
    // The update does not look at status, so completing an already completed item again overwrites
    // its time, session and note.
    auto up = Exec(ctx,
                   "UPDATE exploration_queue SET status = 'completed', completed_at = ?, "
                   "completed_by_session_id = ?, completion_note = ?, completion_source = 'model' "
                   "WHERE id = ?",
                   {std::string_view(now), session_id_, TextOrNull(in.note), in.queue_id});
    if (!up) return Err(Wrap(up.error(), "complete_queue_item update"));
    // Zero changed rows means no item has that id.
    if (up->changes == 0) return Err(fmt::format("queue_item_not_found: {}", in.queue_id));
    return CompleteQueueItemResult{true, in.queue_id};
  });
}

Result<std::optional<AutoCompletedQueueItem>> Store::AutoCompleteQueueItemForElement(
    const Context& ctx, int64_t element_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(
      ctx, "auto_complete_queue_item", [&]() -> Result<std::optional<AutoCompletedQueueItem>> {
        AutoCompletedQueueItem item;
        // Picks the oldest pending item for the element (lowest id); other pending items for it
        // stay pending.
        auto sel = QueryRow(ctx,
                            "SELECT id, target_url FROM exploration_queue WHERE element_id = ? AND "
                            "status = 'pending' ORDER BY id LIMIT 1",
                            {element_id}, [&](const sqlite::Stmt& s) -> Status {
                              item.queue_id = s.ColumnInt64(0);
                              item.target_url = s.ColumnText(1);
                              return Ok();
                            });
        if (!sel) return Err(Wrap(sel.error(), "auto_complete_queue_item select"));
        // No pending item for the element is not an error: the result is simply empty.
        if (!*sel) return std::nullopt;
        std::string now = NowText();
        // Repeats the status check so an item that is no longer pending is left untouched and
        // reported as nothing done.
        auto up =
            Exec(ctx,
                 "UPDATE exploration_queue SET status = 'completed', completed_at = ?, "
                 "completed_by_session_id = ?, completion_note = ?, completion_source = 'machine' "
                 "WHERE id = ? AND status = 'pending'",
                 {std::string_view(now), session_id_, kAutoCompleteNote, item.queue_id});
        if (!up) return Err(Wrap(up.error(), "auto_complete_queue_item update"));
        if (up->changes == 0) return std::nullopt;
        return item;
      });
}

Result<RecordElementDependencyResult> Store::RecordElementDependency(
    const Context& ctx, const RecordElementDependencyInput& in) {
  // Checked before CheckOpen, so an unknown dependency type is reported even on a closed store,
  // with the allowed types listed in the message.
  if (!internal::Contains(AllowedDependencyTypes(), in.dependency_type)) {
    return Err(fmt::format("invalid_dependency_type: {}, allowed: {}", Quote(in.dependency_type),
                           FormatList(AllowedDependencyTypes())));
  }
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(ctx, "record_element_dependency", [&]() -> Result<RecordElementDependencyResult> {
    auto ins =
        Exec(ctx,
             "INSERT INTO element_dependencies (source_element_id, target_element_id, "
             "dependency_type, discovered_in_action_id, ai_description) VALUES (?, ?, ?, ?, ?)",
             {in.source_element_id, in.target_element_id, std::string_view(in.dependency_type),
              IntOrNull(in.action_id), TextOrNull(in.ai_description)});
    if (!ins) return Err(Wrap(ins.error(), "record_element_dependency insert"));
    return RecordElementDependencyResult{ins->last_insert_id};
  });
}

Result<UpdatePageDescriptionResult> Store::UpdatePageDescription(
    const Context& ctx, const UpdatePageDescriptionInput& in) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(ctx, "update_page_description", [&]() -> Result<UpdatePageDescriptionResult> {
    // Confidence is written only when given; without it the stored confidence is kept and only the
    // description changes.
    Result<sqlite::RunResult> up =
        in.confidence
            ? Exec(ctx, "UPDATE pages SET ai_description = ?, confidence = ? WHERE id = ?",
                   {std::string_view(in.ai_description), *in.confidence, in.page_id})
            : Exec(ctx, "UPDATE pages SET ai_description = ? WHERE id = ?",
                   {std::string_view(in.ai_description), in.page_id});
    if (!up) return Err(Wrap(up.error(), "update_page_description update"));
    // No matched row means the page id does not exist.
    if (up->changes == 0) return Err(fmt::format("page_not_found: {}", in.page_id));
    return UpdatePageDescriptionResult{true, in.page_id};
  });
}

}  // namespace qv::knowledge
