// Several real processes on one project file, as when an IDE's stdio server
// runs next to the service or two terminals share a data folder: openings,
// duplicate detection and queue twins stay right, and a lock held too long
// by another process fails clearly without losing anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/knowledge/store.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

using namespace std::chrono_literals;

// Forks `n` processes that each run `body(i)` and exit with its status,
// all released at the same moment once every one of them is ready. The
// status of each, in order; -1 for one that had to be killed after the
// hang ceiling.
std::vector<int> RunTogether(int n, const std::function<int(int)>& body) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      int rc = body(i);
      std::fflush(nullptr);
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < n; ++i) {
    char c;
    (void)!::read(ready[0], &c, 1);
  }
  // Closing the gate releases every child at once.
  ::close(go[1]);
  ::close(ready[0]);
  std::vector<int> out;
  const auto until = std::chrono::steady_clock::now() + 90s;
  for (pid_t pid : pids) {
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        out.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        out.push_back(-1);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  return out;
}

// A description that shares no word with another symptom's (letters only:
// digits do not tell descriptions apart).
std::string Symptom(int k) {
  const std::string stem = {static_cast<char>('a' + k / 26 % 26), static_cast<char>('a' + k % 26)};
  return "zq" + stem + "alpha zq" + stem + "bravo zq" + stem + "charlie zq" + stem + "delta";
}

// A child's failure: its message on standard error and a non-zero status.
int Fail(const Error& e) {
  std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), e.message().c_str());
  return 1;
}

class ProcessesTest : public StoreTest {
 protected:
  // Opens the project in a child, with the child's own clock.
  Result<std::shared_ptr<Store>> ChildOpen(std::string_view project, std::string_view goal) {
    return Open(dir_, project, goal, "", MakeAppContext(R"({"target_url":"https://h.test"})"));
  }

  // Registers `url` in project p1 and closes the file again, so that no
  // connection is open when the test forks; the page id, 0 on failure.
  int64_t SeedPage(const std::string& url) {
    auto store = OpenStore(MakeAppContext(R"({"target_url":"https://h.test"})"));
    if (store == nullptr) return 0;
    auto page = store->RegisterPage(ctx_, {.url = url});
    EXPECT_TRUE(page) << page.error().message();
    EXPECT_TRUE(store->Close());
    return page ? page->page_id : 0;
  }
};

TEST_F(ProcessesTest, OpeningsAtTheSameMomentAllSucceed) {
  // A new file each round, then the same file again: every process opens
  // it, none sees "database is locked".
  constexpr int kProcs = 4;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* which : {"new", "existing"}) {
      SCOPED_TRACE(std::string(which) + " file, round " + std::to_string(round));
      const std::string project = "r" + std::to_string(round);
      auto status = RunTogether(kProcs, [&](int) {
        auto s = ChildOpen(project, "g");
        if (!s) return Fail(s.error());
        return (*s)->Close() ? 0 : 1;
      });
      EXPECT_EQ(status, std::vector<int>(kProcs, 0));
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sessions", "r" + std::to_string(round)),
              std::to_string(2 * kProcs));
  }
}

TEST_F(ProcessesTest, SameSymptomAndSameTargetFromSeveralProcessesStayOne) {
  constexpr int kProcs = 4;
  constexpr int kSymptoms = 25;
  const int64_t page_id = SeedPage("https://h.test/checkout");
  ASSERT_GT(page_id, 0);
  // Each child reports every symptom once (against an action of its own
  // session) and queues every target once; it writes the occurrence it was
  // told for each symptom to a file of its own.
  auto status = RunTogether(kProcs, [&](int i) {
    auto s = ChildOpen("p1", "child");
    if (!s) return Fail(s.error());
    Store& store = **s;
    const Context bg = Context::Background();
    auto action = store.RecordAction(bg, {.action_type = "click", .page_before_id = page_id});
    if (!action) return Fail(action.error());
    std::ofstream out(dir_ + "/occurrences-" + std::to_string(i));
    for (int k = 0; k < kSymptoms; ++k) {
      auto bug = store.ReportBug(bg, {.action_id = action->action_id,
                                      .bug_type = "console_error",
                                      .severity = "major",
                                      .description = Symptom(k)});
      if (!bug) return Fail(bug.error());
      out << k << " " << bug->occurrence << "\n";
      auto q = store.QueueExploration(
          bg, {.page_id = page_id, .reason = "look", .target_url = "/t" + std::to_string(k)});
      if (!q) return Fail(q.error());
    }
    out.close();
    return store.Close() ? 0 : 1;
  });
  ASSERT_EQ(status, std::vector<int>(kProcs, 0));

  std::map<int, std::multiset<int>> told;
  for (int i = 0; i < kProcs; ++i) {
    std::ifstream in(dir_ + "/occurrences-" + std::to_string(i));
    int k = 0, occurrence = 0;
    while (in >> k >> occurrence) told[k].insert(occurrence);
  }
  const std::multiset<int> one_to_n = {1, 2, 3, 4};
  ASSERT_EQ(told.size(), static_cast<size_t>(kSymptoms));
  for (const auto& [k, occurrences] : told) EXPECT_EQ(occurrences, one_to_n) << "symptom " << k;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bugs WHERE duplicate_of IS NULL"),
            std::to_string(kSymptoms));
  EXPECT_EQ(Count("bugs"), kProcs * kSymptoms);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM exploration_queue WHERE status = 'pending'"),
            std::to_string(kSymptoms));
  EXPECT_EQ(Scalar("SELECT MIN(sightings) || ' ' || MAX(sightings) FROM exploration_queue"), "4 4");
}

TEST_F(ProcessesTest, ALockHeldPastTheBusyTimeoutFailsClearlyAndLosesNothing) {
  const int64_t page_id = SeedPage("https://h.test/a");
  ASSERT_GT(page_id, 0);
  // Another process, started while this one has the file closed, takes the file's write lock when
  // told and keeps it until told again.
  int take[2], held[2], release[2];
  ASSERT_EQ(::pipe(take), 0);
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    char c = 0;
    (void)!::read(take[0], &c, 1);
    auto db = sqlite::Db::Open(DBPath());
    c = db && db->Exec("BEGIN IMMEDIATE") ? 'y' : 'n';
    (void)!::write(held[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  auto store = OpenStore(MakeAppContext(R"({"target_url":"https://h.test"})"));
  ASSERT_NE(store, nullptr);
  char c = 't';
  ASSERT_EQ(::write(take[1], &c, 1), 1);
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto blocked = store->RecordAction(ctx_, {.action_type = "click", .page_before_id = page_id});
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  for (int fd : {take[0], take[1], held[0], held[1], release[0], release[1]}) ::close(fd);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), sqlite::kErrBusy)) << blocked.error().message();
  EXPECT_EQ(blocked.error().message(),
            "record_action: the project's knowledge file stayed locked by another program for 5 "
            "s; nothing was written, try again: database is locked");
  EXPECT_EQ(Count("actions"), 0);

  // Once the lock is gone the same call goes through, whole.
  auto retried = store->RecordAction(ctx_, {.action_type = "click", .page_before_id = page_id});
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(Count("actions"), 1);
}

}  // namespace
}  // namespace qv::knowledge
