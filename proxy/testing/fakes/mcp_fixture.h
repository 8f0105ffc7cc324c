// What the tool server's tests share: a tool server behind a dispatcher,
// built from fakes (browser, sink, uploader, stats reader), a fake clock, an
// optional real knowledge store in a fresh folder, and calls made as raw
// JSON-RPC messages.
#ifndef QV_TESTING_FAKES_MCP_FIXTURE_H_
#define QV_TESTING_FAKES_MCP_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/store.h"
#include "proxy/mcp/server.h"
#include "proxy/testing/fakes/mcp_fakes.h"

namespace qv::mcp {

// 2026-01-02T03:04:05Z
inline SystemTime TestEpoch() { return SystemTime(std::chrono::seconds(1767323045)); }

struct Reply {
  bool ok = false;        // a tools/call result arrived
  bool is_error = false;  // the result is marked as an error
  std::string text;       // the first content item's text
  json::Value message;    // the whole JSON-RPC reply
  json::Value content;    // the result's "content" array
  // `text` parsed as JSON (null when it is not JSON).
  json::Value JSON() const {
    auto v = json::Parse(text);
    return v ? *v : json::Value();
  }
};

class ToolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_mcp_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    dispatcher_.reset();
    if (store_) IgnoreError(store_->Close());  // a test that cares closes its own
    std::filesystem::remove_all(dir_);
  }

  // Opens a real knowledge store for the server (before Build).
  void OpenStore(std::string_view app_context_json = R"({"target_url":"https://app.test"})") {
    auto v = json::Parse(app_context_json);
    ASSERT_TRUE(v);
    auto s =
        knowledge::Open(dir_, "proj", "goal", "", std::make_shared<const json::Value>(*v), clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  void SetHostPolicy(std::string_view mode, std::string target) {
    auto m = navscope::ParseMode(mode);
    ASSERT_TRUE(m) << m.error().message();
    host_policy_ =
        std::make_shared<const navscope::HostPolicy>(navscope::NewHostPolicy(*m, target));
  }
  void SetGuardrail(std::string_view mode, const std::vector<std::string>& patterns) {
    auto m = guardrail::ParseMode(mode);
    ASSERT_TRUE(m) << m.error().message();
    std::vector<guardrail::CompiledPattern> compiled;
    for (const auto& p : patterns) {
      auto c = guardrail::CompilePattern(p);
      ASSERT_TRUE(c) << p;
      compiled.push_back(*c);
    }
    guardrail_ =
        std::make_shared<const guardrail::Policy>(guardrail::NewPolicy(*m, std::move(compiled)));
  }

  std::shared_ptr<mcpserver::Server> NewServer() {
    ToolServerOptions opts;
    opts.clock = &clock_;
    opts.run_background = [this](std::function<void()> task) {
      MutexLock lock(bg_mu_);
      background_.push_back(std::move(task));
    };
    opts.encoder = encoder_;
    return NewMCPServer(browser_, store_, uploader_, session_id_, sink_, host_policy_, guardrail_,
                        stats_, opts);
  }

  // Puts a server built from the current members behind the dispatcher.
  void Build() {
    if (dispatcher_) {
      dispatcher_->Replace(NewServer());
    } else {
      dispatcher_ = NewServerDispatcher(NewServer());
    }
  }

  // The raw reply to one raw message.
  std::optional<std::string> Send(std::string_view raw,
                                  const Context& ctx = Context::Background()) {
    if (!dispatcher_) Build();
    auto r = dispatcher_->Dispatch(ctx, raw);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  static std::string CallMessage(int64_t id, std::string_view tool, std::string_view args_json) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":" + json::Encode(json::Value(tool)) +
           ",\"arguments\":" + std::string(args_json) + "}}";
  }

  static Reply ParseReply(const std::optional<std::string>& raw) {
    Reply r;
    if (!raw) return r;
    auto msg = json::Parse(*raw);
    if (!msg || !msg->is_object()) return r;
    r.message = *msg;
    const json::Value* result = msg->Find("result");
    if (!result || !result->is_object()) return r;
    r.ok = true;
    if (const json::Value* e = result->Find("isError"); e && e->is_bool())
      r.is_error = e->as_bool();
    if (const json::Value* c = result->Find("content"); c && c->is_array()) {
      r.content = *c;
      if (!c->as_array().empty()) {
        if (const json::Value* t = c->as_array()[0].Find("text"); t && t->is_string()) {
          r.text = t->as_string();
        }
      }
    }
    return r;
  }

  Reply Call(std::string_view tool, std::string_view args_json = "{}") {
    return ParseReply(Send(CallMessage(++next_id_, tool, args_json)));
  }

  // Runs the background tasks queued so far (live uploads), in order.
  void RunBackground() {
    std::vector<std::function<void()>> tasks;
    {
      MutexLock lock(bg_mu_);
      tasks.swap(background_);
    }
    for (auto& t : tasks) t();
  }
  size_t PendingBackground() {
    MutexLock lock(bg_mu_);
    return background_.size();
  }

  std::string dir_;
  FakeClock clock_{TestEpoch()};
  std::shared_ptr<fakes::FakeBrowser> browser_ = std::make_shared<fakes::FakeBrowser>();
  std::shared_ptr<fakes::FakeSink> sink_ = std::make_shared<fakes::FakeSink>();
  std::shared_ptr<fakes::FakeUploader> uploader_ = std::make_shared<fakes::FakeUploader>();
  std::shared_ptr<fakes::FakeStatsReader> stats_ = std::make_shared<fakes::FakeStatsReader>();
  std::shared_ptr<knowledge::Store> store_;
  std::string session_id_ = "sess-1";
  std::shared_ptr<const navscope::HostPolicy> host_policy_;
  std::shared_ptr<const guardrail::Policy> guardrail_;
  Encoder encoder_;
  std::unique_ptr<ServerDispatcher> dispatcher_;
  int64_t next_id_ = 0;

  Mutex bg_mu_;
  std::vector<std::function<void()>> background_ QV_GUARDED_BY(bg_mu_);
};

}  // namespace qv::mcp

#endif  // QV_TESTING_FAKES_MCP_FIXTURE_H_
