#include "proxy/cmd/veskarn/prefilter.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace qv::veskarn {

namespace {

// How many characters of a segment the patterns spell out: enough that the
// paths of an app's ordinary pages and uploads do not match, few enough that
// the spellings of one segment stay a few dozen patterns.
constexpr size_t kSpelledChars = 3;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWildcard(const std::string& segment) { return segment == "*" || segment == "**"; }

// `c` as a pattern character that stands for itself.
std::string Literal(char c) {
  if (c == '*' || c == '?' || c == '\\') return std::string{'\\', c};
  return std::string(1, c);
}

// Adds `c` in both letter cases.
void AddCases(char c, std::vector<std::string>& out) {
  out.push_back(Literal(c));
  if (c >= 'a' && c <= 'z') out.push_back(Literal(static_cast<char>(c - 'a' + 'A')));
  if (c >= 'A' && c <= 'Z') out.push_back(Literal(static_cast<char>(c - 'A' + 'a')));
}

// The segment's characters, each with every way the browser may write it:
// itself in either case, or as a percent-escape with hex digits of either
// case. A segment keeps the escapes it does not decode; those are written
// as an escape, or (read by a server) as the character they stand for.
std::vector<std::vector<std::string>> Spellings(std::string_view segment) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < segment.size() && out.size() < kSpelledChars;) {
    std::vector<std::string> ways{"%??"};
    if (segment[i] == '%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 &&
        HexValue(segment[i + 2]) >= 0) {
      const int c = HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]);
      if (c > 0x20 && c < 0x7f) AddCases(static_cast<char>(c), ways);
      i += 3;
    } else {
      AddCases(segment[i], ways);
      i += 1;
    }
    out.push_back(std::move(ways));
  }
  return out;
}

// The segment of `segments` whose spelling leaves the fewest other paths
// matching: the one with the most characters spelled out, the first of
// equals. Null when every segment is a wildcard.
const std::string* Anchor(const std::vector<std::string>& segments) {
  const std::string* best = nullptr;
  size_t best_chars = 0;
  for (const std::string& s : segments) {
    if (IsWildcard(s)) continue;
    const size_t chars = Spellings(s).size();
    if (best == nullptr || chars > best_chars) {
      best = &s;
      best_chars = chars;
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> GuardrailPauseGlobs(
    const std::vector<guardrail::CompiledPattern>& patterns) {
  std::set<std::string> globs;
  for (const guardrail::CompiledPattern& p : patterns) {
    const std::string* anchor = Anchor(p.segments());
    if (anchor == nullptr) return {"*"};
    // The anchor segment follows a slash wherever it stands in the path,
    // or an escape a server reads as one (%2F, %5C). Its spellings are
    // matched anywhere in the address, after whatever character, so dot
    // segments, doubled slashes, ";params" and whatever precedes the anchor
    // are all covered. Not asking for the slash before it pauses a few more
    // addresses (the anchor inside a word), but takes half the patterns:
    // the browser matches each one against the whole address of every
    // request, which for an address of megabytes holds up its own thread.
    std::vector<std::string> heads{"*"};
    for (const std::vector<std::string>& ways : Spellings(*anchor)) {
      std::vector<std::string> next;
      next.reserve(heads.size() * ways.size());
      for (const std::string& h : heads) {
        for (const std::string& w : ways) next.push_back(h + w);
      }
      heads = std::move(next);
    }
    for (std::string& h : heads) globs.insert(std::move(h) + "*");
  }
  return {globs.begin(), globs.end()};
}

std::vector<std::string> OtherHostPauseGlobs(std::string_view host) {
  if (host.empty()) return {};
  const std::string authority =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  std::vector<std::string> globs;
  for (std::string_view scheme : {"http://", "https://"}) {
    // An address that shares the first `i` characters of the authority and
    // then differs. Addresses as the browser sends them hold printable
    // ASCII only (anything else is escaped).
    std::string head(scheme);
    auto leave = [&](auto keeps) {
      for (char c = '!'; c <= '~'; ++c) {
        if (!keeps(c)) globs.push_back(head + Literal(c) + "*");
      }
    };
    for (char want : authority) {
      leave([want](char c) { return c == want; });
      head += Literal(want);
    }
    // The whole host, then anything but a port or the path ("host.other",
    // "host@other"); and a port-like "host:..." that is a user's password
    // in front of another host.
    leave([](char c) { return c == ':' || c == '/'; });
    globs.push_back(head + ":*@*");
  }
  return globs;
}

}  // namespace qv::veskarn
