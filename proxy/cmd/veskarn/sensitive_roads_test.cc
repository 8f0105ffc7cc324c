// One verdict whatever road a main-frame document takes into a sensitive
// area: the navigate tool, a followed link, a form sent with GET, a
// script's location change and the history's way back are all refused,
// and the agent is told the place is off limits for this session, never
// how to change the policy. Judged by what the loopback site received
// before the page's next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/json.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

class SensitiveRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/start",
                "<!doctype html><title>Start</title>"
                "<a id=link href='/admin/x?m=link'>link</a>"
                "<form method=get action='/admin/x'><input name=m value=form>"
                "<button id=form>go</button></form>");
    site_->Html("/admin/x", "<!doctype html><title>Admin</title>");
    site_->Html("/sentinel", "<!doctype html><title>Sentinel</title>");
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
  }

  Reply Call(std::string_view method, const std::string& params = "{}") {
    return Answered(*worker_, method, params);
  }
  Reply Ok(std::string_view method, const std::string& params = "{}") {
    return Succeeded(*worker_, method, params);
  }
  void Navigate(const std::string& url) { Ok("navigate", R"({"url":)" + Q(url) + "}"); }
  size_t Arrived(const std::string& marker) {
    size_t n = 0;
    for (const pageserver::Request& r : site_->RequestsFor("/admin/x")) {
      n += r.target.find("m=" + marker) != std::string::npos;
    }
    return n;
  }
  // The refusal notice naming `marker`, waited for; "" when none came.
  std::string Refusal(const std::string& marker) {
    std::string text;
    testsupport::WaitUntil(
        [&] {
          const json::Value msgs = Ok("console_messages")["messages"];
          for (const json::Value& m : msgs.is_array() ? msgs.as_array() : json::Array{}) {
            const json::Value* t = m.Find("text");
            if (t != nullptr && t->is_string() &&
                t->as_string().starts_with("Quorvalent blocked this request: GET") &&
                t->as_string().find("m=" + marker) != std::string::npos) {
              text = t->as_string();
            }
          }
          return !text.empty();
        },
        Scaled(10s), 50ms);
    return text;
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_F(SensitiveRoadsTest, EveryRoadIntoTheAreaIsRefused) {
  // The way back needs the place in the history: visited while the
  // guardrail was off.
  Navigate(site_->Url("/admin/x") + "?m=back");
  ASSERT_EQ(Arrived("back"), 1u);
  Navigate(site_->Url("/start"));
  Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");

  struct Road {
    std::string marker;
    std::string how;  // "click <selector>" or "eval <script>"
  };
  const std::vector<Road> roads = {
      {"link", "click #link"},
      {"form", "click #form"},
      {"location", "eval location.href = '/admin/x?m=location'; 1"},
      {"back", "eval history.back(); 1"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.marker);
    const size_t before = Arrived(road.marker);
    Ok("console_messages", R"({"clear_after_read":true})");
    if (road.how.starts_with("click ")) {
      Call("click", R"({"selector":)" + Q(road.how.substr(6)) + "}");
    } else {
      Ok("evaluate", R"({"expression":)" + Q(road.how.substr(5)) + "}");
    }
    const std::string text = Refusal(road.marker);
    EXPECT_NE(text.find("off limits for this session"), std::string::npos) << text;
    EXPECT_NE(text.find("do not retry"), std::string::npos) << text;
    EXPECT_EQ(text.find("config.yaml"), std::string::npos) << text;
    // The page stays where it was and goes on.
    Ok("evaluate",
       R"({"expression":)" + Q("fetch('/sentinel?m=" + road.marker + "').then(() => 1)") + "}");
    EXPECT_TRUE(site_->WaitForRequestWhere(
        [&](const pageserver::Request& r) {
          return r.path == "/sentinel" && r.target.find("m=" + road.marker) != std::string::npos;
        },
        Scaled(10s)));
    EXPECT_EQ(Arrived(road.marker), before) << "the refused document reached the site";
    EXPECT_EQ(Ok("evaluate", R"({"expression":"location.pathname"})")["result"].as_string(),
              "/start");
  }
  // The navigate tool refuses the same place before anything is sent.
  Reply r = Call("navigate", R"({"url":)" + Q(site_->Url("/admin/x") + "?m=tool") + "}");
  EXPECT_NE(r.error, "");
  EXPECT_EQ(Arrived("tool"), 0u);
}

// A page may link to an address of megabytes: the refusal is told with the
// address's beginning, so the answer that tells it stays small.
TEST_F(SensitiveRoadsTest, ARefusedLongAddressIsToldByItsBeginning) {
  const std::string pad(1 << 20, 'a');
  site_->Html("/long", "<!doctype html><title>Long</title><a id=long href='/admin/x?m=long&pad=" +
                           pad + "'>long</a>");
  Navigate(site_->Url("/long"));
  Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");
  const Reply click = Call("click", R"({"selector":"#long"})");
  ASSERT_TRUE(click.received);
  EXPECT_LT(json::Encode(click.data).size() + click.error.size(), 64u * 1024);
  EXPECT_NE(Refusal("long"), "");
  for (const std::string& read : {"console_messages", "network_requests"}) {
    const Reply r = Ok(read);
    EXPECT_LT(json::Encode(r.data).size(), 256u * 1024) << read;
  }
  Ok("evaluate", R"({"expression":)" + Q("fetch('/sentinel?m=long').then(() => 1)") + "}");
  ASSERT_TRUE(site_->WaitForRequest("/sentinel", Scaled(10s)));
  EXPECT_EQ(Arrived("long"), 0u);
}

// A prefetch fetches what the main frame may show next: held to what that
// navigation would be held to, whether the page asks for it in a Link
// header or in its markup.
TEST_F(SensitiveRoadsTest, PrefetchesOfRefusedPlacesNeverLeave) {
  site_->Handle("/hints", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.headers.push_back({"Link", "</admin/x?m=pfhead>; rel=prefetch"});
    r.body = "<!doctype html><title>Hints</title><link rel=prefetch href='/admin/x?m=pfmark'>";
    return r;
  });
  Ok("configure_navscope", R"({"mode":"enforce","target_url":)" + Q(site_->Url("/")) + "}");
  Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");
  Navigate(site_->Url("/hints"));
  // Each prefetch is judged (and told) before anything of it is sent; the
  // page's later request is the sentinel.
  for (const char* marker : {"pfhead", "pfmark"}) {
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          const json::Value msgs = Ok("console_messages")["messages"];
          for (const json::Value& m : msgs.is_array() ? msgs.as_array() : json::Array{}) {
            const json::Value* t = m.Find("text");
            if (t != nullptr && t->is_string() &&
                t->as_string().starts_with("Quorvalent blocked this") &&
                t->as_string().find(std::string("m=") + marker) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        Scaled(10s), 50ms))
        << marker << ": no refusal was told";
  }
  Ok("evaluate", R"({"expression":)" + Q("fetch('/sentinel?m=pf').then(() => 1)") + "}");
  ASSERT_TRUE(site_->WaitForRequest("/sentinel", Scaled(10s)));
  for (const auto* server : {site_.get(), other_.get()}) {
    for (const pageserver::Request& r : server->Requests()) {
      if (r.path != "/sentinel" && r.target.find("m=pf") != std::string::npos) {
        ADD_FAILURE() << "reached " << r.host << ": " << r.method << " " << r.target;
      }
    }
  }
}

}  // namespace
}  // namespace qv::veskarn::testing
