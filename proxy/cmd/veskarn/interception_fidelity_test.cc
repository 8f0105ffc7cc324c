// Allowed traffic is the browser's own: the same page, run once with both
// policies off and once with both enforced (in a worker of its own, on
// servers of its own), must give the servers the same requests (methods,
// paths, bodies, the headers the browser sets, cookies) and the page the
// same results (bodies, statuses, CORS outcomes, the cache, a streamed
// answer read as it arrives, an answer that takes over a minute); and the
// browser sends nothing of its own to the proxy the user set.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

// What the page does, one step after another; each step's value is kept.
struct Step {
  std::string name;
  std::string expression;
};

const std::vector<Step> kSteps = {
    {"json body",
     "fetch('/echo?k=json', {method: 'POST', headers: {'content-type': "
     "'application/json'}, body: JSON.stringify({a: 'é'})}).then(r => r.text())"},
    {"blob body",
     "fetch('/echo?k=blob', {method: 'POST', body: new Blob(['b'], {type: "
     "'text/x-qv'})}).then(r => r.text())"},
    {"form body",
     "fetch('/echo?k=form', {method: 'POST', body: new URLSearchParams({a: '1 2'})})"
     ".then(r => r.text())"},
    {"set cookie", "fetch('/setcookie').then(r => r.status)"},
    {"cookie omitted", "fetch('/echo?k=omit', {credentials: 'omit'}).then(r => r.text())"},
    {"cookie sent", "fetch('/echo?k=same', {credentials: 'same-origin'}).then(r => r.text())"},
    {"xhr",
     "new Promise(d => { const x = new XMLHttpRequest(); x.open('PUT', '/echo?k=xhr'); "
     "x.onloadend = () => d(x.status + ' ' + x.responseText); x.send('p'); })"},
    {"cors simple",
     "fetch(API + '/cors?k=simple', {method: 'POST', body: 's'})"
     ".then(r => r.text(), e => 'failed: ' + e.name)"},
    {"cors preflight allowed",
     "fetch(API + '/cors?k=allowed', {method: 'PUT', headers: {'x-qv': '1'}, body: 'a'})"
     ".then(r => r.text(), e => 'failed: ' + e.name)"},
    {"cors preflight refused",
     "fetch(API + '/cors?k=refused', {method: 'DELETE', headers: {'x-qv': '1'}})"
     ".then(r => r.text(), e => 'failed: ' + e.name)"},
    {"cors without grant",
     "fetch(API + '/plain?k=nogrant').then(r => r.text(), e => 'failed: ' "
     "+ e.name)"},
    {"slow answer", "fetch('/slow?k=slow', {method: 'POST', body: 'x'}).then(r => r.text())"},
};

// One request as the server saw it, with the ports left out (each run has
// its own servers).
std::string Line(const pageserver::Request& r) {
  static const std::regex port(":[0-9]+");
  std::string out = r.method + " " + r.target + " body=" + r.body;
  for (const char* h : {"content-type", "cookie", "sec-fetch-mode", "sec-fetch-site",
                        "sec-fetch-dest", "accept-language", "origin", "referer",
                        "access-control-request-method", "access-control-request-headers"}) {
    auto it = r.headers.find(h);
    if (it != r.headers.end()) out += std::string(" ") + h + "=" + it->second;
  }
  return std::regex_replace(out, port, ":P");
}

// The streamed answer's chunks come this far apart: a page that saw the
// first chunk before the second was even sent read the answer as it came.
constexpr int kChunkGapMs = 1500;

// Reads /stream as it arrives: the first chunk's text and when it was seen,
// then the rest.
constexpr const char* kReadStream =
    "(async () => { const t0 = performance.now(); const r = await fetch('/stream?k=stream'); "
    "const rd = r.body.getReader(); const dec = new TextDecoder(); const first = await rd.read(); "
    "const ms = performance.now() - t0; let rest = ''; for (;;) { const c = await rd.read(); "
    "if (c.done) break; rest += dec.decode(c.value); } "
    "return {text: dec.decode(first.value) + '|' + rest, ms}; })()";

// A name outside every loopback range: the browser sends it through the
// proxy, so its arrival there closes the proxy's log.
constexpr const char* kProxySentinel = "http://qv-sentinel.test/end";

struct Outcome {
  std::vector<std::string> results;   // each step's value
  std::vector<std::string> site_log;  // what the site received
  std::vector<std::string> api_log;   // what the other origin received
  // What the proxy named in http_proxy and https_proxy received before
  // the page's sentinel: the page's requests or the browser's own.
  std::vector<std::string> proxy_log;
  int script_fetches = 0;
  double first_chunk_ms = -1;  // when the page saw the streamed answer's first chunk
};

// The proxy settings a user may have, all pointing at `proxy`.
std::vector<std::string> ProxyEnv(const pageserver::Server& proxy) {
  std::vector<std::string> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy.Url(""));
  }
  return env;
}

// A call that must succeed.
Reply Call(WorkerProcess& worker, std::string_view method, const std::string& params) {
  Reply r = worker.Call(method, params, 40s);
  EXPECT_TRUE(r.received) << method << "; stderr:\n" << worker.Stderr();
  EXPECT_EQ(r.error, "") << method << " " << params;
  return r;
}

// Both policies in `mode`, the target `page`, the sensitive area /admin/**.
void Configure(WorkerProcess& worker, const std::string& mode, const std::string& page) {
  Call(worker, "configure_navscope", R"({"mode":")" + mode + R"(","target_url":)" + Q(page) + "}");
  Call(worker, "configure_guardrail", R"({"mode":")" + mode + R"(","patterns":["/admin/**"]})");
}

class InterceptionFidelityTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason()); }

  // The page's steps under both policies in `mode`, `host` the name the
  // target is reached by.
  Outcome Run(const std::string& mode, const std::string& host) {
    Outcome out;
    auto site = pageserver::Server::Start();
    auto api = pageserver::Server::Start();
    auto proxy = pageserver::Server::Start();
    EXPECT_TRUE(site && api && proxy);
    if (!site || !api || !proxy) return out;
    const std::string api_origin = (*api)->Url("", "localhost");
    (*site)->Html("/",
                  "<!doctype html><title>App</title><script src=\"/app.js\"></script>"
                  "<script>const API = " +
                      Q(api_origin) + ";</script>");
    (*site)->Handle("/app.js", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.content_type = "text/javascript";
      r.headers.push_back({"Cache-Control", "public, max-age=3600"});
      r.body = "window.appLoaded = true;";
      return r;
    });
    auto echo = [](const pageserver::Request& req) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      auto ct = req.headers.find("content-type");
      auto cookie = req.headers.find("cookie");
      r.body = req.method + " " + req.body + " ct=" + (ct == req.headers.end() ? "" : ct->second) +
               " cookie=" + (cookie == req.headers.end() ? "" : cookie->second);
      return r;
    };
    (*site)->Handle("/echo", echo);
    (*site)->Handle("/setcookie", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.headers.push_back({"Set-Cookie", "qv=1; Path=/"});
      return r;
    });
    (*site)->Handle("/stream", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      r.body = "first";
      r.chunks = {{std::chrono::milliseconds(kChunkGapMs), "second"},
                  {std::chrono::milliseconds(kChunkGapMs), "third"}};
      return r;
    });
    (*site)->Handle("/slow", [](const pageserver::Request& req) {
      pageserver::Reply r = {};
      r.content_type = "text/plain";
      r.body = "slow " + req.body;
      r.delay = std::chrono::milliseconds(3000);
      return r;
    });
    const std::string site_origin = (*site)->Url("", host);
    (*api)->Handle("/cors", [site_origin](const pageserver::Request& req) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      const bool refused = req.target.find("k=refused") != std::string::npos;
      if (req.method == "OPTIONS") {
        r.status = refused ? 403 : 204;
        if (!refused) {
          r.headers.push_back({"Access-Control-Allow-Origin", site_origin});
          r.headers.push_back({"Access-Control-Allow-Methods", "PUT, DELETE"});
          r.headers.push_back({"Access-Control-Allow-Headers", "x-qv"});
        }
        return r;
      }
      r.headers.push_back({"Access-Control-Allow-Origin", site_origin});
      r.body = "api " + req.method + " " + req.body;
      return r;
    });
    (*api)->Handle("/plain", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      r.body = "no grant";
      return r;
    });

    // A proxy that the browser, like without the policies, leaves aside for
    // loopback addresses: whatever reaches it is the browser's own traffic
    // or a page's request to another host.
    std::unique_ptr<WorkerProcess> worker = WorkerProcess::Start(ProxyEnv(**proxy));
    EXPECT_TRUE(worker);
    if (!worker) return out;
    const std::string page = (*site)->Url("/", host);
    auto call = [&](std::string_view method, const std::string& params) {
      return Call(*worker, method, params);
    };
    Configure(*worker, mode, page);
    for (int i = 0; i < 3; ++i)
      call("navigate", R"({"url":)" + Q(page) + R"(,"wait_until":"load"})");
    out.results.push_back(
        json::Encode(call("evaluate", R"({"expression":"window.appLoaded === true"})")["result"]));
    for (const Step& s : kSteps) {
      out.results.push_back(
          s.name + ": " +
          json::Encode(call("evaluate", R"({"expression":)" + Q(s.expression) + "}")["result"]));
    }
    const json::Value stream =
        call("evaluate", R"({"expression":)" + Q(kReadStream) + "}")["result"];
    const json::Value* text = stream.Find("text");
    out.results.push_back("stream: " + (text != nullptr ? json::Encode(*text) : "none"));
    if (const json::Value* ms = stream.Find("ms"); ms != nullptr && ms->is_number()) {
      out.first_chunk_ms = ms->number();
    }
    // Last, a request the page sends through the proxy on purpose.
    const std::string send_sentinel =
        std::string("fetch('") + kProxySentinel + "', {mode: 'no-cors'}).then(() => 1, () => 1)";
    call("evaluate", R"({"expression":)" + Q(send_sentinel) + "}");
    const bool sentinel = (*proxy)->WaitForRequestWhere(
        [](const pageserver::Request& r) { return r.target == kProxySentinel; }, 20s);
    EXPECT_TRUE(sentinel) << "the page's request to another host never reached the proxy";
    out.script_fetches = int((*site)->RequestsFor("/app.js").size());
    for (const auto& r : (*site)->Requests()) {
      if (r.path != "/favicon.ico") out.site_log.push_back(Line(r));
    }
    for (const auto& r : (*api)->Requests()) out.api_log.push_back(Line(r));
    for (const auto& r : (*proxy)->Requests()) {
      if (r.target == kProxySentinel) break;
      out.proxy_log.push_back(Line(r));
    }
    return out;
  }

  void Compare(const std::string& host) {
    const Outcome off = Run("off", host);
    const Outcome on = Run("enforce", host);
    ASSERT_EQ(off.results.size(), kSteps.size() + 2);
    EXPECT_EQ(off.results, on.results);
    EXPECT_EQ(off.site_log, on.site_log);
    EXPECT_EQ(off.api_log, on.api_log);
    EXPECT_EQ(off.proxy_log, on.proxy_log);
    EXPECT_EQ(on.script_fetches, off.script_fetches);
    // What the runs agree on is what the browser does by itself.
    EXPECT_EQ(on.script_fetches, 1);
    // Neither the pages nor the browser itself sent anything to the proxy.
    EXPECT_TRUE(off.proxy_log.empty());
    EXPECT_TRUE(on.proxy_log.empty());
    // The streamed answer reached the page chunk by chunk in both runs: its
    // first chunk long before the second was sent, and no later with the
    // policies than without them.
    EXPECT_GE(off.first_chunk_ms, 0);
    EXPECT_LT(off.first_chunk_ms, kChunkGapMs * 2 / 3);
    EXPECT_LT(on.first_chunk_ms, kChunkGapMs * 2 / 3);
    EXPECT_LT(on.first_chunk_ms, off.first_chunk_ms + kChunkGapMs / 3)
        << "enforce " << on.first_chunk_ms << " ms, off " << off.first_chunk_ms << " ms";
    for (const std::string& r : on.results) {
      if (r.starts_with("cookie omitted")) {
        EXPECT_EQ(r.find("qv=1"), std::string::npos) << r;
      }
      if (r.starts_with("cookie sent")) {
        EXPECT_NE(r.find("qv=1"), std::string::npos) << r;
      }
      if (r.starts_with("stream")) {
        EXPECT_EQ(r, R"(stream: "first|secondthird")");
      }
      if (r.starts_with("blob body")) {
        EXPECT_NE(r.find("ct=text/x-qv"), std::string::npos) << r;
      }
      if (r.starts_with("cors preflight refused") || r.starts_with("cors without grant")) {
        EXPECT_NE(r.find("failed: TypeError"), std::string::npos) << r;
      }
      if (r.starts_with("cors simple") || r.starts_with("cors preflight allowed")) {
        EXPECT_NE(r.find("api "), std::string::npos) << r;
      }
    }
    // The refused preflight kept its request from being sent at all.
    for (const std::string& l : on.api_log) {
      EXPECT_FALSE(l.starts_with("DELETE")) << l;
    }
    for (const std::string& l : on.site_log) {
      if (l.find("k=json") != std::string::npos) {
        EXPECT_NE(l.find("sec-fetch-mode=cors"), std::string::npos) << l;
        EXPECT_NE(l.find("accept-language="), std::string::npos) << l;
      }
    }
  }
};

TEST_F(InterceptionFidelityTest, SameTrafficWithPoliciesOffAndEnforced) { Compare("127.0.0.1"); }

// A target named under .localhost is the browser's to resolve.
TEST_F(InterceptionFidelityTest, SameTrafficOnALocalhostName) { Compare("app.localhost"); }

// Sends the POST, then tells its answer (or failure) in a request of its
// own; the page does not wait for either.
constexpr const char* kLatePost =
    "(fetch('/late', {method: 'POST', body: 'x'}).then(r => r.text().then(t => r.status + ' ' + "
    "t)).catch(e => 'failed: ' + e).then(v => fetch('/told?r=' + encodeURIComponent(v))), 1)";

// A POST the server answers after 65 s reaches the page with the policies
// as without them; both runs wait at the same time. The page tells the
// answer with a request of its own, which the test waits for.
TEST_F(InterceptionFidelityTest, AnswerAfterOverAMinute) {
  const std::string modes[2] = {"off", "enforce"};
  std::unique_ptr<pageserver::Server> sites[2];
  std::unique_ptr<WorkerProcess> workers[2];
  for (int k = 0; k < 2; ++k) {
    auto site = pageserver::Server::Start();
    ASSERT_TRUE(site) << site.error().message();
    sites[k] = std::move(*site);
    sites[k]->Html("/", "<!doctype html><title>Late</title>");
    sites[k]->Handle("/late", [](const pageserver::Request& req) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      r.body = "late " + req.body;
      r.delay = 65s;
      return r;
    });
    sites[k]->Html("/told", "");
    workers[k] = WorkerProcess::Start();
    ASSERT_TRUE(workers[k]);
    const std::string page = sites[k]->Url("/");
    Configure(*workers[k], modes[k], page);
    Call(*workers[k], "navigate", R"({"url":)" + Q(page) + "}");
    Call(*workers[k], "evaluate", R"({"expression":)" + Q(kLatePost) + "}");
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(modes[k]);
    ASSERT_TRUE(sites[k]->WaitForRequest("/told", 120s)) << workers[k]->Stderr();
    const std::vector<pageserver::Request> told = sites[k]->RequestsFor("/told");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "/told?r=200%20late%20x");
    // Sent once: nothing gave up and tried again.
    EXPECT_EQ(sites[k]->RequestsFor("/late").size(), 1u);
  }
}

}  // namespace
}  // namespace qv::veskarn::testing
