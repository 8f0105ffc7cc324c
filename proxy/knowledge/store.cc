// The store's basics, its vocabularies and the opening of a project's file.
#include "proxy/knowledge/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/thread.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/store_internal.h"

namespace qv::knowledge {

const Sentinel kErrStoreClosed{"knowledge: store closed"};

namespace {

constexpr std::string_view kDBFileName = "scoutrix.db";
constexpr std::string_view kDefaultDataDir = "./data";

// A log at least this large after an opening is copied into the file in
// the background.
constexpr uintmax_t kBackgroundCheckpointBytes = 16u << 20;

constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

// The app-context file is read the way older versions read it: every number
// as a real.
json::Value NumbersAsReals(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
      return json::Value(v.number());
    case json::Value::Kind::kArray: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const json::Value& item : v.as_array()) out.push_back(NumbersAsReals(item));
      return json::Value(std::move(out));
    }
    case json::Value::Kind::kObject: {
      json::Object out;
      for (const auto& [k, item] : v.as_object()) out.emplace(k, NumbersAsReals(item));
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

}  // namespace

Result<AppContext> ReadAppContextFile(const std::string& path) {
  auto text = ReadFileLimited(path);
  if (!text) {
    return Err(Error::WithCause(
        fmt::format("knowledge.Open: read app-context-path {}: {}", path, text.error().message()),
        text.error()));
  }
  auto parsed = json::Parse(*text);
  if (!parsed) {
    return Err(Error::WithCause(fmt::format("knowledge.Open: parse app-context-path {}: {}", path,
                                            parsed.error().message()),
                                parsed.error()));
  }
  if (parsed->is_null()) return AppContext();
  if (!parsed->is_object()) {
    return Err(fmt::format(
        "knowledge.Open: parse app-context-path {}: the app context must be a JSON object", path));
  }
  return std::make_shared<const json::Value>(NumbersAsReals(*parsed));
}

// ---- Vocabularies and the step limit --------------------------------------

const std::vector<std::string>& AllowedBugTypes() {
  static const std::vector<std::string> v = {"console_error", "no_response", "semantic",
                                             "visual",        "responsive",  "form_validation",
                                             "persistence"};
  return v;
}

const std::vector<std::string>& AllowedSeverities() {
  static const std::vector<std::string> v = {"critical", "major", "minor"};
  return v;
}

const std::vector<std::string>& AllowedElementStates() {
  static const std::vector<std::string> v = {"enabled", "disabled", "hidden", "active"};
  return v;
}

const std::vector<std::string>& AllowedDependencyTypes() {
  static const std::vector<std::string> v = {"enables", "disables",  "shows",
                                             "hides",   "populates", "clears"};
  return v;
}

int64_t MaxStepsFromAppContext(const json::Value* app_context) {
  if (app_context == nullptr || !app_context->is_object()) return 0;
  const json::Object& obj = app_context->as_object();
  auto it = obj.find("max_steps_per_session");
  if (it == obj.end()) return 0;
  const json::Value& v = it->second;
  switch (v.kind()) {
    case json::Value::Kind::kInt:
      return v.as_int() > 0 ? v.as_int() : 0;
    case json::Value::Kind::kUint:
      return std::numeric_limits<int64_t>::max();
    case json::Value::Kind::kDouble: {
      // Saturating, so a huge limit stays huge; NaN and infinities are no limit.
      std::optional<int64_t> n = json::TruncateToInt64(v.as_double());
      if (!n || std::isinf(v.as_double())) return 0;
      return *n > 0 ? *n : 0;
    }
    default:
      return 0;
  }
}

// ---- Store basics ---------------------------------------------------------

Store::Store(sqlite::Db db, std::string project_id, AppContext app_context, Clock& clock)
    : db_(std::move(db)),
      project_id_(std::move(project_id)),
      clock_(&clock),
      app_ctx_(std::move(app_context)) {}

Store::~Store() {
  // Nobody is left to tell: an explicit Close() reports its failure.
  IgnoreError(Close());
}

Status Store::Close() {
  MutexLock write(mu_);
  MutexLock conn(conn_mu_);
  if (closed_) return Ok();
  closed_ = true;
  // The checkpoint after the opening ends before the file may go away.
  if (checkpointer_.joinable()) checkpointer_.join();
  return db_.Close();
}

Status Store::CheckOpen() const {
  MutexLock conn(conn_mu_);
  if (closed_) return Err(kErrStoreClosed);
  return Ok();
}

std::string Store::NowText() const { return FormatRFC3339(clock_->Now()); }

AppContext Store::AppCtx() const {
  MutexLock l(app_ctx_mu_);
  return app_ctx_;
}

void Store::SetAppContext(AppContext app_context) {
  if (app_context != nullptr && !app_context->is_object()) app_context = nullptr;
  MutexLock l(app_ctx_mu_);
  app_ctx_ = std::move(app_context);
}

Status Store::FinalizeSession(const Context& ctx, SystemTime t) {
  if (auto st = CheckOpen(); !st) return st;
  auto r = Exec(ctx,
                "UPDATE sessions SET status = 'completed', ended_at = ? WHERE id = ? AND status = "
                "'active'",
                {std::string_view(FormatRFC3339(t)), session_id_});
  if (!r) return Err(r.error());
  return Ok();
}

// ---- Opening --------------------------------------------------------------

Status Store::ApplyPragmas(std::chrono::steady_clock::time_point open_give_up) {
  // What the opening waited already (reading the schema version of a file
  // another program holds) counts against the same busy timeout.
  auto left_ms = [&](std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  if (left_ms(open_give_up) < kBusyTimeoutMillis) {
    // A shorter wait is an improvement only; the pragmas below still run.
    IgnoreError(Exec(
        Context::Background(),
        fmt::format("PRAGMA busy_timeout={}", std::max<int64_t>(left_ms(open_give_up), 0)), {}));
  }
  for (std::string_view pragma : kPragmas) {
    // Switching a file to WAL needs it to itself for a moment, and SQLite
    // answers "database is locked" at once, without its busy wait, when
    // another program is opening the same file: try again, but within one
    // busy timeout in all, counted from the first try (a file another
    // program holds in rollback-journal mode makes the first try itself
    // wait the whole busy timeout).
    const auto give_up = std::min(open_give_up, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(kBusyTimeoutMillis));
    auto r = Exec(Context::Background(), pragma, {});
    bool shortened = false;
    while (!r && r.error().message().find("database is locked") != std::string::npos) {
      auto left = left_ms(give_up);
      if (left <= 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Only shortens the wait; the retried pragma reports what matters.
      IgnoreError(
          Exec(Context::Background(), fmt::format("PRAGMA busy_timeout={}", left - 20), {}));
      shortened = true;
      r = Exec(Context::Background(), pragma, {});
    }
    if (shortened) {
      // Restoring the usual wait cannot fail where setting it just worked.
      IgnoreError(Exec(Context::Background(),
                       fmt::format("PRAGMA busy_timeout={}", kBusyTimeoutMillis), {}));
    }
    if (!r) {
      return Err(Error::WithCause(
          fmt::format("knowledge: pragma {}: {}", Quote(pragma), r.error().message()), r.error()));
    }
  }
  return Ok();
}

Result<int64_t> Store::SchemaVersion() {
  int64_t v = 0;
  auto row = QueryRow(Context::Background(), "PRAGMA user_version", {},
                      [&](const sqlite::Stmt& s) -> Status {
                        v = s.ColumnInt64(0);
                        return Ok();
                      });
  if (!row) return Err(Wrap(row.error(), "knowledge: read schema version"));
  return v;
}
Status Store::InsertInitialSession(std::string_view goal) {
  MutexLock write(mu_);
  std::string now = NowText();
  auto r = Exec(Context::Background(),
                "INSERT INTO sessions (started_at, goal, status) VALUES (?, ?, 'active')",
                {std::string_view(now), goal});
  if (!r) return Err(Wrap(r.error(), "knowledge: insert initial session"));
  session_id_ = r->last_insert_id;
  return Ok();
}

void Store::CheckpointAfterOpening(const std::string& path) {
  // An upgrade leaves all it wrote in the log (about a hundred megabytes at
  // 100,000 pages): copying that into the file and syncing both takes about
  // a second that nobody needs to wait for. The log keeps every write safe
  // meanwhile, and this connection reads and writes beside the copying.
  std::error_code ec;
  const uintmax_t log_bytes = std::filesystem::file_size(path + "-wal", ec);
  MutexLock write(mu_);
  if (!ec && log_bytes >= kBackgroundCheckpointBytes && !checkpointer_.joinable()) {
    Result<std::thread> t = StartThread("the store's checkpoint", [path] {
      auto db = sqlite::Db::Open(path, {.create = false});
      // A checkpoint that fails or is cut short is redone by the next
      // one (every later commit tries): nothing is lost meanwhile.
      if (!db) return;
      IgnoreError(db->Exec("PRAGMA wal_checkpoint(PASSIVE)"));
      IgnoreError(db->Close());
    });
    // No thread to spare: the copying is done here instead.
    if (t) {
      checkpointer_ = std::move(*t);
      return;
    }
  }
  // Redone by the next checkpoint when it fails.
  IgnoreError(Exec(Context::Background(), "PRAGMA wal_checkpoint(PASSIVE)", {}));
}

bool knowledge::internal::IsPlainComponent(std::string_view id) {
  if (id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string knowledge::internal::ProjectDir(std::string_view data_dir,
                                            std::string_view project_id) {
  return JoinPath({data_dir.empty() ? kDefaultDataDir : data_dir, "projects", project_id});
}

std::string knowledge::internal::ProjectFile(std::string_view data_dir,
                                             std::string_view project_id) {
  return JoinPath({knowledge::internal::ProjectDir(data_dir, project_id), kDBFileName});
}

Result<std::shared_ptr<Store>> Open(std::string_view data_dir, std::string_view project_id,
                                    std::string_view goal, std::string_view app_context_path,
                                    AppContext app_context, Clock& clock) {
  if (project_id.empty()) return Err("knowledge.Open: ProjectID is required");
  if (!knowledge::internal::IsPlainComponent(project_id)) {
    return Err(
        fmt::format("knowledge.Open: ProjectID {} is not a plain folder name", Quote(project_id)));
  }
  std::string dir = knowledge::internal::ProjectDir(data_dir, project_id);
  if (auto st = MakeDirs(dir, 0755); !st) {
    return Err(Error::WithCause(
        fmt::format("knowledge.Open: mkdir {}: {}", dir, st.error().message()), st.error()));
  }
  std::string path = knowledge::internal::ProjectFile(data_dir, project_id);
  auto db = sqlite::Db::Open(path, {.busy_timeout_ms = kBusyTimeoutMillis});
  if (!db) {
    return Err(Error::WithCause(
        fmt::format("knowledge.Open: sql.Open {}: {}", path, db.error().message()), db.error()));
  }

  if (app_context != nullptr && !app_context->is_object()) app_context = nullptr;
  bool read_file = app_context == nullptr && !app_context_path.empty();
  std::shared_ptr<Store> store(
      new Store(std::move(*db), std::string(project_id), std::move(app_context), clock));
  // From here on every failure closes the database (the store's destructor).
  // A file of a newer build is refused before anything is written to it.
  // (A file that cannot be read at all fails at the pragmas below, which
  // name the step.)
  auto newer = [&](int64_t v) {
    return Err(
        fmt::format("knowledge.Open: {} has schema version {}, newer than the version {} this "
                    "quorvalent-proxy knows; it was written by a newer quorvalent-proxy: update "
                    "quorvalent-proxy to open this project (the file is left unchanged)",
                    path, v, kSchemaVersion));
  };
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
  auto version = store->SchemaVersion();
  if (version && *version > kSchemaVersion) return newer(*version);
  if (auto st = store->ApplyPragmas(give_up); !st) return Err(st.error());
  if (!version) version = store->SchemaVersion();
  if (!version) return Err(version.error());
  if (*version > kSchemaVersion) return newer(*version);
  if (read_file) {
    auto ctx = ReadAppContextFile(std::string(app_context_path));
    if (!ctx) return Err(ctx.error());
    MutexLock l(store->app_ctx_mu_);
    store->app_ctx_ = std::move(*ctx);
  }
  // An upgrade touches every row of the large tables: a larger page cache
  // (which also keeps the sorts of its index builds in one buffer of
  // memory), and one checkpoint at the end instead of one each thousand
  // pages. Both are speed only: the upgrade is the same without them.
  // (temp_store=MEMORY would make those sorts allocate row by row.)
  IgnoreError(store->Exec(Context::Background(), "PRAGMA cache_size=-65536", {}));
  IgnoreError(store->Exec(Context::Background(), "PRAGMA wal_autocheckpoint=0", {}));
  struct RestoreAfterRepair {
    Store& s;
    ~RestoreAfterRepair() {
      // Speed settings again.
      IgnoreError(s.Exec(Context::Background(), "PRAGMA wal_autocheckpoint=1000", {}));
      s.CheckpointAfterOpening(path);
      IgnoreError(s.Exec(Context::Background(), "PRAGMA cache_size=-2000", {}));
    }
    const std::string& path;
  } restore{*store, path};
  if (auto st = store->RegisterBackfillFunctions(); !st) return Err(st.error());
  if (auto st = store->Bootstrap(*version); !st) return Err(st.error());
  if (auto st = store->BackfillElementFingerprints(); !st) return Err(st.error());
  AppContext published = store->AppCtx();
  std::string hint =
      published == nullptr ? std::string() : navscope::TargetURLFromAppContext(*published);
  if (auto st = store->BackfillPageCanonicalIdentity(hint); !st) {
    // Page identity is repaired again at every opening; until then the
    // project opens with the pages as they are.
    LogWarn("knowledge: page identity backfill incomplete, retried at the next opening",
            {{"project_id", std::string(project_id)}, {"err", st.error().message()}});
  } else if (auto st = store->BackfillFragmentRouteTemplates(); !st) {
    // Costs only the same-template lookups of those pages until the next
    // opening tries again.
    LogWarn("knowledge: route template backfill incomplete, retried at the next opening",
            {{"project_id", std::string(project_id)}, {"err", st.error().message()}});
  }
  if (auto st = store->InsertInitialSession(goal); !st) return Err(st.error());
  return store;
}

}  // namespace qv::knowledge
