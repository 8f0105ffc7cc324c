// The connection against a scripted fake driver (proxy/testing/fake_driver/fake_driver.cc).
#include "proxy/lib/playwright/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proxy/base/env.h"
#include "proxy/base/spawn.h"
#include "proxy/base/thread.h"
#include "proxy/lib/playwright/objects.h"
#include "proxy/lib/playwright/task_runner.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::playwright {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The objects most scripts start with: a context with one page (main frame
// f1), announced before the answer to "initialize".
constexpr const char* kSetup =
    R"(expect initialize {"guid":"","params":{"sdkLanguage":"javascript"},"metadata":{"timeout":5000}}
send {"guid":"","method":"__create__","params":{"type":"BrowserType","guid":"bt","initializer":{"name":"chromium","executablePath":"/x"}}}
send {"guid":"","method":"__create__","params":{"type":"Playwright","guid":"pw","initializer":{"chromium":{"guid":"bt"}}}}
send {"guid":"bt","method":"__create__","params":{"type":"Browser","guid":"b1","initializer":{"version":"156","name":"chromium"}}}
send {"guid":"b1","method":"__create__","params":{"type":"BrowserContext","guid":"ctx","initializer":{}}}
send {"guid":"ctx","method":"__create__","params":{"type":"Frame","guid":"f1","initializer":{"url":"about:blank","name":"","loadStates":["commit"]}}}
send {"guid":"ctx","method":"__create__","params":{"type":"Page","guid":"p1","initializer":{"mainFrame":{"guid":"f1"},"isClosed":false,"viewportSize":{"width":1280,"height":720}}}}
send {"guid":"ctx","method":"__create__","params":{"type":"Frame","guid":"f2","initializer":{"url":"about:blank","name":"","loadStates":[]}}}
send {"guid":"ctx","method":"__create__","params":{"type":"Page","guid":"p2","initializer":{"mainFrame":{"guid":"f2"},"isClosed":false,"opener":{"guid":"p1"}}}}
send {"id":$ID,"result":{"playwright":{"guid":"pw"}}}
)";

// kill with signal 0 sends nothing and only checks that the process exists. A zombie still counts
// as existing, so ESRCH means the child was reaped, not just killed. errno is read only when kill
// failed, because of the && short-circuit.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test runs one fake driver. Start writes its script into a fresh temporary directory and
// connects to it. TearDown closes the connection, checks that the driver is gone and removes the
// directory. conn_ stays null when Start never got that far, and TearDown then skips the driver
// checks.
class FakeDriverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (conn_) {
      // The pid is read before Close, so the check below names the driver this test started.
      const pid_t pid = conn_->pid();
      conn_->Close();
      // Close returns only once the driver has been reaped, so the pid must already be free here,
      // not merely signalled.
      EXPECT_TRUE(ProcessGone(pid)) << "the driver was not reaped";
    }
    // The error_code overload keeps remove_all from throwing during teardown; a failed removal is
    // ignored.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the fake with `script`; with `setup` the kSetup objects exist and
  // pw_ is the Playwright object.
  void Start(const std::string& script, bool setup = true, ConnectionOptions options = {}) {
    // mkdtemp replaces the trailing XXXXXX in place. That is why it is given the string's own
    // writable buffer, and why dir_ is set only afterwards, from the changed string.
    std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                      "/qv_playwright_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::string path = dir_ + "/script";
    // The temporary ofstream is flushed and closed at the end of this statement, before the driver
    // is started. kSetup comes first so the fake handles the initialize exchange before the test's
    // own lines.
    std::ofstream(path) << (setup ? kSetup : "") << script;
    Result<std::string> exe_dir = ExecutableDir();
    ASSERT_TRUE(exe_dir.has_value());
    // argv is always replaced here; other fields the caller set, such as grace or close_wait, pass
    // through unchanged.
    options.argv = {*exe_dir + "/fake_driver", path};
    Result<std::shared_ptr<Connection>> conn = Connection::Start(std::move(options));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = *conn;
    if (setup) {
      // This call consumes kSetup's first line. The 5000ms here must match the metadata timeout of
      // 5000 that the fake expects there.
      Result<std::shared_ptr<Playwright>> pw = conn_->Initialize(Context::Background(), 5000ms);
      ASSERT_TRUE(pw.has_value()) << pw.error().message();
      pw_ = *pw;
    }
  }

  // Looks p1 up in the registry on every call, so once p1 has been disposed this returns null
  // rather than a stale handle.
  std::shared_ptr<Page> P1() { return conn_->FindAs<Page>("p1"); }

  std::string dir_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Playwright> pw_;
};

// Every object here comes from kSetup's __create__ messages, which arrive before the initialize
// answer. References such as mainFrame, opener and the Playwright object's chromium are resolved
// to the objects registered earlier.
TEST_F(FakeDriverTest, InitializeBuildsTheRegistry) {
  Start("");
  auto chromium = pw_->Chromium();
  ASSERT_TRUE(chromium);
  EXPECT_EQ(chromium->Name(), "chromium");
  auto page = P1();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->MainFrame()->guid(), "f1");
  // The frame's back link to its page is established even though f1 is created before p1 in
  // kSetup.
  EXPECT_EQ(page->MainFrame()->GetPage(), page);
  EXPECT_EQ(page->GetContext()->guid(), "ctx");
  EXPECT_EQ(page->ViewportSize(), (Size{1280, 720}));
  EXPECT_EQ(conn_->FindAs<Page>("p2")->Opener(), page);
}

TEST_F(FakeDriverTest, CallCarriesIdGuidParamsAndMetadataTimeout) {
  Start("expect doSomething\necho\n");
  Result<json::Value> r =
      conn_->Call(Context::Background(), "p1", "doSomething", json::Object{{"a", 1}}, 1234ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const json::Value& m = *r->Find("message");
  // The fake's echo command answers with the whole message it read, under "message", so every
  // field that was put on the wire can be checked here.
  EXPECT_TRUE(m.Find("id")->is_number());
  EXPECT_EQ(*m.Find("guid"), json::Value("p1"));
  EXPECT_EQ(json::Encode(*m.Find("params")), R"({"a":1})");
  // The metadata carries only the timeout, in milliseconds: 1234ms becomes 1234.
  EXPECT_EQ(json::Encode(*m.Find("metadata")), R"({"timeout":1234})");
}

// What each typed call puts on the wire.
TEST_F(FakeDriverTest, TypedCallsSendTheProtocolParams) {
  // Each row pairs a call with the message subset the fake must see and the result it sends back.
  // The rows run in order, so row n's call is the fake's n-th expected call.
  struct Row {
    const char* expect;  // the fake's expect line: method and message subset
    const char* answer;  // its result
    std::function<Status(Page&, const Context&)> call;
  };
  std::vector<Row> rows = {
      {R"(click {"guid":"f1","params":{"selector":"#b","strict":true,"button":"left","clickCount":1},"metadata":{"timeout":700}})",
       "{}", [](Page& p, const Context& c) { return p.MainFrame()->Click(c, "#b", {}, 700ms); }},
      {R"(click {"params":{"selector":"#b","strict":true,"button":"right","clickCount":2}})", "{}",
       [](Page& p, const Context& c) {
         // Designated initializers override only button and click_count; strict stays true.
         return p.MainFrame()->Click(c, "#b", {.button = "right", .click_count = 2}, 700ms);
       }},
      {R"(fill {"params":{"selector":"#i","strict":true,"value":"v"}})", "{}",
       [](Page& p, const Context& c) { return p.MainFrame()->Fill(c, "#i", "v", 700ms); }},
      {R"(type {"params":{"selector":"#i","strict":true,"text":"t","delay":25}})", "{}",
       [](Page& p, const Context& c) { return p.MainFrame()->Type(c, "#i", "t", 25ms, 700ms); }},
      {R"(hover {"params":{"selector":"#h","strict":true}})", "{}",
       [](Page& p, const Context& c) { return p.MainFrame()->Hover(c, "#h", 700ms); }},
      {R"(press {"params":{"selector":"#i","strict":true,"key":"Enter"}})", "{}",
       [](Page& p, const Context& c) { return p.MainFrame()->Press(c, "#i", "Enter", 700ms); }},
      {R"(waitForSelector {"params":{"selector":"#w","strict":true,"state":"hidden","omitReturnValue":true}})",
       "{}",
       [](Page& p, const Context& c) {
         // The call asks the driver for no return value and passes the state through as given.
         return p.MainFrame()->WaitForSelector(c, "#w", "hidden", 700ms);
       }},
      {R"(keyboardPress {"guid":"p1","params":{"key":"Tab"}})", "{}",
       [](Page& p, const Context& c) { return p.KeyboardPress(c, "Tab", 700ms); }},
      {R"(updateSubscription {"guid":"p1","params":{"event":"console","enabled":true}})", "{}",
       [](Page& p, const Context& c) { return p.UpdateSubscription(c, "console", true, 700ms); }},
      {R"(setNetworkInterceptionPatterns {"guid":"ctx","params":{"patterns":[{"glob":"**/*"}]}})",
       "{}",
       [](Page& p, const Context& c) {
         // Goes to the context's guid "ctx", not the page's. Each glob becomes an object {"glob":
         // ...} in the patterns array.
         return p.GetContext()->SetNetworkInterceptionPatterns(c, {"**/*"}, 700ms);
       }},
      {R"(ariaSnapshot {"params":{"selector":"body","mode":"ai"}})",
       R"({"snapshot":"- button \"Go\" [ref=e2]"})",
       [](Page& p, const Context& c) -> Status {
         // The answer's snapshot string comes back unchanged, escaped quotes included.
         Result<std::string> s = p.MainFrame()->AriaSnapshot(c, "body", 700ms);
         if (!s) return Err(s.error());
         if (*s != "- button \"Go\" [ref=e2]") return Err("snapshot " + *s);
         return Ok();
       }},
      {R"(selectOption {"params":{"selector":"#s","strict":true,"options":[{"value":"a"},{"value":"b"}]}})",
       R"({"values":["a"]})",
       [](Page& p, const Context& c) -> Status {
         // Each value is sent as {"value": v}. The result is the driver's "values" list, here only
         // "a", not the list that was asked for.
         auto r = p.MainFrame()->SelectOption(c, "#s", {"a", "b"}, 700ms);
         if (!r) return Err(r.error());
         if (*r != std::vector<std::string>{"a"}) return Err("selected the wrong values");
         return Ok();
       }},
      {R"(evaluateExpression {"params":{"expression":"1+1","isFunction":false,"arg":{"value":{"v":"undefined"},"handles":[]}}})",
       R"({"value":{"n":2}})",
       [](Page& p, const Context& c) -> Status {
         // A call with no argument sends value {"v":"undefined"} and no handles. The answer's
         // value {"n":2} decodes to the plain JSON number 2.
         auto r = p.EvaluateExpression(c, "1+1", 700ms);
         if (!r) return Err(r.error());
         if (json::Encode(*r) != "2") return Err("value " + json::Encode(*r));
         return Ok();
       }},
      {R"(evalOnSelector {"params":{"selector":"#o","strict":true,"isFunction":true,"expression":"el => el.tagName"}})",
       R"({"value":{"s":"OPTION"}})",
       [](Page& p, const Context& c) -> Status {
         // isFunction is true here, unlike evaluateExpression above. The answer {"s":"OPTION"}
         // decodes to the JSON string "OPTION".
         auto r = p.MainFrame()->EvalOnSelector(c, "#o", "el => el.tagName", 700ms);
         if (!r) return Err(r.error());
         if (json::Encode(*r) != R"("OPTION")") return Err("value " + json::Encode(*r));
         return Ok();
       }},
      {R"(setViewportSize {"params":{"viewportSize":{"width":800,"height":600}}})", "{}",
       [](Page& p, const Context& c) -> Status {
         // Besides the call, the page's cached ViewportSize must take the new size once the driver
         // accepts it.
         if (Status s = p.SetViewportSize(c, {800, 600}, 700ms); !s) return s;
         if (p.ViewportSize() != Size{800, 600}) return Err("viewport not cached");
         return Ok();
       }},
      {R"(screenshot {"params":{"type":"png","fullPage":true}})", R"({"binary":"iVBORw0KGgo="})",
       [](Page& p, const Context& c) -> Status {
         // The answer's binary field is base64. Screenshot returns the decoded bytes, compared
         // with the 8-byte PNG signature.
         auto r = p.Screenshot(c, true, 700ms);
         if (!r) return Err(r.error());
         if (*r != std::string("\x89PNG\r\n\x1a\n")) return Err("wrong bytes");
         return Ok();
       }},
  };
  // Each answer is scripted right after its expect line, so the fake answers every call before it
  // reads the next.
  std::string script;
  for (const Row& row : rows) {
    script += std::string("expect ") + row.expect + "\n";
    script += std::string("send {\"id\":$ID,\"result\":") + row.answer + "}\n";
  }
  Start(script);
  // The expect text is printed with each failure to name the row that went wrong.
  for (const Row& row : rows) {
    Status s = row.call(*P1(), Context::Background());
    EXPECT_TRUE(s.has_value()) << row.expect << ": " << s.error().message();
  }
}

// The first answer's message and log lines carry terminal colour escapes, and all of them must be
// stripped.
TEST_F(FakeDriverTest, ErrorAnswerGivesMessageAndCallLogWithoutColours) {
  Start(
      "expect click\n"
      R"j(send {"id":$ID,"error":{"error":{"message":"\u001b[31mTimeout 500ms exceeded.\u001b[39m","name":"TimeoutError","stack":"..."}},"log":["  - waiting for locator('#b')","\u001b[2m  - locator resolved to <button>Go</button>\u001b[22m"]})j"
      "\nexpect click\n"
      R"(send {"id":$ID,"error":{"error":{"message":"Target page, context or browser has been closed","name":"TargetClosedError"}},"log":[]})"
      "\n");
  Status s = P1()->MainFrame()->Click(Context::Background(), "#b", {}, 500ms);
  ASSERT_FALSE(s.has_value());
  // The message line comes first, then "Call log:", then one line per log entry with its leading
  // spaces kept.
  EXPECT_EQ(s.error().message(),
            "Timeout 500ms exceeded.\nCall log:\n  - waiting for locator('#b')\n  - locator "
            "resolved to <button>Go</button>");
  // A message of the form "Timeout ... exceeded." classifies the error as kErrTimeout.
  EXPECT_TRUE(Is(s.error(), kErrTimeout));
  s = P1()->MainFrame()->Click(Context::Background(), "#b", {}, 500ms);
  ASSERT_FALSE(s.has_value());
  // With an empty log, no "Call log:" section is appended.
  EXPECT_EQ(s.error().message(), "Target page, context or browser has been closed");
  EXPECT_TRUE(Is(s.error(), kErrTargetClosed));
  EXPECT_FALSE(Is(s.error(), kErrTimeout));
}

// Events are delivered in wire order, page events to the page they name,
// and all events before an answer are delivered before the call returns.
TEST_F(FakeDriverTest, EventsArriveInOrderAndReachTheirPage) {
  // 200 console events are all addressed to ctx. Every third one (i = 0, 3, ..., 198, which is 67
  // events) names p2, so p1's listener should see 133 of them and the context's listener all 200.
  std::string script = "expect ping\n";
  for (int i = 0; i < 200; ++i) {
    const char* page = i % 3 == 0 ? "p2" : "p1";
    script +=
        "send {\"guid\":\"ctx\",\"method\":\"console\",\"params\":{\"type\":\"log\",\"text\":\"m" +
        std::to_string(i) +
        "\",\"args\":[],\"location\":{\"url\":\"u\",\"lineNumber\":" + std::to_string(i) +
        ",\"columnNumber\":0},\"timestamp\":1,\"page\":{\"guid\":\"" + page + "\"}}}\n";
  }
  // Both events come before the answer, so the frame URL (reported by Url()) and the cached
  // viewport are updated before Call returns.
  script +=
      R"(send {"guid":"f1","method":"navigated","params":{"url":"http://127.0.0.1/next","name":""}})"
      "\n"
      R"(send {"guid":"p1","method":"viewportSizeChanged","params":{"viewportSize":{"width":300,"height":200}}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n";
  Start(script);
  // The listeners are added before ping is sent, and the fake sends no event until it has read
  // ping, so none is missed.
  std::vector<std::string> p1_texts, ctx_texts;
  P1()->on_console.Add([&](const ConsoleMessage& m) {
    EXPECT_TRUE(conn_->OnEventThread());
    EXPECT_EQ(m.page, P1());
    p1_texts.push_back(m.text);
  });
  P1()->GetContext()->on_console.Add([&](const ConsoleMessage& m) { ctx_texts.push_back(m.text); });
  // Call returns only after every event sent before its answer has been delivered. The vectors
  // written on the reader thread are therefore complete when they are read below.
  ASSERT_TRUE(conn_->Call(Context::Background(), "p1", "ping", json::Object{}, 2000ms));
  ASSERT_EQ(ctx_texts.size(), 200u);
  std::vector<std::string> want_p1;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ctx_texts[i], "m" + std::to_string(i));
    if (i % 3 != 0) want_p1.push_back("m" + std::to_string(i));
  }
  // Only the i % 3 != 0 texts reach p1, and in wire order.
  EXPECT_EQ(p1_texts, want_p1);
  EXPECT_EQ(P1()->Url(), "http://127.0.0.1/next");
  EXPECT_EQ(P1()->ViewportSize(), (Size{300, 200}));
}

// split sends the answer in pieces and big sends one of more than 6,000,000 bytes. The reader must
// reassemble both before matching them to their calls.
TEST_F(FakeDriverTest, PartialAndBigFrames) {
  Start(
      "expect small\n"
      R"(split {"id":$ID,"result":{"value":"byte by byte"}})"
      "\nexpect big\n"
      R"(big 6000000 {"id":$ID,"result":{"value":"$BIG"}})"
      "\n");
  Result<json::Value> small = conn_->Call(Context::Background(), "p1", "small", {}, 5000ms);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(*small->Find("value"), json::Value("byte by byte"));
  Result<json::Value> big = conn_->Call(Context::Background(), "p1", "big", {}, 5000ms);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->Find("value")->as_string().size(), 6000000u);
}

TEST_F(FakeDriverTest, LoadStateWaitsFollowEvents) {
  Start(
      "expect ping\n"
      R"(send {"id":$ID,"result":{}})"
      "\nsleep 150\n"
      R"(send {"guid":"f1","method":"loadstate","params":{"add":"load"}})"
      "\n");
  auto frame = P1()->MainFrame();
  // f1 was created with loadStates ["commit"], so this wait succeeds at once.
  EXPECT_TRUE(frame->WaitForLoadState(Context::Background(), "commit", 10ms));
  // networkidle never comes. The wait ends on its own timer with a driver-style timeout message
  // and kErrTimeout.
  Status early = frame->WaitForLoadState(Context::Background(), "networkidle", 50ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "Timeout 50ms exceeded.");
  EXPECT_TRUE(Is(early.error(), kErrTimeout));
  // After answering ping the fake sleeps 150ms and then adds "load". The wait below therefore
  // starts before the event arrives and must be woken by it.
  ASSERT_TRUE(conn_->Call(Context::Background(), "p1", "ping", {}, 2000ms));
  const auto start = steady_clock::now();
  Status s = frame->WaitForLoadState(Context::Background(), "load", 5000ms);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  EXPECT_LT(steady_clock::now() - start, Scaled(2s));
  // A state that never arrives fails after its 10ms.
  EXPECT_FALSE(frame->WaitForLoadState(Context::Background(), "loaded", 10ms));
}

// Disposing b1 removes everything created under it: ctx, then f1, p1 and p2 under ctx. f2 would go
// too, but it was adopted by pw first. That makes 5 fewer objects.
TEST_F(FakeDriverTest, DisposeRemovesTheSubtreeAndWakesWaiters) {
  // f2 is adopted by the Playwright object first, so it outlives the
  // browser's subtree.
  Start(
      "expect ping\n"
      R"(send {"guid":"pw","method":"__adopt__","params":{"guid":"f2"}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\nsleep 100\n"
      R"(send {"guid":"b1","method":"__dispose__","params":{"reason":"gc"}})"
      "\n");
  auto frame = P1()->MainFrame();
  // Counted before the adopt; __adopt__ only moves f2 and leaves the count unchanged.
  const size_t before = conn_->ObjectCount();
  ASSERT_TRUE(conn_->Call(Context::Background(), "pw", "ping", {}, 2000ms));
  // The dispose comes 100ms after ping's answer, so this wait is already blocked when OnGone wakes
  // it with kErrTargetClosed.
  Status s = frame->WaitForLoadState(Context::Background(), "load", 5000ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrTargetClosed)) << s.error().message();
  EXPECT_TRUE(frame->disposed());
  EXPECT_EQ(conn_->ObjectCount(), before - 5);  // browser, context, 2 pages, frame f1
  EXPECT_EQ(conn_->Find("p1"), nullptr);
  EXPECT_NE(conn_->Find("f2"), nullptr);
  EXPECT_NE(conn_->Find("pw"), nullptr);
}

// The fake marks f1 loaded once it has read a call, so a test knows the
// call is with the driver before it goes on.
constexpr const char* kAckLoad =
    R"(send {"guid":"f1","method":"loadstate","params":{"add":"load"}})"
    "\n";

// Waits until the fake has sent kAckLoad.
void AwaitAck(Page& page) {
  // Waits for f1's "load", which kAckLoad sends right after the fake has read the call before it.
  Status acked = page.MainFrame()->WaitForLoadState(Context::Background(), "load", 10000ms);
  EXPECT_TRUE(acked.has_value()) << acked.error().message();
}

TEST_F(FakeDriverTest, DriverDyingFailsEveryPendingCallAtOnce) {
  // The fake reads "one", acknowledges it, reads "two", sleeps 100ms and exits with status 7,
  // leaving both calls unanswered.
  Start(std::string("expect one\n") + kAckLoad + "expect two\nsleep 100\nexit 7\n");
  std::atomic<int> failed{0};
  auto call = [&](const char* method) {
    Result<json::Value> r = conn_->Call(Context::Background(), "p1", method, {}, 60000ms);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrDriverEnded)) << r.error().message();
      EXPECT_NE(r.error().message().find("driver ended"), std::string::npos);
      ++failed;
    }
  };
  const auto start = steady_clock::now();
  std::thread a(call, "one");
  // Call "two" is started only after the fake has read "one", so the fake reads the calls in the
  // order its script expects.
  AwaitAck(*P1());  // keeps the order the script expects
  std::thread b(call, "two");
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 2);
  // Far below the 60s call timeout: the driver's end fails both calls, not their timers.
  EXPECT_LT(steady_clock::now() - start, Scaled(5s));
  // Later calls fail at once, on the thread that makes them.
  const auto later = steady_clock::now();
  // After the end, a typed call fails before anything is sent and returns at once.
  Status s = P1()->KeyboardPress(Context::Background(), "a", 60000ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrDriverEnded));
  EXPECT_LT(steady_clock::now() - later, Scaled(1s));
  // The reader reaps the child.
  for (int i = 0; i < 200 && !conn_->ExitStatus(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(conn_->ExitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*conn_->ExitStatus()));
  // The exit code matches the script's "exit 7".
  EXPECT_EQ(WEXITSTATUS(*conn_->ExitStatus()), 7);
  EXPECT_TRUE(ProcessGone(conn_->pid()));
}

TEST_F(FakeDriverTest, SilentDriverTimesOutAbortsAndStaysUsable) {
  ConnectionOptions options;
  // With a 100ms timeout and 100ms grace, this side gives up after 100 + 100 = 200ms, the figure
  // in the message below.
  options.grace = 100ms;
  Start(
      "expect slow\n"
      R"(expect __abort__ {"guid":"","params":{"reason":"no answer in time"},"metadata":{}})"
      "\n"
      R"(send {"id":$ID,"result":{"late":true}})"
      "\nexpect ping\n"
      R"(send {"id":$ID,"result":{"fine":true}})"
      "\n",
      true, options);
  const auto start = steady_clock::now();
  Result<json::Value> r = conn_->Call(Context::Background(), "p1", "slow", {}, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "playwright: slow: no answer from the driver within 200ms");
  EXPECT_LT(steady_clock::now() - start, Scaled(2s));
  Result<json::Value> ping = conn_->Call(Context::Background(), "p1", "ping", {}, 2000ms);
  ASSERT_TRUE(ping.has_value()) << ping.error().message();
  // The late answer to "slow" carries "late". It is dropped, and ping gets only its own answer.
  EXPECT_NE(ping->Find("fine"), nullptr);  // the late answer was not taken for this one
}

TEST_F(FakeDriverTest, ContextEndsTheWait) {
  ConnectionOptions options;
  // The fake hangs after this test, so TearDown's Close kills it after 200ms instead of the
  // default 5s.
  options.close_wait = 200ms;
  Start(std::string("expect slow\n") + kAckLoad + "hang\n", true, options);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture copies cancel into the thread's lambda.
  std::thread canceller([this, cancel = cancel] {
    // Cancels only once the fake has read "slow", so the cancellation ends a wait for the driver's
    // answer, not the send.
    AwaitAck(*P1());  // the call is with the driver
    cancel();
  });
  const auto start = steady_clock::now();
  Result<json::Value> r = conn_->Call(ctx, "p1", "slow", {}, 60000ms);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(r.error().message(), "playwright: slow: context canceled");
  EXPECT_LT(steady_clock::now() - start, Scaled(2s));
  // An already ended context never reaches the driver.
  r = conn_->Call(ctx, "p1", "other", {}, 60000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled));
}

TEST_F(FakeDriverTest, CloseKillsADriverThatIgnoresItsInput) {
  ConnectionOptions options;
  options.close_wait = 200ms;
  Start(std::string("expect slow\n") + kAckLoad + "hang\n", true, options);
  // pending starts as an error, so it is never unset. The caller thread assigns it, and it is read
  // only after join.
  Result<json::Value> pending = Err("not run");
  std::thread caller(
      [&] { pending = conn_->Call(Context::Background(), "p1", "slow", {}, 60000ms); });
  AwaitAck(*P1());  // the call is with the driver
  const auto start = steady_clock::now();
  const pid_t pid = conn_->pid();
  // The fake ignores its closed input. Close waits close_wait (200ms), then kills the driver and
  // reaps it before returning.
  conn_->Close();
  caller.join();
  EXPECT_LT(steady_clock::now() - start, Scaled(3s));
  EXPECT_TRUE(ProcessGone(pid));
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(), "playwright: connection closed");
  EXPECT_TRUE(Is(pending.error(), kErrDriverEnded));
  ASSERT_TRUE(conn_->ExitStatus().has_value());
  // The driver was ended by a signal, not by exiting.
  EXPECT_TRUE(WIFSIGNALED(*conn_->ExitStatus()));
}

TEST_F(FakeDriverTest, ListenersMayNotBlockButMayCallAsynchronously) {
  Start(
      "expect ping\n"
      R"(send {"guid":"ctx","method":"console","params":{"type":"log","text":"hi","args":[],"location":{"url":"","lineNumber":0,"columnNumber":0},"timestamp":1,"page":{"guid":"p1"}}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n"
      R"(expect title {"guid":"f1"})"
      "\n"
      R"(send {"id":$ID,"result":{"value":"From async"}})"
      "\n"
      R"(expect title {"guid":"f1"})"
      "\n"
      R"(send {"id":$ID,"result":{"value":"From runner"}})"
      "\n");
  // mu and cv guard the results, which are written on the reader thread and on the runner's thread
  // and read by the test thread.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> blocked;
  std::optional<std::string> async_title, runner_title;
  TaskRunner runner;
  auto page = P1();
  page->on_console.Add([&](const ConsoleMessage&) {
    // A blocking call on the reader thread fails at once. It never reaches the driver: the script
    // has only two title answers, and the async call gets the first.
    Result<std::string> t = page->Title(Context::Background(), 1000ms);
    // The callback runs on the reader thread when the answer arrives; the references it captures
    // stay alive until the test ends.
    page->MainFrame()->CallAsync("title", {}, 1000ms, [&](Result<json::Value> r) {
      std::lock_guard<std::mutex> lock(mu);
      async_title = r ? r->Find("value")->as_string() : r.error().message();
      cv.notify_all();
      // Only after the first answer, so the script sees the calls in order.
      EXPECT_TRUE(runner.Post([&] {
        Result<std::string> t2 = page->Title(Context::Background(), 1000ms);
        std::lock_guard<std::mutex> lock2(mu);
        runner_title = t2 ? *t2 : t2.error().message();
        cv.notify_all();
      }));
    });
    std::lock_guard<std::mutex> lock(mu);
    // Written last, but before ping returns, since the listener runs before ping's answer is
    // delivered.
    blocked = std::move(t);
  });
  // ping's answer follows the console event, so the listener has run by the time this returns.
  ASSERT_TRUE(conn_->Call(Context::Background(), "pw", "ping", {}, 2000ms));
  std::unique_lock<std::mutex> lock(mu);
  // runner_title is the last result written, so waiting for it covers all three results.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return runner_title.has_value(); }));
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(blocked->has_value());
  // The error names event listeners as the reason for the refusal.
  EXPECT_NE(blocked->error().message().find("event listener"), std::string::npos);
  EXPECT_EQ(async_title, "From async");
  EXPECT_EQ(runner_title, "From runner");
}

// A dialog or route nobody takes must still be answered, or the page stalls.
TEST_F(FakeDriverTest, UnclaimedDialogsAndRoutesAreAnswered) {
  // The events come before the answer to "ping", so the answers this side
  // sends on its own reach the fake before "ping2".
  Start(
      "expect ping\n"
      R"(send {"guid":"ctx","method":"__create__","params":{"type":"Dialog","guid":"d1","initializer":{"type":"confirm","message":"Sure?","defaultValue":"","page":{"guid":"p1"}}}})"
      "\n"
      R"(send {"guid":"ctx","method":"dialog","params":{"dialog":{"guid":"d1"}}})"
      "\n"
      R"(send {"guid":"ctx","method":"__create__","params":{"type":"Dialog","guid":"d2","initializer":{"type":"beforeunload","message":"","defaultValue":"","page":{"guid":"p1"}}}})"
      "\n"
      R"(send {"guid":"ctx","method":"dialog","params":{"dialog":{"guid":"d2"}}})"
      "\n"
      R"(send {"guid":"f1","method":"__create__","params":{"type":"Request","guid":"rq","initializer":{"url":"http://127.0.0.1/x","resourceType":"document","method":"GET","headers":[],"isNavigationRequest":true,"frame":{"guid":"f1"}}}})"
      "\n"
      R"(send {"guid":"rq","method":"__create__","params":{"type":"Route","guid":"r1","initializer":{"request":{"guid":"rq"}}}})"
      "\n"
      R"(send {"guid":"ctx","method":"route","params":{"route":{"guid":"r1"}}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n"
      R"(expect dismiss {"guid":"d1"})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n"
      R"(expect accept {"guid":"d2","params":{}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n"
      R"(expect continue {"guid":"r1","params":{"isFallback":true}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n"
      "expect ping2\n"
      R"(send {"id":$ID,"result":{}})"
      "\n");
  // With no listeners attached, this side itself dismisses the confirm dialog d1, accepts the
  // beforeunload dialog d2 with empty params, and continues the route r1 as a fallback, in that
  // order.
  ASSERT_TRUE(conn_->Call(Context::Background(), "pw", "ping", {}, 2000ms));
  // The fake checks the three answers before it answers this call.
  Result<json::Value> r = conn_->Call(Context::Background(), "pw", "ping2", {}, 5000ms);
  // The fake answers ping2 only after reading the three answers, so success means all three were
  // sent and matched.
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(FakeDriverTest, TypedEventsCarryTheirObjects) {
  Start(
      "expect ping\n"
      R"(send {"guid":"f1","method":"__create__","params":{"type":"Request","guid":"rq","initializer":{"url":"http://127.0.0.1/api","resourceType":"fetch","method":"post","headers":[],"isNavigationRequest":false,"frame":{"guid":"f1"}}}})"
      "\n"
      R"(send {"guid":"ctx","method":"request","params":{"request":{"guid":"rq"},"page":{"guid":"p1"}}})"
      "\n"
      R"(send {"guid":"rq","method":"__create__","params":{"type":"Response","guid":"rs","initializer":{"request":{"guid":"rq"},"url":"http://127.0.0.1/api","status":404,"statusText":"Not Found","headers":[{"name":"Content-Length","value":"12"}],"timing":{},"fromServiceWorker":false}}})"
      "\n"
      R"(send {"guid":"ctx","method":"response","params":{"response":{"guid":"rs"},"page":{"guid":"p1"}}})"
      "\n"
      R"(send {"guid":"ctx","method":"requestFailed","params":{"request":{"guid":"rq"},"failureText":"net::ERR_FAILED","responseEndTiming":1,"page":{"guid":"p1"}}})"
      "\n"
      R"(send {"guid":"ctx","method":"pageError","params":{"error":{"error":{"message":"x is not defined","name":"ReferenceError","stack":"s"}},"page":{"guid":"p1"},"location":{"url":"","line":0,"column":0}}})"
      "\n"
      R"(send {"guid":"ctx","method":"page","params":{"page":{"guid":"p2"}}})"
      "\n"
      R"(send {"id":$ID,"result":{}})"
      "\n");
  auto page = P1();
  std::shared_ptr<Request> request, failed;
  std::shared_ptr<Response> response;
  std::optional<PageError> error;
  std::shared_ptr<Page> popup;
  // Each listener stores what it receives; all are added before ping, so every event below reaches
  // them.
  page->on_request.Add([&](std::shared_ptr<Request> r) { request = r; });
  page->on_response.Add([&](std::shared_ptr<Response> r) { response = r; });
  page->on_request_failed.Add([&](std::shared_ptr<Request> r) { failed = r; });
  page->on_page_error.Add([&](const PageError& e) { error = e; });
  page->on_popup.Add([&](std::shared_ptr<Page> p) { popup = p; });
  ASSERT_TRUE(conn_->Call(Context::Background(), "pw", "ping", {}, 2000ms));
  ASSERT_TRUE(request);
  // The method is reported as the driver sent it, lower case included.
  EXPECT_EQ(request->Method(), "post");
  EXPECT_EQ(request->ResourceType(), "fetch");
  EXPECT_FALSE(request->IsNavigationRequest());
  EXPECT_EQ(request->GetFrame(), page->MainFrame());
  // The main frame has no parent frame.
  EXPECT_EQ(request->GetFrame()->ParentFrame(), nullptr);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status(), 404);
  // The response resolves its "request" reference to the same Request object the request event
  // delivered.
  EXPECT_EQ(response->GetRequest(), request);
  // The header lookup ignores case: "content-length" finds "Content-Length".
  EXPECT_EQ(response->Header("content-length"), "12");
  // requestFailed delivers the same Request object and records its failureText on it.
  EXPECT_EQ(failed, request);
  EXPECT_EQ(request->FailureText(), "net::ERR_FAILED");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->name, "ReferenceError");
  EXPECT_EQ(error->message, "x is not defined");
  // A page event naming p2, whose opener is p1, is delivered to p1's on_popup.
  EXPECT_EQ(popup, conn_->FindAs<Page>("p2"));
}

TEST(ConnectionStartTest, MissingProgramIsAnError) {
  ConnectionOptions options;
  options.argv = {"/nonexistent/driver"};
  Result<std::shared_ptr<Connection>> conn = Connection::Start(std::move(options));
  ASSERT_FALSE(conn.has_value());
  // A failed spawn is reported by Start itself, prefixed "playwright: start driver".
  EXPECT_NE(conn.error().message().find("playwright: start driver"), std::string::npos);
}

TEST(ConnectionStartTest, DriverQuittingAtStartGivesTheLastLinesOfItsErrorStream) {
  // Each script quits without speaking the protocol, so Initialize learns of the end while waiting
  // for its answer.
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      // What the driver prints when the Node it runs on is too old.
      {"echo 'node:internal noise' >&2; echo 'You are running Node.js 18.20.4.' >&2; "
       "printf 'Playwright requires Node.js 20 or higher. \\nPlease update your version of "
       "Node.js.' >&2; exit 1",
       "playwright: the driver ended (end of its output): You are running Node.js 18.20.4. "
       "Playwright requires Node.js 20 or higher. Please update your version of Node.js."},
      // A process it left behind keeps the error stream open: the end does
      // not wait for it.
      {"sleep 30 </dev/null >/dev/null & echo 'cannot start' >&2; exit 1",
       "playwright: the driver ended (end of its output): cannot start"},
      {"exit 0", "playwright: the driver ended (end of its output)"},
  };
  for (const Case& c : cases) {
    ConnectionOptions options;
    options.argv = {"/bin/sh", "-c", c.script};
    Result<std::shared_ptr<Connection>> conn = Connection::Start(std::move(options));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    const auto start = steady_clock::now();
    Result<std::shared_ptr<Playwright>> pw = (*conn)->Initialize(Context::Background(), 30000ms);
    ASSERT_FALSE(pw.has_value());
    EXPECT_TRUE(Is(pw.error(), kErrDriverEnded));
    EXPECT_EQ(pw.error().message(), c.want);
    // The leftover sleep runs 30s; returning well before then shows that the end does not wait for
    // the stderr stream to close.
    EXPECT_LT(steady_clock::now() - start, Scaled(10s));
    // The driver's pid is also its process group, so kill(-group) reaches the backgrounded sleep
    // it left behind.
    const pid_t group = (*conn)->pid();
    (*conn)->Close();
    ::kill(-group, SIGKILL);  // the left-behind sleep
  }
}

TEST(ConnectionStartTest, RefusedReaderThreadIsAnErrorAndLeavesNoDriver) {
  ConnectionOptions options;
  options.argv = {"/bin/sh", "-c", "exec sleep 30"};
  // Makes the next thread start fail, which here is Start's reader thread.
  RefuseNextThreadStartsForTest(1);
  Result<std::shared_ptr<Connection>> conn = Connection::Start(std::move(options));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), kErrThreadRefused)) << conn.error().message();
  // The message keeps Start's prefix while Is() still finds kErrThreadRefused.
  EXPECT_TRUE(conn.error().message().starts_with("playwright: start driver: start the driver's"))
      << conn.error().message();
  // The driver it had started is ended and reaped.
  int status = 0;
  // waitpid(-1, WNOHANG) failing with ECHILD means this process has no children at all, reaped or
  // zombie. That holds only because every earlier driver was reaped, and it shows Start killed and
  // reaped the sleep it had spawned.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(TaskRunnerTest, RunsTasksInOrderAndDrainsOnStop) {
  std::vector<int> seen;
  {
    TaskRunner runner;
    // A refused thread fails the one task; the next gets its thread.
    RefuseNextThreadStartsForTest(1);
    // The refused start fails this one task; -1 never reaches seen.
    Status refused = runner.Post([&seen] { seen.push_back(-1); });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrThreadRefused)) << refused.error().message();
    // The next Post gets a new thread, and all 100 tasks are accepted.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(runner.Post([&seen, i] { seen.push_back(i); }));
    runner.Stop();
    // After Stop, Post refuses new tasks.
    EXPECT_FALSE(runner.Post([] {}));
  }
  // Stop drains the tasks already posted, so all 100 have run.
  ASSERT_EQ(seen.size(), 100u);
  // Tasks run in the order they were posted.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace qv::playwright
