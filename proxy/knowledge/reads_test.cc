// The read queries: their keys, their not-found answers and their ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "proxy/knowledge/store.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

// Collects the object's keys in its own iteration order, so comparing the result with a fixed
// vector checks both the set of keys and the order they come out in.
std::vector<std::string> Keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

// The full key set of one element row, shared by the pattern-fallback sibling list and the
// unexplored list so both tests pin the same row shape.
const std::vector<std::string> kElementKeys = {
    "ai_purpose",       "confidence", "data_source", "depends_on_data", "depends_on_elements",
    "element_type",     "explored",   "id",          "is_dynamic",      "label",
    "last_interaction", "location",   "page_id",     "previous_state",  "state"};

// Each test gets a freshly opened store. The helpers wrap store calls, record a nonfatal failure
// with the store's error message, and hand back a neutral value (0, an empty vector or an empty
// object), so a test keeps running and fails on its own checks.
class ReadsTest : public StoreTest {
 protected:
  // The base SetUp runs first so the fixture's state exists before OpenStore uses it. A null store
  // is fatal here, and gtest then skips the test body.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }

  // Registers a page with the fixed title "T", which the pattern-fallback test reads back as
  // sibling_title. Returns 0 when registration fails.
  int64_t Page(const std::string& url) {
    auto r = store_->RegisterPage(ctx_, {.url = url, .title = "T"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->page_id : 0;
  }

  // Returns the new element ids in input order. Tests index them by position, so ids[5] is the
  // element labelled b5.
  std::vector<int64_t> Elements(int64_t page, std::vector<ElementInput> in) {
    auto r = store_->RegisterElements(ctx_, page, in);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->element_ids : std::vector<int64_t>{};
  }

  // Runs raw SQL on a separate handle from Peek to build rows the public calls don't produce, such
  // as linked duplicate pages, bulk bugs and NULL titles. The ASSERT only leaves this helper, not
  // the calling test.
  void Sql(const std::string& sql) {
    sqlite::Db db = Peek();
    ASSERT_TRUE(db.Exec(sql)) << sql << ": " << db.ErrorText();
  }

  // Unwraps a query result. On failure it records the error text and returns an empty object, so
  // the caller's key checks fail instead of dereferencing an error.
  json::Object Must(Result<json::Object> r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::Object{};
  }

  // Tests that Close the store assign a newly opened one here to start another session on the same
  // data.
  std::shared_ptr<Store> store_;
};

// With an empty URL the id is used, and id 0, a negative id and an unknown id all give the same
// bare page_not_found object rather than an error result.
TEST_F(ReadsTest, PageInfoByURLAndByID) {
  EXPECT_EQ(Encode(Must(store_->GetPageInfo(ctx_, "", 0))), R"({"error":"page_not_found"})");
  EXPECT_EQ(Encode(Must(store_->GetPageInfo(ctx_, "", -3))), R"({"error":"page_not_found"})");
  EXPECT_EQ(Encode(Must(store_->GetPageInfo(ctx_, "", 42))), R"({"error":"page_not_found"})");

  // The lookup URL differs from the registered one in host case, an explicit default port 443, a
  // trailing slash and query order, yet it finds this page. The stored url keeps the spelling it
  // was registered with.
  int64_t id = Page("https://Shop.test/cart/?b=1&a=2");
  Elements(id, {{.element_type = "button", .label = "Pay"}});
  json::Object info = Must(store_->GetPageInfo(ctx_, "https://shop.test:443/cart?a=2&b=1", 0));
  // The complete key set of a found page, including the fields that are null for a page registered
  // only through RegisterPage.
  EXPECT_EQ(Keys(info),
            (std::vector<std::string>{"ai_description", "confidence", "data_persistence",
                                      "duplicate_of_page_id", "element_count", "first_seen", "id",
                                      "last_visited", "screenshot_path", "title", "url",
                                      "url_pattern", "url_type", "visit_count"}));
  EXPECT_EQ(info["id"], json::Value(id));
  EXPECT_EQ(info["url"], json::Value("https://Shop.test/cart/?b=1&a=2"));
  EXPECT_TRUE(info["duplicate_of_page_id"].is_null());
  EXPECT_TRUE(info["screenshot_path"].is_null());
  // One element registered and one registration, so both counts are 1.
  EXPECT_EQ(info["element_count"], json::Value(1));
  EXPECT_EQ(info["visit_count"], json::Value(1));
  // With a URL the id is ignored.
  EXPECT_EQ(Must(store_->GetPageInfo(ctx_, "https://shop.test/cart?a=2&b=1", 999))["id"],
            json::Value(id));
  // With no URL the id alone selects the page.
  EXPECT_EQ(Must(store_->GetPageInfo(ctx_, "", id))["id"], json::Value(id));
}

// A page marked as a duplicate is answered as its primary, and both belong to one group.
TEST_F(ReadsTest, DuplicatePagesAnswerWithTheirPrimaryAndItsGroup) {
  int64_t primary = Page("https://h.test/a");
  auto one = Elements(primary, {{.element_type = "button", .label = "One"}});
  // A duplicate as the opening's backfill links them.
  Sql("INSERT INTO pages (url, first_seen, canonical_url, duplicate_of_page_id) VALUES "
      "('https://H.test/a/', 'x', 'https://h.test/a', " +
      std::to_string(primary) + ")");
  // The raw insert returns no id, so it is read back as the only row that carries a duplicate
  // link.
  int64_t dup = std::stoll(Scalar("SELECT id FROM pages WHERE duplicate_of_page_id IS NOT NULL"));
  Elements(dup,
           {{.element_type = "button", .label = "Two"}, {.element_type = "link", .label = "L"}});

  // Asking by the duplicate's id answers with the primary's id. element_count covers the whole
  // group: 1 element on the primary plus 2 on the duplicate gives 3.
  json::Object info = Must(store_->GetPageInfo(ctx_, "", dup));
  EXPECT_EQ(info["id"], json::Value(primary));
  EXPECT_EQ(info["element_count"], json::Value(3));
  // The group lists the primary before the duplicate. An id with no page at all still yields a
  // group holding just that id.
  auto group = store_->CanonicalGroupPageIDs(ctx_, dup);
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, (std::vector<int64_t>{primary, dup}));
  EXPECT_EQ(*store_->CanonicalGroupPageIDs(ctx_, 777), std::vector<int64_t>{777});

  // The duplicate's URL resolves to the primary, not to the duplicate row. An empty URL and a
  // never-seen URL both give an empty optional rather than an error.
  auto resolved = store_->ResolvePageIDByURL(ctx_, "https://h.test/a/");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, primary);
  EXPECT_EQ(*store_->ResolvePageIDByURL(ctx_, ""), std::nullopt);
  EXPECT_EQ(*store_->ResolvePageIDByURL(ctx_, "https://h.test/never"), std::nullopt);

  // Unexplored over the whole group; a twin explored anywhere in it counts.
  auto twin = Elements(dup, {{.element_type = "button", .label = "one"}});
  // The group now holds One, Two, L and one. Clicking the lower-case twin counts for One as well,
  // despite the different case, which leaves Two and L: 2 unexplored. Neither id in the untried
  // query remains untried.
  ASSERT_TRUE(store_->RecordAction(ctx_, {.element_id = twin[0], .action_type = "click"}));
  json::Object unexplored = Must(store_->GetUnexploredElements(ctx_, primary));
  EXPECT_EQ(unexplored["total_unexplored"], json::Value(2));
  auto untried = store_->UntriedElementIDs(ctx_, primary, {one[0], twin[0]});
  ASSERT_TRUE(untried);
  EXPECT_TRUE(untried->empty());
}

// Two pages share the /orders/{id} template. o31 is registered later, visited twice and has an
// element, while o12 stays older, visited once and empty.
TEST_F(ReadsTest, PatternFallbackDescribesASibling) {
  int64_t o12 = Page("https://h.test/orders/12");
  clock_.Advance(std::chrono::seconds(5));
  int64_t o31 = Page("https://h.test/orders/31");
  Elements(o31, {{.element_type = "button", .label = "Refund"}});
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_->RegisterPage(ctx_, {.url = "https://h.test/orders/31"}));
  (void)o12;

  // Both the unseen id 77 and the query are ignored when matching. The answer keeps the
  // page_not_found error but adds the template, the sibling count of 2 and a full description of
  // o31 with its element rows.
  json::Object fb = Must(store_->GetPageInfo(ctx_, "https://h.test/orders/77?x=1", 0));
  EXPECT_EQ(Keys(fb),
            (std::vector<std::string>{"error", "pattern_match", "sibling_count", "sibling_elements",
                                      "sibling_page_id", "sibling_title", "sibling_url",
                                      "sibling_warning", "url_pattern"}));
  EXPECT_EQ(fb["error"], json::Value("page_not_found"));
  EXPECT_EQ(fb["pattern_match"], json::Value(true));
  EXPECT_EQ(fb["url_pattern"], json::Value("/orders/{id}"));
  EXPECT_EQ(fb["sibling_count"], json::Value(2));
  EXPECT_EQ(fb["sibling_page_id"], json::Value(o31));
  EXPECT_EQ(fb["sibling_url"], json::Value("https://h.test/orders/31"));
  EXPECT_EQ(fb["sibling_title"], json::Value("T"));
  ASSERT_EQ(fb["sibling_elements"].as_array().size(), 1u);
  EXPECT_EQ(Keys(fb["sibling_elements"].as_array()[0].as_object()), kElementKeys);
  EXPECT_TRUE(fb["sibling_warning"].as_string().starts_with("This exact URL has never been"));

  // A template with no registered page gives the bare not-found object, without pattern fields.
  EXPECT_EQ(Encode(Must(store_->GetPageInfo(ctx_, "https://h.test/customers/1", 0))),
            R"({"error":"page_not_found"})");
  // With the title cleared in the database, sibling_title comes back as an empty string rather
  // than null.
  Sql("UPDATE pages SET title = NULL");
  json::Object untitled = Must(store_->GetPageInfo(ctx_, "https://h.test/orders/5", 0));
  EXPECT_EQ(untitled["sibling_title"], json::Value(""));
}

// Which registered page an unregistered URL continues: another route of a
// registered document first, else a same-template page of its own origin.
TEST_F(ReadsTest, RelatedRegisteredPageStaysOnItsOrigin) {
  // Three registered pages: one route with a fragment, one numeric order page, and a same-template
  // page on another host.
  const int64_t editor = Page("https://app.test/editor#flow/tab1");
  const int64_t order = Page("https://app.test/orders/12");
  Page("https://other.test/orders/40");
  struct Case {
    const char* url;
    // A page of 0 pairs with an empty match and means no related page is expected.
    int64_t page;  // 0: none
    const char* match;
  };
  // Expected outcomes: another fragment, or a different host case, explicit port or trailing
  // slash, is the same document. Another order id is the same route template, on its own host
  // only, never the other host's orders page. A fragment on an exact page wins as same_document. A
  // path that merely begins with "editor", a longer host, a different scheme and text that is not
  // a URL all find nothing.
  const Case cases[] = {
      {"https://app.test/editor#flow/tab2", editor, "same_document"},
      {"https://APP.test:443/editor/", editor, "same_document"},
      {"https://app.test/orders/31", order, "same_route_template"},
      {"https://app.test/orders/12#details", order, "same_document"},
      {"https://app.test/editorial", 0, ""},
      {"https://app.test.evil/orders/31", 0, ""},
      {"http://app.test/orders/31", 0, ""},
      {"not a url", 0, ""},
  };
  // Even unparsable input must return success. "No related page" is an empty optional, not an
  // error.
  for (const Case& c : cases) {
    auto r = store_->RelatedRegisteredPage(ctx_, c.url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->has_value() ? (*r)->page_id : 0, c.page) << c.url;
    EXPECT_EQ(r->has_value() ? (*r)->match : "", c.match) << c.url;
  }
}

// A page with no elements still reports its page_id, with zero counts and an empty list.
TEST_F(ReadsTest, UnexploredElementsRankingAndLimits) {
  int64_t page = Page("https://h.test/");
  json::Object empty = Must(store_->GetUnexploredElements(ctx_, page));
  EXPECT_EQ(Encode(empty), R"({"count":0,"elements":[],"page_id":)" + std::to_string(page) +
                               R"(,"total_unexplored":0})");

  // Thirty buttons b0 to b29, registered in order.
  std::vector<ElementInput> many;
  for (int i = 0; i < 30; ++i)
    many.push_back({.element_type = "button", .label = "b" + std::to_string(i)});
  auto ids = Elements(page, many);
  // b5 disabled, b7 seen twice, b9 explored.
  ASSERT_TRUE(store_->UpdateElementState(ctx_, {.element_id = ids[5], .state = "disabled"}));
  Elements(page, {{.element_type = "button", .label = "b7"}});
  ASSERT_TRUE(store_->RecordAction(ctx_, {.element_id = ids[9], .action_type = "click"}));

  // 30 elements minus the explored b9 gives 29 unexplored, and the disabled b5 still counts. The
  // list is cut to 25 rows, and the element seen twice ranks ahead of b0.
  json::Object un = Must(store_->GetUnexploredElements(ctx_, page));
  EXPECT_EQ(un["count"], json::Value(25));
  EXPECT_EQ(un["total_unexplored"], json::Value(29));
  const json::Array& els = un["elements"].as_array();
  ASSERT_EQ(els.size(), 25u);
  EXPECT_EQ(Keys(els[0].as_object()), kElementKeys);
  EXPECT_EQ(els[0].as_object().at("id"), json::Value(ids[7]));
  EXPECT_EQ(els[1].as_object().at("id"), json::Value(ids[0]));

  // The explored b9 drops out. b7 comes first as the most-seen, then b3, and the disabled b5 comes
  // last even though it was asked for first. Empty input gives an empty result.
  auto untried = store_->UntriedElementIDs(ctx_, page, {ids[5], ids[9], ids[3], ids[7]});
  ASSERT_TRUE(untried);
  EXPECT_EQ(*untried, (std::vector<int64_t>{ids[7], ids[3], ids[5]}));
  EXPECT_TRUE(store_->UntriedElementIDs(ctx_, page, {})->empty());

  // Only elements whose state has changed are listed, so b3 is absent. b5 went from enabled to
  // disabled, and location is empty because none was registered.
  auto changes = store_->ElementStateChanges(ctx_, {ids[5], ids[3]});
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].element_id, ids[5]);
  EXPECT_EQ((*changes)[0].previous_state, "enabled");
  EXPECT_EQ((*changes)[0].state, "disabled");
  EXPECT_EQ((*changes)[0].label, "b5");
  EXPECT_EQ((*changes)[0].location, "");
  EXPECT_TRUE(store_->ElementStateChanges(ctx_, {})->empty());

  // The disabled list holds only b5, and the enabled list holds only b3, from the same two ids.
  // Empty input gives empty output.
  auto disabled = store_->DisabledElementLabels(ctx_, {ids[5], ids[3]});
  ASSERT_TRUE(disabled);
  ASSERT_EQ(disabled->size(), 1u);
  EXPECT_EQ((*disabled)[0].label, "b5");
  EXPECT_EQ(store_->EnabledElementLabels(ctx_, {ids[5], ids[3]})->size(), 1u);
  EXPECT_TRUE(store_->EnabledElementLabels(ctx_, {})->empty());

  // The first member is the label. The second is empty for an element registered without more
  // data. Ids 0 and 9999 give a pair of empty strings, not an error.
  auto label = store_->ElementLabel(ctx_, ids[2]);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->first, "b2");
  EXPECT_EQ(label->second, "");
  EXPECT_EQ(*store_->ElementLabel(ctx_, 0), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(*store_->ElementLabel(ctx_, 9999), (std::pair<std::string, std::string>{"", ""}));
}

// home is registered twice (visited twice). settings has two elements, with x explored and y not.
// empty is registered but gets no elements.
TEST_F(ReadsTest, ExplorationQueueStrategiesAndProgress) {
  int64_t home = Page("https://h.test/");
  ASSERT_TRUE(store_->RegisterPage(ctx_, {.url = "https://h.test/"}));  // visited twice
  int64_t settings = Page("https://h.test/settings");
  int64_t empty_page = Page("https://h.test/empty");
  (void)empty_page;
  auto els = Elements(settings, {{.element_type = "button", .label = "x"},
                                 {.element_type = "button", .label = "y"}});
  ASSERT_TRUE(store_->RecordAction(ctx_, {.element_id = els[0], .action_type = "click"}));

  // Queues an item and returns its id, or 0 after a recorded failure.
  auto q = [&](QueueExplorationInput in) {
    auto r = store_->QueueExploration(ctx_, in);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->queue_id : 0;
  };
  // Priorities 3, 2, 1 and 8. The first two target pages by URL, with_el targets an element, and
  // plain has no target.
  int64_t to_settings = q({.page_id = home, .priority = 3, .target_url = "/settings"});
  int64_t to_empty = q({.page_id = home, .priority = 2, .target_url = "/empty"});
  int64_t with_el = q({.page_id = settings, .element_id = els[1], .priority = 1});
  int64_t plain = q({.page_id = settings, .reason = "no target", .priority = 8});

  json::Object all = Must(store_->GetExplorationQueue(ctx_, 0, false, ""));
  EXPECT_EQ(all["count"], json::Value(4));
  const json::Array& items = all["items"].as_array();
  auto ids = [](const json::Object& o) {
    std::vector<int64_t> out;
    for (const auto& it : o.at("items").as_array()) out.push_back(it.as_object().at("id").as_int());
    return out;
  };
  // The default order is priority descending: 8, 3, 2, 1.
  EXPECT_EQ(ids(all), (std::vector<int64_t>{plain, to_settings, to_empty, with_el}));
  // items[1] is the /settings item. Its target page was visited once and has 2 elements, 1 of them
  // explored.
  const json::Object& s = items[1].as_object();
  EXPECT_EQ(s.at("target_visit_count"), json::Value(1));
  EXPECT_EQ(s.at("target_elements_total"), json::Value(2));
  EXPECT_EQ(s.at("target_elements_explored"), json::Value(1));
  // The plain item has no target, so it carries only the base fields and no target_ statistics.
  EXPECT_EQ(Keys(items[0].as_object()),
            (std::vector<std::string>{"completed_at", "completion_note", "element_id", "id",
                                      "last_seen", "page_id", "priority", "reason", "sightings",
                                      "status", "target_url"}));
  // The /empty target is a known page with no elements, so it gets a visit count but no element
  // totals.
  const json::Object& e = items[2].as_object();
  EXPECT_EQ(e.at("target_visit_count"), json::Value(1));
  EXPECT_FALSE(e.contains("target_elements_total"));

  // depth_first puts the element-targeted item first, then the rest in priority order.
  EXPECT_EQ(ids(Must(store_->GetExplorationQueue(ctx_, 10, false, "depth_first"))),
            (std::vector<int64_t>{with_el, plain, to_settings, to_empty}));
  // Exact match only: another case is the plain order.
  EXPECT_EQ(ids(Must(store_->GetExplorationQueue(ctx_, 10, false, "Depth_First"))), ids(all));
  // Items of pages visited once first.
  EXPECT_EQ(ids(Must(store_->GetExplorationQueue(ctx_, 10, false, "breadth_first"))),
            (std::vector<int64_t>{plain, with_el, to_settings, to_empty}));
  // A limit of 2 takes the first two rows of the default order.
  EXPECT_EQ(ids(Must(store_->GetExplorationQueue(ctx_, 2, false, ""))),
            (std::vector<int64_t>{plain, to_settings}));

  // The completed item leaves the default listing. With the include-completed flag it is back for
  // every strategy: 4 rows.
  ASSERT_TRUE(store_->CompleteQueueItem(ctx_, {.queue_id = plain}));
  EXPECT_EQ(Must(store_->GetExplorationQueue(ctx_, 0, false, ""))["count"], json::Value(3));
  for (std::string strategy : {"", "depth_first", "breadth_first"}) {
    EXPECT_EQ(Must(store_->GetExplorationQueue(ctx_, 0, true, strategy))["count"], json::Value(4))
        << strategy;
  }

  // The default limit is 10.
  for (int i = 0; i < 12; ++i) q({.page_id = home, .reason = "r"});
  // 3 pending plus 12 new items is 15, and limit 0 means 10.
  EXPECT_EQ(Must(store_->GetExplorationQueue(ctx_, 0, false, ""))["count"], json::Value(10));
}

// The first bug's action ends on a page. The second action has no page, so a URL filter can never
// match it.
TEST_F(ReadsTest, KnownBugsFilters) {
  int64_t page = Page("https://Shop.test/p");
  auto act = store_->RecordAction(ctx_, {.action_type = "click", .page_after_id = page});
  ASSERT_TRUE(act);
  auto bug = store_->ReportBug(ctx_, {.action_id = act->action_id,
                                      .bug_type = "visual",
                                      .severity = "minor",
                                      .description = "\"ugly\""});
  ASSERT_TRUE(bug);
  auto other = store_->RecordAction(ctx_, {.action_type = "click"});
  ASSERT_TRUE(store_->ReportBug(ctx_, {.action_id = other->action_id,
                                       .bug_type = "semantic",
                                       .severity = "major",
                                       .description = "other"}));

  // An empty URL with the confirmed-only flag off lists both bugs.
  json::Object all = Must(store_->GetKnownBugs(ctx_, "", false));
  EXPECT_EQ(all["count"], json::Value(2));
  EXPECT_EQ(Keys(all["bugs"].as_array()[0].as_object()),
            (std::vector<std::string>{"action_id", "bug_type", "confirmed", "description",
                                      "duplicate_ids", "id", "occurrences", "on_refused_action",
                                      "reproduction_steps", "severity", "verification_status"}));
  // The URL filter goes through the bug's action's page_after.
  EXPECT_EQ(Must(store_->GetKnownBugs(ctx_, "https://Shop.test/p", false))["count"],
            json::Value(1));
  // The stored URL exactly, not its canonical form.
  EXPECT_EQ(Encode(Must(store_->GetKnownBugs(ctx_, "https://shop.test/p", false))),
            R"({"bugs":[],"count":0,"limit":50,"offset":0,"total":0})");
  // No bug is confirmed yet. After the raw update, the confirmed filter combined with the URL
  // filter finds it, and its verification_status reads "open".
  EXPECT_EQ(Must(store_->GetKnownBugs(ctx_, "", true))["count"], json::Value(0));
  Sql("UPDATE bugs SET confirmed = 1 WHERE id = " + std::to_string(bug->bug_id));
  json::Object confirmed = Must(store_->GetKnownBugs(ctx_, "https://Shop.test/p", true));
  EXPECT_EQ(confirmed["count"], json::Value(1));
  EXPECT_EQ(confirmed["bugs"].as_array()[0].as_object().at("verification_status"),
            json::Value("open"));
}

// A defect filed again is listed once, under its first report, with how
// often it was filed and the ids of its re-filings, in every session; the
// page filter finds a defect through any of its reports' pages.
TEST_F(ReadsTest, KnownBugsAreOneRowPerDefect) {
  // Registers the URL's page and records a click ending there. refused is passed as the action's
  // refused_requests text and is empty by default.
  auto action_on = [&](const std::string& url, std::string refused = "") {
    int64_t page = Page(url);
    auto act = store_->RecordAction(
        ctx_, {.action_type = "click", .page_after_id = page, .refused_requests = refused});
    EXPECT_TRUE(act) << act.error().message();
    return act ? act->action_id : 0;
  };
  // Files a semantic major bug on the action and returns an empty result on failure.
  auto file = [&](int64_t action, std::string desc) {
    auto r = store_->ReportBug(
        ctx_,
        {.action_id = action, .bug_type = "semantic", .severity = "major", .description = desc});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ReportBugResult{};
  };
  const std::string nan = "The cart total shows \"NaN\" after removing an item";
  // Filing the same description again is a duplicate. The different description between the two is
  // not.
  ReportBugResult first = file(action_on("https://shop.test/cart"), nan);
  ReportBugResult other = file(action_on("https://shop.test/cart"), "The coupon field is gone");
  ReportBugResult again = file(action_on("https://shop.test/cart"), nan);
  ASSERT_TRUE(again.is_duplicate);
  // Closing and reopening starts a new session. The re-filing on a URL with a query is still
  // matched to the earlier report.
  ASSERT_TRUE(store_->Close());
  store_ = OpenStore();
  ReportBugResult later = file(action_on("https://shop.test/cart?from=mail"), nan);
  ASSERT_TRUE(later.is_duplicate);
  // An action with refused requests marks the bug as on_refused_action.
  ReportBugResult refused =
      file(action_on("https://shop.test/posts", R"([{"url":"https://shop.test/api/posts/1"}])"),
           "Deleting a post fails with \"Failed to fetch\"");
  EXPECT_TRUE(refused.on_refused_action);
  EXPECT_FALSE(first.on_refused_action);

  // Three defects, not five reports. The first row counts its 3 filings and lists the two
  // re-filing ids in filing order, the second row has none, and the third keeps its refused-action
  // flag.
  json::Object all = Must(store_->GetKnownBugs(ctx_, "", false));
  EXPECT_EQ(all["total"], json::Value(3));
  const json::Array& bugs = all["bugs"].as_array();
  ASSERT_EQ(bugs.size(), 3u);
  auto row = [&](size_t i) { return bugs[i].as_object(); };
  EXPECT_EQ(row(0).at("id"), json::Value(first.bug_id));
  EXPECT_EQ(row(0).at("occurrences"), json::Value(3));
  EXPECT_EQ(Encode(row(0).at("duplicate_ids")),
            "[" + std::to_string(again.bug_id) + "," + std::to_string(later.bug_id) + "]");
  EXPECT_EQ(row(0).at("on_refused_action"), json::Value(false));
  EXPECT_EQ(row(1).at("id"), json::Value(other.bug_id));
  EXPECT_EQ(row(1).at("occurrences"), json::Value(1));
  EXPECT_EQ(Encode(row(1).at("duplicate_ids")), "[]");
  EXPECT_EQ(row(2).at("id"), json::Value(refused.bug_id));
  EXPECT_EQ(row(2).at("on_refused_action"), json::Value(true));

  // Found through the page of a re-filing: the defect, once.
  json::Object on_page =
      Must(store_->GetKnownBugs(ctx_, "https://shop.test/cart?from=mail", false));
  // The re-filing's URL finds the defect under its first report's id, with its full count of 3.
  ASSERT_EQ(on_page["total"], json::Value(1));
  EXPECT_EQ(on_page["bugs"].as_array()[0].as_object().at("id"), json::Value(first.bug_id));
  EXPECT_EQ(on_page["bugs"].as_array()[0].as_object().at("occurrences"), json::Value(3));
}

// The two listings that could hold a whole project come in pages: a
// bounded limit, an offset, the total, and where the next page starts.
TEST_F(ReadsTest, ListingsComeInBoundedPages) {
  // One action on one page. The SQL then bulk-inserts 250 bugs on it and 130 queue items, whose
  // priority 1 + i % 3 cycles 2, 3, 1 for i = 1, 2, 3.
  int64_t page = Page("https://l.test/");
  auto act = store_->RecordAction(ctx_, {.action_type = "click", .page_after_id = page});
  ASSERT_TRUE(act);
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO bugs (action_id, bug_type, severity, description) SELECT " +
      std::to_string(act->action_id) +
      ", 'visual', 'minor', 'bug ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
      "INSERT INTO exploration_queue (page_id, priority, reason) SELECT " +
      std::to_string(page) + ", 1 + i % 3, 'item ' || i FROM n;");

  struct Case {
    const char* name;
    bool bugs;
    int64_t limit, offset;
    int64_t want_count, want_limit;
    std::optional<int64_t> want_next;
    int64_t want_total;
  };
  // The bug list defaults to 50 rows and is capped at 200. The queue defaults to 10 and is capped
  // at 100. Offset 200 with limit 100 leaves 250 - 200 = 50 bugs and no next page. Offset 400
  // returns nothing but still echoes the limit. Offset -3 is read as 0, so 5 rows come back with
  // next 5. Queue offset 100 leaves 130 - 100 = 30.
  const Case cases[] = {
      {"bugs, default page", true, 0, 0, 50, 50, 50, 250},
      {"bugs, limit capped", true, 1000, 0, 200, 200, 200, 250},
      {"bugs, last page", true, 100, 200, 50, 100, std::nullopt, 250},
      {"bugs, past the end", true, 10, 400, 0, 10, std::nullopt, 250},
      {"bugs, negative offset", true, 5, -3, 5, 5, 5, 250},
      {"queue, default page", false, 0, 0, 10, 10, 10, 130},
      {"queue, limit capped", false, 1000, 0, 100, 100, 100, 130},
      {"queue, last page", false, 100, 100, 30, 100, std::nullopt, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object m = c.bugs ? Must(store_->GetKnownBugs(ctx_, "", false, c.limit, c.offset))
                            : Must(store_->GetExplorationQueue(ctx_, c.limit, false, "", c.offset));
    EXPECT_EQ(m["count"], json::Value(c.want_count));
    EXPECT_EQ(m["limit"], json::Value(c.want_limit));
    EXPECT_EQ(m["total"], json::Value(c.want_total));
    // The reported offset is the requested one clamped at zero.
    EXPECT_EQ(m["offset"], json::Value(std::max<int64_t>(c.offset, 0)));
    // next_offset appears only when rows remain, and equals offset plus count, for example 0 + 50
    // = 50.
    if (c.want_next) {
      EXPECT_EQ(m["next_offset"], json::Value(*c.want_next));
    } else {
      EXPECT_FALSE(m.contains("next_offset"));
    }
    EXPECT_EQ(m[c.bugs ? "bugs" : "items"].as_array().size(), static_cast<size_t>(c.want_count));
  }

  // Reading on from next_offset visits every row once, in a stable order.
  for (bool bugs : {true, false}) {
    std::vector<int64_t> seen;
    int64_t offset = 0;
    // The guard stops the walk after 100 pages if next_offset never disappears.
    for (int guard = 0; guard < 100; ++guard) {
      json::Object m = bugs ? Must(store_->GetKnownBugs(ctx_, "", false, 70, offset))
                            : Must(store_->GetExplorationQueue(ctx_, 40, false, "", offset));
      for (const json::Value& row : m[bugs ? "bugs" : "items"].as_array()) {
        seen.push_back(row.as_object().at("id").as_int());
      }
      if (!m.contains("next_offset")) break;
      offset = m["next_offset"].as_int();
    }
    // Sorting then std::unique finds any repeated id. Together with the row count, this shows each
    // row was read exactly once across pages of 70 and 40.
    std::vector<int64_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(seen.size(), bugs ? 250u : 130u);
  }
}

TEST_F(ReadsTest, SessionInfo) {
  // An id of 0 means the store's own session: active, no end time, and no steps or tokens yet.
  json::Object own = Must(store_->GetSessionInfo(ctx_, 0));
  EXPECT_EQ(Encode(own), R"({"ended_at":null,"goal":"goal","id":)" +
                             std::to_string(store_->SessionID()) +
                             R"(,"started_at":"2026-01-02T03:04:05Z","status":"active",)"
                             R"("steps_taken":0,"token_estimate":0})");
  EXPECT_EQ(Must(store_->GetSessionInfo(ctx_, store_->SessionID()))["id"],
            json::Value(store_->SessionID()));
  // An unknown session id gives the session_not_found object rather than an error.
  EXPECT_EQ(Encode(Must(store_->GetSessionInfo(ctx_, 99))), R"({"error":"session_not_found"})");
}

TEST_F(ReadsTest, VisibilityChangesNewestFirstAndBounded) {
  int64_t a = Page("https://h.test/a");
  int64_t b = Page("https://h.test/b");
  auto ea = Elements(a, {{.element_type = "button", .label = "x"}});
  auto eb = Elements(b, {{.element_type = "button", .label = "y"}});
  // Each pass alternates both elements between hidden and enabled, 60 passes times 2 elements
  // giving 120 changes. b is updated after a in each pass.
  for (int i = 0; i < 60; ++i) {
    const char* state = i % 2 == 0 ? "hidden" : "enabled";
    ASSERT_TRUE(store_->UpdateElementState(ctx_, {.element_id = ea[0], .state = state}));
    ASSERT_TRUE(store_->UpdateElementState(ctx_, {.element_id = eb[0], .state = state}));
  }
  // Page 0 lists every page, capped at 100 of the 120, newest id first, so the first row is b's
  // last change.
  json::Object all = Must(store_->GetVisibilityChanges(ctx_, 0));
  EXPECT_EQ(all["count"], json::Value(100));
  const json::Array& changes = all["changes"].as_array();
  EXPECT_EQ(Keys(changes[0].as_object()),
            (std::vector<std::string>{"changed_at", "element_id", "element_type", "id", "label",
                                      "location", "new_state", "page_id", "previous_state",
                                      "session_id"}));
  EXPECT_GT(changes[0].as_object().at("id").as_int(), changes[1].as_object().at("id").as_int());
  EXPECT_EQ(changes[0].as_object().at("page_id"), json::Value(b));
  // Filtering by a page gives all 60 of its changes.
  json::Object only_a = Must(store_->GetVisibilityChanges(ctx_, a));
  EXPECT_EQ(only_a["count"], json::Value(60));
}

TEST_F(ReadsTest, ActionReads) {
  int64_t page = Page("https://h.test/");
  auto els = Elements(page, {{.element_type = "button", .label = "Go"}});
  // A full click with a before screenshot, a start page, a click point, a JSON box and a viewport.
  // The second action stores only click_x and an unparsable box.
  auto first =
      store_->RecordAction(ctx_, {.element_id = els[0],
                                  .action_type = "click",
                                  .expected_result = "opens",
                                  .screenshot_before = "b.png",
                                  .page_before_id = page,
                                  .click_x = 5,
                                  .click_y = 6,
                                  .element_bbox = R"({"x":1.5,"y":2,"width":30,"height":10})",
                                  .viewport_width = 800,
                                  .viewport_height = 600});
  ASSERT_TRUE(first);
  auto second =
      store_->RecordAction(ctx_, {.action_type = "type", .click_x = 3, .element_bbox = "not json"});
  ASSERT_TRUE(second);

  // An unknown action id gives empty screenshot fields, not an error.
  auto shots = store_->GetActionScreenshots(ctx_, first->action_id);
  ASSERT_TRUE(shots);
  EXPECT_EQ(shots->screenshot_before, "b.png");
  EXPECT_EQ(shots->screenshot_after, "");
  auto none = store_->GetActionScreenshots(ctx_, 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->screenshot_before, "");

  // Newest first. A click point needs both coordinates, and a box needs parseable JSON. The older
  // row carries the element's label and type and the box's fields.
  auto list = store_->ListRenderableActions(ctx_, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const RenderableAction& newest = (*list)[0];
  EXPECT_EQ(newest.id, second->action_id);
  EXPECT_FALSE(newest.has_click_point);  // only click_x is stored
  EXPECT_FALSE(newest.has_box);
  EXPECT_EQ(newest.element_label, "");
  EXPECT_EQ(newest.viewport_width, 0);
  const RenderableAction& older = (*list)[1];
  EXPECT_EQ(older.ts_iso, "2026-01-02T03:04:05Z");
  EXPECT_EQ(older.action_type, "click");
  EXPECT_EQ(older.element_label, "Go");
  EXPECT_EQ(older.element_type, "button");
  EXPECT_EQ(older.expected_result, "opens");
  EXPECT_TRUE(older.has_click_point);
  EXPECT_EQ(older.click_x, 5);
  EXPECT_EQ(older.click_y, 6);
  EXPECT_TRUE(older.has_box);
  EXPECT_EQ(older.box_x, 1.5);
  EXPECT_EQ(older.box_width, 30);
  EXPECT_EQ(older.viewport_height, 600);
  // A limit of 1 keeps only one row.
  EXPECT_EQ(store_->ListRenderableActions(ctx_, 1)->size(), 1u);

  // The arguments are page, element and limit. The page and element filters each match only the
  // first action, whose rows have 19 fields, and a limit of 1 returns one row.
  json::Object hist = Must(store_->GetActionHistory(ctx_, page, 0, 0));
  EXPECT_EQ(hist["count"], json::Value(1));
  EXPECT_EQ(hist["actions"].as_array()[0].as_object().size(), 19u);
  EXPECT_EQ(Must(store_->GetActionHistory(ctx_, 0, els[0], 0))["count"], json::Value(1));
  EXPECT_EQ(Must(store_->GetActionHistory(ctx_, 0, 0, 1))["count"], json::Value(1));

  // Another session: the click path shows only its own actions, the history all.
  ASSERT_TRUE(store_->Close());
  // The renderable list is scoped to the current session, so it starts empty. The history spans
  // sessions and still has both actions.
  store_ = OpenStore();
  EXPECT_TRUE(store_->ListRenderableActions(ctx_, 0)->empty());
  EXPECT_EQ(Must(store_->GetActionHistory(ctx_, 0, 0, 0))["count"], json::Value(2));
}

TEST_F(ReadsTest, SearchAndDependencies) {
  int64_t a = Page("https://h.test/a");
  int64_t b = Page("https://h.test/b");
  auto ea = Elements(a, {{.element_type = "button", .label = "Save draft"},
                         {.element_type = "link", .label = "Help", .ai_purpose = "saves nothing"}});
  auto eb = Elements(b, {{.element_type = "button", .label = "Save"}});

  // "save" matches label or purpose regardless of case: "Save draft", "Save", and Help through
  // "saves nothing". A type filter keeps the 2 buttons, and page b keeps 1.
  EXPECT_EQ(Must(store_->SearchElements(ctx_, "save", "", 0))["count"], json::Value(3));
  EXPECT_EQ(Must(store_->SearchElements(ctx_, "save", "button", 0))["count"], json::Value(2));
  EXPECT_EQ(Must(store_->SearchElements(ctx_, "save", "button", b))["count"], json::Value(1));
  // The underscore stands for any one character, so "s_ve" matches both elements on page a.
  EXPECT_EQ(Must(store_->SearchElements(ctx_, "s_ve", "", a))["count"], json::Value(2));
  json::Object none = Must(store_->SearchElements(ctx_, "zzz", "", 0));
  // No match still gives a count and an empty array.
  EXPECT_EQ(Encode(none), R"({"count":0,"elements":[]})");

  ASSERT_TRUE(store_->RecordElementDependency(
      ctx_, {.source_element_id = ea[0], .target_element_id = eb[0], .dependency_type = "shows"}));
  // A dependency shows only from its target's side, as incoming. The unknown element 999 gives
  // empty lists that echo its id.
  json::Object deps = Must(store_->GetElementDependencies(ctx_, eb[0]));
  EXPECT_EQ(deps["element_id"], json::Value(eb[0]));
  EXPECT_TRUE(deps["outgoing"].as_array().empty());
  ASSERT_EQ(deps["incoming"].as_array().size(), 1u);
  EXPECT_EQ(
      Keys(deps["incoming"].as_array()[0].as_object()),
      (std::vector<std::string>{"ai_description", "dependency_type", "discovered_in_action_id",
                                "id", "source_element_id", "target_element_id"}));
  EXPECT_EQ(Encode(Must(store_->GetElementDependencies(ctx_, 999))),
            R"({"element_id":999,"incoming":[],"outgoing":[]})");
}

}  // namespace
}  // namespace qv::knowledge
