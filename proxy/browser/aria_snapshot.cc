#include "proxy/browser/aria_snapshot.h"

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <unordered_map>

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
  int parent = -1;  // index in the node list; -1 for the root
  std::vector<int> children;
  // Earlier siblings with this node's role, and with its role and name.
  size_t same_role_before = 0;
  size_t same_role_and_name_before = 0;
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

struct RoleAndName {
  std::string_view role;
  std::string_view name;
  bool operator==(const RoleAndName&) const = default;
};

struct RoleAndNameHash {
  size_t operator()(const RoleAndName& k) const {
    const std::hash<std::string_view> hash;
    return hash(k.role) * 31 + hash(k.name);
  }
};

// For every node, the number of its earlier siblings with the same role
// (what it shows as an ancestor) and with the same role and name (what it
// shows as itself). One pass over each parent's children, so a list of
// thousands of rows costs no more than its length.
void CountEarlierSiblings(std::vector<RawNode>& nodes) {
  std::unordered_map<std::string_view, size_t> by_role;
  std::unordered_map<RoleAndName, size_t, RoleAndNameHash> by_role_and_name;
  for (const RawNode& parent : nodes) {
    if (parent.children.size() < 2) continue;  // a single child counts zero of both
    // Fresh maps: clearing a map grown by a long list costs its bucket count.
    by_role = {};
    by_role_and_name = {};
    for (int child : parent.children) {
      RawNode& n = nodes[child];
      n.same_role_before = by_role[n.role]++;
      n.same_role_and_name_before = by_role_and_name[RoleAndName{n.role, n.name}]++;
    }
  }
}

// The referenced nodes with their locations. The node list is the tree's
// pre-order walk, so the open ancestors of a node are always a prefix of
// the chain kept below; each ancestor's part of the path is written once,
// when it is entered, and cut off again when the walk leaves it.
std::vector<AriaNode> Referenced(std::vector<RawNode>& nodes) {
  CountEarlierSiblings(nodes);
  struct Open {
    int index;
    size_t path_size;  // the path's length with this node's part appended
  };
  std::vector<Open> chain;  // open ancestors, without the root
  std::string path;
  std::vector<AriaNode> out;
  for (int i = 1; i < static_cast<int>(nodes.size()); ++i) {
    RawNode& n = nodes[i];
    while (!chain.empty() && chain.back().index != n.parent) chain.pop_back();
    const size_t ancestors_size = chain.empty() ? 0 : chain.back().path_size;
    path.resize(ancestors_size);
    if (!n.children.empty()) {
      path += n.role;
      if (!n.name.empty()) {
        path += '=';
        path += std::string_view(n.name).substr(0, kMaxAncestorNameBytes);
      }
      path += '#';
      path += std::to_string(n.same_role_before);
      path += " > ";
      chain.push_back(Open{i, path.size()});
    }
    if (n.ref.empty()) continue;
    std::string location = path.substr(0, ancestors_size);
    location += "self#";
    location += std::to_string(n.same_role_and_name_before);
    out.push_back(AriaNode{std::move(n.role), std::move(n.name), std::move(n.ref),
                           std::move(location), n.disabled});
  }
  return out;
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
    int index = static_cast<int>(nodes.size());
    nodes[parent].children.push_back(index);
    nodes.push_back(std::move(node));
    open.push_back(index);
  }

  return Referenced(nodes);
}

}  // namespace qv::browser
