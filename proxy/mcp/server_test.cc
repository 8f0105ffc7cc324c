#include "proxy/mcp/server.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "proxy/mcp/catalogue.h"
#include "proxy/testing/fakes/mcp_fixture.h"

namespace qv::mcp {
namespace {

std::string ReadGolden(const std::string& name) {
  std::ifstream in(std::string(QV_MCP_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class ServerTest : public ToolServerTest {};

TEST_F(ServerTest, ToolsListMatchesGolden) {
  auto raw = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(raw);
  auto msg = json::Parse(*raw);
  ASSERT_TRUE(msg);
  const json::Value* result = msg->Find("result");
  ASSERT_TRUE(result);
  std::string got = json::EncodeIndent(*result, 2);
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    std::ofstream(std::string(QV_MCP_TESTDATA) + "/tools_list.json") << got << "\n";
  }
  EXPECT_EQ(got, ReadGolden("tools_list.json"));
}

TEST_F(ServerTest, ToolsListIsSortedWithHintsThatMatchWhatEachToolDoes) {
  // readOnly, destructive, idempotent, openWorld. A client that approves
  // reads on its own must find every reading tool read-only and not
  // destructive; the tools that act on the page or run a script keep the
  // cautious defaults.
  constexpr char kActs[] = "ro=0 d=1 i=0 ow=1";
  constexpr char kPageRead[] = "ro=1 d=0 i=1 ow=1";
  constexpr char kSetting[] = "ro=0 d=0 i=1 ow=1";
  constexpr char kKnowRead[] = "ro=1 d=0 i=1 ow=0";
  constexpr char kKnowWrite[] = "ro=0 d=0 i=0 ow=0";
  const std::map<std::string, std::string> want = {
      {"chrome.take_screenshot", "ro=0 d=0 i=0 ow=1"},
      {"chrome.navigate", kActs},
      {"chrome.click", kActs},
      {"chrome.type", kActs},
      {"chrome.hover", kActs},
      {"chrome.select_option", kActs},
      {"chrome.press_key", kActs},
      {"chrome.go_back", kActs},
      {"chrome.evaluate", kActs},
      {"chrome.resize", kSetting},
      {"chrome.dialog", kSetting},
      {"chrome.wait_for", kPageRead},
      {"chrome.snapshot", kPageRead},
      {"chrome.network_requests", kPageRead},
      {"chrome.console_messages", "ro=0 d=0 i=0 ow=1"},
      {"scoutrix.register_page", kKnowWrite},
      {"scoutrix.register_elements", kKnowWrite},
      {"scoutrix.record_action", kKnowWrite},
      {"scoutrix.report_bug", kKnowWrite},
      {"scoutrix.queue_exploration", kKnowWrite},
      {"scoutrix.complete_queue_item", kKnowWrite},
      {"scoutrix.get_page_info", kKnowRead},
      {"scoutrix.get_unexplored_elements", kKnowRead},
      {"scoutrix.get_exploration_queue", kKnowRead},
      {"scoutrix.get_known_bugs", kKnowRead},
      {"scoutrix.get_app_context", kKnowRead},
      {"scoutrix.get_session_info", kKnowRead},
      {"scoutrix.get_visibility_changes", kKnowRead},
  };
  auto raw = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(raw);
  auto msg = json::Parse(*raw);
  ASSERT_TRUE(msg);
  const json::Array& tools = msg->Find("result")->Find("tools")->as_array();
  ASSERT_EQ(tools.size(), want.size());
  std::string previous;
  for (const json::Value& t : tools) {
    std::string name = t.Find("name")->as_string();
    EXPECT_LT(previous, name);
    previous = name;
    const json::Value* a = t.Find("annotations");
    ASSERT_TRUE(a) << name;
    std::string hints =
        fmt::format("ro={:d} d={:d} i={:d} ow={:d}", a->Find("readOnlyHint")->as_bool(),
                    a->Find("destructiveHint")->as_bool(), a->Find("idempotentHint")->as_bool(),
                    a->Find("openWorldHint")->as_bool());
    ASSERT_TRUE(want.contains(name)) << name;
    EXPECT_EQ(hints, want.at(name)) << name;
    EXPECT_EQ(t.Find("title"), nullptr) << name;
  }
  // The catalogue itself keeps its definition order.
  EXPECT_EQ(Catalogue().front().name, "chrome.take_screenshot");
  EXPECT_EQ(Catalogue().back().name, "scoutrix.get_visibility_changes");
}

TEST_F(ServerTest, SchemasCarryBoundsRequiredOrderAndSeverities) {
  const mcpserver::Tool& resize = CatalogueTool("chrome.resize");
  const json::Value& props = *resize.input_schema.Find("properties");
  for (const char* p : {"width", "height"}) {
    EXPECT_EQ(props.Find(p)->Find("minimum")->number(), 200) << p;
    EXPECT_EQ(props.Find(p)->Find("maximum")->number(), 4000) << p;
  }
  EXPECT_EQ(json::Encode(*resize.input_schema.Find("required")), R"(["width","height"])");

  const mcpserver::Tool& bug = CatalogueTool("scoutrix.report_bug");
  EXPECT_EQ(json::Encode(*bug.input_schema.Find("required")),
            R"(["action_id","bug_type","severity","description"])");
  EXPECT_EQ(bug.input_schema.Find("properties")->Find("severity")->Find("description")->as_string(),
            "One of: critical, major, minor.");

  const mcpserver::Tool& select = CatalogueTool("chrome.select_option");
  EXPECT_EQ(json::Encode(*select.input_schema.Find("properties")->Find("values")->Find("items")),
            R"({"type":"string"})");
  EXPECT_EQ(select.input_schema.Find("properties")->Find("values")->Find("type")->as_string(),
            "array");
}

// Every allowed set a schema states is what its handler takes: each value in
// it gets past the handler's own check, and one just outside (another case,
// or a neighbour word) is refused there. A new allowed set without a row
// here fails the test.
TEST_F(ServerTest, EveryAllowedSetInTheSchemasIsWhatTheHandlerTakes) {
  OpenStore();
  struct Probe {
    std::string tool;
    std::string param;
    // The other arguments, as JSON members without braces.
    std::string others;
    // What the handler's refusal of this argument says.
    std::string refusal;
    std::vector<std::string> outside;
  };
  const std::vector<Probe> probes = {
      {"chrome.dialog", "action", "", "action must be", {"Accept", "dismissed"}},
      {"chrome.navigate",
       "wait_until",
       R"("url":"http://127.0.0.1:9/",)",
       "wait_until must be one of",
       {"commit", "Load"}},
      {"chrome.go_back", "wait_until", "", "wait_until must be one of", {"commit", "NetworkIdle"}},
      {"chrome.click",
       "button",
       R"("selector":"#a",)",
       "button must be one of",
       {"Middle", "back"}},
      {"chrome.wait_for",
       "state",
       R"("selector":"#a",)",
       "state must be one of",
       {"enabled", "Visible"}},
      {"scoutrix.report_bug",
       "bug_type",
       R"("action_id":1,"severity":"major","description":"d",)",
       "invalid_bug_type",
       {"Visual", "crash"}},
      {"scoutrix.report_bug",
       "severity",
       R"("action_id":1,"bug_type":"visual","description":"d",)",
       "invalid_severity",
       {"Major", "blocker"}},
  };
  size_t probed = 0;
  for (const mcpserver::Tool& tool : Catalogue()) {
    for (const auto& [param, schema] : tool.input_schema.Find("properties")->as_object()) {
      const json::Value* allowed = schema.Find("enum");
      if (!allowed) continue;
      SCOPED_TRACE(tool.name + " " + param);
      auto probe = std::find_if(probes.begin(), probes.end(), [&](const Probe& p) {
        return p.tool == tool.name && p.param == param;
      });
      ASSERT_NE(probe, probes.end()) << "no probe for this allowed set";
      ++probed;
      auto call = [&](const std::string& value) {
        return Call(tool.name, "{" + probe->others + json::Encode(json::Value(param)) + ":" +
                                   json::Encode(json::Value(value)) + "}");
      };
      for (const json::Value& v : allowed->as_array()) {
        Reply r = call(v.as_string());
        EXPECT_EQ(r.text.find(probe->refusal), std::string::npos)
            << v.as_string() << ": " << r.text;
      }
      for (const std::string& v : probe->outside) {
        // The knowledge tools refuse in a plain result, the page tools in an
        // error result: the refusal's text is what they share.
        Reply r = call(v);
        EXPECT_NE(r.text.find(probe->refusal), std::string::npos) << v << ": " << r.text;
      }
    }
  }
  EXPECT_EQ(probed, probes.size()) << "a probe names an allowed set the schemas no longer have";
}

// Every range a schema states is what its handler takes: its ends pass the
// handler's own check and the numbers just outside are refused there,
// naming the range. A new range without a row here fails the test.
TEST_F(ServerTest, EveryRangeInTheSchemasIsWhatTheHandlerTakes) {
  OpenStore();
  struct Probe {
    std::string tool;
    std::string param;
    std::string others;  // the other arguments, as JSON members without braces
  };
  const std::vector<Probe> probes = {
      {"scoutrix.queue_exploration", "priority", R"("page_id":1,"reason":"r",)"},
      {"scoutrix.get_exploration_queue", "limit", ""},
      {"scoutrix.get_exploration_queue", "offset", ""},
      {"scoutrix.get_known_bugs", "limit", ""},
      {"scoutrix.get_known_bugs", "offset", ""},
  };
  // The viewport's range is the worker's to enforce (the fake browser here
  // takes any size); the worker's own tests hold it to the range.
  const std::set<std::string> enforced_by_worker = {"chrome.resize"};
  size_t probed = 0;
  for (const mcpserver::Tool& tool : Catalogue()) {
    if (enforced_by_worker.contains(tool.name)) continue;
    for (const auto& [param, schema] : tool.input_schema.Find("properties")->as_object()) {
      const json::Value* low = schema.Find("minimum");
      const json::Value* high = schema.Find("maximum");
      if (!low && !high) continue;
      SCOPED_TRACE(tool.name + " " + param);
      auto probe = std::find_if(probes.begin(), probes.end(), [&](const Probe& p) {
        return p.tool == tool.name && p.param == param;
      });
      ASSERT_NE(probe, probes.end()) << "no probe for this range";
      ++probed;
      auto call = [&](double value) {
        return Call(tool.name, "{" + probe->others + json::Encode(json::Value(param)) + ":" +
                                   json::FormatNumber(value) + "}");
      };
      std::vector<double> inside;
      std::vector<double> outside;
      if (low) {
        inside.push_back(low->number());
        // An agent's 0 stands for no value and takes the default, so the
        // number below a range that starts at 1 is -1.
        outside.push_back(low->number() == 1 ? -1 : low->number() - 1);
      }
      if (high) {
        inside.push_back(high->number());
        outside.push_back(high->number() + 1);
      }
      for (double v : inside) {
        Reply r = call(v);
        EXPECT_EQ(r.text.find("must be from"), std::string::npos) << v << ": " << r.text;
      }
      for (double v : outside) {
        Reply r = call(v);
        EXPECT_TRUE(r.is_error) << v << ": " << r.text;
        EXPECT_NE(r.text.find(param + " must be from"), std::string::npos) << v << ": " << r.text;
        EXPECT_NE(r.text.find(json::FormatNumber(v)), std::string::npos) << v << ": " << r.text;
      }
    }
  }
  EXPECT_EQ(probed, probes.size()) << "a probe names a range the schemas no longer have";
  // Left out, the same arguments take their defaults.
  EXPECT_FALSE(Call("scoutrix.get_exploration_queue", "{}").is_error);
}

// A parameter that changes nothing is not offered: the snapshot has no
// filter of its own, so "interesting_only" is not in its schema.
TEST_F(ServerTest, SnapshotOffersOnlyWhatChangesItsAnswer) {
  const json::Value& props = *CatalogueTool("chrome.snapshot").input_schema.Find("properties");
  EXPECT_EQ(props.Find("interesting_only"), nullptr);
  EXPECT_NE(props.Find("timeout_ms"), nullptr);
}

TEST_F(ServerTest, ResizeBelowTheSchemaMinimumStillReachesTheHandler) {
  browser_->PushResize(Err("resize: width must be between 200 and 4000"));
  Reply r = Call("chrome.resize", R"({"width":100,"height":100})");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text.rfind("resize failed: ", 0), 0u) << r.text;
  ASSERT_EQ(browser_->Calls().size(), 1u);
  EXPECT_EQ(json::Encode(browser_->Calls()[0].args), R"({"height":100,"width":100})");
}

// Arguments are read leniently: a string number is a number, fractions are
// truncated, unusable values count as absent.
TEST_F(ServerTest, ArgumentsAreReadLeniently) {
  Call("chrome.click", R"({"selector":"#a","timeout_ms":"7000","click_count":2.9})");
  Call("chrome.snapshot", R"({"interesting_only":"no"})");
  Call("chrome.snapshot", R"({"interesting_only":"false"})");
  auto calls = browser_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args["timeout_ms"], json::Value(7000));
  EXPECT_EQ(calls[0].args["click_count"], json::Value(2));
  EXPECT_EQ(calls[1].args["interesting_only"], json::Value(true));
  EXPECT_EQ(calls[2].args["interesting_only"], json::Value(false));

  Reply r = Call("chrome.select_option", R"({"selector":"#s","values":["a",1]})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "select_option: values is required");
}

TEST_F(ServerTest, ArgumentsThatAreNotAnObjectAreAllAbsent) {
  Reply r = Call("chrome.navigate", R"(["https://app.test/"])");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "navigate: url is required");
  EXPECT_TRUE(browser_->Calls().empty());
}

TEST_F(ServerTest, NotificationGivesNoReplyAndNoError) {
  Build();
  auto reply = dispatcher_->Dispatch(Context::Background(),
                                     R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_value());
}

TEST_F(ServerTest, ProtocolErrorsComeFromTheLibrary) {
  auto raw =
      Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"chrome.nope"}})");
  ASSERT_TRUE(raw);
  auto msg = json::Parse(*raw);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(msg->Find("error"));
  EXPECT_EQ(msg->Find("error")->Find("code")->as_int(), -32602);
}

TEST_F(ServerTest, EveryKnowledgeToolIsDisabledWithoutAStore) {
  Build();
  for (const mcpserver::Tool& t : Catalogue()) {
    if (!t.name.starts_with("scoutrix.")) continue;
    Reply r = Call(t.name, "{}");
    ASSERT_TRUE(r.ok) << t.name;
    EXPECT_FALSE(r.is_error) << t.name;
    EXPECT_EQ(
        r.text,
        "{\"error\":\"scoutrix_disabled\",\"message\":\"knowledge DB is unavailable \xE2\x80\x94 "
        "proxy started without --project-id\"}")
        << t.name;
  }
  EXPECT_TRUE(browser_->Calls().empty());
}

TEST_F(ServerTest, KnowledgeToolsOfASessionWhoseStoreWouldNotOpenSayWhy) {
  ToolServerOptions opts;
  opts.clock = &clock_;
  opts.store_unavailable = "knowledge: open p.db: file is not a database";
  opts.app_context =
      std::make_shared<const json::Value>(json::Object{{"target_url", "http://127.0.0.2/"}});
  dispatcher_ = NewServerDispatcher(
      NewMCPServer(browser_, nullptr, nullptr, "sess-1", sink_, nullptr, nullptr, nullptr, opts));
  for (const mcpserver::Tool& t : Catalogue()) {
    if (!t.name.starts_with("scoutrix.")) continue;
    Reply r = Call(t.name, R"({"url":"http://127.0.0.2/a","page_id":1})");
    ASSERT_TRUE(r.ok) << t.name;
    EXPECT_FALSE(r.is_error) << t.name;
    EXPECT_EQ(r.text, t.name == "scoutrix.get_app_context"
                          ? R"({"target_url":"http://127.0.0.2/"})"
                          : "{\"error\":\"project memory is unavailable for this session: "
                            "knowledge: open p.db: file is not a database\"}")
        << t.name;
  }
  EXPECT_TRUE(sink_->Events().empty());
  // The browser tools are the session's as ever.
  EXPECT_FALSE(Call("chrome.navigate", R"({"url":"http://127.0.0.2/"})").is_error);
  EXPECT_EQ(browser_->Methods(), std::vector<std::string>{"navigate"});
}

TEST_F(ServerTest, MapResultsAreSortedAndEscaped) {
  browser_->PushEvaluate(
      browser::EvaluateResult{json::Value(json::Object{{"b", "x<y&z>"}, {"a", 1}}), "", ""});
  Reply r = Call("chrome.evaluate", R"({"expression":"1"})");
  EXPECT_EQ(r.text, R"({"result":{"a":1,"b":"x\u003cy\u0026z\u003e"}})");
}

TEST_F(ServerTest, ResultThatCannotBeEncodedIsAnErrorResult) {
  encoder_ = [](const WriteFn&) -> Result<std::string> { return Err("value too deep"); };
  Reply r = Call("chrome.wait_for", R"({"selector":"#a"})");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "encode result: value too deep");
}

// A call in flight finishes on the server it started on, with that
// server's trackers; the next message reaches the new server, whose
// trackers start empty.
TEST_F(ServerTest, ReplaceWhileACallIsRunning) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  browser_->SetOnCall([&](const std::string& method, const Context&) {
    if (method != "navigate") return;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  Build();
  auto old_server = dispatcher_->Current();

  Reply running;
  std::thread t([&] { running = Call("chrome.navigate", R"({"url":"https://app.test/a"})"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  session_id_ = "sess-2";
  Build();  // Replace while the navigation waits in the browser
  EXPECT_NE(dispatcher_->Current(), old_server);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  browser_->SetOnCall(nullptr);
  ASSERT_FALSE(running.is_error) << running.text;
  EXPECT_EQ(running.JSON().Find("session_outcome")->Find("target_reachability")->as_string(), "ok");

  // The new server knows nothing of the old one's navigation.
  browser_->PushSnapshot(browser::SnapshotResult{.snapshot = "- button"});
  Reply snap = Call("chrome.snapshot");
  ASSERT_FALSE(snap.is_error) << snap.text;
  EXPECT_EQ(snap.JSON().Find("session_outcome"), nullptr) << snap.text;
}

// The client's cancellation of a call still running on a replaced server
// reaches that call, and leaves no stale cancellation on the new server.
TEST_F(ServerTest, CancellationAfterReplaceReachesTheRunningCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<bool> cancelled{false};
  browser_->SetOnCall([&](const std::string&, const Context& ctx) {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    cancelled = ctx.WaitFor(std::chrono::seconds(10));
  });
  Build();
  std::optional<std::string> reply = std::string("unset");
  std::thread t(
      [&] { reply = Send(CallMessage(77, "chrome.navigate", R"({"url":"https://app.test/"})")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  Build();  // Replace
  auto none =
      Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})");
  EXPECT_FALSE(none.has_value());
  t.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(reply.has_value()) << *reply;  // the library drops a cancelled call's reply

  // The same id on the new server runs normally.
  browser_->SetOnCall(nullptr);
  Reply again =
      ParseReply(Send(CallMessage(77, "chrome.navigate", R"({"url":"https://app.test/"})")));
  ASSERT_TRUE(again.ok);
  EXPECT_FALSE(again.is_error) << again.text;
}

// What a connection's messages left behind the dispatcher belongs to that
// connection: a call cancelled while it waited its turn stays cancelled
// across a session start on the same connection, and once the connection
// is over its id is a fresh request again, answered once, and its
// negotiated revision no longer holds.
TEST_F(ServerTest, ACancelKeptForAWaitingCallLastsAsLongAsItsConnection) {
  const std::string cancel_5 =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})";
  const std::string batch = R"([{"jsonrpc":"2.0","id":"b","method":"ping"}])";
  const std::string call_5 = CallMessage(5, "chrome.wait_for", R"({"selector":"#a"})");
  Build();
  ASSERT_TRUE(Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                   R"({"protocolVersion":"2025-03-26","capabilities":{}}})")
                  .has_value());
  EXPECT_FALSE(Send(cancel_5).has_value());
  session_id_ = "sess-2";
  Build();  // a session start, queued before call 5
  EXPECT_FALSE(Send(call_5).has_value()) << "the cancelled call ran after the session start";
  EXPECT_EQ(Send(batch), std::optional<std::string>(R"([{"jsonrpc":"2.0","id":"b","result":{}}])"));

  EXPECT_FALSE(Send(cancel_5).has_value());  // its call never comes on this connection
  dispatcher_->ConnectionEnded();
  // The next connection, straight to its calls.
  Reply again = ParseReply(Send(call_5));
  ASSERT_TRUE(again.ok) << "the reused id was swallowed";
  EXPECT_FALSE(again.is_error) << again.text;
  auto refused = json::Parse(Send(batch).value_or("{}"));
  ASSERT_TRUE(refused && refused->Find("error")) << "the last connection's revision held";
  EXPECT_EQ(refused->Find("error")->Find("code")->as_int(), mcpserver::kInvalidRequest);
}

// The stdio modes run several calls of one server at once: the trackers and
// the store must hold up (run under the sanitizers).
TEST_F(ServerTest, ConcurrentCallsOnOneServer) {
  OpenStore();
  Build();
  Call("chrome.navigate", R"({"url":"https://app.test/"})");
  Call("scoutrix.register_page", R"({"url":"https://app.test/"})");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string ref = "e" + std::to_string(t * 100 + i);
        browser_->PushSnapshot(browser::SnapshotResult{
            .snapshot = "tree",
            .generation = static_cast<uint64_t>(i),
            .nodes = {{"button", "B" + ref, ref, "main#0 > self#" + ref, (i % 2) == 0}}});
        Reply snap = ParseReply(Send(CallMessage(1000 * t + 3 * i, "chrome.snapshot", "{}")));
        Reply click = ParseReply(Send(
            CallMessage(1000 * t + 3 * i + 1, "chrome.click", "{\"selector\":\"" + ref + "\"}")));
        Reply action = ParseReply(Send(CallMessage(1000 * t + 3 * i + 2, "scoutrix.record_action",
                                                   R"({"action_type":"click"})")));
        for (const Reply* r : {&snap, &click, &action}) {
          if (!r->ok || r->is_error || r->JSON().Find("error")) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qv::mcp
