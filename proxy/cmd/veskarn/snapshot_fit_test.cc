#include <gtest/gtest.h>

#include <string>

#include "proxy/browser/aria_snapshot.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
#include "proxy/cmd/veskarn/snapshot_cut.h"
#include "proxy/cmd/veskarn/worker.h"

namespace qv::veskarn {
namespace {

// An accessibility text of `n` short buttons: each line's parsed node is
// several times the line itself, the shape of a page of many controls.
std::string Buttons(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "- button \"b" + std::to_string(i) + "\" [ref=e" + std::to_string(i + 2) + "]\n";
  }
  return text;
}

// A snapshot goes out as one answer line holding its text and its nodes.
// Whatever the page, that line fits the limit the other side reads, the
// text keeps whole lines from the start and its nodes match it, and a cut
// says how much was left out.
TEST(FitSnapshotTest, TextAndNodesTogetherFitOneAnswerLine) {
  struct Case {
    std::string name;
    std::string text;
    size_t text_limit;
    size_t line_limit;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"small page", Buttons(50), kMaxSnapshotBytes, browser::kMaxLineBytes, false},
      {"long text, few nodes", "- paragraph: " + std::string(6 << 20, 'w') + "\n",
       kMaxSnapshotBytes, browser::kMaxLineBytes, true},
      // About 3 MiB of text: under the text's own limit, but its nodes take
      // the line past a smaller limit.
      {"many nodes", Buttons(100000), kMaxSnapshotBytes, 8 << 20, true},
      {"many nodes, default limits", Buttons(200000), kMaxSnapshotBytes, browser::kMaxLineBytes,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser::SnapshotResult r = FitSnapshot(c.text, c.text_limit, c.line_limit);
    EXPECT_EQ(r.truncated, c.cut);
    EXPECT_LE(browser::ToJSON(r).size() + 64, c.line_limit);
    EXPECT_LE(r.snapshot.size(), c.text_limit);
    EXPECT_TRUE(r.nodes == browser::ParseAriaSnapshot(r.snapshot)) << "the nodes are the text's";
    if (!c.cut) {
      EXPECT_EQ(r.snapshot, c.text);
      continue;
    }
    // The note is a line of its own after the whole lines kept (none when
    // the first line alone is too long).
    const size_t kept = r.snapshot.rfind("- note: ");
    ASSERT_NE(kept, std::string::npos);
    ASSERT_TRUE(kept == 0 || r.snapshot[kept - 1] == '\n');
    EXPECT_EQ(c.text.compare(0, kept, r.snapshot, 0, kept), 0) << "whole lines, in order";
    EXPECT_NE(r.snapshot.find(std::to_string(c.text.size() - kept) + " left out"),
              std::string::npos)
        << r.snapshot.substr(kept);
  }
}

// A snapshot's time is shared so that the walk, and the writing out of what
// it read, end before the driver must answer, and the answer is fitted
// after that, all within the time the call was given.
TEST(SnapshotTimeTest, BudgetLeavesTimeAfterTheWalk) {
  for (const auto total : {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                           std::chrono::milliseconds(30000), std::chrono::milliseconds(120000)}) {
    SCOPED_TRACE(total.count());
    const SnapshotBudget b = BudgetFor(total);
    EXPECT_GT(b.walk.count(), 0);
    EXPECT_GE(b.driver - b.walk, b.driver / 10);
    EXPECT_LT(b.driver, total);
    EXPECT_GE(total - b.driver, std::chrono::milliseconds(300));
  }
}

// The note of a snapshot cut by time says how much of the page is left out
// and, when some timeout_ms would read it all, which one; it is one outline
// line that names no element.
TEST(SnapshotTimeTest, NoteSaysWhatIsLeftOutAndHowToReadIt) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    WalkCut cut;
    milliseconds total;
    std::string says;
    std::string not_says;
  };
  const std::vector<Case> cases = {
      // 18 s of walk reached a quarter: about 72 s of walk, 120 s in all.
      {"a quarter read",
       {40000, 10000, milliseconds(18000)},
       milliseconds(30000),
       "the last 30000 of its 40000 elements are left out; chrome.snapshot with timeout_ms "
       "120000 should read the whole page",
       "longer than the longest"},
      {"most of it read",
       {40000, 36000, milliseconds(18000)},
       milliseconds(30000),
       "timeout_ms 34000 should read",
       "longer than the longest"},
      // Even the longest time would not do: say so, and what to do instead.
      {"a tenth read",
       {40000, 4000, milliseconds(18000)},
       milliseconds(30000),
       "the whole page takes longer than the longest timeout_ms (120000)",
       "should read"},
      {"nothing read",
       {40000, 0, milliseconds(18000)},
       milliseconds(30000),
       "the last 40000 of its 40000 elements are left out; chrome.snapshot with a larger "
       "timeout_ms (at most 120000) reads more",
       "should read"},
      // A suggestion is always more than what was given.
      {"all but the last",
       {1000, 999, milliseconds(1200)},
       milliseconds(2000),
       "timeout_ms 3000 should read",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = SlowSnapshotNote(c.cut, c.total);
    EXPECT_NE(note.find(c.says), std::string::npos) << note;
    if (!c.not_says.empty()) EXPECT_EQ(note.find(c.not_says), std::string::npos) << note;
    EXPECT_TRUE(note.starts_with("- note: \"")) << note;
    EXPECT_EQ(note.find('\n'), std::string::npos);
    EXPECT_EQ(note.find('"', 9), note.size() - 1) << "one quoted text: " << note;
    const std::string text = Buttons(3) + note;
    EXPECT_EQ(browser::ParseAriaSnapshot(text), browser::ParseAriaSnapshot(Buttons(3)));
  }
  const std::string nothing = NothingReadyNote(std::chrono::milliseconds(1500));
  EXPECT_TRUE(
      nothing.starts_with("- note: \"no part of the page's tree was ready within the "
                          "1.5 s"))
      << nothing;
  EXPECT_TRUE(browser::ParseAriaSnapshot(nothing).empty());
}

}  // namespace
}  // namespace qv::veskarn
