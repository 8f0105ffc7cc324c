// The knowledge store: one project's exploration knowledge graph (pages,
// their elements, the actions taken on them, bugs with duplicate detection,
// element dependencies and state history, and the exploration queue) in one
// SQLite file, projects/<id>/scoutrix.db under the data directory.
//
// Open() brings the file to the current schema (the migrations run until
// the file records the current schema version; a file of a newer version is
// refused), repairs it by backfills and adds one session row for this
// opening.
//
// Threading: every operation is safe from any thread. The store has one
// SQLite connection; each statement holds it from preparation until its rows
// are read, so statements of different threads never interleave. Writes also
// hold the write mutex across their whole body, so one write operation never
// interleaves with another.
//
// Several processes may open one project at once (an IDE's stdio server
// next to the service, two terminals). Every connection waits up to
// kBusyTimeoutMillis for another's lock from its first statement on, and
// every write operation runs in one BEGIN IMMEDIATE transaction: what it
// reads to decide (a duplicate bug, a queued twin) cannot change under it
// in another process, and a write that fails leaves nothing behind. The app context is published
// whole (an immutable value behind its own lock). Stores are shared through std::shared_ptr:
// Close() may come from one thread while others still hold the store; from
// then on every operation fails with "knowledge: store closed".
#ifndef QV_KNOWLEDGE_STORE_H_
#define QV_KNOWLEDGE_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/records.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::knowledge {

// Every operation on a closed store fails with this ("knowledge: store closed").
extern const Sentinel kErrStoreClosed;

// The schema version this build writes into PRAGMA user_version. A file of
// a higher version was written by a newer build and is refused; files of
// builds that recorded none read 0.
inline constexpr int64_t kSchemaVersion = 3;

// The pages of the two reads that could list a whole project.
inline constexpr int64_t kMaxQueuePage = 100;
inline constexpr int64_t kDefaultBugsPage = 50;
inline constexpr int64_t kMaxBugsPage = 200;

// How long a statement waits for a lock held by another connection to the
// same file before it fails.
inline constexpr int kBusyTimeoutMillis = 5000;

// The session's app context: a JSON object, or null when there is none.
// Published values are never changed in place.
using AppContext = std::shared_ptr<const json::Value>;

// The fixed vocabularies, in the order messages list them.
const std::vector<std::string>& AllowedBugTypes();
const std::vector<std::string>& AllowedSeverities();
const std::vector<std::string>& AllowedElementStates();
const std::vector<std::string>& AllowedDependencyTypes();

// The step limit in the app context's "max_steps_per_session" (0: none): a
// positive integer, or a positive real truncated toward zero; anything else
// (no context, a text, a boolean, zero or less, NaN, infinities) gives 0.
int64_t MaxStepsFromAppContext(const json::Value* app_context);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the database when Close() was not called.
  ~Store();

  // Closes the database; SQLite's error, if any. Idempotent. Waits for a
  // write in progress to finish first.
  Status Close();

  // Marks this opening's session row completed with ended_at `t` (in UTC,
  // whole seconds); a completed row is not changed again.
  Status FinalizeSession(const Context& ctx, SystemTime t);

  int64_t SessionID() const { return session_id_; }
  const std::string& ProjectID() const { return project_id_; }

  // The app context (null when there is none) and its replacement.
  AppContext AppCtx() const;
  // A value that is not a JSON object counts as no app context.
  void SetAppContext(AppContext app_context);

  // The canonical form of a page URL with the app context's "target_url" as
  // origin for relative URLs; the URL trimmed when it has none.
  std::string CanonicalizeURL(std::string_view raw_url) const;

  // The registered primary page an unregistered URL continues, for
  // following the page an application moved to by itself: a page of the
  // same document (the same URL but for its fragment, the route of an
  // application that routes by it), else a page of the same origin with the
  // same route template. nullopt when there is none.
  Result<std::optional<RelatedPage>> RelatedRegisteredPage(const Context& ctx,
                                                           std::string_view url);

  // ---- Writes: pages, elements, actions ----
  Result<RegisterPageResult> RegisterPage(const Context& ctx, const RegisterPageInput& in);
  Result<RegisterElementsResult> RegisterElements(const Context& ctx, int64_t page_id,
                                                  const std::vector<ElementInput>& elements);
  Result<RecordActionResult> RecordAction(const Context& ctx, const RecordActionInput& in);
  Result<UpdateElementStateResult> UpdateElementState(const Context& ctx,
                                                      const UpdateElementStateInput& in);

  // ---- Writes: bugs ----
  Result<ReportBugResult> ReportBug(const Context& ctx, const ReportBugInput& in);
  // Sets the after-screenshot address of bug `bug_id`, and of `canonical_id`
  // (the bug it repeats, 0 for none), where none is set yet: the screenshot
  // of a bug stored before its upload finished.
  Status AttachBugScreenshot(const Context& ctx, int64_t bug_id, int64_t canonical_id,
                             std::string_view url);

  // ---- Writes: queue, dependencies, page descriptions ----
  Result<QueueExplorationResult> QueueExploration(const Context& ctx,
                                                  const QueueExplorationInput& in);
  Result<CompleteQueueItemResult> CompleteQueueItem(const Context& ctx,
                                                    const CompleteQueueItemInput& in);
  // The oldest pending item of the element, completed by the machine;
  // nullopt when it had none.
  Result<std::optional<AutoCompletedQueueItem>> AutoCompleteQueueItemForElement(const Context& ctx,
                                                                                int64_t element_id);
  Result<RecordElementDependencyResult> RecordElementDependency(
      const Context& ctx, const RecordElementDependencyInput& in);
  Result<UpdatePageDescriptionResult> UpdatePageDescription(const Context& ctx,
                                                            const UpdatePageDescriptionInput& in);

  // ---- Map reads (handed to the agent as JSON; "not found" is a map) ----
  Result<json::Object> GetPageInfo(const Context& ctx, std::string_view page_url, int64_t page_id);
  Result<json::Object> GetUnexploredElements(const Context& ctx, int64_t page_id);
  // One page of the queue: `limit` items (10 when below 1, at most
  // kMaxQueuePage) from `offset` on, with "total" (every matching item) and
  // "next_offset" when more follow.
  Result<json::Object> GetExplorationQueue(const Context& ctx, int64_t limit,
                                           bool include_completed, std::string_view strategy,
                                           int64_t offset = 0);
  // One page of the bugs, oldest first: `limit` bugs (kDefaultBugsPage when
  // below 1, at most kMaxBugsPage) from `offset` on, with "total" and
  // "next_offset" when more follow.
  Result<json::Object> GetKnownBugs(const Context& ctx, std::string_view page_url,
                                    bool confirmed_only, int64_t limit = 0, int64_t offset = 0);
  // The app context itself, or an empty map.
  json::Object GetAppContext(const Context& ctx) const;
  // Session 0 is this opening's session.
  Result<json::Object> GetSessionInfo(const Context& ctx, int64_t session_id);
  Result<json::Object> GetVisibilityChanges(const Context& ctx, int64_t page_id);
  Result<json::Object> SearchElements(const Context& ctx, std::string_view query,
                                      std::string_view element_type, int64_t page_id);
  Result<json::Object> GetActionHistory(const Context& ctx, int64_t page_id, int64_t element_id,
                                        int64_t limit);
  Result<json::Object> GetElementDependencies(const Context& ctx, int64_t element_id);

  // ---- Typed reads for the tool server and the dashboard ----
  // The primary page id of a registered URL; nullopt when none.
  Result<std::optional<int64_t>> ResolvePageIDByURL(const Context& ctx, std::string_view url);
  Result<std::vector<int64_t>> UntriedElementIDs(const Context& ctx, int64_t page_id,
                                                 const std::vector<int64_t>& ids);
  Result<std::vector<ElementStateChange>> ElementStateChanges(const Context& ctx,
                                                              const std::vector<int64_t>& ids);
  // Label and location ("" when NULL or unknown).
  Result<std::pair<std::string, std::string>> ElementLabel(const Context& ctx, int64_t element_id);
  Result<std::vector<DisabledElement>> DisabledElementLabels(const Context& ctx,
                                                             const std::vector<int64_t>& ids);
  Result<std::vector<DisabledElement>> EnabledElementLabels(const Context& ctx,
                                                            const std::vector<int64_t>& ids);
  Result<ActionScreenshots> GetActionScreenshots(const Context& ctx, int64_t action_id);
  // This session's actions, newest first; a limit of 0 or less means 200.
  Result<std::vector<RenderableAction>> ListRenderableActions(const Context& ctx, int64_t limit);

  // ---- Used by tests of the file format and by Open ----
  // The pages of `page_id`'s canonical group (the page alone when unknown).
  Result<std::vector<int64_t>> CanonicalGroupPageIDs(const Context& ctx, int64_t page_id);

 private:
  friend Result<std::shared_ptr<Store>> Open(std::string_view, std::string_view, std::string_view,
                                             std::string_view, AppContext, Clock&);

  // Error prefixes of one query: preparing and binding, reading a row's
  // values, stepping to the next row.
  struct Msgs {
    std::string_view query;
    std::string_view scan;
    std::string_view rows;
  };
  using Params = std::vector<sqlite::Param>;
  using RowFn = std::function<Status(const sqlite::Stmt&)>;

  // One write operation: holds the write mutex for its life and, from
  // Begin() on, a BEGIN IMMEDIATE transaction (the file's write lock, so
  // no other process writes in between). A transaction that is not
  // committed is rolled back when the WriteTx goes away.
  class QV_SCOPED_CAPABILITY WriteTx {
   public:
    explicit WriteTx(Store& store) QV_ACQUIRE(store.mu_) : store_(store), lock_(store.mu_) {}
    ~WriteTx() QV_RELEASE();
    WriteTx(const WriteTx&) = delete;
    WriteTx& operator=(const WriteTx&) = delete;

    // Takes the file's write lock; `op` names the operation in errors.
    Status Begin(const Context& ctx, std::string_view op);
    Status Commit(std::string_view op);

   private:
    Store& store_;
    MutexLock lock_;
    bool open_ = false;
  };

  // Runs `body` (returning a Result) as one write operation `op`: committed
  // when it succeeds, rolled back whole when it fails.
  template <typename Body>
  auto InWrite(const Context& ctx, std::string_view op, Body&& body) -> decltype(body()) {
    WriteTx tx(*this);
    if (auto b = tx.Begin(ctx, op); !b) return Err(b.error());
    // `body` is a lambda declared QV_REQUIRES(mu_) where it calls *Locked
    // helpers; the analysis sees the write mutex held here.
    auto out = body();
    if (!out) return out;
    if (auto c = tx.Commit(op); !c) return Err(c.error());
    return out;
  }

  Store(sqlite::Db db, std::string project_id, AppContext app_context, Clock& clock);

  // Fails with kErrStoreClosed once the store is closed.
  Status CheckOpen() const;
  // The store's time text: now in UTC, RFC 3339, whole seconds.
  std::string NowText() const;

  // One statement without rows; the changed-row count and insert id are
  // read under the same hold of the connection. Errors are SQLite's text.
  Result<sqlite::RunResult> Exec(const Context& ctx, std::string_view sql,
                                 const Params& params) const;
  // One query; `fn` sees each row while the connection is held and must not
  // run statements. Errors are wrapped with the prefix of their phase.
  Status Query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& fn,
               const Msgs& msgs) const;
  // The first row of a query for `fn`; false when there is none. Errors are
  // SQLite's text.
  Result<bool> QueryRow(const Context& ctx, std::string_view sql, const Params& params,
                        const RowFn& fn) const;
  // The single integer a COUNT query gives.
  Result<int64_t> CountRows(const Context& ctx, std::string_view sql, const Params& params,
                            const Msgs& msgs) const;
  // A query's rows as maps keyed by column name.
  Result<json::Array> QueryMaps(const Context& ctx, std::string_view sql, const Params& params,
                                const Msgs& msgs) const;

  // Open's steps after the connection exists.
  // Waits for another program's lock at most until `open_give_up`.
  Status ApplyPragmas(std::chrono::steady_clock::time_point open_give_up);
  // The file's PRAGMA user_version (0 for a file of a version that recorded
  // none).
  Result<int64_t> SchemaVersion();
  Status Bootstrap(int64_t file_version);
  // The queue's breadth-first rank on every item and its listings' totals,
  // kept from then on by triggers in the file.
  Status PrepareQueueOrder();
  Result<bool> HasIndex(std::string_view name);
  // The SQL functions the backfills compute their values with.
  Status RegisterBackfillFunctions();
  // One backfill: the rows of `table` (which may name an index to read it
  // by) that `to_fill` selects, given `set` (an UPDATE's SET list; its own
  // parameters from ?3 on, bound from `params`), up to the id `through`.
  struct Fill {
    std::string_view table;
    std::string_view to_fill;
    std::string_view set;
    std::vector<sqlite::Param> params;
    int64_t after = 0;
    int64_t through = std::numeric_limits<int64_t>::max();
    // The message of a row's failure, behind which its error follows.
    std::function<std::string(int64_t id)> describe;
    // Takes a row's failure, and the fill goes on; without it the failure
    // ends the fill, with the rows before it kept.
    std::function<void(const Error&)> on_row_failure;
  };
  // Fills a few thousand rows per statement and transaction. A statement
  // that fails is redone row by row in its transaction, so a failing row
  // costs only itself.
  Status FillInBatches(const Fill& fill);
  Status BackfillQueueTargetURLs();
  Status BackfillElementFingerprints();
  Status BackfillPageCanonicalIdentity(std::string_view origin_hint);
  // `indexed`: the unique index of primary pages exists; `lookup`: the
  // index of every page by canonical URL exists (it finds the rows to fill).
  Status BackfillPageCanonicalURLs(std::string_view origin_hint, bool indexed, bool lookup);
  Status LinkDuplicatePageGroups();
  // Gives pages whose canonical URL carries a fragment the route template
  // that includes it, where the stored one is still the template an older
  // version made without it (a template the agent chose is kept).
  Status BackfillFragmentRouteTemplates();
  Status InsertInitialSession(std::string_view goal);
  // Copies what the opening wrote into the write-ahead log into the file:
  // at once when that is little, else on a connection and thread of its
  // own, which Close() waits for.
  void CheckpointAfterOpening(const std::string& path);

  std::string CanonicalizeOrFallback(std::string_view raw_url) const;
  // The primary page of the page stored with exactly this URL text; nullopt
  // when no page holds it. Finds a page whose canonical URL was made under
  // another origin rule than the current one.
  Result<std::optional<int64_t>> PageIDByURLText(const Context& ctx, std::string_view raw_url);
  // The same-template answer for a URL never registered; nullopt when no
  // primary page shares its route template.
  Result<std::optional<json::Object>> PatternFallback(const Context& ctx, std::string_view raw_url);
  Result<json::Object> GetPageInfoImpl(const Context& ctx, std::string_view page_url,
                                       int64_t page_id, bool follow_duplicate);
  Result<std::vector<DisabledElement>> ElementLabelsByState(const Context& ctx,
                                                            const std::vector<int64_t>& ids,
                                                            std::string_view state);
  void AnnotateQueueItemProgress(const Context& ctx, json::Object& item);

  // Bug-report steps; the write mutex is held by the caller.
  Status VerifyActionOwnedByThisSessionLocked(const Context& ctx, int64_t action_id)
      QV_REQUIRES(mu_);
  // What the comparison with known bugs found: the canonical bug the report
  // repeats, else the most alike bug it was kept apart from.
  struct OverlapMatch {
    std::optional<int64_t> canonical;
    int64_t similar_to = 0;
    double similarity = 0;
    std::string kept_apart_because;
    // Keeps the most alike of the bugs kept apart.
    void Consider(int64_t id, const DefectComparison& c);
  };
  Result<OverlapMatch> FindOverlapCanonicalLocked(const Context& ctx, std::string_view bug_type,
                                                  std::string_view page_url,
                                                  std::string_view description) QV_REQUIRES(mu_);
  void BackfillBugEvidenceLocked(const Context& ctx, int64_t canonical_id, int64_t new_bug_id,
                                 std::string_view console, std::string_view network,
                                 std::string_view after_url) QV_REQUIRES(mu_);
  Result<std::string> ResolveActionPageURLLocked(const Context& ctx, int64_t action_id)
      QV_REQUIRES(mu_);
  Result<std::string> ResolveActionConsoleSnapshotLocked(const Context& ctx, int64_t action_id)
      QV_REQUIRES(mu_);
  Result<std::string> ResolveActionNetworkSnapshotLocked(const Context& ctx, int64_t action_id)
      QV_REQUIRES(mu_);

  // The write mutex: held across the whole body of every write operation.
  // It guards no member of its own: what it keeps whole is the file's
  // contents between one write's reads and its writes. Taken before
  // conn_mu_, never after it.
  Mutex mu_ QV_ACQUIRED_BEFORE(conn_mu_);
  // What the duplicate search has read of its candidates, so that a report
  // costs the same however large the project grows: the route template of
  // each action's page (an action's pages never change), and each bug's
  // signals with the description they were read from.
  std::unordered_map<int64_t, std::string> candidate_routes_ QV_GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::pair<std::string, DefectSignals>> candidate_signals_
      QV_GUARDED_BY(mu_);
  // The connection: held by one statement at a time, from preparation until
  // its rows are read, and by Close().
  mutable Mutex conn_mu_;
  mutable sqlite::Db db_ QV_GUARDED_BY(conn_mu_);
  bool closed_ QV_GUARDED_BY(conn_mu_) = false;

  const std::string project_id_;
  int64_t session_id_ = 0;  // set once during Open, then only read
  std::thread checkpointer_ QV_GUARDED_BY(mu_);
  Clock* clock_;

  mutable Mutex app_ctx_mu_;
  AppContext app_ctx_ QV_GUARDED_BY(app_ctx_mu_);
};

// The app context in the file at `path`: the JSON object it holds (numbers
// read as reals), or none for a file holding null; an error naming the file
// when it cannot be read or holds anything else. What Open reads when it is
// given a path and no app context.
Result<AppContext> ReadAppContextFile(const std::string& path);

// Opens the store of `project_id` under `data_dir` ("./data" when empty),
// creating the folder and file when missing. The app context is `app_context`
// when given; otherwise, when `app_context_path` is not empty, the JSON
// object in that file (numbers read as reals; a file holding null gives none).
// `goal` is stored on the new session row. `clock` gives the store's times.
Result<std::shared_ptr<Store>> Open(std::string_view data_dir, std::string_view project_id,
                                    std::string_view goal, std::string_view app_context_path,
                                    AppContext app_context, Clock& clock = RealClock());

// The drawable actions of the cloud session `goal` in the project's file
// under `data_dir`: those of every knowledge session opened for it (each
// opening of the project for a session adds one), newest first, at most
// `limit` (200 when 0 or less). Read on a connection of its own that changes
// nothing, so any session of any project can be shown, not only the open
// one. None when the project has no file or no knowledge session of that
// goal; an empty list when it has one without actions.
Result<std::optional<std::vector<RenderableAction>>> ListSessionRenderableActions(
    std::string_view data_dir, std::string_view project_id, std::string_view goal, int64_t limit);

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_STORE_H_
