#include "proxy/browser/aria_snapshot.h"

#include <re2/re2.h>

#include <string>

#include "proxy/base/space.h"

namespace qv::browser {
namespace {

constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxAncestorNameBytes = 40;

// The outline is matched byte by byte: names may hold any text, including
// bytes that are not valid UTF-8, and every syntax character is ASCII.
RE2::Options ByteOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

const RE2& NamedLine() {
  static const RE2 re(R"re(^([A-Za-z][\w-]*)\s+"((?:[^"\\]|\\.)*)"(.*)$)re", ByteOptions());
  return re;
}

const RE2& BareLine() {
  static const RE2 re(R"(^([A-Za-z/][\w/-]*)(.*)$)", ByteOptions());
  return re;
}

const RE2& RefMarker() {
  static const RE2 re(R"(\[ref=([^\]]+)\])", ByteOptions());
  return re;
}

const RE2& DisabledMarker() {
  static const RE2 re(R"(\[disabled\])", ByteOptions());
  return re;
}

struct RawNode {
  std::string role;
  std::string name;
  std::string ref;
  bool disabled = false;
  int depth = -1;
  int parent = -1;           // index in the node list; -1 for the root
  size_t sibling_index = 0;  // position among the parent's children
  std::vector<int> children;
};

struct SplitLine {
  int depth = 0;
  std::string_view body;
};

// The depth and body of an outline line ("  - button ..." gives depth 1 and
// "button ..."), or nothing for a line outside the outline. Only blanks
// indent, two per level.
std::optional<SplitLine> SplitAriaLine(std::string_view line) {
  size_t blanks = 0;
  while (blanks < line.size() && line[blanks] == ' ') ++blanks;
  std::string_view rest = line.substr(blanks);
  if (rest == "-") return SplitLine{static_cast<int>(blanks / 2), rest};
  if (!rest.starts_with("- ")) return std::nullopt;
  return SplitLine{static_cast<int>(blanks / 2), rest.substr(2)};
}

// The driver writes a line as a single-quoted YAML scalar when its text
// would otherwise read as YAML syntax (a name holding ": ", for one):
//   - 'link "Price: $5" [ref=e6]':
// Inside the quotes '' stands for '. The scalar's text, followed by what
// comes after the closing quote, is the line's real body. A body that is
// not such a scalar comes back unchanged.
std::string UnwrapQuotedScalar(std::string_view body) {
  if (!body.starts_with('\'')) return std::string(body);
  std::string text;
  for (size_t i = 1; i < body.size(); ++i) {
    if (body[i] != '\'') {
      text.push_back(body[i]);
      continue;
    }
    if (i + 1 < body.size() && body[i + 1] == '\'') {
      text.push_back('\'');
      ++i;
      continue;
    }
    text.append(body.substr(i + 1));
    return text;
  }
  return std::string(body);  // no closing quote: not a scalar after all
}

// Role, name, ref and the disabled flag of one body, or false when the body
// fits neither the named nor the bare form.
bool ParseAriaLineBody(std::string_view raw_body, RawNode* node) {
  std::string body = UnwrapQuotedScalar(TrimSpace(raw_body));
  std::string_view trimmed = TrimSpace(body);
  if (trimmed.empty()) return false;
  std::string rest;
  if (RE2::FullMatch(trimmed, NamedLine(), &node->role, &node->name, &rest)) {
    if (node->name.size() > kMaxNameBytes) node->name.resize(kMaxNameBytes);
  } else if (RE2::FullMatch(trimmed, BareLine(), &node->role, &rest)) {
    node->name.clear();
  } else {
    return false;
  }
  node->ref.clear();
  RE2::PartialMatch(rest, RefMarker(), &node->ref);
  node->disabled = RE2::PartialMatch(rest, DisabledMarker());
  return true;
}

std::string ComputeLocation(const std::vector<RawNode>& nodes, int index) {
  const RawNode& self = nodes[index];
  std::vector<int> chain;  // ancestors from N's parent up, without the root
  for (int a = self.parent; a > 0; a = nodes[a].parent) chain.push_back(a);

  std::string location;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const RawNode& a = nodes[*it];
    const RawNode& parent = nodes[a.parent];
    size_t same_role = 0;
    for (size_t i = 0; i < a.sibling_index; ++i) {
      if (nodes[parent.children[i]].role == a.role) ++same_role;
    }
    location += a.role;
    if (!a.name.empty()) {
      location += '=';
      location += std::string_view(a.name).substr(0, kMaxAncestorNameBytes);
    }
    location += '#';
    location += std::to_string(same_role);
    location += " > ";
  }
  const RawNode& parent = nodes[self.parent];
  size_t same = 0;
  for (size_t i = 0; i < self.sibling_index; ++i) {
    const RawNode& s = nodes[parent.children[i]];
    if (s.role == self.role && s.name == self.name) ++same;
  }
  location += "self#";
  location += std::to_string(same);
  return location;
}

}  // namespace

std::vector<AriaNode> ParseAriaSnapshot(std::string_view text) {
  // Node 0 is the synthetic root. Lines become nodes in text order, and the
  // stack below gives each its parent, so the node list is already the
  // pre-order walk of the tree: no recursion over the (unbounded) depth.
  std::vector<RawNode> nodes(1);
  std::vector<int> open = {0};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    std::optional<SplitLine> split = SplitAriaLine(line);
    if (!split) continue;
    RawNode node;
    if (!ParseAriaLineBody(split->body, &node)) continue;
    node.depth = split->depth;
    while (nodes[open.back()].depth >= node.depth) open.pop_back();
    int parent = open.back();
    node.parent = parent;
    node.sibling_index = nodes[parent].children.size();
    int index = static_cast<int>(nodes.size());
    nodes[parent].children.push_back(index);
    nodes.push_back(std::move(node));
    open.push_back(index);
  }

  std::vector<AriaNode> out;
  for (int i = 1; i < static_cast<int>(nodes.size()); ++i) {
    const RawNode& n = nodes[i];
    if (n.ref.empty()) continue;
    out.push_back(AriaNode{n.role, n.name, n.ref, ComputeLocation(nodes, i), n.disabled});
  }
  return out;
}

}  // namespace qv::browser
