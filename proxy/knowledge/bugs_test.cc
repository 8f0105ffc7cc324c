// Bug reports: validation, ownership, duplicate detection across sessions,
// evidence backfill and the page a bug belongs to.
#include <gtest/gtest.h>

#include <cstdio>

#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/store.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

class BugsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }

  int64_t Page(const std::string& url) {
    auto r = store_->RegisterPage(ctx_, {.url = url});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->page_id : 0;
  }

  // An action of the current store that happened on `url` and stayed there.
  int64_t ActionOn(const std::string& url, std::string console = "", std::string network = "") {
    int64_t page = Page(url);
    auto r = store_->RecordAction(ctx_, {.action_type = "click",
                                         .page_before_id = page,
                                         .page_after_id = page,
                                         .console_snapshot = console,
                                         .network_snapshot = network});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->action_id : 0;
  }

  Result<ReportBugResult> Report(int64_t action, std::string desc, std::string type = "semantic",
                                 std::string after = "") {
    return store_->ReportBug(ctx_, {.action_id = action,
                                    .bug_type = type,
                                    .severity = "major",
                                    .description = desc,
                                    .screenshot_after_url = after});
  }

  std::shared_ptr<Store> store_;
};

TEST_F(BugsTest, ValidationAndOwnershipWriteNothing) {
  int64_t action = ActionOn("https://shop.test/orders/12");
  auto type =
      store_->ReportBug(ctx_, {.action_id = action, .bug_type = "Visual", .severity = "minor"});
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message(),
            "invalid_bug_type: \"Visual\", allowed: [console_error no_response semantic visual "
            "responsive form_validation persistence]");
  auto sev =
      store_->ReportBug(ctx_, {.action_id = action, .bug_type = "visual", .severity = "high"});
  ASSERT_FALSE(sev);
  EXPECT_EQ(sev.error().message(), "invalid_severity: \"high\", allowed: [critical major minor]");

  auto unknown = Report(9999, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "report_bug: action_id 9999 does not exist \u2014 pass the action_id returned by a "
            "prior record_action call in this session");

  // An action of an earlier opening of the project is not this session's.
  ASSERT_TRUE(store_->Close());
  store_ = OpenStore();
  auto other = Report(action, "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "report_bug: action_id " + std::to_string(action) +
                " belongs to a different session, not this one \u2014 record_action first in "
                "this session and use the action_id it returns; a bug can only be reported "
                "against this session's own actions");
  EXPECT_EQ(Count("bugs"), 0);
}

TEST_F(BugsTest, SameSymptomOnTheSameRouteIsADuplicateAcrossSessions) {
  const std::string desc = "Semantic summary: the \"Total\" column shows \"NaN\"";
  auto first = Report(ActionOn("https://shop.test/orders/12", "console-1"), desc, "semantic",
                      "https://cdn.test/a.png");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->is_duplicate);
  EXPECT_EQ(first->duplicate_of, 0);
  EXPECT_EQ(first->occurrence, 1);
  // printf '%s' 'semantic|/orders/{id}|nan,total' | sha256sum
  EXPECT_EQ(first->fingerprint, "242bd1233afc0527c6a96d6fe9fa227d9912978350b74c4eedb865670321096d");
  EXPECT_EQ(first->page_url, "https://shop.test/orders/12");
  EXPECT_EQ(first->console_snapshot, "console-1");
  EXPECT_EQ(first->network_snapshot, "");
  EXPECT_EQ(first->screenshot_after_url, "https://cdn.test/a.png");

  auto second = Report(ActionOn("https://shop.test/orders/57"), "\"NaN\" in the \"total\"");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_duplicate);
  EXPECT_EQ(second->duplicate_of, first->bug_id);
  EXPECT_EQ(second->occurrence, 2);
  EXPECT_EQ(second->fingerprint, first->fingerprint);

  // Another route is another bug.
  auto elsewhere = Report(ActionOn("https://shop.test/customers/12"), desc);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->is_duplicate);

  // A later session links to the first report for good.
  ASSERT_TRUE(store_->Close());
  store_ = OpenStore();
  auto later = Report(ActionOn("https://shop.test/orders/99"), desc);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->is_duplicate);
  EXPECT_EQ(later->duplicate_of, first->bug_id);
  EXPECT_EQ(later->occurrence, 3);

  auto rows = Rows("SELECT id, duplicate_of, fingerprint FROM bugs ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["duplicate_of"], "<null>");
  EXPECT_EQ(rows[1]["duplicate_of"], std::to_string(first->bug_id));
  EXPECT_EQ(rows[2]["duplicate_of"], "<null>");
  EXPECT_EQ(rows[3]["duplicate_of"], std::to_string(first->bug_id));
}

TEST_F(BugsTest, OverlapFindsVariantsOfOneSymptom) {
  struct Case {
    std::string first, second, type_second;
    bool duplicate;
  };
  const Case cases[] = {
      // Digits differ: other fingerprints, the same folded signal.
      {"\"Order 123 failed\" toast", "\"Order 456 failed\" toast", "semantic", true},
      {"Checkout button freezes", "checkout button freezes with a spinner forever", "semantic",
       true},
      {"Checkout freezes", "payment spinner forever", "semantic", false},
      // A quoted word is one word among the others.
      {"Checkout button freezes", "\"checkout\" button freezes", "semantic", true},
      {"Clicking \"Save\" does nothing", "Clicking \"Save\" shows a 500 page", "semantic", false},
      // Only canonical bugs of the same type are candidates.
      {"\"Order 1 failed\"", "\"Order 2 failed\"", "visual", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A route of its own per case keeps the cases apart.
    std::string url = "https://shop.test/case" + std::to_string(n++) + "/";
    auto a = Report(ActionOn(url + "1"), c.first);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_FALSE(a->is_duplicate) << c.first;
    auto b = Report(ActionOn(url + "2"), c.second, c.type_second);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->is_duplicate, c.duplicate) << c.first << " / " << c.second;
    if (c.duplicate) {
      // Found by comparing the descriptions, not by an equal fingerprint.
      EXPECT_NE(b->fingerprint, a->fingerprint);
      EXPECT_EQ(b->duplicate_of, a->bug_id);
      EXPECT_EQ(b->occurrence, 2);
    }
  }
}

TEST_F(BugsTest, TheAnswerSaysWhichSessionFiledTheCanonicalBug) {
  auto first =
      Report(ActionOn("https://shop.test/cart"), "Cart total shows NaN after removing an item");
  ASSERT_TRUE(first);
  auto again =
      Report(ActionOn("https://shop.test/cart"), "Cart total shows NaN after removing an item");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->is_duplicate);
  EXPECT_TRUE(again->duplicate_in_this_session);

  ASSERT_TRUE(store_->Close());
  store_ = OpenStore();
  auto later =
      Report(ActionOn("https://shop.test/cart"), "Cart total shows NaN after removing an item");
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->is_duplicate);
  EXPECT_EQ(later->duplicate_of, first->bug_id);
  EXPECT_FALSE(later->duplicate_in_this_session);
}

// A report is compared with the newest 500 canonical bugs of its type: one
// older than that is found only through an equal fingerprint.
TEST_F(BugsTest, TheCandidateWindowIsTheNewest500CanonicalBugsOfTheType) {
  const std::string url = "https://shop.test/orders/1";
  int64_t action = ActionOn(url);
  // The oldest canonical bug, then 500 distinct ones of the same type on the
  // same route, written straight into the file (reporting them one by one
  // would test nothing more).
  auto oldest = Report(action, "\"Order 1 failed\" toast after paying");
  ASSERT_TRUE(oldest);
  {
    sqlite::Db db = Peek();
    ASSERT_TRUE(db.Exec("PRAGMA busy_timeout=5000; BEGIN"));
    auto ins = db.Prepare(
        "INSERT INTO bugs (action_id, bug_type, severity, description, fingerprint) "
        "VALUES (?, 'semantic', 'minor', ?, ?)");
    ASSERT_TRUE(ins);
    for (int i = 0; i < 500; ++i) {
      std::string desc =
          "Filler defect number " + std::to_string(i) + " in widget w" + std::to_string(i) + "x";
      ins->Reset();
      ASSERT_TRUE(ins->BindAll({action, std::string_view(desc),
                                std::string_view(ComputeFingerprint("semantic", url, desc))}));
      ASSERT_TRUE(ins->Run());
    }
    ASSERT_TRUE(db.Exec("COMMIT"));
  }
  // Another order number: another fingerprint, so only the comparison of
  // descriptions could find it, and the oldest bug is outside the window.
  auto outside = Report(ActionOn(url), "Paying shows the toast \"Order 2 failed\"");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->is_duplicate);
  // The same fingerprint finds it however old it is.
  auto same = Report(ActionOn(url), "\"Order 1 failed\" toast after paying");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->is_duplicate);
  EXPECT_EQ(same->duplicate_of, oldest->bug_id);
  // One distinct bug fewer in the window (a duplicate is no candidate, a
  // canonical bug of another type neither): the oldest is the 500th newest.
  {
    sqlite::Db db = Peek();
    ASSERT_TRUE(
        db.Exec("DELETE FROM bugs WHERE id = (SELECT MIN(id) FROM bugs WHERE "
                "description LIKE 'Filler%')"));
    ASSERT_TRUE(db.Exec("UPDATE bugs SET duplicate_of = NULL, bug_type = 'visual' WHERE id = " +
                        std::to_string(outside->bug_id)));
  }
  auto inside = Report(ActionOn(url), "Paying shows the toast \"Order 3 failed\"");
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->is_duplicate);
  EXPECT_EQ(inside->duplicate_of, oldest->bug_id);
}

// A screenshot uploaded after its bug was stored lands on that bug and on
// the one it repeats, where neither has one; one already set is kept.
TEST_F(BugsTest, ALaterScreenshotIsAttachedWhereNoneIsSet) {
  auto first = Report(ActionOn("https://shop.test/p"), "\"Broken\"");
  ASSERT_TRUE(first);
  auto dup = Report(ActionOn("https://shop.test/p"), "\"Broken\"");
  ASSERT_TRUE(dup && dup->is_duplicate);
  auto shown =
      Report(ActionOn("https://shop.test/q"), "\"Other\"", "visual", "https://cdn.test/kept.png");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(
      store_->AttachBugScreenshot(ctx_, dup->bug_id, first->bug_id, "https://cdn.test/late.png"));
  ASSERT_TRUE(store_->AttachBugScreenshot(ctx_, shown->bug_id, 0, "https://cdn.test/late.png"));
  auto url_of = [&](int64_t id) {
    return Scalar("SELECT screenshot_after_url FROM bugs WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(url_of(first->bug_id), "https://cdn.test/late.png");
  EXPECT_EQ(url_of(dup->bug_id), "https://cdn.test/late.png");
  EXPECT_EQ(url_of(shown->bug_id), "https://cdn.test/kept.png");
}

TEST_F(BugsTest, DuplicatesFillMissingEvidenceOnTheCanonicalBug) {
  auto first = Report(ActionOn("https://shop.test/p", "", "net-0"), "\"Broken\"");
  ASSERT_TRUE(first);
  auto dup = Report(ActionOn("https://shop.test/p", "console-1", "net-1"), "\"broken\"", "semantic",
                    "https://cdn.test/after.png");
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->is_duplicate);
  auto canonical = Rows("SELECT * FROM bugs WHERE id = " + std::to_string(first->bug_id))[0];
  EXPECT_EQ(canonical["console_snapshot"], "console-1");
  EXPECT_EQ(canonical["network_snapshot"], "net-0");  // it had one already
  EXPECT_EQ(canonical["screenshot_after_url"], "https://cdn.test/after.png");
  EXPECT_EQ(canonical["screenshot_before_url"], "<null>");

  auto third = Report(ActionOn("https://shop.test/p", "console-2"), "\"broken\"", "semantic",
                      "https://cdn.test/other.png");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->occurrence, 3);
  canonical = Rows("SELECT * FROM bugs WHERE id = " + std::to_string(first->bug_id))[0];
  EXPECT_EQ(canonical["console_snapshot"], "console-1");
  EXPECT_EQ(canonical["screenshot_after_url"], "https://cdn.test/after.png");

  // The stored report: given texts, NULL for empty ones.
  auto row = Rows("SELECT * FROM bugs WHERE id = " + std::to_string(third->bug_id))[0];
  EXPECT_EQ(row["severity"], "major");
  EXPECT_EQ(row["reproduction_steps"], "<null>");
  EXPECT_EQ(row["screenshot_before_url"], "<null>");
  EXPECT_EQ(row["console_snapshot"], "console-2");
  EXPECT_EQ(row["network_snapshot"], "<null>");
  EXPECT_EQ(row["fingerprint"], third->fingerprint);
}

TEST_F(BugsTest, ThePageOfAnAction) {
  int64_t a = Page("https://shop.test/a");
  int64_t b = Page("https://shop.test/b");
  int64_t c = Page("https://shop.test/c");
  auto ids = store_->RegisterElements(ctx_, a, {{.element_type = "button", .label = "Go"}});
  ASSERT_TRUE(ids);
  int64_t el = ids->element_ids[0];
  struct Case {
    int64_t element, before, after;
    std::string want;
  };
  const Case cases[] = {
      // The element's page, unless the action happened on and stayed on another.
      {el, b, b, "https://shop.test/b"},
      {el, b, c, "https://shop.test/a"},
      {el, 0, 0, "https://shop.test/a"},
      {el, a, a, "https://shop.test/a"},
      {0, b, c, "https://shop.test/c"},
      {0, b, 0, "https://shop.test/b"},
      {0, 0, 0, ""},
  };
  // 0 in the table: none given.
  auto given = [](int64_t id) { return id ? std::optional<int64_t>(id) : std::nullopt; };
  int n = 0;
  for (const Case& cs : cases) {
    auto act = store_->RecordAction(ctx_, {.element_id = given(cs.element),
                                           .action_type = "click",
                                           .page_before_id = given(cs.before),
                                           .page_after_id = given(cs.after)});
    ASSERT_TRUE(act);
    auto r = Report(act->action_id, "\"case " + std::to_string(n++) + "\"");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->page_url, cs.want) << cs.element << " " << cs.before << " " << cs.after;
  }
}

}  // namespace
}  // namespace qv::knowledge
