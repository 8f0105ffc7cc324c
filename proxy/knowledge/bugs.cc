// Bug reports with duplicate detection.
#include <fmt/format.h>

#include <algorithm>

#include "proxy/base/lists.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/identity.h"
#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

using internal::OptText;
using internal::TextOrNull;

namespace {

// How many of the newest canonical bugs the overlap test looks at: enough to
// catch a symptom reported again, bounded so a report stays cheap in a
// project with a long history.
constexpr int64_t kOverlapCandidates = 500;

// How many candidates' pages and signals a store keeps at most before it
// starts over: more than the windows of all seven bug types together.
constexpr size_t kKnownCandidatesBound = 8000;

// Sorted and unique so that the IN list names each action once.
std::vector<int64_t> DedupeSortedIDs(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Reads the action's session. A missing row and a row from another session produce different
// errors, each telling the caller to use an action_id that record_action returned in this session.
Status Store::VerifyActionOwnedByThisSessionLocked(const Context& ctx, int64_t action_id) {
  int64_t session = 0;
  auto row = QueryRow(ctx, "SELECT session_id FROM actions WHERE id = ?", {action_id},
                      [&](const sqlite::Stmt& s) -> Status {
                        session = s.ColumnInt64(0);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "report_bug verify action ownership"));
  if (!*row) {
    return Err(fmt::format(
        "report_bug: action_id {} does not exist \u2014 pass the action_id returned by a prior "
        "record_action call in this session",
        action_id));
  }
  if (session != session_id_) {
    return Err(fmt::format(
        "report_bug: action_id {} belongs to a different session, not this one \u2014 "
        "record_action first in this session and use the action_id it returns; a bug can only be "
        "reported against this session's own actions",
        action_id));
  }
  return Ok();
}

// Keeps the most similar candidate that is alike but not the same defect. Only a strictly higher
// similarity replaces the current one, so on a tie the earlier candidate stays.
void Store::OverlapMatch::Consider(int64_t id, const DefectComparison& c) {
  if (!c.alike || c.same || c.similarity <= similarity) return;
  similar_to = id;
  similarity = c.similarity;
  kept_apart_because = c.apart_because;
}

// Searches the newest kOverlapCandidates canonical bugs of the same type for one on the same
// normalized page. The first one, newest first, that CompareDefects calls the same becomes
// canonical; otherwise the match carries the most similar alike candidate. A description with no
// quoted text and no tokens returns an empty match without querying.
Result<Store::OverlapMatch> Store::FindOverlapCanonicalLocked(const Context& ctx,
                                                              std::string_view bug_type,
                                                              std::string_view page_url,
                                                              std::string_view description) {
  OverlapMatch match;
  DefectSignals mine = ExtractDefectSignals(description);
  if (mine.quoted.empty() && mine.tokens.empty()) return match;
  std::string tmpl = NormalizeURLPath(page_url);
  const Msgs msgs{"find_overlap_canonical query", "find_overlap_canonical scan",
                  "find_overlap_canonical rows"};

  // The window itself is read from the newest bugs' own rows, which lie
  // together at the end of the table. The page of each candidate's action
  // lies anywhere in a large file; it never changes, so it is looked up once
  // per action and then known (read whole before any comparison, so no
  // statement runs while the candidates' rows are open).
  struct Candidate {
    int64_t id;
    int64_t action_id;
    std::string description;
  };
  std::vector<Candidate> candidates;
  auto st = Query(
      ctx,
      "SELECT id, action_id, description FROM bugs WHERE bug_type = ? AND duplicate_of IS NULL "
      "ORDER BY id DESC LIMIT ?",
      {bug_type, kOverlapCandidates},
      [&](const sqlite::Stmt& s) -> Status {
        candidates.push_back({s.ColumnInt64(0), s.ColumnInt64(1), s.ColumnText(2)});
        return Ok();
      },
      msgs);
  if (!st) return Err(st.error());
  // Both caches persist on the Store across reports. Once either grows past kKnownCandidatesBound
  // it is emptied whole and refilled on demand.
  if (candidate_routes_.size() > kKnownCandidatesBound) candidate_routes_.clear();
  if (candidate_signals_.size() > kKnownCandidatesBound) candidate_signals_.clear();
  std::vector<int64_t> unknown;
  for (const Candidate& c : candidates) {
    if (!candidate_routes_.contains(c.action_id)) unknown.push_back(c.action_id);
  }
  // Only actions missing from the cache are queried, all in one IN statement.
  if (!unknown.empty()) {
    unknown = DedupeSortedIDs(std::move(unknown));
    auto [in, ids] = IntInClause(unknown);
    std::vector<std::pair<int64_t, std::string>> routes;
    auto pages = Query(
        ctx,
        fmt::format("SELECT a.id, pe.url, pb.url, pa.url FROM actions a{} WHERE a.id IN ({})",
                    internal::kActionPageURLJoins, in),
        internal::IdParams({}, ids),
        [&](const sqlite::Stmt& s) -> Status {
          // Candidate pages are normalized the same way as the report's own page, so the
          // comparison below matches routes rather than raw URLs.
          routes.emplace_back(s.ColumnInt64(0), NormalizeURLPath(internal::ChooseActionPageURL(
                                                    OptText(s, 1), OptText(s, 2), OptText(s, 3))));
          return Ok();
        },
        msgs);
    if (!pages) return Err(pages.error());
    for (auto& [action, route] : routes) candidate_routes_[action] = std::move(route);
    // A bug whose action is gone has no page.
    for (int64_t id : unknown) candidate_routes_.try_emplace(id, NormalizeURLPath(""));
  }
  for (const Candidate& c : candidates) {
    // at() always finds the action here: every candidate's action was either cached already or
    // added above, even with an empty route.
    if (candidate_routes_.at(c.action_id) != tmpl) continue;
    // Signals are kept with the text they were read from: a description
    // another program rewrote is read again.
    auto known = candidate_signals_.find(c.id);
    if (known == candidate_signals_.end() || known->second.first != c.description) {
      known = candidate_signals_
                  .insert_or_assign(
                      c.id, std::make_pair(c.description, ExtractDefectSignals(c.description)))
                  .first;
    }
    // A same verdict ends the scan at once, so the newest matching canonical wins.
    DefectComparison verdict = CompareDefects(known->second.second, mine);
    if (verdict.same) {
      match.canonical = c.id;
      return match;
    }
    match.Consider(c.id, verdict);
  }
  return match;
}

// Copies evidence from a duplicate onto its canonical bug, but only into columns that are still
// NULL, so the first evidence stored is kept. Empty values are skipped. A failure is logged and
// the remaining columns are still tried, so backfill never fails the report.
void Store::BackfillBugEvidenceLocked(const Context& ctx, int64_t canonical_id, int64_t new_bug_id,
                                      std::string_view console, std::string_view network,
                                      std::string_view after_url) {
  struct Fill {
    std::string_view value;
    std::string_view sql;
    std::string_view failure;
  };
  const Fill fills[] = {
      {console, "UPDATE bugs SET console_snapshot = ? WHERE id = ? AND console_snapshot IS NULL",
       "knowledge: backfill console_snapshot onto canonical bug failed"},
      {network, "UPDATE bugs SET network_snapshot = ? WHERE id = ? AND network_snapshot IS NULL",
       "knowledge: backfill network_snapshot onto canonical bug failed"},
      {after_url,
       "UPDATE bugs SET screenshot_after_url = ? WHERE id = ? AND screenshot_after_url IS NULL",
       "knowledge: backfill screenshot_after_url onto canonical bug failed"},
  };
  for (const Fill& f : fills) {
    if (f.value.empty()) continue;
    auto r = Exec(ctx, f.sql, {f.value, canonical_id});
    if (!r) {
      LogWarn(f.failure, {{"canonical_id", canonical_id},
                          {"source_bug_id", new_bug_id},
                          {"err", r.error().message()}});
    }
  }
}

// Validates type and severity before the write. Inside one write it checks that the action belongs
// to this session, then resolves its page, console and network evidence. It looks for a canonical
// bug by fingerprint first and by overlap second, then inserts the new row, and for a duplicate it
// also counts occurrences and backfills evidence.
Result<ReportBugResult> Store::ReportBug(const Context& ctx, const ReportBugInput& in) {
  if (!internal::Contains(AllowedBugTypes(), in.bug_type)) {
    return Err(fmt::format("invalid_bug_type: {}, allowed: {}", Quote(in.bug_type),
                           FormatList(AllowedBugTypes())));
  }
  if (!internal::Contains(AllowedSeverities(), in.severity)) {
    return Err(fmt::format("invalid_severity: {}, allowed: {}", Quote(in.severity),
                           FormatList(AllowedSeverities())));
  }
  if (auto st = CheckOpen(); !st) return Err(st.error());
  return InWrite(ctx, "report_bug", [&]() QV_REQUIRES(mu_) -> Result<ReportBugResult> {
    if (auto st = VerifyActionOwnedByThisSessionLocked(ctx, in.action_id); !st) {
      return Err(st.error());
    }
    auto page_url = ResolveActionPageURLLocked(ctx, in.action_id);
    if (!page_url) return Err(Wrap(page_url.error(), "report_bug resolve page url"));
    std::string fingerprint = ComputeFingerprint(in.bug_type, *page_url, in.description);
    auto console = ResolveActionConsoleSnapshotLocked(ctx, in.action_id);
    if (!console) return Err(Wrap(console.error(), "report_bug resolve console snapshot"));
    auto network = ResolveActionNetworkSnapshotLocked(ctx, in.action_id);
    if (!network) return Err(Wrap(network.error(), "report_bug resolve network snapshot"));

    // The oldest canonical bug with the same fingerprint, in any session,
    // however old: only when the description gave terms to fingerprint, and
    // only when it describes the same defect (a shared quoted button name
    // alone makes the same fingerprint).
    std::optional<int64_t> canonical;
    OverlapMatch twin_match;
    DefectSignals mine = ExtractDefectSignals(in.description);
    if (!ExtractSymptomTerms(in.description).empty()) {
      std::optional<std::string> twin_description;
      auto found = QueryRow(ctx,
                            "SELECT id, description FROM bugs WHERE fingerprint = ? AND "
                            "duplicate_of IS NULL ORDER BY id LIMIT 1",
                            {std::string_view(fingerprint)}, [&](const sqlite::Stmt& s) -> Status {
                              canonical = s.ColumnInt64(0);
                              twin_description = s.ColumnText(1);
                              return Ok();
                            });
      if (!found) return Err(Wrap(found.error(), "report_bug find canonical"));
      if (canonical) {
        // A fingerprint twin that is not the same defect is dropped as canonical but kept as a
        // similar candidate.
        DefectComparison verdict = CompareDefects(ExtractDefectSignals(*twin_description), mine);
        if (!verdict.same) {
          twin_match.Consider(*canonical, verdict);
          canonical.reset();
        }
      }
    }
    OverlapMatch overlap;
    if (!canonical) {
      auto found = FindOverlapCanonicalLocked(ctx, in.bug_type, *page_url, in.description);
      if (!found) return Err(Wrap(found.error(), "report_bug find overlap canonical"));
      overlap = std::move(*found);
      canonical = overlap.canonical;
      // If the twin is more similar than the best overlap candidate, it replaces that candidate.
      // canonical was copied from overlap first, so a canonical that was found is never lost here.
      if (twin_match.similarity > overlap.similarity) overlap = std::move(twin_match);
    }
    bool refused = false;
    auto action = QueryRow(ctx, "SELECT refused_requests FROM actions WHERE id = ?", {in.action_id},
                           [&](const sqlite::Stmt& s) -> Status {
                             std::optional<std::string> r = OptText(s, 0);
                             // The action counts as refused when the column holds anything other
                             // than NULL, empty text or [].
                             refused = r && !r->empty() && *r != "[]";
                             return Ok();
                           });
    if (!action) return Err(Wrap(action.error(), "report_bug action refusals"));

    // duplicate_of is NULL for a new canonical bug and the canonical's id for a duplicate. Both
    // lookups filter on duplicate_of IS NULL, so a duplicate never becomes anyone's canonical.
    auto ins = Exec(
        ctx,
        "INSERT INTO bugs (action_id, bug_type, severity, description, "
        "reproduction_steps, screenshot_before_url, screenshot_after_url, fingerprint, "
        "duplicate_of, console_snapshot, network_snapshot) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {in.action_id, std::string_view(in.bug_type), std::string_view(in.severity),
         TextOrNull(in.description), TextOrNull(in.reproduction_steps),
         TextOrNull(in.screenshot_before_url), TextOrNull(in.screenshot_after_url),
         TextOrNull(fingerprint), canonical ? sqlite::Param(*canonical) : sqlite::Param(nullptr),
         TextOrNull(*console), TextOrNull(*network)});
    if (!ins) return Err(Wrap(ins.error(), "report_bug insert"));

    ReportBugResult out;
    out.bug_id = ins->last_insert_id;
    out.screenshot_before_url = in.screenshot_before_url;
    out.screenshot_after_url = in.screenshot_after_url;
    out.fingerprint = fingerprint;
    out.page_url = *page_url;
    out.console_snapshot = *console;
    out.network_snapshot = *network;
    out.occurrence = 1;
    out.on_refused_action = refused;
    // A new canonical bug reports occurrence 1 and, when an alike bug was found, that bug's id and
    // why the two were kept apart.
    if (!canonical) {
      out.similar_to = overlap.similar_to;
      out.kept_apart_because = overlap.kept_apart_because;
      return out;
    }

    // The count covers the canonical itself and every duplicate, including the row just inserted
    // in this write. Example: a canonical with two earlier duplicates gives 4.
    int64_t count = 0;
    auto c = QueryRow(ctx, "SELECT COUNT(*) FROM bugs WHERE id = ? OR duplicate_of = ?",
                      {*canonical, *canonical}, [&](const sqlite::Stmt& s) -> Status {
                        count = s.ColumnInt64(0);
                        return Ok();
                      });
    if (!c) return Err(Wrap(c.error(), "report_bug count occurrences"));
    // If the canonical's action row is gone, the join returns no row and duplicate_in_this_session
    // is not set here.
    auto session = QueryRow(
        ctx, "SELECT a.session_id FROM bugs b JOIN actions a ON a.id = b.action_id WHERE b.id = ?",
        {*canonical}, [&](const sqlite::Stmt& s) -> Status {
          out.duplicate_in_this_session = s.ColumnInt64(0) == session_id_;
          return Ok();
        });
    if (!session) return Err(Wrap(session.error(), "report_bug canonical session"));
    out.is_duplicate = true;
    out.duplicate_of = *canonical;
    out.occurrence = count;
    // Runs last, and its failures are only logged. Only the after screenshot is backfilled, never
    // the before one.
    BackfillBugEvidenceLocked(ctx, *canonical, out.bug_id, *console, *network,
                              in.screenshot_after_url);
    return out;
  });
}

// Sets the after screenshot on the bug and on its canonical, each only if still empty. An id of 0
// is skipped, so a caller with no canonical can pass 0. The first failing update returns an error.
Status Store::AttachBugScreenshot(const Context& ctx, int64_t bug_id, int64_t canonical_id,
                                  std::string_view url) {
  if (auto st = CheckOpen(); !st) return st;
  return InWrite(ctx, "attach_bug_screenshot", [&]() QV_REQUIRES(mu_) -> Status {
    for (int64_t id : {bug_id, canonical_id}) {
      if (id == 0) continue;
      auto r = Exec(ctx,
                    "UPDATE bugs SET screenshot_after_url = ? WHERE id = ? AND "
                    "screenshot_after_url IS NULL",
                    {url, id});
      if (!r) return Err(Wrap(r.error(), "attach_bug_screenshot"));
    }
    return Ok();
  });
}

}  // namespace qv::knowledge
