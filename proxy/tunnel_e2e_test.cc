// The --tunnel mode of the real program against a stand-in broker: session
// starts open the project's knowledge store and replace the tool server,
// tool calls travel through the tunnel, and the mode ends as its broker
// and signals say.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/support/knowledge_rows.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"

namespace qv {
namespace {

using testsupport::BuildPath;
using testsupport::ChildEnv;

using std::chrono::milliseconds;
using std::chrono::seconds;

// The program in --tunnel mode, its output collected on a thread of its own.
class TunnelProcess : public testsupport::RunningProgram {
 public:
  // Delegates to the URL form, so a test can also point the program at a broker URL of its own.
  TunnelProcess(const fakebroker::Broker& broker, const std::string& data_dir,
                std::vector<std::string> extra_args = {}, std::vector<std::string> extra_env = {})
      : TunnelProcess(broker.URL(), data_dir, std::move(extra_args), std::move(extra_env)) {}
  TunnelProcess(const std::string& broker_url, const std::string& data_dir,
                std::vector<std::string> extra_args, std::vector<std::string> extra_env)
      : RunningProgram(Argv(broker_url, data_dir, std::move(extra_args)),
                       ChildEnv(Env(data_dir, std::move(extra_env)))) {
    // A non-fatal check, so a failed start still lets the test reach the waits below, whose
    // failures print the output.
    EXPECT_TRUE(started());
  }

 private:
  static std::vector<std::string> Env(const std::string& data_dir, std::vector<std::string> extra) {
    // The bearer is the one that --test-token-from-env reads. HOME and XDG_CONFIG_HOME point into
    // the data folder, so whatever the program keeps there stays in the test's folder and is
    // removed with it. The extra entries are appended after these.
    std::vector<std::string> env = {
        "QUORVALENT_DEV_BEARER=dev-token", "QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn"),
        "SENTRY_DSN=", "HOME=" + data_dir, "XDG_CONFIG_HOME=" + data_dir + "/.config"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  static std::vector<std::string> Argv(const std::string& broker_url, const std::string& data_dir,
                                       std::vector<std::string> extra_args) {
    // The session id conn-1 is what the handshake target and the grace-window warning are later
    // checked for.
    std::vector<std::string> argv = {BuildPath("bin/quorvalent-proxy"),
                                     "--tunnel",
                                     "--test-token-from-env",
                                     "--broker-url",
                                     broker_url,
                                     "--session-id",
                                     "conn-1",
                                     "--data-dir",
                                     data_dir};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return argv;
  }
};

class TunnelModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = fakebroker::Broker::Start();
    // ASSERT in SetUp ends the test before its body runs; TearDown still runs and finds broker_
    // null.
    ASSERT_TRUE(b.has_value()) << b.error().message();
    broker_ = std::move(*b);
    // A parameterized test's name holds a slash ("Name/Case"): taken as it
    // is, the folder would be Case inside a Name folder that nothing removes.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    // The pid and the test name keep concurrent runs of the binary, and each test, in folders of
    // their own; remove_all first clears what an earlier run with the same pid left.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-tunnel-e2e-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Null when Broker::Start failed in SetUp.
    if (broker_) broker_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Sends a request and returns the reply with that id.
  json::Value Call(int id, const std::string& method, const std::string& params) {
    // `method` and `params` go into the frame as raw text, unescaped, so callers pass JSON for
    // params.
    EXPECT_TRUE(broker_
                    ->Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" +
                           method + "\",\"params\":" + params + "}")
                    .has_value());
    // Takes the next frame the broker receives, whatever its id; callers therefore keep no other
    // reply pending while calling this.
    auto reply = broker_->Receive(seconds(20));
    EXPECT_TRUE(reply.has_value()) << "no reply to " << method;
    // An empty Value on any failure, so the caller's Find calls return null and its own checks
    // fail with their messages.
    if (!reply) return json::Value();
    auto v = json::Parse(*reply);
    EXPECT_TRUE(v.has_value()) << *reply;
    return v ? *v : json::Value();
  }

  std::string ToolText(const json::Value& reply) {
    const json::Value* result = reply.Find("result");
    // The marker carries the whole reply, so an assertion on the text shows an error reply in its
    // failure message.
    if (result == nullptr) return "<no result: " + json::Encode(reply) + ">";
    const json::Value* content = result->Find("content");
    // The text of the first content item only; an absent, non-array or empty content gives "".
    if (content == nullptr || !content->is_array() || content->as_array().empty()) return "";
    const json::Value* text = content->as_array()[0].Find("text");
    return text ? text->as_string() : "";
  }

  std::unique_ptr<fakebroker::Broker> broker_;
  std::filesystem::path dir_;
};

TEST_F(TunnelModeTest, SessionStartsSwapTheStoreAndCallsTravelTheTunnel) {
  TunnelProcess proc(*broker_, dir_.string());
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  auto hs = broker_->Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].authorization, "Bearer dev-token");
  // The session id from --session-id travels as a query parameter of the upgrade's target.
  EXPECT_NE(hs[0].target.find("session_id=conn-1"), std::string::npos) << hs[0].target;

  // Before any session start the knowledge tools have no store.
  json::Value list = Call(1, "tools/list", "{}");
  ASSERT_NE(list.Find("result"), nullptr) << json::Encode(list);
  EXPECT_EQ(list.Find("result")->Find("tools")->as_array().size(), 28u);
  // Before any session.start, the app-context tool's text says "unavailable".
  EXPECT_NE(ToolText(Call(2, "tools/call", R"({"name":"scoutrix.get_app_context","arguments":{}})"))
                .find("unavailable"),
            std::string::npos);

  // session.start is a plain message, not a JSON-RPC request: no reply is read for it, and the
  // next call's answer shows its effect.
  ASSERT_TRUE(broker_
                  ->Send(R"({"type":"session.start","session_id":"s-1","project_id":"alpha",)"
                         R"("account_id":"acc","app_context":{"target_url":"https://app.test/"}})")
                  .has_value());
  json::Value ctx = Call(3, "tools/call", R"({"name":"scoutrix.get_app_context","arguments":{}})");
  EXPECT_NE(ToolText(ctx).find("https://app.test/"), std::string::npos) << json::Encode(ctx);
  json::Value page =
      Call(4, "tools/call",
           R"({"name":"scoutrix.register_page","arguments":{"url":"https://app.test/a"}})");
  // The first page registered in the freshly created alpha store gets page_id 1.
  EXPECT_EQ(ToolText(page), R"({"is_new":true,"page_id":1})");
  // Stores live at <data dir>/projects/<project id>/scoutrix.db.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "projects" / "alpha" / "scoutrix.db"));

  // A project the store refuses: the session has no project memory, and
  // its pages go into no other project's file.
  ASSERT_TRUE(broker_
                  ->Send(R"({"type":"session.start","session_id":"s-2","project_id":"..",)"
                         R"("account_id":"acc"})")
                  .has_value());
  json::Value again =
      Call(5, "tools/call",
           R"({"name":"scoutrix.register_page","arguments":{"url":"https://app.test/a"}})");
  // rfind with position 0 returning 0 is a starts-with test on the tool's text.
  EXPECT_EQ(
      ToolText(again).rfind(R"({"error":"project memory is unavailable for this session: )", 0), 0u)
      << ToolText(again);

  // Another project: a store of its own.
  ASSERT_TRUE(broker_->Send(R"({"type":"session.start","session_id":"s-3","project_id":"beta"})")
                  .has_value());
  json::Value fresh =
      Call(6, "tools/call",
           R"({"name":"scoutrix.register_page","arguments":{"url":"https://app.test/a"}})");
  // The same URL as in alpha is new again with page_id 1, which shows beta opened a store of its
  // own.
  EXPECT_EQ(ToolText(fresh), R"({"is_new":true,"page_id":1})");

  // SIGTERM while the tunnel waits for a frame: a close frame and status 0.
  proc.Signal(SIGTERM);
  // The program's close frame reaches the broker before it exits.
  EXPECT_TRUE(broker_->WaitForClientClose(seconds(10)));
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
  const std::string out = proc.Output();
  // This log line comes from the refused ".." session.
  EXPECT_NE(out.find("proxy: OnSessionStart failed to open knowledge DB"), std::string::npos);
  EXPECT_NE(out.find("proxy: shutdown signal received"), std::string::npos) << out;
  EXPECT_NE(out.find("proxy: shutdown complete"), std::string::npos) << out;
  // session.start arrived in time, so no grace-window warning is logged.
  EXPECT_EQ(out.find("no session.start received within grace window"), std::string::npos);
}

TEST_F(TunnelModeTest, EachSessionStartOfAProjectIsAKnowledgeSessionOfItsOwn) {
  TunnelProcess proc(*broker_, dir_.string());
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  auto start = [&](const std::string& sid) {
    ASSERT_TRUE(broker_
                    ->Send(R"({"type":"session.start","session_id":")" + sid +
                           R"(","project_id":"alpha","app_context":{"max_steps_per_session":2}})")
                    .has_value());
  };
  auto tool = [&](int id, const std::string& name, const std::string& args) {
    return ToolText(
        Call(id, "tools/call", R"({"name":")" + name + R"(","arguments":)" + args + "}"));
  };
  const std::string click = R"({"action_type":"click"})";

  start("s-1");
  auto first = json::Parse(tool(1, "scoutrix.record_action", click));
  ASSERT_TRUE(first && first->Find("action_id") != nullptr);
  const int64_t s1_action = first->Find("action_id")->as_int();
  // The second action of s-1 reports step_limit_reached: true.
  EXPECT_NE(tool(2, "scoutrix.record_action", click).find("\"step_limit_reached\":true"),
            std::string::npos);

  start("s-2");
  const std::string fresh = tool(3, "scoutrix.record_action", click);
  // A new session start resets the step count, so the first action of s-2 carries no
  // step_limit_reached.
  EXPECT_EQ(fresh.find("step_limit_reached"), std::string::npos) << fresh;
  auto own = json::Parse(fresh);
  ASSERT_TRUE(own && own->Find("action_id") != nullptr) << fresh;
  auto bug = [&](int id, int64_t action) {
    return tool(id, "scoutrix.report_bug",
                R"({"action_id":)" + std::to_string(action) +
                    R"(,"bug_type":"visual","severity":"minor","description":"logo overlaps"})");
  };
  // An action recorded in s-1 cannot carry a bug reported during s-2.
  EXPECT_NE(bug(4, s1_action).find("belongs to a different session"), std::string::npos);
  EXPECT_NE(bug(5, own->Find("action_id")->as_int()).find("\"bug_id\""), std::string::npos);
  const std::string info = tool(6, "scoutrix.get_session_info", "{}");
  // The knowledge session's goal holds the broker's session id.
  EXPECT_NE(info.find("\"goal\":\"s-2\""), std::string::npos) << info;
  // The first session's knowledge session was finished when the second began.
  const std::string earlier = tool(7, "scoutrix.get_session_info", R"({"session_id":1})");
  EXPECT_NE(earlier.find("\"status\":\"completed\""), std::string::npos) << earlier;

  // The last one is finished when the program ends.
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
  auto rows =
      testsupport::KnowledgeSessions((dir_ / "projects" / "alpha" / "scoutrix.db").string());
  ASSERT_TRUE(rows) << rows.error().message();
  // Both rows are completed: s-1 when s-2 began, s-2 when SIGTERM ended the program.
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"s-1", "completed"},
                                                                     {"s-2", "completed"}}));
}

// A project file that is damaged, or locked by another program.
class TunnelBrokenStoreTest : public TunnelModeTest,
                              public ::testing::WithParamInterface<testsupport::BrokenFile> {};

TEST_P(TunnelBrokenStoreTest, TheNewSessionKeepsItsOwnPoliciesWithoutProjectMemory) {
  std::filesystem::create_directories(dir_ / "projects" / "beta");
  {
    // Both modes set to enforce, so the navigate calls below come back with refusals in their
    // text.
    std::ofstream cfg(dir_ / "config.yaml");
    cfg << "nav_scope_mode: enforce\nguardrail_mode: enforce\n";
  }
  // The fake worker writes the commands it receives to this file, which is read at the end.
  const std::string worker_log = (dir_ / "veskarn.log").string();
  // The program starts with alpha as its project, before any session start names one.
  TunnelProcess proc(*broker_, dir_.string(), {"--project-id", "alpha"},
                     {"FAKE_VESKARN_LOG=" + worker_log});
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  auto tool = [&](int id, const std::string& name, const std::string& args) {
    return ToolText(
        Call(id, "tools/call", R"({"name":")" + name + R"(","arguments":)" + args + "}"));
  };
  ASSERT_TRUE(broker_
                  ->Send(R"({"type":"session.start","session_id":"s-1","project_id":"alpha",)"
                         R"("app_context":{"target_url":"http://127.0.0.1:9/app"}})")
                  .has_value());
  // The alpha store opens, so the page gets an id.
  EXPECT_NE(tool(1, "scoutrix.register_page", R"({"url":"http://127.0.0.1:9/app/one"})")
                .find("\"page_id\""),
            std::string::npos);

  // The next session's project file cannot be opened.
  auto broken = testsupport::BrokenKnowledgeFile::Make(
      (dir_ / "projects" / "beta" / "scoutrix.db").string(), GetParam());
  ASSERT_TRUE(broken) << broken.error().message();
  // s-2 moves to beta, whose file is broken, and brings a new target URL and a sensitive area.
  ASSERT_TRUE(broker_
                  ->Send(R"({"type":"session.start","session_id":"s-2","project_id":"beta",)"
                         R"("app_context":{"target_url":"http://127.0.0.2:7/new",)"
                         R"("sensitive_areas":[{"url_pattern":"/admin/delete-all"}]}})")
                  .has_value());
  const std::string page =
      tool(2, "scoutrix.register_page", R"({"url":"http://127.0.0.2:7/new/a"})");
  EXPECT_EQ(page.rfind(R"({"error":"project memory is unavailable for this session: )", 0), 0u)
      << page;
  // The error names the reason the broken file gives, so each parameter's own cause is checked.
  EXPECT_NE(page.find(broken->why()), std::string::npos) << page;
  EXPECT_NE(tool(3, "scoutrix.get_app_context", "{}").find("http://127.0.0.2:7/new"),
            std::string::npos);
  // The sensitive area of s-2 applies even though its project memory is unavailable.
  EXPECT_NE(tool(4, "chrome.navigate", R"({"url":"http://127.0.0.2:7/admin/delete-all"})")
                .find("sensitive area \"/admin/delete-all\""),
            std::string::npos);
  // The page of s-1 is now outside the scope, whose host is that of the s-2 target: the old
  // policies were replaced.
  EXPECT_NE(tool(5, "chrome.navigate", R"({"url":"http://127.0.0.1:9/app/one"})")
                .find("outside the session's target scope \"127.0.0.2\""),
            std::string::npos);

  // The worker was told the new session's policies.
  std::ifstream in(worker_log);
  std::string last_nav, last_guard, all;
  // Only the last configure lines count, since earlier ones came from the start and from s-1;
  // `all` is kept for the failure message.
  for (std::string line; std::getline(in, line);) {
    all += line + "\n";
    if (line.find("\"configure_navscope\"") != std::string::npos) last_nav = line;
    if (line.find("\"configure_guardrail\"") != std::string::npos) last_guard = line;
  }
  EXPECT_NE(last_nav.find(R"("target_url":"http://127.0.0.2:7/new")"), std::string::npos) << all;
  EXPECT_NE(last_guard.find(R"("patterns":["/admin/delete-all"])"), std::string::npos)
      << last_guard;

  // The broken file is released before the program is stopped.
  ASSERT_TRUE(broken->Release());
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
  EXPECT_NE(proc.Output().find("proxy: OnSessionStart failed to open knowledge DB"),
            std::string::npos);
  // The previous project's file holds nothing of the new session.
  auto rows =
      testsupport::KnowledgeSessions((dir_ / "projects" / "alpha" / "scoutrix.db").string());
  ASSERT_TRUE(rows) << rows.error().message();
  // No session row in alpha has s-2 as its goal.
  for (const auto& [goal, status] : *rows) EXPECT_NE(goal, "s-2");
  // Alpha holds exactly the one page registered under s-1.
  EXPECT_EQ(testsupport::KnowledgePageURLs((dir_ / "projects" / "alpha" / "scoutrix.db").string()),
            std::vector<std::string>{"http://127.0.0.1:9/app/one"});
}

INSTANTIATE_TEST_SUITE_P(Stores, TunnelBrokenStoreTest,
                         ::testing::Values(testsupport::BrokenFile::kDamaged,
                                           testsupport::BrokenFile::kLocked),
                         [](const auto& info) {
                           // Case names must be alphanumeric; with these, a test's name becomes
                           // "Name/Damaged" or "Name/Locked", whose slash SetUp replaces.
                           return info.param == testsupport::BrokenFile::kDamaged ? "Damaged"
                                                                                  : "Locked";
                         });

// The broker pings and cancels a long call while it runs: the ping is
// answered at once, the cancelled call stops and sends nothing, and the
// next request (answered only after the call has ended) shows that no late
// reply of it followed. Ids then repeat on a new connection, a cancelled
// one and one cancelled after its call ended among them, and each is
// answered.
TEST_F(TunnelModeTest, PingAndCancelDuringACallAndIdsAfterAReconnect) {
  TunnelProcess proc(*broker_, dir_.string());
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  auto send = [&](const std::string& frame) { ASSERT_TRUE(broker_->Send(frame).has_value()); };
  auto initialize = [&](int id) {
    json::Value init = Call(id, "initialize",
                            R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                            R"("clientInfo":{"name":"broker","version":"1"}})");
    ASSERT_NE(init.Find("result"), nullptr) << json::Encode(init);
  };
  auto cancel = [&](int id) {
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}");
  };
  // The replies up to and including the one with `id`, in arrival order.
  auto replies_until = [&](int id) {
    // Stops at the first missing or non-numeric id, or at a receive timeout, returning the ids
    // read so far.
    std::vector<int64_t> ids;
    for (;;) {
      auto raw = broker_->Receive(seconds(20));
      EXPECT_TRUE(raw.has_value()) << "no reply " << id << "; so far " << ids.size();
      if (!raw) return ids;
      auto v = json::Parse(*raw);
      EXPECT_TRUE(v && v->Find("id") && v->Find("id")->is_number()) << *raw;
      if (!v || !v->Find("id") || !v->Find("id")->is_number()) return ids;
      ids.push_back(v->Find("id")->as_int());
      if (ids.back() == id) return ids;
    }
  };
  // The selector's sleep_ms of 6000 makes the call last about six seconds, well within its
  // timeout_ms of 10000, so only the cancel can end it early.
  const std::string long_wait =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chrome.wait_for",)"
      R"("arguments":{"selector":"fake:{\"sleep_ms\":6000,\"data\":{\"matched\":true}}",)"
      R"("timeout_ms":10000}}})";

  initialize(1);
  send(long_wait);
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // Only the ping's reply arrives, which shows it was answered while call 2 still ran.
  EXPECT_EQ(replies_until(3), std::vector<int64_t>{3}) << "the ping waited for the call";
  cancel(2);
  send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  // Had the cancelled call replied, id 2 would appear before 5, since the list is answered only
  // after the call ended.
  EXPECT_EQ(replies_until(5), (std::vector<int64_t>{4, 5})) << "the cancelled call replied";

  // A quick call, cancelled only after its answer.
  json::Value quick =
      Call(6, "tools/call", R"({"name":"scoutrix.get_app_context","arguments":{}})");
  ASSERT_NE(quick.Find("result"), nullptr) << json::Encode(quick);
  // A cancel for a call already answered: nothing is awaited, and the reconnect below checks that
  // id 6 still works.
  cancel(6);

  // A normal close by the broker; the program dials again, making a second connection.
  ASSERT_TRUE(broker_->Close(1000, "moving you").has_value());
  ASSERT_TRUE(broker_->WaitForConnections(2, seconds(20))) << proc.Output();
  // A new connection needs its own initialize; ids 2 and 6 are then used again and each must be
  // answered.
  initialize(1);
  for (int id : {2, 6}) {
    SCOPED_TRACE(id);
    json::Value again =
        Call(id, "tools/call", R"({"name":"scoutrix.get_app_context","arguments":{}})");
    EXPECT_NE(again.Find("result"), nullptr) << json::Encode(again);
  }
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
}

// A call cancelled while it waited behind a long one never ran when the
// broker dropped the connection, and a cancel named a call that never came
// at all. The broker then asks again on the next connection, with those ids
// and without an initialize: each call is answered, once, and the revision
// the last connection negotiated is gone with it.
TEST_F(TunnelModeTest, ACancelledCallAskedAgainOnTheNextConnectionIsAnsweredOnce) {
  TunnelProcess proc(*broker_, dir_.string());
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  auto send = [&](const std::string& frame) { ASSERT_TRUE(broker_->Send(frame).has_value()); };
  // The id of the next reply, as JSON text.
  auto next_id = [&]() -> std::string {
    auto raw = broker_->Receive(seconds(20));
    if (!raw) return "<no reply>";
    auto v = json::Parse(*raw);
    if (!v || !v->Find("id")) return "<no id: " + *raw + ">";
    return json::Encode(*v->Find("id"));
  };
  auto app_context = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"scoutrix.get_app_context","arguments":{}}})";
  };
  auto cancel = [&](int id) {
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}");
  };
  // A batch of one ping with the string id "b", used below on a connection with no initialize.
  const std::string batch = R"([{"jsonrpc":"2.0","id":"b","method":"ping"}])";

  json::Value init = Call(1, "initialize", R"({"protocolVersion":"2025-03-26","capabilities":{}})");
  ASSERT_NE(init.Find("result"), nullptr) << json::Encode(init);
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"chrome.wait_for",)"
       R"("arguments":{"selector":"fake:{\"sleep_ms\":6000,\"data\":{\"matched\":true}}",)"
       R"("timeout_ms":10000}}})");
  send(app_context(3));
  // Id 3 is cancelled while it waits behind call 2; no request with id 6 was ever sent.
  cancel(3);
  cancel(6);
  // Answered beside the running call, after the cancels were taken.
  send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  // Ping 4 is the next reply, ahead of call 2, which is still sleeping, and of the cancelled call
  // 3.
  EXPECT_EQ(next_id(), "4");
  // The broker drops the connection while call 2 still runs.
  ASSERT_TRUE(broker_->Close(1000, "moving you").has_value());

  ASSERT_TRUE(broker_->WaitForConnections(2, seconds(20))) << proc.Output();
  for (int id : {3, 6}) {
    // Each id is answered once, without an initialize on this connection.
    send(app_context(id));
    EXPECT_EQ(next_id(), std::to_string(id)) << proc.Output();
  }
  send(batch);
  auto refused = broker_->Receive(seconds(20));
  ASSERT_TRUE(refused.has_value());
  // -32600 refuses the batch: the revision negotiated on the last connection no longer applies.
  EXPECT_NE(refused->find("-32600"), std::string::npos) << *refused;
  // Nothing more of those ids (nor of the dropped call) came before this ping.
  send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  // Ping 5 comes next, so no late reply for 2, 3 or 6 came before it.
  EXPECT_EQ(next_id(), "5");
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
}

// Batches are answered after an initialize of the revision whose receivers
// must take them, and refused after any other, on the same connection.
TEST_F(TunnelModeTest, ABatchAfterEachRevision) {
  TunnelProcess proc(*broker_, dir_.string());
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  int id = 0;
  // Four revisions in turn on one connection; each initialize replaces the one before.
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    json::Value init =
        Call(++id, "initialize",
             std::string(R"({"protocolVersion":")") + version + R"(","capabilities":{}})");
    // The program answers with the revision it was offered.
    ASSERT_EQ(init.Find("result")->Find("protocolVersion")->as_string(), version);
    ASSERT_TRUE(broker_
                    ->Send(R"([{"jsonrpc":"2.0","id":"p","method":"ping"},)"
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"}])")
                    .has_value());
    auto raw = broker_->Receive(seconds(20));
    ASSERT_TRUE(raw.has_value());
    if (std::string_view(version) == "2025-03-26") {
      // The notification in the batch has no reply, so the answer array holds the ping's reply
      // alone.
      EXPECT_EQ(*raw, R"([{"jsonrpc":"2.0","id":"p","result":{}}])");
    } else {
      auto v = json::Parse(*raw);
      ASSERT_TRUE(v && v->Find("error")) << *raw;
      // Under every other revision, the whole batch is refused with -32600.
      EXPECT_EQ(v->Find("error")->Find("code")->as_int(), -32600);
    }
  }
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
}

TEST_F(TunnelModeTest, NoSessionStartWithinTheGraceWindowWarnsOnce) {
  TunnelProcess proc(*broker_, dir_.string());
  ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  // Polls the output every 100 ms for up to 20 s, since the warning comes only once the grace
  // window has passed.
  while (proc.Output().find("grace window") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  proc.Signal(SIGINT);
  // SIGINT ends the mode with status 0, as SIGTERM does.
  EXPECT_EQ(proc.Wait(seconds(20)), 0) << proc.Output();
  const std::string out = proc.Output();
  const size_t at = out.find("proxy: no session.start received within grace window");
  ASSERT_NE(at, std::string::npos) << out;
  // The rest of the line after the warning's text; the warning's fields are checked in it.
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(R"("session_id":"conn-1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("grace_window":5000000000)"), std::string::npos) << line;
  // Searches only past that line, so a second warning anywhere later fails the test.
  EXPECT_EQ(out.find("grace window", at + line.size()), std::string::npos) << "warned twice";
}

TEST_F(TunnelModeTest, FatalRefusalsEndWithStatusOne) {
  struct Case {
    int close_code;  // 0: refuse the handshake with 401
    std::string log;
  };
  // Both cases expect the same log line and status 1: a close code 4409 after the upgrade, and a
  // 401 refusal of the handshake itself.
  for (const Case& c : {Case{4409, "proxy: fatal tunnel error — operator action required"},
                        Case{0, "proxy: fatal tunnel error — operator action required"}}) {
    SCOPED_TRACE(c.close_code);
    // Set for each case, so the first case accepts the handshake and the second refuses it.
    broker_->RefuseWith401(c.close_code == 0);
    // Handshakes from earlier cases are counted, so the growth shows this process tried at least
    // once.
    const int before = static_cast<int>(broker_->Handshakes().size());
    TunnelProcess proc(*broker_, dir_.string(), {"--project-id", "gamma"});
    if (c.close_code != 0) {
      // Only an accepted handshake opens a connection for the broker to close.
      ASSERT_TRUE(broker_->WaitForConnections(1, seconds(20))) << proc.Output();
      ASSERT_TRUE(broker_->Close(c.close_code, "duplicate").has_value());
    }
    // Status 1, with no signal sent: the program ends on its own after the refusal.
    EXPECT_EQ(proc.Wait(seconds(30)), 1) << proc.Output();
    EXPECT_GT(static_cast<int>(broker_->Handshakes().size()), before);
    EXPECT_NE(proc.Output().find(c.log), std::string::npos) << proc.Output();
  }
}

TEST(TunnelModeFlagsTest, MissingBrokerOrSessionIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--tunnel"}, "error: --broker-url is required in --tunnel mode"},
           {{"--tunnel", "--broker-url", "ws://127.0.0.1:1/proxy/connect"},
            "error: --session-id is required in --tunnel mode"},
           {{"--tunnel", "--broker-url", "ws://127.0.0.1:1/x", "--session-id", "s",
             "--test-token-from-env"},
            "error: --test-token-from-env requires $QUORVALENT_DEV_BEARER to be set"},
       }) {
    SpawnOptions o;
    o.argv = {BuildPath("bin/quorvalent-proxy")};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    // The bearer variable is given no value, and the third case expects the message that it must
    // be set.
    o.env = ChildEnv({"QUORVALENT_DEV_BEARER=", "SENTRY_DSN="});
    o.stdin_mode = o.stdout_mode = SpawnOptions::Stdio::kNull;
    // Only stderr is piped, since the usage message is checked there.
    o.stderr_mode = SpawnOptions::Stdio::kPipe;
    auto child = Spawn(o);
    ASSERT_TRUE(child.has_value());
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->stderr_fd, buf, sizeof buf)) > 0) err.append(buf, n);
    CloseFd(child->stderr_fd);
    auto ws = WaitPid(child->pid);
    ASSERT_TRUE(ws.has_value());
    // Usage errors end with status 2, apart from the 1 of fatal tunnel errors.
    EXPECT_EQ(WEXITSTATUS(*ws), 2) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qv
