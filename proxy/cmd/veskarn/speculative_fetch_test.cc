// Prefetches prepare a navigation: one of another site (asked for by a Link
// header or a link element, written in the markup or by script) is refused
// before anything of it is sent where the scope is enforced, while the
// page's own preloads and its calls to other hosts go on. In warn it goes
// like the navigation would. Judged by what the two loopback sites
// received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

// The prefetches the page asks for, all of the other site.
const std::vector<std::string> kOtherSitePrefetches = {"pf-head", "pf-head-doc", "pf-mark",
                                                       "pf-script"};

class SpeculativeFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    const std::string o = other_->Url("/p");
    site_->Handle("/hints", [o](const pageserver::Request&) {
      pageserver::Reply r;
      r.headers.push_back({"Link", "<" + o + "?m=pf-head>; rel=prefetch, <" + o +
                                       "?m=pf-head-doc>; rel=prefetch; as=document, "
                                       "</own.js?m=preload>; rel=preload; as=script, "
                                       "</mod.js?m=modpre>; rel=modulepreload"});
      r.body =
          "<!doctype html><title>Hints</title>"
          "<link rel=prefetch href='" +
          o +
          "?m=pf-mark'>"
          "<link rel=prefetch href='/next?m=pf-own'>"
          "<script>const l = document.createElement('link'); l.rel = 'prefetch';"
          "l.href = '" +
          o + "?m=pf-script'; document.head.append(l);</script>";
      return r;
    });
    for (const char* path : {"/own.js", "/mod.js"}) site_->Script(path, "void 0;");
    site_->Html("/next", "<!doctype html><title>Next</title>");
    other_->Html("/p", "<!doctype html><title>Other</title>");
    other_->Html("/call", "ok");
  }

  static bool Got(const std::vector<pageserver::Request>& reqs, const std::string& marker) {
    for (const pageserver::Request& r : reqs) {
      if (r.path == "/p" && r.target.ends_with("m=" + marker)) return true;
    }
    return false;
  }
  bool SiteAwaits(const std::string& path, const std::string& marker) const {
    return site_->WaitForRequestWhere(
        [&](const pageserver::Request& r) {
          return r.path == path && r.target.ends_with("m=" + marker);
        },
        Scaled(20s));
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
};

TEST_F(SpeculativeFetchTest, PrefetchesOfAnotherSiteFollowTheScope) {
  struct Case {
    const char* mode;
    bool refused;
  };
  for (const Case c : {Case{"enforce", true}, Case{"warn", false}, Case{"off", false}}) {
    SCOPED_TRACE(c.mode);
    std::unique_ptr<WorkerProcess> worker = WorkerProcess::Start();
    ASSERT_TRUE(worker);
    Succeeded(
        *worker, "configure_navscope",
        std::string(R"({"mode":")") + c.mode + R"(","target_url":)" + Q(site_->Url("/")) + "}");
    Succeeded(*worker, "navigate", R"({"url":)" + Q(site_->Url("/hints")) + "}");

    // The page's own preloads and its prefetch of its own site go out.
    EXPECT_TRUE(SiteAwaits("/own.js", "preload"));
    EXPECT_TRUE(SiteAwaits("/mod.js", "modpre"));
    EXPECT_TRUE(SiteAwaits("/next", "pf-own"));
    // So do its own calls to the other site, uploads too.
    Succeeded(*worker, "evaluate",
              R"({"expression":)" +
                  Q("fetch('" + other_->Url("/call") +
                    "?m=post', {method: 'POST', mode: 'no-cors', body: 'x'.repeat(4096)})"
                    ".then(() => 1)") +
                  "}");
    EXPECT_TRUE(other_->WaitForRequestWhere(
        [](const pageserver::Request& r) {
          return r.path == "/call" && r.method == "POST" && r.body.size() == 4096;
        },
        Scaled(20s)));

    if (!c.refused) {
      // What shows the page does prefetch the other site.
      EXPECT_TRUE(other_->WaitForRequests(
          [&](const std::vector<pageserver::Request>& reqs) {
            for (const std::string& m : kOtherSitePrefetches) {
              if (!Got(reqs, m)) return false;
            }
            return true;
          },
          Scaled(20s)));
      continue;
    }
    // Each prefetch of the other site is refused (and told) before anything
    // of it is sent: once every notice is there, none can arrive later.
    for (const std::string& m : kOtherSitePrefetches) {
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            const json::Value msgs = Succeeded(*worker, "console_messages")["messages"];
            for (const json::Value& msg : msgs.is_array() ? msgs.as_array() : json::Array{}) {
              const json::Value* t = msg.Find("text");
              if (t != nullptr && t->is_string() &&
                  t->as_string().starts_with("Quorvalent blocked this navigation") &&
                  t->as_string().find("m=" + m) != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          Scaled(20s), 50ms))
          << m << ": no refusal was told";
    }
    for (const pageserver::Request& r : other_->RequestsFor("/p")) {
      ADD_FAILURE() << "reached the other site: " << r.method << " " << r.target << " ("
                    << (r.headers.contains("sec-purpose") ? r.headers.at("sec-purpose") : "")
                    << ")";
    }
  }
}

}  // namespace
}  // namespace qv::veskarn::testing
