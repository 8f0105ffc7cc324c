#include <gtest/gtest.h>

#include <functional>

#include "proxy/mcp/argument_checks.h"
#include "proxy/mcp/failure_class.h"
#include "proxy/testing/fakes/mcp_fixture.h"

namespace qv::mcp {
namespace {

using browser::ClickResult;
using browser::ElementBox;

TEST(FailureClassTest, FirstMarkerInOrderWins) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"click failed: veskarn: stale_ref: e3 is gone", "stale_ref"},
      {"click failed: veskarn: ambiguous_selector: 3 matches", "ambiguous_selector"},
      {"click failed: veskarn: cannot_click_option: use select_option", "cannot_click_option"},
      {"type failed: veskarn: invalid_css_syntax: ##a", "invalid_css_syntax"},
      {"hover failed: veskarn: matched 0 elements: #nope", "matched_0_elements"},
      {"click failed: veskarn: covered_element: \"#go\" is covered by <div>", "covered_element"},
      {"click failed: Invalid frame in aria-ref selector", "stale_ref"},
      {"click failed: '##' is not a valid selector", "invalid_css_syntax"},
      {"click failed: Unexpected token while parsing css selector", "invalid_css_syntax"},
      {"click failed: matched 0 elements: x; stale_ref: y", "stale_ref"},
      {"click failed: veskarn: timeout", "other"},
      {"click failed: STALE_REF: e1", "other"},  // case matters
  };
  for (const Case& c : cases) EXPECT_EQ(FailureClassOf(c.text), c.want) << c.text;
}

class InteractionsTest : public ToolServerTest {};

TEST_F(InteractionsTest, RequiredArgumentsInOrder) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"chrome.click", R"({"selector":""})", "click: selector is required"},
      {"chrome.type", R"({})", "type: selector is required"},
      {"chrome.type", R"({"selector":"#q","text":5})", "type: text is required"},
      {"chrome.hover", R"({"selector":7})", "hover: selector is required"},
      {"chrome.select_option", R"({"values":["a"]})", "select_option: selector is required"},
      {"chrome.select_option", R"({"selector":"#s","values":[]})",
       "select_option: values is required"},
      {"chrome.select_option", R"({"selector":"#s","values":"a"})",
       "select_option: values is required"},
      {"chrome.press_key", R"({"selector":"#a"})", "press_key: key is required"},
      {"chrome.evaluate", R"({"expression":""})", "evaluate: expression is required"},
      {"chrome.wait_for", R"({"state":"hidden"})", "wait_for: selector is required"},
      {"chrome.resize", R"({"height":500})", "resize: width is required"},
      {"chrome.resize", R"({"width":"wide","height":500})", "resize: width is required"},
      {"chrome.resize", R"({"width":500})", "resize: height is required"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args;
    EXPECT_EQ(r.text, c.want) << c.tool << " " << c.args;
  }
  EXPECT_TRUE(browser_->Calls().empty());
  EXPECT_TRUE(sink_->Events().empty());
}

// A call its argument checks refuse is answered without the browser, and
// the stdio mode runs it beside the calls that wait for the browser; one
// they pass may wait, and is never refused here.
TEST_F(InteractionsTest, ArgumentChecksDecideWhetherACallMayWaitForTheBrowser) {
  const std::string long_text(1500, 'k');
  struct Case {
    std::string tool;
    std::string args;
    std::string refusal;  // empty: the checks pass
  };
  const std::vector<Case> cases = {
      {"chrome.type", R"({"selector":"#q","text":"0123456789","delay_ms":100000})",
       "type: delay_ms 100000 between the keys of 10 characters comes to 1000 s of typing, more "
       "than the 20 s a call may spend on keystroke delays so that it answers within its bound; "
       "a delay_ms of at most 2000 fits this text; delay_ms 0 fills the text at once"},
      {"chrome.type", R"({"selector":"#q","text":"0123456789","delay_ms":1e308})",
       "type: delay_ms 1e+308 between the keys of 10 characters comes to more typing than any "
       "call can hold, more than the 20 s a call may spend on keystroke delays so that it "
       "answers within its bound; a delay_ms of at most 2000 fits this text; delay_ms 0 fills "
       "the text at once"},
      {"chrome.type", R"({"selector":"#q","text":")" + long_text + R"(","delay_ms":"50"})",
       "type: delay_ms 50 between the keys of 1500 characters comes to 75 s of typing, more than "
       "the 20 s a call may spend on keystroke delays so that it answers within its bound; a "
       "delay_ms of at most 13 fits this text, or at most 400 characters per call at this delay "
       "(type the rest in further chrome.type calls without clear_first); delay_ms 0 fills the "
       "text at once"},
      {"chrome.type", R"({"selector":"#q","text":")" + long_text + R"(","delay_ms":13})", ""},
      {"chrome.type", R"({"selector":"#q","text":")" + long_text + R"("})", ""},
      {"chrome.navigate", R"({"url":"http://127.0.0.1:9/","wait_until":"commit"})",
       R"(navigate: wait_until must be one of domcontentloaded, load, networkidle, got "commit")"},
      {"chrome.navigate", R"({"url":"http://127.0.0.1:9/","wait_until":"networkidle"})", ""},
      {"chrome.go_back", R"({"wait_until":"Load"})",
       R"(go_back: wait_until must be one of domcontentloaded, load, networkidle, got "Load")"},
      {"chrome.click", R"({"selector":"#a","button":"Middle"})",
       R"(click: button must be one of left, right, middle, got "Middle")"},
      {"chrome.click", R"({"selector":"#a","button":"middle"})", ""},
      {"chrome.wait_for", R"({"selector":"#a","state":"gone"})",
       R"(wait_for: state must be one of visible, hidden, attached, detached, got "gone")"},
      {"chrome.dialog", R"({"action":"Accept"})",
       R"(dialog: action must be "accept" or "dismiss", got "Accept")"},
      {"chrome.evaluate", "{}", "evaluate: expression is required"},
      {"chrome.snapshot", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.substr(0, 80));
    const std::string raw = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                            c.tool + R"(","arguments":)" + c.args + "}}";
    EXPECT_EQ(MayWaitForBrowser(raw), c.refusal.empty());
    const size_t before = browser_->Calls().size();
    Reply r = Call(c.tool, c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(browser_->Calls().size(), before + 1) << r.text;
    } else {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.text, c.refusal);
      EXPECT_EQ(browser_->Calls().size(), before);
    }
  }
  // Knowledge calls and the protocol's own messages never wait for it.
  EXPECT_FALSE(MayWaitForBrowser(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"scoutrix.get_app_context"}})"));
  EXPECT_FALSE(MayWaitForBrowser(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
}

TEST_F(InteractionsTest, FailedClickPublishesFailureThenObservation) {
  session_id_ = "";  // before the first session start: the sink alone suffices
  SetHostPolicy("enforce", "https://app.test");
  browser_->PushClick(Err("veskarn: stale_ref: e3 is not in the current snapshot"));
  Reply r = Call("chrome.click", R"({"selector":"[ref=e3]"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "click failed: veskarn: stale_ref: e3 is not in the current snapshot");
  ASSERT_EQ(sink_->Kinds(),
            (std::vector<std::string>{"interaction_failure", "interaction_observed"}));
  for (const auto& e : sink_->Events()) EXPECT_EQ(e.session_id, "");
  InteractionFailureEvent f = sink_->Of<InteractionFailureEvent>()[0];
  EXPECT_EQ(f.tool, "chrome.click");
  EXPECT_EQ(f.selector, "aria-ref=e3");
  EXPECT_EQ(f.failure_class, "stale_ref");
  EXPECT_EQ(f.ts, TestEpoch());
  InteractionObservedEvent o = sink_->Of<InteractionObservedEvent>()[0];
  EXPECT_EQ(o.outcome, "failure");
  EXPECT_EQ(o.failure_class, "stale_ref");
  EXPECT_FALSE(o.box);
  EXPECT_EQ(o.click_x, 0);
  EXPECT_EQ(o.viewport_width, 0);
  EXPECT_EQ(o.url_before, "");
}

TEST_F(InteractionsTest, EachInteractionNamesItsFailure) {
  browser_->PushType(Err("veskarn: matched 0 elements: #q"));
  browser_->PushHover(Err("veskarn: timeout"));
  browser_->PushSelectOption(Err("veskarn: ambiguous_selector: 2 selects"));
  EXPECT_EQ(Call("chrome.type", R"({"selector":"#q","text":"x"})").text,
            "type failed: veskarn: matched 0 elements: #q");
  EXPECT_EQ(Call("chrome.hover", R"({"selector":"#h"})").text, "hover failed: veskarn: timeout");
  EXPECT_EQ(Call("chrome.select_option", R"({"selector":"#s","values":["a"]})").text,
            "select_option failed: veskarn: ambiguous_selector: 2 selects");
  auto failures = sink_->Of<InteractionFailureEvent>();
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].tool, "chrome.type");
  EXPECT_EQ(failures[0].failure_class, "matched_0_elements");
  EXPECT_EQ(failures[1].failure_class, "other");
  EXPECT_EQ(failures[2].tool, "chrome.select_option");
  EXPECT_EQ(failures[2].failure_class, "ambiguous_selector");
}

TEST_F(InteractionsTest, SuccessfulClickObservesScopeThenInteraction) {
  SetHostPolicy("warn", "https://app.test");
  ClickResult res;
  res.clicked = true;
  res.box = ElementBox{10, 20, 100.5, 30};
  res.click_x = 60.25;
  res.click_y = 35;
  res.viewport_width = 1280;
  res.viewport_height = 720;
  res.url_before = "https://app.test/";
  res.url_after = "https://elsewhere.test/";
  res.generation = 12;
  res.new_tab = browser::NewTabInfo{"https://app.test/help", false};
  browser_->PushClick(res);
  clock_.Advance(std::chrono::milliseconds(1500));
  Reply r = Call("chrome.click", R"({"selector":"#go","button":"right","click_count":2})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(json::Encode(browser_->Calls()[0].args),
            R"({"button":"right","click_count":2,"selector":"#go","timeout_ms":0})");
  EXPECT_EQ(sink_->Kinds(), (std::vector<std::string>{"nav_scope", "interaction_observed"}));
  EXPECT_EQ(sink_->Of<NavScopeEvent>()[0].url, "https://elsewhere.test/");
  EXPECT_FALSE(sink_->Of<NavScopeEvent>()[0].blocked);
  InteractionObservedEvent o = sink_->Of<InteractionObservedEvent>()[0];
  EXPECT_EQ(o.outcome, "success");
  EXPECT_EQ(o.failure_class, "");
  EXPECT_EQ(o.box, res.box);
  EXPECT_EQ(o.click_x, 60.25);
  EXPECT_EQ(o.viewport_height, 720);
  EXPECT_EQ(o.url_after, "https://elsewhere.test/");

  EXPECT_EQ(r.text, R"({"clicked":true,"new_tab":{"url":"https://app.test/help","blocked":false},)"
                    R"("observed_interaction":{"click_x":60.25,"click_y":35,)"
                    R"("element_bbox":"{\"x\":10,\"y\":20,\"width\":100.5,\"height\":30}",)"
                    R"("failure_class":"","generation":12,"outcome":"success","selector":"#go",)"
                    R"("selector_kind":"css","tool":"chrome.click","ts":"2026-01-02T03:04:06.5Z",)"
                    R"("url_after":"https://elsewhere.test/","url_before":"https://app.test/",)"
                    R"("viewport_height":720,"viewport_width":1280}})");
}

TEST_F(InteractionsTest, SameURLAfterPublishesNoScopeEvent) {
  SetHostPolicy("enforce", "https://app.test");
  ClickResult res;
  res.clicked = true;
  res.url_before = res.url_after = "https://other.test/";
  browser_->PushClick(res);
  Call("chrome.click", R"({"selector":"#a"})");
  browser_->PushPressKey(
      browser::PressKeyResult{"Enter", "https://other.test/", "https://other.test/"});
  Call("chrome.press_key", R"({"key":"Enter"})");
  EXPECT_EQ(sink_->Kinds(), std::vector<std::string>{"interaction_observed"});
}

TEST_F(InteractionsTest, ObservedInteractionWithoutBoxHasNoGeometry) {
  ClickResult res;
  res.clicked = true;
  res.click_x = 5;
  res.viewport_width = 800;
  res.viewport_height = 600;
  browser_->PushClick(res);
  json::Value v = Call("chrome.click", R"({"selector":"#a"})").JSON();
  const json::Value& o = *v.Find("observed_interaction");
  for (const char* key : {"click_x", "click_y", "element_bbox", "viewport_width", "viewport_height",
                          "url_before", "url_after", "proxy_element_id"}) {
    EXPECT_EQ(o.Find(key), nullptr) << key;
  }
  EXPECT_EQ(o.Find("generation")->as_int(), 0);

  browser::HoverResult hover;
  hover.hovered = true;
  hover.box = ElementBox{1, 2, 3, 4};
  hover.viewport_width = 100;
  hover.viewport_height = 200;
  browser_->PushHover(hover);
  json::Value h = Call("chrome.hover", R"({"selector":"a.menu"})").JSON();
  const json::Value& ho = *h.Find("observed_interaction");
  EXPECT_EQ(ho.Find("click_x"), nullptr);
  EXPECT_EQ(ho.Find("element_bbox")->as_string(), R"({"x":1,"y":2,"width":3,"height":4})");
  EXPECT_EQ(ho.Find("viewport_width")->as_int(), 100);
  EXPECT_EQ(h.Find("hovered")->as_bool(), true);
}

TEST_F(InteractionsTest, TypeAndSelectPassTheirArguments) {
  EXPECT_FALSE(Call("chrome.type", R"({"selector":"e4","text":""})").is_error);
  Reply typed =
      Call("chrome.type", R"({"selector":"#q","text":"héllo","delay_ms":12.5,"clear_first":true,)"
                          R"("timeout_ms":"3000"})");
  EXPECT_EQ(typed.JSON().Find("typed")->as_int(), 6);  // the fake counts bytes
  auto calls = browser_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args["selector"], json::Value("aria-ref=e4"));
  EXPECT_EQ(calls[0].args["text"], json::Value(""));
  EXPECT_EQ(calls[1].args["delay_ms"], json::Value(12.5));
  EXPECT_EQ(calls[1].args["clear_first"], json::Value(true));
  EXPECT_EQ(calls[1].args["timeout_ms"], json::Value(3000));

  browser_->PushSelectOption(browser::SelectOptionResult{.selected = {"b"}});
  Reply sel = Call("chrome.select_option", R"({"selector":"#s","values":["b","c"]})");
  EXPECT_EQ(json::Encode(*sel.JSON().Find("selected")), R"(["b"])");
  EXPECT_EQ(json::Encode(browser_->Calls().back().args["value"]), R"(["b","c"])");
}

TEST_F(InteractionsTest, PageMovingCallsReturnTheirRecords) {
  SetHostPolicy("enforce", "https://app.test");
  browser_->PushPressKey(browser::PressKeyResult{"Enter", "https://app.test/", ""});
  EXPECT_EQ(Call("chrome.press_key", R"({"key":"Enter","selector":"[ref=f1e2]"})").text,
            R"({"pressed":"Enter","url_before":"https://app.test/"})");
  EXPECT_EQ(browser_->Calls().back().args["selector"], json::Value("aria-ref=f1e2"));

  browser_->PushGoBack(browser::GoBackResult{"https://other.test/", "https://app.test/b", true});
  EXPECT_EQ(Call("chrome.go_back").text,
            R"({"url":"https://other.test/","url_before":"https://app.test/b","navigated":true})");
  ASSERT_EQ(sink_->Kinds(), std::vector<std::string>{"nav_scope"});
  EXPECT_EQ(sink_->Of<NavScopeEvent>()[0].tool, "chrome.go_back");

  browser_->PushEvaluate(browser::EvaluateResult{json::Value(), "", ""});
  EXPECT_EQ(Call("chrome.evaluate", R"({"expression":"void 0"})").text, R"({"result":null})");
  browser_->PushEvaluate(Err("veskarn: evaluate: ReferenceError: x"));
  EXPECT_EQ(Call("chrome.evaluate", R"({"expression":"x"})").text,
            "evaluate failed: veskarn: evaluate: ReferenceError: x");

  EXPECT_EQ(Call("chrome.wait_for", R"({"selector":"e9","state":"hidden","timeout_ms":10})").text,
            R"({"matched":true})");
  EXPECT_EQ(json::Encode(browser_->Calls().back().args),
            R"({"selector":"aria-ref=e9","state":"hidden","timeout_ms":10})");
  EXPECT_EQ(Call("chrome.resize", R"({"width":"375","height":812.9})").text,
            R"({"width":375,"height":812})");
  // None of these is an element interaction.
  EXPECT_EQ(sink_->Of<InteractionObservedEvent>().size(), 0u);
}

// Every page action's answer carries what it caused: the lists as the
// worker reported them and the notice the agent reads; the element
// interactions keep them in their observed interaction too.
TEST_F(InteractionsTest, EveryPageActionTellsWhatItCaused) {
  const browser::ActionEffects caused{
      {{"PUT", "https://app.test/wiki/t1", "guardrail", "/wiki/**"}},
      {{"confirm", "Delete this tiddler?", false}}};
  const std::string refused =
      R"([{"method":"PUT","url":"https://app.test/wiki/t1","policy":"guardrail","pattern":"/wiki/**"}])";
  const std::string dismissed = R"([{"type":"confirm","message":"Delete this tiddler?"}])";
  struct Case {
    const char* tool;
    const char* args;
    std::function<void()> push;
    bool observed;  // an element interaction
  };
  auto with = [&](auto r) {
    r.effects = caused;
    return r;
  };
  const Case cases[] = {
      {"chrome.click", R"({"selector":"#del"})",
       [&] { browser_->PushClick(with(browser::ClickResult{.clicked = true})); }, true},
      {"chrome.type", R"({"selector":"#t","text":"x"})",
       [&] { browser_->PushType(with(browser::TypeResult{.typed = 1})); }, true},
      {"chrome.hover", R"({"selector":"#h"})",
       [&] { browser_->PushHover(with(browser::HoverResult{.hovered = true})); }, true},
      {"chrome.select_option", R"({"selector":"#s","values":["a"]})",
       [&] { browser_->PushSelectOption(with(browser::SelectOptionResult{.selected = {"a"}})); },
       true},
      {"chrome.press_key", R"({"key":"Enter"})",
       [&] { browser_->PushPressKey(with(browser::PressKeyResult{.pressed = "Enter"})); }, false},
      {"chrome.go_back", "{}",
       [&] { browser_->PushGoBack(with(browser::GoBackResult{.url = "https://app.test/"})); },
       false},
      {"chrome.evaluate", R"({"expression":"1"})",
       [&] { browser_->PushEvaluate(with(browser::EvaluateResult{.result = json::Value(1)})); },
       false},
      {"chrome.navigate", R"({"url":"https://app.test/wiki"})",
       [&] {
         browser_->PushNavigate(with(browser::NavigateResult{.url = "https://app.test/wiki"}));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    sink_->Clear();
    c.push();
    Reply r = Call(c.tool, c.args);
    ASSERT_FALSE(r.is_error) << r.text;
    json::Value v = r.JSON();
    EXPECT_EQ(*v.Find("refused_requests"), *json::Parse(refused)) << r.text;
    EXPECT_EQ(*v.Find("dismissed_dialogs"), *json::Parse(dismissed)) << r.text;
    const std::string notice = v.Find("notice") ? v.Find("notice")->as_string() : "";
    EXPECT_NE(notice.find("PUT https://app.test/wiki/t1 was refused by this session's policy (it "
                          "matched the sensitive area \"/wiki/**\"), not a defect of the app"),
              std::string::npos)
        << r.text;
    EXPECT_NE(notice.find("A confirm dialog \"Delete this tiddler?\" was dismissed automatically"),
              std::string::npos)
        << r.text;
    std::vector<InteractionObservedEvent> observed = sink_->Of<InteractionObservedEvent>();
    ASSERT_EQ(observed.size(), c.observed ? 1u : 0u);
    if (c.observed) {
      EXPECT_EQ(observed[0].effects, caused);
      const json::Value* payload = v.Find("observed_interaction");
      ASSERT_NE(payload, nullptr);
      // Told once, beside it.
      EXPECT_EQ(payload->Find("refused_requests"), nullptr) << r.text;
      EXPECT_EQ(payload->Find("dismissed_dialogs"), nullptr) << r.text;
    }
  }
  // What caused nothing says nothing.
  browser_->PushPressKey(browser::PressKeyResult{.pressed = "a"});
  EXPECT_EQ(Call("chrome.press_key", R"({"key":"a"})").text, R"({"pressed":"a"})");
}

// A call whose page ends in a sensitive area (the app's own link or route
// took it there, which the browser cannot refuse) says the page is off
// limits, as chrome.navigate to that URL would have been refused; the
// session's events tell the user once, when the page moved there.
TEST_F(InteractionsTest, CallThatReachedASensitivePageSaysItIsOffLimits) {
  const std::string home = "https://app.test/";
  const std::string admin = "https://app.test/admin/users";
  struct Case {
    const char* name;
    const char* mode;
    std::string before;
    std::string after;
    bool off_limits;
    bool event;
  };
  const Case cases[] = {
      {"moved in, enforce", "enforce", home, admin, true, true},
      {"stayed in, enforce", "enforce", admin, admin, true, false},
      {"moved in, warn", "warn", home, admin, false, true},
      {"moved elsewhere", "enforce", admin, home, false, false},
  };
  struct Tool {
    const char* name;
    const char* args;
    std::function<void(fakes::FakeBrowser&, const Case&)> push;
  };
  const Tool tools[] = {
      {"chrome.click", R"({"selector":"#users"})",
       [](fakes::FakeBrowser& b, const Case& c) {
         ClickResult r;
         r.clicked = true;
         r.url_before = c.before;
         r.url_after = c.after;
         b.PushClick(r);
       }},
      {"chrome.press_key", R"({"key":"Enter"})",
       [](fakes::FakeBrowser& b, const Case& c) {
         b.PushPressKey(browser::PressKeyResult{"Enter", c.before, c.after, {}});
       }},
      {"chrome.go_back", "{}",
       [](fakes::FakeBrowser& b, const Case& c) {
         b.PushGoBack(browser::GoBackResult{c.after, c.before, true, {}});
       }},
      {"chrome.evaluate", R"x({"expression":"route()"})x",
       [](fakes::FakeBrowser& b, const Case& c) {
         b.PushEvaluate(browser::EvaluateResult{json::Value(1), c.before, c.after, {}});
       }},
  };
  for (const Case& c : cases) {
    SetGuardrail(c.mode, {"/admin/**"});
    Build();
    for (const Tool& t : tools) {
      SCOPED_TRACE(std::string(c.name) + ", " + t.name);
      sink_->Clear();
      t.push(*browser_, c);
      Reply r = Call(t.name, t.args);
      ASSERT_FALSE(r.is_error) << r.text;
      const json::Value answer = r.JSON();
      const json::Value* off = answer.Find("off_limits");
      if (c.off_limits) {
        ASSERT_TRUE(off && off->is_string()) << r.text;
        EXPECT_EQ(off->as_string(),
                  "the page is now at " + admin +
                      ", which matched the sensitive area \"/admin/**\": this page is off limits "
                      "for this session; go back (chrome.go_back) and do not act on it or report "
                      "what it shows");
      } else {
        EXPECT_EQ(off, nullptr) << r.text;
      }
      const auto events = sink_->Of<GuardrailEvent>();
      ASSERT_EQ(events.size(), c.event ? 1u : 0u);
      if (c.event) {
        EXPECT_EQ(events[0].tool, t.name);
        EXPECT_EQ(events[0].url, admin);
        EXPECT_EQ(events[0].pattern, "/admin/**");
        EXPECT_FALSE(events[0].blocked);
      }
    }
  }
}

}  // namespace
}  // namespace qv::mcp
