// Writers, readers, the session's finalisation and Close on several threads
// at once, as the stdio modes run tool calls.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "proxy/knowledge/store.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

using ConcurrencyTest = StoreTest;

// Four writers, three bug reporters and three readers work on one store at the same time, and the
// readers also call FinalizeSession on every loop. max_steps_per_session is set to 1000, well
// above the 190 actions this test records.
TEST_F(ConcurrencyTest, WritersReadersAndFinalizeTogether) {
  auto store =
      OpenStore(MakeAppContext(R"({"target_url":"https://h.test","max_steps_per_session":1000})"));
  ASSERT_NE(store, nullptr);
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  constexpr int kPages = 5;
  constexpr int kReporters = 3;
  constexpr int kReports = 10;

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto fail = [&](const Error& e) {
    ADD_FAILURE() << e.message();
    failures++;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Spellings of the same few pages from every thread.
        std::string url = (w % 2 == 0 ? "https://H.test/p" : "/p") + std::to_string(i % kPages) +
                          (w % 3 == 0 ? "/" : "");
        auto page = store->RegisterPage(ctx_, {.url = url});
        // fail returns void, so returning it ends this thread at its first error.
        if (!page) return fail(page.error());
        // The button's state alternates between rounds, but the element count below expects one
        // button per page. The link label differs for each writer, which gives four links per
        // page.
        auto els = store->RegisterElements(
            ctx_, page->page_id,
            {{.element_type = "button", .label = "Save", .state = i % 2 ? "disabled" : "enabled"},
             {.element_type = "link", .label = "L" + std::to_string(w)}});
        if (!els) return fail(els.error());
        auto act = store->RecordAction(ctx_, {.element_id = els->element_ids[0],
                                              .action_type = "click",
                                              .page_before_id = page->page_id});
        if (!act) return fail(act.error());
        auto q = store->QueueExploration(
            ctx_, {.page_id = page->page_id, .element_id = els->element_ids[1]});
        if (!q) return fail(q.error());
      }
    });
  }
  // Each reporter writes only its own vector, so no lock is needed. The vectors are read only
  // after every thread has joined.
  std::vector<ReportBugResult> reports[kReporters];
  for (int r = 0; r < kReporters; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kReports; ++i) {
        auto page = store->RegisterPage(ctx_, {.url = "https://h.test/checkout"});
        if (!page) return fail(page.error());
        auto act =
            store->RecordAction(ctx_, {.action_type = "click", .page_after_id = page->page_id});
        if (!act) return fail(act.error());
        // Every report has the same type, route and description, so exactly one of the 30 should
        // be canonical and the rest duplicates of it.
        auto bug = store->ReportBug(ctx_, {.action_id = act->action_id,
                                           .bug_type = "semantic",
                                           .severity = "major",
                                           .description = "the \"Pay\" button does nothing"});
        if (!bug) return fail(bug.error());
        reports[r].push_back(*bug);
      }
    });
  }
  std::atomic<int> reads{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      while (!stop.load()) {
        auto a = store->GetPageInfo(ctx_, "https://h.test/p1", 0);
        // r picks a different combination of queue-query arguments for each reader thread.
        auto b = store->GetExplorationQueue(ctx_, 0, r == 0, r == 1 ? "breadth_first" : "");
        auto c = store->ListRenderableActions(ctx_, 50);
        auto d = store->GetKnownBugs(ctx_, "", false);
        auto e = store->GetUnexploredElements(ctx_, 1);
        for (const Status& s :
             {Status(a ? Ok() : Err(a.error())), Status(b ? Ok() : Err(b.error())),
              Status(c ? Ok() : Err(c.error())), Status(d ? Ok() : Err(d.error())),
              Status(e ? Ok() : Err(e.error()))}) {
          if (!s) return fail(s.error());
        }
        // Finalisation runs again and again while writers are still active. A failure here stops
        // this reader without counting as a test failure.
        if (!store->FinalizeSession(ctx_, TestEpoch())) return;
        reads++;
      }
    });
  }
  // The first seven threads are the writers and reporters. Readers are stopped only after those
  // finish, so reads overlap all of the writing.
  for (int i = 0; i < kWriters + kReporters; ++i) threads[i].join();
  stop = true;
  for (size_t i = kWriters + kReporters; i < threads.size(); ++i) threads[i].join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);

  // Five /pN pages plus the checkout page give six.
  EXPECT_EQ(Count("pages"), kPages + 1);
  // 4 × 40 + 3 × 10 = 190 actions.
  EXPECT_EQ(Count("actions"), kWriters * kRounds + kReporters * kReports);
  // One button per page, one link per writer per page.
  EXPECT_EQ(Count("elements"), kPages * (1 + kWriters));
  // Each writer queues the same link on each page eight times (40 rounds over 5 pages), yet only 5
  // × 4 = 20 pending entries may remain.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM exploration_queue WHERE status = 'pending'"),
            std::to_string(kPages * kWriters));
  EXPECT_EQ(Scalar("SELECT status FROM sessions"), "completed");

  // Equal reports: one canonical bug, every other report its duplicate, and
  // each report saw a distinct occurrence count.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM bugs WHERE duplicate_of IS NULL"), "1");
  std::set<int64_t> occurrences;
  int canonical = 0;
  for (const auto& list : reports) {
    for (const ReportBugResult& r : list) {
      occurrences.insert(r.occurrence);
      if (!r.is_duplicate) canonical++;
    }
  }
  EXPECT_EQ(canonical, 1);
  // 30 distinct occurrence values, with 30 as the largest, means the counts run 1 to 30 with no
  // repeat or gap under concurrent reports.
  EXPECT_EQ(occurrences.size(), static_cast<size_t>(kReporters * kReports));
  EXPECT_EQ(*occurrences.rbegin(), kReporters * kReports);
}

// Close runs while four threads still use the store. Every call must either succeed or fail with
// kErrStoreClosed.
TEST_F(ConcurrencyTest, CloseWhileOthersStillHoldTheStore) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  auto page = store->RegisterPage(ctx_, {.url = "https://h.test/"});
  ASSERT_TRUE(page);
  std::atomic<int> unexpected{0};
  std::atomic<int> done_before_close{0};
  auto check = [&](const Error& e) {
    if (!Is(e, kErrStoreClosed)) {
      ADD_FAILURE() << e.message();
      unexpected++;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          auto r =
              store->RecordAction(ctx_, {.action_type = "click", .page_after_id = page->page_id});
          // After Close, the first error ends this thread's loop.
          if (!r) return check(r.error());
        } else {
          auto r = store->GetActionHistory(ctx_, 0, 0, 5);
          if (!r) return check(r.error());
        }
        done_before_close++;
      }
    });
  }
  while (done_before_close.load() < 20) std::this_thread::yield();
  // Closes only after 20 calls have completed, so the threads are in the middle of their work when
  // the store shuts.
  ASSERT_TRUE(store->Close());
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // The store object is still held, but every call on it now fails with this message.
  auto after = store->GetSessionInfo(ctx_, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "knowledge: store closed");
}

}  // namespace
}  // namespace qv::knowledge
