// The exploration queue, element dependencies and page descriptions.
#include <gtest/gtest.h>

#include <set>

#include "proxy/knowledge/store.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

// Tests the store's exploration queue, its element dependency records and its page descriptions
// against one registered page that holds two button elements. SetUp opens a store, registers that
// page and its elements, and then each test queues items through the Queue helper. The helper
// fills in the fixture page when none is given and fails the test on any error. Results are
// checked both through the store's own replies and by reading rows of the exploration_queue,
// element_dependencies and pages tables directly. A null column reads back as the text <null>, and
// the fixture clock supplies every timestamp.
class QueueTest : public StoreTest {
 protected:
  // Each test starts from a fresh store whose one page holds the elements labelled A and B, kept
  // as el_a_ and el_b_.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    auto p = store_->RegisterPage(ctx_, {.url = "https://h.test/"});
    ASSERT_TRUE(p);
    page_ = p->page_id;
    auto els = store_->RegisterElements(
        ctx_, page_,
        {{.element_type = "button", .label = "A"}, {.element_type = "button", .label = "B"}});
    ASSERT_TRUE(els);
    el_a_ = els->element_ids[0];
    el_b_ = els->element_ids[1];
  }

  // Queues an item and returns its queue id, using the fixture page when page_id is 0; on failure
  // it records a test failure and returns 0, so later comparisons fail instead of crashing.
  int64_t Queue(QueueExplorationInput in) {
    if (in.page_id == 0) in.page_id = page_;
    auto r = store_->QueueExploration(ctx_, in);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->queue_id : 0;
  }

  // Reads one queue row as a map from column name to text; the [0] assumes the row exists, so
  // callers pass only ids that Queue returned.
  std::map<std::string, std::string> Item(int64_t id) {
    return Rows("SELECT * FROM exploration_queue WHERE id = " + std::to_string(id))[0];
  }

  std::shared_ptr<Store> store_;
  int64_t page_ = 0, el_a_ = 0, el_b_ = 0;
};

// Routes a page navigates by in its fragment: the queue keeps one item per
// route, as the page identity keeps one page per route.
TEST_F(QueueTest, EveryRouteInTheFragmentIsAnItemOfItsOwn) {
  // The three routes differ only after the '#', and the last is a host-relative path, so merging
  // them would show up as fewer items or as a page that is not new.
  const std::string routes[] = {"https://h.test/#Known%20Issue", "https://h.test/#Release%20Notes",
                                "/#%24%3A%2FControlPanel"};
  std::set<int64_t> items;
  for (const std::string& r : routes) {
    items.insert(Queue({.reason = "read " + r, .target_url = r}));
    // RegisterPage is given an absolute URL, so the host is prefixed to the relative route; is_new
    // then shows that each route became a page of its own.
    std::string full = r.starts_with("/") ? "https://h.test" + r : r;
    auto page = store_->RegisterPage(ctx_, {.url = full});
    ASSERT_TRUE(page) << r << ": " << page.error().message();
    EXPECT_TRUE(page->is_new) << r;
  }
  // Three distinct ids: no route was taken as a twin of another.
  EXPECT_EQ(items.size(), 3u);
  // The stored target drops the scheme and host and keeps each fragment in its encoded spelling.
  EXPECT_EQ(Scalar("SELECT group_concat(target_url, ' ') FROM exploration_queue"),
            "/#Known%20Issue /#Release%20Notes /#%24%3A%2FControlPanel");
  // Each item has been seen only once, so no call in the loop matched an earlier item.
  EXPECT_EQ(Scalar("SELECT MAX(sightings) FROM exploration_queue"), "1");
  // Another spelling of one route is the same item.
  EXPECT_EQ(Queue({.reason = "again", .target_url = "https://h.test:443/#Known Issue"}),
            *items.begin());
  // The repeat added no row.
  EXPECT_EQ(Count("exploration_queue"), 3);

  // Each item's progress is read from its own route's page.
  auto queue = store_->GetExplorationQueue(ctx_, 0, false, "");
  ASSERT_TRUE(queue) << queue.error().message();
  // A limit of 0 falls back to the default page size, which holds all three items.
  ASSERT_EQ((*queue)["items"].as_array().size(), 3u);
  for (const json::Value& item : (*queue)["items"].as_array()) {
    const json::Object& o = item.as_object();
    // Each route's page was registered once, so each visit count is 1; items sharing one page
    // would all read the same higher count.
    EXPECT_EQ(o.at("target_visit_count"), json::Value(1)) << o.at("target_url").as_string();
  }
}

TEST_F(QueueTest, AnElementIsQueuedOncePerPendingItem) {
  // A new element item records the given priority, status pending, one sighting, the clock's time
  // and no target URL.
  int64_t id = Queue({.reason = "try A", .element_id = el_a_, .priority = 3});
  auto item = Item(id);
  EXPECT_EQ(item["priority"], "3");
  EXPECT_EQ(item["status"], "pending");
  EXPECT_EQ(item["sightings"], "1");
  EXPECT_EQ(item["last_seen"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(item["target_url"], "<null>");

  // Five seconds pass, so a refreshed last_seen can be told apart from the first one.
  clock_.Advance(std::chrono::seconds(5));
  // No priority means the default 5, and the greater priority stays.
  EXPECT_EQ(Queue({.element_id = el_a_}), id);
  item = Item(id);
  EXPECT_EQ(item["sightings"], "2");
  // The default 5 beats the stored 3.
  EXPECT_EQ(item["priority"], "5");
  // A repeat that gives no reason keeps the stored reason.
  EXPECT_EQ(item["reason"], "try A");
  EXPECT_EQ(item["last_seen"], "2026-01-02T03:04:10Z");
  // A higher priority and a new reason both replace the stored ones.
  EXPECT_EQ(Queue({.reason = "again", .element_id = el_a_, .priority = 9}), id);
  EXPECT_EQ(Item(id)["priority"], "9");
  EXPECT_EQ(Item(id)["reason"], "again");
  // Priority 2 is below the stored 9, so the item keeps 9.
  EXPECT_EQ(Queue({.element_id = el_a_, .priority = 2}), id);
  EXPECT_EQ(Item(id)["priority"], "9");
  EXPECT_EQ(Count("exploration_queue"), 1);

  // A completed item is no twin.
  ASSERT_TRUE(store_->CompleteQueueItem(ctx_, {.queue_id = id}));
  // Once the item is completed, the element's next queue call creates a new pending row.
  EXPECT_NE(Queue({.element_id = el_a_}), id);
  EXPECT_EQ(Count("exploration_queue"), 2);
}

TEST_F(QueueTest, ItemsWithoutElementAreTwinsByTargetPath) {
  // The trailing slash is dropped from the stored target.
  int64_t id = Queue({.reason = "settings page", .target_url = "/settings/"});
  EXPECT_EQ(Item(id)["target_url"], "/settings");
  // With no target URL, the one path named in the reason is taken as the target, and it matches
  // the /settings item.
  EXPECT_EQ(Queue({.reason = "only /settings"}), id);
  // Surrounding spaces, scheme, host, trailing slash and query are all dropped, so this also
  // matches.
  EXPECT_EQ(Queue({.target_url = " https://h.test/settings/?tab=2 "}), id);
  auto item = Item(id);
  EXPECT_EQ(item["sightings"], "3");
  // The reason comes from the latest call that gave one; the call without a reason left it
  // unchanged.
  EXPECT_EQ(item["reason"], "only /settings");
  EXPECT_EQ(item["target_url"], "/settings");
  EXPECT_EQ(Count("exploration_queue"), 1);

  // No target at all: a new item every time, as for a reason naming two paths.
  int64_t x = Queue({.reason = "look around"});
  // The same reason twice with no target yields two separate items.
  int64_t y = Queue({.reason = "look around"});
  // A reason that names two paths gives no single target, so the target stays null.
  int64_t z = Queue({.reason = "compare /a with /b"});
  EXPECT_NE(x, y);
  EXPECT_EQ(Item(z)["target_url"], "<null>");
  EXPECT_EQ(Count("exploration_queue"), 4);

  // An element's item is no twin of a path item, and the reverse.
  int64_t el = Queue({.element_id = el_b_, .target_url = "/settings"});
  EXPECT_NE(el, id);
  // A later path-only call still finds the path item and not the element item.
  EXPECT_EQ(Queue({.target_url = "/settings"}), id);
}

TEST_F(QueueTest, TwinsAreFoundAcrossPagesAndBadPagesFail) {
  auto other = store_->RegisterPage(ctx_, {.url = "https://h.test/other"});
  ASSERT_TRUE(other);
  int64_t id = Queue({.element_id = el_a_});
  // The same element queued from another page matches the existing item, and the item keeps the
  // page it was first queued on.
  EXPECT_EQ(Queue({.page_id = other->page_id, .element_id = el_a_}), id);
  EXPECT_EQ(Item(id)["page_id"], std::to_string(page_));

  // A page id with no row makes the insert fail on the foreign key, and the error carries the
  // operation's name.
  auto bad = store_->QueueExploration(ctx_, {.page_id = 999, .reason = "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "queue_exploration insert: FOREIGN KEY constraint failed");
}

TEST_F(QueueTest, CompletingItems) {
  // Completing an unknown id is an error that names the id.
  auto missing = store_->CompleteQueueItem(ctx_, {.queue_id = 77});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "queue_item_not_found: 77");

  int64_t older = Queue({.element_id = el_a_, .target_url = "/next"});
  // A second pending item of the same element, as older versions could leave.
  {
    // A second connection inserts a second pending item for element A directly, which Queue itself
    // would not create.
    sqlite::Db db = Peek();
    ASSERT_TRUE(db.Exec("INSERT INTO exploration_queue (page_id, element_id) VALUES (" +
                        std::to_string(page_) + ", " + std::to_string(el_a_) + ")"));
  }
  // Auto-completion takes the older pending item first and returns its target URL.
  auto first = store_->AutoCompleteQueueItemForElement(ctx_, el_a_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->queue_id, older);
  EXPECT_EQ((*first)->target_url, "/next");
  auto item = Item(older);
  EXPECT_EQ(item["status"], "completed");
  // The machine source and the fixed note mark the completion as automatic, stamped with the
  // current session and the clock time.
  EXPECT_EQ(item["completion_source"], "machine");
  EXPECT_EQ(item["completion_note"],
            "auto-completed: element observed explored via a real aria-ref interaction");
  EXPECT_EQ(item["completed_by_session_id"], std::to_string(store_->SessionID()));
  EXPECT_EQ(item["completed_at"], "2026-01-02T03:04:05Z");

  // The second call completes the directly inserted item, whose target is empty; the third finds
  // no pending item and returns an empty optional rather than an error.
  auto second = store_->AutoCompleteQueueItemForElement(ctx_, el_a_);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE((*second)->queue_id, older);
  EXPECT_EQ((*second)->target_url, "");
  auto third = store_->AutoCompleteQueueItemForElement(ctx_, el_a_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value());

  // The agent may complete what the machine completed; its word replaces.
  clock_.Advance(std::chrono::minutes(1));
  // A minute later, so the new completed_at shows that the time was overwritten.
  auto done = store_->CompleteQueueItem(ctx_, {.queue_id = older, .note = "checked"});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->completed);
  EXPECT_EQ(done->queue_id, older);
  item = Item(older);
  EXPECT_EQ(item["completion_source"], "model");
  EXPECT_EQ(item["completion_note"], "checked");
  EXPECT_EQ(item["completed_at"], "2026-01-02T03:05:05Z");
  // Completing again without a note clears the stored note to null.
  ASSERT_TRUE(store_->CompleteQueueItem(ctx_, {.queue_id = older}));
  EXPECT_EQ(Item(older)["completion_note"], "<null>");
}

TEST_F(QueueTest, ElementDependencies) {
  // An unknown type is rejected before anything is written, and the message lists the allowed
  // types.
  auto bad = store_->RecordElementDependency(
      ctx_, {.source_element_id = el_a_, .target_element_id = el_b_, .dependency_type = "enable"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid_dependency_type: \"enable\", allowed: [enables disables shows hides "
            "populates clears]");
  auto one = store_->RecordElementDependency(
      ctx_, {.source_element_id = el_a_, .target_element_id = el_b_, .dependency_type = "enables"});
  ASSERT_TRUE(one) << one.error().message();
  // The same source, target and type are recorded again as a new row instead of being merged.
  auto two = store_->RecordElementDependency(ctx_, {.source_element_id = el_a_,
                                                    .target_element_id = el_b_,
                                                    .dependency_type = "enables",
                                                    .ai_description = "again"});
  ASSERT_TRUE(two);
  EXPECT_NE(one->dependency_id, two->dependency_id);
  auto row = Rows("SELECT * FROM element_dependencies WHERE id = " +
                  std::to_string(one->dependency_id))[0];
  // The first record gave no action and no description, so both columns are null.
  EXPECT_EQ(row["discovered_in_action_id"], "<null>");
  EXPECT_EQ(row["ai_description"], "<null>");
  // A target element with no row fails on the foreign key.
  auto missing = store_->RecordElementDependency(
      ctx_, {.source_element_id = el_a_, .target_element_id = 999, .dependency_type = "hides"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "record_element_dependency insert: FOREIGN KEY constraint failed");
  // Only the two valid records were written.
  EXPECT_EQ(Count("element_dependencies"), 2);
}

TEST_F(QueueTest, PageDescriptions) {
  ASSERT_TRUE(store_->UpdatePageDescription(
      ctx_, {.page_id = page_, .ai_description = "home", .confidence = 6}));
  // An update without a confidence keeps the stored 6 while it replaces the description.
  auto kept = store_->UpdatePageDescription(ctx_, {.page_id = page_, .ai_description = "start"});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->updated);
  EXPECT_EQ(kept->page_id, page_);
  EXPECT_EQ(Scalar("SELECT confidence FROM pages"), "6");
  EXPECT_EQ(Scalar("SELECT ai_description FROM pages"), "start");
  // Giving no description stores the empty string rather than null, as quote() shows.
  ASSERT_TRUE(store_->UpdatePageDescription(ctx_, {.page_id = page_}));
  EXPECT_EQ(Scalar("SELECT quote(ai_description) FROM pages"), "''");
  // An unknown page id is an error that names the id.
  auto missing = store_->UpdatePageDescription(ctx_, {.page_id = 5, .ai_description = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "page_not_found: 5");
}

// The listings read an order and a total the file keeps up to date itself,
// so they must answer what ranking and counting every item would, after
// writes of the store and of any other program on the file.
TEST_F(QueueTest, ListingsMatchAFullRankingAfterEveryKindOfWrite) {
  // What each listing holds, by ranking and counting every item.
  auto reference = [&](std::string_view strategy, bool completed) {
    // With completed items included, the reference ranks every row.
    std::string where = completed ? "" : " WHERE q.status = 'pending'";
    std::string sql;
    if (strategy == "breadth_first") {
      // Items of pages visited at most once come first, and the inner join drops items whose page
      // row is missing.
      sql = "SELECT q.id FROM exploration_queue q JOIN pages p ON p.id = q.page_id" + where +
            " ORDER BY CASE WHEN p.visit_count <= 1 THEN 0 ELSE 1 END, q.priority DESC, q.id DESC";
    } else if (strategy == "depth_first") {
      // Element items come before path-only items.
      sql = "SELECT q.id FROM exploration_queue q" + where +
            " ORDER BY CASE WHEN q.element_id IS NOT NULL THEN 0 ELSE 1 END, q.priority DESC, "
            "q.id DESC";
    } else {
      sql = "SELECT q.id FROM exploration_queue q" + where + " ORDER BY q.priority DESC, q.id DESC";
    }
    std::vector<int64_t> ids;
    for (auto& row : Rows(sql)) ids.push_back(std::stoll(row["id"]));
    return ids;
  };
  // Compares both the id order and the reported total against the reference, for every strategy
  // with and without completed items.
  auto expect_listings = [&](std::shared_ptr<Store>& store, const std::string& after) {
    SCOPED_TRACE(after);
    for (std::string_view strategy : {"", "depth_first", "breadth_first"}) {
      for (bool completed : {false, true}) {
        SCOPED_TRACE(std::string(strategy) + (completed ? ", with completed" : ", pending"));
        std::vector<int64_t> want = reference(strategy, completed);
        // The largest page size is requested so that the whole listing comes back at once.
        auto got = store->GetExplorationQueue(ctx_, kMaxQueuePage, completed, strategy);
        ASSERT_TRUE(got) << got.error().message();
        std::vector<int64_t> ids;
        for (const json::Value& item : got->at("items").as_array()) {
          ids.push_back(item.as_object().at("id").as_int());
        }
        EXPECT_EQ(ids, want);
        EXPECT_EQ(got->at("total"), json::Value(static_cast<int64_t>(want.size())));
      }
    }
  };
  // Another program's writes, foreign keys off as a careless one would.
  auto other = [&](const std::string& sql) {
    sqlite::Db db = Peek();
    // busy_timeout lets the write wait for the store's connection, and turning foreign keys off
    // allows rows that point at missing pages.
    ASSERT_TRUE(db.Exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=OFF; " + sql));
  };

  int64_t second = store_->RegisterPage(ctx_, {.url = "https://h.test/two"})->page_id;
  Queue({.reason = "A", .element_id = el_a_, .priority = 2});
  Queue({.reason = "B", .element_id = el_b_, .priority = 7});
  // plain has no element and names a path in its reason.
  int64_t plain = Queue({.page_id = second, .reason = "open /x", .priority = 7});
  Queue({.page_id = second, .reason = "no target", .priority = 1});
  expect_listings(store_, "queued");

  // Registering the second page again raises its visit count, which changes the breadth-first rank
  // of its items.
  ASSERT_TRUE(store_->RegisterPage(ctx_, {.url = "https://h.test/two"}));
  expect_listings(store_, "a page visited twice");
  ASSERT_TRUE(store_->CompleteQueueItem(ctx_, {.queue_id = plain}));
  ASSERT_TRUE(store_->AutoCompleteQueueItemForElement(ctx_, el_b_));
  // A's item is still pending, so this raises its priority to 9 instead of adding a row.
  Queue({.reason = "A again", .element_id = el_a_, .priority = 9});
  expect_listings(store_, "completed and refreshed");

  // One of these items points at page 900, which has no row yet.
  other(
      "INSERT INTO exploration_queue (page_id, priority, reason) VALUES (900, 4, 'orphan'), "
      "(1, 3, 'direct')");
  expect_listings(store_, "an item of a missing page");
  // Page 900 arrives afterwards with five visits, so its orphan item now enters the breadth-first
  // listings.
  other(
      "INSERT INTO pages (id, url, first_seen, visit_count) VALUES (900, 'https://h.test/late', "
      "'2025-01-01T00:00:00Z', 5)");
  expect_listings(store_, "its page written later");
  // Another program resets a visit count, moves an item, makes a completed item pending again, and
  // deletes an item and a page.
  other(
      "UPDATE pages SET visit_count = 0 WHERE id = " + std::to_string(second) +
      "; UPDATE exploration_queue SET page_id = 900 WHERE reason = 'direct'; UPDATE "
      "exploration_queue SET status = 'pending' WHERE id = " +
      std::to_string(plain) +
      "; DELETE FROM exploration_queue WHERE reason = 'A again'; DELETE FROM pages WHERE id = 900");
  expect_listings(store_, "visits, pages, statuses and items changed by another program");

  // The reopened store must give the same listings from the order and totals kept in the file.
  ASSERT_TRUE(store_->Close());
  auto reopened = OpenStore();
  ASSERT_NE(reopened, nullptr);
  expect_listings(reopened, "reopened");
}

}  // namespace
}  // namespace qv::knowledge
