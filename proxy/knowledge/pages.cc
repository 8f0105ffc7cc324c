// Page identity through the store, and the page, element and action writes.
#include <fmt/format.h>

#include "proxy/base/lists.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::IntOrNull;
using internal::OptText;
using internal::TextOrNull;

// ---- Page identity --------------------------------------------------------

std::string Store::CanonicalizeOrFallback(std::string_view raw_url) const {
  AppContext ctx = AppCtx();
  std::string hint = ctx == nullptr ? std::string() : navscope::TargetURLFromAppContext(*ctx);
  if (auto c = CanonicalPageURL(raw_url, hint)) return *c;
  return std::string(TrimSpace(raw_url));
}

std::string Store::CanonicalizeURL(std::string_view raw_url) const {
  return CanonicalizeOrFallback(raw_url);
}

Result<std::vector<int64_t>> Store::CanonicalGroupPageIDs(const Context& ctx, int64_t page_id) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  int64_t primary = page_id;
  auto found = QueryRow(ctx, "SELECT duplicate_of_page_id FROM pages WHERE id = ?", {page_id},
                        [&](const sqlite::Stmt& s) -> Status {
                          if (!s.IsNull(0)) primary = s.ColumnInt64(0);
                          return Ok();
                        });
  if (!found) {
    return Err(Wrap(found.error(), fmt::format("canonical group lookup id={}", page_id)));
  }
  std::vector<int64_t> ids;
  auto st = Query(ctx, "SELECT id FROM pages WHERE id = ? OR duplicate_of_page_id = ?",
                  {primary, primary},
                  [&](const sqlite::Stmt& s) -> Status {
                    ids.push_back(s.ColumnInt64(0));
                    return Ok();
                  },
                  {fmt::format("canonical group query primary={}", primary), "canonical group scan",
                   "canonical group rows"});
  if (!st) return Err(st.error());
  if (ids.empty()) ids.push_back(page_id);
  return ids;
}

Result<std::optional<RelatedPage>> Store::RelatedRegisteredPage(const Context& ctx,
                                                                std::string_view url) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  std::string canonical = CanonicalizeOrFallback(url);
  size_t scheme = canonical.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::string document = canonical.substr(0, canonical.find('#'));
  size_t path = document.find('/', scheme + 3);
  const std::string origin = path == std::string::npos ? document : document.substr(0, path);

  std::optional<RelatedPage> out;
  auto take = [&](std::string_view match) {
    return [&out, match](const sqlite::Stmt& s) -> Status {
      out = RelatedPage{s.ColumnInt64(0), s.ColumnText(1), std::string(match)};
      return Ok();
    };
  };
  // The document itself or any route of it: canonical URLs from
  // "<document>#" up to (not including) "<document>$", "$" following "#".
  auto same_document =
      QueryRow(ctx,
               "SELECT id, url FROM pages WHERE duplicate_of_page_id IS NULL AND "
               "(canonical_url = ? OR (canonical_url >= ? AND canonical_url < ?)) "
               "ORDER BY id LIMIT 1",
               {std::string_view(document), document + "#", document + "$"}, take("same_document"));
  if (!same_document) return Err(Wrap(same_document.error(), "related page same document"));
  if (out) return out;
  std::string tmpl = NormalizeURLPath(canonical);
  auto same_template = QueryRow(
      ctx,
      "SELECT id, url FROM pages WHERE duplicate_of_page_id IS NULL AND url_pattern = ? AND "
      "(canonical_url = ? OR (canonical_url >= ? AND canonical_url < ?)) ORDER BY id LIMIT 1",
      {std::string_view(tmpl), std::string_view(origin), origin + "/", origin + "0"},
      take("same_route_template"));
  if (!same_template) return Err(Wrap(same_template.error(), "related page same route template"));
  return out;
}

Result<std::optional<json::Object>> Store::PatternFallback(const Context& ctx,
                                                           std::string_view raw_url) {
  std::string tmpl = NormalizeURLPath(CanonicalizeOrFallback(raw_url));
  if (tmpl.empty()) return std::nullopt;
  int64_t count = 0;
  auto c = QueryRow(ctx,
                    "SELECT COUNT(*) FROM pages WHERE url_pattern = ? AND duplicate_of_page_id IS "
                    "NULL",
                    {std::string_view(tmpl)}, [&](const sqlite::Stmt& s) -> Status {
                      count = s.ColumnInt64(0);
                      return Ok();
                    });
  if (!c) return Err(Wrap(c.error(), "get_page_info pattern fallback count"));
  if (count == 0) return std::nullopt;

  int64_t sibling_id = 0;
  std::string sibling_url, sibling_title;
  auto sib = QueryRow(ctx,
                      "SELECT id, url, title FROM pages WHERE url_pattern = ? AND "
                      "duplicate_of_page_id IS NULL ORDER BY last_visited DESC LIMIT 1",
                      {std::string_view(tmpl)}, [&](const sqlite::Stmt& s) -> Status {
                        sibling_id = s.ColumnInt64(0);
                        sibling_url = s.ColumnText(1);
                        sibling_title = s.ColumnText(2);
                        return Ok();
                      });
  if (!sib) return Err(Wrap(sib.error(), "get_page_info pattern fallback sibling"));
  if (!*sib) {
    return Err(Error::WithCause(
        "get_page_info pattern fallback sibling: " + std::string(sqlite::kErrNoRows.text),
        Error(sqlite::kErrNoRows)));
  }

  auto group = CanonicalGroupPageIDs(ctx, sibling_id);
  if (!group) return Err(Wrap(group.error(), "get_page_info pattern fallback group"));
  auto [in, ids] = IntInClause(*group);
  auto elements = QueryMaps(
      ctx,
      fmt::format("SELECT {} FROM elements WHERE page_id IN ({})", internal::kElementColumns, in),
      internal::IdParams({}, ids),
      {"get_page_info pattern fallback elements", "get_page_info pattern fallback elements scan",
       "get_page_info pattern fallback elements scan"});
  if (!elements) return Err(elements.error());

  json::Object out;
  out["error"] = "page_not_found";
  out["pattern_match"] = true;
  out["url_pattern"] = tmpl;
  out["sibling_count"] = count;
  out["sibling_warning"] =
      "This exact URL has never been registered. The fields below (sibling_*) describe a "
      "DIFFERENT page instance that shares the same route template -- NOT this URL's own record. "
      "Do not treat sibling_elements as already explored for this URL; verify independently "
      "before skipping cataloguing.";
  out["sibling_page_id"] = sibling_id;
  out["sibling_url"] = sibling_url;
  out["sibling_title"] = sibling_title;
  out["sibling_elements"] = std::move(*elements);
  return out;
}

Result<std::optional<int64_t>> Store::PageIDByURLText(const Context& ctx,
                                                      std::string_view raw_url) {
  std::optional<int64_t> out;
  auto row = QueryRow(ctx, "SELECT COALESCE(duplicate_of_page_id, id) FROM pages WHERE url = ?",
                      {raw_url}, [&](const sqlite::Stmt& s) -> Status {
                        out = s.ColumnInt64(0);
                        return Ok();
                      });
  if (!row) return Err(row.error());
  return out;
}

// ---- Pages ----------------------------------------------------------------

Result<RegisterPageResult> Store::RegisterPage(const Context& ctx, const RegisterPageInput& in) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  std::string now = NowText();
  return InWrite(ctx, "register_page", [&]() -> Result<RegisterPageResult> {
    std::string canonical = CanonicalizeOrFallback(in.url);
    std::string tmpl = !in.url_pattern.empty() ? in.url_pattern : NormalizeURLPath(canonical);

    auto ins =
        Exec(ctx,
             "INSERT OR IGNORE INTO pages (url, canonical_url, title, ai_description, "
             "confidence, url_type, url_pattern, data_persistence, first_seen, last_visited, "
             "visit_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
             {std::string_view(in.url), std::string_view(canonical), TextOrNull(in.title),
              TextOrNull(in.ai_description), in.confidence,
              std::string_view(in.url_type.empty() ? std::string_view("unknown")
                                                   : std::string_view(in.url_type)),
              std::string_view(tmpl),
              std::string_view(in.data_persistence.empty() ? std::string_view("unknown")
                                                           : std::string_view(in.data_persistence)),
              std::string_view(now), std::string_view(now)});
    if (!ins) return Err(Wrap(ins.error(), "register_page insert"));
    RegisterPageResult out;
    out.is_new = ins->changes == 1;
    if (out.is_new) {
      out.page_id = ins->last_insert_id;
      return out;
    }

    std::optional<int64_t> page;
    auto sel = QueryRow(ctx,
                        "SELECT id FROM pages WHERE canonical_url = ? AND duplicate_of_page_id IS "
                        "NULL",
                        {std::string_view(canonical)}, [&](const sqlite::Stmt& s) -> Status {
                          page = s.ColumnInt64(0);
                          return Ok();
                        });
    if (!sel) return Err(Wrap(sel.error(), "register_page select id"));
    if (!page) {
      // The URL text is stored, under a canonical URL of another origin rule
      // (a relative URL first seen without a target, or the other way
      // round): it is that page.
      auto by_text = PageIDByURLText(ctx, in.url);
      if (!by_text) return Err(Wrap(by_text.error(), "register_page select id"));
      page = *by_text;
    }
    if (!page) {
      return Err(fmt::format(
          "register_page: the page {} was neither stored nor found; nothing was changed",
          Quote(in.url)));
    }
    out.page_id = *page;
    auto up = Exec(
        ctx,
        "UPDATE pages SET last_visited = ?, visit_count = visit_count + 1, "
        "title = COALESCE(NULLIF(?, ''), title), "
        "ai_description = COALESCE(NULLIF(?, ''), ai_description), "
        "url_type = COALESCE(NULLIF(?, ''), url_type), "
        "data_persistence = COALESCE(NULLIF(?, ''), data_persistence), "
        "confidence = COALESCE(NULLIF(?, 0), confidence), "
        "url_pattern = ? "
        "WHERE id = ?",
        {std::string_view(now), std::string_view(in.title), std::string_view(in.ai_description),
         std::string_view(in.url_type), std::string_view(in.data_persistence), in.confidence,
         std::string_view(tmpl), out.page_id});
    if (!up) return Err(Wrap(up.error(), "register_page update"));
    return out;
  });
}

// ---- Elements -------------------------------------------------------------

namespace {

// One statement of a write that runs it for many rows: compiled on its first
// run and rewound for each later one. A snapshot registers thousands of
// elements in one call, and compiling three statements per element cost
// most of the call. Used only while the store's connection is held.
class ReusedStmt {
 public:
  explicit ReusedStmt(std::string_view sql) : sql_(sql) {}

  // Binds `params` and hands the first row, if any, to `read`: true when
  // there was one. The statement is rewound at once, so that it holds no
  // cursor on the table while the caller writes to it.
  template <typename Read>
  Result<bool> FirstRow(sqlite::Db& db, std::initializer_list<sqlite::Param> params, Read&& read) {
    if (auto b = Bind(db, params); !b) return Err(b.error());
    auto row = stmt_.Step();
    if (row && *row) read(static_cast<const sqlite::Stmt&>(stmt_));
    stmt_.Reset();
    return row;
  }
  // Binds `params` and runs the statement to its end.
  Result<sqlite::RunResult> Run(sqlite::Db& db, std::initializer_list<sqlite::Param> params) {
    if (auto b = Bind(db, params); !b) return Err(b.error());
    return stmt_.Run();
  }

 private:
  Status Bind(sqlite::Db& db, std::initializer_list<sqlite::Param> params) {
    if (!prepared_) {
      auto st = db.Prepare(sql_);
      if (!st) return Err(st.error());
      stmt_ = std::move(*st);
      prepared_ = true;
    } else {
      stmt_.Reset();
    }
    // Every parameter is bound anew, so nothing of the previous run stays.
    return stmt_.BindAll(params);
  }

  std::string_view sql_;
  sqlite::Stmt stmt_;
  bool prepared_ = false;
};

}  // namespace

Result<RegisterElementsResult> Store::RegisterElements(const Context& ctx, int64_t page_id,
                                                       const std::vector<ElementInput>& elements) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(ctx, "register_elements", [&]() -> Result<RegisterElementsResult> {
    int64_t pages = 0;
    auto verify = QueryRow(ctx, "SELECT COUNT(*) FROM pages WHERE id = ?", {page_id},
                           [&](const sqlite::Stmt& s) -> Status {
                             pages = s.ColumnInt64(0);
                             return Ok();
                           });
    if (!verify) return Err(Wrap(verify.error(), "register_elements verify page"));
    if (pages == 0) return Err(fmt::format("register_elements: page_not_found: {}", page_id));
    std::string now = NowText();
    std::vector<std::string> fingerprints;
    fingerprints.reserve(elements.size());
    for (const ElementInput& el : elements) {
      fingerprints.push_back(ComputeElementFingerprint(el.element_type, el.label, el.location));
    }

    // The connection is held for the whole batch: its statements stay
    // compiled from one element to the next. Readers of other threads wait
    // for the batch, as they would for any statement.
    MutexLock conn(conn_mu_);
    if (closed_) return Err(kErrStoreClosed);
    ReusedStmt look("SELECT id, state FROM elements WHERE page_id = ? AND fingerprint = ? LIMIT 1");
    ReusedStmt insert(
        "INSERT INTO elements (page_id, element_type, label, location, ai_purpose, state, "
        "confidence, is_dynamic, depends_on_data, depends_on_elements, data_source, fingerprint, "
        "sightings, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)");
    ReusedStmt history(
        "INSERT INTO element_state_history (element_id, page_id, previous_state, new_state, "
        "changed_at, session_id) VALUES (?, ?, ?, ?, ?, ?)");
    // Without a given state the stored one stays: writing "enabled" would
    // invent a transition that nobody observed.
    ReusedStmt update(
        "UPDATE elements SET "
        "element_type = COALESCE(NULLIF(?, ''), element_type), "
        "label = COALESCE(NULLIF(?, ''), label), "
        "location = COALESCE(NULLIF(?, ''), location), "
        "ai_purpose = COALESCE(NULLIF(?, ''), ai_purpose), "
        "depends_on_data = COALESCE(NULLIF(?, ''), depends_on_data), "
        "depends_on_elements = COALESCE(NULLIF(?, ''), depends_on_elements), "
        "previous_state = ?, "
        "state = COALESCE(NULLIF(?, ''), state), "
        "confidence = MAX(confidence, ?), "
        "is_dynamic = ?, "
        "data_source = COALESCE(NULLIF(?, ''), data_source), "
        "sightings = sightings + 1, "
        "last_seen = ? "
        "WHERE id = ?");

    RegisterElementsResult out;
    out.element_ids.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      const ElementInput& el = elements[i];
      const std::string& fp = fingerprints[i];
      // A cancelled call stops here; the transaction is rolled back whole.
      if (auto e = ctx.Err()) return Err(Wrap(*e, "register_elements lookup"));

      int64_t id = 0;
      std::string stored;
      auto found = look.FirstRow(db_, {page_id, std::string_view(fp)}, [&](const sqlite::Stmt& s) {
        id = s.ColumnInt64(0);
        stored = s.ColumnText(1);
      });
      if (!found) return Err(Wrap(found.error(), "register_elements lookup"));

      if (!*found) {
        std::string_view state = el.state.empty() ? std::string_view("enabled") : el.state;
        auto ins =
            insert.Run(db_, {page_id, std::string_view(el.element_type), TextOrNull(el.label),
                             TextOrNull(el.location), TextOrNull(el.ai_purpose), state,
                             el.confidence, int64_t{el.is_dynamic ? 1 : 0},
                             TextOrNull(el.depends_on_data), TextOrNull(el.depends_on_elements),
                             el.data_source.empty() ? std::string_view("unknown")
                                                    : std::string_view(el.data_source),
                             std::string_view(fp), std::string_view(now)});
        if (!ins) return Err(Wrap(ins.error(), "register_elements insert"));
        out.element_ids.push_back(ins->last_insert_id);
        continue;
      }

      if (!el.state.empty() && !stored.empty() && stored != el.state) {
        auto hist =
            history.Run(db_, {id, page_id, std::string_view(stored), std::string_view(el.state),
                              std::string_view(now), session_id_});
        if (!hist) return Err(Wrap(hist.error(), "register_elements state history"));
      }
      auto up = update.Run(
          db_, {std::string_view(el.element_type), std::string_view(el.label),
                std::string_view(el.location), std::string_view(el.ai_purpose),
                std::string_view(el.depends_on_data), std::string_view(el.depends_on_elements),
                std::string_view(stored), std::string_view(el.state), el.confidence,
                int64_t{el.is_dynamic ? 1 : 0}, std::string_view(el.data_source),
                std::string_view(now), id});
      if (!up) return Err(Wrap(up.error(), "register_elements update"));
      out.element_ids.push_back(id);
    }
    out.count = static_cast<int64_t>(elements.size());
    return out;
  });
}

// ---- Actions --------------------------------------------------------------

Result<RecordActionResult> Store::RecordAction(const Context& ctx, const RecordActionInput& in) {
  if (auto st = CheckOpen(); !st) return Err(st.error());
  std::string now = NowText();
  return InWrite(ctx, "record_action", [&]() -> Result<RecordActionResult> {
    auto ins =
        Exec(ctx,
             "INSERT INTO actions (session_id, element_id, action_type, input_value, timestamp, "
             "expected_result, actual_result, screenshot_before, screenshot_after, page_before_id, "
             "page_after_id, console_errors, bug_detected, click_x, click_y, element_bbox, "
             "viewport_width, viewport_height, console_snapshot, network_snapshot, "
             "refused_requests) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {session_id_,
              IntOrNull(in.element_id),
              std::string_view(in.action_type),
              TextOrNull(in.input_value),
              std::string_view(now),
              TextOrNull(in.expected_result),
              TextOrNull(in.actual_result),
              TextOrNull(in.screenshot_before),
              TextOrNull(in.screenshot_after),
              IntOrNull(in.page_before_id),
              IntOrNull(in.page_after_id),
              TextOrNull(in.console_errors),
              int64_t{in.bug_detected ? 1 : 0},
              IntOrNull(in.click_x),
              IntOrNull(in.click_y),
              TextOrNull(in.element_bbox),
              IntOrNull(in.viewport_width),
              IntOrNull(in.viewport_height),
              TextOrNull(in.console_snapshot),
              TextOrNull(in.network_snapshot),
              TextOrNull(in.refused_requests)});
    if (!ins) return Err(Wrap(ins.error(), "record_action insert"));
    RecordActionResult out;
    out.action_id = ins->last_insert_id;

    if (in.element_id && *in.element_id > 0) {
      int64_t page_id = 0;
      std::string fp;
      auto look = QueryRow(ctx, "SELECT page_id, fingerprint FROM elements WHERE id = ?",
                           {*in.element_id}, [&](const sqlite::Stmt& s) -> Status {
                             page_id = s.ColumnInt64(0);
                             fp = s.ColumnText(1);
                             return Ok();
                           });
      if (!look) return Err(Wrap(look.error(), "record_action lookup element"));
      if (!*look) return Err(Wrap(Error(sqlite::kErrNoRows), "record_action lookup element"));
      if (!fp.empty()) {
        // Every sighting of the same element on the page counts as explored.
        auto up =
            Exec(ctx,
                 "UPDATE elements SET explored = 1, last_interaction = ? WHERE page_id = ? AND "
                 "fingerprint = ?",
                 {std::string_view(now), page_id, std::string_view(fp)});
        if (!up) return Err(Wrap(up.error(), "record_action update element group"));
      } else {
        auto up = Exec(ctx, "UPDATE elements SET explored = 1, last_interaction = ? WHERE id = ?",
                       {std::string_view(now), *in.element_id});
        if (!up) return Err(Wrap(up.error(), "record_action update element"));
      }
    }

    AppContext app = AppCtx();
    int64_t limit = MaxStepsFromAppContext(app.get());
    if (limit > 0) {
      int64_t count = 0;
      auto c = QueryRow(ctx, "SELECT COUNT(*) FROM actions WHERE session_id = ?", {session_id_},
                        [&](const sqlite::Stmt& s) -> Status {
                          count = s.ColumnInt64(0);
                          return Ok();
                        });
      if (c && *c) {
        out.steps_taken = count;
        out.max_steps = limit;
        out.step_limit_reached = count >= limit;
      }
    }
    return out;
  });
}

Result<UpdateElementStateResult> Store::UpdateElementState(const Context& ctx,
                                                           const UpdateElementStateInput& in) {
  if (!in.state.empty() && !internal::Contains(AllowedElementStates(), in.state)) {
    return Err(fmt::format("invalid_element_state: {}, allowed: {}", Quote(in.state),
                           FormatList(AllowedElementStates())));
  }
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(ctx, "update_element_state", [&]() -> Result<UpdateElementStateResult> {
    std::string stored;
    auto read = QueryRow(ctx, "SELECT state FROM elements WHERE id = ?", {in.element_id},
                         [&](const sqlite::Stmt& s) -> Status {
                           stored = s.ColumnText(0);
                           return Ok();
                         });
    if (!read) return Err(Wrap(read.error(), "update_element_state read"));
    if (!*read) return Err(fmt::format("element_not_found: {}", in.element_id));

    if (!in.state.empty() && !stored.empty() && stored != in.state) {
      int64_t page_id = 0;
      auto page = QueryRow(ctx, "SELECT page_id FROM elements WHERE id = ?", {in.element_id},
                           [&](const sqlite::Stmt& s) -> Status {
                             page_id = s.ColumnInt64(0);
                             return Ok();
                           });
      if (!page) return Err(Wrap(page.error(), "update_element_state state history"));
      auto hist = Exec(ctx,
                       "INSERT INTO element_state_history (element_id, page_id, previous_state, "
                       "new_state, changed_at, session_id) VALUES (?, ?, ?, ?, ?, ?)",
                       {in.element_id, page_id, std::string_view(stored),
                        std::string_view(in.state), std::string_view(NowText()), session_id_});
      if (!hist) return Err(Wrap(hist.error(), "update_element_state state history"));
    }

    std::string sql = "UPDATE elements SET previous_state = ?";
    Params params{std::string_view(stored)};
    if (!in.state.empty()) {
      sql += ", state = ?";
      params.emplace_back(std::string_view(in.state));
    }
    if (!in.ai_purpose.empty()) {
      sql += ", ai_purpose = ?";
      params.emplace_back(std::string_view(in.ai_purpose));
    }
    if (in.confidence) {
      sql += ", confidence = ?";
      params.emplace_back(*in.confidence);
    }
    if (in.is_dynamic) {
      sql += ", is_dynamic = ?";
      params.emplace_back(int64_t{*in.is_dynamic ? 1 : 0});
    }
    if (in.explored) {
      sql += ", explored = ?";
      params.emplace_back(int64_t{*in.explored ? 1 : 0});
    }
    if (!in.depends_on_data.empty()) {
      sql += ", depends_on_data = ?";
      params.emplace_back(std::string_view(in.depends_on_data));
    }
    if (!in.depends_on_elements.empty()) {
      sql += ", depends_on_elements = ?";
      params.emplace_back(std::string_view(in.depends_on_elements));
    }
    sql += " WHERE id = ?";
    params.emplace_back(in.element_id);
    auto up = Exec(ctx, sql, params);
    if (!up) return Err(Wrap(up.error(), "update_element_state update"));
    return UpdateElementStateResult{up->changes > 0, in.element_id};
  });
}

// ---- Lookups on a recorded action (the write mutex is held) ---------------

Result<std::string> Store::ResolveActionPageURLLocked(const Context& ctx, int64_t action_id) {
  std::optional<std::string> element_url, before_url, after_url;
  auto row = QueryRow(ctx,
                      fmt::format("SELECT pe.url, pb.url, pa.url FROM actions a{} WHERE a.id = ?",
                                  internal::kActionPageURLJoins),
                      {action_id}, [&](const sqlite::Stmt& s) -> Status {
                        element_url = OptText(s, 0);
                        before_url = OptText(s, 1);
                        after_url = OptText(s, 2);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "resolve_action_page_url"));
  if (!*row) return std::string();
  return internal::ChooseActionPageURL(element_url, before_url, after_url);
}

Result<std::string> Store::ResolveActionConsoleSnapshotLocked(const Context& ctx,
                                                              int64_t action_id) {
  std::string out;
  auto row = QueryRow(ctx, "SELECT console_snapshot FROM actions WHERE id = ?", {action_id},
                      [&](const sqlite::Stmt& s) -> Status {
                        out = s.ColumnText(0);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "resolve_action_console_snapshot"));
  return out;
}

Result<std::string> Store::ResolveActionNetworkSnapshotLocked(const Context& ctx,
                                                              int64_t action_id) {
  std::string out;
  auto row = QueryRow(ctx, "SELECT network_snapshot FROM actions WHERE id = ?", {action_id},
                      [&](const sqlite::Stmt& s) -> Status {
                        out = s.ColumnText(0);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "resolve_action_network_snapshot"));
  return out;
}

}  // namespace qv::knowledge
