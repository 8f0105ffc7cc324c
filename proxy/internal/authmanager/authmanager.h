// The token manager: keeps the login of one machine label usable for as
// long as the program runs.
//
// A Manager holds the Tokens loaded from a TokenStore, hands out the access
// token (refreshing it first when it is about to expire), can refresh in the
// background shortly before expiry, runs at most one refresh at a time and
// saves every refreshed login back to the store. Its AccessToken is the token
// source of the broker tunnel and the screenshot upload; NewAuthedClient
// wraps an HTTP client so that each request carries the current bearer and
// is repeated once after a 401 answer.
//
// Every operation of Manager is safe from any thread. The manager is shared
// (std::shared_ptr) between the callers and the clients made over it.
#ifndef QV_INTERNAL_AUTHMANAGER_AUTHMANAGER_H_
#define QV_INTERNAL_AUTHMANAGER_AUTHMANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/httpclient/httpclient.h"

namespace qv::authmanager {

// The background refresh runs this long before expiry, or once 80 % of a
// shorter lifetime has passed (kRefreshFraction).
inline constexpr std::chrono::minutes kRefreshThreshold{10};
// The share of a login's lifetime after which it is refreshed, for logins
// too short-lived for kRefreshThreshold.
inline constexpr double kRefreshFraction = 0.8;
// The background refresh never runs sooner than this after the last one.
inline constexpr std::chrono::seconds kMinRefreshGap{30};
// AccessToken refreshes first when expiry is at most this far away.
inline constexpr std::chrono::seconds kSafetyNet{30};
// With no login in use, AccessToken asks the store for one at most this
// often.
inline constexpr std::chrono::seconds kLookupGap{5};
// The background refresh gives up after failing for longer than this.
inline constexpr std::chrono::hours kHardCeiling{24};
// The first wait after a failed background refresh; it doubles up to
// kMaxBackoff.
inline constexpr std::chrono::seconds kInitialBackoff{30};
inline constexpr std::chrono::minutes kMaxBackoff{10};

// A refresh not sent because the token store could not take the new login
// while the access token in use is still valid: the rotated login would be
// lost at the next start. AccessToken answers with the valid token instead.
inline const Sentinel kErrRefreshHeldBack{
    "auth: refresh held back: the token store cannot take a new login now"};

// What the manager needs of the sign-in client: one refresh of a login.
// auth::Client is the real one (ClientRefresher); tests put a fake here.
class Refresher {
 public:
  virtual ~Refresher() = default;
  // The refreshed login, or auth::kErrReLoginRequired when the refresh
  // token was rejected, or another (retryable) failure.
  virtual Result<auth::Tokens> RefreshToken(const Context& ctx, const auth::Tokens& tokens) = 0;
};

// A Refresher over the sign-in client.
std::shared_ptr<Refresher> ClientRefresher(auth::Client client);

class Manager;

// Loads `label`'s login from `store`; a load failure is returned unchanged
// (callers test tokenstore::kErrNoEntry). A login stored without an expiry
// counts as auth::kDefaultLifetime from when it was written (or, when that
// is unknown too, from now). A null `logger` means the process's plain
// line logger. Nothing runs until Start().
Result<std::shared_ptr<Manager>> NewManager(auth::Client client,
                                            std::shared_ptr<tokenstore::TokenStore> store,
                                            std::string label,
                                            logging::PlainLogger logger = nullptr);
// The same with the refresh and the clock of the caller's choosing. `clock`
// must outlive the manager.
Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Refresher> refresher,
                                            std::shared_ptr<tokenstore::TokenStore> store,
                                            std::string label, logging::PlainLogger logger,
                                            Clock& clock);

// Like NewManager, but when the store holds no login for `label` the
// manager starts without one: AccessToken then asks the store at most every
// kLookupGap and takes the first login stored later (a 'login' run while
// this process goes on). `*found` says whether a login was stored at start.
Result<std::shared_ptr<Manager>> NewManagerAwaitingLogin(
    auth::Client client, std::shared_ptr<tokenstore::TokenStore> store, std::string label,
    bool* found);

class Manager {
 public:
  // Use NewManager. `loaded` is the login as the store holds it; a record
  // without any token means the store holds none yet.
  Manager(std::shared_ptr<Refresher> refresher, std::shared_ptr<tokenstore::TokenStore> store,
          std::string label, logging::PlainLogger logger, Clock& clock,
          const tokenstore::Record& loaded);
  // Stops the background task, hands a pending login to the store once
  // more, and waits for both; says at error level when the store is left
  // with an older login than the one in use.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the thread that hands refreshed logins to the store; NewManager
  // calls it, and fails when the system refuses the thread.
  Status StartSaving();

  // Launches the background refresh on the first call; later calls do
  // nothing. Fails when the system refuses its thread (a later call tries
  // again).
  Status Start();
  // Ends the background refresh and, when it was started, waits until it
  // has ended; then waits for Flush. Safe to call more than once and before
  // Start. Refreshes on demand still work afterwards.
  void Stop();
  // Waits until the newest refreshed login has been handed to the store
  // (saved, or failed once: failures are retried in the background).
  void Flush();
  // The clock the manager schedules its refreshes by.
  Clock& clock() const { return clk_; }

  // The access token, refreshed first when the expiry is known and at most
  // kSafetyNet away; the refresh's failure is returned unchanged
  // (auth::kErrReLoginRequired when the refresh token was rejected). With an
  // unknown expiry the stored token is returned as it is, also when empty.
  Result<std::string> AccessToken(const Context& ctx);
  // Refreshes now. A refresh whose answer was lost (no whole answer came
  // back) is sent once more at once with the same refresh token: the
  // server may have rotated it already and take it again within a grace
  // window, where a later refresh would be refused as a reuse. When the
  // store cannot take the new login (CheckWritable) and the access token is
  // still valid, nothing is sent: kErrRefreshHeldBack. A login the cloud
  // refused is not presented again; the store is read for a newer one.
  // Concurrent callers share one refresh and its outcome; a
  // caller whose ctx ends first gets ctx's error. The runner's ctx bounds
  // the refresh itself. The refresh runs under the store's cross-process
  // lock after the store is read again: a newer login stored by another
  // process (a refresh, a login) is used instead when it is still fresh; a
  // removed one ends with auth::kErrReLoginRequired and is never written
  // back. After an invalid_grant answer the store is read once more and a
  // different stored refresh token tried. The refreshed login is saved
  // before the lock is released; a failed save is logged at error level
  // and retried on a thread of the manager's own (30 s, doubling up to 10
  // minutes) until it succeeds or another login replaces it.
  Result<auth::Tokens> ForceRefresh(const Context& ctx);

  // Whether the current access token is not empty and the login was not
  // refused by the cloud.
  bool LoggedIn() const;
  // Whether the cloud refused the login (a new sign-in is needed) and no
  // newer one has been stored since.
  bool LoginNeeded() const;
  // Counts the login in use as refused (the cloud would not take its
  // tokens even after a refresh): LoginNeeded holds until another is stored.
  void NoteLoginRefused() { SetDead(true); }
  // Whether there is a login to serve with: one is in use (not removed by a
  // logout, nor missing since the start) and the cloud has not refused it.
  bool HasLogin() const;
  // Reads the store once more (under its lock) and takes what it holds: a
  // newer login, or none when it was removed. Tells a logout apart from a
  // store that cannot be read now, which keeps the login in use.
  void LookAgain();
  // Waits until the store holds a login to serve with (another than a
  // refused one, or a first one after a removal or a start without one),
  // looking every kLookupGap on the manager's clock, and takes it; at once
  // when HasLogin. ctx's error when ctx ends first.
  Status AwaitLogin(const Context& ctx);
  // The current expiry (SystemTime{} when unknown).
  SystemTime ExpiresAt() const;
  // The current scopes (empty when none were ever set).
  std::vector<std::string> Scopes() const;
  // The current user e-mail.
  std::string UserEmail() const;
  // The machine label; fixed for the manager's life.
  const std::string& Label() const { return label_; }
  // Whether the store holds an older login than the one in use (the newest
  // could not be saved anywhere): a restart would go back to it.
  bool StoredLoginStale() const;

 private:
  // What the store held when this manager last read or wrote it; a record
  // that differs was written by another process (a login, another manager).
  struct StoredMark {
    std::string refresh_token;
    SystemTime written_at{};
    friend bool operator==(const StoredMark&, const StoredMark&) = default;
  };
  static StoredMark MarkOf(const tokenstore::Record& record);
  // Runs one refresh with the store's cross-process lock held: adopts a
  // newer stored login instead of refreshing when it is still fresh, stops
  // using a removed one, and saves the refreshed login before the lock is
  // released. `current` is the login the caller found.
  Result<auth::Tokens> RefreshLocked(const Context& ctx, auth::Tokens current);
  // Reads the store (lock held). Returns the adopted login when the store
  // holds another than the one last seen, nullopt when it holds the one
  // seen or cannot be read, or kErrReLoginRequired when it was removed.
  Result<std::optional<auth::Tokens>> Reload();
  // Says at error level that the store keeps an older login than the one
  // in use, once per Stop.
  void ReportStale();
  // Saves the login in use once more, unless the store now holds a newer
  // one or none (lock taken here). Serialised by retry_mu_.
  Status RetrySave();
  // Takes `record` as the login in use (mu_ held): it is what the store
  // holds, so nothing is saved for it.
  void AdoptLocked(const tokenstore::Record& record) QV_REQUIRES(mu_);
  // Saves `tokens` as the store's login (lock held, mu_ not held) and
  // notes what the store then holds.
  Status SaveTokens(const auth::Tokens& tokens);
  // A refresh, shared with one already running. With `stale_access`, one
  // that finished meanwhile counts: when the access token is no longer the
  // one the caller found stale, the current tokens are the answer.
  Result<auth::Tokens> Refresh(const Context& ctx, const std::string* stale_access);
  // One refresh in progress, shared by every caller that waits for it.
  struct InflightRefresh {
    Mutex mu;
    std::condition_variable_any cv;
    bool done QV_GUARDED_BY(mu) = false;
    Result<auth::Tokens> result QV_GUARDED_BY(mu) = auth::Tokens{};
  };

  // The background task: waits until the refresh is due (NextRefresh),
  // refreshes, and backs off on failure.
  void Run();
  // When the background refresh of the current login is due. Called with
  // mu_ held.
  SystemTime NextRefreshLocked() const QV_REQUIRES(mu_);
  // The saving thread: hands each new login to the store, outside mu_.
  void SaveLoop();

  const std::shared_ptr<Refresher> refresher_;
  const std::shared_ptr<tokenstore::TokenStore> store_;
  const std::string label_;
  const logging::PlainLogger logger_;
  Clock& clk_;

  // Guards everything below up to the background context. Never held
  // during the network refresh nor during a save.
  mutable Mutex mu_;
  auth::Tokens tokens_ QV_GUARDED_BY(mu_);
  // When tokens_ were issued (the last refresh, or when the stored login
  // was written), when known.
  std::optional<SystemTime> issued_ QV_GUARDED_BY(mu_);
  // When the last refresh succeeded, if one did.
  std::optional<SystemTime> last_refresh_ QV_GUARDED_BY(mu_);
  std::shared_ptr<InflightRefresh> inflight_ QV_GUARDED_BY(mu_);
  bool started_ QV_GUARDED_BY(mu_) = false;
  // The stored record as last read or written; nullopt when none was seen.
  std::optional<StoredMark> seen_ QV_GUARDED_BY(mu_);
  // The stored login was removed (logout): nothing is refreshed or saved
  // until a new one is stored.
  bool removed_ QV_GUARDED_BY(mu_) = false;
  // The cloud refused the login in use: its refresh token is never
  // presented again; only a login stored later is taken.
  bool dead_ QV_GUARDED_BY(mu_) = false;
  // Marks the login dead or alive in memory and in the store's marker.
  void SetDead(bool dead);
  // When the store was last asked for a login while there was none in use.
  std::optional<SystemTime> last_lookup_ QV_GUARDED_BY(mu_);
  // The generation whose stale store was last reported.
  uint64_t stale_reported_ QV_GUARDED_BY(mu_) = 0;
  // Whether the store was told it is stale (NoteStale); saving thread only.
  bool stale_noted_ = false;
  Mutex retry_mu_ QV_ACQUIRED_BEFORE(mu_);

  // Saving: each refresh makes a new generation of tokens_, saved by the
  // refresh itself; the saving thread retries after a failure.
  std::condition_variable_any save_cv_;  // with mu_
  // Of tokens_; 0 is the login as loaded.
  uint64_t generation_ QV_GUARDED_BY(mu_) = 0;
  // The newest generation a save was tried for.
  uint64_t attempted_ QV_GUARDED_BY(mu_) = 0;
  uint64_t saved_ QV_GUARDED_BY(mu_) = 0;    // the newest generation saved
  bool closing_ QV_GUARDED_BY(mu_) = false;  // the manager is going away
  // Ends the saving thread's pause, when in one.
  std::optional<CancelFunc> wake_saver_ QV_GUARDED_BY(mu_);
  // A refreshed login handed to the saving thread with the store's lock,
  // which it releases once the login is saved.
  bool handed_ QV_GUARDED_BY(mu_) = false;
  tokenstore::LoginLock handed_lock_ QV_GUARDED_BY(mu_);
  std::thread saver_;

  // The background task's context and what ends it (Stop).
  const std::pair<Context, CancelFunc> bg_;
  Mutex stop_mu_;
  std::condition_variable_any stopped_cv_;
  bool stopped_ QV_GUARDED_BY(stop_mu_) = false;  // the background task has ended
  std::thread thread_;
};

// Runs `run` (a connection loop such as the broker tunnel's) and, each time
// it ends with an error that `refused` calls a rejected bearer, forces one
// refresh and runs it again once the refresh succeeded: the cloud may stop
// taking an access token before its expiry. The login counts as dead, and
// the refusal is returned, when the refresh fails or when `run` is refused
// again within kRefusalWindow of a refresh, measured on the manager's
// clock. Any other outcome of `run` is returned as it is.
inline constexpr std::chrono::seconds kRefusalWindow{60};
Status RunRefreshingOnRefusal(const Context& ctx, Manager& mgr, const std::function<Status()>& run,
                              const std::function<bool(const Error&)>& refused);

// An HTTP client over `inner` (null: the real client, no overall timeout)
// that puts "Authorization: Bearer <access token>" on each request and,
// after a 401 answer, forces one refresh and sends the request once more
// with the new token; that second answer is returned whatever it is. A
// request with `on_body` receives only the body of the answer returned (the
// first answer's body is held until its status is known).
// Failures: auth::kErrReLoginRequired itself when the refresh token was
// rejected, else "authed transport: token source: <cause>" or "authed
// transport: refresh after 401 failed: <cause>", each behind the request's
// `Method "url": ` as the client's other errors read.
std::shared_ptr<httpclient::Client> NewAuthedClient(
    std::shared_ptr<Manager> mgr, std::shared_ptr<httpclient::Client> inner = nullptr);

}  // namespace qv::authmanager

#endif  // QV_INTERNAL_AUTHMANAGER_AUTHMANAGER_H_
