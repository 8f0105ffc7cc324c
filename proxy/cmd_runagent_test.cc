/*
 * Runs the agent's stdio mode end to end against a local page server that stands in for the cloud,
 * under a temporary HOME and a session bus address that points at nothing. RunAgent feeds JSON-RPC
 * tool calls through one pipe and collects stdout through another. It parses each printed line
 * into results keyed by request id, or into stray lines. The tests then check the status, the
 * replies, the requests the page server recorded and the token file on disk, covering a dev
 * bearer, no login, a corrupt login, a refreshed login and cancellation.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/mcp/agent/agent.h"
#include "proxy/runagent.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::entry {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed ids that the tests splice into tool arguments as JSON strings.
constexpr char kProject[] = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr char kBug[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The arguments are raw JSON pasted in unescaped, and so is the tool name; for example ToolCall(7,
// "quorvalent.get_bugs", "{}") yields
// {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quorvalent.get_bugs","arguments":{}}}
// followed by a newline.
std::string ToolCall(int id, const std::string& tool, const std::string& args) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool + "\",\"arguments\":" + args +
         "}}\n";
}

// One run of the agent mode: the input written to its stdin (then closed),
// what it printed on stdout and stderr, and its exit status.
struct AgentRun {
  // Stays -1 only if RunAgentStdio was never reached.
  int status = -1;
  std::string out;
  std::string err;
  // The tool results by request id: the text and whether it is an error.
  std::map<int64_t, std::pair<std::string, bool>> results;
  // Every stdout line that is not a JSON-RPC message.
  std::vector<std::string> stray;
};

// Loops until read returns 0 (every write end closed) or -1, so it returns only once the agent's
// stdout pipe has no writer left.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

AgentRun RunAgent(const AgentStdioOptions& opts, const std::string& input,
                  const Context& ctx = Context::Background()) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Empty input keeps the write end open, so only the context ends serving.
  if (!input.empty()) {
    // The whole input is written before the agent starts and nothing reads it yet, so it must fit
    // in the pipe's buffer.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  }
  std::string printed;
  // Draining stdout on another thread keeps the agent from blocking on a full pipe while it serves
  // on this one.
  std::thread reader([&] { printed = ReadAll(out[0]); });
  AgentRun r;
  ::testing::internal::CaptureStderr();
  r.status = RunAgentStdio(ctx, opts, in[0], out[1]);
  r.err = ::testing::internal::GetCapturedStderr();
  ::close(out[1]);
  reader.join();
  if (input.empty()) ::close(in[1]);
  ::close(in[0]);
  ::close(out[0]);
  r.out = printed;
  // Splits on newlines: a final line without one is still taken, and a trailing newline adds no
  // empty line because the loop stops when start reaches the size.
  size_t start = 0;
  while (start < printed.size()) {
    size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    std::string line = printed.substr(start, end - start);
    start = end + 1;
    auto v = json::Parse(line);
    const json::Value* id = v ? v->Find("id") : nullptr;
    const json::Value* result = v ? v->Find("result") : nullptr;
    if (!v || !v->Find("jsonrpc")) {
      r.stray.push_back(line);
      continue;
    }
    // Messages without both an id and a result are dropped rather than recorded.
    if (!id || !result) continue;
    const json::Value* content = result->Find("content");
    std::string text;
    // Only the first content item's text is kept; the text stays empty when content is missing or
    // empty.
    if (content && content->is_array() && !content->as_array().empty()) {
      if (const json::Value* t = content->as_array()[0].Find("text"); t && t->is_string()) {
        text = t->as_string();
      }
    }
    const json::Value* is_error = result->Find("isError");
    // isError counts only when it is the boolean true; a repeated id overwrites the earlier
    // result.
    r.results[id->as_int()] = {text, is_error && is_error->is_bool() && is_error->as_bool()};
  }
  return r;
}

std::string Header(const pageserver::Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// A temporary home and data folder, with the keyring out of reach so the
// token store falls back to the encrypted file.
class AgentStdioTest : public ::testing::Test {
 protected:
  // Every test gets a fresh temporary root and its own page server, and opts_ points the agent at
  // that server with label host-1.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-agent-stdio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = std::make_unique<testsupport::ScopedEnv>("HOME", root_);
    bus_ = std::make_unique<testsupport::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                    "unix:path=" + root_ + "/no-bus");
    auto cloud = pageserver::Server::Start();
    ASSERT_TRUE(cloud.has_value());
    cloud_ = std::move(*cloud);
    opts_.api_url = cloud_->Url("/");
    opts_.label = "host-1";
    opts_.data_dir = root_ + "/data";
  }
  void TearDown() override {
    // The server is stopped before the folder it may have served from is removed.
    cloud_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string root_;
  std::unique_ptr<testsupport::ScopedEnv> home_, bus_;
  std::unique_ptr<pageserver::Server> cloud_;
  AgentStdioOptions opts_;
};

TEST_F(AgentStdioTest, DevBearerTouchesNoStoreAndLacksTheResolveScope) {
  cloud_->Json("/api/agent/bugs", R"({"bugs":[]})");
  opts_.dev_bearer = "dev-123";
  AgentRun r = RunAgent(
      opts_,
      ToolCall(1, "quorvalent.get_bugs", std::string("{\"project_id\":\"") + kProject + "\"}") +
          ToolCall(2, "quorvalent.resolve_bug",
                   std::string("{\"bug_id\":\"") + kBug + "\",\"resolution\":\"resolved\"}"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.stray.empty());
  ASSERT_EQ(r.results.count(1), 1u) << r.out;
  EXPECT_FALSE(r.results[1].second) << r.results[1].first;
  // The expected text has a space after the colon that the served body lacks, so the result is the
  // agent's own rendering of the response, not the raw body.
  EXPECT_THAT(r.results[1].first, HasSubstr("\"bugs\": []"));
  auto reqs = cloud_->RequestsFor("/api/agent/bugs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Header(reqs[0], "authorization"), "Bearer dev-123");
  EXPECT_EQ(r.results[2],
            std::make_pair(std::string("this token lacks required scope \"agent:resolve\"; run "
                                       "'quorvalent-proxy login' to re-consent"),
                           true));
  // The data folder never being created shows that the dev bearer path opened no token store.
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir));
}

TEST_F(AgentStdioTest, WithoutStoredLoginToolsAskForLoginAndInputEndIsSuccess) {
  AgentRun r = RunAgent(opts_, ToolCall(7, "quorvalent.get_bugs", "{}"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.stray.empty());
  EXPECT_EQ(r.results[7], std::make_pair(std::string(agent::kNoLoginText), true));
  EXPECT_TRUE(cloud_->Requests().empty());
}

// A token file that does not parse ends the run with status 1 before any reply is printed, not
// even one for the pending tool call.
TEST_F(AgentStdioTest, CorruptStoredLoginStopsBeforeServing) {
  std::filesystem::create_directories(opts_.data_dir);
  {
    FILE* f = std::fopen((opts_.data_dir + "/tokens-v1.enc").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a token file\n", f);
    std::fclose(f);
  }
  AgentRun r = RunAgent(opts_, ToolCall(1, "quorvalent.get_bugs", "{}"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("error: auth manager: tokenstore: "));
  EXPECT_EQ(r.out, "");
}

TEST_F(AgentStdioTest, StoredLoginIsRefreshedOnDemandAndSaved) {
  auto store = tokenstore::NewFileStore(opts_.data_dir);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  tokenstore::Record rec;
  rec.tokens.access_token = "old";
  rec.tokens.refresh_token = "r1";
  // The expiry is only five seconds away, and the test expects exactly one refresh before the bugs
  // call, so a token this close to expiry is treated as due.
  rec.tokens.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(5);
  rec.tokens.scopes = std::vector<std::string>{"agent:read"};
  rec.tokens.machine_label = "host-1";
  // Saved under the same label as opts_.label, which is what the agent looks up.
  ASSERT_TRUE((*store)->Save("host-1", rec).has_value());

  cloud_->Json("/api/auth/proxy/token",
               R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})");
  cloud_->Json("/api/agent/bugs", R"({"bugs":[]})");
  AgentRun r = RunAgent(opts_, ToolCall(1, "quorvalent.get_bugs",
                                        std::string("{\"project_id\":\"") + kProject + "\"}") +
                                   ToolCall(2, "quorvalent.trigger_test",
                                            std::string("{\"project_id\":\"") + kProject + "\"}"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.results[1].second) << r.results[1].first;
  // The stored login's own scopes decide: it lacks agent:write.
  EXPECT_EQ(r.results[2].first,
            "this token lacks required scope \"agent:write\"; run 'quorvalent-proxy login' to "
            "re-consent");

  auto refreshes = cloud_->RequestsFor("/api/auth/proxy/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body,
            "client_id=quorvalent-proxy&grant_type=refresh_token&refresh_token=r1");
  auto calls = cloud_->RequestsFor("/api/agent/bugs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Header(calls[0], "authorization"), "Bearer fresh");

  // Reloading from the store proves that the rotated pair (fresh, r2) was written back, not only
  // used in memory.
  auto saved = (*store)->Load("host-1");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->tokens.access_token, "fresh");
  EXPECT_EQ(saved->tokens.refresh_token, "r2");
}

TEST_F(AgentStdioTest, CancelledContextEndsServingWithFailure) {
  opts_.dev_bearer = "dev-123";
  // The cancel fires after about 100 ms; because RunAgent gets empty input, stdin stays open and
  // cancellation is the only thing that ends serving.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // The input stays open: only the cancellation ends serving.
  AgentRun r = RunAgent(opts_, "", ctx);
  canceller.join();
  // A cancelled run reports failure and prints nothing.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qv::entry
