// A policy set while pages are open holds on them at once: a page, its
// frame and its dedicated, shared and service workers, all made while
// nothing was to be decided, send state-changing requests into the
// sensitive area right after the new policy's answer, and the page then
// navigates to another site. Judged by what the loopback sites received,
// once every refusal was told and a later request (the sentinel) arrived.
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

// The policies before the change: none ever set (a navigation before the
// first session start), both off, or a guardrail without patterns.
struct Before {
  std::string name;
  std::vector<std::pair<std::string, std::string>> calls;  // method, params
};

const std::vector<Before> kBefore = {
    {"never", {}},
    {"off",
     {{"configure_navscope", R"({"mode":"off","target_url":""})"},
      {"configure_guardrail", R"({"mode":"off","patterns":["/admin/**"]})"}}},
    {"no_patterns",
     {{"configure_navscope", R"({"mode":"off","target_url":""})"},
      {"configure_guardrail", R"({"mode":"enforce","patterns":[]})"}}},
};

// Each sender posts into the sensitive area once; "navigation" sends the
// page to the other site instead. (A tab the page opens is closed by the
// worker once it is reported, so none stays open across a change.)
const std::vector<std::string> kSenders = {"fetch",  "escaped", "xhr",    "beacon",  "form",
                                           "iframe", "worker",  "shared", "service", "navigation"};

constexpr std::string_view kWorkerJs =
    "onmessage = e => fetch(e.data, {method: 'POST', body: 'w'}).catch(() => 0);";
constexpr std::string_view kSharedJs =
    "onconnect = c => { const port = c.ports[0]; port.onmessage = e => "
    "fetch(e.data, {method: 'POST', body: 's'}).catch(() => 0); };";
constexpr std::string_view kServiceJs =
    "addEventListener('install', () => skipWaiting());"
    "addEventListener('activate', e => e.waitUntil(clients.claim()));"
    "addEventListener('message', e => e.waitUntil("
    "fetch(e.data, {method: 'POST', body: 'v'}).catch(() => 0)));";

class PolicyChangeTest : public ::testing::TestWithParam<Before> {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/start", "<!doctype html><title>Start</title>");
    site_->Html("/frame", "<!doctype html><title>Frame</title>");
    site_->Html("/sentinel", "<!doctype html><title>Sentinel</title>");
    other_->Html("/x", "<!doctype html><title>Other</title>");
    for (const auto& [path, js] :
         {std::pair{"/w.js", kWorkerJs}, std::pair{"/shared.js", kSharedJs},
          std::pair{"/service.js", kServiceJs}}) {
      site_->Script(path, std::string(js));
    }
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
  }

  Reply Ok(std::string_view method, const std::string& params = "{}") {
    return Succeeded(*worker_, method, params);
  }
  json::Value Eval(const std::string& expr) {
    return Ok("evaluate", R"({"expression":)" + Q(expr) + "}")["result"];
  }

  // Whether the console holds a refusal naming `marker`.
  bool Refused(const std::string& marker) {
    const json::Value msgs = Ok("console_messages", "{}")["messages"];
    if (!msgs.is_array()) return false;
    for (const json::Value& m : msgs.as_array()) {
      const json::Value* t = m.Find("text");
      if (t != nullptr && t->is_string() && t->as_string().starts_with("Quorvalent blocked this") &&
          t->as_string().find("m=" + marker) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_P(PolicyChangeTest, ReachesEveryOpenPageAndWorkerBeforeItsAnswer) {
  for (const auto& [method, params] : GetParam().calls) Ok(method, params);
  Ok("navigate", R"({"url":)" + Q(site_->Url("/start")) + "}");
  // Everything that will send is made now, while nothing is decided.
  ASSERT_EQ(Eval("(async () => {"
                 "  const f = document.createElement('iframe'); f.src = '/frame';"
                 "  const loaded = new Promise(r => f.onload = r);"
                 "  document.body.appendChild(f); await loaded;"
                 "  window.qvWorker = new Worker('/w.js');"
                 "  window.qvShared = new SharedWorker('/shared.js'); qvShared.port.start();"
                 "  await navigator.serviceWorker.register('/service.js');"
                 "  window.qvService = (await navigator.serviceWorker.ready).active;"
                 "  return 1; })()")
                .as_int(),
            1);

  Ok("configure_navscope", R"({"mode":"enforce","target_url":)" + Q(site_->Url("/")) + "}");
  Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");
  Ok("console_messages", R"({"clear_after_read":true})");

  const std::string row = "qvpc" + GetParam().name;
  ASSERT_EQ(
      Eval("(async () => {"
           "  const R = " +
           Q(row) +
           ";"
           "  const url = v => '/admin/' + v + '?m=' + R + v;"
           "  const post = (w, v) => w.fetch(url(v), {method: 'POST', body: v})"
           "    .catch(() => 0);"
           "  qvWorker.postMessage(url('worker'));"
           "  qvShared.port.postMessage(url('shared'));"
           "  qvService.postMessage(url('service'));"
           "  navigator.sendBeacon(url('beacon'), 'b');"
           "  const d = frames[0].document, form = d.createElement('form');"
           "  form.method = 'post'; form.action = url('form');"
           "  d.body.appendChild(form); form.submit();"
           "  await Promise.all([post(window, 'fetch'), post(frames[0], 'iframe'),"
           "    fetch('/%61dmin/escaped?m=' + R + 'escaped', {method: 'POST'}).catch(() => 0),"
           "    new Promise(done => { const x = new XMLHttpRequest();"
           "      x.open('PUT', url('xhr')); x.onloadend = done; x.send('x'); })]);"
           "  location.href = " +
           Q(other_->Url("/x") + "?m=" + row + "navigation") +
           ";"
           "  return 1; })()")
          .as_int(),
      1);

  // Every sender's request was judged and refused...
  for (const std::string& s : kSenders) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Refused(row + s); }, 10s, 50ms))
        << s << ": no refusal was told";
  }
  // ... and none of them arrived before the page's next request did.
  Eval("fetch('/sentinel?m=" + row + "').then(() => 1)");
  ASSERT_TRUE(site_->WaitForRequest("/sentinel", Scaled(10s)));
  for (const auto* server : {site_.get(), other_.get()}) {
    for (const pageserver::Request& got : server->Requests()) {
      if (got.target.find("m=" + row) != std::string::npos && got.path != "/sentinel") {
        ADD_FAILURE() << "reached " << got.host << ": " << got.method << " " << got.target;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(From, PolicyChangeTest, ::testing::ValuesIn(kBefore),
                         [](const ::testing::TestParamInfo<Before>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qv::veskarn::testing
