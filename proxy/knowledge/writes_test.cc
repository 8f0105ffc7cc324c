// Page, element and action writes.
#include <gtest/gtest.h>

#include "proxy/knowledge/fingerprint.h"
#include "proxy/knowledge/store.h"
#include "proxy/testing/support/knowledge_store_fixture.h"

namespace qv::knowledge {
namespace {

class WritesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }

  int64_t Page(std::string url) {
    auto r = store_->RegisterPage(ctx_, {.url = std::move(url)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->page_id : 0;
  }

  std::shared_ptr<Store> store_;
};

TEST_F(WritesTest, RegisterPageUnifiesSpellingsOfOnePage) {
  auto first = store_->RegisterPage(ctx_, {.url = "https://Shop.test:443/Users/?b=2&a=1",
                                           .title = "Users",
                                           .ai_description = "list",
                                           .confidence = 4});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->is_new);
  auto row = Rows("SELECT * FROM pages")[0];
  EXPECT_EQ(row["url"], "https://Shop.test:443/Users/?b=2&a=1");
  EXPECT_EQ(row["canonical_url"], "https://shop.test/Users?a=1&b=2");
  EXPECT_EQ(row["url_pattern"], "/users");
  EXPECT_EQ(row["url_type"], "unknown");
  EXPECT_EQ(row["data_persistence"], "unknown");
  EXPECT_EQ(row["first_seen"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(row["last_visited"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(row["visit_count"], "1");
  EXPECT_EQ(row["duplicate_of_page_id"], "<null>");

  clock_.Advance(std::chrono::seconds(10));
  for (std::string variant : {"https://shop.test/Users?a=1&b=2", "HTTPS://SHOP.TEST/Users/?a=1&b=2",
                              "https://shop.test:443/Users///?a=1&b=2"}) {
    auto again = store_->RegisterPage(ctx_, {.url = variant});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->page_id, first->page_id) << variant;
    EXPECT_FALSE(again->is_new);
  }
  EXPECT_EQ(Count("pages"), 1);
  row = Rows("SELECT * FROM pages")[0];
  EXPECT_EQ(row["visit_count"], "4");
  EXPECT_EQ(row["last_visited"], "2026-01-02T03:04:15Z");
  EXPECT_EQ(row["first_seen"], "2026-01-02T03:04:05Z");
  // Empty texts and a zero confidence keep what is stored.
  EXPECT_EQ(row["title"], "Users");
  EXPECT_EQ(row["ai_description"], "list");
  EXPECT_EQ(row["confidence"], "4");
}

TEST_F(WritesTest, RegisterPageUpdatesGivenFieldsAndAlwaysTheTemplate) {
  int64_t id = Page("https://h.test/orders/12");
  EXPECT_EQ(Scalar("SELECT quote(title) FROM pages"), "NULL");
  auto r = store_->RegisterPage(ctx_, {.url = "https://h.test/orders/12",
                                       .title = "Order",
                                       .confidence = 9,
                                       .url_type = "detail",
                                       .url_pattern = "/orders/:id",
                                       .data_persistence = "server"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->page_id, id);
  auto row = Rows("SELECT * FROM pages")[0];
  EXPECT_EQ(row["title"], "Order");
  EXPECT_EQ(row["confidence"], "9");
  EXPECT_EQ(row["url_type"], "detail");
  EXPECT_EQ(row["url_pattern"], "/orders/:id");
  EXPECT_EQ(row["data_persistence"], "server");
  ASSERT_TRUE(store_->RegisterPage(ctx_, {.url = "https://h.test/orders/12"}));
  EXPECT_EQ(Scalar("SELECT url_pattern FROM pages"), "/orders/{id}");
  EXPECT_EQ(Scalar("SELECT url_type FROM pages"), "detail");
}

TEST_F(WritesTest, RegisterPageResolvesRelativeURLsAgainstTheTarget) {
  store_->SetAppContext(MakeAppContext(R"({"target_url":"https://app.test/home"})"));
  auto rel = store_->RegisterPage(ctx_, {.url = "/settings/"});
  ASSERT_TRUE(rel);
  EXPECT_EQ(Scalar("SELECT canonical_url FROM pages"), "https://app.test/settings");
  auto abs = store_->RegisterPage(ctx_, {.url = "https://APP.test/settings"});
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->page_id, rel->page_id);
  EXPECT_EQ(store_->CanonicalizeURL(" /a?z=1&y=2 "), "https://app.test/a?y=2&z=1");
  store_->SetAppContext(nullptr);
  EXPECT_EQ(store_->CanonicalizeURL(" /a?z=1&y=2 "), "/a?z=1&y=2");
}

TEST_F(WritesTest, ARelativeURLStaysOnePageUnderEitherOriginRule) {
  // A relative URL stored under one origin rule (no target, or a target) is
  // found and updated under the other, and read back as itself.
  struct Case {
    const char* name;
    const char* project;
    const char* first_context;
    const char* second_context;
  };
  const Case cases[] = {
      {"without target, then with one", "rel-a", "{}", R"({"target_url":"https://app.test"})"},
      {"with target, then without one", "rel-b", R"({"target_url":"https://app.test"})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = OpenStore(nullptr, c.project);
    ASSERT_NE(store, nullptr);
    store->SetAppContext(MakeAppContext(c.first_context));
    auto first = store->RegisterPage(ctx_, {.url = "/settings", .title = "Settings"});
    ASSERT_TRUE(first) << first.error().message();
    store->SetAppContext(MakeAppContext(c.second_context));
    for (int visit = 2; visit <= 3; ++visit) {
      auto again = store->RegisterPage(ctx_, {.url = "/settings", .title = "Settings v2"});
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->page_id, first->page_id);
      EXPECT_FALSE(again->is_new);
    }
    auto info = store->GetPageInfo(ctx_, "/settings", 0);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->count("sibling_warning"), 0u) << json::Encode(json::Value(*info));
    EXPECT_EQ(info->at("id").as_int(), first->page_id);
    EXPECT_EQ(info->at("visit_count").as_int(), 3);
    EXPECT_EQ(info->at("title").as_string(), "Settings v2");
    auto resolved = store->ResolvePageIDByURL(ctx_, "/settings");
    ASSERT_TRUE(resolved && *resolved);
    EXPECT_EQ(**resolved, first->page_id);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pages", c.project), "1");
  }
}

TEST_F(WritesTest, RegisterElementsKeepsOneRowPerFingerprint) {
  int64_t page = Page("https://h.test/");
  auto missing = store_->RegisterElements(ctx_, 99, {{.element_type = "button"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "register_elements: page_not_found: 99");
  EXPECT_EQ(Count("elements"), 0);

  auto first = store_->RegisterElements(
      ctx_, page,
      {{.element_type = "button", .label = "Save Changes", .location = "form", .confidence = 7},
       {.element_type = "link", .label = "Home"},
       {.element_type = "Button", .label = "  save   changes ", .location = "FORM"}});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->element_ids.size(), 3u);
  EXPECT_EQ(first->count, 3);
  EXPECT_EQ(first->element_ids[0], first->element_ids[2]);
  EXPECT_NE(first->element_ids[0], first->element_ids[1]);
  EXPECT_EQ(Count("elements"), 2);

  auto link = Rows("SELECT * FROM elements WHERE element_type = 'link'")[0];
  EXPECT_EQ(link["location"], "<null>");
  EXPECT_EQ(link["ai_purpose"], "<null>");
  EXPECT_EQ(link["state"], "enabled");
  EXPECT_EQ(link["data_source"], "unknown");
  EXPECT_EQ(link["sightings"], "1");
  EXPECT_EQ(link["last_seen"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(link["fingerprint"], ComputeElementFingerprint("link", "Home", ""));

  // The repeat in the batch was a second sighting; a lower confidence does
  // not lower the stored one, a higher one raises it.
  const std::string button_id = std::to_string(first->element_ids[0]);
  auto button = Rows("SELECT * FROM elements WHERE id = " + button_id)[0];
  // Given texts replace stored ones.
  EXPECT_EQ(button["element_type"], "Button");
  EXPECT_EQ(button["sightings"], "2");
  EXPECT_EQ(button["confidence"], "7");
  EXPECT_EQ(button["label"], "  save   changes ");
  ASSERT_TRUE(store_->RegisterElements(
      ctx_, page,
      {{.element_type = "button", .label = "save changes", .location = "form", .confidence = 9}}));
  EXPECT_EQ(Scalar("SELECT confidence FROM elements WHERE id = " + button_id), "9");

  auto none = store_->RegisterElements(ctx_, page, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->element_ids.empty());
  EXPECT_EQ(none->count, 0);
}

TEST_F(WritesTest, RegisterElementsStateHistory) {
  int64_t page = Page("https://h.test/");
  ElementInput el{.element_type = "button",
                  .label = "Go",
                  .ai_purpose = "submit",
                  .is_dynamic = true,
                  .data_source = "api"};
  auto id = store_->RegisterElements(ctx_, page, {el});
  ASSERT_TRUE(id);
  int64_t element = id->element_ids[0];

  struct Step {
    std::string state;  // given state ("" = none)
    std::string want_state, want_previous;
    int64_t want_history;
  };
  const Step steps[] = {
      {"disabled", "disabled", "enabled", 1},
      {"disabled", "disabled", "disabled", 1},
      // Without a state the stored one stays and nothing is recorded.
      {"", "disabled", "disabled", 1},
      {"enabled", "enabled", "disabled", 2},
      // Any text is stored here; only UpdateElementState checks states.
      {"visible", "visible", "enabled", 3},
  };
  for (const Step& s : steps) {
    ElementInput again{.element_type = "button", .label = "go", .state = s.state};
    ASSERT_TRUE(store_->RegisterElements(ctx_, page, {again}));
    auto row = Rows("SELECT * FROM elements")[0];
    EXPECT_EQ(row["state"], s.want_state) << s.state;
    EXPECT_EQ(row["previous_state"], s.want_previous) << s.state;
    EXPECT_EQ(Count("element_state_history"), s.want_history) << s.state;
  }
  auto row = Rows("SELECT * FROM elements")[0];
  // Empty texts keep stored ones; the dynamic flag follows the input.
  EXPECT_EQ(row["ai_purpose"], "submit");
  EXPECT_EQ(row["data_source"], "api");
  EXPECT_EQ(row["is_dynamic"], "0");
  EXPECT_EQ(row["label"], "go");
  EXPECT_EQ(row["sightings"], "6");

  auto history = Rows("SELECT * FROM element_state_history ORDER BY id");
  EXPECT_EQ(history[0]["element_id"], std::to_string(element));
  EXPECT_EQ(history[0]["page_id"], std::to_string(page));
  EXPECT_EQ(history[0]["previous_state"], "enabled");
  EXPECT_EQ(history[0]["new_state"], "disabled");
  EXPECT_EQ(history[0]["session_id"], std::to_string(store_->SessionID()));
  EXPECT_EQ(history[0]["changed_at"], "2026-01-02T03:04:05Z");
}

// A snapshot hands the store every element of the page in one call; that
// call must store exactly what one call per element stores, whatever the
// rows before an element left behind.
TEST_F(WritesTest, RegisterElementsBatchStoresWhatOneCallPerElementStores) {
  std::shared_ptr<Store> single = OpenStore(nullptr, "p2");
  ASSERT_NE(single, nullptr);
  const std::vector<ElementInput> known = {
      {.element_type = "button", .label = "Save", .location = "form", .ai_purpose = "submit"},
      {.element_type = "link", .label = "Help", .state = "disabled", .data_source = "api"},
  };
  const std::vector<ElementInput> snapshot = {
      // Known, every text given, a new state.
      {.element_type = "button",
       .label = "Save",
       .location = "form",
       .ai_purpose = "store it",
       .state = "disabled",
       .confidence = 3,
       .is_dynamic = true,
       .depends_on_data = "cart",
       .depends_on_elements = "[1]",
       .data_source = "proxy_snapshot"},
      // New, right after a row with every text: nothing of it may stay.
      {.element_type = "textbox"},
      // New, every text given.
      {.element_type = "checkbox",
       .label = "Remember",
       .location = "form > div",
       .ai_purpose = "keep login",
       .state = "checked",
       .confidence = 5,
       .depends_on_data = "user",
       .depends_on_elements = "[2]",
       .data_source = "proxy_snapshot"},
      // Known, no state given: the stored one stays.
      {.element_type = "link", .label = "help"},
      // Seen earlier in this batch, now with a new state and fewer texts.
      {.element_type = "checkbox",
       .label = "remember",
       .location = "FORM > DIV",
       .state = "unchecked"},
      // The first one again, back to its first state.
      {.element_type = "Button", .label = "save", .location = "form", .state = "enabled"},
  };

  int64_t batch_page = Page("https://h.test/form");
  auto single_page = single->RegisterPage(ctx_, {.url = "https://h.test/form"});
  ASSERT_TRUE(single_page) << single_page.error().message();
  ASSERT_EQ(single_page->page_id, batch_page);
  ASSERT_TRUE(store_->RegisterElements(ctx_, batch_page, known));
  ASSERT_TRUE(single->RegisterElements(ctx_, batch_page, known));
  clock_.Advance(std::chrono::seconds(30));

  auto batch = store_->RegisterElements(ctx_, batch_page, snapshot);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->count, static_cast<int64_t>(snapshot.size()));
  std::vector<int64_t> one_by_one;
  for (const ElementInput& el : snapshot) {
    auto r = single->RegisterElements(ctx_, batch_page, {el});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->element_ids.size(), 1u);
    one_by_one.push_back(r->element_ids[0]);
  }
  EXPECT_EQ(batch->element_ids, one_by_one);
  for (std::string_view sql :
       {"SELECT * FROM elements ORDER BY id", "SELECT * FROM element_state_history ORDER BY id"}) {
    EXPECT_EQ(Rows(sql), Rows(sql, "p2")) << sql;
  }
  // The expectations the comparison rests on: the batch did reach each path.
  EXPECT_EQ(Count("elements"), 4);
  EXPECT_EQ(Count("element_state_history"), 3);
  auto textbox = Rows("SELECT * FROM elements WHERE element_type = 'textbox'");
  ASSERT_EQ(textbox.size(), 1u);
  for (const char* column :
       {"label", "location", "ai_purpose", "depends_on_data", "depends_on_elements"}) {
    EXPECT_EQ(textbox[0][column], "<null>") << column;
  }
  EXPECT_EQ(textbox[0]["data_source"], "unknown");
  EXPECT_EQ(textbox[0]["is_dynamic"], "0");
}

// A batch that fails on one element leaves nothing of the others: no
// sighting counted, no row added, no state change recorded.
TEST_F(WritesTest, RegisterElementsBatchFailingPartWayKeepsNothing) {
  int64_t page = Page("https://h.test/");
  auto first = store_->RegisterElements(ctx_, page, {{.element_type = "button", .label = "Go"}});
  ASSERT_TRUE(first) << first.error().message();
  auto before = Rows("SELECT * FROM elements ORDER BY id");
  ASSERT_TRUE(
      Peek().Exec("CREATE TRIGGER refuse BEFORE INSERT ON elements WHEN NEW.label = 'Refused' "
                  "BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));

  auto failed =
      store_->RegisterElements(ctx_, page,
                               {{.element_type = "button", .label = "Go", .state = "disabled"},
                                {.element_type = "link", .label = "Fresh"},
                                {.element_type = "link", .label = "Refused"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "register_elements insert: refused here");
  EXPECT_EQ(Rows("SELECT * FROM elements ORDER BY id"), before);
  EXPECT_EQ(Count("element_state_history"), 0);

  // The next call works as if the failed one never ran.
  ASSERT_TRUE(Peek().Exec("DROP TRIGGER refuse"));
  auto again = store_->RegisterElements(
      ctx_, page, {{.element_type = "button", .label = "Go", .state = "disabled"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->element_ids, first->element_ids);
  EXPECT_EQ(Scalar("SELECT sightings FROM elements"), "2");
  EXPECT_EQ(Count("element_state_history"), 1);
}

TEST_F(WritesTest, RecordActionStoresUnknownsAsNull) {
  auto r = store_->RecordAction(ctx_, {.action_type = "navigate"});
  ASSERT_TRUE(r) << r.error().message();
  auto row = Rows("SELECT * FROM actions")[0];
  EXPECT_EQ(row["session_id"], std::to_string(store_->SessionID()));
  EXPECT_EQ(row["action_type"], "navigate");
  EXPECT_EQ(row["timestamp"], "2026-01-02T03:04:05Z");
  for (const char* col :
       {"element_id", "input_value", "expected_result", "actual_result", "screenshot_before",
        "screenshot_after", "page_before_id", "page_after_id", "console_errors", "click_x",
        "click_y", "element_bbox", "viewport_width", "viewport_height", "console_snapshot",
        "network_snapshot"}) {
    EXPECT_EQ(row[col], "<null>") << col;
  }
  EXPECT_EQ(row["bug_detected"], "0");
  EXPECT_FALSE(r->step_limit_reached);
  EXPECT_EQ(r->steps_taken, 0);
  EXPECT_EQ(r->max_steps, 0);

  int64_t page = Page("https://h.test/");
  auto full = store_->RecordAction(ctx_, {.action_type = "click",
                                          .input_value = "x",
                                          .page_before_id = page,
                                          .page_after_id = page,
                                          .bug_detected = true,
                                          .click_x = 10,
                                          .click_y = -3,
                                          .element_bbox = R"({"x":1,"y":2,"width":3,"height":4})",
                                          .viewport_width = 800,
                                          .viewport_height = 600,
                                          .console_snapshot = "c",
                                          .network_snapshot = "n"});
  ASSERT_TRUE(full);
  row = Rows("SELECT * FROM actions WHERE id = " + std::to_string(full->action_id))[0];
  EXPECT_EQ(row["bug_detected"], "1");
  EXPECT_EQ(row["click_x"], "10");
  EXPECT_EQ(row["click_y"], "-3");
  EXPECT_EQ(row["viewport_width"], "800");
  EXPECT_EQ(row["page_after_id"], std::to_string(page));
  EXPECT_EQ(row["console_snapshot"], "c");

  auto bad = store_->RecordAction(ctx_, {.element_id = 12345, .action_type = "click"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "record_action insert: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("actions"), 2);
}

TEST_F(WritesTest, RecordActionMarksEverySightingOfTheElementExplored) {
  int64_t page = Page("https://h.test/");
  int64_t other = Page("https://h.test/other");
  auto ids = store_->RegisterElements(ctx_, page, {{.element_type = "button", .label = "Go"}});
  ASSERT_TRUE(ids);
  int64_t el = ids->element_ids[0];
  // Rows an older version left: a twin with the same fingerprint on the same
  // page, the same element on another page, and one without fingerprint.
  {
    sqlite::Db db = Peek();
    std::string fp = ComputeElementFingerprint("button", "go", "");
    ASSERT_TRUE(db.Exec("INSERT INTO elements (page_id, element_type, fingerprint) VALUES (" +
                        std::to_string(page) + ", 'button', '" + fp + "'), (" +
                        std::to_string(other) + ", 'button', '" + fp + "'), (" +
                        std::to_string(page) + ", 'x', NULL)"));
  }
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->RecordAction(ctx_, {.element_id = el, .action_type = "click"}));
  auto rows = Rows("SELECT id, explored, last_interaction FROM elements ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["explored"], "1");
  EXPECT_EQ(rows[0]["last_interaction"], "2026-01-02T03:04:06Z");
  EXPECT_EQ(rows[1]["explored"], "1");
  EXPECT_EQ(rows[2]["explored"], "0");
  EXPECT_EQ(rows[3]["explored"], "0");

  int64_t bare = std::stoll(rows[3]["id"]);
  ASSERT_TRUE(store_->RecordAction(ctx_, {.element_id = bare, .action_type = "click"}));
  EXPECT_EQ(Scalar("SELECT explored FROM elements WHERE id = " + std::to_string(bare)), "1");
  EXPECT_EQ(Scalar("SELECT explored FROM elements WHERE id = " + rows[2]["id"]), "0");
}

TEST_F(WritesTest, RecordActionReportsTheStepLimit) {
  store_->SetAppContext(MakeAppContext(R"({"max_steps_per_session": 3})"));
  std::vector<RecordActionResult> results;
  for (int i = 0; i < 4; ++i) {
    auto r = store_->RecordAction(ctx_, {.action_type = "click"});
    ASSERT_TRUE(r);
    results.push_back(*r);
  }
  EXPECT_FALSE(results[1].step_limit_reached);
  EXPECT_EQ(results[1].steps_taken, 2);
  EXPECT_TRUE(results[2].step_limit_reached);
  EXPECT_EQ(results[2].steps_taken, 3);
  EXPECT_EQ(results[2].max_steps, 3);
  EXPECT_TRUE(results[3].step_limit_reached);
  EXPECT_EQ(results[3].steps_taken, 4);
  EXPECT_EQ(Count("actions"), 4);

  // The limit counts this opening's actions only.
  ASSERT_TRUE(store_->Close());
  auto next = OpenStore(MakeAppContext(R"({"max_steps_per_session": 3})"));
  auto r = next->RecordAction(ctx_, {.action_type = "click"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->steps_taken, 1);
  EXPECT_FALSE(r->step_limit_reached);
}

TEST_F(WritesTest, UpdateElementState) {
  int64_t page = Page("https://h.test/");
  auto ids = store_->RegisterElements(ctx_, page, {{.element_type = "button", .label = "Go"}});
  ASSERT_TRUE(ids);
  int64_t el = ids->element_ids[0];

  auto bad = store_->UpdateElementState(ctx_, {.element_id = el, .state = "visible"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid_element_state: \"visible\", allowed: [enabled disabled hidden active]");
  auto missing = store_->UpdateElementState(ctx_, {.element_id = 42, .state = "hidden"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "element_not_found: 42");
  EXPECT_EQ(Count("element_state_history"), 0);

  auto explored = store_->UpdateElementState(ctx_, {.element_id = el, .explored = true});
  ASSERT_TRUE(explored);
  EXPECT_TRUE(explored->updated);
  EXPECT_EQ(explored->element_id, el);
  auto row = Rows("SELECT * FROM elements")[0];
  EXPECT_EQ(row["explored"], "1");
  EXPECT_EQ(row["previous_state"], "enabled");
  EXPECT_EQ(row["state"], "enabled");
  EXPECT_EQ(Count("element_state_history"), 0);

  auto all = store_->UpdateElementState(ctx_, {.element_id = el,
                                               .state = "hidden",
                                               .explored = false,
                                               .ai_purpose = "submits",
                                               .confidence = 0,
                                               .is_dynamic = true,
                                               .depends_on_data = "cart",
                                               .depends_on_elements = "[1]"});
  ASSERT_TRUE(all);
  row = Rows("SELECT * FROM elements")[0];
  EXPECT_EQ(row["state"], "hidden");
  EXPECT_EQ(row["previous_state"], "enabled");
  EXPECT_EQ(row["explored"], "0");
  EXPECT_EQ(row["ai_purpose"], "submits");
  EXPECT_EQ(row["confidence"], "0");
  EXPECT_EQ(row["is_dynamic"], "1");
  EXPECT_EQ(row["depends_on_data"], "cart");
  EXPECT_EQ(row["depends_on_elements"], "[1]");
  auto history = Rows("SELECT * FROM element_state_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["previous_state"], "enabled");
  EXPECT_EQ(history[0]["new_state"], "hidden");
  EXPECT_EQ(history[0]["page_id"], std::to_string(page));

  // An update that keeps the state clears the transition previous_state showed.
  ASSERT_TRUE(store_->UpdateElementState(ctx_, {.element_id = el, .state = "hidden"}));
  EXPECT_EQ(Scalar("SELECT previous_state FROM elements"), "hidden");
  EXPECT_EQ(Count("element_state_history"), 1);
}

}  // namespace
}  // namespace qv::knowledge
