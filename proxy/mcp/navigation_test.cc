#include <gtest/gtest.h>
#include <unistd.h>

#include "proxy/testing/fakes/mcp_fixture.h"

namespace qv::mcp {
namespace {

class NavigationTest : public ToolServerTest {};

TEST_F(NavigationTest, NavigateNeedsAURL) {
  for (const char* args : {"{}", R"({"url":""})", R"({"url":42})"}) {
    Reply r = Call("chrome.navigate", args);
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_EQ(r.text, "navigate: url is required") << args;
  }
  EXPECT_TRUE(browser_->Calls().empty());
  EXPECT_TRUE(sink_->Events().empty());
}

TEST_F(NavigationTest, RefusedSchemePublishesOneEventAndNeverNavigates) {
  for (const char* mode : {"off", "warn", "enforce"}) {
    sink_->Clear();
    SetHostPolicy(mode, "https://app.test");
    Build();
    Reply r = Call("chrome.navigate", R"({"url":"ftp://x.test/"})");
    auto scheme = navscope::AllowedScheme("ftp://x.test/");
    ASSERT_FALSE(scheme);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, scheme.error().message());
    auto events = sink_->Of<NavScopeEvent>();
    ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"nav_scope"}) << mode;
    EXPECT_EQ(events[0].reason, "scheme");
    EXPECT_TRUE(events[0].blocked);
    EXPECT_EQ(events[0].target_host, "");
    EXPECT_EQ(events[0].tool, "chrome.navigate");
    EXPECT_EQ(events[0].url, "ftp://x.test/");
    EXPECT_EQ(events[0].detail, scheme.error().message());
    EXPECT_EQ(events[0].ts, TestEpoch());
    EXPECT_EQ(sink_->Events()[0].session_id, "sess-1");
  }
  EXPECT_TRUE(browser_->Calls().empty());
}

// What the worker found the navigation did is worded for the agent: a step
// to a fragment reloaded nothing; a page that moved on at once was not read.
TEST_F(NavigationTest, FragmentStepAndAPageThatMovedOnAreWorded) {
  struct Case {
    const char* name;
    browser::NavigateResult res;
    std::string want;
  };
  const Case cases[] = {
      {"fragment",
       {.url = "https://app.test/guide#usage", .title = "Guide", .same_document = true},
       R"({"url":"https://app.test/guide#usage","title":"Guide","same_document":true,)"
       R"("navigation_note":"only the fragment changed: nothing was reloaded and the server was )"
       R"(not asked again, so the document, its state and its scripts are as they were",)"},
      {"moved on",
       {.url = "https://app.test/old",
        .title = "",
        .status = 200,
        .moved_to = "https://app.test/new"},
       R"({"url":"https://app.test/old","title":"","status":200,"moved_to":)"
       R"("https://app.test/new","navigation_note":"the page moved on at once by itself (a )"
       R"(script or a refresh) to https://app.test/new, so the title of https://app.test/old )"
       R"(could not be read; call chrome.snapshot to see the page it is on now",)"},
  };
  for (const Case& c : cases) {
    browser_->PushNavigate(c.res);
    Reply r = Call("chrome.navigate", R"({"url":")" + c.res.url + R"("})");
    ASSERT_FALSE(r.is_error) << r.text;
    EXPECT_TRUE(r.text.starts_with(c.want)) << c.name << "\n" << r.text;
  }
}

TEST_F(NavigationTest, WarnedHostIsNavigatedButRecordsNoOutcome) {
  SetHostPolicy("warn", "https://app.example.com");
  Reply r = Call("chrome.navigate", R"({"url":"https://other.test/"})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({"url":"https://other.test/","title":"","status":200})");
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"nav_scope"});
  NavScopeEvent ev = sink_->Of<NavScopeEvent>()[0];
  EXPECT_EQ(ev.reason, "host");
  EXPECT_FALSE(ev.blocked);
  EXPECT_EQ(ev.target_host, "app.example.com");
  EXPECT_EQ(ev.detail, "outside session target scope (nav_scope_mode=warn \xE2\x80\x94 allowed)");
  EXPECT_EQ(browser_->Methods(), std::vector<std::string>{"navigate"});
  EXPECT_EQ(json::Encode(browser_->Calls()[0].args),
            R"({"timeout_ms":0,"url":"https://other.test/","wait_until":""})");

  // A redirect that ends on another out-of-scope URL is observed as well.
  browser_->PushNavigate(browser::NavigateResult{"https://third.test/landing", "L", 200});
  sink_->Clear();
  Call("chrome.navigate", R"({"url":"https://other.test/","wait_until":"load"})");
  auto events = sink_->Of<NavScopeEvent>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].url, "https://third.test/landing");
  EXPECT_EQ(events[1].detail,
            "outside session target scope (observed after the interaction; nav_scope_mode=warn "
            "\xE2\x80\x94 allowed)");

  // The next in-scope navigation is the first to record an outcome.
  Reply in_scope = Call("chrome.navigate", R"({"url":"https://app.example.com/"})");
  EXPECT_EQ(in_scope.JSON().Find("session_outcome")->Find("target_reachability")->as_string(),
            "ok");
}

TEST_F(NavigationTest, HostBlockComesFirstAndAlone) {
  SetHostPolicy("enforce", "https://app.test");
  SetGuardrail("enforce", {"/admin/**"});
  Reply r = Call("chrome.navigate", R"({"url":"https://evil.test/admin/x"})");
  auto check = navscope::NewHostPolicy(navscope::Mode::kEnforce, "https://app.test")
                   .CheckHost("https://evil.test/admin/x");
  ASSERT_TRUE(check.error);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, check.error->message());
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"nav_scope"});
  EXPECT_TRUE(sink_->Of<NavScopeEvent>()[0].blocked);
  // The agent is told the place is off limits; the user's event adds how
  // to lift the limit, which the agent never reads.
  EXPECT_EQ(r.text.find("config.yaml"), std::string::npos);
  EXPECT_EQ(sink_->Of<NavScopeEvent>()[0].detail,
            check.error->message() + " (" + std::string(navscope::kEnforceRemedy) + ")");
  EXPECT_TRUE(browser_->Calls().empty());
}

// A session whose target cannot be read refuses every navigation, in warn
// too; its events tell the user which value to mend and how.
TEST_F(NavigationTest, UnreadableTargetRefusesEveryNavigationAndSaysWhy) {
  for (const char* mode : {"enforce", "warn"}) {
    SetHostPolicy(mode, "localhost:3000");
    Build();
    sink_->Clear();
    browser_->ClearCalls();
    for (const char* url : {"http://localhost:3000/", "http://127.0.0.2:4000/other"}) {
      Reply r = Call("chrome.navigate", json::Encode(json::Value(json::Object{{"url", url}})));
      EXPECT_TRUE(r.is_error) << mode << " " << url;
      EXPECT_TRUE(r.text.starts_with("navigation blocked: this session has no target site"))
          << r.text;
      EXPECT_EQ(r.text.find("config.yaml"), std::string::npos);
    }
    EXPECT_TRUE(browser_->Calls().empty()) << mode;
    ASSERT_EQ(sink_->Of<NavScopeEvent>().size(), 2u) << mode;
    const NavScopeEvent ev = sink_->Of<NavScopeEvent>()[0];
    EXPECT_TRUE(ev.blocked);
    EXPECT_NE(ev.detail.find("target_url \"localhost:3000\" has no http:// or https:// scheme; "
                             "write \"http://localhost:3000\""),
              std::string::npos)
        << ev.detail;
  }
}

TEST_F(NavigationTest, GuardrailBlockFollowsAHostWarning) {
  SetHostPolicy("warn", "https://app.test");
  SetGuardrail("enforce", {" /billing/** "});
  Reply r = Call("chrome.navigate", R"({"url":"https://other.test/billing/card"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(sink_->Kinds(), (std::vector<std::string>{"nav_scope", "guardrail"}));
  GuardrailEvent g = sink_->Of<GuardrailEvent>()[0];
  EXPECT_TRUE(g.blocked);
  EXPECT_EQ(g.pattern, " /billing/** ");  // raw, untrimmed
  EXPECT_EQ(g.detail, r.text + " (" + std::string(guardrail::kEnforceRemedy) + ")");
  EXPECT_EQ(r.text.find("config.yaml"), std::string::npos);
  EXPECT_TRUE(browser_->Calls().empty());

  // In warn mode the navigation goes on.
  SetGuardrail("warn", {"/billing/**"});
  Build();
  sink_->Clear();
  Reply warned = Call("chrome.navigate", R"({"url":"https://app.test/billing"})");
  EXPECT_FALSE(warned.is_error) << warned.text;
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"guardrail"});
  EXPECT_FALSE(sink_->Of<GuardrailEvent>()[0].blocked);
  EXPECT_EQ(sink_->Of<GuardrailEvent>()[0].detail,
            "matched a sensitive area (guardrail_mode=warn \xE2\x80\x94 allowed)");
  EXPECT_EQ(browser_->Methods(), std::vector<std::string>{"navigate"});
}

// What an agent types, what the browser is given to load (the URL the
// browser itself would make of the text), and which gate refuses it; both
// tools read addresses the same way.
TEST_F(NavigationTest, GatesJudgeTheURLTheBrowserWouldLoad) {
  const std::string t = "http://127.0.0.1:8080";
  struct Case {
    std::string typed;
    std::string loaded;   // "" = refused, nothing loaded
    std::string refusal;  // how the refusal begins
  };
  const std::string area = "navigation blocked: sensitive area";
  const std::string host = "navigation blocked: host";
  const std::string unread = "navigation blocked: scheme could not be determined";
  const Case cases[] = {
      // Encoded by the browser, so allowed and loaded encoded.
      {t + "/café", t + "/caf%C3%A9", ""},
      {t + "/?m=café", t + "/?m=caf%C3%A9", ""},
      {t + "/?m=a b", t + "/?m=a%20b", ""},
      {t + "/a|b", t + "/a%7Cb", ""},
      {" " + t + "/x\t ", t + "/x", ""},
      {"HTTP://127.0.0.1:8080", t + "/", ""},
      {"http://127.1:8080/", t + "/", ""},
      // The server receives "/": query and fragment name no area.
      {t + "/?next=/admin/x", t + "/?next=/admin/x", ""},
      {t + "/#/admin/x", t + "/#/admin/x", ""},
      {t + "?next=/admin/x", t + "/?next=/admin/x", ""},
      // The server would receive /admin/x.
      {t + "/admin/x", "", area},
      {t + "/x/../admin/x", "", area},
      {t + "/x/%2E%2E/admin/x", "", area},
      {t + "\\admin\\x", "", area},
      {t + "/ad\tmin/x", "", area},
      {t + "/%61dmin/x", "", area},
      {"http:\\\\127.0.0.1:8080/admin", "", area},
      // Another host, however it is spelt.
      {"http://127.0.0.2:8080/", "", host},
      {"http://127.0.0.1:8080@127.0.0.2/", "", host},
      {"http://127.0.0.2\\@127.0.0.1:8080/", "", host},
      {"http:/admin/x", "", host},
      {"http://2130706434:8080/", "", host},
      // Not readable the way the browser reads it.
      {t + "0000/", "", unread},
      {"http://exa mple/", "", unread},
      {"http://exa／mple.test/", "", unread},
      // International names are judged as the ASCII name the browser sends.
      {"http://bücher.test/", "", host},
  };
  SetHostPolicy("enforce", t + "/");
  SetGuardrail("enforce", {"/admin/**"});
  Build();
  for (const char* tool : {"chrome.navigate", "chrome.take_screenshot"}) {
    for (const Case& c : cases) {
      browser_->ClearCalls();
      Reply r = Call(tool, json::Encode(json::Value(json::Object{{"url", c.typed}})));
      if (c.loaded.empty()) {
        EXPECT_TRUE(r.is_error) << tool << " " << c.typed;
        EXPECT_TRUE(r.text.starts_with(c.refusal)) << tool << " " << c.typed << ": " << r.text;
        EXPECT_TRUE(browser_->Calls().empty()) << tool << " " << c.typed;
        continue;
      }
      EXPECT_FALSE(r.is_error) << tool << " " << c.typed << ": " << r.text;
      ASSERT_EQ(browser_->Calls().size(), 1u) << tool << " " << c.typed;
      EXPECT_EQ(browser_->Calls()[0].args.at("url").as_string(), c.loaded)
          << tool << " " << c.typed;
    }
  }
}

TEST_F(NavigationTest, OutcomesHttpErrorAndUnreachableHoldForTheSession) {
  SetHostPolicy("enforce", "https://app.test");
  browser_->PushNavigate(browser::NavigateResult{"https://app.test/missing", "Not found", 404});
  Reply r = Call("chrome.navigate", R"({"url":"https://app.test/missing"})");
  EXPECT_EQ(r.text, R"({"url":"https://app.test/missing","title":"Not found","status":404,)"
                    R"("session_outcome":{"target_reachability":"http_error",)"
                    R"("target_reachability_detail":"HTTP 404"}})");
  Reply later = Call("chrome.navigate", R"({"url":"https://app.test/"})");
  EXPECT_EQ(later.JSON().Find("session_outcome")->Find("target_reachability")->as_string(),
            "http_error");

  Build();  // a new session
  browser_->PushNavigate(Err("veskarn: navigate: net::ERR_CONNECTION_REFUSED"));
  Reply failed = Call("chrome.navigate", R"({"url":"https://app.test/"})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "navigate failed: veskarn: navigate: net::ERR_CONNECTION_REFUSED");
  Reply ok = Call("chrome.navigate", R"({"url":"https://app.test/"})");
  EXPECT_EQ(json::Encode(*ok.JSON().Find("session_outcome")),
            R"({"target_reachability":"unreachable",)"
            R"("target_reachability_detail":"veskarn: navigate: net::ERR_CONNECTION_REFUSED"})");
}

TEST_F(NavigationTest, RefusedRedirectLeavesTheOutcomeAlone) {
  SetHostPolicy("enforce", "https://app.test");
  // The target answered; the browser's own policies refused where it led.
  for (const char* refusal :
       {"veskarn: navigate: Quorvalent blocked this navigation: https://other.test/ is outside "
        "your target scope \"app.test\" — navigation blocked: host \"other.test\" ...",
        "veskarn: navigate: Quorvalent blocked this request: POST https://app.test/admin/x "
        "matched sensitive area \"/admin/**\" — navigation blocked: ..."}) {
    browser_->PushNavigate(Err(refusal));
    Reply r = Call("chrome.navigate", R"({"url":"https://app.test/go"})");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, std::string("navigate failed: ") + refusal);
  }
  browser_->PushNavigate(browser::NavigateResult{"https://app.test/", "App", 200});
  Reply ok = Call("chrome.navigate", R"({"url":"https://app.test/"})");
  EXPECT_EQ(json::Encode(*ok.JSON().Find("session_outcome")), R"({"target_reachability":"ok"})");
}

TEST_F(NavigationTest, RedirectOffTheTargetIsObserved) {
  SetHostPolicy("enforce", "https://app.test");
  browser_->PushNavigate(browser::NavigateResult{"https://sso.other.test/login", "SSO", 200});
  Reply r = Call("chrome.navigate", R"({"url":"https://app.test/"})");
  EXPECT_FALSE(r.is_error);  // the navigation has happened; nothing is undone
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"nav_scope"});
  NavScopeEvent ev = sink_->Of<NavScopeEvent>()[0];
  EXPECT_EQ(ev.url, "https://sso.other.test/login");
  EXPECT_TRUE(ev.blocked);
  EXPECT_EQ(ev.target_host, "app.test");
}

TEST_F(NavigationTest, ScreenshotWithoutSessionPublishesAndUploadsNothing) {
  session_id_ = "";
  browser_->PushScreenshot(std::string("\x89PNG\r\n", 6));
  Reply r = Call("chrome.take_screenshot");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Screenshot (6 bytes)");
  ASSERT_EQ(r.content.as_array().size(), 2u);
  const json::Value& image = r.content.as_array()[1];
  EXPECT_EQ(image.Find("type")->as_string(), "image");
  EXPECT_EQ(image.Find("mimeType")->as_string(), "image/png");
  EXPECT_EQ(image.Find("data")->as_string(), "iVBORw0K");
  EXPECT_TRUE(sink_->Events().empty());
  EXPECT_EQ(PendingBackground(), 0u);
  EXPECT_EQ(json::Encode(browser_->Calls()[0].args), R"({"full_page":false})");
}

TEST_F(NavigationTest, ScreenshotURLMustBeARequestURI) {
  struct Case {
    const char* url;
    bool form_ok;
  };
  // Blanks and tabs around the text do not count, what the browser encodes
  // is no reason to refuse.
  const Case cases[] = {
      {"x.test/a", false}, {"%zz", false},     {" \\t", false},         {"/a", true},
      {" \\t/a b", true},  {"mailto:x", true}, {"localhost:3000", true}};
  for (const Case& c : cases) {
    Reply r = Call("chrome.take_screenshot", std::string("{\"url\":\"") + c.url + "\"}");
    EXPECT_TRUE(r.is_error) << c.url;
    bool invalid = r.text.starts_with(std::string("invalid params: url \"") + c.url +
                                      "\" is not a valid URI: ");
    EXPECT_EQ(invalid, !c.form_ok) << r.text;
  }
  EXPECT_TRUE(browser_->Calls().empty());
}

TEST_F(NavigationTest, ScreenshotByURLPassesTheGates) {
  SetHostPolicy("enforce", "https://app.test");
  Reply blocked = Call("chrome.take_screenshot", R"({"url":"https://other.test/"})");
  EXPECT_TRUE(blocked.is_error);
  EXPECT_EQ(sink_->Of<NavScopeEvent>()[0].tool, "chrome.take_screenshot");
  EXPECT_TRUE(browser_->Calls().empty());

  Reply ok = Call("chrome.take_screenshot", R"({"url":"https://app.test/x","full_page":"true"})");
  EXPECT_FALSE(ok.is_error) << ok.text;
  EXPECT_EQ(browser_->Methods(), std::vector<std::string>{"take_screenshot"});
  EXPECT_EQ(json::Encode(browser_->Calls()[0].args),
            R"({"full_page":true,"url":"https://app.test/x"})");
}

TEST_F(NavigationTest, LiveScreenshotIsPublishedThenUploadedInTheBackground) {
  browser_->PushScreenshot(std::string("PNGDATA"));
  Reply r = Call("chrome.take_screenshot", R"({"full_page":true})");
  ASSERT_FALSE(r.is_error);
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"screenshot"});
  auto shot = sink_->Of<fakes::FakeSink::Screenshot>()[0];
  EXPECT_EQ(shot.image, "PNGDATA");
  EXPECT_EQ(shot.content_type, "image/png");
  // The result does not wait for the upload.
  EXPECT_TRUE(uploader_->Uploads().empty());
  ASSERT_EQ(PendingBackground(), 1u);
  RunBackground();
  auto uploads = uploader_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].session_id, "sess-1");
  EXPECT_EQ(uploads[0].upload_context, "live");
  EXPECT_EQ(uploads[0].bytes, "PNGDATA");
  EXPECT_NE(uploads[0].path.find("quorvalent-shot-"), std::string::npos);
  EXPECT_TRUE(uploads[0].path.ends_with(".png"));
  EXPECT_NE(access(uploads[0].path.c_str(), F_OK), 0);  // removed afterwards

  // An empty capture is neither published nor uploaded.
  sink_->Clear();
  browser_->PushScreenshot(std::string());
  EXPECT_EQ(Call("chrome.take_screenshot").text, "Screenshot (0 bytes)");
  EXPECT_TRUE(sink_->Events().empty());
  EXPECT_EQ(PendingBackground(), 0u);

  browser_->PushScreenshot(Err("veskarn: screenshot: no page"));
  Reply failed = Call("chrome.take_screenshot");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "screenshot failed: veskarn: screenshot: no page");
}

TEST_F(NavigationTest, WithoutSinkEverythingStillWorks) {
  sink_ = nullptr;
  SetHostPolicy("warn", "https://app.test");
  EXPECT_FALSE(Call("chrome.navigate", R"({"url":"https://other.test/"})").is_error);
  EXPECT_TRUE(Call("chrome.navigate", R"({"url":"ftp://x/"})").is_error);
  browser_->PushClick(Err("veskarn: stale_ref: e3"));
  EXPECT_TRUE(Call("chrome.click", R"({"selector":"e3"})").is_error);
  EXPECT_FALSE(Call("chrome.take_screenshot").is_error);
}

}  // namespace
}  // namespace qv::mcp
