// A peer that refuses a request often quotes what it was sent: the refresh
// token it rejected, the bearer it did not accept, the device code it does
// not know. Every such answer reaches an error text, which the program logs
// (to the journal and the ring the diagnostics bundle is made of) and
// prints. Here each of the program's cloud and broker clients is answered
// with a refusal quoting every secret the process holds, in every spelling,
// and the log lines, the ring and the printed text are searched for them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/files.h"
#include "proxy/base/held_secrets.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/commands.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/mcp/agent/rest_client.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/spellings.h"
#include "proxy/tunnel/tunnel.h"
#include "proxy/upload/upload.h"

namespace qv {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

struct Secret {
  const char* what;
  std::string value;
};

// Values with the characters that escaping changes, so each spelling
// differs from the others.
const std::vector<Secret>& Secrets() {
  static const auto* secrets = new std::vector<Secret>{
      {"access token", "ACCESS6-5f1e9a0c77d2+q/r=41aa"},
      {"refresh token", "REFRESH1-796358b5ac64+x/y=882b3473"},
      {"device code", "DEVICE3-0b7e55c1d9&z=7"},
      {"developer bearer", "DEVBEARER-e4d2 91f0/7c"},
      {"dashboard token", "WEBUI9-Hk2mP0qLxZr4tYv8"},
  };
  return *secrets;
}

// A refusal that quotes every secret in every spelling, in prose, as a
// form pair and as a JSON member of another name.
std::string QuotingBody() {
  std::string body = "upstream rejected the request:";
  for (const Secret& s : Secrets()) {
    for (const std::string& spelling : testsupport::QuotedSpellings(s.value)) {
      body += " raw " + spelling + " refresh_token=" + spelling + " {\"was\":\"" + spelling + "\"}";
    }
  }
  return body;
}

pageserver::Reply Refusal(int status) {
  pageserver::Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = QuotingBody();
  return r;
}

// Standard error of this process, caught into a file while it lives.
class CaughtStderr {
 public:
  explicit CaughtStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaughtStderr() { Release(); }
  std::string Release() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    auto text = ReadFile(path_);
    return text ? *text : "";
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class QuotedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-quoted.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The process holds its secrets the ways the program comes by them.
    auth::Tokens tokens;
    tokens.access_token = Secrets()[0].value;
    tokens.refresh_token = Secrets()[1].value;
    auth::HoldTokens(tokens);
    for (size_t i = 2; i < Secrets().size(); ++i) HoldSecret(Secrets()[i].value);
    logging::InitJSON("proxy", /*verbose=*/true, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      journal_ += line;
    });
    auto server = pageserver::Server::Start();
    ASSERT_TRUE(server);
    peer_ = std::move(*server);
  }
  void TearDown() override {
    SetLogger(nullptr);
    ForgetHeldSecretsForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::string Journal() {
    std::lock_guard<std::mutex> l(mu_);
    return journal_;
  }

  std::string dir_;
  std::mutex mu_;
  std::string journal_;
  std::unique_ptr<pageserver::Server> peer_;
};

TEST_F(QuotedSecretsTest, NoErrorPathPassesOnASecretAPeerQuotes) {
  const std::string base = peer_->Url("");
  const std::string broker = "ws://" + base.substr(7) + "/proxy/connect";
  const std::string access = Secrets()[0].value;
  peer_->Handle("/api/auth/proxy/token", [](const pageserver::Request&) { return Refusal(500); });
  peer_->Json("/api/auth/proxy/device/code",
              R"({"device_code":")" + Secrets()[2].value +
                  R"(","user_code":"QRST-WXYZ","verification_uri":"http://127.0.0.1/device",)"
                  R"("expires_in":600,"interval":1})");
  // The device poll's refusal is an OAuth error whose description quotes.
  peer_->Handle("/api/auth/proxy/device/token", [](const pageserver::Request&) {
    pageserver::Reply r = Refusal(500);
    std::string description;
    json::AppendQuoted(description, r.body);
    r.content_type = "application/json";
    r.body = R"({"error":"server_error","error_description":)" + description + "}";
    return r;
  });
  peer_->Handle("/session/s-1/screenshots",
                [](const pageserver::Request&) { return Refusal(500); });
  peer_->Handle("/proxy/connect", [](const pageserver::Request&) { return Refusal(401); });
  peer_->Handle("/api/agent/bugs/b-1", [](const pageserver::Request&) { return Refusal(500); });
  const std::string shot = dir_ + "/shot.png";
  ASSERT_TRUE(WriteFileAtomic(shot, "PNG"));

  struct Path {
    const char* name;
    // The refusal's error text, as the path gives it to its caller.
    std::function<std::string()> refused;
    // What the text says of the refusal, so it surely came from the peer.
    const char* status;
  };
  const std::vector<Path> paths = {
      {"refresh",
       [&] {
         auth::Tokens t;
         t.access_token = access;
         t.refresh_token = Secrets()[1].value;
         auto r = auth::NewClient(base).RefreshToken(Context::Background(), t);
         return r ? std::string("no error") : r.error().message();
       },
       "HTTP 500"},
      {"device poll",
       [&] {
         std::ostringstream prompts;
         auth::DeviceConfig device{
             .client = auth::NewClient(base),
             .client_id = "quorvalent-proxy",
             .scopes = {"tunnel"},
             .machine_label = "box",
             .now = {},
             .sleep = [](const Context&, std::chrono::nanoseconds) { return Ok(); },
             .out = &prompts};
         auto r = device.Login(Context::Background());
         return r ? std::string("no error") : r.error().message();
       },
       "server_error"},
      {"upload",
       [&] {
         auto up = upload::NewFromBrokerWSURL(
             broker, [&](const Context&) -> Result<std::string> { return access; }, nullptr);
         if (!up) return up.error().message();
         auto r = (*up)->UploadScreenshot(Context::Background(), "s-1", shot, "bug");
         return r ? std::string("no error") : r.error().message();
       },
       "broker returned 500"},
      {"broker handshake 401",
       [&] {
         tunnel::Config cfg;
         cfg.broker_url = broker;
         cfg.session_id = "s-1";
         cfg.token_source = [&](const Context&) -> Result<std::string> { return access; };
         cfg.dispatcher = tunnel::DispatcherFromFunc(
             [](const Context&, std::string_view) -> Result<std::optional<std::string>> {
               return std::optional<std::string>();
             });
         auto client = tunnel::NewClient(std::move(cfg));
         if (!client) return client.error().message();
         auto conn = (*client)->Dial(Context::Background());
         return conn ? std::string("no error") : conn.error().message();
       },
       "401"},
      {"agent REST",
       [&] {
         agent::ApiClient api(base, httpclient::NewCurlClient(std::chrono::milliseconds(20000)),
                              seconds(20));
         Status st = api.Get(Context::Background(), "/api/agent/bugs/b-1", {}, {});
         return st ? std::string("no error") : st.error().message();
       },
       "HTTP 500"},
  };

  for (const Path& p : paths) {
    const std::string text = p.refused();
    EXPECT_THAT(text, HasSubstr(p.status)) << p.name;
    // The program logs the refusal and prints it when it ends a command.
    LogError("peer refused", {{"path", p.name}, {"err", text}});
    CaughtStderr caught(dir_ + "/stderr");
    entry::Print(stderr, "service run: " + text + "\n");
    const std::string printed = caught.Release();
    EXPECT_THAT(printed, HasSubstr("service run: ")) << p.name;

    const std::vector<std::pair<std::string, std::string>> places = {
        {"the error text", text},
        {"the log", Journal()},
        {"the bundle's log", logging::RingSnapshot()},
        {"the printed error", printed}};
    for (const auto& [where, found] : places) {
      for (const Secret& s : Secrets()) {
        for (const std::string& spelling : testsupport::Spellings(s.value)) {
          EXPECT_EQ(found.find(spelling), std::string::npos)
              << p.name << ": the " << s.what << " as \"" << spelling << "\" in " << where << ":\n"
              << found.substr(0, 3000);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
