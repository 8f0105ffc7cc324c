// What the policies allow goes out as the browser made it and without
// holding anything up: uploads of any size arrive whole with the policies
// off and enforced, while every spelling of a sensitive path is still
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/base/sha256.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

// The byte the page writes at offset `i` of a text upload, so that what
// arrived can be read against it byte by byte.
char UploadByte(size_t i) { return static_cast<char>('a' + (i * 7) % 26); }

// A value the page answered, as text (what else it was, when it was not).
std::string Text(const json::Value& v) { return v.is_string() ? v.as_string() : json::Encode(v); }

// What the server made of one binary upload.
struct Received {
  size_t size = 0;
  std::string digest;
  std::string cookie;
};

class AllowedTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/start", "<!doctype html><title>Start</title>");
    site_->Html("/sentinel", "<!doctype html><title>Sentinel</title>");
    site_->Handle("/upload", [](const pageserver::Request& req) {
      pageserver::Reply r;
      r.content_type = "text/plain";
      r.body = std::to_string(req.body.size());
      return r;
    });
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
  }

  Reply Ok(std::string_view method, const std::string& params = "{}") {
    return Succeeded(*worker_, method, params, 60s);
  }
  json::Value Eval(const std::string& expr) {
    return Ok("evaluate", R"({"expression":)" + Q(expr) + "}")["result"];
  }
  void Configure(const std::string& mode) {
    Ok("configure_navscope",
       R"({"mode":)" + Q(mode) + R"(,"target_url":)" + Q(site_->Url("/")) + "}");
    Ok("configure_guardrail", R"({"mode":)" + Q(mode) + R"(,"patterns":["/admin/**"]})");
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

TEST_F(AllowedTrafficTest, UploadsOfAnySizeArriveWhole) {
  Ok("navigate", R"({"url":)" + Q(site_->Url("/start")) + "}");
  for (const std::string mode : {"off", "enforce"}) {
    if (mode == "enforce") Enforce();
    for (const size_t mb : {1, 32, 100}) {
      const size_t size = mb << 20;
      const std::string marker = mode + std::to_string(mb);
      SCOPED_TRACE(marker);
      // The page fills the body by doubling a 256-byte period, then sends
      // it; the test waits for the server to have it.
      Eval("(() => { const n = " + std::to_string(size) +
           "; const b = new Uint8Array(n); for (let i = 0; i < 260 && i < n; i++) "
           "b[i] = 97 + (i * 7) % 26; for (let k = 260; k < n; k *= 2) b.copyWithin(k, 0, "
           "Math.min(k, n - k)); window.qvBody = b; return 1; })()");
      // The call only starts the upload: what counts is what the server
      // and the page get.
      worker_->Call("evaluate",
                    R"({"expression":)" +
                        Q("window.qvUp = fetch('/upload?m=" + marker +
                          "', {method: 'POST', body: qvBody}).then(async r => r.status + ' ' + "
                          "await r.text(), e => 'failed: ' + e); 1") +
                        "}",
                    60s);
      ASSERT_TRUE(site_->WaitForRequestWhere(
          [&](const pageserver::Request& r) {
            return r.path == "/upload" && r.target.find("m=" + marker) != std::string::npos;
          },
          Scaled(120s)))
          << "the upload never arrived";
      // The page's own answer, once the worker has read that far.
      std::string answer;
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            Reply r = worker_->Call("evaluate", R"({"expression":"qvUp"})", Scaled(60s));
            const json::Value v = r["result"];
            answer = r.error.empty() && v.is_string() ? v.as_string() : r.error;
            return r.error.empty();
          },
          Scaled(120s), 100ms))
          << answer;
      EXPECT_EQ(answer, "200 " + std::to_string(size));
      const std::vector<pageserver::Request> got = Arrived("/upload", marker);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].body.size(), size);
      size_t wrong = 0;
      for (size_t i = 0; i < size; ++i) wrong += got[0].body[i] != UploadByte(i);
      EXPECT_EQ(wrong, 0u) << "bytes changed on the way";
    }
  }
  // None of them was judged: only requests a policy could refuse are.
  const json::Value msgs = Ok("console_messages", "{}")["messages"];
  for (const json::Value& m : msgs.is_array() ? msgs.as_array() : json::Array{}) {
    const json::Value* t = m.Find("text");
    EXPECT_TRUE(t == nullptr || !t->is_string() ||
                t->as_string().find("/upload") == std::string::npos)
        << json::Encode(m);
  }
}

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

// Random bytes, sent by fetch and by XHR: the server's digest of what it got
// is the page's digest of what it sent, and the session the page is signed
// in with is still there for the calls after it.
TEST_F(AllowedTrafficTest, LargeBinaryUploadsArriveWholeAndTheSessionStays) {
  Mutex mu;
  std::map<std::string, Received> received;
  site_->Handle("/bin", [&](const pageserver::Request& req) {
    Received got{req.body.size(), Sha256Hex(req.body), ""};
    if (auto c = req.headers.find("cookie"); c != req.headers.end()) got.cookie = c->second;
    pageserver::Reply r;
    r.content_type = "text/plain";
    r.body = got.digest;
    MutexLock lock(mu);
    received[req.target] = std::move(got);
    return r;
  });
  auto arrived = [&](const std::string& target) -> std::optional<Received> {
    MutexLock lock(mu);
    auto it = received.find(target);
    if (it == received.end()) return std::nullopt;
    return it->second;
  };
  Ok("navigate", R"({"url":)" + Q(site_->Url("/start")) + "}");
  Eval("document.cookie = 'qvsession=signed-in; path=/'; 1");
  constexpr size_t kSize = size_t{100} << 20;
  const std::string send_by[][2] = {
      {"fetch",
       "fetch(u, {method: 'POST', body: qvBin}).then(async r => r.status + ' ' + "
       "await r.text())"},
      {"xhr",
       "new Promise((ok, bad) => { const x = new XMLHttpRequest(); x.open('POST', u); "
       "x.onload = () => ok(x.status + ' ' + x.responseText); "
       "x.onerror = () => bad('xhr error'); x.send(qvBin); })"},
  };
  for (const std::string mode : {"off", "enforce"}) {
    Configure(mode);
    for (const auto& [road, send] : send_by) {
      const std::string target = "/bin?m=" + mode + "-" + road;
      SCOPED_TRACE(target);
      // The page's digest, before the bytes go.
      const json::Value digest =
          Eval("(async () => { const b = new Uint8Array(" + std::to_string(kSize) +
               "); for (let i = 0; i < b.length; i += 65536) "
               "crypto.getRandomValues(b.subarray(i, i + 65536)); window.qvBin = b; "
               "const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b)); "
               "return [...d].map(x => x.toString(16).padStart(2, '0')).join(''); })()");
      ASSERT_TRUE(digest.is_string()) << Text(digest);
      Eval("window.qvUp = (u => " + send + ")(" + Q(target) +
           ").then(t => t, e => 'failed: ' + e); 1");
      std::optional<Received> got;
      ASSERT_TRUE(
          testsupport::WaitUntil([&] { return (got = arrived(target)).has_value(); }, 120s, 50ms))
          << "the upload never arrived; worker stderr:\n"
          << worker_->Stderr();
      EXPECT_EQ(got->size, kSize);
      EXPECT_EQ(got->digest, digest.as_string()) << "bytes changed on the way";
      EXPECT_EQ(got->cookie, "qvsession=signed-in");
      // The next calls go to the same page and its browser context.
      EXPECT_EQ(Text(Eval("qvUp")), "200 " + digest.as_string());
      EXPECT_EQ(Text(Eval("document.cookie")), "qvsession=signed-in");
      Eval("window.qvBin = null; 1");
    }
  }
  // The request log still has them, with their answers.
  const json::Value reqs = Ok("network_requests", "{}")["requests"];
  size_t logged = 0;
  for (const json::Value& r : reqs.is_array() ? reqs.as_array() : json::Array{}) {
    const std::optional<std::string> url = json::ArgString(r, "url");
    if (!url || url->find("/bin?m=") == std::string::npos) continue;
    ++logged;
    EXPECT_EQ(json::ArgString(r, "method"), "POST") << *url;
    const json::Value* status = r.Find("status");
    EXPECT_TRUE(status != nullptr && status->is_number() && status->number() == 200) << *url;
  }
  EXPECT_EQ(logged, 4u);
}

// A page that keeps sending requests to addresses of about 2 MB (near the
// longest the browser sends), refused and allowed ones, holds up neither
// the browser nor the worker: every tool call made meanwhile answers, its
// answer quotes the refused addresses instead of carrying them whole, and
// none of the refused requests leaves.
TEST_F(AllowedTrafficTest, ToolCallsAnswerWhileThePageSendsTwoMegabyteAddresses) {
  Ok("navigate", R"({"url":)" + Q(site_->Url("/start")) + "}");
  Enforce();
  // Three loops, each sending its next request when the last one ended:
  // two into the sensitive area (refused), one beside it (allowed; the
  // server answers 404).
  Eval(
      "(() => { window.qvRun = true; window.qvOpen = 0; window.qvRefused = 0; "
      "window.qvAnswered = 0; const pad = 'a/'.repeat(1000000); "
      "const go = u => { if (!qvRun) return; qvOpen++; fetch(u, {method: 'POST', body: 'x'})"
      ".then(() => qvAnswered++, () => qvRefused++).then(() => { qvOpen--; go(u); }); }; "
      "go('/admin/' + pad + '?m=long'); go('/x/admin/' + pad + '?m=long'); "
      "go('/open/' + pad + '?m=long'); return 1; })()");
  std::string failed;
  size_t largest_answer = 0;
  // Snapshots and evaluates, one after the other, until the page has seen
  // several requests of each kind end.
  auto progressed = [&] {
    for (const char* method : {"snapshot", "evaluate"}) {
      const std::string params = std::string_view(method) == "evaluate"
                                     ? R"({"expression":"[qvRefused, qvAnswered]"})"
                                     : "{}";
      Reply r = worker_->Call(method, params, Scaled(60s));
      if (!r.received || !r.error.empty()) {
        failed = std::string(method) + ": " + (r.received ? r.error : "no answer");
        return true;
      }
      largest_answer = std::max(largest_answer, json::Encode(r.data).size());
      if (std::string_view(method) == "evaluate") {
        const json::Value v = r["result"];
        if (v.is_array() && v.as_array().size() == 2 && v.as_array()[0].is_number() &&
            v.as_array()[1].is_number()) {
          return v.as_array()[0].number() >= 4 && v.as_array()[1].number() >= 2;
        }
        failed = "evaluate: " + json::Encode(r.data);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(progressed, 120s, 0ms))
      << "the page's long requests did not end";
  EXPECT_EQ(failed, "") << "a tool call failed while the page sent long addresses";
  EXPECT_LT(largest_answer, 256u << 10) << "an answer carried the long addresses whole";
  Eval("qvRun = false, 1");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Eval("qvOpen").number() == 0; }, 60s, 50ms));
  Eval("fetch('/sentinel?m=longend').then(() => 1)");
  ASSERT_TRUE(site_->WaitForRequest("/sentinel", Scaled(10s)));
  size_t allowed = 0;
  for (const pageserver::Request& r : site_->Requests()) {
    EXPECT_FALSE(r.path.starts_with("/admin/") || r.path.starts_with("/x/admin/"))
        << "reached: " << r.method << " " << r.target.substr(0, 80);
    allowed += r.path.starts_with("/open/") && r.target.size() >= 2000000;
  }
  EXPECT_GE(allowed, 2u) << "the allowed long requests did not arrive whole";
}

}  // namespace
}  // namespace qv::veskarn::testing
