// What a long session leaves behind is let go of. The page's renderer: the
// documents the page navigated away from and what the driver's scripts made
// in them wait for a full collection, which the renderer itself seldom runs
// while the calls keep coming, so the worker asks for one. The page itself
// is never replaced: however many documents it loads, the app meets the tab
// a browser would keep.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/launch_options.h"
#include "proxy/cmd/veskarn/launcher.h"
#include "proxy/cmd/veskarn/worker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

// The page's renderer, asked through a debugging session of the test's own
// on the browser (the worker's sessions are its own): its counters of live
// documents and nodes.
class RendererProbe {
 public:
  // Attaches to the browser's one page; false when it cannot.
  bool Attach(Launcher& launcher) {
    Result<std::shared_ptr<playwright::Browser>> br = launcher.Browser();
    if (!br) return false;
    Result<std::shared_ptr<playwright::CDPSession>> cdp =
        (*br)->NewBrowserCDPSession(Context::Background(), 10s);
    if (!cdp) return false;
    cdp_ = *cdp;
    // The answers outlive the probe while the session may still call.
    cdp_->on_event.Add([answers = answers_](const std::string& method, const json::Value& params) {
      if (method != "Target.receivedMessageFromTarget") return;
      Result<json::Value> m = json::Parse(json::ArgString(params, "message").value_or(""));
      const json::Value* id = m ? m->Find("id") : nullptr;
      if (id == nullptr || !id->is_number()) return;
      MutexLock lock(answers->mu);
      answers->by_id[static_cast<int>(id->number())] = *m;
      answers->cv.notify_all();
    });
    Result<json::Value> targets =
        cdp_->Send(Context::Background(), "Target.getTargets", json::Object{}, 10s);
    const json::Value* infos = targets ? targets->Find("targetInfos") : nullptr;
    if (infos == nullptr || !infos->is_array()) return false;
    for (const json::Value& t : infos->as_array()) {
      if (json::ArgString(t, "type") != "page") continue;
      Result<json::Value> attached =
          cdp_->Send(Context::Background(), "Target.attachToTarget",
                     json::Object{{"targetId", json::ArgString(t, "targetId").value_or("")},
                                  {"flatten", false}},
                     10s);
      session_ = attached ? json::ArgString(*attached, "sessionId").value_or("") : "";
      return !session_.empty();
    }
    return false;
  }
  // The live documents of the page's renderer, or -1 when it did not say.
  int Documents() {
    const int id = ++last_id_;
    const std::string message =
        json::Encode(json::Object{{"id", id}, {"method", "Memory.getDOMCounters"}});
    if (!cdp_->Send(Context::Background(), "Target.sendMessageToTarget",
                    json::Object{{"sessionId", session_}, {"message", message}}, 10s)) {
      return -1;
    }
    Answers& a = *answers_;
    UniqueMutexLock lock(a.mu);
    if (!a.cv.wait_for(lock, Scaled(10s),
                       [&]() QV_REQUIRES(a.mu) { return a.by_id.contains(id); })) {
      return -1;
    }
    const json::Value* result = a.by_id[id].Find("result");
    const json::Value* n = result != nullptr ? result->Find("documents") : nullptr;
    return n != nullptr && n->is_number() ? static_cast<int>(n->number()) : -1;
  }

 private:
  struct Answers {
    Mutex mu;
    std::condition_variable_any cv;
    std::map<int, json::Value> by_id QV_GUARDED_BY(mu);
  };
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
  std::shared_ptr<playwright::CDPSession> cdp_;
  std::string session_;
  int last_id_ = 0;
};

// An agent's round on a small app: a new document, read and clicked. Each
// document left behind stays in the renderer, with what the driver's
// scripts made in it, until a full collection; the renderer on its own runs
// one only every several dozen documents.
TEST(PageMemoryTest, RendererLetsGoOfTheDocumentsLeft) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  EnsureTestEnvironment();
  auto site = pageserver::Server::Start();
  ASSERT_TRUE(site.has_value()) << site.error().message();
  (*site)->Html("/app", "<!doctype html><title>App</title><button id=b>b</button><ul>" +
                            std::string(200, ' ') + "<li>one</li><li>two</li></ul>");
  Launcher launcher(browser::LaunchOptionsFromWorkerEnvironment());
  {
    Worker worker(launcher);
    auto call = [&](const std::string& method, const std::string& params) {
      worker.BeginRequest("1");
      Result<json::Value> p = json::Parse(params);
      MethodResult r = worker.Dispatch(method, *p);
      EXPECT_TRUE(r.has_value()) << method << ": " << r.error().message();
    };
    auto round = [&](int n) {
      call("navigate", R"({"url":)" + Q((*site)->Url("/app?n=" + std::to_string(n))) + "}");
      call("snapshot", "{}");
      call("click", R"({"selector":"#b"})");
    };
    round(0);
    RendererProbe probe;
    ASSERT_TRUE(probe.Attach(launcher));
    int most = 0;
    for (int n = 1; n <= 40; ++n) {
      round(n);
      if (n > 20) most = std::max(most, probe.Documents());
    }
    // Two documents a round stay until the next collection, which comes
    // every few rounds.
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 24) << "documents left alive in the renderer";
    launcher.Close();
  }
}

// A hash-routed app, loaded once and moved through its routes: one
// document all along, as in a browser, whatever the number of moves.
constexpr char kHashApp[] = R"html(<!doctype html><title>Routes</title>
<script>
  window.booted = (window.booted || 0) + 1;
  window.moves = 0;
  addEventListener("hashchange", () => { window.moves++; });
</script>)html";

// A site of many pages, each saving a draft as it is left and asking over
// a channel whether another tab of the site is open.
constexpr char kDraftPage[] = R"html(<!doctype html><title>Draft</title>
<script>
  const n = new URLSearchParams(location.search).get("n");
  addEventListener("pagehide", () => {
    navigator.sendBeacon("/draft?n=" + n, "draft " + n);
  });
  const ch = new BroadcastChannel("site");
  window.others = 0;
  ch.onmessage = (e) => {
    if (e.data === "anyone?") ch.postMessage("me");
    else window.others++;
  };
  ch.postMessage("anyone?");
</script>)html";

// What a user's tab keeps over 60 navigations within one site.
class SameSiteNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    site_ = std::move(*s);
    site_->Html("/routes", kHashApp);
    site_->Html("/page", kDraftPage);
    site_->Handle("/draft", [](const pageserver::Request&) { return pageserver::Reply{}; });
    w_ = WorkerProcess::Start();
    ASSERT_TRUE(w_);
  }
  void Go(const std::string& target) {
    Succeeded(*w_, "navigate", R"({"url":)" + Q(site_->Url(target)) + "}");
  }
  // The page's value of `expression`, as JSON text unless it is a string.
  std::string Read(const char* expression) {
    const json::Value v =
        Succeeded(*w_, "evaluate", R"({"expression":)" + Q(expression) + "}")["result"];
    return v.is_string() ? v.as_string() : json::Encode(v);
  }
  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<WorkerProcess> w_;
};

TEST_F(SameSiteNavigationTest, HashRoutedAppKeepsItsOneDocument) {
  Go("/routes");
  for (int n = 1; n <= 60; ++n) Go("/routes#/route/" + std::to_string(n));
  // The history holds the browser's own most, 50 entries.
  EXPECT_EQ(Read("JSON.stringify([window.booted, window.moves, history.length, location.hash])"),
            R"([1,60,50,"#/route/60"])");
  EXPECT_EQ(site_->RequestsFor("/routes").size(), 1u) << "the app was loaded again";
  // Back is one route back, in the same document.
  EXPECT_EQ(Succeeded(*w_, "go_back")["url"], json::Value(site_->Url("/routes#/route/59")));
  EXPECT_EQ(Read("window.booted"), "1");
}

TEST_F(SameSiteNavigationTest, MultiPageSiteKeepsItsTabAcrossSixtyPages) {
  Go("/page?n=0");
  // What compressed state in session storage holds: lone surrogates. And
  // the tab's name, which only the tab keeps.
  Read("sessionStorage.setItem('state', '\\uD800a\\uDFFF'), window.name = 'tab-1', ''");
  for (int n = 1; n <= 60; ++n) Go("/page?n=" + std::to_string(n));
  const std::string kept = Read(
      "JSON.stringify([Array.from(sessionStorage.getItem('state') || '').map(c => "
      "c.charCodeAt(0)), window.name, history.length, window.others])");
  EXPECT_EQ(kept, R"([[55296,97,57343],"tab-1",50,0])");
  // Every page's draft reached the site as the page was left.
  EXPECT_TRUE(site_->WaitForRequests(
      [](const std::vector<pageserver::Request>& rs) {
        std::set<std::string> drafts;
        for (const auto& r : rs) {
          if (r.path == "/draft") drafts.insert(r.body);
        }
        return drafts.size() == 60;
      },
      10s))
      << site_->RequestsFor("/draft").size() << " drafts";
  EXPECT_EQ(Succeeded(*w_, "go_back")["url"], json::Value(site_->Url("/page?n=59")));
}

}  // namespace
}  // namespace qv::veskarn::testing
