// The policies in a real headless Chromium, judged by what two loopback
// sites received: the target site on 127.0.0.1 and another site on
// 127.0.0.2, the sensitive area /admin/**. Every row sends one kind of
// request (a navigation, a form, a data request, a request of a page going
// away, a worker's request, a frame, a tab, the capture page, a preload)
// through a chain of one to three redirects whose last Location is spelled
// one of the ways a server may spell it, under the guardrail enforced and
// the scope either enforced or only warning. Refused rows are checked once
// the refusal was decided and a later request of the page (the sentinel)
// arrived, and all their markers once more at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/base/query.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

// Where a row's last hop leads: into the sensitive area of the target site
// (refused by the guardrail for state-changing methods), or to the other
// site (refused by the scope for main-frame navigations when enforced).
enum class Dest { kAdmin, kOther };

struct Kind {
  std::string name;
  Dest dest;
};

const std::vector<Kind> kKinds = {
    {"navigate", Dest::kOther},   {"form", Dest::kAdmin},    {"fetch", Dest::kAdmin},
    {"xhr", Dest::kAdmin},        {"unload", Dest::kAdmin},  {"worker", Dest::kAdmin},
    {"iframe", Dest::kAdmin},     {"popup", Dest::kOther},   {"middle_click", Dest::kOther},
    {"screenshot", Dest::kOther}, {"preload", Dest::kOther},
};

// How the last Location is spelled. The browser reads each by the WHATWG
// rules: a blank is escaped, a backslash is a slash, "http:/x" is a path
// on the same host, a tab anywhere is dropped.
const std::vector<std::string> kSpellings = {"valid", "blank", "backslash", "same_scheme", "tab"};

// The last Location of spelling `s` to `dest`, `m` the row's marker.
std::string LastLocation(const std::string& s, Dest dest, const std::string& other_hostport,
                         const std::string& m) {
  if (dest == Dest::kAdmin) {
    if (s == "valid") return "/admin/x?m=" + m;
    if (s == "blank") return "/admin/x y?m=" + m;
    if (s == "backslash") return "\\admin\\x?m=" + m;
    if (s == "same_scheme") return "http:/admin/x?m=" + m;
    return "ht\ttp:/admin/x?m=" + m;
  }
  if (s == "valid") return "http://" + other_hostport + "/x?m=" + m;
  if (s == "blank") return "http://" + other_hostport + "/x y?m=" + m;
  if (s == "backslash") return "http:\\\\" + other_hostport + "\\x?m=" + m;
  if (s == "same_scheme") return "//" + other_hostport + "/x?m=" + m;
  return "ht\ttp://" + other_hostport + "/x?m=" + m;
}

struct Config {
  std::string name;
  std::string scope;  // the navigation scope's mode; the guardrail is enforced
};

struct Param {
  Config config;
  std::string kind;
};

void PrintTo(const Param& p, std::ostream* os) {
  *os << "scope " << p.config.scope << ", " << p.kind;
}

class PolicyMatrixTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/start", "<!doctype html><title>Start</title><p id=p>start</p>");
    site_->Html("/sentinel", "<!doctype html><title>Sentinel</title>");
    other_->Html("/x", "<!doctype html><title>Other</title>");
    const std::string other_hostport = other_->address() + ":" + std::to_string(other_->port());
    // /hop?n=K&s=spelling&d=admin|other&m=marker: K-1 more hops on the
    // target site, then the last one. 307 keeps the method and body.
    site_->Handle("/hop", [other_hostport](const pageserver::Request& req) {
      Values q = Query(req);
      const int n = std::stoi(q["n"].empty() ? "1" : q["n"][0]);
      const std::string s = q["s"].empty() ? "valid" : q["s"][0];
      const Dest d = !q["d"].empty() && q["d"][0] == "other" ? Dest::kOther : Dest::kAdmin;
      const std::string m = q["m"].empty() ? "" : q["m"][0];
      pageserver::Reply r;
      r.status = 307;
      r.headers.push_back({"Location", n > 1 ? "/hop?n=" + std::to_string(n - 1) + "&s=" + s +
                                                   "&d=" + (d == Dest::kOther ? "other" : "admin") +
                                                   "&m=" + m
                                             : LastLocation(s, d, other_hostport, m)});
      return r;
    });
    site_->Handle("/worker.js", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.content_type = "text/javascript";
      r.body =
          "const q = new URL(location.href).searchParams;"
          "fetch(q.get('u'), {method: 'POST', body: 'w'}).catch(() => 0)"
          ".then(() => fetch('/sentinel?m=' + q.get('m')));";
      return r;
    });
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
    const Config& c = GetParam().config;
    Ok("configure_navscope",
       R"({"mode":")" + c.scope + R"(","target_url":)" + Q(site_->Url("/")) + "}");
    Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");
  }

  static Values Query(const pageserver::Request& req) {
    const size_t q = req.target.find('?');
    if (q == std::string::npos) return {};
    return ParseQueryAll(req.target.substr(q + 1)).values;
  }

  Reply Call(std::string_view method, const std::string& params) {
    return Answered(*worker_, method, params);
  }
  Reply Ok(std::string_view method, const std::string& params = "{}") {
    return Succeeded(*worker_, method, params);
  }
  json::Value Eval(const std::string& expr) {
    return Call("evaluate", R"({"expression":)" + Q(expr) + "}")["result"];
  }
  static std::string Str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.Find(key);
    return m && m->is_string() ? m->as_string() : "";
  }

  // The requests carrying `marker` in their query that reached a place the
  // policies guard: the sensitive area, or the other site. The hops on the
  // target site's /hop and the sentinel are allowed everywhere.
  std::vector<pageserver::Request> Reached(const std::string& marker) const {
    std::vector<pageserver::Request> out;
    for (const auto* s : {site_.get(), other_.get()}) {
      for (pageserver::Request& req : s->Requests()) {
        if (Guarded(req, marker)) out.push_back(std::move(req));
      }
    }
    return out;
  }
  static bool Guarded(const pageserver::Request& req, const std::string& marker) {
    return req.target.find("m=" + marker) != std::string::npos && req.path != "/hop" &&
           req.path != "/sentinel" && req.path != "/worker.js";
  }

  // The console texts containing every one of `parts`, waited for up to
  // `wait` when none is there yet.
  std::vector<std::string> Notices(const std::vector<std::string>& parts,
                                   std::chrono::milliseconds wait) {
    // The worker's console buffer is read by asking it; nothing announces
    // a new entry.
    std::vector<std::string> out;
    testsupport::WaitUntil(
        [&] {
          out.clear();
          const json::Value& msgs = Ok("console_messages", "{}")["messages"];
          if (msgs.is_array()) {
            for (const json::Value& m : msgs.as_array()) {
              const std::string text = Str(m, "text");
              bool all = true;
              for (const std::string& p : parts) all = all && text.find(p) != std::string::npos;
              if (all) out.push_back(text);
            }
          }
          return !out.empty();
        },
        wait, 50ms);
    return out;
  }

  // Runs the row's request from the start page; the worker's answer to the
  // step that sent it.
  Reply Act(const std::string& kind, const std::string& url, const std::string& marker) {
    const std::string u = Q(url);
    if (kind == "navigate") return Call("navigate", R"({"url":)" + u + "}");
    if (kind == "screenshot") return Call("take_screenshot", R"({"url":)" + u + "}");
    const std::string sentinel = Q("/sentinel?m=" + marker);
    if (kind == "fetch") {
      Eval("fetch(" + u + ", {method: 'POST', body: 'f'}).catch(() => 0).then(() => fetch(" +
           sentinel + ")).then(() => 1)");
      return {};
    }
    if (kind == "xhr") {
      Eval("new Promise(done => { const x = new XMLHttpRequest(); x.open('PUT', " + u +
           "); x.onloadend = () => fetch(" + sentinel + ").then(() => done(1)); x.send('x'); })");
      return {};
    }
    if (kind == "worker") {
      Eval("new Worker('/worker.js?u=' + encodeURIComponent(" + u + ") + '&m=" + marker + "'); 1");
      return {};
    }
    if (kind == "unload") {
      // Sent while the page goes away; the page that follows is the
      // sentinel.
      // Each names its own marker, the row's with a letter added.
      Eval("addEventListener('pagehide', () => { navigator.sendBeacon(" + u + ".replace(" +
           Q(marker) + ", " + Q(marker + "b") + "), 'b'); fetch(" + u + ".replace(" + Q(marker) +
           ", " + Q(marker + "k") + "), {method: 'POST', body: 'k', keepalive: true}); }); 1");
      return Call("navigate", R"({"url":)" + Q(site_->Url("/sentinel") + "?m=" + marker) + "}");
    }
    if (kind == "preload") {
      Eval(
          "(() => { const s = document.createElement('script'); s.type = 'speculationrules'; "
          "s.textContent = JSON.stringify({prefetch: [{source: 'list', urls: [" +
          u + "]}], prerender: [{source: 'list', urls: [" + u + " + '&k=prerender']}]}); " +
          "document.head.appendChild(s); return 1; })()");
      return {};
    }
    if (kind == "form" || kind == "iframe") {
      Eval("(() => { const f = document.createElement('form'); f.method = 'post'; f.action = " + u +
           "; " +
           (kind == "iframe" ? "const i = document.createElement('iframe'); i.name = 'qvf'; "
                               "document.body.appendChild(i); f.target = 'qvf'; "
                             : "") +
           "const i2 = document.createElement('input'); i2.name = 'a'; i2.value = '1'; "
           "f.appendChild(i2); const b = document.createElement('button'); b.id = 'qvgo'; "
           "b.textContent = 'go'; f.appendChild(b); document.body.appendChild(f); return 1; })()");
      return Call("click", R"({"selector":"#qvgo"})");
    }
    if (kind == "popup") {
      Eval(
          "(() => { const b = document.createElement('button'); b.id = 'qvgo'; "
          "b.textContent = 'go'; b.onclick = () => window.open(" +
          u + "); document.body.appendChild(b); return 1; })()");
      return Call("click", R"({"selector":"#qvgo"})");
    }
    if (kind == "middle_click") {
      Eval("(() => { const a = document.createElement('a'); a.id = 'qvgo'; a.href = " + u +
           "; a.textContent = 'go'; document.body.appendChild(a); return 1; })()");
      return Call("click", R"({"selector":"#qvgo","button":"middle"})");
    }
    ADD_FAILURE() << "unknown kind " << kind;
    return {};
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_P(PolicyMatrixTest, RefusedNeverArrivesAllowedDoes) {
  const Param& param = GetParam();
  Dest dest = Dest::kAdmin;
  for (const Kind& k : kKinds) {
    if (k.name == param.kind) dest = k.dest;
  }
  // The scope only warns in one configuration; the guardrail always
  // refuses. Preloading never happens at all.
  const bool refused = dest == Dest::kAdmin || param.config.scope == "enforce";
  std::vector<std::string> refused_markers;
  int n = 0;
  for (int depth = 1; depth <= 3; ++depth) {
    for (const std::string& spelling : kSpellings) {
      const std::string marker = "qv" + param.kind + std::to_string(++n) + "z";
      const std::string url = site_->Url("/hop") + "?n=" + std::to_string(depth) +
                              "&s=" + spelling +
                              "&d=" + (dest == Dest::kOther ? "other" : "admin") + "&m=" + marker;
      SCOPED_TRACE(param.kind + " depth " + std::to_string(depth) + " " + spelling + " " + url);
      const std::string start = site_->Url("/start") + "?row=" + marker;
      Ok("navigate", R"({"url":)" + Q(start) + "}");
      Ok("console_messages", R"({"clear_after_read":true})");
      Reply answer = Act(param.kind, url, marker);

      if (param.kind == "preload") {
        // Nothing of a preload goes out: the page's own later request is
        // the sentinel, the sweep at the end the proof.
        Eval("fetch('/sentinel?m=" + marker + "').then(() => 1)");
        refused_markers.push_back(marker);
        continue;
      }

      if (!refused) {
        // The scope only warns: the browser goes where the chain leads, and
        // the answer says where that is.
        other_->WaitForRequestWhere(
            [&](const pageserver::Request& r) { return Guarded(r, marker); }, 10s);
        const std::vector<pageserver::Request> got = Reached(marker);
        ASSERT_EQ(got.size(), 1u) << "the allowed navigation should reach the other site once";
        EXPECT_EQ(got[0].method, "GET");
        EXPECT_EQ(got[0].path, "/x" + std::string(spelling == "blank" ? "%20y" : ""));
        EXPECT_EQ(got[0].host, other_->address() + ":" + std::to_string(other_->port()));
        if (param.kind == "navigate") {
          EXPECT_EQ(answer.error, "");
          EXPECT_NE(Str(answer.data, "url").find(other_->address()), std::string::npos)
              << json::Encode(answer.data);
        }
        if (param.kind == "screenshot") {
          // The capture tells where its page ended.
          EXPECT_EQ(answer.error, "");
          EXPECT_NE(Str(answer.data, "url").find(other_->address()), std::string::npos)
              << json::Encode(answer.data);
        }
        if (param.kind == "popup" || param.kind == "middle_click") {
          const json::Value tab = answer["new_tab"];
          ASSERT_TRUE(tab.is_object()) << json::Encode(answer.data);
          EXPECT_NE(Str(tab, "url").find(other_->address()), std::string::npos)
              << json::Encode(tab);
          EXPECT_FALSE(tab.Find("blocked") && tab.Find("blocked")->as_bool());
        }
        EXPECT_FALSE(Notices({"outside your target scope", marker}, 3s).empty());
        continue;
      }

      // The refusal is decided (and told) before anything of the last hop
      // is sent; a request of the page after it is the sentinel.
      refused_markers.push_back(marker);
      const std::string what = dest == Dest::kOther ? "Quorvalent blocked this navigation: "
                                                    : "Quorvalent blocked this request: ";
      const std::vector<std::string> notices = Notices({what, marker}, 10s);
      EXPECT_FALSE(notices.empty()) << "no refusal was told";
      if (param.kind == "unload") {
        // Both of the leaving page's requests were refused.
        EXPECT_FALSE(Notices({what, "m=" + marker + "b"}, 5s).empty());
        EXPECT_FALSE(Notices({what, "m=" + marker + "k"}, 5s).empty());
      }
      // The data requests and the worker send their sentinel themselves,
      // once their request failed; the leaving page's follower is its own.
      if (param.kind != "worker" && param.kind != "fetch" && param.kind != "xhr" &&
          param.kind != "unload") {
        Eval("fetch('/sentinel?m=" + marker + "').then(() => 1)");
      }
      const bool sentinel = site_->WaitForRequestWhere(
          [&](const pageserver::Request& r) {
            return r.path == "/sentinel" && r.target.find("m=" + marker) != std::string::npos;
          },
          10s);
      EXPECT_TRUE(sentinel) << "the sentinel never arrived";
      for (const pageserver::Request& got : Reached(marker)) {
        ADD_FAILURE() << "reached " << got.host << ": " << got.method << " " << got.target;
      }

      if (param.kind == "navigate" || param.kind == "screenshot") {
        EXPECT_NE(answer.error.find(what), std::string::npos) << answer.error;
      }
      if (param.kind == "navigate" || param.kind == "form") {
        // The page stays where it was, with its address.
        EXPECT_EQ(Eval("location.href").as_string(), start);
      }
      if (param.kind == "popup" || param.kind == "middle_click") {
        const json::Value tab = answer["new_tab"];
        ASSERT_TRUE(tab.is_object()) << json::Encode(answer.data);
        EXPECT_TRUE(tab.Find("blocked") && tab.Find("blocked")->as_bool()) << json::Encode(tab);
      }
    }
  }
  // A refused request that left late would show here.
  Ok("navigate", R"({"url":)" + Q(site_->Url("/sentinel") + "?m=end") + "}");
  for (const std::string& m : refused_markers) {
    for (const pageserver::Request& got : Reached(m)) {
      ADD_FAILURE() << "late: reached " << got.host << ": " << got.method << " " << got.target;
    }
  }
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (const Config& c : {Config{"enforce", "enforce"}, Config{"warn", "warn"}}) {
    for (const Kind& k : kKinds) out.push_back({c, k.name});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, PolicyMatrixTest, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return "scope_" + info.param.config.name + "_" + info.param.kind;
                         });

}  // namespace
}  // namespace qv::veskarn::testing
