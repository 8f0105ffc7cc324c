// The real veskarn under the real supervisor, as an agent uses it for hours:
// a signed-in page (a session cookie set by the server) must outlive the
// ordinary failures around it, and where it really is lost the answer must
// say so. Also what the answers report against what the browser did.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "proxy/browser/supervisor.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

using browser::Supervisor;

class PersistentPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value());
    site_ = std::move(*s);
    site_->Handle("/login", [](const pageserver::Request&) {
      pageserver::Reply r;
      r.body = "<!doctype html><title>Signed in</title><p>welcome</p>";
      r.headers.emplace_back("Set-Cookie", "sid=s3cret; Path=/");
      return r;
    });
    site_->Html("/app", R"html(<!doctype html><title>App</title>
      <button id="go" onclick="document.title='clicked'">Go</button>)html");
    site_->Html("/second", "<!doctype html><title>Second</title><p>two</p>");
    char tmpl[] = "/tmp/qv-persistent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    Result<std::unique_ptr<Supervisor>> sup = StartSupervisor();
    ASSERT_TRUE(sup.has_value()) << sup.error().message();
    sup_ = std::move(*sup);
  }

  void TearDown() override {
    if (sup_) sup_->Close();
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  // Signs in and opens the app page; the worker that serves the session.
  pid_t SignIn() {
    for (const char* path : {"/login", "/app"}) {
      auto nav = sup_->Navigate(bg_, site_->Url(path), "", 0);
      EXPECT_TRUE(nav.has_value()) << path << ": " << nav.error().message();
    }
    EXPECT_EQ(Eval("document.cookie"), json::Value("sid=s3cret"));
    return sup_->WorkerPID();
  }

  json::Value Eval(const std::string& expr) {
    auto r = sup_->Evaluate(bg_, expr);
    EXPECT_TRUE(r.has_value()) << expr << ": " << r.error().message();
    return r ? r->result : json::Value();
  }

  std::string Dead() const {
    return "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort()) + "/";
  }

  const Context bg_ = Context::Background();
  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<Supervisor> sup_;
  std::string tmp_;
};

// What a failure may leave of the signed-in session.
enum class Left {
  kPage,         // the page itself, with its document and its cookie
  kLogin,        // a fresh page in the same browser session: the cookie survives
  kLoginOrPage,  // either of the two, as the browser decides
  kNothing,      // the session is gone, and the next answer says so
  kSignedOut,    // the session is gone, the failure's own answer said so, and the
                 // browser serves the next navigation without the cookie
};

// One ordinary failure: what it does to the signed-in page, what its answer
// must contain, and what of the session is left.
struct LossCase {
  const char* name;
  std::function<void(pageserver::Server&)> serve;
  // Runs the failure; the error text of its answer ("" for none).
  std::function<std::string(Supervisor&, pageserver::Server&, const std::string& dead)> act;
  const char* want_in_error;
  Left left;
  // The worker runs with a TMPDIR of 60 characters.
  bool long_tmpdir = false;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

class PageLossTest : public PersistentPageTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  // Whether the server saw the session cookie on the next page's request.
  bool CookieReachesServer() {
    site_->Html("/check", "<!doctype html><title>Check</title>");
    auto nav = sup_->Navigate(bg_, site_->Url("/check"), "", 0);
    EXPECT_TRUE(nav.has_value()) << nav.error().message();
    std::vector<pageserver::Request> seen = site_->RequestsFor("/check");
    if (seen.empty()) return false;
    auto cookie = seen.back().headers.find("cookie");
    return cookie != seen.back().headers.end() &&
           cookie->second.find("sid=s3cret") != std::string::npos;
  }
};

TEST_P(PageLossTest, SignedInPageSurvivesOrTheAnswerSaysItIsGone) {
  const LossCase& c = GetParam();
  if (c.serve) c.serve(*site_);
  std::string long_tmp;
  if (c.long_tmpdir) {
    long_tmp = tmp_ + "/";
    long_tmp.append(60 - long_tmp.size(), 'd');
    ASSERT_EQ(long_tmp.size(), 60u);
    std::filesystem::create_directories(long_tmp);
    ::setenv("TMPDIR", long_tmp.c_str(), 1);
  }
  const pid_t worker = SignIn();
  if (c.long_tmpdir) ::unsetenv("TMPDIR");
  const std::string err = c.act(*sup_, *site_, Dead());
  EXPECT_NE(err.find(c.want_in_error), std::string::npos) << err;
  switch (c.left) {
    case Left::kPage:
      EXPECT_EQ(sup_->WorkerPID(), worker);
      EXPECT_EQ(Eval("document.cookie"), json::Value("sid=s3cret"));
      EXPECT_TRUE(sup_->Click(bg_, "body", "", 0, 0).has_value());
      EXPECT_TRUE(CookieReachesServer());
      break;
    case Left::kLogin: {
      // The very next answer says the page went and that the login stayed.
      auto next = sup_->Evaluate(bg_, "document.cookie");
      ASSERT_FALSE(next.has_value());
      EXPECT_NE(next.error().message().find("no current page — "), std::string::npos)
          << next.error().message();
      EXPECT_NE(next.error().message().find("is kept"), std::string::npos)
          << next.error().message();
      EXPECT_EQ(sup_->WorkerPID(), worker);
      EXPECT_TRUE(CookieReachesServer());
      break;
    }
    case Left::kLoginOrPage:
      EXPECT_EQ(sup_->WorkerPID(), worker);
      EXPECT_TRUE(CookieReachesServer());
      break;
    case Left::kSignedOut:
      EXPECT_FALSE(CookieReachesServer());
      break;
    case Left::kNothing: {
      auto gone = sup_->Evaluate(bg_, "document.cookie");
      ASSERT_FALSE(gone.has_value());
      EXPECT_NE(gone.error().message().find("no current page"), std::string::npos);
      EXPECT_NE(gone.error().message().find("logins in it are gone"), std::string::npos)
          << gone.error().message();
      EXPECT_FALSE(CookieReachesServer());
      break;
    }
  }
}

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Kills the worker's Chromium and waits until its processes are gone.
void KillBrowser(Supervisor& sup) {
  const std::vector<pid_t> chromium = WithCommand(Descendants(sup.WorkerPID()), "chrom");
  for (pid_t p : chromium) ::kill(p, SIGKILL);
  EXPECT_EQ(WaitGone(chromium, 10s), std::vector<pid_t>{});
}

// Whether every thread of `pid` has ended. A killed process's main thread
// shows as ended while the others still tear down its memory (a sanitized
// build's is large), and until the last one has, its pipes stay open.
bool ThreadsGone(pid_t pid) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (!ProcessGone(static_cast<pid_t>(std::stol(task.path().filename().string())))) {
      return false;
    }
  }
  return true;
}

// Kills the worker itself; the supervisor finds it dead when it next writes
// to it.
void KillWorker(Supervisor& sup) {
  const pid_t worker = sup.WorkerPID();
  ::kill(worker, SIGKILL);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadsGone(worker); }, 10s));
}

// The first network read that says the session went, and a check that the
// one after it no longer does; what it said, "" when none did in time. The
// worker hears of a browser's end from the driver, soon after its processes
// go, so reads before that may still say nothing.
std::string NetworkReadTellingTheLoss(Supervisor& sup) {
  std::optional<browser::NetworkRequestsResult> told;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto read = sup.NetworkRequests(Bg(), 0);
        if (read && !read->session_lost.empty()) told = *read;
        return told.has_value();
      },
      10s));
  if (!told) return "";
  // What the page requested before the loss is still listed.
  bool app = false;
  for (const browser::NetworkRequest& r : told->requests) app |= r.url.ends_with("/app");
  EXPECT_TRUE(app);
  auto next = sup.NetworkRequests(Bg(), 0);
  EXPECT_TRUE(next.has_value());
  if (next) {
    EXPECT_EQ(next->session_lost, "");
  }
  return told->session_lost;
}

// The first dialog arming that is refused because the session went, and a
// check that the one after it is armed; the refusal, "" when none came.
std::string DialogArmingTellingTheLoss(Supervisor& sup) {
  std::string told;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        Status st = sup.Dialog(Bg(), "accept", "");
        if (!st) told = st.error().message();
        return !st;
      },
      10s));
  EXPECT_TRUE(sup.Dialog(Bg(), "accept", ""));
  return told;
}

// The first capture by URL that says the session went, in its answer or in
// its error, and a check that the one after it no longer does; what it
// said, "" when none did in time.
std::string CaptureTellingTheLoss(Supervisor& sup, pageserver::Server& s) {
  s.Html("/shot", "<!doctype html><title>Shot</title><p>shot</p>");
  std::string told;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto shot = sup.CaptureURL(Bg(), s.Url("/shot"), false);
        told = shot ? shot->session_lost : shot.error().message();
        return told.find("logins in it are gone") != std::string::npos;
      },
      10s));
  auto next = sup.CaptureURL(Bg(), s.Url("/shot"), false);
  EXPECT_TRUE(next.has_value()) << next.error().message();
  if (next) {
    EXPECT_EQ(next->session_lost, "");
    EXPECT_FALSE(next->png.empty());
  }
  return told;
}

// A route that takes the request and never answers while the test runs.
void ServeSilent(pageserver::Server& s) {
  s.Handle("/silent", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.delay = std::chrono::minutes(10);
    return r;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageLossTest,
    ::testing::Values(
        LossCase{"DismissedBeforeUnload",
                 [](pageserver::Server& s) {
                   s.Html("/guarded", R"html(<!doctype html><title>Guarded</title>
                     <script>addEventListener('beforeunload', e => { e.preventDefault();
                       e.returnValue = 'unsaved'; })</script><button id="b">edit</button>)html");
                 },
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   EXPECT_TRUE(sup.Navigate(Bg(), s.Url("/guarded"), "", 0).has_value());
                   // A user gesture, so that the page may ask before it unloads.
                   EXPECT_TRUE(sup.Click(Bg(), "#b", "", 0, 0).has_value());
                   EXPECT_TRUE(sup.Dialog(Bg(), "dismiss", ""));
                   std::string err = ErrorOf(sup.Navigate(Bg(), s.Url("/second"), "", 0));
                   auto at = sup.Evaluate(Bg(), "location.pathname");
                   EXPECT_TRUE(at && at->result == json::Value("/guarded"));
                   return err;
                 },
                 "because its beforeunload dialog was dismissed", Left::kPage},
        LossCase{"ClickWithTheLongestWait", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   return ErrorOf(sup.Click(Bg(), "#missing", "", 0, 30000));
                 },
                 "matched 0 elements: ", Left::kPage},
        LossCase{"CancelledWait", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   auto [ctx, cancel] = Context::WithCancel(Context::Background());
                   std::jthread canceller([cancel] {
                     std::this_thread::sleep_for(500ms);
                     cancel();
                   });
                   // A wait of its own far longer than the test: the next
                   // call is answered only because the cancellation ended it.
                   return ErrorOf(sup.WaitFor(ctx, "#never", "", 30000));
                 },
                 "veskarn timeout: context canceled", Left::kPage},
        LossCase{"FailedThrowAwayCapture", nullptr,
                 [](Supervisor& sup, pageserver::Server& s, const std::string& dead) {
                   std::string err = ErrorOf(sup.TakeScreenshot(Bg(), dead, false));
                   EXPECT_TRUE(sup.TakeScreenshot(Bg(), s.Url("/second"), false).has_value());
                   return err;
                 },
                 "goto ", Left::kPage},
        LossCase{"LoadThatNeverCompletes",
                 [](pageserver::Server& s) {
                   s.Html("/stuck", "<!doctype html><title>Stuck</title><img src='/never.png'>");
                   s.Handle("/never.png", [](const pageserver::Request&) {
                     pageserver::Reply r;
                     r.delay = std::chrono::seconds(120);
                     return r;
                   });
                 },
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   std::string err = ErrorOf(sup.Navigate(Bg(), s.Url("/stuck"), "load", 3000));
                   auto at = sup.Evaluate(Bg(), "location.pathname");
                   EXPECT_TRUE(at && at->result == json::Value("/stuck"));
                   return err;
                 },
                 "the page stays open at http://", Left::kPage},
        // The page's script holds its main thread past the navigation's
        // default wait, so nothing can ask the page whether it committed.
        LossCase{"BusyAfterCommit",
                 [](pageserver::Server& s) {
                   s.Html("/busy", R"html(<!doctype html><title>Busy</title><script>
                     const until = Date.now() + 27000; while (Date.now() < until) {}
                   </script><p>done</p>)html");
                 },
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   return ErrorOf(sup.Navigate(Bg(), s.Url("/busy"), "", 0));
                 },
                 "The navigation committed, so the page stays open at http://", Left::kPage},
        LossCase{"CancelledNavigationToASilentServer", ServeSilent,
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   return NavigateCancelledOnArrival(sup, s, "/silent");
                 },
                 "veskarn timeout: context canceled", Left::kPage},
        LossCase{"NavigationThatNeverCommits", ServeSilent,
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   return ErrorOf(sup.Navigate(Bg(), s.Url("/silent"), "", 3000));
                 },
                 "so it was stopped: the page stays at http://", Left::kPage},
        LossCase{"LeavingADialogLoop",
                 [](pageserver::Server& s) {
                   s.Html("/nagging", R"html(<!doctype html><title>Nagging</title><script>
                     function nag() { alert('again'); setTimeout(nag, 0); } nag();
                   </script>)html");
                 },
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   (void)sup.Navigate(Bg(), s.Url("/nagging"), "", 5000);
                   return ErrorOf(sup.Navigate(Bg(), s.Url("/second"), "", 5000));
                 },
                 "", Left::kLoginOrPage},
        LossCase{"OversizedArgument", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   return ErrorOf(sup.Type(Bg(), "#go", std::string(21 << 20, 'x'), 0, false, 0));
                 },
                 "more than the 20971520 bytes (20 MiB) the worker takes in one request",
                 Left::kPage},
        LossCase{"LongTemporaryFolder", nullptr,
                 [](Supervisor&, pageserver::Server&, const std::string&) { return std::string(); },
                 "", Left::kPage, /*long_tmpdir=*/true},
        LossCase{"FailedCommit", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string& dead) {
                   return ErrorOf(sup.Navigate(Bg(), dead, "", 0));
                 },
                 "the app's state, history and login stay", Left::kLoginOrPage},
        LossCase{"BrowserKilled", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   for (pid_t p : WithCommand(Descendants(sup.WorkerPID()), "chrom")) {
                     ::kill(p, SIGKILL);
                   }
                   return std::string();
                 },
                 "", Left::kNothing},
        // The next call is a navigation, whose answer has no place for the
        // loss: it is refused, once, saying why.
        LossCase{"BrowserKilledThenNavigate", nullptr,
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   KillBrowser(sup);
                   return ErrorOf(sup.Navigate(Bg(), s.Url("/second"), "", 0));
                 },
                 // Refused once the worker has heard of the browser's end;
                 // a navigation that overtakes the news fails on the closed
                 // page instead. Both say that the logins are gone.
                 "the browser session was reset and logins in it are gone", Left::kSignedOut},
        // A read of the console needs no page and succeeds: the loss
        // stands among its entries.
        LossCase{"BrowserKilledThenConsoleRead", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   KillBrowser(sup);
                   std::string texts;
                   // The worker hears of the end from the driver, soon after
                   // the processes go.
                   EXPECT_TRUE(testsupport::WaitUntil(
                       [&] {
                         auto read = sup.ConsoleMessages(Bg(), false);
                         if (!read) return false;
                         texts.clear();
                         for (const auto& m : read->messages) {
                           texts += m.level + " " + m.text + "\n";
                         }
                         return texts.find("quorvalent-session") != std::string::npos;
                       },
                       10s));
                   return texts;
                 },
                 "quorvalent-session Quorvalent: Chromium closed or crashed: the browser "
                 "session was reset and logins in it are gone",
                 Left::kNothing},
        // Reads of the network need no page either: the first answer after
        // the loss carries it beside the records, the next one does not.
        LossCase{"BrowserKilledThenNetworkRead", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   KillBrowser(sup);
                   return NetworkReadTellingTheLoss(sup);
                 },
                 "Quorvalent: Chromium closed or crashed: the browser session was reset and "
                 "logins in it are gone; the next chrome.navigate opens a fresh browser",
                 Left::kNothing},
        // Arming a dialog has no page to wait on and no place in its answer
        // for the loss: it is refused once, saying why.
        LossCase{"BrowserKilledThenArmDialog", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   KillBrowser(sup);
                   return DialogArmingTellingTheLoss(sup);
                 },
                 "dialog: not armed: Chromium closed or crashed: the browser session was reset "
                 "and logins in it are gone",
                 Left::kNothing},
        // A capture by URL starts a fresh browser for its page; its answer
        // says the session went before it.
        LossCase{"BrowserKilledThenURLScreenshot", nullptr,
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   KillBrowser(sup);
                   return CaptureTellingTheLoss(sup, s);
                 },
                 "the browser session was reset and logins in it are gone", Left::kNothing},
        LossCase{"WorkerKilledThenNavigate", nullptr,
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   KillWorker(sup);
                   return ErrorOf(sup.Navigate(Bg(), s.Url("/second"), "", 0));
                 },
                 // Found dead by the write, it is refused as above.
                 "the browser session was reset and logins in it are gone", Left::kSignedOut},
        // The fresh worker's console knows nothing of the loss; the
        // supervisor's notice leads the entries.
        LossCase{"WorkerKilledThenConsoleRead", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   KillWorker(sup);
                   auto read = sup.ConsoleMessages(Bg(), false);
                   EXPECT_TRUE(read.has_value());
                   std::string texts;
                   if (read) {
                     for (const auto& m : read->messages) texts += m.level + " " + m.text + "\n";
                   }
                   auto again = sup.ConsoleMessages(Bg(), false);
                   EXPECT_TRUE(again.has_value());
                   if (again) {
                     for (const auto& m : again->messages) EXPECT_NE(m.level, "quorvalent-session");
                   }
                   return texts;
                 },
                 "quorvalent-session Quorvalent: the worker had ended (it had exited: ",
                 Left::kSignedOut},
        LossCase{"WorkerKilledThenNetworkRead", nullptr,
                 [](Supervisor& sup, pageserver::Server&, const std::string&) {
                   KillWorker(sup);
                   auto read = sup.NetworkRequests(Bg(), 0);
                   EXPECT_TRUE(read.has_value());
                   auto again = sup.NetworkRequests(Bg(), 0);
                   EXPECT_TRUE(again && again->session_lost.empty());
                   return read ? read->session_lost : std::string();
                 },
                 "and was restarted: the browser session was reset and logins in it are gone",
                 Left::kSignedOut},
        LossCase{"WorkerKilledThenURLScreenshot", nullptr,
                 [](Supervisor& sup, pageserver::Server& s, const std::string&) {
                   KillWorker(sup);
                   return CaptureTellingTheLoss(sup, s);
                 },
                 "the worker had ended (it had exited: ", Left::kSignedOut},
        LossCase{
            "WorkerKilledThenArmDialog", nullptr,
            [](Supervisor& sup, pageserver::Server&, const std::string&) {
              KillWorker(sup);
              Status first = sup.Dialog(Bg(), "accept", "");
              EXPECT_TRUE(sup.Dialog(Bg(), "accept", ""));
              return first ? std::string() : first.error().message();
            },
            "veskarn: dialog: not armed: the worker had ended (it had exited: ", Left::kSignedOut}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

TEST_F(PersistentPageTest, GoBackAnswersWhereThePageIs) {
  site_->Html("/spa", "<!doctype html><title>SPA</title><p id=v>spa</p>");
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* want_path;
  };
  const Case cases[] = {
      {"pushState",
       [&] {
         ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/spa"), "", 0).has_value());
         Eval("history.pushState({}, '', '/spa/a'); history.pushState({}, '', '/spa/b'); 1");
       },
       "/spa/a"},
      {"hash",
       [&] {
         ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/second"), "", 0).has_value());
         Eval("location.hash = '#x'; 1");
       },
       "/second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string before = Eval("location.href").as_string();
    auto back = sup_->GoBack(bg_, "");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    const json::Value now = Eval("location.href");
    EXPECT_EQ(json::Value(back->url), now);
    EXPECT_EQ(back->url_before, before);
    EXPECT_TRUE(back->navigated);
    EXPECT_EQ(Eval("location.pathname"), json::Value(c.want_path));
  }
  // Back from the first entry of a fresh page.
  sup_->Close();
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/second"), "", 0).has_value());
  auto back = sup_->GoBack(bg_, "");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(json::Value(back->url), Eval("location.href"));
  EXPECT_EQ(back->navigated, back->url != back->url_before);
}

TEST_F(PersistentPageTest, AnsweredRequestsAreNotReportedFailed) {
  site_->Html("/nope-once", "gone", 404);
  // Headers and the start of a body; the rest never comes, and the page
  // never reads it.
  site_->Handle("/unread", [](const pageserver::Request&) {
    pageserver::Reply r;
    r.content_type = "application/json";
    r.body = "[1,";
    r.headers.emplace_back("Content-Length", "100000");
    return r;
  });
  // The title says when both have their answers (headers in), which is what
  // the leaving below must come after: a request cut off before its answer
  // is rightly reported failed.
  site_->Html("/fetcher", R"html(<!doctype html><title>Fetcher</title><script>
    Promise.all([fetch('/nope-once'), fetch('/unread')])
      .then(() => { document.title = 'answered'; });
  </script>)html");
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/fetcher"), "", 0).has_value());
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Eval("document.title") == json::Value("answered"); }, 10s, 50ms));
  // Leaving the page cuts both bodies off.
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/second"), "", 0).has_value());
  // A request of the new page's: the events of the old one are in before it.
  Eval("fetch('/settled').catch(() => {}), 1");
  auto settled = [&] {
    auto n = sup_->NetworkRequests(bg_, 0);
    if (!n) return false;
    for (const browser::NetworkRequest& r : n->requests) {
      if (r.url.ends_with("/settled")) return true;
    }
    return false;
  };
  // The worker's buffer is read by asking it; the sentinel's entry in it
  // is what is waited for.
  ASSERT_TRUE(testsupport::WaitUntil(settled, 10s, 50ms));
  auto net = sup_->NetworkRequests(bg_, 0);
  ASSERT_TRUE(net.has_value());
  int seen = 0;
  for (const browser::NetworkRequest& r : net->requests) {
    if (r.url.ends_with("/nope-once") || r.url.ends_with("/unread")) {
      ++seen;
      EXPECT_NE(r.status, 0) << r.url;
      EXPECT_EQ(r.failure_reason, "") << r.url;
    }
  }
  EXPECT_EQ(seen, 2);
  auto console = sup_->ConsoleMessages(bg_, false);
  ASSERT_TRUE(console.has_value());
  for (const browser::ConsoleMessage& m : console->messages) {
    EXPECT_EQ(m.text.find("FAILED"), std::string::npos) << m.text;
  }
}

TEST_F(PersistentPageTest, AmbiguitySaysHowManyMatchedAndHowManyAreListed) {
  site_->Html("/many", R"html(<!doctype html><title>Many</title><body><script>
    for (let i = 0; i < 2000; i++) { const b = document.createElement('button');
      b.className = 'b'; b.textContent = 'B' + i; document.body.appendChild(b); }
  </script>)html");
  ASSERT_TRUE(sup_->Navigate(bg_, site_->Url("/many"), "", 0).has_value());
  auto r = sup_->Click(bg_, ".b", "", 0, 0);
  ASSERT_FALSE(r.has_value());
  const std::string& err = r.error().message();
  EXPECT_NE(err.find("ambiguous_selector: \".b\" matched 2000 elements ("), std::string::npos)
      << err;
  EXPECT_NE(err.find(" of them listed here)"), std::string::npos) << err;
}

TEST_F(PersistentPageTest, TimedOutSnapshotDoesNotBreakTheNextCall) {
  site_->Html("/huge", R"html(<!doctype html><title>Huge</title><body><script>
    const f = document.createDocumentFragment();
    for (let i = 0; i < 80000; i++) { const b = document.createElement('button');
      b.textContent = 'Button number ' + i; f.appendChild(b); }
    document.body.appendChild(f);
  </script>)html");
  SignIn();
  const pid_t worker = sup_->WorkerPID();
  auto start = std::chrono::steady_clock::now();
  auto huge = sup_->Navigate(bg_, site_->Url("/huge"), "", 90000);
  ASSERT_TRUE(huge.has_value()) << huge.error().message();
  GTEST_LOG_(INFO) << "loaded in " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
  start = std::chrono::steady_clock::now();
  auto snap = sup_->Snapshot(bg_, false);
  GTEST_LOG_(INFO) << "snapshot in " << (std::chrono::steady_clock::now() - start) / 1ms
                   << " ms: " << (snap ? "done" : snap.error().message());
  auto next = sup_->Navigate(bg_, site_->Url("/app"), "", 0);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->title, "App");
  EXPECT_EQ(Eval("document.cookie"), json::Value("sid=s3cret"));
  EXPECT_EQ(sup_->WorkerPID(), worker);
}

TEST_F(PersistentPageTest, CloseRemovesTheBrowserProfile) {
  const std::string old_tmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  const pid_t worker = SignIn();
  if (old_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", old_tmp.c_str(), 1);
  }
  const std::string profile = tmp_ + "/quorvalent-veskarn-" + std::to_string(worker) + "-0";
  ASSERT_TRUE(std::filesystem::exists(profile)) << profile;
  const std::vector<pid_t> procs = Descendants(worker);
  sup_->Close();
  EXPECT_EQ(WaitGone(procs, 15s), std::vector<pid_t>{});
  EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
}

}  // namespace
}  // namespace qv::veskarn::testing
