#include "proxy/browser/aria_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv::browser {

// Readable failures: role, name, ref and location of a node.
void PrintTo(const AriaNode& n, std::ostream* os) {
  *os << "{" << n.role << " \"" << n.name << "\" " << n.ref << " @" << n.location
      << (n.disabled ? " disabled" : "") << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

AriaNode Node(std::string role, std::string name, std::string ref, std::string location,
              bool disabled = false) {
  return AriaNode{std::move(role), std::move(name), std::move(ref), std::move(location), disabled};
}

TEST(ParseAriaSnapshotTest, NothingReferenced) {
  EXPECT_THAT(ParseAriaSnapshot(""), IsEmpty());
  EXPECT_THAT(ParseAriaSnapshot("no outline here\nbutton \"x\" [ref=e1]\n"), IsEmpty());
  EXPECT_THAT(ParseAriaSnapshot("- heading \"Title\"\n  - text: hello\n-\n- \n"), IsEmpty());
  // A tab is not indentation: the line is outside the outline.
  EXPECT_THAT(ParseAriaSnapshot("\t- button \"Go\" [ref=e1]"), IsEmpty());
}

TEST(ParseAriaSnapshotTest, LineForms) {
  struct Case {
    std::string text;
    AriaNode want;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"- button \"Save\" [ref=e5] [disabled]", Node("button", "Save", "e5", "self#0", true)},
      {"- checkbox [ref=e9]", Node("checkbox", "", "e9", "self#0")},
      {R"(- link "say \"hi\" now" [ref=e2])", Node("link", R"(say \"hi\" now)", "e2", "self#0")},
      {"- button \"" + long_name + "\" [ref=e3]",
       Node("button", long_name.substr(0, 256), "e3", "self#0")},
      {"- button \"Go\" [ref=f1e12]\r", Node("button", "Go", "f1e12", "self#0")},
      {"- button-x_2 \"Go\" [cursor=pointer] [ref=e4]:", Node("button-x_2", "Go", "e4", "self#0")},
      // The disabled marker counts anywhere after the role or name.
      {"- textbox \"Q\" [disabled] [ref=e6]", Node("textbox", "Q", "e6", "self#0", true)},
      // Quoted YAML scalars, as the driver writes lines holding ": ".
      {"- 'link \"Price: $5\" [ref=e6]':", Node("link", "Price: $5", "e6", "self#0")},
      {"- 'button \"Don''t: stop\" [ref=e7]'", Node("button", "Don't: stop", "e7", "self#0")},
      {"    - 'checkbox \"a: b\" [checked] [ref=e8]': extra",
       Node("checkbox", "a: b", "e8", "self#0")},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParseAriaSnapshot(c.text), ElementsAre(c.want)) << c.text;
  }
}

TEST(ParseAriaSnapshotTest, LinesThatGiveNoNode) {
  const char* texts[] = {
      // The only reference stands inside the quoted name.
      "- button \"[ref=e1]\"",
      // Bodies that fit neither form.
      "- \"quoted\" [ref=e1]",
      "- 9lives [ref=e1]",
      "- 'unterminated [ref=e1]",
      "-button [ref=e1]",
  };
  for (const char* t : texts) EXPECT_THAT(ParseAriaSnapshot(t), IsEmpty()) << t;
}

TEST(ParseAriaSnapshotTest, LocationsFollowTheTree) {
  // The worked example: two Save buttons and a dialog under a nameless main.
  EXPECT_THAT(ParseAriaSnapshot("- main\n"
                                "  - button \"Save\" [ref=e3]\n"
                                "  - button \"Save\" [ref=e4]\n"
                                "  - dialog \"Confirm\"\n"
                                "    - button \"OK\" [ref=e7]\n"),
              ElementsAre(Node("button", "Save", "e3", "main#0 > self#0"),
                          Node("button", "Save", "e4", "main#0 > self#1"),
                          Node("button", "OK", "e7", "main#0 > dialog=Confirm#0 > self#0")));

  // A Cancel between the Saves does not count; sibling dialogs count by role
  // alone; only 40 bytes of an ancestor's name appear.
  const std::string long_name(60, 'd');
  EXPECT_THAT(
      ParseAriaSnapshot("- button \"Save\" [ref=e1]\n"
                        "- button \"Cancel\" [ref=e2]\n"
                        "- button \"Save\" [ref=e3]\n"
                        "- dialog \"One\"\n"
                        "  - button \"OK\" [ref=e4]\n"
                        "- dialog \"" +
                        long_name +
                        "\"\n"
                        "  - button \"OK\" [ref=e5]\n"),
      ElementsAre(Node("button", "Save", "e1", "self#0"), Node("button", "Cancel", "e2", "self#0"),
                  Node("button", "Save", "e3", "self#1"),
                  Node("button", "OK", "e4", "dialog=One#0 > self#0"),
                  Node("button", "OK", "e5", "dialog=" + long_name.substr(0, 40) + "#1 > self#0")));
}

// A tree written as an outline, and the locations its nodes must get,
// worked out straight from the rule: for each ancestor, the earlier siblings
// of its role; for the node itself, those of its role and name.
struct GeneratedTree {
  struct Line {
    std::string role;
    std::string name;
    std::string ref;
    int parent = -1;  // index into lines; -1 at the top
  };
  std::vector<Line> lines;  // in text order

  std::string Text() const {
    std::string text;
    std::vector<int> depth(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      depth[i] = lines[i].parent < 0 ? 0 : depth[lines[i].parent] + 1;
      text.append(static_cast<size_t>(depth[i]) * 2, ' ');
      text += "- " + lines[i].role;
      if (!lines[i].name.empty()) text += " \"" + lines[i].name + "\"";
      if (!lines[i].ref.empty()) text += " [ref=" + lines[i].ref + "]";
      text += i % 3 == 0 ? ":\n" : "\n";
    }
    return text;
  }

  // Quadratic on purpose: the plain reading of the rule, to compare with.
  std::string Location(int index) const {
    auto earlier = [&](int node, bool by_name) {
      size_t count = 0;
      for (int j = 0; j < node; ++j) {
        if (lines[j].parent == lines[node].parent && lines[j].role == lines[node].role &&
            (!by_name || lines[j].name == lines[node].name)) {
          ++count;
        }
      }
      return count;
    };
    std::vector<int> ancestors;
    for (int a = lines[index].parent; a >= 0; a = lines[a].parent) ancestors.push_back(a);
    std::string location;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      const Line& a = lines[*it];
      location += a.role;
      if (!a.name.empty()) location += "=" + a.name.substr(0, 40);
      location += "#" + std::to_string(earlier(*it, false)) + " > ";
    }
    return location + "self#" + std::to_string(earlier(index, true));
  }

  std::vector<AriaNode> Want() const {
    std::vector<AriaNode> want;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].ref.empty()) continue;
      want.push_back(
          Node(lines[i].role, lines[i].name, lines[i].ref, Location(static_cast<int>(i))));
    }
    return want;
  }
};

// Random trees over few roles and names, so that siblings repeat roles and
// names, nameless and unreferenced ancestors are common, and the walk goes
// back up many levels at once.
GeneratedTree RandomTree(unsigned seed, int size) {
  std::mt19937 rng(seed);
  const char* roles[] = {"row", "cell", "list", "listitem", "button", "generic"};
  const std::string names[] = {"", "", "A", "B", std::string(50, 'x'), std::string(50, 'x') + "y"};
  GeneratedTree tree;
  std::vector<int> open;  // the chain of the last line
  for (int i = 0; i < size; ++i) {
    // Mostly stay or go one deeper; now and then climb a random number of levels.
    const unsigned step = rng() % 8;
    if (step == 0) {
      open.resize(open.empty() ? 0 : rng() % open.size());
    } else if (step < 4 && !open.empty()) {
      open.pop_back();
    }
    GeneratedTree::Line line;
    line.role = roles[rng() % std::size(roles)];
    line.name = names[rng() % std::size(names)];
    if (rng() % 4 != 0) line.ref = "e" + std::to_string(i);
    line.parent = open.empty() ? -1 : open.back();
    tree.lines.push_back(std::move(line));
    open.push_back(i);
  }
  return tree;
}

TEST(ParseAriaSnapshotTest, LocationsMatchTheRuleOnGeneratedTrees) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const GeneratedTree tree = RandomTree(seed, 5 + static_cast<int>(seed) * 7);
    EXPECT_EQ(ParseAriaSnapshot(tree.Text()), tree.Want()) << "seed " << seed;
  }

  // A long chain (every line one deeper), then a wide list under it: the
  // path is cut back to the right ancestor after the deepest line.
  GeneratedTree deep;
  for (int i = 0; i < 300; ++i) {
    deep.lines.push_back({i % 2 ? "group" : "generic", i % 5 ? "" : "g", "", i - 1});
  }
  deep.lines.back().ref = "e-last";
  for (int i = 0; i < 200; ++i) {
    deep.lines.push_back({i % 3 ? "row" : "heading", i % 4 ? "R" : "", "r" + std::to_string(i), 9});
  }
  EXPECT_EQ(ParseAriaSnapshot(deep.Text()), deep.Want());
}

TEST(ParseAriaSnapshotTest, Indentation) {
  // Three blanks are depth 1; a jump of four steps still makes a child; the
  // first line belongs to the root whatever its indentation.
  EXPECT_THAT(ParseAriaSnapshot("      - list\n"
                                "         - button \"A\" [ref=e1]\n"
                                "- region\n"
                                "   - button \"B\" [ref=e2]\n"
                                "          - button \"C\" [ref=e3]\n"
                                "  - button \"D\" [ref=e4]\n"),
              ElementsAre(Node("button", "A", "e1", "list#0 > self#0"),
                          Node("button", "B", "e2", "region#0 > self#0"),
                          Node("button", "C", "e3", "region#0 > button=B#0 > self#0"),
                          Node("button", "D", "e4", "region#0 > self#0")));

  // A dropped line's children attach to the nearest accepted line above with
  // a smaller depth, and the dropped line is no sibling.
  EXPECT_THAT(ParseAriaSnapshot("- form \"F\"\n"
                                "  - \"odd\"\n"
                                "    - button \"X\" [ref=e1]\n"
                                "  - 42\n"
                                "  - button \"X\" [ref=e2]\n"),
              ElementsAre(Node("button", "X", "e1", "form=F#0 > self#0"),
                          Node("button", "X", "e2", "form=F#0 > self#1")));
}

TEST(ParseAriaSnapshotTest, RealisticPage) {
  const char* text = R"(- generic [ref=e1]:
  - banner [ref=e2]:
    - navigation [ref=e3]:
      - link "Home" [ref=e4] [cursor=pointer]:
        - /url: /
      - link "Pricing" [ref=e5] [cursor=pointer]:
        - /url: /pricing
  - main [ref=e6]:
    - heading "Sign in" [level=1] [ref=e7]
    - textbox "Email" [ref=e8]
    - textbox "Password" [ref=e9]
    - checkbox "Remember me" [checked] [ref=e10]
    - button "Sign in" [ref=e11] [cursor=pointer]
    - button "Sign in" [disabled] [ref=e12]
    - 'link "Terms: read them" [ref=e13]':
      - /url: /terms
    - text: "Forgot password?"
    - iframe [ref=e14]:
      - button "Pay" [ref=f1e2]
)";
  EXPECT_THAT(
      ParseAriaSnapshot(text),
      ElementsAre(Node("generic", "", "e1", "self#0"),
                  Node("banner", "", "e2", "generic#0 > self#0"),
                  Node("navigation", "", "e3", "generic#0 > banner#0 > self#0"),
                  Node("link", "Home", "e4", "generic#0 > banner#0 > navigation#0 > self#0"),
                  Node("link", "Pricing", "e5", "generic#0 > banner#0 > navigation#0 > self#0"),
                  Node("main", "", "e6", "generic#0 > self#0"),
                  Node("heading", "Sign in", "e7", "generic#0 > main#0 > self#0"),
                  Node("textbox", "Email", "e8", "generic#0 > main#0 > self#0"),
                  Node("textbox", "Password", "e9", "generic#0 > main#0 > self#0"),
                  Node("checkbox", "Remember me", "e10", "generic#0 > main#0 > self#0"),
                  Node("button", "Sign in", "e11", "generic#0 > main#0 > self#0"),
                  Node("button", "Sign in", "e12", "generic#0 > main#0 > self#1", true),
                  Node("link", "Terms: read them", "e13", "generic#0 > main#0 > self#0"),
                  Node("iframe", "", "e14", "generic#0 > main#0 > self#0"),
                  Node("button", "Pay", "f1e2", "generic#0 > main#0 > iframe#0 > self#0")));
}

}  // namespace
}  // namespace qv::browser
