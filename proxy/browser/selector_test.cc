/*
 * Table-tests NormalizeSelector on references, on already-normalised selectors, on near misses and
 * on ordinary selectors, applying it once and then again to its own output. It also checks the
 * exact set of interactive roles, and that FilterInteractive keeps matching nodes in their order.
 */
#include "proxy/browser/selector.h"

#include <gtest/gtest.h>

#include "proxy/browser/roles.h"

namespace qv::browser {
namespace {

TEST(NormalizeSelectorTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Near misses with surrounding whitespace, a missing bracket or number, or an upper-case letter
  // stay unchanged, since only a whole-text match is rewritten.
  const Case cases[] = {
      // References, bracketed or bare, of the main frame and of frames.
      {"[ref=e12]", "aria-ref=e12"},
      {"e12", "aria-ref=e12"},
      {"[ref=f1e12]", "aria-ref=f1e12"},
      {"f1e12", "aria-ref=f1e12"},
      {"f12e345", "aria-ref=f12e345"},
      // Already normalised: unchanged, so normalising twice is harmless.
      {"aria-ref=f1e5", "aria-ref=f1e5"},
      {"aria-ref=e5", "aria-ref=e5"},
      // Not the whole text a reference: unchanged, never trimmed.
      {" f1e5", " f1e5"},
      {"[ref=f1e5] ", "[ref=f1e5] "},
      {"e5\n", "e5\n"},
      {"[ref=e]", "[ref=e]"},
      {"f1", "f1"},
      {"fe5", "fe5"},
      {"E5", "E5"},
      {"[ref=e5", "[ref=e5"},
      {"ref=e5", "ref=e5"},
      {"e5 > a", "e5 > a"},
      // CSS and friends.
      {"button.save", "button.save"},
      {"#e5", "#e5"},
      {"text=Sign in", "text=Sign in"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeSelector(c.in), c.want) << "input: \"" << c.in << "\"";
    // A second pass must give the same text; "aria-ref=e5" matches neither pattern, so it passes
    // through unchanged.
    EXPECT_EQ(NormalizeSelector(NormalizeSelector(c.in)), c.want) << "twice: \"" << c.in << "\"";
  }
}

TEST(InteractiveRolesTest, ExactSetAndFilterKeepsOrder) {
  for (const char* role :
       {"button", "link", "textbox", "checkbox", "radio", "combobox", "menuitem", "tab", "switch",
        "slider", "searchbox", "spinbutton", "menuitemcheckbox", "menuitemradio"}) {
    EXPECT_TRUE(IsInteractiveRole(role)) << role;
  }
  // Capitalisation, a trailing space and the empty role are all rejected.
  for (const char* role : {"Button", "heading", "text", "generic", "img", "", "button ", "list"}) {
    EXPECT_FALSE(IsInteractiveRole(role)) << role;
  }
  // Interactive nodes are interleaved with others, so keeping e2 then e4 proves both the filtering
  // and the order.
  std::vector<AriaNode> nodes = {
      {"heading", "Title", "e1", "self#0", false},
      {"link", "Home", "e2", "self#0", false},
      {"img", "", "e3", "self#0", false},
      {"button", "Go", "e4", "self#0", true},
  };
  std::vector<AriaNode> kept = FilterInteractive(nodes);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ref, "e2");
  EXPECT_EQ(kept[1].ref, "e4");
}

}  // namespace
}  // namespace qv::browser
