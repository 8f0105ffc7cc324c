// What a user finds in the output of `service run` and of the stdio mode,
// and in the diagnostics bundle, after the agent drove the real worker and
// Chromium to addresses that carry credentials and tokens the way real apps
// write them, with debug logging on and settings that hold secrets in their
// values: none of the secrets, while the lines that mention those
// addresses are there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy/base/base64.h"
#include "proxy/base/context.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/wait.h"

namespace qv {
namespace {

using std::chrono::seconds;

constexpr char kToken[] = "redaction-token-0123456789abcdefghijklmnop";

// The entries of a zip archive by name.
std::map<std::string, std::string> Unzip(const std::string& archive) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* z = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (z == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&err);
    if (src != nullptr) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string data(st.size, '\0');
    if (f != nullptr) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

// The same address in every spelling the browser reads.
const std::vector<std::string> kSpellings = {
    "http://", "http:/", "http:", "http:\\\\", "HTTP:///", "http:////"};

// A page behind a password at "/cred": the browser answers the challenge
// with the credentials of the address it was given.
void ServePasswordPage(pageserver::Server& server) {
  server.Handle("/cred", [](const pageserver::Request& r) {
    pageserver::Reply reply;
    if (r.headers.count("authorization") == 0) {
      reply.status = 401;
      reply.headers = {{"WWW-Authenticate", R"(Basic realm="app")"}};
    }
    reply.body = "<!doctype html><title>In</title><p>in";
    return reply;
  });
}

// Whether `server` was sent the password `pw` of the user alice.
bool SawPassword(pageserver::Server& server, const std::string& pw) {
  const std::string want = "Basic " + Base64Encode("alice:" + pw);
  for (const pageserver::Request& r : server.RequestsFor("/cred")) {
    auto it = r.headers.find("authorization");
    if (it != r.headers.end() && it->second == want) return true;
  }
  return false;
}

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RedactionBrowserTest, NoSecretReachesTheServiceOutputOrTheBundle) {
  QV_SKIP_OR_FAIL_WITHOUT(testsupport::BrowserMissing());
  auto broker = fakebroker::Broker::Start();
  ASSERT_TRUE(broker) << broker.error().message();
  auto app = pageserver::Server::Start("127.0.0.1");
  auto other = pageserver::Server::Start("127.0.0.2");
  ASSERT_TRUE(app && other);
  ServePasswordPage(**app);
  for (const char* path : {"/api", "/odata", "/x", "/search", "/cb"}) {
    (*other)->Html(path, "<!doctype html><title>Other</title><p>another site");
  }
  const std::string link = (*other)->Url("/api?page[size]=10&token=S3crLink");
  (*app)->Html("/links",
               "<!doctype html><title>Links</title><a id=go href=\"" + link + "\">go</a>");

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-redaction-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(MakeDirs(dir.string()));
  // Settings with secrets in their values, beside the shipped modes.
  ASSERT_TRUE(WriteFileAtomic(
      (dir / "config.yaml").string(),
      "log_level: debug\nnav_scope_mode: warn\nguardrail_mode: enforce\n"
      "proxy_url: http://user:S3crUrlPass@127.0.0.1:3128/\n"
      "headers: {Authorization: Bearer S3crHdrTok}\ncredentials: {pass: S3crPassWd}\n"));
  servicerun::Options opts;
  opts.data_dir = dir.string();
  opts.webui_port = pageserver::ClosedPort();
  opts.webui_token = kToken;
  opts.env = {"QUORVALENT_REPORT_BUG_SCREENSHOT=0"};
  auto service = servicerun::Service::Start(**broker, opts);
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE((*broker)->WaitForConnections(1, seconds(30))) << (*service)->Output();
  servicerun::Cloud cloud(**broker);
  ASSERT_TRUE(cloud.StartSession("s1", "shop",
                                 json::Encode(json::Object{{"target_url", (*app)->Url("/")}})));
  auto tool = [&](const std::string& name, const json::Object& args) {
    auto r = cloud.Tool(name, json::Encode(json::Value(args)));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
  };

  // The same address in every spelling the browser reads, each with its
  // own password.
  const std::string port = std::to_string((*app)->port());
  const std::vector<std::string> spellings = {
      "http://", "http:/", "http:", "http:\\\\", "HTTP:///", "http:////"};
  std::vector<std::string> secrets;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < spellings.size(); ++i) {
    passwords.push_back("S3crPw" + std::to_string(i));
    tool("chrome.navigate",
         {{"url", spellings[i] + "alice:" + passwords.back() + "@127.0.0.1:" + port + "/cred"}});
  }
  // Tokens in addresses of another host, as apps write them.
  const std::vector<std::string> elsewhere = {
      "/api?filter[status]=open&token=S3crQ1",
      "/odata?$filter=(a%20eq%201)&access_token=S3crQ2",
      "/x?q='a'&token=S3crQ3",
      "/search?q=red shoes&token=S3crQ4",
      "/cb#access_token=S3crQ5",
      "/api?token=S3crQ6",
  };
  for (const std::string& target : elsewhere) {
    tool("chrome.navigate", {{"url", (*other)->Url("") + target}});
  }
  // The click is kept in the history with the addresses before and after
  // it; the one before carries a password, a token and a token fragment.
  tool("chrome.navigate", {{"url", "http://alice:S3crNavPw@127.0.0.1:" + port +
                                       "/links?access_token=S3crNavTok&tab=2#id_token=S3crFrag"}});
  tool("chrome.click", {{"selector", "#go"}});

  // The browser did read each spelling with its credentials.
  for (const std::string& pw : passwords) EXPECT_TRUE(SawPassword(**app, pw)) << pw;
  // The lines about those addresses were written: one debug line per
  // navigation, one warning per address outside the target's host.
  const std::string scope_warning = "navigation outside session target scope";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string out = (*service)->Output();
        return Occurrences(out, "\"mcp: chrome.navigate\"") >=
                   spellings.size() + elsewhere.size() &&
               Occurrences(out, scope_warning) >= elsewhere.size();
      },
      seconds(30)))
      << (*service)->Output();

  // The bundle a user downloads from the dashboard.
  auto http = httpclient::NewCurlClient(seconds(30));
  auto bundle =
      http->Do(Context::Background(),
               {.method = "POST", .url = (*service)->DashboardURL() + "/diag?t=" + kToken});
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_EQ(bundle->status, 200) << bundle->body;
  std::map<std::string, std::string> entries = Unzip(bundle->body);
  ASSERT_EQ(entries.count("logs.txt"), 1u);
  ASSERT_EQ(entries.count("config.redacted.yaml"), 1u);
  EXPECT_GE(Occurrences(entries["logs.txt"], scope_warning), elsewhere.size());
  EXPECT_NE(entries["config.redacted.yaml"].find("nav_scope_mode: warn"), std::string::npos)
      << entries["config.redacted.yaml"];

  const std::string output = (*service)->Output();
  for (const std::string& pw : passwords) secrets.push_back(pw);
  for (const char* s :
       {"S3crQ1", "S3crQ2", "S3crQ3", "S3crQ4", "S3crQ5", "S3crQ6", "S3crLink", "S3crUrlPass",
        "S3crHdrTok", "S3crPassWd", "S3crNavPw", "S3crNavTok", "S3crFrag"}) {
    secrets.emplace_back(s);
  }
  for (const std::string& s : secrets) {
    EXPECT_EQ(output.find(s), std::string::npos) << s << " in the service's output";
    for (const auto& [name, content] : entries) {
      EXPECT_EQ(content.find(s), std::string::npos) << s << " in the bundle's " << name;
    }
  }
  (*service)->Stop(seconds(30));
  (*broker)->Stop();

  // The history file, and its write-ahead log, as a user would send them
  // for support: the click is there, with its addresses masked as the
  // dashboard shows them.
  std::string history;
  for (const char* name : {"sessions.db", "sessions.db-wal"}) {
    auto bytes = ReadFile((dir / name).string());
    if (bytes) history += *bytes;
  }
  EXPECT_NE(history.find("access_token=***&tab=***#id_token=***"), std::string::npos);
  for (const char* s : {"S3crNavPw", "S3crNavTok", "S3crFrag", "S3crLink"}) {
    EXPECT_EQ(history.find(s), std::string::npos) << s << " in the history file";
  }
  std::filesystem::remove_all(dir);
}

// The stdio mode with debug logging: its standard error holds a line for
// each address the agent opened, and none of the passwords in them.
TEST(RedactionBrowserTest, NoSecretReachesTheStdioModesOutput) {
  QV_SKIP_OR_FAIL_WITHOUT(testsupport::BrowserMissing());
  auto app = pageserver::Server::Start("127.0.0.1");
  ASSERT_TRUE(app);
  ServePasswordPage(**app);
  char tmpl[] = "/tmp/qv-redact-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  testsupport::RunningProgram proxy(
      {testsupport::BuildPath("bin/quorvalent-proxy"), "--stdio", "--verbose", "--data-dir",
       dir + "/data"},
      testsupport::ChildEnv({"TMPDIR=" + dir, "QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium"}),
      /*stdin_pipe=*/true);
  ASSERT_TRUE(proxy.started());
  auto call = [](int id, const std::string& method, json::Object params) {
    return json::Encode(json::Object{
               {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}) +
           "\n";
  };
  std::string input = call(1, "initialize",
                           {{"protocolVersion", "2025-03-26"},
                            {"capabilities", json::Object{}},
                            {"clientInfo", json::Object{{"name", "t"}, {"version", "1"}}}});
  input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n";
  std::vector<std::string> passwords;
  int id = 1;
  for (const std::string& spelling : kSpellings) {
    passwords.push_back("S3crPw" + std::to_string(++id));
    const std::string url = spelling + "alice:" + passwords.back() +
                            "@127.0.0.1:" + std::to_string((*app)->port()) + "/cred?token=S3crTok" +
                            std::to_string(id);
    input += call(id, "tools/call",
                  {{"name", "chrome.navigate"}, {"arguments", json::Object{{"url", url}}}});
  }
  ASSERT_TRUE(proxy.WriteStdin(input));
  // The answer to the last call is the sentinel: every line about the
  // navigations was written before it.
  const std::string last = "\"id\":" + std::to_string(id) + ",";
  EXPECT_TRUE(proxy.WaitForOutput(last, seconds(120))) << proxy.Stderr();
  proxy.CloseStdin();
  EXPECT_EQ(proxy.Wait(seconds(60)), 0) << proxy.Stderr();

  for (const std::string& pw : passwords) EXPECT_TRUE(SawPassword(**app, pw)) << pw;
  const std::string err = proxy.Stderr();
  EXPECT_GE(Occurrences(err, "\"mcp: chrome.navigate\""), kSpellings.size()) << err;
  for (size_t i = 0; i < passwords.size(); ++i) {
    EXPECT_EQ(err.find(passwords[i]), std::string::npos) << passwords[i] << " in\n" << err;
    EXPECT_EQ(err.find("S3crTok" + std::to_string(i + 2)), std::string::npos) << err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
