// The read queries. Reads take no store lock: each statement holds the one
// connection until its rows are read, between the statements of writes.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "proxy/base/files.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::IdParams;

namespace {

// Answers the store's read requests about pages, elements, the exploration queue, bugs, sessions,
// action history and element dependencies, returning JSON objects or typed rows. Most methods
// first check that the store is open, then build SQL with fmt and run it through the store's
// Query, QueryRow, QueryMaps or CountRows helpers with bound parameters and a set of error
// messages. A page URL is looked up by canonical URL, then by its text, then by pattern, and a
// page marked as a duplicate is followed one hop to the page it duplicates. Element queries widen
// one page to its canonical group of page ids, and paged listings share PageOf for their counts,
// total and next offset.
constexpr std::string_view kPageColumns =
    "id, url, title, screenshot_path, first_seen, last_visited, visit_count, ai_description, "
    "confidence, url_type, url_pattern, data_persistence, duplicate_of_page_id";
// get_unexplored_elements returns at most this many elements, while total_unexplored still reports
// the full number.
constexpr size_t kUnexploredShown = 25;
// The queue page size used when the caller passes a limit below 1.
constexpr int64_t kDefaultQueueLimit = 10;
constexpr int64_t kVisibilityChangesLimit = 100;
constexpr int64_t kDefaultRenderableLimit = 200;
constexpr int64_t kDefaultHistoryLimit = 20;

// Enabled elements come first, then the most often seen, then the lowest id, so ties keep a stable
// order.
constexpr std::string_view kUnexploredOrder =
    " ORDER BY CASE WHEN e1.state = 'enabled' THEN 0 ELSE 1 END, e1.sightings DESC, e1.id ASC";

// A missing row is returned as a successful result that holds an error member, not as an Err.
json::Object NotFound(std::string_view what) {
  json::Object o;
  o["error"] = std::string(what);
  return o;
}

int64_t Count(const json::Array& rows) { return static_cast<int64_t>(rows.size()); }

// One page of a listing: the rows under `key`, "count" (rows in the page),
// "total" (rows of the whole listing), "limit", "offset", and "next_offset"
// when rows follow this page.
json::Object PageOf(std::string_view key, json::Array rows, int64_t total, int64_t limit,
                    int64_t offset) {
  json::Object out;
  int64_t count = Count(rows);
  out["count"] = count;
  out["total"] = total;
  out["limit"] = limit;
  out["offset"] = offset;
  // Example: offset 10 with 10 rows out of 25 sets next_offset to 20; at offset 20 with 5 rows, 25
  // is not below 25, so next_offset is left out.
  if (offset + count < total) out["next_offset"] = offset + count;
  out[std::string(key)] = std::move(rows);
  return out;
}

// An integer member, or a decimal text holding one.
std::optional<int64_t> IntMember(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const json::Value& v = it->second;
  // An integer member is returned as it is; the code below accepts decimal text.
  if (v.kind() == json::Value::Kind::kInt) return v.as_int();
  if (v.is_string()) {
    const std::string& s = v.as_string();
    // Empty text is rejected here because strtoll would consume nothing, leave end at the start,
    // and so pass the end check as 0.
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    // errno is cleared first because strtoll sets it only on failure, such as ERANGE on overflow.
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // Anything left after the digits, as in "12a", makes the text unreadable.
    if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A stored element box: a JSON object whose present members are numbers.
bool ReadBox(std::string_view text, RenderableAction& a) {
  if (text.empty()) return false;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return false;
  // Missing or null members read as 0, so a box that gives only width and height is placed at 0,0.
  double out[4] = {0, 0, 0, 0};
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const json::Value* m = v->Find(keys[i]);
    if (m == nullptr || m->is_null()) continue;
    // One non-numeric member makes the whole box unreadable, and the box fields of the action are
    // left untouched.
    if (!m->is_number()) return false;
    out[i] = m->number();
  }
  a.box_x = out[0];
  a.box_y = out[1];
  a.box_width = out[2];
  a.box_height = out[3];
  return true;
}

}  // namespace

// Reads a row selected with internal::kRenderableColumns by position, so the indices here must
// follow that column list.
RenderableAction knowledge::internal::ReadRenderableAction(const sqlite::Stmt& s) {
  RenderableAction a;
  a.id = s.ColumnInt64(0);
  a.ts_iso = s.ColumnText(1);
  a.action_type = s.ColumnText(2);
  a.element_label = s.ColumnText(3);
  a.element_type = s.ColumnText(4);
  a.expected_result = s.ColumnText(5);
  a.actual_result = s.ColumnText(6);
  a.screenshot_after = s.ColumnText(7);
  // A click point is recorded only when both coordinates are present.
  if (!s.IsNull(8) && !s.IsNull(9)) {
    a.has_click_point = true;
    a.click_x = s.ColumnDouble(8);
    a.click_y = s.ColumnDouble(9);
  }
  // Box text that does not parse leaves has_box false.
  if (!s.IsNull(10)) a.has_box = ReadBox(s.ColumnText(10), a);
  if (!s.IsNull(11)) a.viewport_width = s.ColumnInt64(11);
  if (!s.IsNull(12)) a.viewport_height = s.ColumnInt64(12);
  return a;
}

// ---- Pages ----------------------------------------------------------------

Result<json::Object> Store::GetPageInfo(const Context& ctx, std::string_view page_url,
                                        int64_t page_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // The public entry follows a duplicate link once; every recursive call passes false, so a chain
  // of duplicates is never followed past one hop.
  return GetPageInfoImpl(ctx, page_url, page_id, true);
}

Result<json::Object> Store::GetPageInfoImpl(const Context& ctx, std::string_view page_url,
                                            int64_t page_id, bool follow_duplicate) {
  const Msgs msgs{"get_page_info query", "get_page_info scan", "get_page_info scan"};
  Result<json::Array> rows = json::Array{};
  if (!page_url.empty()) {
    std::string canonical = CanonicalizeOrFallback(page_url);
    // Among pages sharing the canonical URL, a non-duplicate row sorts first, because the true
    // comparison is 1 and the order is descending.
    rows = QueryMaps(ctx,
                     fmt::format("SELECT {} FROM pages WHERE canonical_url = ? ORDER BY "
                                 "(duplicate_of_page_id IS NULL) DESC LIMIT 1",
                                 kPageColumns),
                     {std::string_view(canonical)}, msgs);
  } else {
    // With no URL, an id of 0 or below cannot name a page.
    if (page_id <= 0) return NotFound("page_not_found");
    rows = QueryMaps(ctx, fmt::format("SELECT {} FROM pages WHERE id = ?", kPageColumns), {page_id},
                     msgs);
  }
  if (!rows) return Err(rows.error());
  if (rows->empty() && !page_url.empty()) {
    // Stored under a canonical URL of another origin rule: the URL text
    // itself still names the page.
    auto by_text = PageIDByURLText(ctx, page_url);
    if (!by_text) return Err(Wrap(by_text.error(), "get_page_info query"));
    // Found by its text: reload the page by id without following a duplicate link.
    if (*by_text) return GetPageInfoImpl(ctx, "", **by_text, false);
  }
  if (rows->empty()) {
    if (!page_url.empty()) {
      // As a last resort the URL is matched by pattern, and that result is returned as it is, with
      // no element count added.
      auto fallback = PatternFallback(ctx, page_url);
      if (!fallback) return Err(fallback.error());
      if (*fallback) return std::move(**fallback);
    }
    return NotFound("page_not_found");
  }
  json::Object row = std::move((*rows)[0].as_object());
  if (follow_duplicate) {
    // The column may come back as text, hence IntMember; a value that is absent, null or 0 means
    // the page is not a duplicate.
    if (auto dup = IntMember(row, "duplicate_of_page_id"); dup && *dup != 0) {
      return GetPageInfoImpl(ctx, "", *dup, false);
    }
  }
  int64_t id = row["id"].is_number() ? row["id"].as_int() : 0;
  auto group = CanonicalGroupPageIDs(ctx, id);
  if (!group) return Err(Wrap(group.error(), "get_page_info: resolve canonical group"));
  // element_count covers every page of the canonical group, so duplicates of one page share a
  // count.
  auto [in, ids] = IntInClause(*group);
  int64_t count = 0;
  auto c = QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM elements WHERE page_id IN ({})", in),
                    IdParams({}, ids), [&](const sqlite::Stmt& s) -> Status {
                      count = s.ColumnInt64(0);
                      return Ok();
                    });
  // A failed count reads as 0 rather than failing the whole lookup.
  if (!c) count = 0;
  row["element_count"] = count;
  return row;
}

Result<std::optional<int64_t>> Store::ResolvePageIDByURL(const Context& ctx, std::string_view url) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // An empty URL resolves to no page rather than to an error.
  if (url.empty()) return std::nullopt;
  std::string canonical = CanonicalizeOrFallback(url);
  std::optional<int64_t> out;
  auto row = QueryRow(ctx,
                      "SELECT id, duplicate_of_page_id FROM pages WHERE canonical_url = ? ORDER BY "
                      "(duplicate_of_page_id IS NULL) DESC LIMIT 1",
                      {std::string_view(canonical)}, [&](const sqlite::Stmt& s) -> Status {
                        // A duplicate page resolves to the page it duplicates.
                        out = s.IsNull(1) ? s.ColumnInt64(0) : s.ColumnInt64(1);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "resolve_page_id_by_url"));
  // With no canonical match, the URL text is tried, and it may also find nothing.
  if (!out) {
    auto by_text = PageIDByURLText(ctx, url);
    if (!by_text) return Err(Wrap(by_text.error(), "resolve_page_id_by_url"));
    out = *by_text;
  }
  return out;
}

// ---- Elements -------------------------------------------------------------

Result<json::Object> Store::GetUnexploredElements(const Context& ctx, int64_t page_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  auto group = CanonicalGroupPageIDs(ctx, page_id);
  if (!group) return Err(Wrap(group.error(), "get_unexplored_elements: resolve canonical group"));
  auto [in, ids] = IntInClause(*group);
  auto rows = QueryMaps(
      ctx,
      fmt::format("SELECT {} FROM elements e1 WHERE page_id IN ({}) AND explored = 0 AND NOT "
                  "EXISTS (SELECT 1 FROM elements e2 WHERE e2.page_id IN ({}) AND e2.fingerprint = "
                  "e1.fingerprint AND e2.explored = 1){}",
                  internal::kElementColumns, in, in, kUnexploredOrder),
      IdParams(IdParams({}, ids), ids),
      {"get_unexplored_elements", "get_unexplored_elements scan", "get_unexplored_elements scan"});
  if (!rows) return Err(rows.error());
  int64_t total = Count(*rows);
  // Only the first kUnexploredShown rows in kUnexploredOrder are returned, and total keeps the
  // full number.
  if (rows->size() > kUnexploredShown) rows->resize(kUnexploredShown);
  json::Object out;
  out["page_id"] = page_id;
  out["count"] = Count(*rows);
  out["total_unexplored"] = total;
  out["elements"] = std::move(*rows);
  return out;
}

Result<std::vector<int64_t>> Store::UntriedElementIDs(const Context& ctx, int64_t page_id,
                                                      const std::vector<int64_t>& ids) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // An empty id list returns at once without a query.
  if (ids.empty()) return std::vector<int64_t>{};
  auto group = CanonicalGroupPageIDs(ctx, page_id);
  if (!group) return Err(Wrap(group.error(), "untried_element_ids: resolve canonical group"));
  auto [id_in, id_params] = IntInClause(ids);
  auto [group_in, group_params] = IntInClause(*group);
  std::vector<int64_t> out;
  // Results follow kUnexploredOrder and not the order of the given ids; an element counts as
  // explored when any twin in the page's group is.
  auto st = Query(
      ctx,
      fmt::format("SELECT id FROM elements e1 WHERE id IN ({}) AND explored = 0 AND NOT EXISTS "
                  "(SELECT 1 FROM elements e2 WHERE e2.page_id IN ({}) AND e2.fingerprint = "
                  "e1.fingerprint AND e2.explored = 1){}",
                  id_in, group_in, kUnexploredOrder),
      IdParams(IdParams({}, id_params), group_params),
      [&](const sqlite::Stmt& s) -> Status {
        out.push_back(s.ColumnInt64(0));
        return Ok();
      },
      {"untried_element_ids", "untried_element_ids scan", "untried_element_ids"});
  if (!st) return Err(st.error());
  return out;
}

Result<std::vector<ElementStateChange>> Store::ElementStateChanges(
    const Context& ctx, const std::vector<int64_t>& ids) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  if (ids.empty()) return std::vector<ElementStateChange>{};
  auto [in, params] = IntInClause(ids);
  std::vector<ElementStateChange> out;
  auto st = Query(
      ctx,
      fmt::format("SELECT id, previous_state, state, COALESCE(label, ''), COALESCE(location, '') "
                  "FROM elements WHERE id IN ({}) AND previous_state IS NOT NULL AND "
                  "previous_state <> state",
                  in),
      IdParams({}, params),
      [&](const sqlite::Stmt& s) -> Status {
        out.push_back(
            {s.ColumnInt64(0), s.ColumnText(1), s.ColumnText(2), s.ColumnText(3), s.ColumnText(4)});
        return Ok();
      },
      {"element_state_changes", "element_state_changes scan", "element_state_changes"});
  if (!st) return Err(st.error());
  return out;
}

Result<std::pair<std::string, std::string>> Store::ElementLabel(const Context& ctx,
                                                                int64_t element_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  std::pair<std::string, std::string> out;
  // Element id 0 gives an empty label and location without a query, and an unknown id gives the
  // same, because the row callback never runs.
  if (element_id == 0) return out;
  auto row =
      QueryRow(ctx, "SELECT COALESCE(label, ''), COALESCE(location, '') FROM elements WHERE id = ?",
               {element_id}, [&](const sqlite::Stmt& s) -> Status {
                 out = {s.ColumnText(0), s.ColumnText(1)};
                 return Ok();
               });
  if (!row) return Err(Wrap(row.error(), "element_label"));
  return out;
}

Result<std::vector<DisabledElement>> Store::ElementLabelsByState(const Context& ctx,
                                                                 const std::vector<int64_t>& ids,
                                                                 std::string_view state) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  if (ids.empty()) return std::vector<DisabledElement>{};
  auto [in, params] = IntInClause(ids);
  std::vector<sqlite::Param> all = IdParams({}, params);
  // The state fills the last placeholder, after all the ids.
  all.emplace_back(state);
  std::vector<DisabledElement> out;
  // The error messages name the state that was asked for.
  std::string prefix = fmt::format("element_labels_by_state({})", state);
  std::string scan = prefix + " scan";
  auto st = Query(
      ctx,
      fmt::format("SELECT COALESCE(label, ''), COALESCE(location, '') FROM elements WHERE id IN "
                  "({}) AND state = ?",
                  in),
      all,
      [&](const sqlite::Stmt& s) -> Status {
        out.push_back({s.ColumnText(0), s.ColumnText(1)});
        return Ok();
      },
      {prefix, scan, prefix});
  if (!st) return Err(st.error());
  return out;
}

Result<std::vector<DisabledElement>> Store::DisabledElementLabels(const Context& ctx,
                                                                  const std::vector<int64_t>& ids) {
  return ElementLabelsByState(ctx, ids, "disabled");
}

Result<std::vector<DisabledElement>> Store::EnabledElementLabels(const Context& ctx,
                                                                 const std::vector<int64_t>& ids) {
  return ElementLabelsByState(ctx, ids, "enabled");
}

Result<json::Object> Store::SearchElements(const Context& ctx, std::string_view query,
                                           std::string_view element_type, int64_t page_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  std::string pattern;
  pattern.reserve(query.size() + 2);
  // The query is wrapped in % signs for a substring LIKE match on the label or the purpose.
  pattern += '%';
  pattern += query;
  pattern += '%';
  std::string sql = fmt::format("SELECT {} FROM elements WHERE (label LIKE ? OR ai_purpose LIKE ?)",
                                internal::kElementColumns);
  Params params{std::string_view(pattern), std::string_view(pattern)};
  // An empty type and a page id of 0 or below each mean no filter.
  if (!element_type.empty()) {
    sql += " AND element_type = ?";
    params.emplace_back(element_type);
  }
  if (page_id > 0) {
    sql += " AND page_id = ?";
    params.emplace_back(page_id);
  }
  auto rows = QueryMaps(ctx, sql, params,
                        {"search_elements", "search_elements scan", "search_elements scan"});
  if (!rows) return Err(rows.error());
  json::Object out;
  out["count"] = Count(*rows);
  out["elements"] = std::move(*rows);
  return out;
}

// ---- Queue ----------------------------------------------------------------

Result<json::Object> Store::GetExplorationQueue(const Context& ctx, int64_t limit,
                                                bool include_completed, std::string_view strategy,
                                                int64_t offset) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // A limit below 1 falls back to 10, anything above kMaxQueuePage is capped, and a negative
  // offset becomes 0.
  if (limit < 1) limit = kDefaultQueueLimit;
  limit = std::min(limit, kMaxQueuePage);
  offset = std::max<int64_t>(offset, 0);
  constexpr std::string_view kQualified =
      "q.id, q.page_id, q.element_id, q.priority, q.reason, q.status, q.completed_at, "
      "q.completion_note, q.target_url, q.sightings, q.last_seen";
  // Each order of the pending items is served by an index of its own, and
  // each listing's total is kept by the file's triggers (see the opening),
  // so a page of pending items costs the same however many items the
  // project holds. (With the completed items the order is sorted: each
  // index more makes the upgrade of a large older file slower.) The id last (newest first):
  // items of equal rank keep their order from page to page. Breadth-first
  // lists only items whose page exists (its rank is NULL otherwise).
  std::string_view where, order, total_key;
  if (strategy == "breadth_first") {
    where = include_completed ? " WHERE q.breadth_rank IS NOT NULL"
                              : " WHERE q.status = 'pending' AND q.breadth_rank IS NOT NULL";
    order = " ORDER BY q.breadth_rank ASC, q.priority DESC, q.id DESC";
    // The breadth-first totals read their own keys because that listing leaves out the items with
    // no rank.
    total_key = include_completed ? "queue_items_paged" : "queue_items_pending_paged";
  } else {
    where = include_completed ? "" : " WHERE q.status = 'pending'";
    // Depth-first lists element items before path-only items and otherwise sorts like the default
    // order.
    order = strategy == "depth_first"
                ? " ORDER BY CASE WHEN q.element_id IS NOT NULL THEN 0 ELSE 1 END ASC, "
                  "q.priority DESC, q.id DESC"
                : " ORDER BY q.priority DESC, q.id DESC";
    total_key = include_completed ? "queue_items" : "queue_items_pending";
  }
  const Msgs msgs{"get_exploration_queue", "get_exploration_queue scan",
                  "get_exploration_queue scan"};
  // Limit and offset are the only bound parameters, since the filters are fixed text.
  auto rows = QueryMaps(ctx,
                        fmt::format("SELECT {} FROM exploration_queue q{}{} LIMIT ? OFFSET ?",
                                    kQualified, where, order),
                        {limit, offset}, msgs);
  if (!rows) return Err(rows.error());
  // Counted only when the kept total is missing (a damaged file): SQLite
  // evaluates COALESCE's arguments in turn.
  auto total = CountRows(ctx,
                         fmt::format("SELECT COALESCE((SELECT value FROM knowledge_meta WHERE key "
                                     "= ?), (SELECT COUNT(*) FROM exploration_queue q{}))",
                                     where),
                         {total_key}, msgs);
  // total_key chose the kept count that matches this listing's filter.
  if (!total) return Err(total.error());
  // Progress is looked up for each item after the page of rows is read, with one to three queries
  // per item.
  for (json::Value& item : *rows) AnnotateQueueItemProgress(ctx, item.as_object());
  return PageOf("items", std::move(*rows), *total, limit, offset);
}

void Store::AnnotateQueueItemProgress(const Context& ctx, json::Object& item) {
  auto t = item.find("target_url");
  // Items with no target URL get no progress fields.
  if (t == item.end() || !t->second.is_string() || t->second.as_string().empty()) return;
  std::string target = t->second.as_string();

  std::string base;
  // The URL of the item's own page is the base for resolving a relative target, and a failed
  // lookup leaves the base empty.
  if (auto page_id = IntMember(item, "page_id")) {
    auto row = QueryRow(ctx, "SELECT url FROM pages WHERE id = ?", {*page_id},
                        [&](const sqlite::Stmt& s) -> Status {
                          base = s.ColumnText(0);
                          return Ok();
                        });
    if (!row) base.clear();
  }
  std::optional<std::string> canonical = CanonicalPageURL(target, base);
  // A target that cannot be canonicalized adds no fields.
  if (!canonical) return;

  int64_t target_page = 0, visits = 0;
  auto page = QueryRow(ctx, "SELECT id, visit_count FROM pages WHERE canonical_url = ? LIMIT 1",
                       {std::string_view(*canonical)}, [&](const sqlite::Stmt& s) -> Status {
                         target_page = s.ColumnInt64(0);
                         visits = s.ColumnInt64(1);
                         return Ok();
                       });
  // With no page at the target's canonical URL, no progress fields are added, so a target never
  // visited shows no visit count at all.
  if (!page || !*page) return;
  item["target_visit_count"] = visits;

  int64_t total = 0, explored = 0;
  auto counts = QueryRow(ctx,
                         "SELECT COUNT(*), SUM(CASE WHEN explored = 1 THEN 1 ELSE 0 END) FROM "
                         "elements WHERE page_id = ?",
                         {target_page}, [&](const sqlite::Stmt& s) -> Status {
                           total = s.ColumnInt64(0);
                           explored = s.ColumnInt64(1);
                           return Ok();
                         });
  if (!counts || !*counts) return;
  // Element counts are added only when the target page has elements, so a page with none shows
  // neither field.
  if (total >= 1) {
    item["target_elements_total"] = total;
    item["target_elements_explored"] = explored;
  }
}

// ---- Bugs, sessions, history ----------------------------------------------

Result<json::Object> Store::GetKnownBugs(const Context& ctx, std::string_view page_url,
                                         bool confirmed_only, int64_t limit, int64_t offset) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // A limit below 1 takes the default bug page size, larger limits are capped, and a negative
  // offset becomes 0.
  if (limit < 1) limit = kDefaultBugsPage;
  limit = std::min(limit, kMaxBugsPage);
  offset = std::max<int64_t>(offset, 0);
  std::string from = " FROM bugs b";
  // actions is joined only when a filter needs it; the page filter matches either the page before
  // or the page after the bug's action.
  if (confirmed_only || !page_url.empty()) {
    from += " JOIN actions a ON b.action_id = a.id";
    if (!page_url.empty())
      from += " JOIN pages p ON (a.page_before_id = p.id OR a.page_after_id = p.id)";
  }
  std::vector<std::string_view> conds;
  Params params;
  if (confirmed_only) conds.push_back("b.confirmed = 1");
  if (!page_url.empty()) {
    conds.push_back("p.url = ?");
    // The URL is compared exactly as stored, not canonicalized.
    params.emplace_back(page_url);
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    from += i == 0 ? " WHERE " : " AND ";
    from += conds[i];
  }
  const Msgs msgs{"get_known_bugs", "get_known_bugs scan", "get_known_bugs scan"};
  // One row per defect: a report filed again is an occurrence of the bug
  // it repeats, listed under it with the ids of its re-filings, so a defect
  // seen three times does not read as three defects.
  const std::string defects = "SELECT COALESCE(b.duplicate_of, b.id)" + from;
  // Example: bug 4 with re-filings 7 and 9, whose duplicate_of is 4, counts as one defect under id
  // 4.
  auto total =
      CountRows(ctx, "SELECT COUNT(DISTINCT COALESCE(b.duplicate_of, b.id))" + from, params, msgs);
  if (!total) return Err(total.error());
  Params page = params;
  page.emplace_back(limit);
  page.emplace_back(offset);
  // Lists the defect rows in id order, each with its occurrences (itself plus its re-filings), its
  // re-filing ids as comma-separated text in ascending order, and a count of refused requests on
  // its action.
  auto rows = QueryMaps(
      ctx,
      "SELECT c.id, c.action_id, c.bug_type, c.severity, c.description, c.reproduction_steps, "
      "c.confirmed, c.verification_status, "
      "(SELECT COUNT(*) FROM bugs d WHERE d.id = c.id OR d.duplicate_of = c.id) AS occurrences, "
      "(SELECT group_concat(id) FROM (SELECT d.id FROM bugs d WHERE d.duplicate_of = c.id "
      "ORDER BY d.id)) AS duplicate_ids, "
      "(SELECT COUNT(*) FROM actions ra WHERE ra.id = c.action_id AND ra.refused_requests IS NOT "
      "NULL AND ra.refused_requests NOT IN ('', '[]')) AS on_refused_action "
      "FROM bugs c WHERE c.id IN (" +
          defects + ") ORDER BY c.id LIMIT ? OFFSET ?",
      page, msgs);
  if (!rows) return Err(rows.error());
  for (json::Value& row : *rows) {
    json::Object& bug = row.as_object();
    json::Array ids;
    if (bug["duplicate_ids"].is_string()) {
      const std::string& text = bug["duplicate_ids"].as_string();
      const char* p = text.data();
      const char* end = p + text.size();
      // Text such as "7,9" becomes [7, 9], and parsing stops at the first part that is not a
      // number.
      while (p < end) {
        int64_t n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        if (ec != std::errc()) break;
        ids.emplace_back(n);
        p = next < end && *next == ',' ? next + 1 : end;
      }
    }
    // A bug with no re-filings gets an empty array, because group_concat yields null when there
    // are no rows.
    bug["duplicate_ids"] = std::move(ids);
    // A bug filed on an action whose request the session's own policy
    // refused may describe that refusal rather than the app.
    bug["on_refused_action"] = bug["on_refused_action"] != json::Value(0);
  }
  return PageOf("bugs", std::move(*rows), *total, limit, offset);
}

json::Object Store::GetAppContext(const Context& ctx) const {
  AppContext app = AppCtx();
  // A missing app context, or one that is not an object, gives an empty object.
  if (app == nullptr || !app->is_object()) return json::Object{};
  return app->as_object();
}

Result<json::Object> Store::GetSessionInfo(const Context& ctx, int64_t session_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // Session id 0 means the current session.
  if (session_id == 0) session_id = session_id_;
  auto rows = QueryMaps(
      ctx,
      // The session's steps are its recorded actions, in every mode.
      "SELECT id, started_at, ended_at, goal, status, "
      "(SELECT COUNT(*) FROM actions WHERE actions.session_id = sessions.id) AS steps_taken, "
      "token_estimate FROM sessions WHERE id = ?",
      {session_id}, {"get_session_info", "get_session_info scan", "get_session_info scan"});
  if (!rows) return Err(rows.error());
  if (rows->empty()) return NotFound("session_not_found");
  return std::move((*rows)[0].as_object());
}

Result<json::Object> Store::GetVisibilityChanges(const Context& ctx, int64_t page_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  std::string sql =
      "SELECT h.id, h.element_id, h.page_id, e.element_type, e.label, e.location, "
      "h.previous_state, h.new_state, h.changed_at, h.session_id FROM element_state_history h "
      "JOIN elements e ON e.id = h.element_id WHERE 1=1";
  Params params;
  if (page_id > 0) {
    sql += " AND h.page_id = ?";
    params.emplace_back(page_id);
  }
  // Newest changes first, at most kVisibilityChangesLimit of them.
  sql += " ORDER BY h.id DESC LIMIT ?";
  params.emplace_back(kVisibilityChangesLimit);
  auto rows = QueryMaps(
      ctx, sql, params,
      {"get_visibility_changes", "get_visibility_changes scan", "get_visibility_changes scan"});
  if (!rows) return Err(rows.error());
  json::Object out;
  out["count"] = Count(*rows);
  out["changes"] = std::move(*rows);
  return out;
}

Result<ActionScreenshots> Store::GetActionScreenshots(const Context& ctx, int64_t action_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  ActionScreenshots out;
  // An unknown action id gives empty screenshot paths rather than an error.
  auto row = QueryRow(ctx, "SELECT screenshot_before, screenshot_after FROM actions WHERE id = ?",
                      {action_id}, [&](const sqlite::Stmt& s) -> Status {
                        out.screenshot_before = s.ColumnText(0);
                        out.screenshot_after = s.ColumnText(1);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "get_action_screenshots"));
  return out;
}

Result<std::vector<RenderableAction>> Store::ListRenderableActions(const Context& ctx,
                                                                   int64_t limit) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // A limit of 0 or below takes the default of kDefaultRenderableLimit actions.
  if (limit <= 0) limit = kDefaultRenderableLimit;
  std::vector<RenderableAction> out;
  auto st = Query(
      ctx,
      fmt::format("SELECT {} FROM actions a LEFT JOIN elements e ON e.id = a.element_id WHERE "
                  "a.session_id = ? ORDER BY a.id DESC LIMIT ?",
                  knowledge::internal::kRenderableColumns),
      {session_id_, limit},
      [&](const sqlite::Stmt& s) -> Status {
        out.push_back(knowledge::internal::ReadRenderableAction(s));
        return Ok();
      },
      {"list_renderable_actions", "list_renderable_actions scan", "list_renderable_actions rows"});
  if (!st) return Err(st.error());
  return out;
}

Result<std::optional<std::vector<RenderableAction>>> ListSessionRenderableActions(
    std::string_view data_dir, std::string_view project_id, std::string_view goal, int64_t limit) {
  using Found = std::optional<std::vector<RenderableAction>>;
  // An empty project id, or one that is not a plain component, gives no result before any path is
  // built.
  if (project_id.empty() || !knowledge::internal::IsPlainComponent(project_id)) return Found();
  const std::string path = knowledge::internal::ProjectFile(data_dir, project_id);
  // A project with no file gives no result rather than an error.
  if (!PathExists(path)) return Found();
  if (limit <= 0) limit = kDefaultRenderableLimit;
  // A connection of its own that never creates or migrates anything: the
  // file may be another run's, or in use by the live store right now.
  auto db = sqlite::Db::Open(path, {.create = false, .busy_timeout_ms = kBusyTimeoutMillis});
  if (!db) return Err(db.error());
  auto st = db->Prepare(fmt::format(
      "SELECT {} FROM actions a LEFT JOIN elements e ON e.id = a.element_id WHERE a.session_id "
      "IN (SELECT id FROM sessions WHERE goal = ?) ORDER BY a.id DESC LIMIT ?",
      knowledge::internal::kRenderableColumns));
  if (!st) return Err(st.error());
  // The goal and the limit fill the two placeholders in order.
  if (auto b = st->BindAll({goal, limit}); !b) return Err(b.error());
  std::vector<RenderableAction> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    // Step yields false once the rows run out.
    if (!*row) break;
    out.push_back(knowledge::internal::ReadRenderableAction(*st));
  }
  // Actions under no knowledge session of that name: the session never had
  // a store in this project.
  if (out.empty()) {
    // An empty list still counts as found when a session with that goal exists; only an unknown
    // goal gives no result.
    auto known = db->Prepare("SELECT 1 FROM sessions WHERE goal = ? LIMIT 1");
    if (!known) return Err(known.error());
    if (auto b = known->BindAll({goal}); !b) return Err(b.error());
    auto row = known->Step();
    if (!row) return Err(row.error());
    if (!*row) return Found();
  }
  return Found(std::move(out));
}

Result<json::Object> Store::GetActionHistory(const Context& ctx, int64_t page_id,
                                             int64_t element_id, int64_t limit) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  // A limit below 1 takes the default of kDefaultHistoryLimit actions.
  if (limit < 1) limit = kDefaultHistoryLimit;
  std::string sql =
      "SELECT id, session_id, element_id, action_type, input_value, timestamp, expected_result, "
      "actual_result, screenshot_before, screenshot_after, page_before_id, page_after_id, "
      "console_errors, bug_detected, click_x, click_y, element_bbox, viewport_width, "
      "viewport_height FROM actions WHERE 1=1";
  Params params;
  if (page_id > 0) {
    // The page id is bound twice, once for the page before and once for the page after.
    sql += " AND (page_before_id = ? OR page_after_id = ?)";
    params.emplace_back(page_id);
    params.emplace_back(page_id);
  }
  if (element_id > 0) {
    sql += " AND element_id = ?";
    params.emplace_back(element_id);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  params.emplace_back(limit);
  auto rows =
      QueryMaps(ctx, sql, params,
                {"get_action_history", "get_action_history scan", "get_action_history scan"});
  if (!rows) return Err(rows.error());
  json::Object out;
  out["count"] = Count(*rows);
  out["actions"] = std::move(*rows);
  return out;
}

Result<json::Object> Store::GetElementDependencies(const Context& ctx, int64_t element_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  constexpr std::string_view kSelect =
      "SELECT id, source_element_id, target_element_id, dependency_type, "
      "discovered_in_action_id, ai_description FROM element_dependencies";
  // Outgoing rows have the element as source and incoming rows have it as target; an unknown
  // element gives two empty arrays.
  auto outgoing =
      QueryMaps(ctx, fmt::format("{} WHERE source_element_id = ?", kSelect), {element_id},
                {"get_element_dependencies outgoing", "get_element_dependencies outgoing",
                 "get_element_dependencies outgoing"});
  if (!outgoing) return Err(outgoing.error());
  auto incoming =
      QueryMaps(ctx, fmt::format("{} WHERE target_element_id = ?", kSelect), {element_id},
                {"get_element_dependencies incoming", "get_element_dependencies incoming",
                 "get_element_dependencies incoming"});
  if (!incoming) return Err(incoming.error());
  json::Object out;
  out["element_id"] = element_id;
  out["outgoing"] = std::move(*outgoing);
  out["incoming"] = std::move(*incoming);
  return out;
}

}  // namespace qv::knowledge
