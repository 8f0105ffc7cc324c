#include "proxy/internal/authmanager/authmanager.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "proxy/base/text.h"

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
  return std::make_shared<Manager>(std::move(refresher), std::move(store), std::move(label),
                                   std::move(logger), clock, std::move(record->tokens));
}

Manager::Manager(std::shared_ptr<Refresher> refresher,
                 std::shared_ptr<tokenstore::TokenStore> store, std::string label,
                 logging::PlainLogger logger, Clock& clock, auth::Tokens tokens)
    : refresher_(std::move(refresher)),
      store_(std::move(store)),
      label_(std::move(label)),
      logger_(std::move(logger)),
      clk_(clock),
      tokens_(std::move(tokens)),
      bg_(Context::WithCancel(Context::Background())) {}

Manager::~Manager() {
  Stop();
  if (thread_.joinable()) thread_.join();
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
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) return;
  }
  std::unique_lock<std::mutex> l(stop_mu_);
  stopped_cv_.wait(l, [this] { return stopped_; });
}

Result<std::string> Manager::AccessToken(const Context& ctx) {
  auth::Tokens current;
  {
    std::lock_guard<std::mutex> g(mu_);
    current = tokens_;
  }
  if (current.ExpiresAt != SystemTime{} && !(clk_.Now() + kSafetyNet < current.ExpiresAt)) {
    auto refreshed = ForceRefresh(ctx);
    if (!refreshed) return Err(refreshed.error());
    return refreshed->AccessToken;
  }
  return current.AccessToken;
}

Result<auth::Tokens> Manager::ForceRefresh(const Context& ctx) {
  std::shared_ptr<InflightRefresh> mine;
  auth::Tokens current;
  {
    std::unique_lock<std::mutex> l(mu_);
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
      if (auto saved = PersistLocked(); !saved) {
        logger_(fmt::format("auth: tokenstore save failed ({}); in-memory copy still valid",
                            saved.error().message()));
      }
    }
  }

  {
    std::lock_guard<std::mutex> g(mine->mu);
    mine->result = result;
    mine->done = true;
  }
  mine->cv.notify_all();
  return result;
}

Status Manager::PersistLocked() {
  tokenstore::Record record;
  record.version = 1;
  record.tokens = tokens_;
  record.written_at = clk_.Now();
  record.proxy_version = "";
  return store_->Save(label_, record);
}

bool Manager::LoggedIn() const {
  std::lock_guard<std::mutex> g(mu_);
  return !tokens_.AccessToken.empty();
}

SystemTime Manager::ExpiresAt() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_.ExpiresAt;
}

std::vector<std::string> Manager::Scopes() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_.Scopes.value_or(std::vector<std::string>{});
}

std::string Manager::UserEmail() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_.UserEmail;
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
      SystemTime expiry;
      {
        std::lock_guard<std::mutex> g(mu_);
        expiry = tokens_.ExpiresAt;
      }
      if (expiry == SystemTime{}) {
        // No known expiry: nothing to schedule until the manager stops.
        ctx.Wait();
        return;
      }
      std::chrono::nanoseconds wait = expiry - clk_.Now() - kRefreshThreshold;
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

}  // namespace qv::authmanager
