// The real veskarn driving real headless Chromium on loopback pages, one
// method after another over its standard input and output.
#include "proxy/cmd/veskarn/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "proxy/base/env.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/lib/playwright/protocol.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

constexpr const char* kHome = R"html(<!doctype html>
<html><head><title>Home</title></head><body>
<h1>Welcome</h1>
<button id="go" onclick="document.getElementById('out').textContent='clicked'; console.log('go clicked')">Go</button>
<button id="probe" onmousedown="window.lastButton=event.button"
  onclick="window.details=(window.details||[]).concat(event.detail)"
  ondblclick="window.dbl=(window.dbl||0)+1">Probe</button>
<button id="fetchbtn" onclick="fetch('/api?x=click')">Fetch</button>
<span id="hov" onmouseover="this.textContent='hovered'">hover me</span>
<input id="name">
<select id="sel"><option value="a">A</option><option value="b">B</option></select>
<p id="out">idle</p>
<a id="next" href="/second">next</a>
</body></html>)html";

constexpr const char* kSecond = "<!doctype html><title>Second</title><p>two</p>";

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    site_->Html("/", kHome);
    site_->Html("/second", kSecond);
    site_->Json("/api", R"({"ok":true})");
    other_->Html("/", "<!doctype html><title>Other</title><p>elsewhere</p>");
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
  }

  Reply Call(std::string_view method, std::string_view params = "{}",
             std::chrono::milliseconds timeout = 40s) {
    return Answered(*worker_, method, params, timeout);
  }
  // A call that must succeed.
  Reply Ok(std::string_view method, std::string_view params = "{}") {
    return Succeeded(*worker_, method, params);
  }
  Reply Navigate(const std::string& url) { return Ok("navigate", R"({"url":)" + Q(url) + "}"); }
  // The page's value of a script expression.
  json::Value Eval(const std::string& expr) {
    return Ok("evaluate", R"({"expression":)" + Q(expr) + "}")["result"];
  }
  uint64_t SnapshotGeneration() {
    const json::Value& g = Ok("snapshot")["generation"];
    return g.is_number() ? static_cast<uint64_t>(g.number()) : 0;
  }
  // The console entries so far (read without clearing).
  json::Array Console() {
    const json::Value& m = Ok("console_messages")["messages"];
    return m.is_array() ? m.as_array() : json::Array{};
  }
  // Polls the console until an entry satisfies `pred`; that entry.
  std::optional<json::Value> WaitConsole(const std::function<bool(const json::Value&)>& pred,
                                         std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + Scaled(timeout);
    do {
      for (const json::Value& m : Console()) {
        if (pred(m)) return m;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  static std::string Text(const json::Value& m) {
    const json::Value* t = m.Find("text");
    return t && t->is_string() ? t->as_string() : "";
  }
  static std::string Level(const json::Value& m) {
    const json::Value* t = m.Find("level");
    return t && t->is_string() ? t->as_string() : "";
  }
  static auto HasText(std::string part) {
    return [part](const json::Value& m) { return Text(m).find(part) != std::string::npos; };
  }
  json::Array Network(int limit = 0) {
    const json::Value& r = Ok("network_requests", fmt_limit(limit))["requests"];
    return r.is_array() ? r.as_array() : json::Array{};
  }
  static std::string fmt_limit(int limit) { return "{\"limit\":" + std::to_string(limit) + "}"; }
  static std::string Str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.Find(key);
    return m && m->is_string() ? m->as_string() : "";
  }
  static double Num(const json::Value& v, std::string_view key) {
    const json::Value* m = v.Find(key);
    return m && m->is_number() ? m->number() : -1;
  }
  std::optional<json::Value> WaitNetwork(std::string_view url_part,
                                         std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + Scaled(timeout);
    do {
      for (const json::Value& r : Network()) {
        if (Str(r, "url").find(url_part) != std::string::npos) return r;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Waits for a console message of the page's own, logged now: every page
  // event before it, and the worker's notices about them, are in by then.
  void ConsoleSettled() {
    const std::string marker = "settled-" + std::to_string(++markers_);
    Ok("evaluate", R"({"expression":)" + Q("console.log(" + Q(marker) + ")") + "}");
    ASSERT_TRUE(WaitConsole(HasText(marker))) << marker;
  }
  // The same for the network records: a request of the page's, made now.
  void NetworkSettled() {
    const std::string marker = "/settled-" + std::to_string(++markers_);
    Ok("evaluate", R"({"expression":)" + Q("fetch(" + Q(marker) + ").catch(() => {}), 1") + "}");
    ASSERT_TRUE(WaitNetwork(marker)) << marker;
  }

  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<pageserver::Server> other_;
  std::unique_ptr<WorkerProcess> worker_;
  int markers_ = 0;
};

TEST_F(WorkerTest, NavigationRecordsAndNotices) {
  // Nothing needs a page yet.
  EXPECT_EQ(Call("take_screenshot", R"({"url":""})").error,
            "take_screenshot: no current page — call chrome.navigate first");

  Reply r = Navigate(site_->Url("/"));
  EXPECT_EQ(Str(r.data, "url"), site_->Url("/"));
  EXPECT_EQ(Str(r.data, "title"), "Home");
  EXPECT_EQ(Num(r.data, "status"), 200);

  site_->Redirect("/redir", "/second");
  r = Navigate(site_->Url("/redir"));
  EXPECT_EQ(Str(r.data, "url"), site_->Url("/second"));
  EXPECT_EQ(Num(r.data, "status"), 200);

  site_->Html("/missing", "<!doctype html><title>Gone</title>", 404);
  r = Navigate(site_->Url("/missing"));
  EXPECT_EQ(Num(r.data, "status"), 404);
  EXPECT_TRUE(WaitConsole([&](const json::Value& m) {
    return Level(m) == "quorvalent-network" && Text(m) == "GET 404 " + site_->Url("/missing");
  }));

  // Documents and data requests are recorded; images, scripts and favicons not.
  site_->Html("/fetching", R"(<!doctype html><title>F</title>
    <link rel="icon" href="/favicon.ico?v=2"><img src="/pic.png"><script src="/s.js"></script>
    <script>fetch('/api?from=page'); fetch('/favicon.ico')</script>)");
  Navigate(site_->Url("/fetching"));
  std::optional<json::Value> api = WaitNetwork("/api?from=page");
  ASSERT_TRUE(api);
  EXPECT_EQ(Str(*api, "resource_type"), "fetch");
  EXPECT_EQ(Str(*api, "origin"), "page");
  EXPECT_EQ(Str(*api, "method"), "GET");
  for (const char* path : {"/favicon.ico", "/pic.png", "/s.js"}) {
    EXPECT_TRUE(site_->WaitForRequest(path, 10s)) << path;
  }
  NetworkSettled();
  for (const json::Value& rec : Network()) {
    const std::string url = Str(rec, "url");
    EXPECT_EQ(url.find("favicon"), std::string::npos) << url;
    EXPECT_EQ(url.find("pic.png"), std::string::npos) << url;
    EXPECT_EQ(url.find("s.js"), std::string::npos) << url;
  }
  std::optional<json::Value> doc = WaitNetwork("/fetching");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Str(*doc, "resource_type"), "document");
  EXPECT_EQ(Num(*doc, "status"), 200);
  EXPECT_GT(Num(*doc, "response_body_size"), 0);
  EXPECT_EQ(Str(*doc, "caused_by"), "navigate");

  // "commit" is not a wait condition of ours: it waits for domcontentloaded.
  EXPECT_EQ(
      Call("navigate", R"({"url":)" + Q(site_->Url("/")) + R"(,"wait_until":"commit"})").error, "");

  // Refused schemes never reach the browser.
  EXPECT_EQ(Call("navigate", R"({"url":"file:///etc/passwd"})").error,
            navscope::AllowedScheme("file:///etc/passwd").error().message());

  // A failed navigation leaves the tab, with the browser's error page in
  // it, as a browser does; the next navigation loads in the same tab.
  const std::string dead = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort()) + "/";
  r = Call("navigate", R"({"url":)" + Q(dead) + "}");
  EXPECT_TRUE(r.error.starts_with("navigate: ")) << r.error;
  EXPECT_NE(r.error.find("the tab shows the browser's error page for " + dead), std::string::npos)
      << r.error;
  EXPECT_EQ(Str(Navigate(site_->Url("/")).data, "title"), "Home");
}

// The title a navigation answers is the document's own, whether the page
// wrote it in its markup, set it by script, left it out, or named it after
// its own address.
TEST_F(WorkerTest, NavigateAnswersTheDocumentTitle) {
  const struct {
    const char* path;
    const char* body;
    const char* title;
  } cases[] = {
      {"/titled", "<!doctype html><title>Orders &amp; Returns</title><p>x", "Orders & Returns"},
      {"/untitled", "<!doctype html><p>no title here", ""},
      {"/scripted", "<!doctype html><script>document.title = 'Set by script'</script><p>x",
       "Set by script"},
      {"/Inbox", "<!doctype html><title>Inbox</title><p>named like its path", "Inbox"},
      {"/spaces", "<!doctype html><title>  Padded   title </title><p>x", "Padded title"},
  };
  for (const auto& c : cases) {
    site_->Html(c.path, c.body);
    EXPECT_EQ(Str(Navigate(site_->Url(c.path)).data, "title"), c.title) << c.path;
  }
}

// A navigation to another fragment of the current document only scrolls:
// the answer says so, and the page kept its state and asked the server for
// nothing. A deep link from another document is an ordinary load.
TEST_F(WorkerTest, NavigateToAFragmentOfTheCurrentPageSaysNothingWasReloaded) {
  site_->Html("/guide", R"(<!doctype html><title>Guide</title>
    <h2 id="install">Install</h2><div style="height: 3000px"></div><h2 id="usage">Usage</h2>)");
  Navigate(site_->Url("/"));
  Reply deep = Navigate(site_->Url("/guide#usage"));
  EXPECT_EQ(deep.data.Find("same_document"), nullptr) << json::Encode(deep.data);
  EXPECT_EQ(Num(deep.data, "status"), 200);
  Eval("window.kept = 'state', 1");
  const size_t loads = site_->RequestsFor("/guide").size();

  Reply fragment = Navigate(site_->Url("/guide#install"));
  EXPECT_EQ(
      fragment.data.Find("same_document") ? *fragment.data.Find("same_document") : json::Value(),
      json::Value(true))
      << json::Encode(fragment.data);
  EXPECT_EQ(Str(fragment.data, "url"), site_->Url("/guide#install"));
  EXPECT_EQ(Str(fragment.data, "title"), "Guide");
  EXPECT_EQ(Eval("[window.kept, location.hash]"), json::Value(json::Array{"state", "#install"}));
  EXPECT_EQ(site_->RequestsFor("/guide").size(), loads);
}

// A page whose own script moves it on at once: the answer never pairs the
// first address with the next document's title; it says where the page went.
TEST_F(WorkerTest, NavigateWhosePageMovesOnAtOnceSaysWhereItWent) {
  site_->Html("/old", R"(<!doctype html><title>Old place</title>
    <script>location.replace('/new')</script><p>moving</p>)");
  site_->Html("/new", "<!doctype html><title>New place</title><p>here now</p>");
  Reply r = Navigate(site_->Url("/old"));
  const std::string title = Str(r.data, "title");
  const std::string moved = Str(r.data, "moved_to");
  EXPECT_EQ(Str(r.data, "url"), site_->Url("/old"));
  EXPECT_NE(title, "New place") << json::Encode(r.data);
  if (moved.empty()) {
    EXPECT_EQ(title, "Old place") << json::Encode(r.data);
  } else {
    EXPECT_EQ(moved, site_->Url("/new")) << json::Encode(r.data);
  }
  // A page that stays where it loaded answers its own title and no move.
  Reply plain = Navigate(site_->Url("/second"));
  EXPECT_EQ(Str(plain.data, "title"), "Second");
  EXPECT_EQ(plain.data.Find("moved_to"), nullptr) << json::Encode(plain.data);
}

// A snapshot asked for while the page reloads shows a whole document, never
// an empty page or an error; once the new document has committed (the
// server sends its body a moment later), it shows the new one.
TEST_F(WorkerTest, SnapshotDuringAReloadWaitsForTheNewDocument) {
  site_->Handle("/counter", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.body = "<!doctype html><title>Counter</title>";
    r.chunks.push_back({1500ms, R"(<body><p id="n"></p><script>
      n.textContent = 'load ' + (sessionStorage.n = (+sessionStorage.n || 0) + 1);
      </script><button>Refresh</button></body>)"});
    return r;
  });
  Navigate(site_->Url("/counter"));
  const auto reload = [&] { Ok("evaluate", R"({"expression":"location.reload(), 1"})"); };
  // Right after the reload: the page is on one document or the other.
  reload();
  std::string snap = Str(Ok("snapshot").data, "snapshot");
  EXPECT_NE(snap.find("button \"Refresh\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("load "), std::string::npos) << snap;
  // Once the new document is there but not yet read. While the page
  // changes documents a script may find none to run in.
  const auto shows = [&](const char* expr, const std::string& want) {
    return testsupport::WaitUntil(
        [&] {
          Reply r = Call("evaluate", R"({"expression":)" + Q(expr) + "}");
          const json::Value* v = r.error.empty() ? r.data.Find("result") : nullptr;
          return v != nullptr && *v == json::Value(want);
        },
        20s);
  };
  ASSERT_TRUE(shows("document.readyState + ' ' + sessionStorage.n", "complete 2"));
  reload();
  ASSERT_TRUE(shows("document.readyState", "loading"));
  snap = Str(Ok("snapshot").data, "snapshot");
  EXPECT_NE(snap.find("load 3"), std::string::npos) << snap;
  EXPECT_NE(snap.find("button \"Refresh\""), std::string::npos) << snap;

  // A document that takes longer than the snapshot waits for: the answer
  // says the page is still loading.
  site_->Handle("/counter", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.body = "<!doctype html><title>Counter</title>";
    r.chunks.push_back({20s, "<body><button>Refresh</button></body>"});
    return r;
  });
  ASSERT_TRUE(shows("document.readyState", "complete"));
  reload();
  ASSERT_TRUE(shows("document.readyState", "loading"));
  Reply late = Call("snapshot", R"({"timeout_ms":3000})");
  const std::string told = late.error + Str(late.data, "snapshot");
  EXPECT_NE(told.find("the page is still loading"), std::string::npos) << told;
}

TEST_F(WorkerTest, InteractionsAnswerBoxesPointsAndUrls) {
  Navigate(site_->Url("/"));
  Reply r = Ok("click", R"({"selector":"#go"})");
  EXPECT_EQ(r["clicked"], json::Value(true));
  const json::Value& box = r["box"];
  ASSERT_TRUE(box.is_object());
  EXPECT_GT(Num(box, "width"), 0);
  EXPECT_DOUBLE_EQ(Num(r.data, "click_x"), Num(box, "x") + Num(box, "width") * 0.5);
  EXPECT_DOUBLE_EQ(Num(r.data, "click_y"), Num(box, "y") + Num(box, "height") * 0.5);
  EXPECT_EQ(Num(r.data, "viewport_width"), 1280);
  EXPECT_EQ(Num(r.data, "viewport_height"), 720);
  EXPECT_EQ(Str(r.data, "url_before"), site_->Url("/"));
  EXPECT_EQ(Str(r.data, "url_after"), site_->Url("/"));
  EXPECT_EQ(r["new_tab"], json::Value());
  EXPECT_EQ(Eval("document.getElementById('out').textContent"), json::Value("clicked"));

  // Unknown buttons click with the left one; a count of 0 or less clicks once.
  Ok("click", R"({"selector":"#probe","button":"Middle","click_count":0})");
  EXPECT_EQ(Eval("window.lastButton"), json::Value(0));
  Ok("click", R"({"selector":"#probe","button":"right","click_count":-2})");
  EXPECT_EQ(Eval("window.lastButton"), json::Value(2));
  Ok("click", R"({"selector":"#probe","click_count":2})");
  EXPECT_EQ(Eval("window.dbl"), json::Value(1));

  r = Ok("type", R"({"selector":"#name","text":"héllo"})");
  EXPECT_EQ(r["typed"], json::Value(5));
  EXPECT_TRUE(r["box"].is_object());
  EXPECT_EQ(Eval("document.getElementById('name').value"), json::Value("héllo"));
  Ok("type", R"({"selector":"#name","text":"abc","clear_first":true})");
  EXPECT_EQ(Eval("document.getElementById('name').value"), json::Value("abc"));
  Ok("type", R"({"selector":"#name","text":"xy","delay_ms":5})");
  EXPECT_EQ(Eval("document.getElementById('name').value"), json::Value("abcxy"));

  r = Ok("hover", R"({"selector":"#hov"})");
  EXPECT_EQ(r["hovered"], json::Value(true));
  EXPECT_TRUE(r["box"].is_object());
  EXPECT_EQ(Eval("document.getElementById('hov').textContent"), json::Value("hovered"));

  r = Ok("select_option", R"({"selector":"#sel","value":["b"]})");
  EXPECT_EQ(r["selected"], json::Value(json::Array{"b"}));
  EXPECT_EQ(Call("select_option", R"({"selector":"#sel","value":[]})").error,
            "select_option: value is required");
  EXPECT_EQ(Call("select_option", R"({"selector":"","value":["a"]})").error,
            "select_option: selector is required");
  for (std::string_view m : {"click", "type", "hover"}) {
    EXPECT_EQ(Call(m, R"({"selector":""})").error, std::string(m) + ": selector is required");
  }

  // A click that navigates reports both addresses.
  r = Ok("click", R"({"selector":"#next"})");
  EXPECT_EQ(Str(r.data, "url_before"), site_->Url("/"));
  EXPECT_EQ(Str(r.data, "url_after"), site_->Url("/second"));

  // Keys, history, viewport.
  r = Ok("press_key", R"({"key":"Enter"})");
  EXPECT_EQ(Str(r.data, "pressed"), "Enter");
  EXPECT_EQ(Str(r.data, "url_before"), Str(r.data, "url_after"));
  EXPECT_EQ(Call("press_key", R"({"key":""})").error, "press_key: key is required");
  r = Ok("go_back");
  EXPECT_EQ(r["navigated"], json::Value(true));
  EXPECT_EQ(Str(r.data, "url"), site_->Url("/"));
  EXPECT_EQ(Str(r.data, "url_before"), site_->Url("/second"));
  for (const char* bad : {R"({"width":199,"height":800})", R"({"width":800,"height":4001})",
                          R"({"width":-1,"height":800})"}) {
    EXPECT_TRUE(
        Call("resize", bad)
            .error.starts_with("resize: width and height must both be between 200 and 4000 (got "))
        << bad;
  }
  r = Ok("resize", R"({"width":200,"height":4000})");
  EXPECT_EQ(r.data, json::Value(json::Object{{"width", 200}, {"height", 4000}}));
  EXPECT_EQ(Ok("wait_for", R"({"selector":"#go","state":"attached"})").data,
            json::Value(json::Object{{"matched", true}}));
  // A state the wait does not know is refused, never waited for as another.
  EXPECT_EQ(Call("wait_for", R"({"selector":"#go","state":"enabled"})").error,
            "wait_for: state must be one of visible, hidden, attached, detached, got \"enabled\"");

  // Screenshots of the current page are PNGs in base64.
  for (const char* full : {"false", "true"}) {
    r = Ok("take_screenshot", std::string(R"({"full_page":)") + full + "}");
    ASSERT_TRUE(r.data.is_string());
    std::optional<std::string> png = playwright::DecodeBase64(r.data.as_string());
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG"));
  }
}

TEST_F(WorkerTest, GenerationTableOverScriptedSequence) {
  site_->Html("/gen", R"x(<!doctype html><title>Gen</title>
    <button id="b" onclick="fetch('/api?x=click'); console.log('from click')">B</button>
    <input id="i"><select id="s"><option value="a">A</option></select>)x");
  EXPECT_EQ(Call("snapshot").error, "snapshot: no current page — call chrome.navigate first");
  Navigate(site_->Url("/"));
  Navigate(site_->Url("/gen"));
  EXPECT_EQ(SnapshotGeneration(), 2u);
  Reply click = Ok("click", R"({"selector":"#b"})");
  EXPECT_EQ(click["generation"], json::Value(3));
  std::optional<json::Value> rec = WaitNetwork("x=click");
  ASSERT_TRUE(rec);
  EXPECT_EQ(Str(*rec, "caused_by"), "click");
  EXPECT_EQ(Num(*rec, "generation"), 3);
  std::optional<json::Value> log = WaitConsole(HasText("from click"));
  ASSERT_TRUE(log);
  EXPECT_EQ(Num(*log, "generation"), 3);

  struct Step {
    std::string method;
    std::string params;
    uint64_t after;  // the generation a snapshot reads afterwards
  };
  const std::vector<Step> steps = {
      {"wait_for", R"({"selector":"#b"})", 3},
      {"type", R"({"selector":"#i","text":"x"})", 4},
      {"hover", R"({"selector":"#b"})", 5},
      {"select_option", R"({"selector":"#s","value":["a"]})", 6},
      {"press_key", R"({"key":"Tab"})", 7},
      {"resize", R"({"width":800,"height":600})", 8},
      {"evaluate", R"({"expression":"1+1"})", 10},  // once at the start, once on the way out
      {"take_screenshot", R"({"url":""})", 10},
      {"dialog", R"({"action":"dismiss"})", 10},
      {"console_messages", "{}", 10},
      {"network_requests", "{}", 10},
      {"configure_guardrail", R"({"mode":"off","patterns":[]})", 10},
      {"configure_navscope", R"({"mode":"off","target_url":""})", 10},
      {"go_back", "{}", 11},
      {"click", R"({"selector":""})", 12},  // fails, still advances
      {"navigate", R"({"url":""})", 13},    // fails, still advances
      {"evaluate", R"({"expression":""})", 15},
  };
  for (const Step& s : steps) {
    Call(s.method, s.params);
    EXPECT_EQ(SnapshotGeneration(), s.after) << "after " << s.method << " " << s.params;
  }
  // A script's own requests are the script's; the ones after it the page's.
  Navigate(site_->Url("/gen"));                      // 16
  Eval("fetch('/api?x=eval').then(r => r.status)");  // 17, 18
  rec = WaitNetwork("x=eval");
  ASSERT_TRUE(rec);
  EXPECT_EQ(Str(*rec, "origin"), "injected");
  EXPECT_EQ(Str(*rec, "caused_by"), "evaluate");
  EXPECT_EQ(Num(*rec, "generation"), 17);
}

TEST_F(WorkerTest, FailureClassesFromRealPage) {
  site_->Html("/fail", R"(<!doctype html><title>Fail</title>
    <button class="save">Save</button><button class="save">Save &amp; close</button>
    <div aria-hidden="true"><button class="save">Save</button></div>
    <button id="signin">Sign in now</button>
    <select id="s"><option value="a">A</option><option value="b">B</option></select>
    <button id="locked" disabled>Locked</button>)");
  Navigate(site_->Url("/fail"));
  struct Case {
    std::string method;
    std::string selector;
    std::string want_prefix;
    std::vector<std::string> want_parts;
  };
  const std::vector<Case> cases = {
      {"click",
       ".save",
       R"(ambiguous_selector: ".save" matched 3 elements -- do not guess)",
       {R"("role":"button","name":"Save"})", R"("role":"button","name":"Save \u0026 close"})",
        R"({"name":"Save","hidden":true})"}},
      {"click",
       "button:contains(\"x\")",
       R"x(invalid_css_syntax: "button:contains(\"x\")" is not valid CSS)x",
       {"is not a valid selector"}},
      {"click",
       "text=\"Sign in\"",
       R"(matched 0 elements: "text=\"Sign in\"" matches nothing on the current page. Nearest matches by name on the current page: [{"ref":")",
       {R"("role":"button","name":"Sign in now"})"}},
      {"hover",
       "#nothing",
       R"(matched 0 elements: "#nothing" matches nothing on the current page -- call chrome.snapshot again to check the page actually has this element.)",
       {}},
      {"click",
       "#s option[value=b]",
       R"(cannot_click_option: "#s option[value=b]" resolves to a native <option> element)",
       {}},
      {"hover", "#s option[value=a]", R"(cannot_click_option: "#s option[value=a]")", {}},
      {"click", "e999", R"(stale_ref: "aria-ref=e999" no longer resolves to any element)", {}},
      {"type", "[ref=f9e1]", R"(stale_ref: "aria-ref=f9e1" no longer resolves)", {}},
  };
  for (const Case& c : cases) {
    const std::string params =
        R"({"selector":)" + Q(c.selector) + R"(,"text":"t","timeout_ms":2000})";
    const std::string err = Call(c.method, params).error;
    EXPECT_TRUE(err.starts_with(c.want_prefix)) << c.method << " " << c.selector << "\n" << err;
    for (const std::string& part : c.want_parts) {
      EXPECT_NE(err.find(part), std::string::npos) << c.selector << " lacks " << part << "\n"
                                                   << err;
    }
  }

  // A reference that still resolves is not stale: the plain text says why.
  std::string locked_ref;
  const json::Value nodes = Ok("snapshot")["nodes"];
  ASSERT_TRUE(nodes.is_array());
  for (const json::Value& n : nodes.as_array()) {
    if (Str(n, "name") == "Locked") locked_ref = Str(n, "ref");
  }
  ASSERT_FALSE(locked_ref.empty());
  std::string err =
      Call("click", R"({"selector":)" + Q(locked_ref) + R"(,"timeout_ms":2000})").error;
  EXPECT_TRUE(err.starts_with("click \"aria-ref=" + locked_ref + "\": ")) << err;
  EXPECT_NE(err.find("Timeout"), std::string::npos) << err;

  // Keys and waits keep the driver's text.
  err = Call("press_key", R"({"key":"Enter","selector":"#nothing","timeout_ms":300})").error;
  EXPECT_TRUE(err.starts_with("press_key \"Enter\": ")) << err;
  err = Call("wait_for", R"({"selector":"#nothing","timeout_ms":300})").error;
  EXPECT_TRUE(err.starts_with("wait_for \"#nothing\": ")) << err;
}

// An element under an app's shade cannot take the pointer: the answer names
// the shade and what to do, in a few lines and without the driver's log of
// its retries, and the page got no click. Once the shade is gone the same
// click goes through.
TEST_F(WorkerTest, ActionOnACoveredElementNamesWhatCoversIt) {
  site_->Html("/shade", R"html(<!doctype html><title>Shade</title>
    <button id="target" onclick="window.clicks = (window.clicks || 0) + 1"
      onmouseover="window.hovers = (window.hovers || 0) + 1">Continue</button>
    <div id="shade" class="modal-backdrop" style="position: fixed; inset: 0; z-index: 10;
      background: rgba(0, 0, 0, 0.4)"></div>
    <script>setTimeout(() => shade.remove(), 10000)</script>)html");
  Navigate(site_->Url("/shade"));
  std::string ref;
  const json::Value nodes = Ok("snapshot")["nodes"];
  ASSERT_TRUE(nodes.is_array());
  for (const json::Value& n : nodes.as_array()) {
    if (Str(n, "name") == "Continue") ref = "aria-ref=" + Str(n, "ref");
  }
  ASSERT_FALSE(ref.empty());
  struct Case {
    const char* method;
    std::string selector;
  };
  const Case cases[] = {{"click", "#target"}, {"click", ref}, {"hover", "#target"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.selector);
    const std::string err =
        Call(c.method, R"({"selector":)" + Q(c.selector) + R"(,"timeout_ms":1500})").error;
    EXPECT_TRUE(err.starts_with("covered_element: " + Q(c.selector) + " is covered by ")) << err;
    EXPECT_NE(err.find(R"(<div id="shade" class="modal-backdrop")"), std::string::npos) << err;
    EXPECT_NE(err.find("after 1500ms"), std::string::npos) << err;
    EXPECT_NE(err.find("Call chrome.snapshot"), std::string::npos) << err;
    EXPECT_NE(err.find("retry"), std::string::npos) << err;
    EXPECT_EQ(err.find("Call log"), std::string::npos) << err;
    EXPECT_EQ(err.find("intercepts pointer events"), std::string::npos) << err;
    EXPECT_LT(err.size(), 600u) << err;
  }
  EXPECT_EQ(Eval("[window.clicks || 0, window.hovers || 0]"), json::Value(json::Array{0, 0}));
  Eval("shade.remove(), 1");
  EXPECT_EQ(Ok("click", R"({"selector":"#target"})")["clicked"], json::Value(true));
  EXPECT_EQ(Eval("window.clicks"), json::Value(1));
}

TEST_F(WorkerTest, GuardrailInsideBrowser) {
  site_->Html("/form", R"(<!doctype html><title>Form</title>
    <form method="post" action="/admin/users"><button id="post">Post</button></form>
    <a id="get" href="/admin/users">get</a>)");
  site_->Html("/admin/users", "<!doctype html><title>Users</title>");

  // Before any setting everything passes.
  Navigate(site_->Url("/form"));
  Ok("click", R"({"selector":"#post"})");
  ASSERT_TRUE(site_->WaitForRequest("/admin/users", 5s));

  EXPECT_EQ(Call("configure_guardrail", R"({"mode":"strict","patterns":["/x"]})").error,
            guardrail::ParseMode("strict").error().message());
  const std::string long_pattern = "/" + std::string(3000, 'a');
  EXPECT_EQ(Ok("configure_guardrail", R"({"mode":" Enforce ","patterns":["/admin/**",)" +
                                          Q(long_pattern) + R"(,"/billing"]})")
                .data,
            json::Value(json::Object{{"mode", "enforce"}, {"pattern_count", 2}}));
  EXPECT_TRUE(worker_->WaitStderr("skipping uncompileable guardrail pattern"));

  // The pre-check refuses the navigation itself.
  Reply r = Call("navigate", R"({"url":)" + Q(site_->Url("/admin/users")) + "}");
  guardrail::Policy policy(guardrail::Mode::kEnforce, {*guardrail::CompilePattern("/admin/**"),
                                                       *guardrail::CompilePattern("/billing")});
  EXPECT_EQ(r.error, policy.CheckURL(site_->Url("/admin/users")).error->message());

  // A form post into the area is aborted inside the browser.
  Navigate(site_->Url("/form"));
  const size_t posts_before = site_->RequestsFor("/admin/users").size();
  Call("click", R"({"selector":"#post"})");
  std::optional<json::Value> notice =
      WaitConsole(HasText("Quorvalent blocked this request: POST " + site_->Url("/admin/users") +
                          " matched sensitive area \"/admin/**\" — "));
  ASSERT_TRUE(notice);
  EXPECT_EQ(Level(*notice), "quorvalent-guardrail");
  std::optional<json::Value> rec;
  testsupport::WaitUntil(
      [&] {
        for (const json::Value& n : Network()) {
          if (Str(n, "method") == "POST" && !Str(n, "failure_reason").empty()) rec = n;
        }
        return rec.has_value();
      },
      5s, 50ms);
  ASSERT_TRUE(rec) << "no failed POST record";
  ConsoleSettled();
  for (const json::Value& m : Console()) {
    EXPECT_EQ(Text(m).find("FAILED"), std::string::npos) << Text(m);
  }
  EXPECT_EQ(site_->RequestsFor("/admin/users").size(), posts_before);

  // A followed link into the area is refused as the navigate tool refuses
  // it: nothing of it reached the server before the page's next request.
  Navigate(site_->Url("/form"));
  const size_t gets_before = site_->RequestsFor("/admin/users").size();
  Call("click", R"({"selector":"#get"})");
  EXPECT_TRUE(WaitConsole(HasText("Quorvalent blocked this request: GET " +
                                  site_->Url("/admin/users") + " matched sensitive area")));
  Call("evaluate", R"js({"expression":"fetch('/form?sentinel=link').then(() => 1)"})js");
  EXPECT_TRUE(site_->WaitForRequestWhere(
      [](const pageserver::Request& r) { return r.target == "/form?sentinel=link"; }, 5s));
  EXPECT_EQ(site_->RequestsFor("/admin/users").size(), gets_before);

  // In warn mode the post goes through with a notice.
  Ok("configure_guardrail", R"({"mode":"warn","patterns":["/admin/**"]})");
  Navigate(site_->Url("/form"));
  Call("click", R"({"selector":"#post"})");
  EXPECT_TRUE(
      WaitConsole(HasText("matched sensitive area \"/admin/**\" (guardrail_mode=warn — "
                          "allowed, not blocked)")));
  EXPECT_TRUE(site_->WaitForRequestWhere(
      [](const pageserver::Request& r) { return r.path == "/admin/users" && r.method == "POST"; },
      5s));
  EXPECT_EQ(site_->RequestsFor("/admin/users").back().method, "POST");

  // Off: no notices at all.
  Ok("configure_guardrail", R"({"mode":"off","patterns":["/admin/**"]})");
  Ok("console_messages", R"({"clear_after_read":true})");
  const size_t before_off = site_->RequestsFor("/admin/users").size();
  Navigate(site_->Url("/form"));
  Call("click", R"({"selector":"#post"})");
  EXPECT_TRUE(site_->WaitForRequests(
      [&](const std::vector<pageserver::Request>& all) {
        return std::count_if(all.begin(), all.end(), [](const pageserver::Request& r) {
                 return r.path == "/admin/users";
               }) > static_cast<std::ptrdiff_t>(before_off);
      },
      10s));
  EXPECT_EQ(site_->RequestsFor("/admin/users").back().method, "POST");
  ConsoleSettled();
  for (const json::Value& m : Console()) EXPECT_NE(Level(m), "quorvalent-guardrail") << Text(m);
}

// Each action's answer names the requests the session's policies refused
// and the dialogs dismissed while it ran; the server never sees what was
// refused, and the page shows what the refusal did to it.
TEST_F(WorkerTest, ActionAnswersTellWhatTheirActionCaused) {
  // The page sends synchronously, so each refusal is decided before the
  // action's answer, as a quick fetch is on an idle machine.
  site_->Html("/editor", R"x(<!doctype html><title>Editor</title><script>
      function send(method, path, body) {
        const x = new XMLHttpRequest(); x.open(method, path, false);
        try { x.send(body || ''); return true; } catch (e) { return false; }
      }
      send('POST', '/flows/opened');
    </script>
    <button id="deploy" onclick="out.textContent = send('POST', '/flows/deploy', '{}')
      ? 'deployed' : 'Deploy failed: no response from server'">Deploy</button>
    <button id="delete" onclick="if (confirm('Delete this tiddler?'))
      fetch('/tiddlers/t1', {method: 'DELETE'})">Delete this tiddler</button>
    <input id="q" onkeydown="if (event.key === 'Enter') send('PUT', '/flows/q', this.value)">
    <input id="once" onkeydown="send('PUT', '/flows/once'); this.remove()">
    <p id="out">idle</p>)x");
  Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/flows/**"]})");
  auto refused = [&](const char* method, const char* path) {
    return json::Value(json::Object{{"method", method},
                                    {"url", site_->Url(path)},
                                    {"policy", "guardrail"},
                                    {"pattern", "/flows/**"}});
  };

  // Loading the page: its own post on load is told in the navigation's answer.
  Reply nav = Navigate(site_->Url("/editor"));
  EXPECT_EQ(nav["refused_requests"], json::Value(json::Array{refused("POST", "/flows/opened")}));

  Reply click = Ok("click", R"({"selector":"#deploy"})");
  EXPECT_EQ(click["refused_requests"], json::Value(json::Array{refused("POST", "/flows/deploy")}));
  EXPECT_TRUE(click["dismissed_dialogs"].is_null());
  EXPECT_EQ(Eval("out.textContent"), json::Value("Deploy failed: no response from server"));

  Reply key = Ok("press_key", R"({"key":"Enter","selector":"#q"})");
  EXPECT_EQ(key["refused_requests"], json::Value(json::Array{refused("PUT", "/flows/q")}));
  EXPECT_EQ(key["pressed"], json::Value("Enter"));

  Reply eval = Ok(
      "evaluate",
      R"x({"expression":"fetch('/flows/x', {method: 'PATCH'}).then(() => 'sent', () => 'refused')"})x");
  EXPECT_EQ(eval["result"], json::Value("refused"));
  EXPECT_EQ(eval["refused_requests"], json::Value(json::Array{refused("PATCH", "/flows/x")}));

  // A failed action tells it after its own error.
  const std::string failed =
      Call("type", R"({"selector":"#once","text":"abc","delay_ms":5})").error;
  EXPECT_NE(failed.find("lost the keyboard focus"), std::string::npos) << failed;
  EXPECT_NE(failed.find("(meanwhile: PUT " + site_->Url("/flows/once") +
                        " was refused by this session's policy (it matched the sensitive area "
                        "\"/flows/**\"), not a defect of the app"),
            std::string::npos)
      << failed;

  // An action that caused nothing says nothing of it.
  Reply quiet = Ok("hover", R"({"selector":"#out"})");
  EXPECT_TRUE(quiet["refused_requests"].is_null()) << json::Encode(quiet.data);

  // A confirm nobody armed for is dismissed, so the page deletes nothing;
  // an armed dismissal is told as armed.
  Reply del = Ok("click", R"({"selector":"#delete"})");
  EXPECT_EQ(del["dismissed_dialogs"],
            json::Value(json::Array{
                json::Object{{"type", "confirm"}, {"message", "Delete this tiddler?"}}}));
  Ok("dialog", R"({"action":"dismiss"})");
  del = Ok("click", R"({"selector":"#delete"})");
  EXPECT_EQ(del["dismissed_dialogs"],
            json::Value(json::Array{json::Object{
                {"type", "confirm"}, {"message", "Delete this tiddler?"}, {"armed", true}}}));
  NetworkSettled();
  for (const pageserver::Request& r : site_->Requests()) {
    EXPECT_NE(r.method, "DELETE") << r.target;
    EXPECT_FALSE(r.path.starts_with("/flows/")) << r.method << " " << r.target;
  }
}

// A request the page retries is one console entry that counts its repeats,
// so each read grows with what is new rather than with every retry.
TEST_F(WorkerTest, RetriedRefusalsFoldIntoOneConsoleEntry) {
  site_->Html("/wiki", R"(<!doctype html><title>Wiki</title><script>
    setInterval(() => fetch('/recipes/save', {method: 'PUT'})
      .catch(() => console.error('save failed, retrying')), 150);
  </script>)");
  Ok("configure_guardrail", R"({"mode":"enforce","patterns":["/recipes/**"]})");
  Navigate(site_->Url("/wiki"));
  std::optional<json::Value> notice = WaitConsole([](const json::Value& m) {
    return Level(m) == "quorvalent-guardrail" && Num(m, "repeat_count") >= 4;
  });
  ASSERT_TRUE(notice) << json::Encode(json::Value(Console()));
  EXPECT_NE(Str(*notice, "last_timestamp"), "");
  EXPECT_GT(Str(*notice, "last_timestamp"), Str(*notice, "timestamp"));
  const json::Array all = Console();
  const auto count = [&](const std::string& part) {
    return std::count_if(all.begin(), all.end(), [&](const json::Value& m) {
      return Text(m).find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(count("Quorvalent blocked this request: PUT"), 1);
  EXPECT_EQ(count("save failed, retrying"), 1);
  // The folded entry is news again after each repeat.
  Ok("console_messages");
  EXPECT_TRUE(WaitConsole([](const json::Value& m) {
    return Level(m) == "quorvalent-guardrail" && m.Find("is_new")->as_bool();
  }));
  EXPECT_TRUE(site_->RequestsFor("/recipes/save").empty());
}

// A reference whose element the page re-created is answered as stale
// without waiting for the element; a fresh one works.
TEST_F(WorkerTest, ReferenceToARecreatedToolbarIsStale) {
  site_->Html("/toolbar", R"(<!doctype html><title>Toolbar</title><div id="bar"></div>
    <p id="saves">0</p><script>
      function draw() {
        bar.innerHTML = '<button>Save</button>';
        bar.querySelector('button').onclick = () => { saves.textContent++; draw(); };
      }
      draw();
    </script>)");
  Navigate(site_->Url("/toolbar"));
  auto save_ref = [&] {
    const json::Value nodes = Ok("snapshot")["nodes"];
    for (const json::Value& n : nodes.as_array()) {
      if (Str(n, "name") == "Save") return Str(n, "ref");
    }
    return std::string();
  };
  const std::string ref = save_ref();
  ASSERT_FALSE(ref.empty());
  Ok("click", R"({"selector":)" + Q(ref) + "}");
  for (const char* method : {"click", "hover", "type"}) {
    SCOPED_TRACE(method);
    Reply r = Call(method, R"({"selector":)" + Q(ref) + R"(,"text":"x","timeout_ms":30000})");
    EXPECT_TRUE(r.error.starts_with(
        R"(stale_ref: "aria-ref=)" + ref +
        R"(" no longer resolves to any element -- the page likely changed since the chrome.snapshot call)"))
        << r.error;
  }
  EXPECT_EQ(Eval("saves.textContent"), json::Value("1"));
  const std::string fresh = save_ref();
  ASSERT_FALSE(fresh.empty());
  Ok("click", R"({"selector":)" + Q(fresh) + "}");
  EXPECT_EQ(Eval("saves.textContent"), json::Value("2"));

  // A reference into a frame is checked in that frame.
  site_->Html("/inner",
              R"(<!doctype html><button onclick="parent.hits.textContent++">Inner</button>)");
  site_->Html("/framed", R"(<!doctype html><title>Framed</title><p id="hits">0</p>
    <iframe src="/inner"></iframe>)");
  Navigate(site_->Url("/framed"));
  std::string inner;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const json::Value nodes = Ok("snapshot")["nodes"];
        for (const json::Value& n : nodes.as_array()) {
          if (Str(n, "name") == "Inner") inner = Str(n, "ref");
        }
        return !inner.empty();
      },
      10s, 50ms));
  EXPECT_TRUE(inner.starts_with("f")) << inner;
  Ok("click", R"({"selector":)" + Q(inner) + "}");
  EXPECT_EQ(Eval("hits.textContent"), json::Value("1"));
}

TEST_F(WorkerTest, NavigationScopeInsideBrowser) {
  site_->Redirect("/to-other", other_->Url("/"));
  site_->Html("/framed", "<!doctype html><title>Framed</title><iframe src=\"" + other_->Url("/") +
                             "\"></iframe>");
  EXPECT_EQ(
      Ok("configure_navscope", R"({"mode":"enforce","target_url":)" + Q(site_->Url("/")) + "}")
          .data,
      json::Value(json::Object{{"mode", "enforce"}, {"target_host", "127.0.0.1"}}));
  EXPECT_EQ(Call("configure_navscope", R"({"mode":"strict","target_url":""})").error,
            navscope::ParseMode("strict").error().message());

  // A link out of scope is refused before anything reaches the other site.
  site_->Html("/linkout", "<!doctype html><title>Out</title><a id=\"out\" href=\"" +
                              other_->Url("/") + "\">out</a>");
  Navigate(site_->Url("/linkout"));
  Call("click", R"({"selector":"#out"})");
  EXPECT_TRUE(WaitConsole(HasText("Quorvalent blocked this navigation: " + other_->Url("/"))));
  EXPECT_TRUE(other_->RequestsFor("/").empty());
  std::optional<json::Value> refused = WaitNetwork(other_->Url("/"));
  ASSERT_TRUE(refused);
  testsupport::WaitUntil(
      [&] {
        if (std::optional<json::Value> r = WaitNetwork(other_->Url("/"))) refused = std::move(r);
        return !Str(*refused, "failure_reason").empty();
      },
      2500ms, 50ms);
  EXPECT_NE(Str(*refused, "failure_reason"), "");

  Reply r = Call("navigate", R"({"url":)" + Q(site_->Url("/to-other")) + "}");
  EXPECT_TRUE(r.error.starts_with("navigate: Quorvalent blocked this navigation: ")) << r.error;
  std::optional<json::Value> notice =
      WaitConsole(HasText("Quorvalent blocked this navigation: " + other_->Url("/") +
                          " is outside your target scope \"127.0.0.1\" — "));
  ASSERT_TRUE(notice);
  EXPECT_EQ(Level(*notice), "quorvalent-navscope");
  // The redirect is refused before the browser follows it, and the page
  // stays where it was.
  EXPECT_TRUE(other_->RequestsFor("/").empty());
  EXPECT_EQ(Eval("location.href"), json::Value(site_->Url("/linkout")));

  // Sub-frames are not held to the scope (the browser itself may still keep
  // a page from loading another loopback address into a frame).
  Ok("console_messages", R"({"clear_after_read":true})");
  Navigate(site_->Url("/framed"));
  ConsoleSettled();
  for (const json::Value& m : Console()) EXPECT_NE(Level(m), "quorvalent-navscope") << Text(m);

  Ok("configure_navscope", R"({"mode":"warn","target_url":)" + Q(site_->Url("/")) + "}");
  EXPECT_EQ(Str(Navigate(other_->Url("/")).data, "title"), "Other");
  EXPECT_TRUE(
      WaitConsole(HasText("Quorvalent: " + other_->Url("/") +
                          " is outside your target scope \"127.0.0.1\" (nav_scope_mode=warn "
                          "— allowed, not blocked)")));

  // A target that cannot be read refuses every navigation, in the browser
  // as at the tool gate: a typo never switches the scope off.
  EXPECT_EQ(Ok("configure_navscope", R"({"mode":"enforce","target_url":"no host here"})").data,
            json::Value(json::Object{{"mode", "enforce"}, {"target_host", ""}}));
  const size_t asked = site_->RequestsFor("/to-other").size();
  Reply unreadable = Call("navigate", R"({"url":)" + Q(site_->Url("/to-other")) + "}");
  EXPECT_TRUE(unreadable.error.starts_with("navigate: Quorvalent blocked this navigation: "))
      << unreadable.error;
  EXPECT_NE(unreadable.error.find("off limits for this session"), std::string::npos)
      << unreadable.error;
  EXPECT_EQ(site_->RequestsFor("/to-other").size(), asked);

  // No target at all allows everything.
  Ok("configure_navscope", R"({"mode":"enforce","target_url":""})");
  Ok("console_messages", R"({"clear_after_read":true})");
  Navigate(site_->Url("/to-other"));
  for (const json::Value& m : Console()) EXPECT_NE(Level(m), "quorvalent-navscope") << Text(m);
}

TEST_F(WorkerTest, DialogsArmedAndUnarmed) {
  site_->Html("/dialogs", R"x(<!doctype html><title>Dialogs</title>
    <button id="alert" onclick="alert('hi there')">a</button>
    <button id="confirm" onclick="window.c = confirm('sure?')">c</button>
    <button id="prompt" onclick="window.p = prompt('Number?')">p</button>
    <a id="leave" href="/second">leave</a>
    <script>window.onbeforeunload = e => { e.preventDefault(); e.returnValue = ''; };</script>)x");
  EXPECT_EQ(Call("dialog", R"({"action":"Accept"})").error,
            R"(dialog: action must be "accept" or "dismiss", got "Accept")");
  Navigate(site_->Url("/dialogs"));

  Ok("click", R"({"selector":"#confirm"})");
  EXPECT_EQ(Eval("window.c"), json::Value(false));
  EXPECT_TRUE(WaitConsole([](const json::Value& m) {
    return Level(m) == "quorvalent-dialog" &&
           Text(m).starts_with(R"(A confirm dialog "sure?" appeared and was auto-dismissed)");
  }));

  EXPECT_EQ(Ok("dialog", R"({"action":"accept","prompt_text":"42"})").data,
            json::Value(json::Object{{"armed_for_next_dialog", "accept"}}));
  Ok("click", R"({"selector":"#prompt"})");
  EXPECT_EQ(Eval("window.p"), json::Value("42"));
  EXPECT_TRUE(WaitConsole(HasText(
      R"(A prompt dialog "Number?" was accepted (armed via chrome.dialog before this action).)")));
  // One armed answer serves one dialog.
  Ok("click", R"({"selector":"#prompt"})");
  EXPECT_EQ(Eval("window.p"), json::Value());

  // The later arming replaces the earlier one.
  Ok("dialog", R"({"action":"dismiss"})");
  Ok("dialog", R"({"action":"accept"})");
  Ok("click", R"({"selector":"#confirm"})");
  EXPECT_EQ(Eval("window.c"), json::Value(true));
  Ok("dialog", R"({"action":"dismiss"})");
  Ok("click", R"({"selector":"#alert"})");
  EXPECT_TRUE(WaitConsole(HasText(R"(A alert dialog "hi there" was dismissed)")));

  // An unarmed before-unload prompt lets the navigation go on.
  Ok("click", R"({"selector":"#leave"})");
  EXPECT_TRUE(WaitConsole([](const json::Value& m) {
    return Level(m) == "quorvalent-dialog" && Text(m).starts_with("A beforeunload dialog") &&
           Text(m).find("auto-accepted") != std::string::npos;
  }));
  testsupport::WaitUntil([&] { return Eval("document.title") == json::Value("Second"); }, 5s, 50ms);
  EXPECT_EQ(Eval("document.title"), json::Value("Second"));
}

// The box an interaction answers is the element's after the action, found
// again when the action replaced it, and absent when the action took it
// out of the page.
TEST_F(WorkerTest, InteractionsMeasureTheElementAsTheActionLeftIt) {
  const struct {
    const char* name;
    const char* method;
    const char* params;
    const char* handler;  // what the page does when the element is used
    double min_y;         // the answered box's y at least; < 0: no box
  } cases[] = {
      {"moved", "click", R"({"selector":"#t"})", "onclick=\"this.style.marginTop='400px'\"", 390},
      {"replaced", "click", R"({"selector":"#t"})",
       "onclick=\"const b = document.createElement('button'); b.id = 't'; b.textContent = 'new'; "
       "b.style.marginTop = '400px'; this.replaceWith(b)\"",
       390},
      {"removed", "click", R"({"selector":"#t"})", "onclick=\"this.remove()\"", -1},
      {"hidden", "click", R"({"selector":"#t"})", "onclick=\"this.style.display='none'\"", -1},
      {"grown on input", "type", R"({"selector":"#f","text":"abc"})", "", 390},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->Html("/measure", std::string(R"(<!doctype html><title>Measure</title>
      <button id="t" )") + c.handler +
                                R"(>target</button>
      <input id="f" oninput="this.style.marginTop='400px'">)");
    Navigate(site_->Url("/measure"));
    Reply r = Ok(c.method, c.params);
    if (c.min_y < 0) {
      EXPECT_EQ(r["box"], json::Value()) << json::Encode(r.data);
      EXPECT_EQ(r["click_x"], json::Value());
      continue;
    }
    ASSERT_TRUE(r["box"].is_object()) << json::Encode(r.data);
    EXPECT_GE(Num(r["box"], "y"), c.min_y) << json::Encode(r.data);
  }
}

// A click that loads another page leaves nothing of the element it used:
// its answer has no box, whether the next page has nothing the selector
// matches or has another element it does match.
TEST_F(WorkerTest, ClickThatLoadsAnotherPageAnswersNoBox) {
  const struct {
    const char* name;
    const char* selector;
    const char* next;  // the next page's body
  } cases[] = {
      {"css, no match", "#go", "<p>next</p>"},
      {"text, no match", "text=Go on", "<p>next</p>"},
      {"css, another match", "#go",
       "<a id=\"go\" href=\"/\" style=\"display:block;margin-top:400px\">Go on</a>"},
      {"text, another match", "text=Go on",
       "<a id=\"go\" href=\"/\" style=\"display:block;margin-top:400px\">Go on</a>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = "/next" + std::to_string(n++);
    site_->Html(next, std::string("<!doctype html><title>Next</title>") + c.next);
    site_->Html("/from",
                "<!doctype html><title>From</title><a id=\"go\" href=\"" + next + "\">Go on</a>");
    Navigate(site_->Url("/from"));
    Reply r = Ok("click", std::string(R"({"selector":)") + Q(c.selector) + "}");
    EXPECT_EQ(Str(r.data, "url_after"), site_->Url(next)) << json::Encode(r.data);
    EXPECT_EQ(r["box"], json::Value()) << json::Encode(r.data);
    EXPECT_EQ(r["click_x"], json::Value());
  }
}

TEST_F(WorkerTest, NewTabs) {
  site_->Html("/tabs", R"(<!doctype html><title>Tabs</title>
    <a id="blank" href="/second" target="_blank">open</a>
    <a id="other" href=")" +
                           other_->Url("/") + R"(" target="_blank">other</a>
    <button id="plain">plain</button>)");
  Navigate(site_->Url("/tabs"));
  Reply r = Ok("click", R"({"selector":"#blank"})");
  ASSERT_TRUE(r["new_tab"].is_object()) << json::Encode(r.data);
  EXPECT_EQ(r["new_tab"].Find("blocked")->as_bool(), false);
  const std::string first_url = Str(r["new_tab"], "url");
  EXPECT_TRUE(first_url == "about:blank" || first_url == site_->Url("/second")) << first_url;
  EXPECT_TRUE(WaitConsole([&](const json::Value& m) {
    return Level(m) == "quorvalent-newtab" &&
           Text(m) == "Quorvalent: a new browser tab opened: " + site_->Url("/second");
  }));
  // The tab's own traffic is not the page's.
  for (const json::Value& n : Network()) EXPECT_NE(Str(n, "url"), site_->Url("/second"));

  // A tab a script opened belongs to that call, never to a later click.
  // Its announcement may trail the answer: the test waits for it before the
  // click.
  Ok("console_messages", R"({"clear_after_read":true})");
  Eval("window.open('/second'); 1");
  EXPECT_TRUE(WaitConsole([&](const json::Value& m) {
    return Level(m) == "quorvalent-newtab" &&
           Text(m) == "Quorvalent: a new browser tab opened: " + site_->Url("/second");
  }));
  r = Ok("click", R"({"selector":"#plain"})");
  EXPECT_EQ(r["new_tab"], json::Value());

  Ok("configure_navscope", R"({"mode":"enforce","target_url":)" + Q(site_->Url("/")) + "}");
  Ok("click", R"({"selector":"#other"})");
  EXPECT_TRUE(WaitConsole([](const json::Value& m) {
    return Level(m) == "quorvalent-newtab" &&
           Text(m).ends_with(" (blocked by nav_scope_mode=enforce)");
  }));
  EXPECT_TRUE(other_->RequestsFor("/").empty());
}

TEST_F(WorkerTest, BuffersAndLimits) {
  site_->Html("/noisy", R"(<!doctype html><title>Noisy</title>
    <script>for (let i = 1; i <= 1001; i++) console.log('m' + i)</script>)");
  Navigate(site_->Url("/noisy"));
  json::Array msgs;
  testsupport::WaitUntil(
      [&] {
        msgs = Console();
        return !msgs.empty() && Text(msgs.back()) == "m1001";
      },
      5s, 50ms);
  ASSERT_EQ(msgs.size(), 1000u);
  EXPECT_EQ(Text(msgs.front()), "m2");
  EXPECT_EQ(Num(msgs.back(), "seq"), 1001);
  Reply r = Ok("console_messages");
  EXPECT_EQ(r["new_since_previous_read"], json::Value(0));
  r = Ok("console_messages", R"({"clear_after_read":true})");
  EXPECT_EQ(r["messages"].as_array().size(), 1000u);
  EXPECT_TRUE(Console().empty());
  Eval("console.log('after'); console.log('y'.repeat(20000)); 1");
  std::optional<json::Value> after = WaitConsole(HasText("after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(Num(*after, "seq"), 1002);
  EXPECT_EQ(after->Find("is_new")->as_bool(), true);
  std::optional<json::Value> cut = WaitConsole(HasText("yyyy"));
  ASSERT_TRUE(cut);
  EXPECT_LT(Text(*cut).size(), 8300u);
  EXPECT_NE(Text(*cut).find("[cut: 20000 bytes in all]"), std::string::npos);

  // Thirty failed requests during one navigation: 25 notices and one line
  // saying the rest are suppressed.
  const int closed = pageserver::ClosedPort();
  site_->Html("/failing",
              "<!doctype html><title>Failing</title><script>for (let i = 0; i < 30; i++) "
              "fetch('http://127.0.0.1:" +
                  std::to_string(closed) + "/x' + i).catch(() => {})</script>");
  Ok("console_messages", R"({"clear_after_read":true})");
  Navigate(site_->Url("/failing"));
  ASSERT_TRUE(
      WaitConsole(HasText("further network failures suppressed after 25 for this navigation")));
  // Once suppressed, no further notice is written: the count is final.
  int notices = 0;
  for (const json::Value& m : Console()) {
    if (Level(m) == "quorvalent-network") ++notices;
  }
  EXPECT_EQ(notices, 26);

  r = Ok("network_requests", R"({"limit":3})");
  const json::Value requests = r["requests"];
  const json::Array& three = requests.as_array();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_GT(Num(three[0], "seq"), Num(three[1], "seq"));
  EXPECT_GT(Num(three[1], "seq"), Num(three[2], "seq"));
  EXPECT_GE(Num(r.data, "total_count"), 31);
  EXPECT_EQ(r["truncated"], json::Value(true));
  for (int limit : {0, -5, 501}) EXPECT_EQ(Network(limit).size(), Network(500).size());

  // Scripts: undefined is null, a script that never settles times out after
  // five seconds and still advances the generation twice.
  EXPECT_EQ(Eval("undefined"), json::Value());
  const uint64_t gen = SnapshotGeneration();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("evaluate", R"x({"expression":"new Promise(() => {})"})x").error,
            "script_timeout");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, Scaled(8s));
  EXPECT_EQ(SnapshotGeneration(), gen + 2);
  // The worker goes on serving.
  EXPECT_EQ(Eval("2+2"), json::Value(4));

  // A result too big for the supervisor's reader is cut to its beginning
  // with its size, inside the line's bound, never refused. Each "<" is
  // written as \u003c, so a 3.6 MiB value (cheap to carry from the page,
  // even on a crowded machine) would make a line of about 21.6 MiB.
  Reply big = Call("evaluate", R"x({"expression":"'<'.repeat(3.6 * 1024 * 1024)"})x");
  ASSERT_TRUE(big.error.empty()) << big.error;
  EXPECT_EQ(big["result_bytes"], json::Value(static_cast<int64_t>(3.6 * 1024 * 1024)));
  ASSERT_TRUE(big["result"].is_string());
  EXPECT_TRUE(big["result"].as_string().starts_with("<<<<"));
  EXPECT_LE(json::Encode(big["result"]).size(), kMaxEvaluateAnswerBytes);
  EXPECT_EQ(big["result_json"], json::Value());
  EXPECT_EQ(Eval("3"), json::Value(3));

  // A snapshot over the answer's bound gives what fits, whole lines only,
  // marked as cut and with the page it shows; its buttons up to the cut
  // are there.
  std::string rows = "<!doctype html><title>Huge</title>";
  for (int i = 0; i < 60000; ++i) {
    rows += "<p>" + std::string(80, 'w') + " row " + std::to_string(i) + "</p>";
    if (i % 1000 == 0) rows += "<button>b" + std::to_string(i) + "</button>";
  }
  site_->Html("/huge", rows);
  Navigate(site_->Url("/huge"));
  Reply shot = Call("snapshot", R"({"timeout_ms":90000})", 120s);
  ASSERT_TRUE(shot["snapshot"].is_string()) << shot.error;
  const std::string text = shot["snapshot"].as_string();
  constexpr size_t kCap = kMaxSnapshotBytes;
  EXPECT_LE(text.size(), kCap);
  EXPECT_GT(text.size(), kCap - 4096);
  EXPECT_EQ(shot["truncated"], json::Value(true));
  EXPECT_EQ(shot["url"], json::Value(site_->Url("/huge")));
  EXPECT_NE(text.find("- button \"b0\""), std::string::npos);
  const size_t last = text.rfind('\n');
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(text.substr(last + 1).starts_with("- note: \"the snapshot was cut here"))
      << text.substr(last + 1);
  EXPECT_NE(text.find("snapshot a part of the page"), std::string::npos);
}

// Typing key by key takes its delay once per character: the call gets that
// long, and the field holds the whole text afterwards.
TEST_F(WorkerTest, TypingWithADelayGetsTimeForItsText) {
  site_->Html("/field", "<!doctype html><title>Field</title><input id=\"q\">");
  Navigate(site_->Url("/field"));
  const std::string text(40, 'k');  // 40 keys of 200 ms: past the 5 s wait
  Reply r = Call("type", R"({"selector":"#q","text":)" + Q(text) + R"(,"delay_ms":200})", 60s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(Num(r.data, "typed"), 40);
  EXPECT_EQ(Eval("document.querySelector('#q').value"), json::Value(text));
}

// A code editor that takes every key itself (it inserts the character and
// cancels the browser's own handling) gets the whole text typed with a delay.
TEST_F(WorkerTest, CodeEditorGetsAllOfATextTypedWithADelay) {
  site_->Html("/code", R"(<!doctype html><title>Code</title>
    <div id="ed" contenteditable="true" style="white-space: pre" onkeydown="
      if (event.key.length === 1) { event.preventDefault(); this.textContent += event.key; }">
    </div>)");
  Navigate(site_->Url("/code"));
  Ok("evaluate", R"({"expression":"ed.textContent = ''"})");
  const std::string code = "const total = items.reduce((a, b) => a+b);";
  ASSERT_EQ(code.size(), 42u);
  Reply r = Call("type", R"({"selector":"#ed","text":)" + Q(code) + R"(,"delay_ms":40})", 60s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(Num(r.data, "typed"), 42);
  EXPECT_EQ(Eval("ed.textContent"), json::Value(code));
}

// Line breaks and tabs typed key by key go in as the Enter and Tab keys:
// each is one character of the text, and a text that arrived whole is
// answered as typed whole, on a text area and on a code editor that
// handles those keys itself.
TEST_F(WorkerTest, LineBreaksAndTabsTypedWithADelayCount) {
  struct Case {
    const char* name;
    const char* field;  // #ed, whose text is read by `read`
    const char* read;
    std::string text;
  };
  const Case cases[] = {
      {"TextArea", R"(<textarea id="ed"></textarea>)", "ed.value",
       "Dear team,\nthe build is green.\n\nThanks"},
      {"CodeEditor",
       // It puts every key and every text the browser would insert at its
       // own end of the text.
       R"(<div id="ed" contenteditable="true" style="white-space: pre" onkeydown="
          const put = event.key === 'Enter' ? '\n' : event.key.length === 1 ? event.key : null;
          if (put !== null) { event.preventDefault(); this.textContent += put; }"
          onbeforeinput="if (event.inputType === 'insertText') {
            event.preventDefault(); this.textContent += event.data; }"></div>)",
       "ed.textContent", "if (ok) {\n\treturn 1;\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_->Html("/multi", std::string("<!doctype html><title>Multi</title>") + c.field);
    Navigate(site_->Url("/multi"));
    Reply r = Call("type", R"({"selector":"#ed","text":)" + Q(c.text) + R"(,"delay_ms":5})", 60s);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(Num(r.data, "typed"), static_cast<double>(c.text.size()));
    EXPECT_EQ(json::Encode(Eval(c.read)), json::Encode(json::Value(c.text)));
  }
}

// Typing that stops before the end of its text says how many characters
// went in, and that is what the page received.
TEST_F(WorkerTest, TypingThatIsCutSaysHowManyCharactersWentIn) {
  struct Case {
    const char* name;
    const char* field;  // an input #q that keeps what it received in window.seen
    std::string params;
    const char* why;  // in the answer, before the count
  };
  const std::string sixty(60, 'k');
  const Case cases[] = {
      // The field goes away after seven characters; the eighth finds no
      // element within its wait.
      {"ElementGone",
       R"html(<input id="q" oninput="window.seen = this.value;
          if (this.value.length == 7) this.remove()">)html",
       R"({"selector":"#q","text":"abcdefghijklmnopqrst","delay_ms":5,"timeout_ms":1000})", "#q"},
      // Each key keeps the page busy for 300 ms, far past what a key may
      // take, as on a machine under heavy load: the time for the text runs
      // out between two keys.
      {"TimeRunsOut",
       R"(<input id="q" oninput="window.seen = this.value"
          onkeydown="const t = Date.now() + 300; while (Date.now() < t) {}">)",
       R"({"selector":"#q","text":)" + Q(sixty) + R"(,"delay_ms":1})",
       "allowed for the text ran out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_->Html("/cut", std::string("<!doctype html><title>Cut</title>") + c.field);
    Navigate(site_->Url("/cut"));
    const std::string err = Call("type", c.params, 60s).error;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    const json::Value seen = Eval("[...(window.seen || '')].length");
    ASSERT_TRUE(seen.is_number()) << json::Encode(seen);
    const int64_t typed = static_cast<int64_t>(seen.number());
    EXPECT_GT(typed, 0);
    const std::string count = fmt::format("({} of the ", typed);
    EXPECT_NE(err.find(count), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(" characters were typed before it stopped)")) << err;
  }
}

// A file the click downloads is named in the click's answer with its size
// and where it is kept, and it goes when the worker ends.
TEST_F(WorkerTest, DownloadIsReportedInTheClickAnswer) {
  const std::string body(12345, 'd');
  site_->Handle("/report.csv", [body](const pageserver::Request&) {
    pageserver::Reply r;
    r.content_type = "text/csv";
    r.body = body;
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.csv\"");
    return r;
  });
  site_->Html("/files",
              R"(<!doctype html><title>Files</title><a id="dl" href="/report.csv">get</a>)");
  Navigate(site_->Url("/files"));
  Reply r = Ok("click", R"({"selector":"#dl"})");
  const json::Value* d = r.data.Find("download");
  ASSERT_NE(d, nullptr) << json::Encode(r.data);
  EXPECT_EQ(Str(*d, "name"), "report.csv");
  EXPECT_EQ(Str(*d, "url"), site_->Url("/report.csv"));
  EXPECT_EQ(Num(*d, "size"), 12345);
  EXPECT_EQ(*d->Find("complete"), json::Value(true));
  const std::string path = Str(*d, "path");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::file_size(path), 12345u);
  EXPECT_TRUE(WaitConsole(HasText("Quorvalent: the page started a download: \"report.csv\"")));
  worker_->CloseInput();
  ASSERT_TRUE(worker_->WaitExit(60s).has_value());
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST_F(WorkerTest, ThrowAwayScreenshotFailureKeepsTheBrowser) {
  // A capture by URL needs no current page and makes none.
  // It answers the image and where its page ended.
  Reply r = Ok("take_screenshot", R"({"url":)" + Q(site_->Url("/")) + R"(,"full_page":true})");
  ASSERT_TRUE(r["png"].is_string()) << json::Encode(r.data);
  EXPECT_EQ(r["url"], json::Value(site_->Url("/")));
  std::optional<std::string> png = playwright::DecodeBase64(r["png"].as_string());
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(Call("snapshot").error, "snapshot: no current page — call chrome.navigate first");
  // An address with a fragment (a hash-routed app's page) is captured too.
  EXPECT_TRUE(
      Ok("take_screenshot", R"({"url":)" + Q(site_->Url("/#/settings")) + "}")["png"].is_string());
  EXPECT_EQ(Call("take_screenshot", R"({"url":"file:///etc/hosts"})").error,
            navscope::AllowedScheme("file:///etc/hosts").error().message());

  // A failed capture costs only its own page and context: the browser, and
  // the current page in it with its cookie, stay for every later call.
  Navigate(site_->Url("/"));
  Eval("document.cookie = 'sid=kept; path=/'");
  const std::string dead = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort()) + "/";
  r = Call("take_screenshot", R"({"url":)" + Q(dead) + "}");
  EXPECT_TRUE(r.error.starts_with("goto " + Q(dead) + ": ")) << r.error;
  const std::vector<pid_t> chromium = BrowserProcesses(Descendants(worker_->pid()));
  ASSERT_FALSE(chromium.empty());
  r = Ok("take_screenshot", R"({"url":)" + Q(site_->Url("/second")) + "}");
  EXPECT_TRUE(r["png"].is_string());
  EXPECT_EQ(Ok("click", R"({"selector":"#go"})")["clicked"], json::Value(true));
  EXPECT_EQ(Eval("document.cookie"), json::Value("sid=kept"));
  EXPECT_EQ(Eval("document.getElementById('out').textContent"), json::Value("clicked"));
  // The same browser process: nothing was restarted.
  for (pid_t p : chromium) EXPECT_FALSE(ProcessGone(p)) << p;
  EXPECT_EQ(worker_->Stderr().find("resetting browser"), std::string::npos);
}

TEST_F(WorkerTest, DeadDriverOrBrowserIsReplaced) {
  Navigate(site_->Url("/"));
  std::vector<pid_t> drivers = WithCommand(Descendants(worker_->pid()), "run-driver");
  ASSERT_EQ(drivers.size(), 1u);
  ::kill(drivers[0], SIGKILL);
  EXPECT_EQ(WaitGone(drivers, 5s), std::vector<pid_t>{});
  // The page went with its browser, and the first answer after says so.
  const std::string lost = Call("click", R"({"selector":"#go"})").error;
  EXPECT_TRUE(lost.starts_with("click: no current page — the browser's driver ended (playwright: "))
      << lost;
  EXPECT_TRUE(lost.ends_with(
      ": the browser session was reset and logins in it are gone; call chrome.navigate first"))
      << lost;
  EXPECT_EQ(Str(Navigate(site_->Url("/")).data, "title"), "Home");
  EXPECT_EQ(Ok("click", R"({"selector":"#go"})")["clicked"], json::Value(true));

  // Chromium alone dying: the same.
  const std::vector<pid_t> browsers = BrowserProcesses(Descendants(worker_->pid()));
  ASSERT_FALSE(browsers.empty());
  for (pid_t p : browsers) ::kill(p, SIGKILL);
  EXPECT_EQ(WaitGone(browsers, 5s), std::vector<pid_t>{});
  // A call that needs no page keeps its own words; the page call after it
  // still learns why the page is gone.
  EXPECT_EQ(Call("configure_guardrail", R"({"mode":"strict","patterns":["/x"]})").error,
            guardrail::ParseMode("strict").error().message());
  EXPECT_EQ(Call("click", R"({"selector":"#go"})").error,
            "click: no current page — Chromium closed or crashed: the browser session was "
            "reset and logins in it are gone; call chrome.navigate first");
  EXPECT_EQ(Str(Navigate(site_->Url("/second")).data, "title"), "Second");
}

}  // namespace
}  // namespace qv::veskarn::testing
