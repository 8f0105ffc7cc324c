/*
 * Tests the registry's empty state, whole-context replacement, exact id matching, pointer sharing
 * of the app context, and consistency under concurrent readers.
 */
#include "proxy/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qv::session {
namespace {

// Builds a one-key app context so tests can tell registrations apart by target_url and compare
// pointers.
std::shared_ptr<const json::Value> App(std::string target) {
  json::Object o;
  o["target_url"] = json::Value(std::move(target));
  return std::make_shared<const json::Value>(std::move(o));
}

TEST(ManagerTest, EmptyRegistryHasNoSession) {
  Manager m;
  EXPECT_EQ(m.Current(), nullptr);
  // Even the empty id finds nothing while no session is registered.
  for (const char* id : {"", "s1"}) {
    auto [ctx, ok] = m.Get(id);
    EXPECT_FALSE(ok) << id;
    EXPECT_EQ(ctx, nullptr) << id;
  }
}

TEST(ManagerTest, LaterRegistrationReplacesEarlierOne) {
  Manager m;
  m.RegisterSession({"s1", "p1", "a1", App("https://one.test")});
  auto first = m.Current();
  // Same session id with a new project: the whole context is replaced, not merged.
  m.RegisterSession({"s1", "p2", "a1", App("https://two.test")});

  auto cur = m.Current();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->project_id, "p2");
  EXPECT_EQ(cur->app_context->as_object().at("target_url").as_string(), "https://two.test");
  // A reader that took the first session keeps an unchanged copy.
  EXPECT_EQ(first->project_id, "p1");

  // A different id makes the old session unreachable through Get, and a null app context stays
  // null.
  m.RegisterSession({"s2", "p3", "", nullptr});
  auto [old, ok_old] = m.Get("s1");
  EXPECT_FALSE(ok_old);
  EXPECT_EQ(old, nullptr);
  auto [now, ok_now] = m.Get("s2");
  ASSERT_TRUE(ok_now);
  EXPECT_EQ(now->project_id, "p3");
  EXPECT_EQ(now->app_context, nullptr);
}

TEST(ManagerTest, GetComparesIdsExactly) {
  Manager m;
  m.RegisterSession({"Sess-1", "p", "a", nullptr});
  // Case, trailing space, prefix and empty all fail.
  for (const char* id : {"sess-1", "Sess-1 ", "Sess-", ""}) {
    EXPECT_FALSE(m.Get(id).second) << id;
  }
  EXPECT_TRUE(m.Get("Sess-1").second);
}

TEST(ManagerTest, AppContextIsSharedNotCopied) {
  Manager m;
  auto app = App("https://x.test");
  m.RegisterSession({"s", "p", "a", app});
  EXPECT_EQ(m.Current()->app_context.get(), app.get());
}

// Readers on other threads never see a torn session: project and session
// ids always belong to the same registration.
TEST(ManagerTest, ConcurrentReadersSeeWholeSessions) {
  Manager m;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = m.Current();
        // Each registration pairs project "p-"+id with its id, so a mismatch means parts of two
        // registrations were seen.
        if (c != nullptr && c->project_id != "p-" + c->session_id) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string id = std::to_string(i);
    m.RegisterSession({id, "p-" + id, "a", nullptr});
  }
  stop.store(true);
  // Destroying the jthreads joins the readers, so torn is final before the check.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qv::session
