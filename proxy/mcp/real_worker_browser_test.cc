// The tool server over the real supervisor and the real worker, on a page
// served from loopback, writing to a real knowledge file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "proxy/base/base64.h"
#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/supervisor.h"
#include "proxy/internal/guardrail/guardrail.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/mcp/server.h"
#include "proxy/mcp/supervisor_browser.h"
#include "proxy/testing/fakes/mcp_fakes.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/browser_required.h"

namespace qv::mcp {
namespace {

constexpr char kPage[] = R"(<!doctype html><html><head><title>Checkout</title></head><body>
<h1>Checkout</h1>
<button onclick="document.getElementById('out').textContent='saved'">Save order</button>
<p id="out">not saved</p>
</body></html>)";

// A flow editor that routes by its fragment: signing in moves it to its
// first flow by setting its own "#", and the flow's controls appear.
constexpr char kEditor[] = R"(<!doctype html><html><head><title>Flows</title></head><body>
<div id="app"><button id="signin">Sign in</button></div>
<script>
document.getElementById('signin').onclick = () => {
  location.hash = 'flow/tab1';
  document.getElementById('app').innerHTML =
      '<h1>Flow 1</h1><button>Deploy</button><button>Add node</button>';
};
</script>
</body></html>)";

// Each test gets its own temporary folder, loopback page server, supervisor, knowledge store and
// tool dispatcher, and drives them only through JSON-RPC tools/call requests. It checks results in
// the tool answers, in the SQLite file the store writes, and in the requests the page server saw.
class RealWorkerTest : public ::testing::Test {
 protected:
  // The order matters: TMPDIR must be set before the supervisor is created so the worker's browser
  // profile lands under dir_, which TearDown deletes. An ASSERT failure returns from SetUp early
  // and leaves later members null, which is why TearDown tests each one before using it.
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(testsupport::BrowserMissing());
    IgnoreSigpipe();
    // mkdtemp rewrites the six X's in place, so on success tmpl holds the created folder's path;
    // on failure it returns null.
    char tmpl[] = "/tmp/qv-mcp-real-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The worker's browser keeps its profile under our folder.
    setenv("TMPDIR", dir_.c_str(), 1);
    // The overwrite flag is 0 here, so a chromium path already set in the environment wins over
    // this default.
    setenv("QUORVALENT_CHROMIUM_PATH", "/usr/bin/chromium", 0);
    // The worker binary is found relative to the test executable, at ../bin/veskarn, and that path
    // always replaces any inherited value.
    auto exe = ExecutableDir();
    ASSERT_TRUE(exe.has_value());
    setenv("QUORVALENT_VESKARN", (*exe + "/../bin/veskarn").c_str(), 1);

    // Routes are registered by path on the loopback server. Later tests add their own routes, and
    // one registers /editor again with its own markup.
    auto pages = pageserver::Server::Start();
    ASSERT_TRUE(pages.has_value());
    pages_ = std::move(*pages);
    pages_->Html("/checkout", kPage);
    pages_->Html("/editor", kEditor);

    auto sup = browser::NewSupervisor({.headless = true, .chromium_executable = ""});
    ASSERT_TRUE(sup.has_value()) << sup.error().message();
    supervisor_ = std::move(*sup);
    // The project name "demo" must match the path Count opens, dir_/projects/demo/scoutrix.db.
    auto store = knowledge::Open(dir_, "demo", "explore checkout", "", nullptr);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    // The server gets a FakeSink and nulls in its other optional slots. Two tests build a server
    // again: one passes a guardrail policy in the seventh slot, and one passes a host policy in
    // the sixth.
    dispatcher_ = NewServerDispatcher(
        NewMCPServer(NewSupervisorBrowser(supervisor_), store_, nullptr, "session-1",
                     std::make_shared<fakes::FakeSink>(), nullptr, nullptr, nullptr));
  }
  // The supervisor is closed before the store and the page server. The error_code overload of
  // remove_all reports a failed delete through ec instead of throwing.
  void TearDown() override {
    if (supervisor_) supervisor_->Close();
    if (store_) (void)store_->Close();
    if (pages_) pages_->Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Reply is the part of a tools/call answer the tests read. is_error comes only from the result's
  // isError flag.
  struct Reply {
    bool is_error = false;
    std::string text;
    std::string image;  // the base64 of the answer's image, if it has one
  };
  // The request is built by plain concatenation, so args must already be valid JSON text and tool
  // must contain no quotes. For example, the first Call("chrome.snapshot", "{}") sends
  // {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chrome.snapshot","arguments":{}}}.
  // Each call takes the next id, starting at 1.
  Reply Call(const std::string& tool, const std::string& args) {
    std::string raw = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                      R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                      args + "}}";
    auto r = dispatcher_->Dispatch(Context::Background(), raw);
    // A failed dispatch and an empty reply both count as an error Reply with no text, after
    // recording a test failure.
    EXPECT_TRUE(r.has_value() && r->has_value()) << tool;
    if (!r || !*r) return {true, ""};
    auto v = json::Parse(**r);
    EXPECT_TRUE(v.has_value()) << **r;
    const json::Value* result = v->Find("result");
    EXPECT_NE(result, nullptr) << **r;
    if (result == nullptr) return {true, **r};
    // The text of every content item is concatenated in order. An item carrying data sets image,
    // so the last such item wins.
    Reply out;
    if (const json::Value* e = result->Find("isError"); e && e->is_bool())
      out.is_error = e->as_bool();
    for (const json::Value& c : result->Find("content")->as_array()) {
      if (const json::Value* t = c.Find("text"); t && t->is_string()) out.text += t->as_string();
      if (const json::Value* d = c.Find("data"); d && d->is_string()) out.image = d->as_string();
    }
    return out;
  }
  // Parses a tool's text answer as JSON and returns the named member only when it is an integer.
  // Given {"page_id":3}, it returns 3. A missing key, a string "3" or unparseable text records a
  // failure and returns 0.
  int64_t IntField(const std::string& json_text, const char* key) {
    auto v = json::Parse(json_text);
    EXPECT_TRUE(v.has_value()) << json_text;
    const json::Value* f = v ? v->Find(key) : nullptr;
    EXPECT_TRUE(f && f->kind() == json::Value::Kind::kInt) << key << " in " << json_text;
    return f && f->kind() == json::Value::Kind::kInt ? f->as_int() : 0;
  }
  // Returns a copy of the member, or a default Value when it is absent. Chained calls on missing
  // keys therefore compare equal to json::Value(), which is how the tests assert that a field is
  // absent.
  static json::Value Member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.Find(key);
    return m != nullptr ? *m : json::Value();
  }
  // Yields "" both when the key is missing and when its value is not a string.
  static std::string Text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.Find(key);
    return m != nullptr && m->is_string() ? m->as_string() : "";
  }
  // Opens the store's database afresh on each call and returns column 0 of the first row. Tests
  // use it for COUNT(*) checks and also to read a single value such as an element's id or explored
  // flag. A query that yields no row records a failure.
  int64_t Count(const std::string& sql) {
    auto db = sqlite::Db::Open(dir_ + "/projects/demo/scoutrix.db");
    EXPECT_TRUE(db.has_value());
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return st->ColumnInt64(0);
  }

  std::string dir_;
  int id_ = 0;
  std::unique_ptr<pageserver::Server> pages_;
  std::shared_ptr<browser::Supervisor> supervisor_;
  std::shared_ptr<knowledge::Store> store_;
  std::unique_ptr<ServerDispatcher> dispatcher_;
};

// This walks the full loop: navigate, register the page, snapshot, click by reference, check the
// effect, record the action, then file a bug against that action.
TEST_F(RealWorkerTest, ExploresAPageAndFilesABug) {
  const std::string url = pages_->Url("/checkout");
  Reply nav = Call("chrome.navigate", R"({"url":")" + url + R"("})");
  ASSERT_FALSE(nav.is_error) << nav.text;

  Reply page = Call("scoutrix.register_page", R"({"url":")" + url + R"(","title":"Checkout"})");
  ASSERT_FALSE(page.is_error) << page.text;
  // page_id scopes the element count below to the page the agent registered.
  const int64_t page_id = IntField(page.text, "page_id");

  // The snapshot registers the page's interactive elements.
  Reply snap = Call("chrome.snapshot", "{}");
  ASSERT_FALSE(snap.is_error) << snap.text;
  // The snapshot is matched inside the answer's JSON text, where the button's quotes appear
  // escaped. That is why the raw regex contains \\" (a backslash, then a quote). A hit such as
  // [ref=e7] gives ref "e7".
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(snap.text, m, std::regex(R"(button \\"Save order\\" \[ref=(e\d+)\])")))
      << snap.text;
  const std::string ref = m[1];
  // Exactly one row means the snapshot stored the button once on the registered page.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM elements WHERE page_id = " + std::to_string(page_id) +
                  " AND label = 'Save order'"),
            1);

  // The reference from the snapshot is passed as the selector.
  Reply click = Call("chrome.click", R"({"selector":")" + ref + R"("})");
  ASSERT_FALSE(click.is_error) << click.text;
  Reply text =
      Call("chrome.evaluate", R"({"expression":"document.getElementById('out').textContent"})");
  EXPECT_NE(text.text.find("saved"), std::string::npos) << text.text;
  // A click through a reference marks its element explored.
  EXPECT_EQ(Count("SELECT explored FROM elements WHERE label = 'Save order'"), 1);

  // Count reads the element's id here, not a count.
  const int64_t element = Count("SELECT id FROM elements WHERE label = 'Save order'");
  Reply action = Call("scoutrix.record_action",
                      R"({"element_id":)" + std::to_string(element) +
                          R"(,"action_type":"click","expected_result":"order saved",)"
                          R"("actual_result":"text says saved"})");
  ASSERT_FALSE(action.is_error) << action.text;
  const int64_t action_id = IntField(action.text, "action_id");
  // click_x IS NOT NULL checks that the recorded action carries the click's coordinates, not just
  // the link to the element.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM actions WHERE id = " + std::to_string(action_id) +
                  " AND element_id = " + std::to_string(element) + " AND click_x IS NOT NULL"),
            1);

  Reply bug =
      Call("scoutrix.report_bug", R"({"action_id":)" + std::to_string(action_id) +
                                      R"(,"bug_type":"semantic","severity":"minor",)"
                                      R"("description":"Save order gives no confirmation"})");
  ASSERT_FALSE(bug.is_error) << bug.text;
  // The new bug must carry a fingerprint and must not be marked a duplicate of an earlier one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bugs WHERE action_id = " + std::to_string(action_id) +
                  " AND fingerprint IS NOT NULL AND duplicate_of IS NULL"),
            1);
}

// What an action caused reaches the agent in that action's answer: a post
// the session's guardrail refused and a confirm nobody armed for. The
// recorded action keeps it, a bug report after it is warned, and one that
// describes the refusal itself is not filed.
TEST_F(RealWorkerTest, RefusalsAndDismissedDialogsAreToldWithTheirAction) {
  // Synchronous requests: each refusal is decided before the click answers.
  pages_->Html("/editor", R"x(<!doctype html><title>Flow editor</title>
    <button id="deploy" onclick="
      const x = new XMLHttpRequest(); x.open('POST', '/flows/deploy', false);
      try { x.send('{}'); out.textContent = 'deployed'; }
      catch (e) { out.textContent = 'Deploy failed: no response from server'; }">Deploy</button>
    <button id="delete" onclick="if (confirm('Delete this tiddler?'))
      fetch('/tiddlers/t1', {method: 'DELETE'})">Delete this tiddler</button>
    <p id="out">idle</p>)x");
  ASSERT_TRUE(supervisor_->ConfigureGuardrail(Context::Background(), "enforce", {"/flows/**"}));
  const std::string url = pages_->Url("/editor");
  ASSERT_FALSE(Call("chrome.navigate", R"({"url":")" + url + R"("})").is_error);

  Reply click = Call("chrome.click", R"({"selector":"#deploy"})");
  ASSERT_FALSE(click.is_error) << click.text;
  auto v = json::Parse(click.text);
  ASSERT_TRUE(v.has_value()) << click.text;
  // The expected value is one refusal, with its method, full URL, the policy that refused it and
  // the matched pattern. The click answer and the later record_action answer must both equal it.
  const json::Value refused(json::Array{json::Object{{"method", "POST"},
                                                     {"url", pages_->Url("/flows/deploy")},
                                                     {"policy", "guardrail"},
                                                     {"pattern", "/flows/**"}}});
  EXPECT_EQ(Member(*v, "refused_requests"), refused) << click.text;
  const std::string notice = Text(*v, "notice");
  EXPECT_NE(notice.find("POST " + pages_->Url("/flows/deploy") +
                        " was refused by this session's policy (it matched the sensitive area "
                        "\"/flows/**\"), not a defect of the app"),
            std::string::npos)
      << notice;
  // Told once, beside the interaction's own record.
  EXPECT_EQ(Member(Member(*v, "observed_interaction"), "refused_requests"), json::Value());
  Reply shown = Call("chrome.evaluate", R"({"expression":"out.textContent"})");
  EXPECT_NE(shown.text.find("Deploy failed"), std::string::npos) << shown.text;

  // No element_id is given. The recorded action still carries the refusal and a notice, and its
  // stored console snapshot holds the browser-side block message.
  Reply action = Call("scoutrix.record_action", R"({"action_type":"click"})");
  ASSERT_FALSE(action.is_error) << action.text;
  auto recorded = json::Parse(action.text);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(Member(*recorded, "refused_requests"), refused) << action.text;
  EXPECT_NE(Text(*recorded, "notice"), "") << action.text;
  const std::string action_id = std::to_string(IntField(action.text, "action_id"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM actions WHERE id = " + action_id +
                  " AND console_snapshot LIKE '%Quorvalent blocked this request: POST%'"),
            1);

  // The last action was the evaluate, which caused nothing; click again.
  ASSERT_FALSE(Call("chrome.click", R"({"selector":"#deploy"})").is_error);
  // This description names the refused request itself. The answer reports bug_filed false, and the
  // bugs table stays empty.
  Reply about =
      Call("scoutrix.report_bug", R"({"action_id":)" + action_id +
                                      R"(,"bug_type":"no_response","severity":"major",)"
                                      R"("description":"POST /flows/deploy gets no answer"})");
  ASSERT_FALSE(about.is_error) << about.text;
  EXPECT_NE(about.text.find(R"("bug_filed":false)"), std::string::npos) << about.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bugs"), 0);
  // A description of the visible failure is filed and gets an id. Its answer warns what the last
  // action (the second click) caused.
  Reply filed = Call("scoutrix.report_bug", R"({"action_id":)" + action_id +
                                                R"(,"bug_type":"no_response","severity":"major",)"
                                                R"("description":"Deploy fails: no response"})");
  ASSERT_FALSE(filed.is_error) << filed.text;
  EXPECT_GT(IntField(filed.text, "bug_id"), 0);
  EXPECT_NE(filed.text.find("The last action on this page (chrome.click) had this happen: POST"),
            std::string::npos)
      << filed.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bugs"), 1);

  // The confirm is dismissed automatically, so the page's fetch of a DELETE never runs. The loop
  // at the end checks that.
  Reply del = Call("chrome.click", R"({"selector":"#delete"})");
  ASSERT_FALSE(del.is_error) << del.text;
  auto dv = json::Parse(del.text);
  ASSERT_TRUE(dv.has_value());
  EXPECT_EQ(Member(*dv, "dismissed_dialogs"),
            json::Value(json::Array{
                json::Object{{"type", "confirm"}, {"message", "Delete this tiddler?"}}}));
  EXPECT_NE(Text(*dv, "notice")
                .find("A confirm dialog \"Delete this tiddler?\" was dismissed automatically"),
            std::string::npos)
      << del.text;

  // Every recorded action is a step of the session.
  ASSERT_FALSE(Call("scoutrix.record_action", R"({"action_type":"click"})").is_error);
  // Two equals the record_action calls in this test: the one after the first click and the one
  // just above.
  Reply info = Call("scoutrix.get_session_info", "{}");
  EXPECT_EQ(IntField(info.text, "steps_taken"), 2) << info.text;

  // The server must never see the DELETE or the deploy POST. The guardrail stopped the POST in the
  // browser, and the dismissed confirm stopped the DELETE.
  for (const pageserver::Request& r : pages_->Requests()) {
    EXPECT_NE(r.method, "DELETE") << r.target;
    EXPECT_NE(r.path, "/flows/deploy") << r.method;
  }
}

// Signing in sets location.hash to flow/tab1 and swaps in the flow's controls. The test checks
// that coverage is kept under that route, as a page of its own.
TEST_F(RealWorkerTest, CoverageFollowsTheEditorWhenItSetsItsOwnFragment) {
  const std::string url = pages_->Url("/editor");
  ASSERT_FALSE(Call("chrome.navigate", R"({"url":")" + url + R"("})").is_error);
  Reply page = Call("scoutrix.register_page", R"({"url":")" + url + R"(","title":"Flows"})");
  ASSERT_FALSE(page.is_error) << page.text;
  const int64_t page_id = IntField(page.text, "page_id");

  // Builds the same escaped-quote pattern as the first test from a button's name. It returns the
  // captured ref, or "" after recording a failure when nothing matches.
  auto ref_of = [](const std::string& snapshot, const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(snapshot, m,
                                  std::regex("button \\\\\"" + name + "\\\\\" \\[ref=(e\\d+)\\]")))
        << name << " in " << snapshot;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  Reply signin_snap = Call("chrome.snapshot", "{}");
  ASSERT_FALSE(signin_snap.is_error) << signin_snap.text;
  // Even before any click, the snapshot reports which references have not been tried yet.
  ASSERT_NE(signin_snap.text.find("\"untried_refs\""), std::string::npos) << signin_snap.text;
  Reply signin =
      Call("chrome.click", R"({"selector":")" + ref_of(signin_snap.text, "Sign in") + R"("})");
  ASSERT_FALSE(signin.is_error) << signin.text;

  // The editor is now on its own route, which the snapshot follows.
  const std::string route = url + "#flow/tab1";
  Reply flow_snap = Call("chrome.snapshot", "{}");
  ASSERT_FALSE(flow_snap.is_error) << flow_snap.text;
  auto flow = json::Parse(flow_snap.text);
  ASSERT_TRUE(flow.has_value()) << flow_snap.text;
  ASSERT_NE(flow->Find("snapshot_page_url"), nullptr) << flow_snap.text;
  // The snapshot's page URL is the store's canonical form of url#flow/tab1, so the fragment
  // survives canonicalization as part of the page.
  EXPECT_EQ(flow->Find("snapshot_page_url")->as_string(), store_->CanonicalizeURL(route));
  // Two untried elements, Deploy and Add node, are new on the route. The Deploy ref must be among
  // them.
  EXPECT_EQ(flow->Find("untried_count")->as_int(), 2) << flow_snap.text;
  const std::string deploy = ref_of(flow_snap.text, "Deploy");
  EXPECT_NE(json::Encode(*flow->Find("untried_refs")).find('"' + deploy + '"'), std::string::npos)
      << flow_snap.text;

  Reply click = Call("chrome.click", R"({"selector":")" + deploy + R"("})");
  ASSERT_FALSE(click.is_error) << click.text;
  auto clicked = json::Parse(click.text);
  ASSERT_TRUE(clicked.has_value()) << click.text;
  const json::Value* observed = clicked->Find("observed_interaction");
  ASSERT_NE(observed, nullptr) << click.text;
  // A click through the route's ref is tied to the stored element, and the answer shows its
  // proxy_element_id.
  EXPECT_NE(observed->Find("proxy_element_id"), nullptr) << click.text;

  // The raw route URL is passed, and the lookup must still find the page.
  Reply info = Call("scoutrix.get_page_info", R"({"page_url":")" + route + R"("})");
  ASSERT_FALSE(info.is_error) << info.text;
  EXPECT_EQ(info.text.find("page_not_found"), std::string::npos) << info.text;
  // The route is a page of its own beside the one the agent registered,
  // holding the flow's controls, one of them explored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pages"), 2);
  // The Deploy row sits on the route's page, not the one registered at 295, and the click at 324
  // marked it explored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM elements e JOIN pages p ON e.page_id = p.id WHERE "
                  "p.url LIKE '%#flow/tab1' AND p.id != " +
                  std::to_string(page_id) + " AND e.explored = 1 AND e.label = 'Deploy'"),
            1);
}

// An app that signs in through a modal keeps its URL: once the submit took
// the password form away, the session counts as signed in.
TEST_F(RealWorkerTest, ModalSignInThatKeepsItsURLCountsAsSignedIn) {
  pages_->Html("/shop", R"html(<!doctype html><title>Shop</title>
    <button id="open" onclick="modal.hidden = false">Sign in</button>
    <p id="who">guest</p>
    <div id="modal" hidden>
      <input id="user" aria-label="User"><input id="pw" type="password" aria-label="Password">
      <button id="submit" onclick="
        const name = user.value;
        fetch('/api/login', {method: 'POST', body: name}).then(() => {
          modal.remove(); who.textContent = 'Welcome, ' + name; });">Submit</button>
    </div>)html");
  // The login endpoint answers with fixed JSON. The page's fetch only waits for it before removing
  // the modal.
  pages_->Json("/api/login", R"({"ok":true})");
  const std::string url = pages_->Url("/shop");
  ASSERT_FALSE(Call("chrome.navigate", R"({"url":")" + url + R"("})").is_error);
  // Reads session_outcome.auth_outcome from a snapshot answer, or "" when the answer is not JSON
  // or lacks the field.
  auto auth_of = [&](const Reply& snap) {
    auto v = json::Parse(snap.text);
    EXPECT_TRUE(v.has_value()) << snap.text;
    return v ? Text(Member(*v, "session_outcome"), "auth_outcome") : "";
  };
  ASSERT_FALSE(Call("chrome.click", R"({"selector":"#open"})").is_error);
  // With the password field visible after opening the modal, the session reports it is stuck at a
  // password form.
  EXPECT_EQ(auth_of(Call("chrome.snapshot", "{}")), "blocked_at_password_form");
  ASSERT_FALSE(Call("chrome.type", R"({"selector":"#user","text":"ada"})").is_error);
  ASSERT_FALSE(Call("chrome.type", R"({"selector":"#pw","text":"s3cret"})").is_error);
  ASSERT_FALSE(Call("chrome.click", R"({"selector":"#submit"})").is_error);
  // Waiting for the modal to detach lets the fetch and the modal's removal finish before the next
  // snapshot judges the sign-in.
  ASSERT_FALSE(Call("chrome.wait_for", R"({"selector":"#modal","state":"detached"})").is_error);
  EXPECT_EQ(auth_of(Call("chrome.snapshot", "{}")), "signed_in");
  Reply page = Call("chrome.evaluate", R"({"expression":"[location.href, who.textContent]"})");
  // The page still has its original URL and shows the typed name, so the sign-in happened without
  // a navigation.
  EXPECT_NE(page.text.find("[\"" + url + "\",\"Welcome, ada\"]"), std::string::npos) << page.text;
  EXPECT_EQ(pages_->RequestsFor("/api/login").size(), 1u);
}

// The app's own link into a sensitive area is a route of its own (pushState,
// then GETs of its data), which no browser policy stops: the click's answer
// says the page is off limits, as chrome.navigate to it is refused.
TEST_F(RealWorkerTest, ClientSideRouteIntoASensitiveAreaIsToldOffLimits) {
  pages_->Html("/app", R"html(<!doctype html><title>App</title>
    <a id="users" href="/admin/users" onclick="event.preventDefault();
      history.pushState({}, '', '/admin/users');
      fetch('/api/users').then(r => r.json()).then(list => {
        main.innerHTML = '<h1>Users</h1><ul id=list>' +
          list.map(u => '<li>' + u + '</li>').join('') + '</ul>'; });">Users</a>
    <main id="main"><h1>Home</h1></main>)html");
  pages_->Json("/api/users", R"(["ada","bob"])");
  auto compiled = guardrail::CompilePattern("/admin/**");
  ASSERT_TRUE(compiled.has_value());
  auto policy = std::make_shared<const guardrail::Policy>(
      guardrail::NewPolicy(guardrail::Mode::kEnforce, {*compiled}));
  ASSERT_TRUE(supervisor_->ConfigureGuardrail(Context::Background(), "enforce", {"/admin/**"}));
  // Assigning dispatcher_ replaces the server built in SetUp. id_ keeps counting across both.
  dispatcher_ = NewServerDispatcher(NewMCPServer(NewSupervisorBrowser(supervisor_), store_, nullptr,
                                                 "session-1", std::make_shared<fakes::FakeSink>(),
                                                 nullptr, policy, nullptr));
  const std::string admin = pages_->Url("/admin/users");
  Reply refused = Call("chrome.navigate", R"({"url":")" + admin + R"("})");
  // A direct navigation into the pattern is refused by the tool itself, as an error answer.
  EXPECT_TRUE(refused.is_error);
  EXPECT_NE(refused.text.find("off limits for this session"), std::string::npos) << refused.text;

  ASSERT_FALSE(Call("chrome.navigate", R"({"url":")" + pages_->Url("/app") + R"("})").is_error);
  Reply click = Call("chrome.click", R"({"selector":"#users"})");
  ASSERT_FALSE(click.is_error) << click.text;
  auto v = json::Parse(click.text);
  ASSERT_TRUE(v.has_value()) << click.text;
  // pushState changes the URL with no request, so the click succeeds and url_after is the admin
  // URL. The answer then adds an off_limits text naming it.
  EXPECT_EQ(Text(Member(*v, "observed_interaction"), "url_after"), admin) << click.text;
  const std::string off = Text(*v, "off_limits");
  EXPECT_NE(off.find(admin), std::string::npos) << click.text;
  EXPECT_NE(off.find("this page is off limits for this session; go back"), std::string::npos)
      << click.text;
  // The app did go there: its route and its data request are the app's own.
  Reply listed = Call("chrome.wait_for", R"({"selector":"#list"})");
  ASSERT_FALSE(listed.is_error) << listed.text;
  Reply page =
      Call("chrome.evaluate", R"({"expression":"location.pathname + ' ' + list.innerText"})");
  EXPECT_NE(page.text.find("/admin/users ada"), std::string::npos) << page.text;
  // Only the app's data fetch reached the server. /admin/users itself was never requested, because
  // pushState loads nothing.
  EXPECT_EQ(pages_->RequestsFor("/api/users").size(), 1u);
  EXPECT_TRUE(pages_->RequestsFor("/admin/users").empty());
}

// A capture by URL whose redirect leads to another host reached that host:
// with the scope in warn mode the answer says so, and the session's events
// count it like a page that went there.
TEST_F(RealWorkerTest, ScreenshotThatReachedAnotherHostIsTold) {
  auto other = pageserver::Server::Start("127.0.0.2");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  (*other)->Html("/landing", "<!doctype html><title>Elsewhere</title><p>elsewhere</p>");
  pages_->Redirect("/away", (*other)->Url("/landing"));
  const std::string target = pages_->Url("/checkout");
  // The scope is configured in warn mode both in the supervisor and in the server's host policy.
  // The sink is kept so its events can be inspected.
  ASSERT_TRUE(supervisor_->ConfigureNavScope(Context::Background(), "warn", target));
  auto sink = std::make_shared<fakes::FakeSink>();
  dispatcher_->Replace(NewMCPServer(NewSupervisorBrowser(supervisor_), store_, nullptr, "session-1",
                                    sink,
                                    std::make_shared<const navscope::HostPolicy>(
                                        navscope::NewHostPolicy(navscope::Mode::kWarn, target)),
                                    nullptr, nullptr));

  Reply shot = Call("chrome.take_screenshot", R"({"url":")" + pages_->Url("/away") + R"("})");
  ASSERT_FALSE(shot.is_error) << shot.text;
  const std::string landed = (*other)->Url("/landing");
  EXPECT_EQ((*other)->RequestsFor("/landing").size(), 1u);
  EXPECT_NE(shot.text.find("the page ended on " + landed + ", outside the session's target scope"),
            std::string::npos)
      << shot.text;
  // Warn mode records exactly one event for the off-host landing, with reason "host" and blocked
  // false. The capture itself still happens, so one Screenshot event is recorded.
  const std::vector<NavScopeEvent> scope = sink->Of<NavScopeEvent>();
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope[0].tool, "chrome.take_screenshot");
  EXPECT_EQ(scope[0].url, landed);
  EXPECT_EQ(scope[0].reason, "host");
  EXPECT_FALSE(scope[0].blocked);
  EXPECT_EQ(sink->Of<fakes::FakeSink::Screenshot>().size(), 1u);

  // A capture that stays on the target tells nothing more.
  sink->Clear();
  Reply home = Call("chrome.take_screenshot", R"({"url":")" + target + R"("})");
  ASSERT_FALSE(home.is_error) << home.text;
  EXPECT_EQ(home.text.find("ended on"), std::string::npos) << home.text;
  EXPECT_TRUE(sink->Of<NavScopeEvent>().empty());
}

// A full page longer than an answer's image comes shrunk to fit, keeping
// its shape, and the answer says by how much; one that fits comes at its
// own size with nothing said. Both the current page and a capture by URL.
TEST_F(RealWorkerTest, FullPageScreenshotOfALongPageIsScaledToFit) {
  // The doubled braces in the format string emit literal CSS braces. With zero margins, the page's
  // size is the div's width and height.
  auto page = [](int width, int height) {
    return fmt::format(
        "<!doctype html><style>html,body{{margin:0}}</style><div style=\"width:{}px;height:{}px;"
        "background:linear-gradient(#fff,#08f)\"></div>",
        width, height);
  };
  pages_->Html("/long", page(1280, 30000));
  pages_->Html("/wide", page(20000, 1000));
  pages_->Html("/fits", page(1280, 6000));
  struct Case {
    const char* path;
    bool by_url;
    double width, height;  // the page's, in CSS px
    const char* scale;     // what the answer says, "" for none
  };
  // The scale is 8000 over the longer side. For /long, 8000/30000 = 0.2667, which shows as 0.27,
  // giving about 341x8000. For /wide, 8000/20000 = 0.4, giving 8000x400. /fits at 1280x6000 is
  // under 8000 both ways, so it comes unscaled.
  const Case cases[] = {
      {"/long", false, 1280, 30000, "0.27"},
      {"/long", true, 1280, 30000, "0.27"},
      {"/wide", false, 20000, 1000, "0.4"},
      {"/fits", false, 1280, 6000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} by_url={}", c.path, c.by_url));
    const std::string url = pages_->Url(c.path);
    Reply shot;
    if (c.by_url) {
      shot = Call("chrome.take_screenshot", R"({"full_page":true,"url":")" + url + R"("})");
    } else {
      ASSERT_FALSE(Call("chrome.navigate", R"({"url":")" + url + R"("})").is_error);
      shot = Call("chrome.take_screenshot", R"({"full_page":true})");
    }
    ASSERT_FALSE(shot.is_error) << shot.text;
    // A PNG's IHDR width and height are big-endian 32-bit values at bytes 16 and 20, after the
    // 8-byte signature and the chunk's length and type. So 24 bytes are the least needed.
    Result<std::string> png = Base64Decode(shot.image);
    ASSERT_TRUE(png.has_value());
    ASSERT_GE(png->size(), 24u);
    auto be32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*png)[at + i]);
      return static_cast<double>(v);
    };
    const double w = be32(16), h = be32(20);
    // No side may exceed 8000. The aspect ratio must stay within 1% of the page's, so shrinking
    // keeps its shape.
    EXPECT_LE(std::max(w, h), 8000);
    EXPECT_NEAR(h / w, c.height / c.width, c.height / c.width * 0.01) << w << "x" << h;
    if (*c.scale != 0) {
      EXPECT_NE(shot.text.find(
                    fmt::format("scaled to {} of the page's size to fit 8000 px a side", c.scale)),
                std::string::npos)
          << shot.text;
      // At least 7990 on the longer side shows the image was shrunk just to the limit, not
      // further.
      EXPECT_GE(std::max(w, h), 7990);
    } else {
      EXPECT_EQ(shot.text.find("scaled"), std::string::npos) << shot.text;
      // An image that fits must match the page's CSS size exactly.
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    }
  }
}

// A screenshot by URL of a page that never answers ends, left to its
// defaults, with the worker's own word on it (the load's limit), well
// before the minute a client waits: the supervisor never has to give up on
// the worker, which keeps its browser.
TEST_F(RealWorkerTest, ScreenshotOfAPageThatNeverLoadsEndsWithTheWorkersOwnError) {
  // The response is held back for ten minutes, far longer than any limit in the call path, so the
  // worker's load limit ends the call.
  pages_->Slow("/never", "<!doctype html><p>too late</p>", std::chrono::minutes(10));
  Reply shot = Call("chrome.take_screenshot", R"({"url":")" + pages_->Url("/never") + R"("})");
  ASSERT_TRUE(shot.is_error) << shot.text;
  // rfind with position 0 equal to 0 is a prefix check: the error text must begin with the
  // worker's goto failure.
  EXPECT_EQ(shot.text.rfind("screenshot failed: veskarn: goto ", 0), 0u) << shot.text;
  EXPECT_NE(shot.text.find("20000ms"), std::string::npos) << shot.text;
  EXPECT_EQ(pages_->RequestsFor("/never").size(), 1u);
  // Zero losses means the supervisor did not have to give up on the worker during the hung load.
  EXPECT_EQ(supervisor_->Workers().losses, 0) << shot.text;

  // The same worker and browser capture the next page at once.
  const pid_t worker = supervisor_->WorkerPID();
  Reply next = Call("chrome.take_screenshot", R"({"url":")" + pages_->Url("/checkout") + R"("})");
  EXPECT_FALSE(next.is_error) << next.text;
  EXPECT_EQ(supervisor_->WorkerPID(), worker);
}

}  // namespace
}  // namespace qv::mcp
