// The exploration queue, element dependencies and page descriptions.
#include <gtest/gtest.h>

#include "proxy/knowledge/store.h"
#include "proxy/knowledge/store_test_fixture.h"

namespace qv::knowledge {
namespace {

class QueueTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    auto p = store_->RegisterPage(ctx_, {.URL = "https://h.test/"});
    ASSERT_TRUE(p);
    page_ = p->PageID;
    auto els = store_->RegisterElements(
        ctx_, page_,
        {{.ElementType = "button", .Label = "A"}, {.ElementType = "button", .Label = "B"}});
    ASSERT_TRUE(els);
    el_a_ = els->ElementIDs[0];
    el_b_ = els->ElementIDs[1];
  }

  int64_t Queue(QueueExplorationInput in) {
    if (in.PageID == 0) in.PageID = page_;
    auto r = store_->QueueExploration(ctx_, in);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->QueueID : 0;
  }

  std::map<std::string, std::string> Item(int64_t id) {
    return Rows("SELECT * FROM exploration_queue WHERE id = " + std::to_string(id))[0];
  }

  std::shared_ptr<Store> store_;
  int64_t page_ = 0, el_a_ = 0, el_b_ = 0;
};

TEST_F(QueueTest, AnElementIsQueuedOncePerPendingItem) {
  int64_t id = Queue({.Reason = "try A", .ElementID = el_a_, .Priority = 3});
  auto item = Item(id);
  EXPECT_EQ(item["priority"], "3");
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["sightings"], "1");
  EXPECT_EQ(item["last_seen"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(item["target_url"], "<null>");

  clock_.Advance(std::chrono::seconds(5));
  // 0 means the default 5, and the greater priority stays.
  EXPECT_EQ(Queue({.ElementID = el_a_, .Priority = 0}), id);
  item = Item(id);
  EXPECT_EQ(item["sightings"], "2");
  EXPECT_EQ(item["priority"], "5");
  EXPECT_EQ(item["reason"], "try A");
  EXPECT_EQ(item["last_seen"], "2026-01-02T03:04:10Z");
  EXPECT_EQ(Queue({.Reason = "again", .ElementID = el_a_, .Priority = 9}), id);
  EXPECT_EQ(Item(id)["priority"], "9");
  EXPECT_EQ(Item(id)["reason"], "again");
  EXPECT_EQ(Queue({.ElementID = el_a_, .Priority = 2}), id);
  EXPECT_EQ(Item(id)["priority"], "9");
  EXPECT_EQ(Count("exploration_queue"), 1);

  // A completed item is no twin.
  ASSERT_TRUE(store_->CompleteQueueItem(ctx_, {.QueueID = id}));
  EXPECT_NE(Queue({.ElementID = el_a_}), id);
  EXPECT_EQ(Count("exploration_queue"), 2);
}

TEST_F(QueueTest, ItemsWithoutElementAreTwinsByTargetPath) {
  int64_t id = Queue({.Reason = "settings page", .TargetURL = "/settings/"});
  EXPECT_EQ(Item(id)["target_url"], "/settings");
  EXPECT_EQ(Queue({.Reason = "only /settings"}), id);
  EXPECT_EQ(Queue({.TargetURL = " https://h.test/settings/?tab=2 "}), id);
  auto item = Item(id);
  EXPECT_EQ(item["sightings"], "3");
  EXPECT_EQ(item["reason"], "only /settings");
  EXPECT_EQ(item["target_url"], "/settings");
  EXPECT_EQ(Count("exploration_queue"), 1);

  // No target at all: a new item every time, as for a reason naming two paths.
  int64_t x = Queue({.Reason = "look around"});
  int64_t y = Queue({.Reason = "look around"});
  int64_t z = Queue({.Reason = "compare /a with /b"});
  EXPECT_NE(x, y);
  EXPECT_EQ(Item(z)["target_url"], "<null>");
  EXPECT_EQ(Count("exploration_queue"), 4);

  // An element's item is no twin of a path item, and the reverse.
  int64_t el = Queue({.ElementID = el_b_, .TargetURL = "/settings"});
  EXPECT_NE(el, id);
  EXPECT_EQ(Queue({.TargetURL = "/settings"}), id);
}

TEST_F(QueueTest, TwinsAreFoundAcrossPagesAndBadPagesFail) {
  auto other = store_->RegisterPage(ctx_, {.URL = "https://h.test/other"});
  ASSERT_TRUE(other);
  int64_t id = Queue({.ElementID = el_a_});
  EXPECT_EQ(Queue({.PageID = other->PageID, .ElementID = el_a_}), id);
  EXPECT_EQ(Item(id)["page_id"], std::to_string(page_));

  auto bad = store_->QueueExploration(ctx_, {.PageID = 999, .Reason = "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "queue_exploration insert: FOREIGN KEY constraint failed");
}

TEST_F(QueueTest, CompletingItems) {
  auto missing = store_->CompleteQueueItem(ctx_, {.QueueID = 77});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "queue_item_not_found: 77");

  int64_t older = Queue({.ElementID = el_a_, .TargetURL = "/next"});
  // A second pending item of the same element, as older versions could leave.
  {
    sqlite::Db db = Peek();
    ASSERT_TRUE(db.Exec("INSERT INTO exploration_queue (page_id, element_id) VALUES (" +
                        std::to_string(page_) + ", " + std::to_string(el_a_) + ")"));
  }
  auto first = store_->AutoCompleteQueueItemForElement(ctx_, el_a_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->QueueID, older);
  EXPECT_EQ((*first)->TargetURL, "/next");
  auto item = Item(older);
  EXPECT_EQ(item["status"], "completed");
  EXPECT_EQ(item["completion_source"], "machine");
  EXPECT_EQ(item["completion_note"],
            "auto-completed: element observed explored via a real aria-ref interaction");
  EXPECT_EQ(item["completed_by_session_id"], std::to_string(store_->SessionID()));
  EXPECT_EQ(item["completed_at"], "2026-01-02T03:04:05Z");

  auto second = store_->AutoCompleteQueueItemForElement(ctx_, el_a_);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((*second)->QueueID, older);
  EXPECT_EQ((*second)->TargetURL, "");
  auto third = store_->AutoCompleteQueueItemForElement(ctx_, el_a_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value());

  // The agent may complete what the machine completed; its word replaces.
  clock_.Advance(std::chrono::minutes(1));
  auto done = store_->CompleteQueueItem(ctx_, {.QueueID = older, .Note = "checked"});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Completed);
  EXPECT_EQ(done->QueueID, older);
  item = Item(older);
  EXPECT_EQ(item["completion_source"], "model");
  EXPECT_EQ(item["completion_note"], "checked");
  EXPECT_EQ(item["completed_at"], "2026-01-02T03:05:05Z");
  ASSERT_TRUE(store_->CompleteQueueItem(ctx_, {.QueueID = older}));
  EXPECT_EQ(Item(older)["completion_note"], "<null>");
}

TEST_F(QueueTest, ElementDependencies) {
  auto bad = store_->RecordElementDependency(
      ctx_, {.SourceElementID = el_a_, .TargetElementID = el_b_, .DependencyType = "enable"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid_dependency_type: \"enable\", allowed: [enables disables shows hides "
            "populates clears]");
  auto one = store_->RecordElementDependency(
      ctx_, {.SourceElementID = el_a_, .TargetElementID = el_b_, .DependencyType = "enables"});
  ASSERT_TRUE(one) << one.error().message();
  auto two = store_->RecordElementDependency(ctx_, {.SourceElementID = el_a_,
                                                    .TargetElementID = el_b_,
                                                    .DependencyType = "enables",
                                                    .AIDescription = "again"});
  ASSERT_TRUE(two);
  EXPECT_NE(one->DependencyID, two->DependencyID);
  auto row =
      Rows("SELECT * FROM element_dependencies WHERE id = " + std::to_string(one->DependencyID))[0];
  EXPECT_EQ(row["discovered_in_action_id"], "<null>");
  EXPECT_EQ(row["ai_description"], "<null>");
  auto missing = store_->RecordElementDependency(
      ctx_, {.SourceElementID = el_a_, .TargetElementID = 999, .DependencyType = "hides"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "record_element_dependency insert: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("element_dependencies"), 2);
}

TEST_F(QueueTest, PageDescriptions) {
  ASSERT_TRUE(store_->UpdatePageDescription(
      ctx_, {.PageID = page_, .AIDescription = "home", .Confidence = 6}));
  auto kept = store_->UpdatePageDescription(ctx_, {.PageID = page_, .AIDescription = "start"});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Updated);
  EXPECT_EQ(kept->PageID, page_);
  EXPECT_EQ(Scalar("SELECT confidence FROM pages"), "6");
  EXPECT_EQ(Scalar("SELECT ai_description FROM pages"), "start");
  ASSERT_TRUE(store_->UpdatePageDescription(ctx_, {.PageID = page_}));
  EXPECT_EQ(Scalar("SELECT quote(ai_description) FROM pages"), "''");
  auto missing = store_->UpdatePageDescription(ctx_, {.PageID = 5, .AIDescription = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "page_not_found: 5");
}

}  // namespace
}  // namespace qv::knowledge
