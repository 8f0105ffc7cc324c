// No secret the program holds ever reaches what it writes: standard output
// and error of every mode and command, the log ring, the error reports and
// the diagnostics bundle. The test plants a developer bearer, a stored
// login's access and refresh tokens, a password in a broker address and the
// secret half of the error-reporting address, runs the program the ways a
// user does, with a cloud whose refusals quote the secrets they were sent
// (a refresh, a device poll, an agent call), and searches everything it
// wrote for each secret in every spelling. The dashboard's own token may
// appear only where `webui --print-only` prints the dashboard's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/space.h"
#include "proxy/internal/svc/service.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/spellings.h"

namespace qv {
namespace {

using std::chrono::seconds;
using testsupport::BuildPath;
using testsupport::ChildEnv;
using testsupport::RunningProgram;

constexpr char kBearer[] = "bearer-Zq81xWvP";
constexpr char kAccess[] = "access-Rm27pLkQ";
constexpr char kRefresh[] = "refresh-Ty55nHcR";
constexpr char kURLPassword[] = "urlpw-Ke93dFsS";
constexpr char kDSNSecret[] = "dsnsecret-Wd64bQaT";
// A query value on a page the agent visits, and settings a user put into
// config.yaml by hand.
constexpr char kQueryToken[] = "querytok-Hs72kLpW";
constexpr char kDBPassword[] = "dbpw-Qm18vXcN";
constexpr char kAuthToken[] = "authtok-Pz40rTgY";
constexpr char kQuotedPassword[] = "quotedpw-Lk33sBnE";
constexpr char kBlockSecret[] = "blockline-Vr91eMwU";
constexpr char kLabel[] = "testbox";
constexpr char kBug[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// A bug the cloud refuses to show, quoting the bearer it was sent.
constexpr char kRefusedBug[] = "0d1c5f1e-8a43-4b6e-9d0f-3b7a2e9c4d11";
// A second login whose access token has run out; its refresh is refused
// by a cloud that quotes the refresh token back.
constexpr char kExpiredLabel[] = "expiredbox";
constexpr char kExpiredAccess[] = "expaccess-Gq47+nTb/Ve=";
constexpr char kExpiredRefresh[] = "exprefresh-Ub62+kLc/Wf=";
// The device code of a sign-in whose polls the cloud refuses, quoting it.
constexpr char kDeviceCode[] = "devcode-Jm85+rXq/Yh=";
// A signed query value of the broker's address.
constexpr char kSignature[] = "brokersig-Nf29cVbT";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The entries of a zip archive, by name.
std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) return out;
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (archive == nullptr) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0) continue;
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    if (f == nullptr) continue;
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(archive);
  return out;
}

// A refusal quoting `secrets` in every spelling: in prose, as a form pair
// and as a JSON member of another name.
pageserver::Reply QuotingRefusal(int status, const std::vector<std::string>& secrets) {
  std::string body = "upstream rejected the request:";
  for (const std::string& s : secrets) {
    for (const std::string& spelling : testsupport::QuotedSpellings(s)) {
      body += " raw " + spelling + " refresh_token=" + spelling + " {\"was\":\"" + spelling + "\"}";
    }
  }
  pageserver::Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-secrets.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_ = home_ + "/data";
    auto cloud = pageserver::Server::Start();
    ASSERT_TRUE(cloud);
    cloud_ = std::move(*cloud);
    cloud_->Json(std::string("/api/agent/bugs/") + kBug, R"({"bug":{"id":"b-1"}})");
    cloud_->Handle(std::string("/api/agent/bugs/") + kRefusedBug, [](const pageserver::Request& r) {
      auto it = r.headers.find("authorization");
      return QuotingRefusal(500, {it == r.headers.end() ? "" : it->second.substr(7)});
    });
    cloud_->Handle("/api/auth/proxy/token", [](const pageserver::Request&) {
      return QuotingRefusal(500, {kExpiredRefresh, kExpiredAccess});
    });
    cloud_->Json("/api/auth/proxy/device/code",
                 std::string(R"({"device_code":")") + kDeviceCode +
                     R"(","user_code":"QRST-WXYZ","verification_uri":"http://127.0.0.1/device",)"
                     R"("expires_in":600,"interval":1})");
    cloud_->Handle("/api/auth/proxy/device/token",
                   [](const pageserver::Request&) { return QuotingRefusal(500, {kDeviceCode}); });
    auto reports = pageserver::Server::Start();
    ASSERT_TRUE(reports);
    reports_ = std::move(*reports);
    reports_->Json("/api/7/envelope/", "{}");
    dsn_ = "http://pubkey:" + std::string(kDSNSecret) + "@" + reports_->Url("/7").substr(7);

    // The stored login, in the encrypted file the program falls back to
    // when no Secret Service answers.
    auto store = tokenstore::NewFileStore(data_, {.home_dir = [this] { return home_; }});
    ASSERT_TRUE(store) << store.error().message();
    tokenstore::Record rec;
    rec.tokens.access_token = kAccess;
    rec.tokens.refresh_token = kRefresh;
    rec.tokens.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
    rec.tokens.scopes =
        std::vector<std::string>{"agent:read", "agent:write", "agent:resolve", "tunnel"};
    rec.tokens.machine_label = kLabel;
    ASSERT_TRUE((*store)->Save(kLabel, rec));
    rec.tokens.access_token = kExpiredAccess;
    rec.tokens.refresh_token = kExpiredRefresh;
    rec.tokens.expires_at = std::chrono::system_clock::now() - std::chrono::hours(1);
    rec.tokens.machine_label = kExpiredLabel;
    ASSERT_TRUE((*store)->Save(kExpiredLabel, rec));
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home_,
                                    "XDG_CONFIG_HOME=" + home_ + "/.config",
                                    "XDG_DATA_HOME=" + home_ + "/.local/share",
                                    "QUORVALENT_DATA_DIR=" + data_,
                                    std::string("QUORVALENT_MACHINE_LABEL=") + kLabel,
                                    std::string("QUORVALENT_DEV_BEARER=") + kBearer,
                                    "QUORVALENT_API_URL=" + cloud_->Url(""),
                                    "QUORVALENT_DISABLE_UPDATE_CHECK=1",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus",
                                    "SENTRY_DSN=" + dsn_,
                                    "QUORVALENT_ENV=test"};
    // A variable of `extra` takes the place of the one set above.
    for (const std::string& x : extra) {
      const std::string name = x.substr(0, x.find('=') + 1);
      std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return ChildEnv(env);
  }

  std::unique_ptr<RunningProgram> Run(std::vector<std::string> args,
                                      std::vector<std::string> extra_env = {},
                                      bool stdin_pipe = false) {
    args.insert(args.begin(), BuildPath("bin/quorvalent-proxy"));
    auto p =
        std::make_unique<RunningProgram>(std::move(args), Env(std::move(extra_env)), stdin_pipe);
    EXPECT_TRUE(p->started());
    return p;
  }

  // Keeps what a finished program wrote, to be searched at the end.
  void Keep(const std::string& name, RunningProgram& p) {
    written_.emplace_back(name + " stdout", p.Stdout());
    written_.emplace_back(name + " stderr", p.Stderr());
  }

  // Every planted secret and the dashboard token, in everything kept.
  void ExpectNoSecretWritten() {
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"bearer", kBearer},
        {"access token", kAccess},
        {"refresh token", kRefresh},
        {"URL password", kURLPassword},
        {"error-reporting secret", kDSNSecret},
        {"query token", kQueryToken},
        {"database password", kDBPassword},
        {"auth token setting", kAuthToken},
        {"quoted password setting", kQuotedPassword},
        {"block secret", kBlockSecret},
        {"expired access token", kExpiredAccess},
        {"refused refresh token", kExpiredRefresh},
        {"device code", kDeviceCode},
        {"broker signature", kSignature}};
    if (!dashboard_token_.empty()) secrets.emplace_back("dashboard token", dashboard_token_);
    for (const auto& r : reports_->Requests()) written_.emplace_back("error report", r.body);
    for (const auto& [where, text] : written_) {
      for (const auto& [what, secret] : secrets) {
        for (const std::string& spelling : testsupport::Spellings(secret)) {
          EXPECT_EQ(text.find(spelling), std::string::npos)
              << "the " << what << " as \"" << spelling << "\" in " << where << ":\n"
              << text.substr(0, 4000);
        }
      }
    }
  }

  std::string home_, data_, dsn_, dashboard_token_;
  std::unique_ptr<pageserver::Server> cloud_, reports_;
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(SecretsTest, NoModeOrCommandWritesASecret) {
  const std::string mcp_init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  auto bug_call = [](int id, const std::string& bug) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":)"
           R"("quorvalent.get_bug_detail","arguments":{"bug_id":")" +
           bug + "\"}}}\n";
  };

  {  // --stdio
    auto p = Run({"--stdio", "--data-dir", data_, "--verbose"}, {}, true);
    p->WriteStdin(mcp_init);
    p->CloseStdin();
    EXPECT_NE(p->Wait(seconds(30)), -1) << p->Output();
    Keep("--stdio", *p);
  }

  auto broker = fakebroker::Broker::Start();
  ASSERT_TRUE(broker);
  {  // --tunnel on the stored login
    auto p = Run({"--tunnel", "--broker-url", (*broker)->URL(), "--session-id", "s-1", "--data-dir",
                  data_, "--verbose"});
    ASSERT_TRUE((*broker)->WaitForConnections(1, seconds(20))) << p->Output();
    // The login reached the broker, where it belongs.
    EXPECT_EQ((*broker)->Handshakes().back().authorization, std::string("Bearer ") + kAccess);
    ASSERT_TRUE((*broker)->Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_TRUE((*broker)->Receive(seconds(20)).has_value());
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(seconds(20)), 0) << p->Output();
    Keep("--tunnel", *p);
  }
  {  // --tunnel refused for good: an error report goes out
    (*broker)->RefuseWith401(true);
    auto p = Run({"--tunnel", "--test-token-from-env", "--broker-url", (*broker)->URL(),
                  "--session-id", "s-2", "--data-dir", data_, "--verbose"});
    EXPECT_EQ(p->Wait(seconds(30)), 1) << p->Output();
    EXPECT_TRUE(reports_->WaitForRequest("/api/7/envelope/", std::chrono::seconds(10)));
    Keep("--tunnel (refused)", *p);
    (*broker)->RefuseWith401(false);
  }
  const std::string pw_url = "ws://user:" + std::string(kURLPassword) +
                             "@127.0.0.1:1/proxy/connect?token=" + kBearer +
                             "&region=eu&sig=" + kSignature;
  {  // a broker address with a password is refused before it is used
    auto p = Run({"--tunnel", "--test-token-from-env", "--broker-url", pw_url, "--session-id",
                  "s-3", "--data-dir", data_});
    EXPECT_EQ(p->Wait(seconds(20)), 2) << p->Output();
    EXPECT_NE(p->Stderr().find("must not carry a user name or password"), std::string::npos)
        << p->Stderr();
    Keep("--tunnel (password in URL)", *p);
    auto s = Run({"service", "run", "--no-webui"}, {"QUORVALENT_BROKER_URL=" + pw_url});
    EXPECT_EQ(s->Wait(seconds(20)), svc::kExitNoRestart) << s->Output();
    EXPECT_NE(s->Stderr().find("service run: broker URL"), std::string::npos) << s->Stderr();
    Keep("service run (password in URL)", *s);
    auto d = Run({"service", "run", "--dry-run", "--broker-url", pw_url});
    EXPECT_EQ(d->Wait(seconds(20)), 0) << d->Output();
    // The setting is printed with every value of the address masked.
    EXPECT_NE(
        d->Stdout().find("broker=ws://***@127.0.0.1:1/proxy/connect?token=***&region=***&sig=***"),
        std::string::npos)
        << d->Stdout();
    Keep("service run --dry-run", *d);
  }

  for (bool dev : {false, true}) {  // --agent-stdio on the stored login and on the bearer
    std::vector<std::string> args = {"--agent-stdio", "--verbose"};
    if (dev) args.push_back("--test-token-from-env");
    auto p = Run(args, {}, true);
    // The second bug is refused by a cloud that quotes the bearer it got.
    p->WriteStdin(mcp_init + bug_call(2, kBug) + bug_call(3, kRefusedBug));
    EXPECT_TRUE(p->WaitForOutput("\"id\":3", seconds(20))) << p->Output();
    p->CloseStdin();
    EXPECT_EQ(p->Wait(seconds(20)), 0) << p->Output();
    Keep(dev ? "--agent-stdio --test-token-from-env" : "--agent-stdio", *p);
    const auto seen = cloud_->RequestsFor(std::string("/api/agent/bugs/") + kBug);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().headers.at("authorization"),
              std::string("Bearer ") + (dev ? kBearer : kAccess));
  }

  {  // service run with its dashboard, the diagnostics bundle, webui, status, login
    const int port = FreePort();
    {
      std::ofstream cfg(data_ + "/config.yaml");
      cfg << "log_level: debug\n"
          << "db_password: " << kDBPassword << "\n"
          << "auth-token: " << kAuthToken << "\n"
          << "\"password\": \"" << kQuotedPassword << "\"\n"
          << "secret: |\n  first " << kBlockSecret << "\n  second " << kBlockSecret << "\n"
          << "webui:\n  enabled: true\n  port: " << port << "\n";
    }
    auto svc = Run({"service", "run", "--webui-port", std::to_string(port), "--verbose"},
                   {"QUORVALENT_BROKER_URL=" + (*broker)->URL()});
    ASSERT_TRUE((*broker)->WaitForConnections(2, seconds(30))) << svc->Output();
    const std::string token_file = data_ + "/webui-token";
    for (int i = 0; i < 200 && !std::filesystem::exists(token_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(token_file);
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dashboard_token_ = std::string(TrimSpace(token));
    ASSERT_FALSE(dashboard_token_.empty()) << svc->Output();

    // A tool call whose URL carries a password and a token, logged at debug
    // level; its answer (whatever the browser made of it) says it was made.
    const std::string visit = "http://agent:" + std::string(kURLPassword) +
                              "@127.0.0.1:1/login?access_token=" + kQueryToken + "&next=%2F";
    ASSERT_TRUE((*broker)->Send(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"chrome.navigate",)"
        R"("arguments":{"url":")" +
        visit + R"("}}})"));
    EXPECT_TRUE((*broker)->Receive(seconds(90)).has_value());

    auto http = httpclient::NewCurlClient(std::chrono::milliseconds(20000));
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/diag?t=" + dashboard_token_;
    auto bundle = http->Do(Context::Background(), req);
    ASSERT_TRUE(bundle) << bundle.error().message();
    ASSERT_EQ(bundle->status, 200) << bundle->body;
    auto entries = ZipEntries(bundle->body);
    ASSERT_EQ(entries.size(), 4u);
    for (auto& [name, text] : entries) {
      // The log ring holds the service's start, so it is the real one.
      if (name == "logs.txt") {
        EXPECT_NE(text.find("svc: starting daemon"), std::string::npos);
        // The visit is in the log, without its secrets.
        EXPECT_NE(text.find("\"mcp: chrome.navigate\""), std::string::npos) << text;
        EXPECT_NE(text.find("access_token=***"), std::string::npos) << text;
      }
      if (name == "config.redacted.yaml") {
        // What is not secret stays readable.
        EXPECT_NE(text.find("log_level: debug"), std::string::npos) << text;
      }
      written_.emplace_back("bundle " + name, text);
    }

    auto webui = Run({"webui", "--print-only", "--port", std::to_string(port)});
    EXPECT_EQ(webui->Wait(seconds(20)), 0) << webui->Output();
    // The sign-in address carries a one-time code, never the token.
    EXPECT_THAT(webui->Stdout(), ::testing::StartsWith("http://quorvalent.localhost:" +
                                                       std::to_string(port) + "/signin?code="));
    EXPECT_EQ(webui->Stdout().find(dashboard_token_), std::string::npos) << webui->Stdout();
    written_.emplace_back("webui stdout", webui->Stdout());
    written_.emplace_back("webui stderr", webui->Stderr());

    for (std::vector<std::string> args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"},
          std::vector<std::string>{"login", "--device"}}) {
      auto p = Run(args, {}, true);
      p->CloseStdin();
      EXPECT_NE(p->Wait(seconds(40)), -1) << p->Output();
      Keep(args[0] + (args.size() > 1 ? " " + args[1] : ""), *p);
    }

    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(seconds(30)), 0) << svc->Output();
    Keep("service run", *svc);
  }
  {  // a refresh the cloud refuses, quoting the refresh token, in every mode that signs in
    const std::string label = std::string("--label=") + kExpiredLabel;
    auto agent = Run({"--agent-stdio", "--verbose", label}, {}, true);
    agent->WriteStdin(mcp_init + bug_call(2, kBug));
    EXPECT_TRUE(agent->WaitForOutput("\"id\":2", seconds(30))) << agent->Output();
    agent->CloseStdin();
    EXPECT_NE(agent->Wait(seconds(20)), -1) << agent->Output();
    Keep("--agent-stdio (refresh refused)", *agent);
    for (bool service : {false, true}) {
      std::vector<std::string> args = {"--tunnel",     "--broker-url", (*broker)->URL(),
                                       "--session-id", "s-4",          "--data-dir",
                                       data_,          "--verbose",    label};
      if (service) args = {"service", "run", "--no-webui", "--verbose", label};
      // The service takes the developer bearer over a stored login.
      auto p = Run(args, {"QUORVALENT_BROKER_URL=" + (*broker)->URL(), "QUORVALENT_DEV_BEARER="});
      // The refusal is logged, and the program goes on trying.
      EXPECT_TRUE(p->WaitForOutput("HTTP 500", seconds(30))) << p->Output();
      p->Signal(SIGTERM);
      EXPECT_NE(p->Wait(seconds(30)), -1) << p->Output();
      Keep(service ? "service run (refresh refused)" : "--tunnel (refresh refused)", *p);
    }
  }

  (*broker)->Stop();

  ExpectNoSecretWritten();
}

}  // namespace
}  // namespace qv
