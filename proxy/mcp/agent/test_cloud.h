// The fixture of the agent tool tests: a loopback server standing in for
// the cloud, the real HTTP client behind a bearer-adding wrapper (as the
// login transport adds it), and a helper that runs one tools/call through
// the MCP server.
#ifndef QV_MCP_AGENT_TEST_CLOUD_H_
#define QV_MCP_AGENT_TEST_CLOUD_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/mcp/agent/agent.h"
#include "proxy/testing/pageserver/page_server.h"

namespace qv::agent {

inline constexpr char kTestBearer[] = "tok-123";

// Puts "Authorization: Bearer <token>" on every request.
class BearerClient : public httpclient::Client {
 public:
  BearerClient(std::shared_ptr<httpclient::Client> inner, std::string token)
      : inner_(std::move(inner)), token_(std::move(token)) {}
  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& request) override {
    httpclient::Request copy = request;
    copy.headers.emplace_back("Authorization", "Bearer " + token_);
    return inner_->Do(ctx, copy);
  }

 private:
  std::shared_ptr<httpclient::Client> inner_;
  std::string token_;
};

// What a tool call answered.
struct ToolReply {
  bool is_error = false;
  std::string text;
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = pageserver::Server::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);
  }

  // A config with every scope a login grants.
  Config LoggedIn() const {
    Config c;
    c.api_url = cloud_->Url("");
    c.label = "test-machine";
    c.http_client = std::make_shared<BearerClient>(httpclient::NewCurlClient(), kTestBearer);
    c.scopes = {"agent:read", "agent:write", "agent:resolve", "tunnel"};
    return c;
  }

  // Runs `tool` with `args_json` (raw JSON text of "arguments") on a fresh
  // server over `config`.
  ToolReply Call(const Config& config, const std::string& tool, const std::string& args_json) {
    auto server = NewServer(config);
    std::string msg = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                      R"(","arguments":)" + args_json + "}}";
    auto raw = server->HandleMessage(Context::Background(), msg);
    ToolReply out;
    EXPECT_TRUE(raw);
    if (!raw) return out;
    auto parsed = json::Parse(*raw);
    EXPECT_TRUE(parsed) << *raw;
    const json::Value* result = parsed ? parsed->Find("result") : nullptr;
    EXPECT_NE(result, nullptr) << *raw;
    if (result == nullptr) return out;
    const json::Value* is_error = result->Find("isError");
    out.is_error = is_error != nullptr && is_error->as_bool();
    const json::Array& content = result->Find("content")->as_array();
    EXPECT_EQ(content.size(), 1u) << *raw;
    if (!content.empty()) out.text = content[0].Find("text")->as_string();
    return out;
  }
  ToolReply Call(const std::string& tool, const std::string& args_json) {
    return Call(LoggedIn(), tool, args_json);
  }

  std::unique_ptr<pageserver::Server> cloud_;
};

}  // namespace qv::agent

#endif  // QV_MCP_AGENT_TEST_CLOUD_H_
