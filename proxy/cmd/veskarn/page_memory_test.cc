// What a long session leaves behind is let go of. The page's renderer: the
// documents the page navigated away from and what the driver's scripts made
// in them wait for a full collection, which the renderer itself seldom runs
// while the calls keep coming, so the worker asks for one. The page itself:
// after many documents it is renewed on a navigation within the site, and
// the site finds its session as it was.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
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

// The site's session as its pages see it: a cookie from the sign-in, a value
// in local and one in session storage, which the page's own script reads as
// it loads, before anything else could have put it there.
constexpr char kSessionPage[] = R"html(<!doctype html><title>Session</title>
<script>
  window.seen = JSON.stringify([document.cookie, localStorage.getItem("l"),
                                sessionStorage.getItem("s"), history.length]);
</script>)html";

TEST(PageRenewalTest, RenewedPageKeepsTheSessionAndTheAddress) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  std::unique_ptr<pageserver::Server> site, other;
  ASSERT_TRUE(StartSites(site, other));
  site->Handle("/login", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.body = "<!doctype html><title>In</title>";
    r.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/");
    return r;
  });
  site->Html("/page", kSessionPage);
  site->Redirect("/to-other", other->Url("/"));
  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  auto go = [&](const std::string& target) {
    Succeeded(*w, "navigate", R"({"url":)" + Q(site->Url(target)) + "}");
  };
  // What the page's script saw as it loaded, and where the page is.
  auto read = [&](const char* expression) {
    const json::Value v =
        Succeeded(*w, "evaluate", R"({"expression":)" + Q(expression) + "}")["result"];
    return v.is_string() ? v.as_string() : json::Encode(v);
  };
  go("/login");
  Succeeded(
      *w, "evaluate",
      R"js({"expression":"localStorage.setItem('l', 'local'), sessionStorage.setItem('s', 'tab')"})js");
  const std::string session = R"(["sid=s3cret","local","tab",)";
  // The page's documents up to the one after which it is renewed.
  for (int n = 2; n <= kRenewAfterDocuments; ++n) go("/page?n=" + std::to_string(n));
  EXPECT_TRUE(read("window.seen").starts_with(session)) << "the kept page: " << read("window.seen");
  const std::string kept_history = read("history.length");

  // A navigation refused before it leaves keeps the page it had, history
  // and all.
  Succeeded(*w, "configure_navscope",
            R"({"mode":"enforce","target_url":)" + Q(site->Url("/")) + "}");
  Reply refused = Answered(*w, "navigate", R"({"url":)" + Q(site->Url("/to-other")) + "}");
  EXPECT_TRUE(refused.error.starts_with("navigate: Quorvalent blocked this navigation: "))
      << refused.error;
  const std::string last = site->Url("/page?n=" + std::to_string(kRenewAfterDocuments));
  EXPECT_EQ(read("location.href"), last);
  EXPECT_EQ(read("history.length"), kept_history);

  // The next one loads in a fresh page, whose history starts over, and the
  // site's session is as it was before the document's own scripts ran.
  go("/page?n=renewed");
  const std::string seen = read("window.seen");
  EXPECT_TRUE(seen.starts_with(session)) << "the renewed page: " << seen;
  EXPECT_EQ(read("history.length"), "2") << seen;
  EXPECT_EQ(read("location.href"), site->Url("/page?n=renewed"));
  // The site received the session's cookie with the renewed page's document.
  std::vector<pageserver::Request> got = site->RequestsFor("/page");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().target, "/page?n=renewed");
  EXPECT_EQ(got.back().headers["cookie"], "sid=s3cret");
  // The renewed page goes on as the old one did.
  go("/page?n=after");
  EXPECT_EQ(read("history.length"), "3");
}

}  // namespace
}  // namespace qv::veskarn::testing
