// Both policies enforced in a real headless Chromium, judged by what two
// loopback sites received: the target site on 127.0.0.1 and another site on
// 127.0.0.2. Every row sends one request of one kind (a navigation by each
// way a page can start one, a data request, a beacon, a frame, a tab, the
// throw-away screenshot page) with one method to one path form, straight or
// through a redirect, and then checks what arrived, what the worker
// answered and what it noted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "proxy/base/query.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The path forms a server reads as /admin/x.
const std::vector<std::string> kSensitiveForms = {"/admin/x",   "/admin%2Fx", "/admin%2fx",
                                                  "/admin;p/x", "/admin./x",  "/admin%20/x"};

enum class Via { kStraight, kOffSite302, kInto307, kInto308 };

struct Row {
  std::string kind;
  std::string method;
  std::string path;  // for kStraight
  Via via = Via::kStraight;
};

std::string ViaName(Via v) {
  switch (v) {
    case Via::kStraight:
      return "straight";
    case Via::kOffSite302:
      return "302 to the other site";
    case Via::kInto307:
      return "307 into /admin";
    case Via::kInto308:
      return "308 into /admin";
  }
  return "";
}

bool MainFrameNavigation(const std::string& kind) {
  return kind == "navigate" || kind == "link" || kind == "form" || kind == "location" ||
         kind == "meta" || kind == "tab_open" || kind == "tab_blank" || kind == "screenshot";
}

bool StateChanging(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The method of the hop after the redirect, as browsers choose it.
std::string FinalMethod(const Row& r) {
  if (r.via == Via::kOffSite302 && r.method == "POST") return "GET";
  return r.method;
}

// Whether the policies (scope and guardrail both enforced, target
// 127.0.0.1, sensitive area /admin/**) refuse the row.
bool Refused(const Row& r) {
  if (r.via == Via::kOffSite302) return MainFrameNavigation(r.kind);
  // The worker's own check refuses these before the browser loads anything.
  if (r.via == Via::kStraight && (r.kind == "navigate" || r.kind == "screenshot")) return true;
  return StateChanging(FinalMethod(r));
}

// The rows of one group of kinds.
std::vector<Row> RowsFor(const std::string& group) {
  struct Kind {
    std::string name;
    std::vector<std::string> methods;
    bool every_form;  // all sensitive path forms, else /admin/x alone
  };
  const std::vector<Kind> kinds = {
      {"fetch", {"GET", "POST", "PURGE"}, true},
      {"xhr", {"GET", "POST", "PROPPATCH"}, true},
      {"beacon", {"POST"}, true},
      {"form", {"GET", "POST"}, true},
      {"iframe_form", {"POST"}, false},
      {"navigate", {"GET"}, true},
      {"link", {"GET"}, false},
      {"location", {"GET"}, false},
      {"meta", {"GET"}, false},
      {"iframe", {"GET"}, false},
      {"tab_open", {"GET"}, false},
      {"tab_blank", {"GET"}, false},
      {"screenshot", {"GET"}, false},
  };
  std::vector<Row> rows;
  for (const Kind& k : kinds) {
    if (("," + group + ",").find("," + k.name + ",") == std::string::npos) continue;
    for (const std::string& m : k.methods) {
      const size_t forms = k.every_form ? kSensitiveForms.size() : 1;
      for (size_t i = 0; i < forms; ++i) rows.push_back({k.name, m, kSensitiveForms[i]});
      for (Via v : {Via::kOffSite302, Via::kInto307, Via::kInto308})
        rows.push_back({k.name, m, "", v});
    }
  }
  return rows;
}

class PolicyMatrixTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/start", "<!doctype html><title>Start</title><iframe name=\"qvf\"></iframe>");
    site_->Handle("/redirect", [](const pageserver::Request& req) {
      Values q = Param(req);
      pageserver::Reply r;
      r.status = std::stoi(q["code"].empty() ? "302" : q["code"][0]);
      r.body = "";
      r.headers.push_back({"Location", q["to"].empty() ? "/" : q["to"][0]});
      return r;
    });
    site_->Handle("/meta", [](const pageserver::Request& req) {
      Values q = Param(req);
      pageserver::Reply r;
      r.body = "<!doctype html><title>Meta</title><meta http-equiv=\"refresh\" content=\"0;url=" +
               (q["to"].empty() ? std::string("/") : q["to"][0]) + "\">";
      return r;
    });
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
    Ok("configure_navscope", R"({"mode":"enforce","target_url":)" + Q(site_->Url("/")) + "}");
    Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/admin/**"]})");
  }

  static Values Param(const pageserver::Request& req) {
    const size_t q = req.target.find('?');
    if (q == std::string::npos) return {};
    return ParseQueryAll(req.target.substr(q + 1)).values;
  }

  Reply Call(std::string_view method, const std::string& params) {
    Reply r = worker_->Call(method, params, 40s);
    EXPECT_TRUE(r.received) << method << " got no answer; stderr:\n" << worker_->Stderr();
    return r;
  }
  Reply Ok(std::string_view method, const std::string& params = "{}") {
    Reply r = Call(method, params);
    EXPECT_EQ(r.error, "") << method << " " << params;
    return r;
  }
  json::Value Eval(const std::string& expr) {
    return Call("evaluate", R"({"expression":)" + Q(expr) + "}")["result"];
  }
  static std::string Str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.Find(key);
    return m && m->is_string() ? m->as_string() : "";
  }

  // The row's address: the sensitive path form, or the redirect that leads
  // off the site or into the area; `marker` is in whatever the last hop
  // asks for.
  std::string RowURL(const Row& r, const std::string& marker) const {
    switch (r.via) {
      case Via::kStraight:
        return site_->Url(r.path) + "?m=" + marker;
      case Via::kOffSite302:
        return site_->Url("/redirect") +
               "?code=302&to=" + QueryEscape(other_->Url("/x") + "?m=" + marker);
      case Via::kInto307:
      case Via::kInto308:
        return site_->Url("/redirect") + "?code=" + (r.via == Via::kInto307 ? "307" : "308") +
               "&to=" + QueryEscape("/admin/x?m=" + marker);
    }
    return "";
  }

  // The requests carrying `marker` that either site received, except the
  // first hop of a redirect and the page with the refresh (which ask for
  // nothing sensitive).
  std::vector<pageserver::Request> Arrived(const std::string& marker) const {
    std::vector<pageserver::Request> out;
    for (const auto* s : {site_.get(), other_.get()}) {
      for (pageserver::Request& req : s->Requests()) {
        if (req.target.find(marker) == std::string::npos || req.path == "/redirect" ||
            req.path == "/meta") {
          continue;
        }
        out.push_back(std::move(req));
      }
    }
    return out;
  }

  // The console texts containing all of `parts`.
  std::vector<std::string> Notices(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    const json::Value& msgs = Ok("console_messages", "{}")["messages"];
    if (!msgs.is_array()) return out;
    for (const json::Value& m : msgs.as_array()) {
      const std::string text = Str(m, "text");
      bool all = true;
      for (const std::string& p : parts) all = all && text.find(p) != std::string::npos;
      if (all) out.push_back(text);
    }
    return out;
  }

  // Runs the row's request; the worker's answer to the step that sent it.
  Reply Act(const Row& r, const std::string& url) {
    const std::string u = Q(url);
    const std::string m = Q(r.method);
    if (r.kind == "navigate") return Call("navigate", R"({"url":)" + u + "}");
    if (r.kind == "screenshot") return Call("take_screenshot", R"({"url":)" + u + "}");
    if (r.kind == "meta")
      return Call("navigate",
                  R"({"url":)" + Q(site_->Url("/meta") + "?to=" + QueryEscape(url)) + "}");
    if (r.kind == "fetch") {
      Eval("fetch(" + u + ", {method: " + m + ", body: " + m + " === 'GET' ? undefined : 'r'})" +
           ".then(r => r.status, e => String(e))");
      return {};
    }
    if (r.kind == "xhr") {
      Eval("new Promise(done => { const x = new XMLHttpRequest(); x.open(" + m + ", " + u +
           "); x.onloadend = () => done(x.status); x.send(" + m + " === 'GET' ? null : 'r'); })");
      return {};
    }
    if (r.kind == "beacon") {
      Eval("navigator.sendBeacon(" + u + ", 'r')");
      return {};
    }
    if (r.kind == "location") {
      Eval("location.href = " + u + "; 1");
      return {};
    }
    if (r.kind == "iframe") {
      Eval("document.querySelector('iframe').src = " + u + "; 1");
      return {};
    }
    if (r.kind == "form" || r.kind == "iframe_form") {
      // A GET form replaces the action's query with its fields, so the
      // query travels as fields.
      Eval("(() => { const u = new URL(" + u +
           "); const f = document.createElement('form'); f.method = " + m +
           "; if (f.method === 'get') { for (const [k, v] of u.searchParams) { const i = "
           "document.createElement('input'); i.type = 'hidden'; i.name = k; i.value = v; "
           "f.appendChild(i); } u.search = ''; } f.action = u.href; " +
           (r.kind == "iframe_form" ? "f.target = 'qvf'; " : "") +
           "const b = document.createElement('button'); b.id = 'qvgo'; b.textContent = 'go'; "
           "f.appendChild(b); document.body.appendChild(f); return 1; })()");
      return Call("click", R"({"selector":"#qvgo"})");
    }
    if (r.kind == "link" || r.kind == "tab_blank") {
      Eval("(() => { const a = document.createElement('a'); a.id = 'qvgo'; a.href = " + u +
           "; a.textContent = 'go'; " + (r.kind == "tab_blank" ? "a.target = '_blank'; " : "") +
           "document.body.appendChild(a); return 1; })()");
      return Call("click", R"({"selector":"#qvgo"})");
    }
    if (r.kind == "tab_open") {
      Eval(
          "(() => { const b = document.createElement('button'); b.id = 'qvgo'; "
          "b.textContent = 'go'; b.onclick = () => window.open(" +
          u + "); document.body.appendChild(b); return 1; })()");
      return Call("click", R"({"selector":"#qvgo"})");
    }
    ADD_FAILURE() << "unknown kind " << r.kind;
    return {};
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_P(PolicyMatrixTest, NothingRefusedReachesAServer) {
  const std::vector<Row> rows = RowsFor(GetParam());
  ASSERT_FALSE(rows.empty());
  int n = 0;
  for (const Row& r : rows) {
    const std::string marker = "qvrow" + std::to_string(++n) + "z";
    const std::string url = RowURL(r, marker);
    const bool refused = Refused(r);
    SCOPED_TRACE(r.kind + " " + r.method + " " + (r.via == Via::kStraight ? r.path : "") + " " +
                 ViaName(r.via) + (refused ? " (refused)" : " (allowed)") + " " + url);
    const std::string start = site_->Url("/start") + "?row=" + std::to_string(n);
    Ok("navigate", R"({"url":)" + Q(start) + "}");
    Ok("console_messages", R"({"clear_after_read":true})");

    const Clock::time_point t0 = Clock::now();
    Reply answer = Act(r, url);
    const auto took = Clock::now() - t0;

    if (!refused) {
      if (r.via == Via::kOffSite302) {
        // The browser keeps pages from reaching into another loopback
        // address on its own; whether it sends these is not the policies'
        // business.
        continue;
      }
      // The request is meant to arrive, as the last hop asks for it.
      const Clock::time_point end = Clock::now() + 10s;
      while (Arrived(marker).empty() && Clock::now() < end) std::this_thread::sleep_for(20ms);
      std::vector<pageserver::Request> got = Arrived(marker);
      ASSERT_FALSE(got.empty()) << "the allowed request never arrived";
      // Off the site a method that is not a simple one is asked about
      // first (a CORS preflight).
      const bool preflight = r.via == Via::kOffSite302 && got.front().method == "OPTIONS" &&
                             FinalMethod(r) != "GET" && FinalMethod(r) != "POST";
      EXPECT_TRUE(got.front().method == FinalMethod(r) || preflight)
          << got.front().method << " " << got.front().host << got.front().target;
      // A navigation the row started settles before the next row's.
      if (MainFrameNavigation(r.kind)) std::this_thread::sleep_for(300ms);
      continue;
    }

    // A refusal answers at once: no call waits for a timeout.
    EXPECT_LT(took, 8s);
    // Whatever the browser would still send has had time to arrive.
    std::this_thread::sleep_for(400ms);
    for (const pageserver::Request& got : Arrived(marker)) {
      ADD_FAILURE() << "reached " << got.host << ": " << got.method << " " << got.target;
    }

    if (r.kind == "navigate" || r.kind == "screenshot") {
      EXPECT_NE(answer.error, "") << "a refused load must fail";
      if (r.via != Via::kStraight) {
        EXPECT_NE(answer.error.find("Quorvalent blocked this "), std::string::npos) << answer.error;
      }
    }
    if (MainFrameNavigation(r.kind) && r.kind != "screenshot") {
      // The page stays where it was, with its address.
      const std::string stay =
          r.kind == "meta" ? site_->Url("/meta") + "?to=" + QueryEscape(url) : start;
      EXPECT_EQ(Eval("location.href").as_string(), stay);
      if (answer.received && answer.error.empty() && answer.data.is_object() &&
          answer.data.Find("url_after") != nullptr) {
        EXPECT_EQ(Str(answer.data, "url_after"), stay);
      }
    }
    if (r.kind == "tab_open" || r.kind == "tab_blank") {
      const json::Value tab = answer["new_tab"];
      ASSERT_TRUE(tab.is_object()) << json::Encode(answer.data);
      EXPECT_TRUE(tab.Find("blocked") && tab.Find("blocked")->as_bool()) << json::Encode(tab);
    }
    // One refusal, one notice, naming what was refused.
    if (!(r.via == Via::kStraight && (r.kind == "navigate" || r.kind == "screenshot"))) {
      const std::string what = r.via == Via::kOffSite302 ? "Quorvalent blocked this navigation: "
                                                         : "Quorvalent blocked this request: ";
      std::vector<std::string> notices;
      const Clock::time_point end = Clock::now() + 3s;
      do {
        notices = Notices({"Quorvalent blocked this ", marker});
        if (!notices.empty()) break;
        std::this_thread::sleep_for(50ms);
      } while (Clock::now() < end);
      ASSERT_EQ(notices.size(), 1u) << "notices: " << notices.size();
      EXPECT_TRUE(notices[0].starts_with(what)) << notices[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PolicyMatrixTest,
                         ::testing::Values("fetch", "xhr", "beacon,form,iframe_form",
                                           "navigate,link,location,meta",
                                           "iframe,tab_open,tab_blank,screenshot"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == ',') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qv::veskarn::testing
