// The browser's own reports never leave the worker's browser: reports of
// content-security violations sent through the reporting interface and
// network-error logging are uploaded by Chromium's network service, where no
// request pausing sees them, so the worker's browser has them switched off,
// whatever the policies say and however long the browser lives.
//
// The site is served over HTTPS (network-error logging needs a certificate
// the browser trusts) with a CA of the test's own, trusted for the worker's
// run only through the NSS database of a home folder of the test's own.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/launch_options.h"
#include "proxy/lib/playwright/connection.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/lib/playwright/objects.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/tls_peer.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

namespace fs = std::filesystem;

// The command line of process `pid`.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  return argv;
}

// The Chromium that `pid` started, waited for; -1 when none came.
pid_t BrowserOf(pid_t pid) {
  pid_t browser = -1;
  testsupport::WaitUntil(
      [&] {
        const std::vector<pid_t> found = BrowserProcesses(Descendants(pid));
        if (!found.empty()) browser = found.front();
        return browser > 0;
      },
      Scaled(30s), 50ms);
  return browser;
}

// Runs `argv` to its end; its wait status, or -1 when it could not start.
int RunToEnd(const std::vector<std::string>& argv) {
  SpawnOptions opts;
  opts.argv = argv;
  opts.stdout_mode = SpawnOptions::Stdio::kNull;
  Result<Child> child = Spawn(opts);
  if (!child) return -1;
  Result<int> status = WaitPid(child->pid);
  return status ? *status : -1;
}

class BrowserReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    QV_SKIP_OR_FAIL_WITHOUT(LookPath("certutil") ? "" : "no certutil (Debian's libnss3-tools)");
    Result<std::unique_ptr<pageserver::Server>> site = pageserver::Server::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    Result<std::unique_ptr<rawbroker::TlsFront>> front =
        rawbroker::TlsFront::Start(ca_.Issue("IP:127.0.0.1"), {{"/", site_->port()}});
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    origin_ = "https://127.0.0.1:" + std::to_string(front_->port());

    // Every report the page makes goes to a sensitive area of the site; the
    // page's own observer tells when its violation was reported inside the
    // page.
    site_->Handle("/page", [this](const pageserver::Request&) {
      pageserver::Reply r;
      r.headers = {
          {"Reporting-Endpoints", "area=\"" + origin_ + "/admin/m-rep-csp\""},
          {"Content-Security-Policy", "img-src 'none'; report-to area"},
          // The older report address: the page itself posts that report,
          // which the request pausing sees like the page's other posts.
          {"Content-Security-Policy-Report-Only", "img-src 'none'; report-uri /admin/m-page-csp"},
          {"Report-To", R"({"group":"nel","max_age":86400,"endpoints":[{"url":")" + origin_ +
                            R"(/admin/m-rep-nel"}]})"},
          {"NEL", R"({"report_to":"nel","max_age":86400,"success_fraction":1.0})"},
      };
      r.body =
          "<!doctype html><title>Reports</title><img src='/blocked.png'><script>"
          "new ReportingObserver((reports) => fetch('/observed?' + reports.map((x) => "
          "x.type).join(',')), {buffered: true}).observe();</script>";
      return r;
    });
    site_->Html("/next", "<!doctype html><title>Next</title>");

    // The test's CA, trusted by a browser whose home is this folder.
    home_ = fs::temp_directory_path() / ("qv-reports-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / ".pki" / "nssdb");
    const std::string ca_pem = (home_ / "ca.pem").string();
    ASSERT_TRUE(ca_.WriteBundle(ca_pem));
    const std::string db = "sql:" + (home_ / ".pki" / "nssdb").string();
    ASSERT_EQ(RunToEnd({"certutil", "-d", db, "-N", "--empty-password"}), 0);
    ASSERT_EQ(RunToEnd({"certutil", "-d", db, "-A", "-t", "C,,", "-n", "qv-test", "-i", ca_pem}),
              0);
    // The driver, the worker and the browsers they start inherit it.
    home_env_.emplace("HOME", home_.string());
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // The reports that reached the site.
  std::vector<pageserver::Request> Reports() const {
    std::vector<pageserver::Request> out;
    for (const pageserver::Request& r : site_->Requests()) {
      if (r.path.find("m-rep") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool Observed() const {
    return site_->WaitForRequestWhere(
        [](const pageserver::Request& r) {
          return r.path == "/observed" && r.target.find("csp-violation") != std::string::npos;
        },
        Scaled(20s));
  }

  // A browser the driver starts with its own switches only, and the
  // --disable-features copies on its command line.
  struct PlainBrowser {
    std::shared_ptr<playwright::Connection> conn;
    std::shared_ptr<playwright::Browser> browser;
    std::vector<std::string> copies;
  };
  PlainBrowser StartPlainBrowser() {
    PlainBrowser plain;
    Result<std::string> driver = playwright::FindDriver();
    EXPECT_TRUE(driver) << driver.error().message();
    if (!driver) return plain;
    playwright::ConnectionOptions copts;
    Result<std::shared_ptr<playwright::Connection>> conn =
        playwright::Connection::StartDriver(*driver, copts);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return plain;
    plain.conn = *conn;
    Result<std::shared_ptr<playwright::Playwright>> pw = plain.conn->Initialize(ctx_, Scaled(30s));
    EXPECT_TRUE(pw && (*pw)->Chromium());
    if (!pw || !(*pw)->Chromium()) return plain;
    playwright::LaunchOptions lo;
    lo.executable_path = EnvValue("QUORVALENT_CHROMIUM_PATH");
    Result<std::shared_ptr<playwright::Browser>> browser =
        (*pw)->Chromium()->Launch(ctx_, lo, Scaled(60s));
    EXPECT_TRUE(browser) << browser.error().message();
    if (!browser) return plain;
    const pid_t pid = BrowserOf(plain.conn->pid());
    EXPECT_GT(pid, 0);
    plain.copies = browser::DisableFeaturesCopies(CommandLine(pid));
    EXPECT_EQ(plain.copies.size(), 1u);
    plain.browser = *browser;
    return plain;
  }

  const Context ctx_ = Context::Background();
  rawbroker::TestCA ca_;
  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<rawbroker::TlsFront> front_;
  std::string origin_;
  fs::path home_;
  std::optional<testsupport::ScopedEnv> home_env_;
};

// What shows the site does make the browser report: a browser the driver
// starts on its own, with reporting on, sends every report the worker's must
// not (network-error logging at once, the rest when the browser closes at
// the latest).
TEST_F(BrowserReportsTest, ABrowserWithReportingOnSendsThem) {
  PlainBrowser plain = StartPlainBrowser();
  ASSERT_TRUE(plain.browser);
  Result<std::shared_ptr<playwright::Page>> page = plain.browser->NewPage(ctx_, Scaled(30s));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_TRUE((*page)->Goto(ctx_, origin_ + "/page", "load", Scaled(30s)));
  ASSERT_TRUE(Observed());
  EXPECT_TRUE(plain.browser->Close(ctx_, Scaled(30s)));
  plain.conn->Close();
  EXPECT_TRUE(site_->WaitForRequests(
      [](const std::vector<pageserver::Request>& reqs) {
        int csp = 0, nel = 0;
        for (const pageserver::Request& r : reqs) {
          csp += r.path == "/admin/m-rep-csp";
          nel += r.path == "/admin/m-rep-nel";
        }
        return csp > 0 && nel > 0;
      },
      Scaled(30s)))
      << [&] {
           std::string got;
           for (const pageserver::Request& r : Reports()) got += " " + r.host + r.path;
           return "arrived:" + got;
         }();
}

// The worker's browser: with the policies enforced and as it starts (never
// configured), across pages and a later session's policies, nothing is
// uploaded, and the driver's own features stay off beside the reporting
// ones. Whatever the browser still held is sent when it closes at the
// latest: the verdict waits for the browser to be gone. A report the page
// posts itself (the older report address) is the guardrail's to judge.
TEST_F(BrowserReportsTest, TheWorkersBrowserSendsNoneOfItsOwnReports) {
  struct Case {
    const char* name;
    bool enforce;
  };
  // The driver's own features, which the worker's browser must keep off.
  PlainBrowser plain = StartPlainBrowser();
  ASSERT_TRUE(plain.browser);
  const std::vector<std::string> driver_copies = plain.copies;
  EXPECT_TRUE(plain.browser->Close(ctx_, Scaled(30s)));
  plain.conn->Close();
  ASSERT_FALSE(driver_copies.empty());

  for (const Case c : {Case{"enforced", true}, Case{"never configured", false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WorkerProcess> worker = WorkerProcess::Start();
    ASSERT_TRUE(worker);
    auto configure = [&] {
      if (!c.enforce) return;
      Succeeded(*worker, "configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");
      Succeeded(*worker, "configure_navscope",
                R"({"mode":"enforce","target_url":)" + Q(origin_ + "/") + "}");
    };
    configure();
    const size_t observed_before = site_->RequestsFor("/observed").size();
    Succeeded(*worker, "navigate", R"({"url":)" + Q(origin_ + "/page") + "}");
    ASSERT_TRUE(site_->WaitForRequests(
        [&](const std::vector<pageserver::Request>& reqs) {
          return std::count_if(reqs.begin(), reqs.end(), [](const pageserver::Request& r) {
                   return r.path == "/observed";
                 }) > static_cast<std::ptrdiff_t>(observed_before);
        },
        Scaled(20s)))
        << "the page's violation was not reported inside the page";
    // The page's own report is judged by the guardrail: refused when it is
    // enforced, sent (nothing refuses it) before any policy is set.
    if (c.enforce) {
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            const json::Value msgs = Succeeded(*worker, "console_messages")["messages"];
            for (const json::Value& m : msgs.is_array() ? msgs.as_array() : json::Array{}) {
              const json::Value* t = m.Find("text");
              if (t != nullptr && t->is_string() &&
                  t->as_string().starts_with("Quorvalent blocked this request: POST") &&
                  t->as_string().find("/admin/m-page-csp") != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          Scaled(20s), 50ms))
          << "the page's own report was not refused";
    } else {
      EXPECT_TRUE(site_->WaitForRequest("/admin/m-page-csp", Scaled(20s)));
    }
    Succeeded(*worker, "navigate", R"({"url":)" + Q(origin_ + "/next") + "}");
    // A later session: its policies replace the first's, the browser stays.
    configure();
    Succeeded(*worker, "navigate", R"({"url":)" + Q(origin_ + "/page") + "}");

    const pid_t browser = BrowserOf(worker->pid());
    ASSERT_GT(browser, 0);
    const std::vector<std::string> copies = browser::DisableFeaturesCopies(CommandLine(browser));
    EXPECT_TRUE(browser::LastCopyHoldsAll(copies, {"Reporting", "NetworkErrorLogging"}))
        << fmt::format("{}", fmt::join(copies, " | "));
    ASSERT_FALSE(copies.empty());
    for (const std::string& driver_copy : driver_copies) {
      EXPECT_TRUE(browser::LastCopyHoldsAll({driver_copy, copies.back()}, {}))
          << "the driver's own features are not all off: " << copies.back();
    }

    worker->CloseInput();
    ASSERT_TRUE(worker->WaitExit(Scaled(30s)));
    EXPECT_TRUE(WaitGone({browser}, Scaled(30s)).empty());
    for (const pageserver::Request& r : Reports()) {
      ADD_FAILURE() << "reached " << r.host << ": " << r.method << " " << r.target;
    }
    if (c.enforce) {
      EXPECT_EQ(site_->RequestsFor("/admin/m-page-csp").size(), 0u);
    }
  }
}

}  // namespace
}  // namespace qv::veskarn::testing
