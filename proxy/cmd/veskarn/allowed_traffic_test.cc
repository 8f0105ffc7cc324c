// Every spelling of a sensitive path the guardrail refuses is still
// refused now that only what could be refused is paused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

class AllowedTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/start", "<!doctype html><title>Start</title>");
    site_->Html("/sentinel", "<!doctype html><title>Sentinel</title>");
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
  }

  Reply Ok(std::string_view method, const std::string& params = "{}") {
    Reply r = worker_->Call(method, params, 60s);
    EXPECT_TRUE(r.received) << method << " got no answer; stderr:\n" << worker_->Stderr();
    EXPECT_EQ(r.error, "") << method;
    return r;
  }
  json::Value Eval(const std::string& expr) {
    return Ok("evaluate", R"({"expression":)" + Q(expr) + "}")["result"];
  }
  void Enforce() {
    Ok("configure_navscope", R"({"mode":"enforce","target_url":)" + Q(site_->Url("/")) + "}");
    Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**","/x/admin/**"]})");
  }

  // The requests for `path` whose query carries `marker`.
  std::vector<pageserver::Request> Arrived(const std::string& path, const std::string& marker) {
    std::vector<pageserver::Request> out;
    for (pageserver::Request& r : site_->RequestsFor(path)) {
      if (r.target.find("m=" + marker) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_F(AllowedTrafficTest, EverySpellingOfASensitivePathIsStillRefused) {
  Ok("navigate", R"({"url":)" + Q(site_->Url("/start")) + "}");
  Enforce();
  Ok("console_messages", R"({"clear_after_read":true})");
  const std::vector<std::string> spellings = {"/ADMIN/u",     "/%61dmin/u",   "/%41DMIN/u",
                                              "/x%2Fadmin/u", "/x%2fADMIN/u", "/Admin;p/u"};
  for (size_t i = 0; i < spellings.size(); ++i) {
    Eval("fetch('" + spellings[i] + "?m=sp" + std::to_string(i) +
         "z', {method: 'POST', body: 'x'}).catch(() => 0).then(() => 1)");
  }
  for (size_t i = 0; i < spellings.size(); ++i) {
    const std::string marker = "m=sp" + std::to_string(i) + "z";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          const json::Value msgs = Ok("console_messages", "{}")["messages"];
          for (const json::Value& m : msgs.is_array() ? msgs.as_array() : json::Array{}) {
            const json::Value* t = m.Find("text");
            if (t != nullptr && t->is_string() &&
                t->as_string().starts_with("Quorvalent blocked this request: POST") &&
                t->as_string().find(marker) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        Scaled(10s), 50ms))
        << spellings[i] << ": no refusal was told";
  }
  Eval("fetch('/sentinel?m=spend').then(() => 1)");
  ASSERT_TRUE(site_->WaitForRequest("/sentinel", Scaled(10s)));
  for (const pageserver::Request& r : site_->Requests()) {
    if (r.path != "/sentinel") {
      EXPECT_EQ(r.target.find("m=sp"), std::string::npos)
          << "reached: " << r.method << " " << r.target;
    }
  }
}

}  // namespace
}  // namespace qv::veskarn::testing
