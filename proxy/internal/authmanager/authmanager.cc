#include "proxy/internal/authmanager/authmanager.h"

#include <fmt/core.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "proxy/base/duration.h"
#include "proxy/base/log.h"
#include "proxy/base/thread.h"

namespace qv::authmanager {

namespace {

class AuthClientRefresher : public Refresher {
 public:
  explicit AuthClientRefresher(auth::Client client) : client_(std::move(client)) {}
  Result<auth::Tokens> RefreshToken(const Context& ctx, const auth::Tokens& tokens) override {
    return client_.RefreshToken(ctx, tokens);
  }

 private:
  const auth::Client client_;
};

// `m` once its saver runs; the error when the system refused the thread.
Result<std::shared_ptr<Manager>> Saving(std::shared_ptr<Manager> m) {
  if (Status st = m->StartSaving(); !st) return Err(Wrap(st.error(), "auth manager"));
  return m;
}

}  // namespace

std::shared_ptr<Refresher> ClientRefresher(auth::Client client) {
  return std::make_shared<AuthClientRefresher>(std::move(client));
}

Result<std::shared_ptr<Manager>> NewManager(auth::Client client,
                                            std::shared_ptr<tokenstore::TokenStore> store,
                                            std::string label, logging::PlainLogger logger) {
  return NewManager(ClientRefresher(std::move(client)), std::move(store), std::move(label),
                    std::move(logger), RealClock());
}

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Refresher> refresher,
                                            std::shared_ptr<tokenstore::TokenStore> store,
                                            std::string label, logging::PlainLogger logger,
                                            Clock& clock) {
  auto record = store->Load(label);
  if (!record) return Err(record.error());
  if (!logger) logger = logging::StandardLogger();
  return Saving(std::make_shared<Manager>(std::move(refresher), std::move(store), std::move(label),
                                          std::move(logger), clock, *record));
}

Result<std::shared_ptr<Manager>> NewManagerAwaitingLogin(
    auth::Client client, std::shared_ptr<tokenstore::TokenStore> store, std::string label,
    bool* found) {
  auto record = store->Load(label);
  *found = record.has_value();
  // A keyring without its login collection holds no login either.
  if (!record && !Is(record.error(), tokenstore::kErrNoEntry) &&
      !Is(record.error(), tokenstore::kErrNoCollection)) {
    return Err(record.error());
  }
  return Saving(std::make_shared<Manager>(ClientRefresher(std::move(client)), std::move(store),
                                          std::move(label), logging::StandardLogger(), RealClock(),
                                          record ? *record : tokenstore::Record{}));
}

namespace {

// The login in a stored record, with when it was issued when known. A login
// stored without an expiry would never be refreshed; it counts as the usual
// lifetime, so the refresh token keeps it alive.
std::pair<auth::Tokens, std::optional<SystemTime>> LoginOf(const tokenstore::Record& record,
                                                           SystemTime now) {
  auth::Tokens tokens = record.tokens;
  // The manager writes the time of each refresh with the login it saves,
  // which dates the token; the sign-in commands may leave it unknown.
  std::optional<SystemTime> issued;
  if (record.written_at != SystemTime{}) issued = record.written_at;
  if (tokens.expires_at == SystemTime{}) {
    if (!issued) issued = now;
    tokens.expires_at = *issued + auth::kDefaultLifetime;
  } else if (issued && !(*issued < tokens.expires_at)) {
    issued.reset();
  }
  return {std::move(tokens), issued};
}

// What a caller hears once the cloud has refused the login in use.
Error DeadLogin() {
  return Error::WithCause(
      "auth: login needed: the cloud refused this login; run 'quorvalent-proxy login'",
      Error(auth::kErrReLoginRequired));
}

// Whether a login is fresh enough to hand out without a refresh.
bool Fresh(const auth::Tokens& t, SystemTime now) {
  return !t.access_token.empty() &&
         (t.expires_at == SystemTime{} || now + kSafetyNet < t.expires_at);
}

}  // namespace

Manager::StoredMark Manager::MarkOf(const tokenstore::Record& record) {
  return {record.tokens.refresh_token, record.written_at};
}

Manager::Manager(std::shared_ptr<Refresher> refresher,
                 std::shared_ptr<tokenstore::TokenStore> store, std::string label,
                 logging::PlainLogger logger, Clock& clock, const tokenstore::Record& loaded)
    : refresher_(std::move(refresher)),
      store_(std::move(store)),
      label_(std::move(label)),
      logger_(std::move(logger)),
      clk_(clock),
      bg_(Context::WithCancel(Context::Background())) {
  if (loaded.tokens.access_token.empty() && loaded.tokens.refresh_token.empty()) {
    // Nothing stored yet: as after a logout, the first login stored is
    // taken and nothing is saved until then.
    removed_ = true;
  } else {
    std::tie(tokens_, issued_) = LoginOf(loaded, clk_.Now());
    seen_ = MarkOf(loaded);
  }
}

Status Manager::StartSaving() {
  Result<std::thread> t = StartThread("the login saver", [this] { SaveLoop(); });
  if (!t) return Err(t.error());
  saver_ = std::move(*t);
  return Ok();
}

Manager::~Manager() {
  Stop();
  if (thread_.joinable()) thread_.join();
  {
    MutexLock g(mu_);
    closing_ = true;
    if (wake_saver_) (*wake_saver_)();
  }
  save_cv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

Status Manager::Start() {
  MutexLock g(mu_);
  if (started_) return Ok();
  Result<std::thread> t = StartThread("the login refresh", [this] { Run(); });
  if (!t) return Err(t.error());
  started_ = true;
  thread_ = std::move(*t);
  return Ok();
}

void Manager::Stop() {
  // Cancelled without mu_: waiters on the context take their own locks.
  bg_.second();
  bool started;
  {
    MutexLock g(mu_);
    started = started_;
  }
  if (started) {
    UniqueMutexLock l(stop_mu_);
    stopped_cv_.wait(l, [this]() QV_REQUIRES(stop_mu_) { return stopped_; });
  }
  Flush();
  // One last try, so the next start finds the newest login.
  // RetrySave logs its own failure, and ReportStale below says what is left.
  if (StoredLoginStale()) IgnoreError(RetrySave());
  ReportStale();
}

void Manager::Flush() {
  UniqueMutexLock l(mu_);
  save_cv_.wait(l, [this]() QV_REQUIRES(mu_) { return attempted_ == generation_; });
}

bool Manager::StoredLoginStale() const {
  MutexLock g(mu_);
  return saved_ != generation_ && !removed_;
}

void Manager::ReportStale() {
  {
    MutexLock g(mu_);
    if (saved_ == generation_ || removed_ || stale_reported_ == generation_) return;
    stale_reported_ = generation_;
  }
  LogError(
      "auth: the stored login is stale: the newest login could not be saved, so the next start "
      "uses an older one the cloud may already have rotated away; make the store writable (free "
      "space in the data directory, unlock the keyring) or run 'quorvalent-proxy login' after the "
      "restart",
      {{"label", label_}});
}

Result<std::string> Manager::AccessToken(const Context& ctx) {
  auth::Tokens current;
  bool look_up = false;
  {
    MutexLock g(mu_);
    current = tokens_;
    if (current.access_token.empty() && current.refresh_token.empty()) {
      // No login in use (it was removed): one may have been stored since.
      const SystemTime now = clk_.Now();
      look_up = !last_lookup_ || now - *last_lookup_ >= kLookupGap;
      if (look_up) last_lookup_ = now;
    }
  }
  if (look_up) {
    auto found = Refresh(ctx, &current.access_token);
    if (!found) return Err(found.error());
    return found->access_token;
  }
  if (current.expires_at != SystemTime{} && !(clk_.Now() + kSafetyNet < current.expires_at)) {
    auto refreshed = Refresh(ctx, &current.access_token);
    // Held back, the token in hand still works until its expiry.
    if (!refreshed && Is(refreshed.error(), kErrRefreshHeldBack) &&
        clk_.Now() < current.expires_at) {
      return current.access_token;
    }
    if (!refreshed) return Err(refreshed.error());
    return refreshed->access_token;
  }
  return current.access_token;
}

Result<auth::Tokens> Manager::ForceRefresh(const Context& ctx) { return Refresh(ctx, nullptr); }

Result<auth::Tokens> Manager::Refresh(const Context& ctx, const std::string* stale_access) {
  std::shared_ptr<InflightRefresh> mine;
  auth::Tokens current;
  {
    UniqueMutexLock l(mu_);
    if (stale_access != nullptr && tokens_.access_token != *stale_access) return tokens_;
    if (inflight_) {
      std::shared_ptr<InflightRefresh> shared = inflight_;
      l.unlock();
      UniqueMutexLock wl(shared->mu);
      if (!ctx.WaitOn(shared->cv, wl, [&]() QV_REQUIRES(shared->mu) { return shared->done; })) {
        return Err(ctx.Err().value_or(Error(kCanceled)));
      }
      return shared->result;
    }
    mine = std::make_shared<InflightRefresh>();
    inflight_ = mine;
    current = tokens_;
  }

  Result<auth::Tokens> result = RefreshLocked(ctx, std::move(current));

  {
    MutexLock g(mu_);
    inflight_.reset();
  }
  save_cv_.notify_all();

  {
    MutexLock g(mine->mu);
    mine->result = result;
    mine->done = true;
  }
  mine->cv.notify_all();
  return result;
}

Result<auth::Tokens> Manager::RefreshLocked(const Context& ctx, auth::Tokens current) {
  // Every process that uses this login refreshes under this lock, after
  // reading the store: with rotating refresh tokens only the newest one is
  // live, and presenting an older one may end the login for everyone.
  auto lock = store_->LockLogins();
  if (!lock) {
    LogError("auth: cannot take the login lock; refreshing without it",
             {{"label", label_}, {"err", lock.error().message()}});
  }
  auto reloaded = Reload();
  if (!reloaded) return Err(reloaded.error());
  if (*reloaded) {
    // Another process stored a newer login: use it rather than refresh.
    if (Fresh(**reloaded, clk_.Now()) && (*reloaded)->access_token != current.access_token) {
      return **reloaded;
    }
    current = **reloaded;
  }
  {
    MutexLock g(mu_);
    // The refused login's token is spent for good; presenting it again
    // only adds refused refreshes at the cloud.
    if (dead_) return Err(DeadLogin());
  }
  if (Status writable = store_->CheckWritable(); !writable) {
    const bool valid =
        current.expires_at == SystemTime{} || clk_.Now() + kSafetyNet / 3 < current.expires_at;
    if (valid) {
      LogError("auth: refresh held back while the token store cannot take a new login",
               {{"label", label_}, {"err", writable.error().message()}});
      return Err(Error::WithCause(
          fmt::format("{} ({})", kErrRefreshHeldBack.text, writable.error().message()),
          Error(kErrRefreshHeldBack)));
    }
    // Expired: without a refresh the login ends anyway; the saving thread
    // keeps the new one in memory and tries the store again.
    LogError("auth: refreshing although the token store cannot take a new login now",
             {{"label", label_}, {"err", writable.error().message()}});
  }
  Result<auth::Tokens> result = refresher_->RefreshToken(ctx, current);
  if (!result && Is(result.error(), auth::kErrNoAnswer) && !ctx.Done()) {
    // The server may have rotated the token and its answer never came:
    // only the same token, asked again now, can still get the new one.
    logger_(fmt::format("auth: refresh answer lost ({}); asking again with the same token",
                        result.error().message()));
    result = refresher_->RefreshToken(ctx, current);
  }
  if (!result && Is(result.error(), auth::kErrReLoginRequired)) {
    // A process that took no lock (an older version, a login) may have
    // stored a newer login meanwhile: try that one once.
    auto again = Reload();
    if (again && *again && (*again)->refresh_token != current.refresh_token) {
      if (Fresh(**again, clk_.Now())) return **again;
      result = refresher_->RefreshToken(ctx, **again);
    }
  }
  if (!result && Is(result.error(), auth::kErrReLoginRequired)) SetDead(true);
  if (!result) return result;
  auth::HoldTokens(*result);

  {
    MutexLock g(mu_);
    tokens_ = *result;
    issued_ = last_refresh_ = clk_.Now();
    ++generation_;
    // The saving thread writes it with the lock still held, so the next
    // process to refresh reads this login and not the one whose refresh
    // token was just spent; callers have the new token meanwhile, however
    // long the store takes.
    handed_lock_ = lock ? std::move(*lock) : tokenstore::LoginLock();
    handed_ = true;
    if (wake_saver_) (*wake_saver_)();
  }
  save_cv_.notify_all();
  return result;
}

void Manager::SetDead(bool dead) {
  {
    MutexLock g(mu_);
    if (dead_ == dead) return;
    dead_ = dead;
  }
  store_->NoteLoginNeeded(label_, dead);
  if (dead) {
    LogError(
        "auth: login needed: the cloud refused this login; run 'quorvalent-proxy login' (the "
        "service goes on and takes the new login when it is stored)",
        {{"label", label_}});
  } else {
    logger_("auth: a new login was stored; using it");
  }
}

bool Manager::LoginNeeded() const {
  MutexLock g(mu_);
  return dead_;
}

bool Manager::HasLogin() const {
  MutexLock g(mu_);
  return !dead_ && !removed_;
}

void Manager::LookAgain() {
  auto lock = store_->LockLogins();
  IgnoreError(Reload());  // a store that cannot say leaves the login in use
}

Status Manager::AwaitLogin(const Context& ctx) {
  while (!HasLogin()) {
    LookAgain();
    if (HasLogin()) break;
    if (!clk_.SleepOrDone(ctx, kLookupGap)) return Err(ctx.Err().value_or(Error(kCanceled)));
  }
  return Ok();
}

void Manager::AdoptLocked(const tokenstore::Record& record) {
  std::tie(tokens_, issued_) = LoginOf(record, clk_.Now());
  seen_ = MarkOf(record);
  removed_ = false;
  // What the store holds is not saved back.
  saved_ = attempted_ = ++generation_;
}

Result<std::optional<auth::Tokens>> Manager::Reload() {
  auto stored = store_->Load(label_);
  bool announce_removed = false;
  bool removed_now = false;
  std::optional<auth::Tokens> adopted;
  {
    MutexLock g(mu_);
    if (stored) {
      if (!removed_ && seen_ && *seen_ == MarkOf(*stored)) return std::nullopt;
      AdoptLocked(*stored);
      adopted = tokens_;
    } else if (Is(stored.error(), tokenstore::kErrNoEntry) ||
               (removed_ && Is(stored.error(), tokenstore::kErrNoCollection))) {
      // Without a login in use, a keyring without its collection is one
      // more way of holding none; with one, it is no logout (see the store).
      announce_removed = !removed_;
      removed_now = true;
      // Removed by a logout: the login must not be written back, nor used.
      removed_ = true;
      tokens_ = auth::Tokens{};
      issued_.reset();
      seen_.reset();
      saved_ = attempted_ = generation_;
    }
  }
  save_cv_.notify_all();
  if (adopted) {
    // Another login than a refused one: the service goes on with it.
    SetDead(false);
    return adopted;
  }
  if (!stored && removed_now) {
    if (announce_removed) logger_("auth: the stored login was removed; not using it any more");
    return Err(Error::WithCause("auth: no stored login (run 'quorvalent-proxy login')",
                                Error(auth::kErrReLoginRequired)));
  }
  // The store cannot say (a locked keyring, an unreadable file): go on with
  // the login in use.
  logger_(fmt::format("auth: cannot read the stored login ({}); going on with the one in use",
                      stored.error().message()));
  return std::optional<auth::Tokens>();
}

Status Manager::SaveTokens(const auth::Tokens& tokens) {
  tokenstore::Record record;
  record.version = 1;
  record.tokens = tokens;
  record.written_at = clk_.Now();
  record.proxy_version = "";
  Status saved = store_->Save(label_, record);
  if (saved) {
    MutexLock g(mu_);
    seen_ = MarkOf(record);
  }
  return saved;
}

Status Manager::RetrySave() {
  MutexLock one(retry_mu_);
  auto lock = store_->LockLogins();
  // A login stored meanwhile by another process, or a logout, wins over
  // the one this manager could not save.
  auto reloaded = Reload();
  if (!reloaded || *reloaded) return Ok();
  auth::Tokens tokens;
  uint64_t gen;
  {
    MutexLock g(mu_);
    if (saved_ == generation_ || removed_) return Ok();
    tokens = tokens_;
    gen = generation_;
  }
  Status saved = SaveTokens(tokens);
  {
    MutexLock g(mu_);
    if (saved) saved_ = std::max(saved_, gen);
  }
  save_cv_.notify_all();
  return saved;
}

void Manager::SaveLoop() {
  std::chrono::nanoseconds retry = kInitialBackoff;
  bool retry_due = false;
  // Said before a Flush can return, so whoever waits for the save sees it.
  auto report = [&](const Status& saved) {
    if (saved) return;
    LogError(
        "auth: the refreshed login could not be saved; the store keeps an older one, and a "
        "restart now would need a new 'quorvalent-proxy login' (make the store writable: free "
        "space in the data directory, unlock the keyring)",
        {{"label", label_}, {"err", saved.error().message()}, {"retry_in", FormatDuration(retry)}});
  };
  UniqueMutexLock l(mu_);
  for (;;) {
    save_cv_.wait(l, [&]() QV_REQUIRES(mu_) {
      return closing_ || handed_ || (retry_due && saved_ != generation_ && !removed_);
    });
    Status saved = Ok();
    if (handed_) {
      handed_ = false;
      tokenstore::LoginLock held = std::move(handed_lock_);
      const uint64_t gen = generation_;
      const auth::Tokens tokens = tokens_;
      l.unlock();
      saved = SaveTokens(tokens);
      held = tokenstore::LoginLock();  // released once the store has it
      report(saved);
      l.lock();
      attempted_ = std::max(attempted_, gen);
      if (saved) saved_ = std::max(saved_, gen);
    } else if (closing_) {
      return;
    } else {
      l.unlock();
      saved = RetrySave();
      report(saved);
      l.lock();
    }
    retry_due = false;
    save_cv_.notify_all();
    // For `status`, which runs in another process.
    const bool stale = saved_ != generation_ && !removed_;
    if (stale != stale_noted_) {
      stale_noted_ = stale;
      l.unlock();
      store_->NoteStale(label_, stale);
      l.lock();
    }
    if (saved_ == generation_ || removed_) retry = kInitialBackoff;
    if (closing_ || handed_ || saved_ == generation_ || removed_) continue;
    // The store keeps an older login whose refresh token the cloud may
    // have rotated away: try again after a pause, or at once when a newer
    // login comes.
    auto [pause, wake] = Context::WithCancel(Context::Background());
    wake_saver_ = wake;
    l.unlock();
    clk_.SleepOrDone(pause, retry);
    l.lock();
    wake_saver_.reset();
    wake();
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kMaxBackoff);
    retry_due = true;
  }
}

SystemTime Manager::NextRefreshLocked() const {
  const SystemTime expiry = tokens_.expires_at;
  SystemTime due = expiry - kRefreshThreshold;
  if (issued_ && *issued_ < expiry) {
    // Ten minutes before expiry for long lifetimes; for short ones, once
    // the fixed share has passed, so a five-minute token is not refreshed
    // again and again.
    const auto lifetime = expiry - *issued_;
    const auto by_share =
        *issued_ + std::chrono::duration_cast<SystemTime::duration>(lifetime * kRefreshFraction);
    due = std::max(due, by_share);
  }
  if (last_refresh_) due = std::max(due, *last_refresh_ + kMinRefreshGap);
  return due;
}

bool Manager::LoggedIn() const {
  MutexLock g(mu_);
  return !tokens_.access_token.empty() && !dead_;
}

SystemTime Manager::ExpiresAt() const {
  MutexLock g(mu_);
  return tokens_.expires_at;
}

std::vector<std::string> Manager::Scopes() const {
  MutexLock g(mu_);
  return tokens_.scopes.value_or(std::vector<std::string>{});
}

std::string Manager::UserEmail() const {
  MutexLock g(mu_);
  return tokens_.user_email;
}

void Manager::Run() {
  // Whatever way the loop ends, Stop() must learn of it.
  struct SignalStopped {
    Manager* m;
    ~SignalStopped() {
      {
        MutexLock g(m->stop_mu_);
        m->stopped_ = true;
      }
      m->stopped_cv_.notify_all();
    }
  } signal_stopped{this};

  const Context& ctx = bg_.first;
  while (!ctx.Done()) {
    std::chrono::nanoseconds backoff = kInitialBackoff;
    std::optional<SystemTime> first_failure;
    while (true) {
      SystemTime due;
      {
        MutexLock g(mu_);
        due = NextRefreshLocked();
      }
      std::chrono::nanoseconds wait = due - clk_.Now();
      wait = std::max<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
      if (!clk_.SleepOrDone(ctx, wait)) return;

      auto refreshed = ForceRefresh(ctx);
      if (refreshed) break;  // a fresh schedule from the new expiry
      if (ctx.Done()) return;
      const Error& err = refreshed.error();
      if (Is(err, auth::kErrReLoginRequired)) {
        logger_("auth: refresh token dead; re-login required");
        // Nothing is refreshed until a new login is stored; then its own
        // schedule starts.
        if (!AwaitLogin(ctx) || LoginNeeded()) return;
        break;
      }
      const SystemTime now = clk_.Now();
      if (!first_failure) {
        first_failure = now;
      } else if (now - *first_failure > kHardCeiling) {
        logger_(fmt::format("auth: refresh has failed for {}; giving up",
                            FormatDuration(kHardCeiling)));
        return;
      }
      logger_(fmt::format("auth: refresh failed ({}); retrying in {}", err.message(),
                          FormatDuration(backoff)));
      if (!clk_.SleepOrDone(ctx, backoff)) return;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
    }
  }
}

Status RunRefreshingOnRefusal(const Context& ctx, Manager& mgr, const std::function<Status()>& run,
                              const std::function<bool(const Error&)>& refused) {
  std::optional<SystemTime> refreshed_at;
  for (;;) {
    Status ran = run();
    if (ran || !refused(ran.error()) || ctx.Done()) return ran;
    if (refreshed_at && mgr.clock().Now() - *refreshed_at < kRefusalWindow) {
      return ran;  // refused with a token just issued: the login is dead
    }
    auto refreshed = mgr.ForceRefresh(ctx);
    if (!refreshed) {
      if (ctx.Done()) return ran;
      return Err(Error::WithCause(fmt::format("{} (a refresh did not help: {})",
                                              ran.error().message(), refreshed.error().message()),
                                  ran.error()));
    }
    refreshed_at = mgr.clock().Now();
  }
}

}  // namespace qv::authmanager
