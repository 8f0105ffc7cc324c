#include "proxy/internal/authmanager/authmanager.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "proxy/base/duration.h"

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
  auth::Tokens tokens = std::move(record->tokens);
  // The manager writes the time of each refresh with the login it saves,
  // which dates the token; the sign-in commands leave it unknown.
  std::optional<SystemTime> issued;
  if (record->written_at != SystemTime{}) issued = record->written_at;
  if (tokens.expires_at == SystemTime{}) {
    // A login stored without an expiry would never be refreshed; it counts
    // as the usual lifetime, so the refresh token keeps it alive.
    if (!issued) issued = clock.Now();
    tokens.expires_at = *issued + auth::kDefaultLifetime;
  } else if (issued && !(*issued < tokens.expires_at)) {
    issued.reset();
  }
  return std::make_shared<Manager>(std::move(refresher), std::move(store), std::move(label),
                                   std::move(logger), clock, std::move(tokens), issued);
}

Manager::Manager(std::shared_ptr<Refresher> refresher,
                 std::shared_ptr<tokenstore::TokenStore> store, std::string label,
                 logging::PlainLogger logger, Clock& clock, auth::Tokens tokens,
                 std::optional<SystemTime> issued)
    : refresher_(std::move(refresher)),
      store_(std::move(store)),
      label_(std::move(label)),
      logger_(std::move(logger)),
      clk_(clock),
      tokens_(std::move(tokens)),
      issued_(issued),
      bg_(Context::WithCancel(Context::Background())) {
  saver_ = std::thread([this] { SaveLoop(); });
}

Manager::~Manager() {
  Stop();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
    if (wake_saver_) (*wake_saver_)();
  }
  save_cv_.notify_all();
  saver_.join();
}

void Manager::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void Manager::Stop() {
  // Cancelled without mu_: waiters on the context take their own locks.
  bg_.second();
  bool started;
  {
    std::lock_guard<std::mutex> g(mu_);
    started = started_;
  }
  if (started) {
    std::unique_lock<std::mutex> l(stop_mu_);
    stopped_cv_.wait(l, [this] { return stopped_; });
  }
  Flush();
}

void Manager::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  save_cv_.wait(l, [this] { return attempted_ == generation_; });
}

Result<std::string> Manager::AccessToken(const Context& ctx) {
  auth::Tokens current;
  {
    std::lock_guard<std::mutex> g(mu_);
    current = tokens_;
  }
  if (current.expires_at != SystemTime{} && !(clk_.Now() + kSafetyNet < current.expires_at)) {
    auto refreshed = Refresh(ctx, &current.access_token);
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
    std::unique_lock<std::mutex> l(mu_);
    if (stale_access != nullptr && tokens_.access_token != *stale_access) return tokens_;
    if (inflight_) {
      std::shared_ptr<InflightRefresh> shared = inflight_;
      l.unlock();
      std::unique_lock<std::mutex> wl(shared->mu);
      if (!ctx.WaitOn(shared->cv, wl, [&] { return shared->done; })) {
        return Err(ctx.Err().value_or(Error(kCanceled)));
      }
      return shared->result;
    }
    mine = std::make_shared<InflightRefresh>();
    inflight_ = mine;
    current = tokens_;
  }

  Result<auth::Tokens> result = refresher_->RefreshToken(ctx, current);

  {
    std::lock_guard<std::mutex> g(mu_);
    inflight_.reset();
    if (result) {
      tokens_ = *result;
      issued_ = last_refresh_ = clk_.Now();
      // Saved by the saving thread: the new token is handed out at once,
      // however long the store takes.
      ++generation_;
      if (wake_saver_) (*wake_saver_)();
    }
  }
  save_cv_.notify_all();

  {
    std::lock_guard<std::mutex> g(mine->mu);
    mine->result = result;
    mine->done = true;
  }
  mine->cv.notify_all();
  return result;
}

void Manager::SaveLoop() {
  std::chrono::nanoseconds retry = kInitialBackoff;
  std::unique_lock<std::mutex> l(mu_);
  auto pending = [this] {
    return generation_ != saved_ && (generation_ != attempted_ || retry_due_);
  };
  for (;;) {
    save_cv_.wait(l, [&] { return closing_ || pending(); });
    if (!pending()) return;  // closing, and nothing left to save
    const uint64_t gen = generation_;
    tokenstore::Record record;
    record.version = 1;
    record.tokens = tokens_;
    record.written_at = clk_.Now();
    record.proxy_version = "";
    retry_due_ = false;
    l.unlock();
    const Status saved = store_->Save(label_, record);
    if (!saved) {
      logger_(fmt::format("auth: tokenstore save failed ({}); in-memory copy still valid",
                          saved.error().message()));
    }
    l.lock();
    attempted_ = std::max(attempted_, gen);
    if (saved) {
      saved_ = std::max(saved_, gen);
      retry = kInitialBackoff;
    }
    save_cv_.notify_all();
    if (saved || closing_ || generation_ != gen) continue;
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
    retry_due_ = true;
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
  std::lock_guard<std::mutex> g(mu_);
  return !tokens_.access_token.empty();
}

SystemTime Manager::ExpiresAt() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_.expires_at;
}

std::vector<std::string> Manager::Scopes() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_.scopes.value_or(std::vector<std::string>{});
}

std::string Manager::UserEmail() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_.user_email;
}

void Manager::Run() {
  // Whatever way the loop ends, Stop() must learn of it.
  struct SignalStopped {
    Manager* m;
    ~SignalStopped() {
      {
        std::lock_guard<std::mutex> g(m->stop_mu_);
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
        std::lock_guard<std::mutex> g(mu_);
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
        return;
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
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
  for (;;) {
    Status ran = run();
    if (ran || !refused(ran.error()) || ctx.Done()) return ran;
    if (refreshed_at && std::chrono::steady_clock::now() - *refreshed_at < kRefusalWindow) {
      return ran;  // refused with a token just issued: the login is dead
    }
    auto refreshed = mgr.ForceRefresh(ctx);
    if (!refreshed) {
      if (ctx.Done()) return ran;
      return Err(Error::WithCause(fmt::format("{} (a refresh did not help: {})",
                                              ran.error().message(), refreshed.error().message()),
                                  ran.error()));
    }
    refreshed_at = std::chrono::steady_clock::now();
  }
}

}  // namespace qv::authmanager
