#include "proxy/cmd/veskarn/session.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "proxy/base/utf8.h"
#include "proxy/testing/support/wait.h"

namespace qv::veskarn {
namespace {

using namespace std::chrono_literals;

TEST(SessionTest, ConsoleBufferDropsOldestAndMarksNewEntries) {
  Session s;
  for (int i = 1; i <= 1001; ++i) s.AppendConsole("log", "m" + std::to_string(i));
  browser::ConsoleMessagesResult r = s.ReadConsole(false);
  ASSERT_EQ(r.messages.size(), 1000u);
  EXPECT_EQ(r.messages.front().text, "m2");
  EXPECT_EQ(r.messages.back().seq, 1001);
  EXPECT_EQ(r.new_since_previous_read, 1000);
  EXPECT_TRUE(r.messages.front().is_new);

  r = s.ReadConsole(false);
  EXPECT_EQ(r.new_since_previous_read, 0);
  EXPECT_FALSE(r.messages.back().is_new);

  s.AppendConsole("warning", "late");
  r = s.ReadConsole(true);
  EXPECT_EQ(r.new_since_previous_read, 1);
  EXPECT_TRUE(r.messages.back().is_new);
  EXPECT_TRUE(s.ReadConsole(false).messages.empty());
  s.AppendConsole("log", "after clear");
  r = s.ReadConsole(false);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].seq, 1003);
  EXPECT_TRUE(r.messages[0].is_new);
}

// The same entry again is folded into the one held: counted, stamped with
// its last time and generation, moved to the end with a new number; other
// entries in between keep theirs.
TEST(SessionTest, RepeatedConsoleEntriesFold) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1767225600));
  Session s(clock);
  s.AppendConsole("quorvalent-guardrail", "blocked PUT /save");
  s.AppendConsole("error", "save failed");
  ASSERT_EQ(s.ReadConsole(false).new_since_previous_read, 2);
  clock.Advance(5s);
  s.BumpCallGeneration("click");
  s.AppendConsole("quorvalent-guardrail", "blocked PUT /save");
  s.AppendConsole("log", "blocked PUT /save");  // another level is another entry
  clock.Advance(5s);
  s.AppendConsole("quorvalent-guardrail", "blocked PUT /save");
  browser::ConsoleMessagesResult r = s.ReadConsole(false);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].text, "save failed");
  EXPECT_EQ(r.messages[0].repeat_count, 1);
  EXPECT_FALSE(r.messages[0].is_new);
  EXPECT_EQ(r.messages[1].level, "log");
  const browser::ConsoleMessage& folded = r.messages[2];
  EXPECT_EQ(folded.repeat_count, 3);
  EXPECT_EQ(folded.seq, 5);
  EXPECT_TRUE(folded.is_new);
  EXPECT_EQ(folded.generation, 1u);
  EXPECT_LT(folded.timestamp, folded.last_timestamp);
  EXPECT_EQ(r.new_since_previous_read, 2);
  const std::string json = browser::ToJSON(folded);
  EXPECT_NE(json.find(R"("repeat_count":3,"last_timestamp":")"), std::string::npos) << json;
  EXPECT_EQ(browser::ToJSON(r.messages[0]).find("repeat_count"), std::string::npos);
}

// An action's answer carries what was noted from its start on: a request
// refused again and again is one refusal, every dialog counts.
TEST(SessionTest, EffectsSinceAMark) {
  Session s;
  s.NoteRefusedRequest({"POST", "http://h/old", "guardrail", "/**"});
  const int64_t mark = s.EffectsMark();
  EXPECT_TRUE(s.EffectsSince(mark).empty());
  const browser::RefusedRequest put{"PUT", "http://h/save", "guardrail", "/save"};
  s.NoteRefusedRequest(put);
  s.NoteDismissedDialog({"confirm", "Sure?", false});
  s.NoteRefusedRequest(put);
  s.NoteDismissedDialog({"alert", "Done", true});
  browser::ActionEffects e = s.EffectsSince(mark);
  EXPECT_EQ(e.refused_requests, std::vector<browser::RefusedRequest>{put});
  ASSERT_EQ(e.dismissed_dialogs.size(), 2u);
  EXPECT_EQ(e.dismissed_dialogs[1], (browser::DismissedDialog{"alert", "Done", true}));
  EXPECT_EQ(s.EffectsSince(s.EffectsMark()), browser::ActionEffects{});
  // A page that keeps retrying cannot grow the notes without bound.
  for (size_t i = 0; i < kMaxEffects + 10; ++i) s.NoteRefusedRequest(put);
  EXPECT_EQ(s.EffectsSince(0).refused_requests.size(), 1u);
}

TEST(SessionTest, ConsoleTextIsCutAtEightKiB) {
  Session s;
  // A two-byte character straddles the cut.
  std::string text(kMaxConsoleTextBytes - 1, 'a');
  text += "é";
  text += std::string(100, 'b');
  s.AppendConsole("log", text);
  s.AppendConsole("log", std::string(kMaxConsoleTextBytes, 'c'));
  browser::ConsoleMessagesResult r = s.ReadConsole(false);
  const std::string& cut = r.messages[0].text;
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_EQ(cut.substr(0, kMaxConsoleTextBytes - 1), std::string(kMaxConsoleTextBytes - 1, 'a'));
  EXPECT_NE(cut.find("[cut: 8293 bytes in all]"), std::string::npos) << cut.substr(8180);
  EXPECT_EQ(r.messages[1].text, std::string(kMaxConsoleTextBytes, 'c'));
  // A text the browser pipe cut keeps the size the page wrote.
  s.AppendConsole("log",
                  std::string(kMaxConsoleTextBytes * 2, 'd') + " … [cut: 600000000 bytes in all]");
  const std::string piped = s.ReadConsole(false).messages[2].text;
  EXPECT_TRUE(piped.ends_with("d … [cut: 600000000 bytes in all]")) << piped.substr(8180);
  EXPECT_EQ(piped.find("[cut:"), piped.rfind("[cut:"));
}

TEST(SessionTest, EntriesCarryTheGenerationAndCallOfTheirTime) {
  Session s;
  s.AppendConsole("log", "before");
  EXPECT_EQ(s.BumpCallGeneration("click"), 1u);
  s.RecordRequest("r1", "post", "http://h/a", "fetch");
  s.AppendConsole("log", "during");
  EXPECT_EQ(s.BumpCallGeneration("evaluate"), 2u);
  s.RecordRequest("r2", "get", "http://h/b", "xhr");
  EXPECT_EQ(s.BumpCallGeneration(""), 3u);
  s.RecordRequest("r3", "get", "http://h/c", "document");
  EXPECT_EQ(s.CurrentCallInfo().name, "");

  browser::ConsoleMessagesResult c = s.ReadConsole(false);
  EXPECT_EQ(c.messages[0].generation, 0u);
  EXPECT_EQ(c.messages[1].generation, 1u);
  browser::NetworkRequestsResult n = s.ReadNetwork(0);
  ASSERT_EQ(n.requests.size(), 3u);
  // Newest first.
  EXPECT_EQ(n.requests[2].method, "POST");
  EXPECT_EQ(n.requests[2].caused_by, "click");
  EXPECT_EQ(n.requests[2].origin, "page");
  EXPECT_EQ(n.requests[2].generation, 1u);
  EXPECT_EQ(n.requests[1].origin, "injected");
  EXPECT_EQ(n.requests[1].caused_by, "evaluate");
  EXPECT_EQ(n.requests[0].origin, "page");
  EXPECT_EQ(n.requests[0].caused_by, "");
  EXPECT_EQ(n.requests[0].generation, 3u);
}

TEST(SessionTest, TrackedRequests) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"document", "http://h/", true},
      {"xhr", "http://h/api", true},
      {"fetch", "http://h/api?x=1", true},
      {"image", "http://h/a.png", false},
      {"stylesheet", "http://h/a.css", false},
      {"script", "http://h/a.js", false},
      {"fetch", "http://h/favicon.ico", false},
      {"document", "http://h/favicon.ico?v=3", false},
      {"fetch", "http://h/api?next=/favicon.ico", true},
  };
  for (const auto& [type, url, want] : cases) {
    EXPECT_EQ(IsTrackedRequest(type, url), want) << type << " " << url;
  }
  // The browser's failed icon fetch is left out of the console; the page's
  // own messages, even ones naming the icon, are kept.
  const std::vector<std::tuple<std::string, std::string, bool>> console = {
      {"error", "http://h/favicon.ico", true},
      {"error", "http://h/favicon.ico?v=2", true},
      {"log", "http://h/favicon.ico", false},
      {"error", "http://h/app.js", false},
      {"error", "http://h/api?next=/favicon.ico", false},
      {"error", "", false},
  };
  for (const auto& [level, location, want] : console) {
    EXPECT_EQ(IsFaviconLoadFailure(level, location), want) << level << " " << location;
  }
}

TEST(SessionTest, NetworkRecordsResolveAndLimits) {
  Session s;
  for (int i = 0; i < 10; ++i) s.RecordRequest("r" + std::to_string(i), "GET", "u", "fetch");
  s.ResolveResponse("r1", 404, 12);
  s.ResolveFailure("r2", "net::ERR_FAILED");
  s.ResolveResponse("r2", 200, std::nullopt);  // already resolved: nothing changes
  s.ResolveResponse("unknown", 200, 1);
  browser::NetworkRequestsResult r = s.ReadNetwork(3);
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(r.requests[0].seq, 10);
  EXPECT_EQ(r.requests[2].seq, 8);
  EXPECT_EQ(r.total_count, 10);
  EXPECT_TRUE(r.truncated);
  r = s.ReadNetwork(0);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.requests[8].status, 404);
  EXPECT_EQ(r.requests[8].response_body_size, 12);
  EXPECT_EQ(r.requests[7].status, 0);
  EXPECT_EQ(r.requests[7].failure_reason, "net::ERR_FAILED");
  for (int64_t limit : {0, -5, 501}) EXPECT_EQ(s.ReadNetwork(limit).requests.size(), 10u);

  // 500 records at most; a response for a dropped record changes nothing.
  for (int i = 10; i < 505; ++i) s.RecordRequest("r" + std::to_string(i), "GET", "u", "xhr");
  s.ResolveResponse("r3", 500, std::nullopt);
  r = s.ReadNetwork(500);
  EXPECT_EQ(r.total_count, 500);
  EXPECT_EQ(r.requests.back().seq, 6);
  for (const browser::NetworkRequest& n : r.requests) EXPECT_NE(n.status, 500);
}

TEST(SessionTest, NetworkNoticesAreCappedPerNavigation) {
  Session s;
  for (int i = 0; i < 30; ++i) s.EmitNetworkNotice("GET FAILED u" + std::to_string(i));
  browser::ConsoleMessagesResult r = s.ReadConsole(true);
  ASSERT_EQ(r.messages.size(), 26u);
  EXPECT_EQ(r.messages[24].text, "GET FAILED u24");
  EXPECT_EQ(r.messages[25].text,
            "... further network failures suppressed after 25 for this navigation");
  for (const auto& m : r.messages) EXPECT_EQ(m.level, "quorvalent-network");
  s.EmitNetworkNotice("silent");
  EXPECT_TRUE(s.ReadConsole(false).messages.empty());
  s.ResetNetworkNoticeCap();
  s.EmitNetworkNotice("heard");
  EXPECT_EQ(s.ReadConsole(false).messages.size(), 1u);
}

TEST(SessionTest, AbortMarksDialogsAndTabs) {
  Session s;
  s.MarkAborted("r1");
  EXPECT_TRUE(s.TakeAborted("r1"));
  EXPECT_FALSE(s.TakeAborted("r1"));

  EXPECT_FALSE(s.TakeDialog());
  s.ArmDialog({"dismiss", ""});
  s.ArmDialog({"accept", "42"});
  std::optional<DialogDisposition> d = s.TakeDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, "accept");
  EXPECT_EQ(d->prompt_text, "42");
  EXPECT_FALSE(s.TakeDialog());

  s.RecordPopup({"about:blank", false, 4});
  EXPECT_FALSE(s.TakeLastPopupForGeneration(5, 1ms, 1ms));
  s.CompletePopup(3, "http://wrong/", true);  // another generation: ignored
  s.CompletePopup(4, "http://h/", true);
  std::optional<ObservedPopup> p = s.TakeLastPopupForGeneration(4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://h/");
  EXPECT_TRUE(p->blocked);

  // A refusal of the tab's navigation settles its record at once, and the
  // tab's later load report does not undo it.
  s.RecordPopup({"about:blank", false, 6, "frame@tab"});
  s.RefusePopup("frame@other", "http://wrong/");
  EXPECT_FALSE(s.TakeLastPopupForGeneration(6, 1ms, 1ms)->settled);
  s.RefusePopup("frame@tab", "http://127.0.0.2/x");
  s.CompletePopup(6, "about:blank", false);
  p = s.TakeLastPopupForGeneration(6, 1ms, 1ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://127.0.0.2/x");
  EXPECT_TRUE(p->blocked);
  // The same tab announced later keeps what its refusal said.
  s.RecordPopup({"chrome-error://chromewebdata/", false, 7, "frame@tab", false});
  p = s.TakeLastPopupForGeneration(6, 1ms, 1ms);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->blocked);
}

// How often thread `tid` of this process has blocked so far, while it is
// blocked now (asleep on a lock or a condition variable); -1 while it runs
// or is gone.
long TimesBlocked(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::string line;
  std::ifstream stat(task + "/stat");
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return -1;
  std::ifstream status(task + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.starts_with("voluntary_ctxt_switches:")) return std::stol(l.substr(l.find(':') + 1));
  }
  return -1;
}

TEST(SessionTest, AClickWaitsForItsTabUntilTheTabIsDecided) {
  Session s;
  // The click waits on its own thread; the tab appears, follows a redirect
  // hop, then is loaded, each news given only once the click has taken the
  // one before and waits again, so an answer at the first news shows.
  std::atomic<pid_t> waiter{0};
  std::optional<ObservedPopup> p;
  std::thread click([&] {
    waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    p = s.TakeLastPopupForGeneration(9, 5s, 5s);
  });
  long blocked = -1;
  auto waits_again = [&] {
    const long before = blocked;
    return testsupport::WaitUntil(
        [&] { return waiter != 0 && (blocked = TimesBlocked(waiter)) > before; }, 5s, 1ms);
  };
  ASSERT_TRUE(waits_again());
  s.RecordPopup({"http://h/first", false, 9, "frame@tab"});
  ASSERT_TRUE(waits_again()) << "the click answered at the first news of its tab";
  s.RecordPopup({"http://h/second", false, 9, "frame@tab"});
  ASSERT_TRUE(waits_again()) << "the click answered before the tab was decided";
  s.CompletePopup(9, "http://h/final", false);
  click.join();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->settled);
  EXPECT_EQ(p->url, "http://h/final");
  // A tab of another call is not this call's, and does not wake it early.
  s.RecordPopup({"http://h/other", false, 10, "frame@other"});
  EXPECT_FALSE(s.TakeLastPopupForGeneration(11, 1ms, 1ms));
}

}  // namespace
}  // namespace qv::veskarn
