#include <gtest/gtest.h>

#include <string>

#include "proxy/browser/aria_snapshot.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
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

}  // namespace
}  // namespace qv::veskarn
