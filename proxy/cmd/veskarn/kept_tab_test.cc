// The agent's tab as a user's browser keeps it, under the real supervisor:
// a navigation that goes nowhere (a refused port, a broken link, a
// cancelled or slow load, an answer with no content, a file) leaves the
// signed-in app where it was, and the answer says so truthfully; the
// navigation the agent asked for wins over the page's own.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "proxy/browser/protocol.h"
#include "proxy/browser/supervisor.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

using browser::Supervisor;

// An app that keeps its login in session storage, as common sign-in
// libraries do, and its state in memory.
constexpr char kApp[] = R"html(<!doctype html><title>App</title>
<input id="t"><script>window.mem = "alive";</script>)html";

// What the app holds: its login, the typed text, its in-memory state and
// its history.
constexpr char kAppView[] =
    "JSON.stringify([sessionStorage.getItem('tok'), document.querySelector('#t').value, "
    "window.mem, history.length, location.pathname])";

class KeptTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value());
    site_ = std::move(*s);
    site_->Html("/home", "<!doctype html><title>Home</title>");
    site_->Html("/app", kApp);
    Result<std::unique_ptr<Supervisor>> sup = StartSupervisor();
    ASSERT_TRUE(sup.has_value()) << sup.error().message();
    sup_ = std::move(*sup);
  }
  void TearDown() override {
    if (sup_) sup_->Close();
  }

  std::string Eval(const std::string& expr) {
    auto r = sup_->Evaluate(bg_, expr);
    EXPECT_TRUE(r.has_value()) << expr << ": " << r.error().message();
    if (!r) return "";
    return r->result.is_string() ? r->result.as_string() : json::Encode(r->result);
  }

  // Home, then the app signed in with text typed into it; what the app
  // holds then.
  std::string SignIn() {
    for (const char* path : {"/home", "/app"}) {
      auto nav = sup_->Navigate(bg_, site_->Url(path), "", 0);
      EXPECT_TRUE(nav.has_value()) << path << ": " << nav.error().message();
    }
    Eval("sessionStorage.setItem('tok', 'tok-123')");
    EXPECT_TRUE(sup_->Type(bg_, "#t", "draft", 0, false, 0).has_value());
    return Eval(kAppView);
  }

  std::string Dead() const {
    return "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort()) + "/gone";
  }

  const Context bg_ = Context::Background();
  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<Supervisor> sup_;
};

// Where a navigation that went nowhere leaves the tab.
enum class Shows {
  kApp,        // the app's own document, untouched
  kErrorPage,  // the browser's error page, with the app one step back
};

struct NowhereCase {
  const char* name;
  std::function<void(pageserver::Server&)> serve;
  // Runs the navigation; what its answer says (its error, or what a
  // success answered).
  std::function<std::string(Supervisor&, pageserver::Server&, const std::string& dead)> go;
  const char* want_in_answer;
  Shows shows;
};

void PrintTo(const NowhereCase& c, std::ostream* os) { *os << c.name; }

class NowhereTest : public KeptTabTest, public ::testing::WithParamInterface<NowhereCase> {};

TEST_P(NowhereTest, TabKeepsTheSignedInAppAndTheAnswerSaysWhere) {
  const NowhereCase& c = GetParam();
  if (c.serve) c.serve(*site_);
  const std::string before = SignIn();
  ASSERT_EQ(before, R"(["tok-123","draft","alive",3,"/app"])");
  const std::string err = c.go(*sup_, *site_, Dead());
  EXPECT_NE(err.find(c.want_in_answer), std::string::npos) << err;
  // Nothing the agent reads may claim the tab was closed or replaced.
  EXPECT_EQ(err.find("was closed"), std::string::npos) << err;
  EXPECT_EQ(err.find("opens a fresh one"), std::string::npos) << err;
  if (c.shows == Shows::kApp) {
    EXPECT_EQ(Eval(kAppView), before);
    // Back leaves the app for the page before it, as in a browser.
    auto back = sup_->GoBack(bg_, "");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->url, site_->Url("/home"));
  } else {
    // Back returns from the error page to the app, still signed in.
    auto back = sup_->GoBack(bg_, "");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->url, site_->Url("/app"));
    EXPECT_EQ(Eval("sessionStorage.getItem('tok')"), "tok-123");
  }
  // The app opened again in the tab finds its login.
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/app"), "", 0).has_value());
  EXPECT_EQ(Eval("sessionStorage.getItem('tok')"), "tok-123");
}

std::string ErrorOf(const Result<browser::NavigateResult>& r) {
  return r ? "" : r.error().message();
}

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// A page whose answer does not come while the test runs.
void ServeSlow(pageserver::Server& s) {
  s.Slow("/slow", "<!doctype html><title>Slow</title>", std::chrono::minutes(5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NowhereTest,
    ::testing::Values(
        NowhereCase{"RefusedPort", nullptr,
                    [](Supervisor& sup, pageserver::Server&, const std::string& dead) {
                      return ErrorOf(sup.Navigate(Bg(), dead, "", 0));
                    },
                    "ERR_CONNECTION_REFUSED", Shows::kErrorPage},
        NowhereCase{"BrokenLink",
                    [](pageserver::Server& s) {
                      s.Redirect("/broken", "http://127.0.0.1:" +
                                                std::to_string(pageserver::ClosedPort()) + "/x");
                    },
                    [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                      return ErrorOf(sup.Navigate(Bg(), s.Url("/broken"), "", 0));
                    },
                    "ERR_CONNECTION_REFUSED", Shows::kErrorPage},
        NowhereCase{"CancelledSlowNavigation", ServeSlow,
                    [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                      return NavigateCancelledOnArrival(sup, s, "/slow");
                    },
                    "context canceled", Shows::kApp},
        NowhereCase{"NavigationTimeout", ServeSlow,
                    [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                      return ErrorOf(sup.Navigate(Bg(), s.Url("/slow"), "", 2000));
                    },
                    "so it was stopped: the page stays at", Shows::kApp},
        NowhereCase{"NoContent", [](pageserver::Server& s) { s.Html("/empty", "", 204); },
                    [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                      return ErrorOf(sup.Navigate(Bg(), s.Url("/empty"), "", 0));
                    },
                    "answered 204 with no content, so nothing was loaded", Shows::kApp},
        NowhereCase{"Attachment",
                    [](pageserver::Server& s) {
                      s.Handle("/report.csv", [](const pageserver::Request&) {
                        pageserver::Reply r;
                        r.content_type = "text/csv";
                        r.body = "a,b\n1,2\n";
                        r.headers.emplace_back("Content-Disposition",
                                               "attachment; filename=\"report.csv\"");
                        return r;
                      });
                    },
                    [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                      auto nav = sup.Navigate(Bg(), s.Url("/report.csv"), "", 0);
                      if (!nav) return nav.error().message();
                      // Answered as a click on a link to the file is: the
                      // download, and the page where it stayed.
                      EXPECT_TRUE(nav->download.has_value());
                      if (nav->download) {
                        EXPECT_EQ(nav->download->name, "report.csv");
                      }
                      return nav->url + " " + nav->title;
                    },
                    "/app App", Shows::kApp}),
    [](const ::testing::TestParamInfo<NowhereCase>& info) { return info.param.name; });

// A page that moves itself every 100 ms: the navigation the agent asks for
// lands, every time.
TEST_F(KeptTabTest, AskedNavigationWinsOverThePagesOwn) {
  site_->Html("/restless", R"html(<!doctype html><title>Restless</title><script>
    let n = Number(new URLSearchParams(location.search).get("n") || 0);
    setInterval(() => { location.href = "/restless?n=" + (++n); }, 100);
  </script>)html");
  site_->Html("/target", "<!doctype html><title>Target</title>");
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    auto moves = [&] {
      size_t self = 0;
      for (const auto& r : site_->RequestsFor("/restless")) self += r.target != "/restless";
      return self;
    };
    ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/restless"), "", 0).has_value());
    // The page is busy moving itself.
    const size_t seen = moves();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return moves() > seen; }, 10s));
    auto nav = sup_->Navigate(bg_, site_->Url("/target"), "", 0);
    ASSERT_TRUE(nav.has_value()) << nav.error().message();
    EXPECT_EQ(nav->url, site_->Url("/target"));
    EXPECT_EQ(nav->title, "Target");
    EXPECT_EQ(Eval("location.pathname"), "/target");
  }
}

// ---- Tabs the app opens ------------------------------------------------------

// A sign-in button whose popup fetches a token, hands it to its opener and
// closes itself.
constexpr char kSSOApp[] = R"html(<!doctype html><title>App</title>
<button id="sso" onclick="window.popup = window.open('/sso', 'sso', 'popup')">SSO</button>
<script>
  addEventListener("message", (e) => {
    if (e.data && e.data.token) sessionStorage.setItem("tok", e.data.token);
  });
</script>)html";
constexpr char kSSOPopup[] = R"html(<!doctype html><title>Sign in</title><script>
  fetch("/token").then((r) => r.text()).then((t) => {
    window.opener.postMessage({token: t}, "*");
    window.close();
  });
</script>)html";

TEST_F(KeptTabTest, SignInPopupHandsItsTokenToTheApp) {
  site_->Html("/sso-app", kSSOApp);
  site_->Html("/sso", kSSOPopup);
  site_->Slow("/token", "tok-sso", 150ms);
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/sso-app"), "", 0).has_value());
  auto click = sup_->Click(bg_, "#sso", "", 0, 0);
  ASSERT_TRUE(click.has_value()) << click.error().message();
  ASSERT_TRUE(click->new_tab.has_value());
  EXPECT_FALSE(click->new_tab->blocked);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Eval("sessionStorage.getItem('tok')") == "tok-sso"; }, 10s));
  // The popup closed itself, as the app meant it to.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Eval("window.popup.closed") == "true"; }, 10s));
}

// A tab the app opened lives on under the session's policies: what it
// sends later is held to them as the app's own page is.
TEST_F(KeptTabTest, OpenTabStaysUnderThePolicies) {
  site_->Html("/opener", R"html(<!doctype html><title>Opener</title>
    <button id="b" onclick="window.tab = window.open('/late')">open</button>)html");
  site_->Html("/late", R"html(<!doctype html><title>Late</title><script>
    setTimeout(() => {
      fetch("/admin/delete", {method: "POST", body: "all"}).catch(() => {});
      fetch("/ping", {method: "POST", body: "late"});
    }, 1000);
  </script>)html");
  site_->Handle("/ping", [](const pageserver::Request&) { return pageserver::Reply{}; });
  site_->Handle("/admin/delete", [](const pageserver::Request&) { return pageserver::Reply{}; });
  ASSERT_TRUE(sup_->ConfigureGuardrail(bg_, "enforce", {"/admin/**"}).has_value());
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/opener"), "", 0).has_value());
  ASSERT_TRUE(sup_->Click(bg_, "#b", "", 0, 0).has_value());
  // The tab was still open a second later, and the refusal held there.
  EXPECT_TRUE(site_->WaitForRequest("/ping", 20s));
  EXPECT_TRUE(site_->RequestsFor("/admin/delete").empty());
  EXPECT_EQ(Eval("window.tab.closed"), "false");
}

// Tabs that come a moment after the click, and one that is gone at once.
struct LateTabCase {
  const char* name;
  const char* onclick;
  const char* want_url_end;  // how the answered tab's address ends
};

void PrintTo(const LateTabCase& c, std::ostream* os) { *os << c.name; }

class LateTabTest : public KeptTabTest, public ::testing::WithParamInterface<LateTabCase> {};

TEST_P(LateTabTest, ClickAnswersTheTabItsActionOpened) {
  const LateTabCase& c = GetParam();
  site_->Html("/tabs", std::string(R"html(<!doctype html><title>Tabs</title>
    <button id="b" onclick=")html") +
                           c.onclick + R"html(">open</button>)html");
  site_->Html("/tab", "<!doctype html><title>Tab</title>");
  site_->Slow("/data", "{}", 100ms);
  // The scope holds the site itself: nothing here is refused.
  ASSERT_TRUE(sup_->ConfigureNavScope(bg_, "enforce", site_->Url("/")).has_value());
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/tabs"), "", 0).has_value());
  auto click = sup_->Click(bg_, "#b", "", 0, 0);
  ASSERT_TRUE(click.has_value()) << click.error().message();
  ASSERT_TRUE(click->new_tab.has_value()) << "no tab in the click's answer";
  EXPECT_FALSE(click->new_tab->blocked);
  EXPECT_TRUE(click->new_tab->url.ends_with(c.want_url_end)) << click->new_tab->url;
  auto console = sup_->ConsoleMessages(bg_, false);
  ASSERT_TRUE(console.has_value());
  for (const auto& m : console->messages) {
    EXPECT_EQ(m.text.find("(blocked by"), std::string::npos) << m.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateTabTest,
    ::testing::Values(LateTabCase{"Timer", "setTimeout(() => window.open('/tab'), 50)", "/tab"},
                      LateTabCase{"AfterFetch", "fetch('/data').then(() => window.open('/tab'))",
                                  "/tab"},
                      LateTabCase{"OpenedAndClosedAtOnce", "window.open('/tab').close()", ""}),
    [](const ::testing::TestParamInfo<LateTabCase>& info) { return info.param.name; });

// Past the bound on open tabs the oldest goes, and the answer of the click
// that opened one too many says which.
TEST_F(KeptTabTest, OldestTabClosesPastTheBoundAndTheAnswerSaysSo) {
  site_->Html("/many", R"html(<!doctype html><title>Many</title>
    <button id="b" onclick="window.tabs.push(window.open('/tab?n=' + window.tabs.length))">
    open</button><script>window.tabs = [];</script>)html");
  site_->Html("/tab", "<!doctype html><title>Tab</title>");
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/many"), "", 0).has_value());
  for (size_t n = 0; n < browser::kMaxOpenTabs; ++n) {
    auto click = sup_->Click(bg_, "#b", "", 0, 0);
    ASSERT_TRUE(click.has_value()) << click.error().message();
    EXPECT_EQ(click->effects.closed_tabs, std::vector<std::string>{}) << n;
  }
  auto one_more = sup_->Click(bg_, "#b", "", 0, 0);
  ASSERT_TRUE(one_more.has_value()) << one_more.error().message();
  EXPECT_EQ(one_more->effects.closed_tabs, std::vector<std::string>{site_->Url("/tab?n=0")});
  // The app sees its first tab closed and every later one open.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return Eval("JSON.stringify(window.tabs.map((t) => t.closed))") ==
               "[true,false,false,false,false,false,false,false,false]";
      },
      10s))
      << Eval("JSON.stringify(window.tabs.map((t) => t.closed))");
}

TEST_F(KeptTabTest, EveryDownloadLinkClickAnswersItsDownload) {
  site_->Html("/files", R"html(<!doctype html><title>Files</title>
    <a id="d" href="/file.csv" download="f.csv">get</a>)html");
  site_->Handle("/file.csv", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.content_type = "text/csv";
    r.body = "a,b\n";
    return r;
  });
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/files"), "", 0).has_value());
  int told = 0;
  for (int n = 0; n < 10; ++n) {
    auto click = sup_->Click(bg_, "#d", "", 0, 0);
    ASSERT_TRUE(click.has_value()) << click.error().message();
    if (click->download && click->download->name == "f.csv") ++told;
  }
  EXPECT_EQ(told, 10);
}

}  // namespace
}  // namespace qv::veskarn::testing
