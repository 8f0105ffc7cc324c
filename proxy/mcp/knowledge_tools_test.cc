/*
 * Exercises the tool server's knowledge tools: registering pages and elements, recording actions,
 * reporting bugs, the exploration queue and the read tools. The tests run against fakes for the
 * browser, clock, uploader, event sink and session-history reader. Each test opens a store through
 * the fixture and calls tools by name with JSON argument text. It then checks the reply text or
 * JSON, the events in the sink, the browser calls and the stored rows. AutoAdvance pushes the fake
 * clock past the settle waits that record_action makes after an interaction. Uploads are observed
 * after RunBackground, so tests compare state on both sides of that call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/mcp/answer_bound.h"
#include "proxy/testing/fakes/mcp_fixture.h"

namespace qv::mcp {
namespace {

using browser::ClickResult;
using browser::ElementBox;
using std::chrono::seconds;

// Moves the fake clock past every settle wait while it lives, counting them.
class AutoAdvance {
 public:
  // The start count is taken on the caller's thread, and then a worker thread polls the clock
  // every millisecond. The object must live across the call under test and be destroyed in that
  // scope: the destructor stops and joins the worker.
  explicit AutoAdvance(FakeClock& clock) : clock_(clock) {
    // Counted here, not on the thread: the call under test may begin its
    // first sleep before the thread runs, and that sleep must be moved too.
    const int start = clock_.SleepCalls();
    thread_ = std::thread([this, start] {
      // Each sleep is moved past once: a woken sleeper may still be counted
      // among the sleepers for a moment, so sleeps are told apart by count.
      int handled = start;
      // Runs until the destructor sets stop_. Each pass sleeps 1 ms of real time, so a new sleep
      // is noticed within about a millisecond.
      while (!stop_) {
        const int calls = clock_.SleepCalls();
        // Example: start is 0 and the first settle wait makes SleepCalls 1 with one sleeper, so
        // handled becomes 1 and the clock moves 300 ms. While that sleeper is still counted, calls
        // stays 1 and nothing more happens. The second wait makes calls 2 and gives the second
        // advance.
        if (calls > handled && clock_.Sleepers() > 0) {
          handled = calls;
          ++advanced_;  // before the sleeper can wake and the test read it
          clock_.Advance(std::chrono::milliseconds(300));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Setting stop_ before the join lets the loop see it on its next pass. The join then waits at
  // most one poll.
  ~AutoAdvance() {
    stop_ = true;
    thread_.join();
  }
  // This is the number of sleeps moved past since construction.
  // RecordActionCarriesTheLastInteraction expects 2, one per buffer read.
  int advanced() const { return advanced_; }

 private:
  // Held by reference, so the fixture's clock must outlive this object.
  FakeClock& clock_;
  // Atomic because the destructor writes it on the test thread while the worker reads it.
  std::atomic<bool> stop_{false};
  // Written by the worker and read by the test thread through advanced().
  std::atomic<int> advanced_{0};
  std::thread thread_;
};

// Adds helpers that call tools and pull ids out of the JSON replies. A helper returns 0 after a
// failed expectation, so later steps still run.
class KnowledgeToolsTest : public ToolServerTest {
 protected:
  void SetUp() override {
    ToolServerTest::SetUp();
    // The environment is process-wide. Clearing the bug-screenshot switch before and after each
    // test keeps a value set by ReportBugScreenshotBranches from reaching another test.
    unsetenv("QUORVALENT_REPORT_BUG_SCREENSHOT");
  }
  void TearDown() override {
    unsetenv("QUORVALENT_REPORT_BUG_SCREENSHOT");
    ToolServerTest::TearDown();
  }

  // The after-screenshot address the store holds for bug `id` ("<null>"
  // for none), read over a connection of its own.
  std::string BugScreenshot(int64_t id) {
    // A separate connection to the project database reads the bug row as stored. The path assumes
    // the fixture's project is named proj.
    auto db = sqlite::Db::Open(dir_ + "/projects/proj/scoutrix.db");
    EXPECT_TRUE(db) << db.error().message();
    // Returning "" on failure matches neither "<null>" nor a URL, so the caller's comparison fails
    // too.
    if (!db) return "";
    auto st = db->Prepare("SELECT screenshot_after_url FROM bugs WHERE id = " + std::to_string(id));
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return "";
    auto row = st->Step();
    // Step yields a result wrapping a bool, and the bool is true only when a row came back.
    EXPECT_TRUE(row && *row) << "no bug " << id;
    if (!row || !*row) return "";
    return st->IsNull(0) ? "<null>" : st->ColumnText(0);
  }
  int64_t RegisterPage(const std::string& url) {
    // The URL is pasted into the JSON text as is, so it must hold no quote or backslash.
    json::Value v = Call("scoutrix.register_page", "{\"url\":\"" + url + "\"}").JSON();
    const json::Value* id = v.Find("page_id");
    EXPECT_TRUE(id);
    return id ? id->as_int() : 0;
  }
  // The elements argument is a JSON string that itself holds a JSON array, hence the doubled
  // escaping. The label has the same no-quote precondition. The id returned is the first, and
  // only, element registered.
  int64_t RegisterButton(int64_t page, const std::string& label) {
    json::Value v =
        Call("scoutrix.register_elements",
             "{\"page_id\":" + std::to_string(page) +
                 ",\"elements\":\"[{\\\"element_type\\\":\\\"button\\\",\\\"label\\\":\\\"" +
                 label + "\\\"}]\"}")
            .JSON();
    const json::Value* ids = v.Find("element_ids");
    EXPECT_TRUE(ids && ids->is_array() && !ids->as_array().empty());
    return ids ? ids->as_array()[0].as_int() : 0;
  }
  // Records a click. Passing 0 means no element, because the tool treats a 0 argument as not given
  // (see ZeroArgumentsAreNotGiven).
  int64_t RecordAction(int64_t element) {
    json::Value v = Call("scoutrix.record_action", "{\"element_id\":" + std::to_string(element) +
                                                       ",\"action_type\":\"click\"}")
                        .JSON();
    const json::Value* id = v.Find("action_id");
    EXPECT_TRUE(id) << json::Encode(v);
    return id ? id->as_int() : 0;
  }
};

// The URL keeps its case, trailing slash, query and fragment in both the event and the identity. A
// confidence given as the text "80.7" does not make the call fail.
TEST_F(KnowledgeToolsTest, RegisterPagePublishesTheURLAsGiven) {
  OpenStore();
  Reply r =
      Call("scoutrix.register_page",
           R"({"url":"https://app.test/Items/?b=1#top","title":"Items","confidence":"80.7"})");
  EXPECT_EQ(r.text, R"({"is_new":true,"page_id":1})");
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"page"});
  EXPECT_EQ(sink_->Of<PageEvent>()[0].url, "https://app.test/Items/?b=1#top");
  EXPECT_EQ(sink_->Of<PageEvent>()[0].title, "Items");
  // Registering the same URL again answers is_new false with the same id, yet still publishes a
  // second page event. That event's title is empty because this call gave none.
  EXPECT_EQ(Call("scoutrix.register_page", R"({"url":"https://app.test/Items/?b=1#top"})").text,
            R"({"is_new":false,"page_id":1})");
  EXPECT_EQ(sink_->Of<PageEvent>()[1].title, "");

  // A missing url is a tool error, not an answer with an error field.
  Reply missing = Call("scoutrix.register_page", R"({"title":"x"})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "register_page: url is required");
}

// The elements argument is JSON text parsed by the tool. An unknown state value such as "weird"
// does not reject the element.
TEST_F(KnowledgeToolsTest, RegisterElementsReadsTheJSONText) {
  OpenStore();
  int64_t page = RegisterPage("https://app.test/");
  Reply r = Call("scoutrix.register_elements",
                 "{\"page_id\":" + std::to_string(page) +
                     R"(,"elements":"[{\"element_type\":\"button\",\"label\":\"Go\",)"
                     R"(\"confidence\":87.9,\"is_dynamic\":true,\"state\":\"weird\"}]"})");
  EXPECT_EQ(r.text, R"({"count":1,"element_ids":[1]})");
  json::Value info = Call("scoutrix.get_unexplored_elements", R"({"page_id":1})").JSON();
  // The given confidence 87.9 reads back containing "confidence":87, so only the integer part is
  // kept.
  EXPECT_NE(json::Encode(info).find("\"confidence\":87"), std::string::npos) << json::Encode(info);

  // An object where an array is expected is not a tool error. The reply is JSON whose error field
  // starts with the invalid-JSON prefix.
  Reply obj = Call("scoutrix.register_elements",
                   R"({"page_id":1,"elements":"{\"element_type\":\"button\"}"})");
  EXPECT_FALSE(obj.is_error);
  EXPECT_EQ(obj.JSON().Find("error")->as_string().rfind("elements: invalid JSON: ", 0), 0u)
      << obj.text;
  // Truncated JSON text gets the same answer-level error as a wrong shape.
  Reply bad = Call("scoutrix.register_elements", R"({"page_id":1,"elements":"[{"})");
  EXPECT_EQ(bad.JSON().Find("error")->as_string().rfind("elements: invalid JSON: ", 0), 0u);

  // Missing required arguments, unlike malformed elements text, are tool errors.
  EXPECT_EQ(Call("scoutrix.register_elements", R"({"elements":"[]"})").text,
            "register_elements: page_id is required");
  EXPECT_EQ(Call("scoutrix.register_elements", R"({"page_id":1})").text,
            "register_elements: elements is required");
}

// With no earlier interaction, record_action makes no browser calls and no settle wait. The clock
// stays at the test epoch and both snapshots are the text "[]".
TEST_F(KnowledgeToolsTest, RecordActionBeforeAnyInteraction) {
  OpenStore();
  Reply r = Call("scoutrix.record_action",
                 R"({"action_type":"click","expected_result":"opens","actual_result":"opened"})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({"action_id":1,"console_snapshot":"[]","network_snapshot":"[]"})");
  EXPECT_TRUE(browser_->Calls().empty());  // no settle wait, no buffer reads
  EXPECT_EQ(clock_.Now(), TestEpoch());
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"action"});
  ActionEvent ev = sink_->Of<ActionEvent>()[0];
  // Steps count from 1. Label and screenshot URLs are empty because no element or frame exists.
  EXPECT_EQ(ev.step, 1);
  EXPECT_EQ(ev.action_type, "click");
  EXPECT_EQ(ev.element_label, "");
  EXPECT_EQ(ev.expected, "opens");
  EXPECT_EQ(ev.actual, "opened");
  EXPECT_EQ(ev.screenshot_before_url, "");
  EXPECT_EQ(ev.screenshot_after_url, "");

  // element_id alone does not satisfy the call: action_type is checked and missing.
  EXPECT_EQ(Call("scoutrix.record_action", R"({"element_id":1})").text,
            "record_action: action_type is required");
}

// Two pages and a button on the first are set up. A pushed click result is then consumed by
// chrome.click, so the server holds that click as its last interaction, with generation 4.
TEST_F(KnowledgeToolsTest, RecordActionCarriesTheLastInteraction) {
  OpenStore();
  int64_t before = RegisterPage("https://app.test/a");
  int64_t after = RegisterPage("https://app.test/b");
  int64_t element = RegisterButton(before, "Next");
  ClickResult res;
  res.clicked = true;
  res.box = ElementBox{1.5, 2, 30, 40};
  // Fractional click points come back truncated: 16.9 and 22.2 are stored and answered as 16 and
  // 22.
  res.click_x = 16.9;
  res.click_y = 22.2;
  res.viewport_width = 1280;
  res.viewport_height = 720;
  res.url_before = "https://app.test/a";
  res.url_after = "https://app.test/b";
  res.generation = 4;
  browser_->PushClick(res);
  ASSERT_FALSE(Call("chrome.click", R"({"selector":"#next"})").is_error);

  browser::ConsoleMessagesResult console;
  // Only the second message, new and of generation 4, survives into the console snapshot. The
  // first, not new and of generation 3, does not.
  console.messages.push_back({"error", "old", "t1", 1, false, 3});
  console.messages.push_back({"error", "boom", "t2", 2, true, 4});
  browser_->PushConsoleMessages(console);
  browser::NetworkRequestsResult network;
  // This request, seq 7 and generation 4, is the only one kept in the network snapshot. The GET
  // below, generation 2, is dropped.
  network.requests.push_back({.method = "POST",
                              .url = "https://app.test/api",
                              .status = 500,
                              .resource_type = "fetch",
                              .seq = 7,
                              .generation = 4});
  network.requests.push_back(
      {.method = "GET", .url = "https://app.test/x", .seq = 6, .generation = 2});
  browser_->PushNetworkRequests(network);
  // Clearing here leaves only record_action's buffer reads for the Methods and Calls checks below.
  browser_->ClearCalls();

  Reply r;
  {
    // The block ends the helper's thread before the reply is inspected. A second helper is made
    // later for the next call.
    AutoAdvance adv(clock_);
    r = Call("scoutrix.record_action",
             "{\"element_id\":" + std::to_string(element) + ",\"action_type\":\"click\"}");
    EXPECT_EQ(adv.advanced(), 2);  // one settle wait per buffer
  }
  ASSERT_FALSE(r.is_error) << r.text;
  json::Value v = r.JSON();
  EXPECT_EQ(v.Find("click_x")->as_int(), 16);
  EXPECT_EQ(v.Find("click_y")->as_int(), 22);
  EXPECT_EQ(v.Find("element_bbox")->as_string(), R"({"x":1.5,"y":2,"width":30,"height":40})");
  EXPECT_EQ(v.Find("viewport_width")->as_int(), 1280);
  EXPECT_EQ(v.Find("page_before_url")->as_string(), "https://app.test/a");
  EXPECT_EQ(v.Find("page_after_url")->as_string(), "https://app.test/b");
  EXPECT_EQ(v.Find("console_snapshot")->as_string(),
            R"([{"level":"error","text":"boom","timestamp":"t2","seq":2,"is_new":true,)"
            R"("generation":4}])");
  auto net = json::Parse(v.Find("network_snapshot")->as_string());
  ASSERT_TRUE(net);
  ASSERT_EQ(net->as_array().size(), 1u);
  EXPECT_EQ(net->as_array()[0].Find("seq")->as_int(), 7);
  EXPECT_EQ(browser_->Methods(),
            (std::vector<std::string>{"console_messages", "network_requests"}));
  // The console buffer is read without clearing it, and the network read passes a limit of 0.
  EXPECT_EQ(browser_->Calls()[0].args["clear_after_read"], json::Value(false));
  EXPECT_EQ(browser_->Calls()[1].args["limit"], json::Value(0));

  // The page ids were resolved from the observed URLs.
  auto history = store_->GetActionHistory(Context::Background(), 0, 0, 1);
  ASSERT_TRUE(history);
  const json::Value& row = (*history)["actions"].as_array()[0];
  EXPECT_EQ(row.Find("page_before_id")->as_int(), before);
  EXPECT_EQ(row.Find("page_after_id")->as_int(), after);
  EXPECT_EQ(row.Find("click_x")->as_int(), 16);

  // Ids the agent gives win over the observed ones.
  AutoAdvance adv(clock_);
  Call("scoutrix.record_action",
       "{\"action_type\":\"click\",\"page_before_id\":" + std::to_string(after) + "}");
  history = store_->GetActionHistory(Context::Background(), 0, 0, 1);
  EXPECT_EQ((*history)["actions"].as_array()[0].Find("page_before_id")->as_int(), after);
}

// A live frame counts as evidence only when uploaded after the interaction
// started and at most 30 seconds later.
TEST_F(KnowledgeToolsTest, LiveFrameEvidenceWindow) {
  // One round per upload time relative to the click that starts the interaction.
  struct Case {
    const char* name;
    int upload_offset_s;  // from the interaction's start; negative: before it
    bool attached;
  };
  // The window's edges: 30 s is inside, 31 s is outside, and an upload at the click's own instant
  // does not count.
  const Case cases[] = {{"ten seconds after", 10, true},
                        {"exactly thirty seconds after", 30, true},
                        {"thirty-one seconds after", 31, false},
                        {"before the interaction", -5, false},
                        {"at the same instant", 0, false}};
  for (const Case& c : cases) {
    OpenStore();
    // Build after OpenStore gives a new server, and Clear leaves only this round's events, so
    // exactly one action event is expected.
    Build();  // a fresh server: empty holders
    sink_->Clear();
    // Negative offset: the frame is taken and uploaded 5 s of clock time before the click happens.
    if (c.upload_offset_s < 0) {
      Call("chrome.take_screenshot");
      clock_.Advance(seconds(-c.upload_offset_s));
      RunBackground();  // uploaded before the interaction
      Call("chrome.click", R"({"selector":"#a"})");
    } else {
      // Otherwise the click comes first, so the upload lands exactly the offset after it.
      Call("chrome.click", R"({"selector":"#a"})");
      Call("chrome.take_screenshot");
      clock_.Advance(seconds(c.upload_offset_s));
      RunBackground();
    }
    Call("scoutrix.record_action", R"({"action_type":"click"})");
    auto actions = sink_->Of<ActionEvent>();
    ASSERT_EQ(actions.size(), 1u) << c.name;
    EXPECT_EQ(!actions[0].screenshot_after_url.empty(), c.attached) << c.name;
    if (c.attached) {
      // The fake uploader's URLs are numbered by upload count, so the expected URL is that of the
      // latest upload.
      EXPECT_EQ(actions[0].screenshot_after_url,
                "https://shots.test/" + std::to_string(uploader_->Uploads().size()) + ".png")
          << c.name;
    }
    (void)store_->Close();
    store_.reset();
  }
}

// The first frame uploads 2 s after the click and becomes the action's frame. The second upload is
// made to fail with a 503, and the action still carries the first URL.
TEST_F(KnowledgeToolsTest, FailedUploadKeepsThePreviousFrame) {
  OpenStore();
  Call("chrome.click", R"({"selector":"#a"})");
  clock_.Advance(seconds(2));
  Call("chrome.take_screenshot");
  RunBackground();  // https://shots.test/1.png
  uploader_->PushResult(Err("upload: 503"));
  clock_.Advance(seconds(2));
  Call("chrome.take_screenshot");
  RunBackground();
  Call("scoutrix.record_action", R"({"action_type":"click"})");
  EXPECT_EQ(sink_->Of<ActionEvent>()[0].screenshot_after_url, "https://shots.test/1.png");
}

TEST_F(KnowledgeToolsTest, StepLimitIsReported) {
  // A step limit of 2 is set in the app config. The first action, at 1 step, carries no
  // step_limit_reached key.
  OpenStore(R"({"target_url":"https://app.test","max_steps_per_session":2})");
  EXPECT_EQ(Call("scoutrix.record_action", R"({"action_type":"click"})")
                .JSON()
                .Find("step_limit_reached"),
            nullptr);
  // The second action reaches the limit. Its answer adds the flag, the counts and the wrap-up
  // message.
  json::Value v = Call("scoutrix.record_action", R"({"action_type":"click"})").JSON();
  EXPECT_EQ(v.Find("step_limit_reached")->as_bool(), true);
  EXPECT_EQ(v.Find("steps_taken")->as_int(), 2);
  EXPECT_EQ(v.Find("max_steps_per_session")->as_int(), 2);
  EXPECT_EQ(v.Find("message")->as_string(),
            "This session's configured step limit (max_steps_per_session) has been reached. Wrap "
            "up now: finish reporting any in-progress findings, then stop taking further actions "
            "so the session ends cleanly.");
}

// Actions are numbered from 1 in recording order. An action with an element carries its registered
// label, and one without has an empty label.
TEST_F(KnowledgeToolsTest, ActionsAreNumberedAndNewBugsCountedOnce) {
  OpenStore();
  int64_t page = RegisterPage("https://app.test/");
  int64_t plain = RecordAction(RegisterButton(page, "Save draft"));
  Reply flagged_reply =
      Call("scoutrix.record_action", R"({"action_type":"submit","bug_detected":true})");
  ASSERT_FALSE(flagged_reply.is_error) << flagged_reply.text;
  int64_t flagged = flagged_reply.JSON().Find("action_id")->as_int();

  std::vector<ActionEvent> actions = sink_->Of<ActionEvent>();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].step, 1);
  EXPECT_EQ(actions[0].element_label, "Save draft");
  EXPECT_EQ(actions[1].step, 2);
  EXPECT_EQ(actions[1].element_label, "");

  // The description is pasted into the JSON text, so it must hold no quote or backslash.
  auto report = [&](int64_t action, const std::string& description) {
    Reply r = Call("scoutrix.report_bug", "{\"action_id\":" + std::to_string(action) +
                                              R"(,"bug_type":"semantic","severity":"minor",)"
                                              R"("description":")" +
                                              description + "\"}");
    EXPECT_FALSE(r.is_error) << r.text;
  };
  // Each new bug that counts toward the session emits one bug_reported event, so the event count
  // is the bugs-found count.
  auto bugs = [&] {
    std::vector<std::string> kinds = sink_->Kinds();
    return std::count(kinds.begin(), kinds.end(), "bug_reported");
  };
  // A new bug on an action recorded without the flag counts; the same
  // defect filed again, and a bug on an action that flagged one already,
  // do not.
  report(plain, "Draft totals ignore the discount code entirely");
  EXPECT_EQ(bugs(), 1);
  report(plain, "Draft totals ignore the discount code entirely");
  EXPECT_EQ(bugs(), 1);
  report(flagged, "Submitting twice creates two identical orders");
  EXPECT_EQ(bugs(), 1);
}

// After an action whose request the session's policy refused, or whose
// dialog was dismissed, a bug report is warned with what happened; one that
// describes that very refusal or dialog is not filed.
TEST_F(KnowledgeToolsTest, BugAfterARefusalOrDismissedDialogIsWarnedOrNotFiled) {
  OpenStore();
  // A refused request: method, full URL with query, and two more strings, the last of which the
  // warning quotes as the sensitive area.
  const browser::RefusedRequest deploy{"POST", "https://app.test/flows/deploy?v=2", "guardrail",
                                       "/flows/**"};
  // A dialog of kind confirm with its message. The third field is false here.
  const browser::DismissedDialog confirm{"confirm", "Delete this tiddler?", false};
  struct Case {
    const char* name;
    browser::ActionEffects effects;
    std::string description;
    bool filed;
    std::string warning_part;  // "" when no warning is wanted
  };
  // A description naming the refused path without its query, the full refused URL, or the dialog's
  // message leads to no filing. Unrelated descriptions are filed but still warned.
  const Case cases[] = {
      {"nothing caused", {}, "Totals ignore the discount", true, ""},
      {"refusal, other bug",
       {{deploy}, {}},
       "Deploy fails: no response from server",
       true,
       "(chrome.click) had this happen: POST https://app.test/flows/deploy?v=2 was refused by "
       "this session's policy (it matched the sensitive area \"/flows/**\"), not a defect of the "
       "app"},
      {"about the refused path",
       {{deploy}, {}},
       "POST /flows/deploy never answers",
       false,
       "so it was not filed"},
      {"about the refused URL",
       {{deploy}, {}},
       "https://app.test/flows/deploy?v=2 hangs",
       false,
       "so it was not filed"},
      {"dialog, other bug",
       {{}, {confirm}},
       "Delete button does nothing",
       true,
       "A confirm dialog \"Delete this tiddler?\" was dismissed automatically"},
      {"about the dialog",
       {{}, {confirm}},
       "Delete this tiddler? never deletes",
       false,
       "so it was not filed"},
  };
  // bugs counts filed reports. refused_bug keeps the id of the one filed on the refused action.
  int64_t bugs = 0, refused_bug = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser::ClickResult click;
    click.clicked = true;
    click.effects = c.effects;
    browser_->PushClick(click);
    ASSERT_FALSE(Call("chrome.click", R"({"selector":"#b"})").is_error);
    const int64_t action = RecordAction(0);
    Reply r = Call("scoutrix.report_bug", "{\"action_id\":" + std::to_string(action) +
                                              R"(,"bug_type":"semantic","severity":"minor",)"
                                              R"("description":)" +
                                              json::Encode(json::Value(c.description)) + "}");
    ASSERT_FALSE(r.is_error) << r.text;
    json::Value v = r.JSON();
    // bug_id and bug_filed are exclusive: a filed bug has an id, and an unfiled one carries
    // bug_filed instead.
    EXPECT_EQ(v.Find("bug_id") != nullptr, c.filed) << r.text;
    if (c.filed) ++bugs;
    EXPECT_EQ(v.Find("bug_filed") == nullptr, c.filed) << r.text;
    // A bug filed on the action whose request was refused is marked so.
    const bool on_refusal = c.filed && !c.effects.refused_requests.empty();
    EXPECT_EQ(v.Find("on_refused_action") != nullptr, on_refusal) << r.text;
    if (on_refusal) refused_bug = v.Find("bug_id")->as_int();
    const json::Value* warning = v.Find("warning");
    if (c.warning_part.empty()) {
      EXPECT_EQ(warning, nullptr) << r.text;
    } else {
      ASSERT_NE(warning, nullptr) << r.text;
      EXPECT_NE(warning->as_string().find(c.warning_part), std::string::npos) << r.text;
    }
  }
  // Three cases file a bug: nothing caused, refusal with another bug, and dialog with another bug.
  // get_known_bugs lists exactly those.
  auto known = Call("scoutrix.get_known_bugs").JSON();
  EXPECT_EQ(known.Find("bugs")->as_array().size(), static_cast<size_t>(bugs))
      << json::Encode(known);
  ASSERT_NE(refused_bug, 0);
  // on_refused_action is present on each listed bug and true only for the one filed after the
  // refusal.
  for (const json::Value& bug : known.Find("bugs")->as_array()) {
    EXPECT_EQ(bug.Find("on_refused_action")->as_bool(), bug.Find("id")->as_int() == refused_bug)
        << json::Encode(bug);
  }
  // The session's bugs-found count leaves out the bug on the refused action.
  std::vector<std::string> kinds = sink_->Kinds();
  // Three bugs were filed but the one on the refused action is left out, so 2 events are expected.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "bug_reported"), bugs - 1);
}

// Every recorded action is a step of the session, whether or not a session
// history adds its own counts.
TEST_F(KnowledgeToolsTest, SessionInfoCountsRecordedActionsWithoutHistory) {
  OpenStore();
  // Three actions, each with a distinct bug, and no session history set on the stats fake.
  for (int i = 0; i < 3; ++i) {
    const int64_t action = RecordAction(0);
    ASSERT_FALSE(Call("scoutrix.report_bug",
                      "{\"action_id\":" + std::to_string(action) +
                          R"(,"bug_type":"semantic","severity":"minor","description":"bug )" +
                          std::to_string(i) + "\"}")
                     .is_error);
  }
  // The count comes out as 3 both for the live session and for the session named by id 1.
  EXPECT_EQ(Call("scoutrix.get_session_info").JSON().Find("steps_taken")->as_int(), 3);
  EXPECT_EQ(
      Call("scoutrix.get_session_info", R"({"session_id":1})").JSON().Find("steps_taken")->as_int(),
      3);
}

TEST_F(KnowledgeToolsTest, ReportBugRequiredArgumentsInOrder) {
  OpenStore();
  struct Case {
    const char* args;
    const char* want;
  };
  // Each case leaves out at least one required argument. The second lacks both bug_type and
  // description yet names bug_type, so bug_type is checked first.
  const Case cases[] = {
      {R"({"bug_type":"visual","severity":"minor","description":"d"})",
       "report_bug: action_id is required"},
      {R"({"action_id":1,"severity":"minor"})", "report_bug: bug_type is required"},
      {R"({"action_id":1,"bug_type":"visual","description":"d"})",
       "report_bug: severity is required"},
      {R"({"action_id":1,"bug_type":"visual","severity":"minor"})",
       "report_bug: description is required"},
  };
  for (const Case& c : cases) {
    Reply r = Call("scoutrix.report_bug", c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.want) << c.args;
  }
}

// The action has no after-screenshot, so report_bug captures one itself and answers before
// uploading it.
TEST_F(KnowledgeToolsTest, ReportBugTakesAFreshScreenshotWhenTheActionHasNone) {
  OpenStore();
  int64_t action = RecordAction(0);
  browser_->PushScreenshot(std::string("BUGPNG"));
  Reply r = Call("scoutrix.report_bug", "{\"action_id\":" + std::to_string(action) +
                                            R"(,"bug_type":"visual","severity":"minor",)"
                                            R"("description":"The logo overlaps the menu"})");
  ASSERT_FALSE(r.is_error) << r.text;
  json::Value v = r.JSON();
  EXPECT_EQ(browser_->Methods(), std::vector<std::string>{"screenshot"});
  // The capture covers the viewport, not the full page.
  EXPECT_EQ(browser_->Calls()[0].args["full_page"], json::Value(false));
  // The bug is stored and answered before the upload: a slow upload side
  // holds neither the call nor the session.
  EXPECT_TRUE(uploader_->Uploads().empty());
  EXPECT_EQ(v.Find("screenshot_after_url")->as_string(), "");
  // Before RunBackground the stored bug's screenshot column is still null.
  ASSERT_EQ(BugScreenshot(v.Find("bug_id")->as_int()), "<null>");
  RunBackground();
  ASSERT_EQ(uploader_->Uploads().size(), 1u);
  EXPECT_EQ(uploader_->Uploads()[0].upload_context, "bug");
  EXPECT_EQ(uploader_->Uploads()[0].bytes, "BUGPNG");
  // After the upload its URL is written onto the stored bug, while the answer already given keeps
  // an empty URL.
  EXPECT_EQ(BugScreenshot(v.Find("bug_id")->as_int()), "https://shots.test/1.png");
  EXPECT_EQ(v.Find("screenshot_before_url")->as_string(), "");
  EXPECT_TRUE(v.Find("bug_id"));
  EXPECT_TRUE(v.Find("fingerprint"));
  EXPECT_EQ(v.Find("duplicate_of"), nullptr);
  EXPECT_EQ(v.Find("note"), nullptr);

  // The same defect again is recorded as another occurrence.
  int64_t action2 = RecordAction(0);
  json::Value dup =
      Call("scoutrix.report_bug", "{\"action_id\":" + std::to_string(action2) +
                                      R"(,"bug_type":"visual","severity":"minor",)"
                                      R"("description":"The logo overlaps the menu"})")
          .JSON();
  int64_t first = v.Find("bug_id")->as_int();
  ASSERT_TRUE(dup.Find("duplicate_of")) << json::Encode(dup);
  EXPECT_EQ(dup.Find("duplicate_of")->as_int(), first);
  EXPECT_EQ(dup.Find("occurrence")->as_int(), 2);
  // Builds the expected note text. Only the phrase saying when the bug was first filed and the
  // occurrence number vary.
  auto note = [&](std::string_view when, int occurrence) {
    return "You already filed this defect as bug #" + std::to_string(first) + " " +
           std::string(when) + " \xE2\x80\x94 recorded as occurrence #" +
           std::to_string(occurrence) +
           ". This re-file adds nothing to your bugs-found count: it is not a new defect. Spend "
           "your remaining turns on elements and pages you have not explored yet, not on "
           "re-confirming this one.";
  };
  EXPECT_EQ(dup.Find("note")->as_string(), note("earlier in this session", 2));

  // The next session of the project is told the bug is older than itself.
  ASSERT_TRUE(store_->Close());
  OpenStore();
  Build();
  int64_t action3 = RecordAction(0);
  json::Value later =
      Call("scoutrix.report_bug", "{\"action_id\":" + std::to_string(action3) +
                                      R"(,"bug_type":"visual","severity":"minor",)"
                                      R"("description":"The logo overlaps the menu"})")
          .JSON();
  ASSERT_TRUE(later.Find("note")) << json::Encode(later);
  EXPECT_EQ(later.Find("note")->as_string(), note("in an earlier session", 3));
}

TEST_F(KnowledgeToolsTest, ReportBugScreenshotBranches) {
  // One round per path through report_bug's screenshot handling: whether a capture runs, whether
  // it is uploaded, and what URL the bug keeps.
  struct Case {
    const char* name;
    bool with_frame;  // the action already has an after-screenshot
    const char* env;  // QUORVALENT_REPORT_BUG_SCREENSHOT, or null
    bool with_uploader;
    std::string session;
    std::optional<Result<std::string>> capture;  // the browser's answer, default "PNG"
    std::optional<Result<std::string>> upload;   // the uploader's answer, default a URL
    size_t want_captures;
    size_t want_uploads;
    std::string want_url;
  };
  const std::string kURL = "https://shots.test/1.png";
  // " OFF " with spaces and "0" switch capture off, while other text such as "yes" leaves it on. A
  // failed or empty capture uploads nothing, and a failed upload leaves the column null. With no
  // uploader or no session id, nothing is captured at all.
  const Case cases[] = {
      {"action has a screenshot", true, nullptr, true, "sess-1", {}, {}, 0, 0, kURL},
      {"capture switched off", false, " OFF ", true, "sess-1", {}, {}, 0, 0, ""},
      {"capture switched off by 0", false, "0", true, "sess-1", {}, {}, 0, 0, ""},
      {"capture on by other text", false, "yes", true, "sess-1", {}, {}, 1, 1, kURL},
      {"capture fails", false, nullptr, true, "sess-1", Err("veskarn: no page"), {}, 1, 0, ""},
      {"empty capture", false, nullptr, true, "sess-1", std::string(), {}, 1, 0, ""},
      {"upload fails", false, nullptr, true, "sess-1", {}, Err("upload: 500"), 1, 1, ""},
      {"no uploader", false, nullptr, false, "sess-1", {}, {}, 0, 0, ""},
      {"no session id", false, nullptr, true, "", {}, {}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("QUORVALENT_REPORT_BUG_SCREENSHOT", c.env, 1);
    } else {
      unsetenv("QUORVALENT_REPORT_BUG_SCREENSHOT");
    }
    OpenStore();
    // A fresh uploader per round. The local copy lets the test read uploads even when the server
    // is built with no uploader.
    uploader_ = std::make_shared<fakes::FakeUploader>();
    auto uploader = uploader_;
    if (!c.with_uploader) uploader_ = nullptr;
    session_id_ = c.session;
    Build();
    if (c.with_frame) {
      // A live frame uploaded right after the interaction becomes the
      // action's after-screenshot.
      Call("chrome.click", R"({"selector":"#a"})");
      Call("chrome.take_screenshot");
      clock_.Advance(seconds(1));
      RunBackground();
    }
    int64_t action = RecordAction(0);
    // Clearing the calls drops the frame case's screenshot, so only report_bug's own capture is
    // counted.
    browser_->ClearCalls();
    // In the frame case one upload already happened, so only the difference is compared.
    size_t uploads_before = uploader->Uploads().size();
    if (c.capture) browser_->PushScreenshot(*c.capture);
    if (c.upload) uploader->PushResult(*c.upload);
    json::Value v = Call("scoutrix.report_bug", "{\"action_id\":" + std::to_string(action) +
                                                    R"(,"bug_type":"semantic","severity":"major",)"
                                                    R"("description":"wrong total"})")
                        .JSON();
    ASSERT_TRUE(v.Find("bug_id")) << c.name << ": " << json::Encode(v);
    EXPECT_EQ(browser_->Calls().size(), c.want_captures) << c.name;
    // A captured screenshot is uploaded after the answer, and its address
    // lands on the stored bug.
    const bool later = c.want_captures > 0;
    EXPECT_EQ(v.Find("screenshot_after_url")->as_string(), later ? "" : c.want_url) << c.name;
    RunBackground();
    EXPECT_EQ(uploader->Uploads().size() - uploads_before, c.want_uploads) << c.name;
    if (c.want_uploads > 0) {
      EXPECT_EQ(uploader->Uploads().back().upload_context, "bug");
    }
    EXPECT_EQ(BugScreenshot(v.Find("bug_id")->as_int()), c.want_url.empty() ? "<null>" : c.want_url)
        << c.name;
    (void)store_->Close();
    store_.reset();
    // Removing the project files makes the next round's store empty, so its first action and bug
    // ids start over.
    std::filesystem::remove_all(dir_ + "/projects");
  }
}

// A bug type the store rejects is answered as JSON with an error field, not as a tool error.
TEST_F(KnowledgeToolsTest, StoreRejectionsAreResultsNotErrors) {
  OpenStore();
  int64_t action = RecordAction(0);
  Reply r = Call("scoutrix.report_bug",
                 "{\"action_id\":" + std::to_string(action) +
                     R"(,"bug_type":"typo","severity":"minor","description":"d"})");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.JSON().Find("error")->as_string().rfind("invalid_bug_type: \"typo\"", 0), 0u)
      << r.text;
}

TEST_F(KnowledgeToolsTest, QueueAndReads) {
  // The app config is given so that get_app_context has fields to answer.
  OpenStore(R"({"target_url":"https://app.test","goal_hint":"x"})");
  int64_t page = RegisterPage("https://app.test/");
  EXPECT_EQ(Call("scoutrix.queue_exploration", R"({"page_id":1})").text,
            "queue_exploration: reason is required");
  EXPECT_EQ(Call("scoutrix.queue_exploration", R"({"reason":"r"})").text,
            "queue_exploration: page_id is required");
  Reply q = Call("scoutrix.queue_exploration",
                 "{\"page_id\":" + std::to_string(page) + ",\"reason\":\"settings tab\"}");
  EXPECT_EQ(q.text, R"({"queue_id":1})");
  // Without queue_id, completion is a tool error.
  EXPECT_EQ(Call("scoutrix.complete_queue_item", R"({"note":"done"})").text,
            "complete_queue_item: queue_id is required");
  EXPECT_EQ(Call("scoutrix.complete_queue_item", R"({"queue_id":1,"note":"done"})").text,
            R"({"completed":true,"queue_id":1})");
  // The completed item is listed only when include_completed is true. The default listing counts
  // 0.
  json::Value queue =
      Call("scoutrix.get_exploration_queue", R"({"include_completed":true})").JSON();
  EXPECT_EQ(queue.Find("count")->as_int(), 1);
  EXPECT_EQ(Call("scoutrix.get_exploration_queue").JSON().Find("count")->as_int(), 0);

  // get_unexplored_elements requires a page_id.
  EXPECT_EQ(Call("scoutrix.get_unexplored_elements").text,
            "get_unexplored_elements: page_id is required");
  EXPECT_TRUE(Call("scoutrix.get_page_info", R"({"page_url":"https://app.test/"})")
                  .JSON()
                  .Find("element_count"));
  EXPECT_TRUE(Call("scoutrix.get_known_bugs").JSON().Find("bugs"));
  EXPECT_TRUE(Call("scoutrix.get_visibility_changes").JSON().Find("changes"));
  EXPECT_EQ(Call("scoutrix.get_app_context").text,
            R"({"goal_hint":"x","target_url":"https://app.test"})");
}

// No knowledge answer passes the answers' bound: a page of bugs shrinks
// until it fits (and says where to read on), a text too long for any page is
// cut, and any other answer that large is refused.
TEST_F(KnowledgeToolsTest, AnswersStayWithinTheBound) {
  // The app context's notes alone are kBound bytes long, so get_app_context can never fit and must
  // be refused.
  constexpr size_t kBound = kMaxAnswerTextBytes;
  const std::string big(30 * 1024, 'x');
  std::string app =
      R"({"target_url":"https://app.test","notes":")" + std::string(kBound, 'n') + R"("})";
  OpenStore(app);
  // Sixty bugs, each carrying 30 KiB of reproduction steps, total about 1.8 MB. Listing them all
  // takes many pages under the bound.
  for (int i = 0; i < 60; ++i) {
    // Sixty defects, each a word of its own (a number after a noun is only
    // an id: "defect 1" and "defect 2" would be one defect).
    std::string word = {'w', static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)};
    auto r = store_->ReportBug(Context::Background(),
                               {.action_id = RecordAction(0),
                                .bug_type = "visual",
                                .severity = "minor",
                                .description = "The " + word + word + " panel is broken",
                                .reproduction_steps = big});
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->is_duplicate) << word;
  }
  // A 61st bug has a description twice the bound. It cannot fit on any page, so it must be cut.
  ASSERT_TRUE(
      store_->ReportBug(Context::Background(), {.action_id = RecordAction(0),
                                                .bug_type = "semantic",
                                                .severity = "minor",
                                                .description = std::string(2 * kBound, 'd')}));

  std::vector<int64_t> seen;
  int64_t offset = 0;
  bool cut_seen = false;
  // The guard ends the walk after 100 pages, so a next_offset that never stops fails the test
  // instead of hanging it.
  for (int guard = 0; guard < 100; ++guard) {
    Reply r =
        Call("scoutrix.get_known_bugs", R"({"limit":200,"offset":)" + std::to_string(offset) + "}");
    ASSERT_FALSE(r.is_error) << r.text.substr(0, 200);
    // Every page stays within the bound, even though each request asks for up to 200 rows.
    EXPECT_LE(r.text.size(), kBound);
    json::Value v = r.JSON();
    const json::Array& bugs = v.Find("bugs")->as_array();
    EXPECT_EQ(v.Find("count")->as_int(), static_cast<int64_t>(bugs.size()));
    // total counts all 61 bugs on every page, while count counts only this page's rows.
    EXPECT_EQ(v.Find("total")->as_int(), 61);
    for (const json::Value& b : bugs) {
      seen.push_back(b.Find("id")->as_int());
      if (const json::Value* cut = b.Find("truncated_fields")) {
        cut_seen = true;
        // Only the description is cut, and what remains is under 70 KiB.
        EXPECT_EQ(json::Encode(*cut), R"(["description"])");
        EXPECT_LT(b.Find("description")->as_string().size(), size_t{70 * 1024});
      }
    }
    if (!v.Find("next_offset")) break;
    // A page that was shrunk continues right after its last row.
    EXPECT_EQ(v.Find("next_offset")->as_int(), offset + static_cast<int64_t>(bugs.size()));
    offset = v.Find("next_offset")->as_int();
  }
  // Following next_offset visits each bug once: 61 ids in all.
  EXPECT_EQ(seen.size(), 61u);
  EXPECT_TRUE(cut_seen);

  Reply ctx = Call("scoutrix.get_app_context");
  EXPECT_TRUE(ctx.is_error);
  EXPECT_EQ(ctx.text.rfind("knowledge answer too large to show: ", 0), 0u) << ctx.text;
  // The refusal text names the limit in bytes.
  EXPECT_NE(ctx.text.find("the limit is 524288 bytes"), std::string::npos) << ctx.text;
}

// An agent's 0 is no value: the action gets no element and no pages (a page
// 0 would fail on the page foreign key), the queue item the default priority.
TEST_F(KnowledgeToolsTest, ZeroArgumentsAreNotGiven) {
  OpenStore();
  int64_t page = RegisterPage("https://app.test/a");
  // Every optional id is given as 0.
  Reply r = Call("scoutrix.record_action",
                 R"({"action_type":"click","element_id":0,"page_before_id":0,"page_after_id":0})");
  ASSERT_NE(r.JSON().Find("action_id"), nullptr) << r.text;
  auto history = store_->GetActionHistory(Context::Background(), 0, 0, 1);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ((*history)["actions"].as_array().size(), 1u);
  const json::Value& row = (*history)["actions"].as_array()[0];
  // The click columns are null too, since no interaction came before this action.
  for (const char* col : {"element_id", "page_before_id", "page_after_id", "click_x", "click_y",
                          "viewport_width", "viewport_height"}) {
    ASSERT_NE(row.Find(col), nullptr) << col;
    EXPECT_TRUE(row.Find(col)->is_null()) << col;
  }

  const std::string queued =
      "{\"page_id\":" + std::to_string(page) + ",\"reason\":\"r\",\"element_id\":0,\"priority\":0}";
  ASSERT_EQ(Call("scoutrix.queue_exploration", queued).text, R"({"queue_id":1})");
  json::Value queue = Call("scoutrix.get_exploration_queue").JSON();
  ASSERT_EQ(queue.Find("count")->as_int(), 1);
  const json::Value& item = queue.Find("items")->as_array()[0];
  // A priority of 0 is replaced by the default, 5, and element_id 0 is stored as null.
  EXPECT_EQ(item.Find("priority")->as_int(), 5);
  ASSERT_NE(item.Find("element_id"), nullptr);
  EXPECT_TRUE(item.Find("element_id")->is_null());
}

// The stats fake holds a history for sess-1. With no session id given, the live session's answer
// takes the history's steps and adds its interaction counts.
TEST_F(KnowledgeToolsTest, SessionInfoAddsHistoryCountsForTheLiveSession) {
  OpenStore();
  sessionhistory::Session h;
  h.id = "sess-1";
  h.step_count = 7;
  h.interaction_failures = 2;
  h.interactions_observed = 9;
  stats_->Set(h);
  json::Value live = Call("scoutrix.get_session_info").JSON();
  EXPECT_EQ(live.Find("token_estimate"), nullptr);
  // The history's 7 steps win over the store's 0, since no action was recorded here.
  EXPECT_EQ(live.Find("steps_taken")->as_int(), 7);
  EXPECT_EQ(live.Find("interaction_failures")->as_int(), 2);
  EXPECT_EQ(live.Find("interactions_observed")->as_int(), 9);
  EXPECT_EQ(live.Find("status")->as_string(), "active");
  EXPECT_EQ(stats_->Queries(), std::vector<std::string>{"sess-1"});

  // Setting an end time turns the status to completed and adds ended_at as UTC timestamp text.
  h.ended_at = TestEpoch() + std::chrono::milliseconds(1500);
  stats_->Set(h);
  json::Value ended = Call("scoutrix.get_session_info").JSON();
  EXPECT_EQ(ended.Find("status")->as_string(), "completed");
  EXPECT_EQ(ended.Find("ended_at")->as_string(), "2026-01-02T03:04:06Z");

  // A given session id shows the knowledge row alone.
  json::Value given = Call("scoutrix.get_session_info", R"({"session_id":1})").JSON();
  EXPECT_EQ(given.Find("token_estimate"), nullptr);
  EXPECT_EQ(given.Find("interactions_observed"), nullptr);
  EXPECT_EQ(stats_->Queries().size(), 2u);

  // A failing reader leaves the store's map.
  stats_->SetError("history: closed");
  json::Value failed = Call("scoutrix.get_session_info").JSON();
  EXPECT_EQ(failed.Find("interactions_observed"), nullptr);
  EXPECT_EQ(failed.Find("error"), nullptr);
}

}  // namespace
}  // namespace qv::mcp
