#include "proxy/internal/authmanager/authmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::authmanager {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const SystemTime kT0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + hours(12);

// Polls `pred` for up to 30 seconds of real time (a hang detector).
bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A door that callers pass while it is open and wait at while it is
// closed (a keyring prompt nobody answers, a cloud that has not replied).
class Gate {
 public:
  // Waits while the gate is closed; false when `ctx` ended first.
  bool Pass(const Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    ++arrived_;
    return ctx.WaitOn(cv_, l, [this] { return open_; });
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // How many callers have come to the gate, passed or not.
  int Arrived() {
    std::lock_guard<std::mutex> g(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// One label's record in memory, with every save kept and a switch that
// makes saves fail.
class MemoryStore : public tokenstore::TokenStore {
 public:
  std::string Backend() const override { return "memory"; }
  Status Delete(std::string_view label) override {
    Remove(std::string(label));
    return Ok();
  }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
  Result<tokenstore::Record> Load(std::string_view label) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(std::string(label));
    if (it == records_.end()) return Err(tokenstore::kErrNoEntry);
    return it->second;
  }
  Status Save(std::string_view label, const tokenstore::Record& record) override {
    // A keyring prompt nobody answers: the save waits until released.
    (void)gate_.Pass(Context::Background());
    std::lock_guard<std::mutex> g(mu_);
    if (fail_saves_) return Err("disk full");
    records_[std::string(label)] = record;
    saves_.push_back(record);
    return Ok();
  }

  void Put(const std::string& label, const auth::Tokens& t, SystemTime written_at = {}) {
    std::lock_guard<std::mutex> g(mu_);
    records_[label] = tokenstore::Record{1, t, written_at, "0.5.0"};
  }
  void Remove(const std::string& label) {
    std::lock_guard<std::mutex> g(mu_);
    records_.erase(label);
  }
  void FailSaves(bool fail) {
    std::lock_guard<std::mutex> g(mu_);
    fail_saves_ = fail;
  }
  // What CheckWritable says: a locked keyring, a disk without room.
  void SetUnwritable(bool unwritable) {
    std::lock_guard<std::mutex> g(mu_);
    unwritable_ = unwritable;
  }
  Status CheckWritable() override {
    std::lock_guard<std::mutex> g(mu_);
    if (unwritable_) return Err("keyring locked");
    return Ok();
  }
  void NoteLoginNeeded(std::string_view label, bool needed) override {
    std::lock_guard<std::mutex> g(mu_);
    if (needed) {
      needed_.insert(std::string(label));
    } else {
      needed_.erase(std::string(label));
    }
  }
  bool LoginNeededNoted(std::string_view label) override {
    std::lock_guard<std::mutex> g(mu_);
    return needed_.contains(std::string(label));
  }
  std::vector<tokenstore::Record> Saves() {
    std::lock_guard<std::mutex> g(mu_);
    return saves_;
  }
  void Block() { gate_.Close(); }
  void Release() { gate_.Open(); }
  int SavesBegun() { return gate_.Arrived(); }

 private:
  Gate gate_;
  std::mutex mu_;
  std::map<std::string, tokenstore::Record> records_;
  std::vector<tokenstore::Record> saves_;
  bool fail_saves_ = false;
  bool unwritable_ = false;
  std::set<std::string> needed_;
};

// A refresh whose outcome the test decides per call. With the gate closed,
// each refresh blocks until the gate opens (or its context ends).
class FakeRefresher : public Refresher {
 public:
  using Answer = std::function<Result<auth::Tokens>(const auth::Tokens&)>;

  Result<auth::Tokens> RefreshToken(const Context& ctx, const auth::Tokens& tokens) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++calls_;
      seen_.push_back(tokens);
    }
    if (!gate_.Pass(ctx)) return Err(ctx.Err().value_or(Error(kCanceled)));
    Answer answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      answer = answer_;
    }
    return answer(tokens);
  }

  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::move(a);
  }
  void CloseGate() { gate_.Close(); }
  void OpenGate() { gate_.Open(); }
  int Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<auth::Tokens> Seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  Gate gate_;
  std::mutex mu_;
  int calls_ = 0;
  std::vector<auth::Tokens> seen_;
  Answer answer_ = [](const auth::Tokens& t) -> Result<auth::Tokens> { return t; };
};

class Lines {
 public:
  logging::PlainLogger Logger() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(s);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  size_t Count() { return Get().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process's error-level lines (messages only), while it lives.
class ErrorLines : public qv::Logger {
 public:
  ErrorLines() = default;
  bool Enabled(LogLevel level) const override { return level >= LogLevel::kError; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs&) override {
    if (level < LogLevel::kError) return;
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(msg);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

auth::Tokens Login(std::string access, SystemTime expires) {
  auth::Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = "refresh-1";
  t.expires_at = expires;
  t.scopes = std::vector<std::string>{"agent:read", "tunnel"};
  t.user_email = "dev@example.test";
  t.machine_label = "host-1";
  return t;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : clock_(kT0),
        store_(std::make_shared<MemoryStore>()),
        refresher_(std::make_shared<FakeRefresher>()),
        errors_(std::make_shared<ErrorLines>()) {
    SetLogger(errors_);
  }
  ~ManagerTest() override { SetLogger(nullptr); }

  // A manager over a stored login expiring `lifetime` from now (none when
  // nullopt), written at `written_at`; refreshes hand out "access-N" valid
  // for `refreshed_lifetime`.
  std::shared_ptr<Manager> Make(std::optional<std::chrono::nanoseconds> lifetime,
                                std::chrono::nanoseconds refreshed_lifetime = hours(1),
                                SystemTime written_at = SystemTime{}) {
    store_->Put("host-1", Login("access-0", lifetime ? kT0 + *lifetime : SystemTime{}), written_at);
    refresher_->SetAnswer(
        [this, refreshed_lifetime](const auth::Tokens& t) -> Result<auth::Tokens> {
          auth::Tokens n = t;
          n.access_token = "access-" + std::to_string(++issued_);
          n.expires_at =
              clock_.Now() + std::chrono::duration_cast<SystemTime::duration>(refreshed_lifetime);
          return n;
        });
    auto m = NewManager(refresher_, store_, "host-1", lines_.Logger(), clock_);
    EXPECT_TRUE(m.has_value());
    return *m;
  }

  // Waits until the background task has begun sleep number `n` (counted
  // from 1) and is asleep in it.
  void AwaitSleep(int n) {
    ASSERT_TRUE(clock_.AwaitSleepers(1, n)) << "sleep " << n << " never began";
  }

  // Starts `m` at kT0 and checks that its first refresh comes exactly
  // `first_wait` later, not a millisecond sooner; then stops it and gives
  // the next case a fresh refresher.
  void ExpectFirstRefreshAfter(Manager& m, std::chrono::nanoseconds first_wait) {
    const int sleeps = clock_.SleepCalls();
    ASSERT_TRUE(m.Start());
    AwaitSleep(sleeps + 1);
    EXPECT_THAT(clock_.Wakeups(), ElementsAre(kT0 + first_wait));
    clock_.Advance(first_wait - std::chrono::milliseconds(1));
    EXPECT_THAT(clock_.Wakeups(), ElementsAre(kT0 + first_wait)) << "refreshed early";
    EXPECT_EQ(refresher_->Calls(), 0) << "refreshed early";
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(WaitUntil([&] { return refresher_->Calls() == 1; }));
    m.Stop();
    refresher_ = std::make_shared<FakeRefresher>();
  }

  FakeClock clock_;
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<FakeRefresher> refresher_;
  Lines lines_;
  std::shared_ptr<ErrorLines> errors_;
  std::atomic<int> issued_{0};
};

TEST_F(ManagerTest, LoadsTheStoredLogin) {
  auto m = Make(hours(1));
  EXPECT_TRUE(m->LoggedIn());
  EXPECT_EQ(m->ExpiresAt(), kT0 + hours(1));
  EXPECT_THAT(m->Scopes(), ElementsAre("agent:read", "tunnel"));
  EXPECT_EQ(m->UserEmail(), "dev@example.test");
  EXPECT_EQ(m->Label(), "host-1");
}

TEST_F(ManagerTest, MissingLoginIsTheStoresNoEntry) {
  auto m = NewManager(refresher_, store_, "other", lines_.Logger(), clock_);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), tokenstore::kErrNoEntry));
}

TEST_F(ManagerTest, AccessTokenRefreshesOnlyWithinTheSafetyNet) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> lifetime;
    const char* want;
  };
  const Case cases[] = {
      {"unknown expiry", std::nullopt, "access-0"},  {"31s left", seconds(31), "access-0"},
      {"exactly 30s left", seconds(30), "access-1"}, {"10s left", seconds(10), "access-1"},
      {"already expired", -minutes(5), "access-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issued_ = 0;
    auto m = Make(c.lifetime);
    auto tok = m->AccessToken(Context::Background());
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    EXPECT_EQ(*tok, c.want);
  }
}

TEST_F(ManagerTest, UnknownExpiryHandsOutEvenAnEmptyToken) {
  store_->Put("host-1", Login("", SystemTime{}));
  auto m = *NewManager(refresher_, store_, "host-1", lines_.Logger(), clock_);
  EXPECT_FALSE(m->LoggedIn());
  auto tok = m->AccessToken(Context::Background());
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(*tok, "");
  EXPECT_EQ(refresher_->Calls(), 0);
}

TEST_F(ManagerTest, ConcurrentCallersShareOneRefresh) {
  auto m = Make(seconds(5));
  refresher_->CloseGate();
  std::vector<std::string> got(4);
  // One context per caller: a caller blocked on it (in the refresh, or
  // waiting for the one in flight) holds a wake-up callback there.
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  for (size_t i = 0; i < got.size(); ++i)
    ctxs.push_back(Context::WithCancel(Context::Background()));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i, ctx = ctxs[i].first] {
      if (i % 2 == 0) {
        auto r = m->ForceRefresh(ctx);
        got[i] = r ? r->access_token : r.error().message();
      } else {
        auto r = m->AccessToken(ctx);
        got[i] = r ? *r : r.error().message();
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return refresher_->Calls() == 1; }));
  // Every caller has found the refresh in flight before it may end.
  for (const auto& [ctx, cancel] : ctxs) {
    ASSERT_TRUE(WaitUntil([&] { return internal::CallbackCountForTest(ctx) == 1; }));
  }
  refresher_->OpenGate();
  for (auto& t : callers) t.join();
  EXPECT_EQ(refresher_->Calls(), 1);
  EXPECT_THAT(got, ElementsAre("access-1", "access-1", "access-1", "access-1"));
  m->Flush();
  EXPECT_EQ(store_->Saves().size(), 1u);
}

TEST_F(ManagerTest, WaiterWhoseContextEndsLeavesTheRefreshRunning) {
  auto m = Make(seconds(5));
  refresher_->CloseGate();
  std::thread runner([&] { EXPECT_TRUE(m->ForceRefresh(Context::Background()).has_value()); });
  ASSERT_TRUE(WaitUntil([&] { return refresher_->Calls() == 1; }));

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto waited = m->ForceRefresh(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), kDeadlineExceeded));

  refresher_->OpenGate();
  runner.join();
  EXPECT_EQ(refresher_->Calls(), 1);
  EXPECT_EQ(*m->AccessToken(Context::Background()), "access-1");
}

TEST_F(ManagerTest, RefreshedLoginIsSavedAndHandedOn) {
  auto m = Make(seconds(5));
  clock_.Advance(seconds(2));
  auto r = m->ForceRefresh(Context::Background());
  ASSERT_TRUE(r.has_value());
  // The refresh is given the current login, refresh token included.
  ASSERT_EQ(refresher_->Seen().size(), 1u);
  EXPECT_EQ(refresher_->Seen()[0].refresh_token, "refresh-1");

  m->Flush();
  auto saves = store_->Saves();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].version, 1);
  EXPECT_EQ(saves[0].tokens, *r);
  EXPECT_EQ(saves[0].written_at, kT0 + seconds(2));
  EXPECT_EQ(saves[0].proxy_version, "");
  EXPECT_EQ(m->ExpiresAt(), kT0 + seconds(2) + hours(1));
  EXPECT_EQ(*m->AccessToken(Context::Background()), "access-1");
  EXPECT_EQ(store_->Load("host-1")->tokens.access_token, "access-1");
}

TEST_F(ManagerTest, FailedSaveKeepsTheNewTokensInMemoryAndIsRetried) {
  auto m = Make(seconds(5));
  store_->FailSaves(true);
  ASSERT_TRUE(m->ForceRefresh(Context::Background()).has_value());
  m->Flush();
  const std::string failed =
      "auth: the refreshed login could not be saved; the store keeps an older one, and a restart "
      "now would need a new 'quorvalent-proxy login' (make the store writable: free space in the "
      "data directory, unlock the keyring)";
  EXPECT_THAT(errors_->Get(), ElementsAre(failed));
  EXPECT_TRUE(m->StoredLoginStale());
  EXPECT_EQ(*m->AccessToken(Context::Background()), "access-1");
  EXPECT_EQ(store_->Load("host-1")->tokens.access_token, "access-0");

  // Retried after 30 seconds, then after a minute: the store must not keep
  // a login whose refresh token the cloud has rotated away.
  ASSERT_TRUE(WaitUntil([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(seconds(30));
  ASSERT_TRUE(WaitUntil([&] { return errors_->Get().size() == 2 && clock_.Sleepers() == 1; }));
  store_->FailSaves(false);
  const SystemTime retry_at = clock_.Now() + minutes(1);
  EXPECT_THAT(clock_.Wakeups(), ElementsAre(retry_at));
  clock_.Advance(seconds(59));
  EXPECT_THAT(clock_.Wakeups(), ElementsAre(retry_at)) << "retried early";
  EXPECT_EQ(store_->Load("host-1")->tokens.access_token, "access-0") << "retried early";
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return store_->Saves().size() == 1; }));
  EXPECT_EQ(store_->Load("host-1")->tokens.access_token, "access-1");
  EXPECT_THAT(errors_->Get(), ElementsAre(failed, failed));
  EXPECT_FALSE(m->StoredLoginStale());
}

// Shutting down with the newest login unsaved says so plainly, once, after
// one more try.
TEST_F(ManagerTest, StopSaysWhenTheStoredLoginIsStale) {
  auto m = Make(seconds(5));
  store_->FailSaves(true);
  ASSERT_TRUE(m->ForceRefresh(Context::Background()).has_value());
  m->Stop();
  m->Stop();
  const auto lines = errors_->Get();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("auth: the stored login is stale"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("is stale") != l.npos; }),
            1);
  EXPECT_EQ(store_->Load("host-1")->tokens.access_token, "access-0");
}

// Another process (a login, another manager) stored a newer login: it is
// taken instead of a refresh; a removed login is dropped and never saved.
TEST_F(ManagerTest, ReplacedLoginIsTakenAndARemovedOneIsNeverWrittenBack) {
  auto m = Make(seconds(5));
  auth::Tokens other = Login("access-other", kT0 + hours(1));
  other.refresh_token = "refresh-other";
  store_->Put("host-1", other, kT0 + seconds(1));
  auto got = m->AccessToken(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "access-other");
  EXPECT_EQ(refresher_->Calls(), 0);
  EXPECT_EQ(m->ExpiresAt(), kT0 + hours(1));

  // The stored login is stale again: refreshed with the stored refresh token.
  clock_.Advance(hours(1));
  ASSERT_TRUE(m->AccessToken(Context::Background()));
  ASSERT_EQ(refresher_->Seen().size(), 1u);
  EXPECT_EQ(refresher_->Seen()[0].refresh_token, "refresh-other");

  m->Flush();  // a logout takes the lock, so it comes after this save
  store_->Remove("host-1");
  auto removed = m->ForceRefresh(Context::Background());
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Is(removed.error(), auth::kErrReLoginRequired));
  EXPECT_FALSE(m->LoggedIn());
  EXPECT_EQ(refresher_->Calls(), 1);
  m->Stop();
  EXPECT_TRUE(Is(store_->Load("host-1").error(), tokenstore::kErrNoEntry));
  EXPECT_FALSE(m->StoredLoginStale());

  // A new login appears: the next request finds it.
  store_->Put("host-1", Login("access-new", clock_.Now() + hours(1)), clock_.Now());
  clock_.Advance(kLookupGap);
  auto found = m->AccessToken(Context::Background());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "access-new");
}

// The refresh token was spent by another process that stored its result
// while this one refreshed: the stored one is tried once.
TEST_F(ManagerTest, RejectedRefreshRetriesWithADifferentStoredToken) {
  auto m = Make(seconds(5));
  refresher_->SetAnswer([this](const auth::Tokens& t) -> Result<auth::Tokens> {
    if (t.refresh_token == "refresh-1") {
      auth::Tokens theirs = Login("access-theirs", kT0 + seconds(10));
      theirs.refresh_token = "refresh-theirs";
      store_->Put("host-1", theirs, kT0 + seconds(1));
      return Err(auth::kErrReLoginRequired);
    }
    auth::Tokens n = t;
    n.access_token = "access-mine";
    n.refresh_token = "refresh-mine";
    n.expires_at = clock_.Now() + hours(1);
    return n;
  });
  auto got = m->ForceRefresh(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_token, "access-mine");
  ASSERT_EQ(refresher_->Seen().size(), 2u);
  EXPECT_EQ(refresher_->Seen()[1].refresh_token, "refresh-theirs");
  m->Flush();
  EXPECT_EQ(store_->Load("host-1")->tokens.refresh_token, "refresh-mine");
}

TEST_F(ManagerTest, AStoreThatNeverAnswersHoldsUpNoCaller) {
  auto m = Make(seconds(5));
  store_->Block();
  std::vector<std::string> got(5);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = m->AccessToken(Context::Background());
      got[i] = r ? *r : r.error().message();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_THAT(got, Each(std::string("access-1")));
  EXPECT_EQ(refresher_->Calls(), 1);
  ASSERT_TRUE(WaitUntil([&] { return store_->SavesBegun() == 1; }));
  // The accessors the dashboard reads do not wait for the store either.
  EXPECT_TRUE(m->LoggedIn());
  EXPECT_EQ(m->ExpiresAt(), kT0 + hours(1));
  // A second refresh while the first save hangs: the store ends with the
  // newest login, not the one whose refresh token was rotated.
  auto again = m->ForceRefresh(Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->access_token, "access-2");
  store_->Release();
  m->Flush();
  ASSERT_TRUE(WaitUntil([&] { return store_->Load("host-1")->tokens.access_token == "access-2"; }));
  EXPECT_EQ(store_->Saves().back().tokens.access_token, "access-2");
}

// A refused refresh token is spent: presenting it again only adds refused
// refreshes at the cloud (and, with reuse detection, alarms). The manager
// asks for a new sign-in until the store holds another login, and takes it.
TEST_F(ManagerTest, ARefusedLoginIsNeverPresentedAgainAndANewOneIsTaken) {
  auto m = Make(seconds(5));
  refresher_->SetAnswer(
      [](const auth::Tokens&) -> Result<auth::Tokens> { return Err(auth::kErrReLoginRequired); });
  for (int call = 0; call < 2; ++call) {
    auto tok = m->AccessToken(Context::Background());
    ASSERT_FALSE(tok.has_value());
    EXPECT_TRUE(Is(tok.error(), auth::kErrReLoginRequired));
  }
  EXPECT_EQ(refresher_->Calls(), 1);
  EXPECT_FALSE(m->LoggedIn());
  EXPECT_TRUE(m->LoginNeeded());
  EXPECT_TRUE(store_->LoginNeededNoted("host-1"));
  EXPECT_TRUE(store_->Saves().empty());

  auth::Tokens fresh = Login("access-new", kT0 + hours(1));
  fresh.refresh_token = "refresh-new";
  store_->Put("host-1", fresh, kT0);
  auto tok = m->AccessToken(Context::Background());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_EQ(*tok, "access-new");
  EXPECT_FALSE(m->LoginNeeded());
  EXPECT_TRUE(m->LoggedIn());
  EXPECT_FALSE(store_->LoginNeededNoted("host-1"));
  EXPECT_EQ(refresher_->Calls(), 1);
}

// The answer of a refresh is lost on the way (a reset, a cut body, the
// request's limit): the same refresh token is asked again at once, since
// the server may already have rotated it and only that token can still get
// the new login; a later refresh with it would count as a reuse.
TEST_F(ManagerTest, ARefreshWhoseAnswerWasLostIsAskedAgainAtOnceWithTheSameToken) {
  auto m = Make(seconds(5));
  int calls = 0;
  refresher_->SetAnswer([&](const auth::Tokens& t) -> Result<auth::Tokens> {
    if (++calls == 1) {
      return Err(Error::WithCause("refresh: Post \"https://c/api/auth/proxy/token\": reset",
                                  Error(auth::kErrNoAnswer)));
    }
    auth::Tokens n = t;
    n.access_token = "access-after-loss";
    n.refresh_token = "refresh-2";
    n.expires_at = clock_.Now() + hours(1);
    return n;
  });
  auto got = m->ForceRefresh(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->access_token, "access-after-loss");
  ASSERT_EQ(refresher_->Seen().size(), 2u);
  EXPECT_EQ(refresher_->Seen()[0].refresh_token, "refresh-1");
  EXPECT_EQ(refresher_->Seen()[1].refresh_token, "refresh-1");
  m->Flush();
  EXPECT_EQ(store_->Load("host-1")->tokens.refresh_token, "refresh-2");

  // Any other failure is not sent again here: the background backs off.
  refresher_->SetAnswer(
      [](const auth::Tokens&) -> Result<auth::Tokens> { return Err("refresh: HTTP 500: oops"); });
  EXPECT_FALSE(m->ForceRefresh(Context::Background()).has_value());
  EXPECT_EQ(refresher_->Calls(), 3);
}

// A store that cannot take a new login (a locked keyring, a full disk)
// would lose a rotated refresh token at the next start: while the access
// token is valid nothing is sent and the token in hand is used; once it has
// expired the refresh goes out anyway, since the login would end otherwise.
TEST_F(ManagerTest, ARefreshIsHeldBackWhileTheStoreCannotTakeItAndTheTokenIsValid) {
  auto m = Make(minutes(1));
  store_->SetUnwritable(true);
  clock_.Advance(seconds(45));  // within the safety net: due for a refresh
  auto tok = m->AccessToken(Context::Background());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_EQ(*tok, "access-0");
  auto forced = m->ForceRefresh(Context::Background());
  ASSERT_FALSE(forced.has_value());
  EXPECT_TRUE(Is(forced.error(), kErrRefreshHeldBack)) << forced.error().message();
  EXPECT_EQ(refresher_->Calls(), 0);

  clock_.Advance(seconds(20));  // expired
  tok = m->AccessToken(Context::Background());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_EQ(*tok, "access-1");
  EXPECT_EQ(refresher_->Calls(), 1);
  m->Stop();
}

TEST_F(ManagerTest, StopIsSafeBeforeStartAndTwice) {
  auto m = Make(hours(1));
  m->Stop();
  m->Stop();
  // A later Start finds the background context ended and returns at once.
  ASSERT_TRUE(m->Start());
  m->Stop();
  EXPECT_EQ(refresher_->Calls(), 0);
}

TEST_F(ManagerTest, StopEndsASleepingBackgroundTask) {
  auto m = Make(hours(1));
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->Start());  // a second Start launches nothing more
  AwaitSleep(1);
  m->Stop();
  EXPECT_EQ(clock_.Sleepers(), 0);
  EXPECT_EQ(clock_.SleepCalls(), 1);
  EXPECT_EQ(refresher_->Calls(), 0);
}

TEST_F(ManagerTest, BackgroundRefreshRunsTenMinutesBeforeExpiry) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lifetime;
    std::chrono::nanoseconds first_wait;
  };
  const Case cases[] = {
      {"11 minutes left", minutes(11), minutes(1)},
      {"5 minutes left", minutes(5), seconds(1)},
      {"already expired", -minutes(1), seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kT0);
    auto m = Make(c.lifetime);
    ExpectFirstRefreshAfter(*m, c.first_wait);
  }
}

// After the first refresh (1 second in: 5 minutes were left), each login
// is refreshed again once a share of its lifetime has passed: ten minutes
// before expiry when that is later, never sooner than 30 seconds after the
// last refresh, so short lifetimes cause no refresh storm.
TEST_F(ManagerTest, RefreshedLoginsAreRefreshedAgainLateInTheirLifetime) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds refreshed_lifetime;
    std::chrono::nanoseconds next_wait;
  };
  const Case cases[] = {
      {"5 minutes", minutes(5), minutes(4)},    {"3 minutes", minutes(3), seconds(144)},
      {"20 seconds", seconds(20), seconds(30)}, {"2 hours", hours(2), minutes(110)},
      {"1 hour", hours(1), minutes(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kT0);
    auto m = Make(minutes(5), c.refreshed_lifetime);
    const int sleeps = clock_.SleepCalls();
    ASSERT_TRUE(m->Start());
    AwaitSleep(sleeps + 1);
    clock_.Advance(seconds(1));
    ASSERT_TRUE(WaitUntil([&] { return refresher_->Calls() == 1; }));
    for (int i = 2; i <= 3; ++i) {
      AwaitSleep(sleeps + i);
      const SystemTime due = clock_.Now() + c.next_wait;
      EXPECT_THAT(clock_.Wakeups(), ElementsAre(due));
      clock_.Advance(c.next_wait - std::chrono::milliseconds(1));
      EXPECT_THAT(clock_.Wakeups(), ElementsAre(due)) << "refreshed early";
      EXPECT_EQ(refresher_->Calls(), i - 1) << "refreshed early";
      clock_.Advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(WaitUntil([&] { return refresher_->Calls() == i; }));
    }
    m->Stop();
    refresher_ = std::make_shared<FakeRefresher>();
  }
}

// A login stored without an expiry counts as one hour from when it was
// written (from the start when that is unknown too), so it is refreshed in
// the background like any other.
TEST_F(ManagerTest, UnknownExpiryCountsAsAnHourFromWhenItWasWritten) {
  struct Case {
    const char* name;
    SystemTime written_at;
    SystemTime expiry;
    std::chrono::nanoseconds first_wait;
  };
  const Case cases[] = {
      {"written at login", SystemTime{}, kT0 + hours(1), minutes(50)},
      {"written by a refresh 30 minutes ago", kT0 - minutes(30), kT0 + minutes(30), minutes(20)},
      {"written two hours ago", kT0 - hours(2), kT0 - hours(1), seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kT0);
    auto m = Make(std::nullopt, hours(1), c.written_at);
    EXPECT_EQ(m->ExpiresAt(), c.expiry);
    ExpectFirstRefreshAfter(*m, c.first_wait);
  }
}

TEST_F(ManagerTest, BackgroundReLoginWaitsForANewLoginThenRefreshesIt) {
  auto m = Make(minutes(5));
  refresher_->SetAnswer(
      [](const auth::Tokens&) -> Result<auth::Tokens> { return Err(auth::kErrReLoginRequired); });
  ASSERT_TRUE(m->Start());
  AwaitSleep(1);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count() == 1; }));
  EXPECT_THAT(lines_.Get(), ElementsAre("auth: refresh token dead; re-login required"));
  // The task looks for a new login rather than ending or refreshing again.
  AwaitSleep(2);
  EXPECT_EQ(refresher_->Calls(), 1);
  EXPECT_TRUE(m->LoginNeeded());

  auth::Tokens fresh = Login("access-new", clock_.Now() + minutes(5));
  fresh.refresh_token = "refresh-new";
  store_->Put("host-1", fresh, clock_.Now());
  refresher_->SetAnswer([this](const auth::Tokens& t) -> Result<auth::Tokens> {
    auth::Tokens n = t;
    n.access_token = "access-refreshed";
    n.expires_at = clock_.Now() + hours(1);
    return n;
  });
  clock_.Advance(kLookupGap);
  ASSERT_TRUE(WaitUntil([&] { return !m->LoginNeeded(); }));
  // The new login's own schedule: refreshed at 80 % of its five minutes.
  AwaitSleep(3);
  clock_.Advance(minutes(4));
  ASSERT_TRUE(WaitUntil([&] { return m->ExpiresAt() > clock_.Now() + minutes(30); }));
  EXPECT_EQ(refresher_->Calls(), 2);
  EXPECT_EQ(refresher_->Seen().back().refresh_token, "refresh-new");
  m->Stop();
}

// Drives the background task through refreshes that fail with a transport
// error: each failure sleeps its backoff, then the 1-second schedule wait.
TEST_F(ManagerTest, FailingRefreshBacksOffAndGivesUpAfterTheCeiling) {
  auto m = Make(minutes(5));
  std::atomic<bool> failing{true};
  refresher_->SetAnswer([&](const auth::Tokens& t) -> Result<auth::Tokens> {
    if (failing) return Err("refresh: Post \"http://127.0.0.1:1/api/auth/proxy/token\": refused");
    auth::Tokens n = t;
    n.access_token = "access-ok";
    n.expires_at = clock_.Now() + minutes(5);
    return n;
  });
  ASSERT_TRUE(m->Start());
  int sleeps = 0;
  SystemTime last_failure{};
  // One round: the schedule wait (1s unless told), the refresh, and, when
  // it fails, the backoff sleep; returns the round's log line.
  auto round = [&](std::chrono::nanoseconds backoff, std::chrono::nanoseconds wait = seconds(1)) {
    AwaitSleep(++sleeps);
    const size_t before = lines_.Count();
    clock_.Advance(wait);
    EXPECT_TRUE(WaitUntil([&] { return lines_.Count() > before; }));
    last_failure = clock_.Now();
    std::string line = lines_.Get().back();
    if (backoff > std::chrono::nanoseconds::zero()) {
      AwaitSleep(++sleeps);
      clock_.Advance(backoff);
    }
    return line;
  };
  const std::string prefix =
      "auth: refresh failed (refresh: Post \"http://127.0.0.1:1/api/auth/proxy/token\": refused); "
      "retrying in ";
  EXPECT_EQ(round(seconds(30)), prefix + "30s");
  EXPECT_EQ(round(minutes(1)), prefix + "1m0s");

  // A success in between starts a new streak at 30 seconds.
  failing = false;
  AwaitSleep(++sleeps);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return refresher_->Calls() == 3; }));
  // The call is counted before it is answered: the refreshes fail again only
  // once the successful one is in use.
  ASSERT_TRUE(WaitUntil([&] { return m->ExpiresAt() == clock_.Now() + minutes(5); }));
  failing = true;
  // The new login lives 5 minutes, so the next attempt comes 4 minutes
  // after it was issued, and each later one 1 second after the previous
  // backoff.
  const std::pair<std::chrono::nanoseconds, const char*> backoffs[] = {
      {seconds(30), "30s"}, {minutes(1), "1m0s"},   {minutes(2), "2m0s"},   {minutes(4), "4m0s"},
      {minutes(8), "8m0s"}, {minutes(10), "10m0s"}, {minutes(10), "10m0s"},
  };
  SystemTime streak_start{};
  for (const auto& [d, text] : backoffs) {
    EXPECT_EQ(round(d, streak_start == SystemTime{} ? minutes(4) : seconds(1)), prefix + text);
    if (streak_start == SystemTime{}) streak_start = last_failure;
  }
  // Failing goes on every 10m1s while the next failure is at most 24 hours
  // after the streak's first one.
  while (clock_.Now() + seconds(1) - streak_start <= hours(24)) {
    EXPECT_EQ(round(minutes(10)), prefix + "10m0s");
  }
  EXPECT_EQ(round(std::chrono::nanoseconds::zero()),
            "auth: refresh has failed for 24h0m0s; giving up");
  // Stop waits for the task, so a sleep it began after giving up is counted.
  m->Stop();
  EXPECT_EQ(clock_.Sleepers(), 0);
  EXPECT_EQ(clock_.SleepCalls(), sleeps);
}

// A broker that refuses the bearer gets one forced refresh before the login
// counts as dead.
TEST_F(ManagerTest, ARefusedConnectionIsRunAgainAfterOneRefresh) {
  const Sentinel refused{"broker rejected bearer"};
  auto is_refused = [&](const Error& e) { return Is(e, refused); };
  struct Case {
    const char* name;
    std::vector<bool> refusals;  // per run: refused (true) or a clean end
    bool refresh_fails;
    int want_runs;
    int want_refreshes;
    std::string want;  // "" for success
    // How long each run lasts on the manager's clock before it ends.
    std::chrono::seconds run_time{};
  };
  const Case cases[] = {
      {"refused once, then served", {true, false}, false, 2, 1, ""},
      {"refused again with the new token", {true, true}, false, 2, 1, "broker rejected bearer"},
      {"the refresh fails",
       {true},
       true,
       1,
       1,
       "broker rejected bearer (a refresh did not help: auth: re-login required (refresh token "
       "rejected))"},
      {"never refused", {false}, false, 1, 0, ""},
      // The window is counted from the refresh on the manager's clock: a
      // token that served for a while and is then refused is refreshed
      // again, one refused just inside the window is not.
      {"refused again after the window", {true, true, false}, false, 3, 2, "", seconds(61)},
      {"refused again inside the window",
       {true, true},
       false,
       2,
       1,
       "broker rejected bearer",
       seconds(59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refresher_ = std::make_shared<FakeRefresher>();
    auto m = Make(hours(1));
    if (c.refresh_fails) {
      refresher_->SetAnswer([](const auth::Tokens&) -> Result<auth::Tokens> {
        return Err(auth::kErrReLoginRequired);
      });
    }
    int runs = 0;
    Status got = RunRefreshingOnRefusal(
        Context::Background(), *m,
        [&]() -> Status {
          const bool refuse = c.refusals.at(std::min<size_t>(runs, c.refusals.size() - 1));
          ++runs;
          clock_.Advance(c.run_time);
          if (refuse) return Err(refused);
          return Ok();
        },
        is_refused);
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(refresher_->Calls(), c.want_refreshes);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(Is(got.error(), refused));
    }
  }
}

}  // namespace
}  // namespace qv::authmanager
