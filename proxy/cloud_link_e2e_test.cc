// The real program's links to the cloud, in both modes that hold the
// tunnel, as a user behind a company's own CA and proxy meets them: a broker
// and its upload side behind TLS with a certificate of a CA made here, given
// the way OpenSSL reads it, and reachable only through a CONNECT proxy (the
// broker's name resolves nowhere else). The tunnel and the screenshot
// uploads must both work, refuse the same certificates for the same named
// cause, and an upload that is redirected must not be stored or followed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/sha256.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/tls_peer.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/tunnelmodes/tunnel_modes.h"

namespace qv {
namespace {

using std::chrono::seconds;
using testsupport::TunnelMode;

constexpr char kSession[] = "s-1";
constexpr char kUploadPath[] = "/session/s-1/screenshots";
// What the fake worker answers a screenshot with: the PNG signature.
const std::string kPNG("\x89PNG\r\n\x1a\n", 8);

// The first line of `text` that holds `what`, "" when none does.
std::string LineWith(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at);
  const size_t start = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// Whether the program's first line holding `what` comes to hold `cause`
// within `timeout` (its output arrives a piece at a time).
bool LineSays(testsupport::RunningProgram& proc, const std::string& what, const std::string& cause,
              std::chrono::milliseconds timeout) {
  return testsupport::WaitUntil(
      [&] { return LineWith(proc.Output(), what).find(cause) != std::string::npos; }, timeout,
      std::chrono::milliseconds(50));
}

// One multipart field's value as the upload sent it.
std::string FormField(const std::string& body, const std::string& name) {
  const std::string head = "name=\"" + name + "\"";
  size_t at = body.find(head);
  if (at == std::string::npos) return "";
  at = body.find("\r\n\r\n", at);
  if (at == std::string::npos) return "";
  at += 4;
  return body.substr(at, body.find("\r\n--", at) - at);
}

// The screenshot addresses the project's file holds for its bugs and actions.
struct Stored {
  std::vector<std::string> bug_shots;
  std::vector<std::string> action_shots;
};

Stored StoredShots(const std::string& db_path) {
  Stored out;
  auto db = sqlite::Db::Open(db_path, {.read_only = true});
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return out;
  for (auto [sql, into] :
       {std::pair{"SELECT coalesce(screenshot_after_url, '') FROM bugs ORDER BY id",
                  &out.bug_shots},
        std::pair{"SELECT coalesce(screenshot_after, '') FROM actions ORDER BY id",
                  &out.action_shots}}) {
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) continue;
    for (;;) {
      Result<bool> row = st->Step();
      if (!row || !*row) break;
      into->push_back(st->ColumnText(0));
    }
  }
  return out;
}

class CloudLinkTest : public ::testing::TestWithParam<TunnelMode> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cloud-link.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(ca_.WriteBundle(dir_ + "/ca.pem"));
    ASSERT_TRUE(ca_.WriteHashedDir(dir_ + "/certs"));
    std::filesystem::create_directories(dir_ + "/none");

    auto b = fakebroker::Broker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    auto u = pageserver::Server::Start();
    ASSERT_TRUE(u) << u.error().message();
    uploads_ = std::move(*u);
    uploads_->Handle(kUploadPath, [this](const pageserver::Request&) {
      pageserver::Reply r;
      r.content_type = "application/json";
      r.body = R"({"url":"https://cdn.test/shots/)" + std::to_string(++stored_) +
               R"(.png","sha256":"x"})";
      return r;
    });
    auto f = rawbroker::TlsFront::Start(ca_.Issue("DNS:broker.test"),
                                        {{"/session/", uploads_->port()}, {"/", broker_->port()}});
    ASSERT_TRUE(f) << f.error().message();
    front_ = std::move(*f);
    auto p = rawbroker::ConnectProxy::Start();
    ASSERT_TRUE(p) << p.error().message();
    proxy_ = std::move(*p);
  }
  void TearDown() override {
    if (broker_) broker_->Stop();
    if (uploads_) uploads_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Target() const { return "broker.test:" + std::to_string(front_->port()); }
  std::string BrokerURL() const { return "wss://" + Target() + "/proxy/connect"; }
  std::vector<std::string> FileTrust() const {
    return {"SSL_CERT_FILE=" + dir_ + "/ca.pem", "SSL_CERT_DIR=" + dir_ + "/none"};
  }
  std::vector<std::string> DirTrust() const {
    return {"SSL_CERT_FILE=" + dir_ + "/missing.pem", "SSL_CERT_DIR=" + dir_ + "/certs"};
  }

  // The program, trusting `trust`, behind the proxy for every host.
  std::unique_ptr<testsupport::RunningProgram> Start(std::vector<std::string> trust) {
    trust.insert(trust.end(),
                 {"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(proxy_->port()), "https_proxy=",
                  "ALL_PROXY=", "all_proxy=", "http_proxy=", "NO_PROXY=", "no_proxy=",
                  // The report's fresh screenshot, whatever the caller's shell says.
                  "QUORVALENT_REPORT_BUG_SCREENSHOT=1"});
    auto proc = testsupport::StartInTunnelMode(GetParam(), BrokerURL(), dir_, trust);
    EXPECT_TRUE(proc->started());
    return proc;
  }

  // A session of project "alpha" with a screenshot taken, an action and a
  // bug filed on it; the bug's answer.
  std::string ScreenshotActionAndBug(servicerun::Cloud& cloud) {
    EXPECT_TRUE(cloud.StartSession(kSession, "alpha", R"({"target_url":"https://app.test/"})"));
    bool is_error = true;
    auto shot = cloud.Tool("chrome.take_screenshot", "{}", &is_error);
    EXPECT_TRUE(shot && !is_error) << (shot ? *shot : shot.error().message());
    auto action = cloud.Tool("scoutrix.record_action", R"({"action_type":"click"})");
    EXPECT_TRUE(action) << action.error().message();
    auto id = json::Parse(action ? *action : "");
    const json::Value* action_id = id ? id->Find("action_id") : nullptr;
    EXPECT_NE(action_id, nullptr) << (action ? *action : "");
    if (action_id == nullptr) return "";
    auto bug =
        cloud.Tool("scoutrix.report_bug", R"({"action_id":)" + std::to_string(action_id->as_int()) +
                                              R"(,"bug_type":"visual","severity":"minor",)"
                                              R"("description":"logo overlaps"})");
    EXPECT_TRUE(bug) << bug.error().message();
    return bug ? *bug : "";
  }

  std::string DbPath() const {
    return testsupport::DataDirOf(dir_) + "/projects/alpha/scoutrix.db";
  }

  std::string dir_;
  rawbroker::TestCA ca_;
  std::unique_ptr<fakebroker::Broker> broker_;
  std::unique_ptr<pageserver::Server> uploads_;
  std::atomic<int> stored_{0};
  std::unique_ptr<rawbroker::TlsFront> front_;
  std::unique_ptr<rawbroker::ConnectProxy> proxy_;
};

TEST_P(CloudLinkTest, TheUsersCAIsTrustedByTheTunnelAndTheUploadsThroughTheProxy) {
  const std::vector<std::vector<std::string>> trusts = {FileTrust(), DirTrust()};
  for (size_t i = 0; i < trusts.size(); ++i) {
    SCOPED_TRACE(trusts[i][1]);
    const size_t proxied_before = proxy_->Targets().size();
    const size_t uploads_before = uploads_->RequestsFor(kUploadPath).size();
    auto proc = Start(trusts[i]);
    ASSERT_TRUE(broker_->WaitForConnections(static_cast<int>(i) + 1, seconds(30)))
        << proc->Output();
    servicerun::Cloud cloud(*broker_);
    const std::string bug = ScreenshotActionAndBug(cloud);

    // Both screenshots arrived whole at the broker's upload side: the live
    // frame after the screenshot call, then the bug's own.
    ASSERT_TRUE(uploads_->WaitForRequests(
        [&](const std::vector<pageserver::Request>& all) {
          size_t n = 0;
          for (const auto& r : all) n += r.path == kUploadPath;
          return n >= uploads_before + 2;
        },
        seconds(30)))
        << proc->Output();
    std::vector<std::string> contexts;
    const auto posts = uploads_->RequestsFor(kUploadPath);
    for (size_t k = uploads_before; k < posts.size(); ++k) {
      const pageserver::Request& r = posts[k];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.headers.at("authorization"), "Bearer dev-token");
      EXPECT_EQ(FormField(r.body, "file"), kPNG);
      EXPECT_EQ(FormField(r.body, "sha256"), Sha256Hex(kPNG));
      contexts.push_back(FormField(r.body, "context"));
    }
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts, (std::vector<std::string>{"bug", "live"}));

    // The bug was answered before its screenshot's upload; the stored bug
    // then gets the address the upload side answered.
    auto answer = json::Parse(bug);
    ASSERT_TRUE(answer) << bug;
    EXPECT_EQ(answer->Find("screenshot_after_url")->as_string(), "") << bug;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          const Stored stored = StoredShots(DbPath());
          return !stored.bug_shots.empty() &&
                 stored.bug_shots.back().starts_with("https://cdn.test/shots/");
        },
        seconds(30), std::chrono::milliseconds(50)))
        << proc->Output();

    // The tunnel and every upload went through the proxy, to the broker.
    const std::vector<std::string> targets = proxy_->Targets();
    EXPECT_GE(targets.size(), proxied_before + 2);
    for (size_t k = proxied_before; k < targets.size(); ++k) EXPECT_EQ(targets[k], Target());

    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(seconds(30)), 0) << proc->Output();
  }
}

// A certificate the user's CA did not vouch for the way the link needs:
// the upload that meets it and the tunnel's next dial both fail, and each
// error says why.
TEST_P(CloudLinkTest, ARefusedCertificateIsNamedByItsCauseOnBothLinks) {
  rawbroker::TestCA stranger;
  struct Row {
    const char* name;
    rawbroker::KeyAndCert cert;
    const char* cause;
  };
  const std::vector<Row> rows = {
      {"expired", ca_.Issue("DNS:broker.test", std::chrono::hours(-48), std::chrono::hours(-24)),
       "the certificate has expired"},
      {"wrong host", ca_.Issue("DNS:other.test"),
       "the certificate does not name the host broker.test (host name mismatch)"},
      {"unknown CA", stranger.Issue("DNS:broker.test"),
       "the certificate was issued by an unknown CA"},
  };
  const rawbroker::KeyAndCert good = ca_.Issue("DNS:broker.test");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(front_->UseCertificate(good));
    auto proc = Start(FileTrust());
    ASSERT_TRUE(broker_->WaitForConnections(static_cast<int>(i) + 1, seconds(30)))
        << proc->Output();
    ASSERT_TRUE(front_->UseCertificate(row.cert));
    const size_t uploads_before = uploads_->RequestsFor(kUploadPath).size();

    servicerun::Cloud cloud(*broker_);
    const std::string bug = ScreenshotActionAndBug(cloud);
    auto answer = json::Parse(bug);
    ASSERT_TRUE(answer) << bug;
    EXPECT_EQ(answer->Find("screenshot_after_url")->as_string(), "") << bug;
    EXPECT_TRUE(LineSays(*proc, "upload failed", row.cause, seconds(30))) << proc->Output();

    // The broker ends the connection; the redial meets the same certificate.
    ASSERT_TRUE(broker_->Close(1000, "moving"));
    EXPECT_TRUE(LineSays(*proc, "tunnel: dial failed", row.cause, seconds(30))) << proc->Output();
    EXPECT_EQ(uploads_->RequestsFor(kUploadPath).size(), uploads_before);
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(seconds(30)), 0) << proc->Output();
    const Stored stored = StoredShots(DbPath());
    ASSERT_FALSE(stored.bug_shots.empty());
    EXPECT_EQ(stored.bug_shots.back(), "");
  }
}

// The upload side answers the screenshot with a redirect elsewhere: to a
// plain http address, or to another host behind TLS that the user's CA
// vouches for. Nothing is stored under the other host's answer, and the
// other host never hears of the screenshot.
TEST_P(CloudLinkTest, ARedirectedUploadIsNeitherStoredNorFollowed) {
  auto other = pageserver::Server::Start("127.0.0.2");
  ASSERT_TRUE(other) << other.error().message();
  (*other)->Json("/stored", R"({"url":"https://elsewhere.test/stolen.png","sha256":"x"})");
  auto other_front =
      rawbroker::TlsFront::Start(ca_.Issue("DNS:elsewhere.test"), {{"/", (*other)->port()}});
  ASSERT_TRUE(other_front) << other_front.error().message();
  // The proxy reaches every name at 127.0.0.1; the other host's plain side
  // is on 127.0.0.2 and reached directly.
  const std::string plain = (*other)->Url("/stored");
  const std::string secure =
      "https://elsewhere.test:" + std::to_string((*other_front)->port()) + "/stored";
  struct Row {
    int status;
    std::string location;
  };
  const std::vector<Row> rows = {{302, plain}, {307, plain}, {302, secure}, {307, secure}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::to_string(row.status) + " " + row.location);
    uploads_->Handle(kUploadPath, [row](const pageserver::Request&) {
      pageserver::Reply r;
      r.status = row.status;
      r.body = "moved";
      r.headers = {{"Location", row.location}};
      return r;
    });
    const size_t uploads_before = uploads_->RequestsFor(kUploadPath).size();
    auto proc = Start(FileTrust());
    ASSERT_TRUE(broker_->WaitForConnections(static_cast<int>(i) + 1, seconds(30)))
        << proc->Output();
    servicerun::Cloud cloud(*broker_);
    EXPECT_TRUE(cloud.StartSession(kSession, "alpha", R"({"target_url":"https://app.test/"})"));
    ASSERT_TRUE(cloud.Tool("chrome.take_screenshot", "{}"));
    // The live frame's upload has had its answer once its failure is told.
    ASSERT_TRUE(uploads_->WaitForRequest(kUploadPath, seconds(30))) << proc->Output();
    ASSERT_TRUE(LineSays(*proc, "upload: screenshot upload failed",
                         "upload: broker returned " + std::to_string(row.status), seconds(30)))
        << proc->Output();
    // The bug is answered at once; its screenshot's upload follows.
    const std::string bug = [&] {
      auto action = cloud.Tool("scoutrix.record_action", R"({"action_type":"click"})");
      auto id = json::Parse(action ? *action : "");
      EXPECT_TRUE(id && id->Find("action_id")) << (action ? *action : action.error().message());
      if (!id || !id->Find("action_id")) return std::string();
      auto b = cloud.Tool("scoutrix.report_bug",
                          R"({"action_id":)" + std::to_string(id->Find("action_id")->as_int()) +
                              R"(,"bug_type":"visual","severity":"minor","description":"x"})");
      return b ? *b : b.error().message();
    }();
    auto answer = json::Parse(bug);
    ASSERT_TRUE(answer) << bug;
    EXPECT_EQ(answer->Find("screenshot_after_url")->as_string(), "") << bug;
    ASSERT_TRUE(LineSays(*proc, "report_bug: screenshot upload failed",
                         "upload: broker returned " + std::to_string(row.status), seconds(30)))
        << proc->Output();
    EXPECT_EQ(uploads_->RequestsFor(kUploadPath).size(), uploads_before + 2);

    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(seconds(30)), 0) << proc->Output();
    const Stored stored = StoredShots(DbPath());
    ASSERT_FALSE(stored.bug_shots.empty() || stored.action_shots.empty());
    EXPECT_EQ(stored.bug_shots.back(), "");
    EXPECT_EQ(stored.action_shots.back(), "");
    EXPECT_TRUE((*other)->Requests().empty());
    EXPECT_EQ((*other_front)->Accepted(), 0);
    for (const std::string& t : proxy_->Targets()) EXPECT_EQ(t, Target());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CloudLinkTest,
                         ::testing::Values(TunnelMode::kTunnel, TunnelMode::kServiceRun),
                         [](const auto& info) { return testsupport::TunnelModeName(info.param); });

}  // namespace
}  // namespace qv
