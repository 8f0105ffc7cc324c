// Helpers shared by the store's source files; not part of the package's
// interface.
#ifndef QV_KNOWLEDGE_STORE_INTERNAL_H_
#define QV_KNOWLEDGE_STORE_INTERNAL_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/knowledge/records.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::knowledge::internal {

// A project id names exactly one folder.
bool IsPlainComponent(std::string_view id);
// The project's folder and knowledge file under the data directory ("./data"
// when empty).
std::string ProjectDir(std::string_view data_dir, std::string_view project_id);
std::string ProjectFile(std::string_view data_dir, std::string_view project_id);

// The columns an action is drawn from, read by ReadRenderableAction; the
// query joins actions as `a` with their elements as `e`.
inline constexpr std::string_view kRenderableColumns =
    "a.id, a.timestamp, a.action_type, COALESCE(e.label, ''), COALESCE(e.element_type, ''), "
    "COALESCE(a.expected_result, ''), COALESCE(a.actual_result, ''), "
    "COALESCE(a.screenshot_after, ''), a.click_x, a.click_y, a.element_bbox, a.viewport_width, "
    "a.viewport_height";
// One row of kRenderableColumns.
RenderableAction ReadRenderableAction(const sqlite::Stmt& s);

// The element columns every element row map carries, in this order.
inline constexpr std::string_view kElementColumns =
    "id, page_id, element_type, label, location, ai_purpose, state, previous_state, explored, "
    "last_interaction, confidence, is_dynamic, depends_on_data, depends_on_elements, data_source";

// NULL for "", else the text.
inline sqlite::Param TextOrNull(std::string_view s) {
  if (s.empty()) return nullptr;
  return s;
}

// NULL when not known, else the number.
inline sqlite::Param IntOrNull(std::optional<int64_t> v) {
  if (!v) return nullptr;
  return *v;
}

inline bool Contains(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// An optional text column.
inline std::optional<std::string> OptText(const sqlite::Stmt& st, int i) {
  if (st.IsNull(i)) return std::nullopt;
  return st.ColumnText(i);
}

// The page an action happened on, from the URLs of its element's page and
// of its before and after pages (absent or empty: not known). An element of
// another page than the one the action stayed on gives the page it stayed on.
inline std::string ChooseActionPageURL(const std::optional<std::string>& element_url,
                                       const std::optional<std::string>& before_url,
                                       const std::optional<std::string>& after_url) {
  auto present = [](const std::optional<std::string>& u) { return u && !u->empty(); };
  if (present(element_url)) {
    if (present(before_url) && present(after_url) && *before_url == *after_url &&
        *before_url != *element_url) {
      return *before_url;
    }
    return *element_url;
  }
  if (present(after_url)) return *after_url;
  if (present(before_url)) return *before_url;
  return "";
}

// The statement text that reads an action's three page URLs (one parameter:
// the action id); shared with the bug candidates' query.
inline constexpr std::string_view kActionPageURLJoins =
    " LEFT JOIN elements e ON e.id = a.element_id"
    " LEFT JOIN pages pe ON pe.id = e.page_id"
    " LEFT JOIN pages pb ON pb.id = a.page_before_id"
    " LEFT JOIN pages pa ON pa.id = a.page_after_id";

// The ids as statement parameters, after `prefix`.
inline std::vector<sqlite::Param> IdParams(std::vector<sqlite::Param> prefix,
                                           const std::vector<int64_t>& ids) {
  prefix.reserve(prefix.size() + ids.size());
  for (int64_t id : ids) prefix.emplace_back(id);
  return prefix;
}

// A ROLLBACK that fails leaves the connection inside the transaction, so
// every later BEGIN of this store fails too: the cause belongs in the log.
template <typename T>
void LogFailedRollback(const Result<T>& r, std::string_view project_id) {
  if (r) return;
  LogError("knowledge: rollback failed, the connection stays inside a transaction",
           {{"project_id", std::string(project_id)}, {"err", r.error().message()}});
}

// `sql` prepared on `db` with `params` bound in order, into `out`.
Status Prepare(sqlite::Db& db, std::string_view sql, const std::vector<sqlite::Param>& params,
               sqlite::Stmt& out);

}  // namespace qv::knowledge::internal

#endif  // QV_KNOWLEDGE_STORE_INTERNAL_H_
