// Token managers in separate processes sharing one stored login, against a
// cloud that rotates refresh tokens and ends a login whose spent refresh
// token comes back. The test binary starts copies of itself as the other
// processes (see RunAsRefresher).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/files.h"
#include "proxy/base/spawn.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/authmanager/authmanager.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/fulldisk/full_disk.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/tokencloud/token_cloud.h"

namespace qv::authmanager {
namespace {

using ::testing::IsEmpty;

constexpr char kLabel[] = "host-1";

// Cheap keys: the test is about who refreshes, not about the cipher.
tokenstore::FileStoreOptions CheapKeys() {
  tokenstore::FileStoreOptions o;
  o.kdf_cost = {.passes = 1, .memory_kib = 64, .lanes = 1};
  o.machine_id = [] { return Result<std::string>("test-machine"); };
  o.home_dir = [] { return std::string("/home/test"); };
  return o;
}

// One process of the pair: `rounds` forced refreshes over the data
// directory's file store; prints one line per round ("ok" or the error) and
// exits 0 when every round succeeded.
int RunAsRefresher(const char* dir, const char* api, int rounds) {
  auto store = tokenstore::NewFileStore(dir, CheapKeys());
  if (!store) return 3;
  auto mgr = NewManager(auth::NewClient(api), *store, kLabel, [](std::string_view) {});
  if (!mgr) {
    std::printf("start: %s\n", mgr.error().message().c_str());
    return 4;
  }
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = (*mgr)->ForceRefresh(Context::Background());
    std::printf("%s\n", r ? "ok" : r.error().message().c_str());
    failed += r ? 0 : 1;
  }
  (*mgr)->Stop();
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

// Started as a copy of this binary with QV_REFRESHER_DIR set: be the other
// process and never reach the tests.
[[maybe_unused]] const bool kIsRefresher = [] {
  const char* dir = std::getenv("QV_REFRESHER_DIR");
  if (dir == nullptr) return false;
  std::_Exit(RunAsRefresher(dir, std::getenv("QV_REFRESHER_API"),
                            std::atoi(std::getenv("QV_REFRESHER_ROUNDS"))));
}();

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class SharedLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-shared-login.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      KillGroup(pid, SIGKILL);
      (void)WaitPid(pid);
    }
    std::filesystem::remove_all(dir_);
  }

  // Stores a fresh sign-in of `cloud` as `login` would, dated now.
  std::string StoreSignIn(tokencloud::Cloud& cloud) {
    std::string access;
    const std::string refresh = cloud.SignIn(&access);
    auto store = tokenstore::NewFileStore(dir_, CheapKeys());
    EXPECT_TRUE(store);
    tokenstore::Record rec;
    rec.tokens.access_token = access;
    rec.tokens.refresh_token = refresh;
    rec.tokens.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
    rec.written_at = std::chrono::system_clock::now();
    // As `login` stores it: under the lock a refresh holds to its save.
    auto lock = (*store)->LockLogins();
    EXPECT_TRUE(lock);
    EXPECT_TRUE((*store)->Save(kLabel, rec));
    return refresh;
  }

  Child StartRefresher(tokencloud::Cloud& cloud, int rounds) {
    auto self = ExecutableDir();
    EXPECT_TRUE(self);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("QV_REFRESHER_DIR=" + dir_);
    env.push_back("QV_REFRESHER_API=" + cloud.Url());
    env.push_back("QV_REFRESHER_ROUNDS=" + std::to_string(rounds));
    auto child = Spawn({.argv = {std::filesystem::read_symlink("/proc/self/exe").string()},
                        .env = env,
                        .stdin_mode = SpawnOptions::Stdio::kNull,
                        .stdout_mode = SpawnOptions::Stdio::kPipe,
                        .stderr_mode = SpawnOptions::Stdio::kInherit});
    EXPECT_TRUE(child) << child.error().message();
    pids_.push_back(child->pid);
    return *child;
  }

  // The child's exit status and what it printed.
  std::pair<int, std::string> Finish(Child& child) {
    std::string out = ReadAll(child.stdout_fd);
    CloseFd(child.stdout_fd);
    auto status = WaitPid(child.pid);
    std::erase(pids_, child.pid);
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out};
  }

  Result<tokenstore::Record> Stored() {
    auto store = tokenstore::NewFileStore(dir_, CheapKeys());
    if (!store) return Err(store.error());
    return (*store)->Load(kLabel);
  }

  std::string dir_;
  std::vector<pid_t> pids_;
};

TEST_F(SharedLoginTest, TwoProcessesRefreshingOneLoginNeverPresentASpentToken) {
  auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true);
  ASSERT_TRUE(cloud) << cloud.error().message();
  StoreSignIn(**cloud);
  constexpr int kRounds = 20;
  Child a = StartRefresher(**cloud, kRounds);
  Child b = StartRefresher(**cloud, kRounds);
  auto [a_status, a_out] = Finish(a);
  auto [b_status, b_out] = Finish(b);
  EXPECT_EQ(a_status, 0) << a_out;
  EXPECT_EQ(b_status, 0) << b_out;

  const tokencloud::Cloud::Seen saw = (*cloud)->Saw();
  EXPECT_THAT(saw.reused, IsEmpty());
  EXPECT_EQ(saw.rejected, 0);
  EXPECT_EQ(saw.logins_ended, 0);
  // Each process refreshed or took the other's newer login; at least one
  // process's every round reached the cloud.
  EXPECT_GE(saw.refreshes, kRounds);
  EXPECT_LE(saw.refreshes, 2 * kRounds);
  auto stored = Stored();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE((*cloud)->Live(stored->tokens.refresh_token))
      << "the store must hold the live refresh token, not " << stored->tokens.refresh_token;
}

// Two managers over one stored login, refreshing in turn, each with a
// login too short-lived to be taken without a refresh: every refresh must
// present the newest refresh token in the store, which the other manager
// rotated, never the one this manager spent last. With rotation and reuse
// detection, one spent token presented ends the login for both.
TEST_F(SharedLoginTest, EachRefreshPresentsTheStoredNewestTokenNotItsOwnSpentOne) {
  auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true, /*access_lifetime_s=*/1);
  ASSERT_TRUE(cloud) << cloud.error().message();
  StoreSignIn(**cloud);
  std::vector<std::shared_ptr<Manager>> managers;
  for (int i = 0; i < 2; ++i) {
    auto store = tokenstore::NewFileStore(dir_, CheapKeys());
    ASSERT_TRUE(store);
    auto mgr =
        NewManager(auth::NewClient((*cloud)->Url()), *store, kLabel, [](std::string_view) {});
    ASSERT_TRUE(mgr) << mgr.error().message();
    managers.push_back(*mgr);
  }
  for (int round = 0; round < 6; ++round) {
    auto r = managers[round % 2]->ForceRefresh(Context::Background());
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    EXPECT_TRUE((*cloud)->Live(r->refresh_token)) << "round " << round;
  }
  for (auto& m : managers) m->Stop();
  const tokencloud::Cloud::Seen saw = (*cloud)->Saw();
  EXPECT_THAT(saw.reused, IsEmpty());
  EXPECT_EQ(saw.logins_ended, 0);
  EXPECT_EQ(saw.refreshes, 6);
  auto stored = Stored();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE((*cloud)->Live(stored->tokens.refresh_token)) << "the login was lost";
}

TEST_F(SharedLoginTest, ALoginStoredWhileAManagerRunsIsTakenAndALogoutIsNotUndone) {
  auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true);
  ASSERT_TRUE(cloud) << cloud.error().message();
  StoreSignIn(**cloud);
  auto store = tokenstore::NewFileStore(dir_, CheapKeys());
  ASSERT_TRUE(store);
  auto mgr = NewManager(auth::NewClient((*cloud)->Url()), *store, kLabel, [](std::string_view) {});
  ASSERT_TRUE(mgr) << mgr.error().message();
  ASSERT_TRUE((*mgr)->ForceRefresh(Context::Background()));

  // `login` again, from another process's point of view: a new sign-in.
  const std::string second = StoreSignIn(**cloud);
  auto after_login = (*mgr)->ForceRefresh(Context::Background());
  ASSERT_TRUE(after_login) << after_login.error().message();
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tokens.refresh_token, after_login->refresh_token);
  // The new login's access token was still fresh: taken, not refreshed.
  EXPECT_EQ(after_login->refresh_token, second);
  EXPECT_EQ((*cloud)->Saw().refreshes, 1);

  // `logout`: revoked at the cloud and removed from the store.
  ASSERT_TRUE((*store)->Delete(kLabel));
  auto after_logout = (*mgr)->ForceRefresh(Context::Background());
  ASSERT_FALSE(after_logout);
  EXPECT_TRUE(Is(after_logout.error(), auth::kErrReLoginRequired));
  EXPECT_FALSE((*mgr)->LoggedIn());
  (*mgr)->Stop();
  EXPECT_TRUE(Is(Stored().error(), tokenstore::kErrNoEntry)) << "the logout was undone";
  EXPECT_EQ((*cloud)->Saw().refreshes, 1);
  EXPECT_THAT((*cloud)->Saw().reused, IsEmpty());
}

// A full disk under a running manager: the refresh is saved into the room
// the store set aside, so the store holds the live refresh token at once.
// When no room is set aside either, the next refresh is held back as long
// as the access token is valid, and the token in hand is handed out; with
// room again, refreshes go on.
TEST_F(SharedLoginTest, AFullDiskNeverLosesTheRefreshedLogin) {
  const std::string disk = dir_ + "/disk";
  fulldisk::FullDisk full(disk);
  if (!full.mounted()) QV_SKIP_OR_FAIL_WITHOUT(full.why_not());
  auto cloud = tokencloud::Cloud::Start(/*detect_reuse=*/true);
  ASSERT_TRUE(cloud) << cloud.error().message();
  dir_ = disk;  // StoreSignIn and Stored use it
  StoreSignIn(**cloud);
  dir_ = std::filesystem::path(disk).parent_path().string();

  auto store = tokenstore::NewFileStore(disk, CheapKeys());
  ASSERT_TRUE(store);
  FakeClock clock(std::chrono::system_clock::now());
  auto made = NewManager(
      ClientRefresher(auth::NewClient((*cloud)->Url())), *store, kLabel, [](std::string_view) {},
      clock);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<Manager> mgr = *made;

  ASSERT_TRUE(full.Fill());
  auto refreshed = mgr->ForceRefresh(Context::Background());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  mgr->Flush();
  EXPECT_FALSE(mgr->StoredLoginStale());
  auto stored = (*store)->Load(kLabel);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->tokens.refresh_token, refreshed->refresh_token);

  // No room left for another (the room set aside is gone too): held back,
  // nothing sent, the token in hand works on.
  ASSERT_EQ(::unlink((disk + "/tokens-v1.reserve").c_str()), 0);
  ASSERT_TRUE(full.Fill());
  auto held = mgr->ForceRefresh(Context::Background());
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), kErrRefreshHeldBack)) << held.error().message();
  EXPECT_EQ((*cloud)->Saw().refreshes, 1);
  clock.Advance(refreshed->expires_at - clock.Now() - kSafetyNet / 2);
  auto access = mgr->AccessToken(Context::Background());
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_EQ(*access, refreshed->access_token);

  ASSERT_TRUE(full.Free());
  auto again = mgr->ForceRefresh(Context::Background());
  ASSERT_TRUE(again) << again.error().message();
  mgr->Stop();
  stored = (*store)->Load(kLabel);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->tokens.refresh_token, again->refresh_token);
  EXPECT_TRUE((*cloud)->Live(stored->tokens.refresh_token));
  EXPECT_EQ((*cloud)->Saw().refreshes, 2);
  EXPECT_THAT((*cloud)->Saw().reused, IsEmpty());
}

}  // namespace
}  // namespace qv::authmanager
