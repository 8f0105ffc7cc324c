/*
 * Turns a driver's interaction error into a marker-led answer by trying cases in a fixed order: a
 * covering element first, then reference selectors, then an ambiguity with candidates read from a
 * fresh snapshot, then invalid CSS, then a timed-out selector that matches nothing or an <option>.
 * The regexes are function-local statics compiled once and shared by every call. Every look at the
 * page goes through PageProbe, and a failed probe gives "", so the caller keeps the driver's plain
 * text. UnescapeHTML and CertificateAdvice stand on their own.
 */
#include "proxy/cmd/veskarn/translate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/json.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"
#include "proxy/browser/aria_snapshot.h"

namespace qv::veskarn {

namespace {

// Captures the total the driver reports, e.g. "resolved to 14 elements" gives 14.
const RE2& AmbiguityRe() {
  static const RE2 re(R"(resolved to (\d+) elements)");
  return re;
}
const RE2& ListedElementRe() {
  // Multi-line, and captures the inner HTML of each numbered line such as "1) <button
  // class=x>Save</button>"; the lazy group stops at the first closing tag.
  static const RE2 re(R"((?m)^\s*\d+\)\s*<[^>]+>(.*?)</[^>]+>)");
  return re;
}
const RE2& QuotedNameRe() {
  // Takes the first double-quoted run of two or more characters, e.g. text="Sign in" gives Sign
  // in; a one-letter quote would contain-match nearly every name, so it never qualifies.
  static const RE2 re(R"re("([^"]{2,})")re");
  return re;
}
// The driver's report, in its log of retries, of another element on top of
// the target at the point it would act on.
const RE2& CoverRe() {
  static const RE2 re(R"((?m)^\s*-\s*(.+?) intercepts pointer events)");
  return re;
}
const RE2& TimeoutMsRe() {
  static const RE2 re(R"(Timeout (\d+)ms exceeded)");
  return re;
}

// Compiled at start-up so a bad pattern shows at once, not after the first
// failed click.
[[maybe_unused]] const bool kCompiled = [] {
  // && stops at the first pattern that is not ok, so the ones after it are then compiled on first
  // use instead.
  return AmbiguityRe().ok() && ListedElementRe().ok() && QuotedNameRe().ok() && CoverRe().ok() &&
         TimeoutMsRe().ok();
}();

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Both words may appear anywhere and in either order.
bool IsTimeoutText(std::string_view s) { return Contains(s, "Timeout") && Contains(s, "exceeded"); }

bool IsInvalidSelectorText(std::string_view s) {
  return Contains(s, "is not a valid selector") || Contains(s, "while parsing css selector");
}

// hidden marks a listed element that no snapshot node matched by name; such a candidate carries
// only its name.
struct Candidate {
  std::string ref;
  std::string role;
  std::string name;
  bool hidden = false;
};

// Empty fields are left out, so a hidden candidate is written as {"name":"...","hidden":true}.
std::string CandidatesJSON(const std::vector<Candidate>& cs) {
  json::Writer w;
  w.BeginArray();
  for (const Candidate& c : cs) {
    w.BeginObject();
    if (!c.ref.empty()) w.Field("ref", c.ref);
    if (!c.role.empty()) w.Field("role", c.role);
    if (!c.name.empty()) w.Field("name", c.name);
    if (c.hidden) w.Field("hidden", true);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string StaleRefText(const std::string& selector) {
  return fmt::format(
      "stale_ref: {} no longer resolves to any element -- the page likely changed since the "
      "chrome.snapshot call that produced this ref. Call chrome.snapshot again and use a fresh "
      "ref; never retry the same one.",
      Quote(selector));
}

// Pairs each listed element with the first untaken snapshot node of exactly the same name; taken
// keeps two listed "Save" buttons from sharing one ref, and a third listed "Save" with only two
// such nodes becomes a hidden candidate. Returns empty when nothing is listed or the snapshot
// fails.
std::vector<Candidate> AmbiguityCandidates(std::string_view error, PageProbe& page) {
  std::vector<std::string> listed;
  {
    re2::StringPiece input(error.data(), error.size());
    std::string inner;
    while (RE2::FindAndConsume(&input, ListedElementRe(), &inner)) listed.push_back(inner);
  }
  if (listed.empty()) return {};
  Result<std::string> snap = page.Snapshot();
  if (!snap) return {};
  std::vector<browser::AriaNode> nodes = browser::ParseAriaSnapshot(*snap);
  std::vector<bool> taken(nodes.size(), false);
  std::vector<Candidate> out;
  for (const std::string& raw : listed) {
    // The driver prints inner HTML, while snapshot names are plain text, so entities are decoded
    // and space trimmed before comparing.
    const std::string text(TrimSpace(UnescapeHTML(raw)));
    bool found = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (taken[i] || nodes[i].name != text) continue;
      taken[i] = true;
      out.push_back({nodes[i].ref, nodes[i].role, nodes[i].name, false});
      found = true;
      break;
    }
    if (!found) out.push_back({"", "", text, true});
  }
  return out;
}

// Matches case-insensitively when either name contains the other, skips names under two bytes and
// keeps at most five, in snapshot order; quoted "Sign in" finds both "Sign in now" and "sign".
std::string NearestNameHint(const std::string& selector, PageProbe& page) {
  std::string quoted;
  if (!RE2::PartialMatch(selector, QuotedNameRe(), &quoted)) return "";
  const std::string needle = ToLowerASCII(quoted);
  Result<std::string> snap = page.Snapshot();
  if (!snap) return "";
  std::vector<Candidate> out;
  for (const browser::AriaNode& n : browser::ParseAriaSnapshot(*snap)) {
    const std::string name = ToLowerASCII(n.name);
    if (name.size() < 2) continue;
    if (!Contains(name, needle) && !Contains(needle, name)) continue;
    out.push_back({n.ref, n.role, n.name, false});
    if (out.size() == 5) break;
  }
  if (out.empty()) return "";
  return "Nearest matches by name on the current page: " + CandidatesJSON(out);
}

// The longest description of a covering element the answer keeps: the
// driver prints it as the start of its HTML, which can be long.
constexpr size_t kMaxCoverBytes = 200;

// The covered_element text when the driver gave up because another element
// kept lying over the target; "" when it did not say so. The driver's own
// log repeats the same few lines once per retry, so only what covers the
// target and how long that was waited for are kept.
std::string CoveredElement(const std::string& selector, std::string_view error) {
  const re2::StringPiece input(error.data(), error.size());
  std::string cover;
  // No cover line gives "", and the translation moves on to its other checks.
  if (!RE2::PartialMatch(input, CoverRe(), &cover)) return "";
  if (cover.size() > kMaxCoverBytes) {
    // The ellipsis shows the description was shortened.
    cover = std::string(CutUTF8(cover, kMaxCoverBytes)) + "\u2026";
  }
  int64_t waited = 0;
  // The wait is named only when a "Timeout Nms exceeded" line is present; otherwise the text is
  // left empty.
  const std::string waited_text =
      RE2::PartialMatch(input, TimeoutMsRe(), &waited) ? fmt::format(" after {}ms", waited) : "";
  return fmt::format(
      "covered_element: {} is covered by another element, {}, which would take the pointer "
      "instead, and it was still there{}. The page is likely in a transition (a shade, an "
      "overlay, a dialog, a toast). Call chrome.snapshot to see what is on top, then retry once "
      "it is gone, or close it first if it is a dialog or banner.",
      Quote(selector), cover, waited_text);
}

// A failed count gives ""; zero matches gives the matched-0 text, with a name hint when one
// exists; a first match that is an <option> gives cannot_click_option; anything else gives "" so
// the driver's own text stands.
std::string OrdinaryTimeout(const std::string& selector, PageProbe& page) {
  Result<int64_t> count = page.Count(selector);
  if (!count) return "";
  if (*count == 0) {
    const std::string hint = NearestNameHint(selector, page);
    if (!hint.empty()) {
      return fmt::format("matched 0 elements: {} matches nothing on the current page. {}",
                         Quote(selector), hint);
    }
    return fmt::format(
        "matched 0 elements: {} matches nothing on the current page -- call chrome.snapshot "
        "again to check the page actually has this element.",
        Quote(selector));
  }
  Result<std::string> tag = page.FirstTagName(selector);
  if (tag && *tag == "option") {
    return fmt::format(
        "cannot_click_option: {} resolves to a native <option> element, which cannot be clicked "
        "directly -- this is a browser-automation limitation, not a defect in the page. Use "
        "chrome.select_option on the <select> element instead.",
        Quote(selector));
  }
  return "";
}

}  // namespace

// One pass, not repeated: "&amp;lt;" becomes "&lt;", because scanning resumes after the first
// semicolon. An unknown or malformed entity is copied byte by byte.
std::string UnescapeHTML(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"},         {"lt", "<"},         {"gt", ">"},        {"quot", "\""},
      {"apos", "'"},        {"nbsp", "\u00a0"},  {"copy", "\u00a9"}, {"reg", "\u00ae"},
      {"hellip", "\u2026"}, {"mdash", "\u2014"}, {"ndash", "\u2013"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    // An '&' with no ';' within 12 bytes is taken literally, which bounds how far one entity can
    // reach.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!ent.empty() && ent[0] == '#') {
      const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      const std::string digits(ent.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // strtoul must consume every digit; empty digits ("&#;", "&#x;"), zero and values past
      // 0x10FFFF stay literal.
      if (!digits.empty() && end != nullptr && *end == '\0' && cp > 0 && cp <= 0x10FFFF) {
        AppendRune(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [name, text] : kNamed) {
        if (ent == name) {
          out += text;
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A count that fails for any reason other than a lost frame gives "", so the action goes on.
std::string StaleRefBeforeAction(const std::string& selector, PageProbe& page) {
  if (!selector.starts_with("aria-ref=")) return "";
  Result<int64_t> count = page.Count(selector);
  if (count) return *count > 0 ? "" : StaleRefText(selector);
  if (Contains(count.error().message(), "Invalid frame in aria-ref selector")) {
    return StaleRefText(selector);
  }
  return "";
}

std::string TranslateInteractionError(const std::string& selector, std::string_view error,
                                      PageProbe& page) {
  if (error.empty()) return "";
  // Checked first, for reference and CSS selectors alike.
  if (std::string covered = CoveredElement(selector, error); !covered.empty()) return covered;
  if (selector.starts_with("aria-ref=")) {
    if (Contains(error, "Invalid frame in aria-ref selector")) return StaleRefText(selector);
    // For references, errors other than a lost frame or a timeout get "": the ambiguity and CSS
    // cases do not apply to them.
    if (!IsTimeoutText(error)) return "";
    // A reference that still resolves (a disabled button, a covered link)
    // is not stale: the driver's own text says what held the action up.
    Result<int64_t> count = page.Count(selector);
    // A count that itself fails falls through, so the reference is reported stale.
    if (count && *count > 0) return "";
    return StaleRefText(selector);
  }
  // Ambiguity is answered only when candidates were found; otherwise the CSS and timeout checks
  // still run.
  if (int64_t matched = 0;
      RE2::PartialMatch(re2::StringPiece(error.data(), error.size()), AmbiguityRe(), &matched)) {
    std::vector<Candidate> cs = AmbiguityCandidates(error, page);
    if (!cs.empty()) {
      // The driver lists only the first few of many matches: say both
      // numbers, so a page with thousands of matches is not read as ten.
      const int64_t listed = static_cast<int64_t>(cs.size());
      // With 40 matched and 10 listed this reads "40 elements (10 of them listed here)"; when
      // matched is not above listed, only the listed count is given.
      const std::string count =
          matched > listed ? fmt::format("{} elements ({} of them listed here)", matched, listed)
                           : fmt::format("{} elements", listed);
      return fmt::format(
          "ambiguous_selector: {} matched {} -- do not guess which one. Act on one of these "
          "candidates by its aria-ref, or call chrome.snapshot again for a fresh read of the "
          "page: {}",
          Quote(selector), count, CandidatesJSON(cs));
    }
  }
  // The driver's error is quoted whole inside the answer.
  if (IsInvalidSelectorText(error)) {
    return fmt::format(
        "invalid_css_syntax: {} is not valid CSS -- the browser rejected it: {}. This tool does "
        "not support jQuery-only pseudo-classes like :contains(). Use an `aria-ref=<ref>` handle "
        "from chrome.snapshot instead (exact, no selector syntax required), or a plain CSS "
        "selector.",
        Quote(selector), error);
  }
  // Only non-reference selectors reach this, since reference selectors returned above.
  if (IsTimeoutText(error)) return OrdinaryTimeout(selector, page);
  return "";
}

std::string CertificateAdvice(std::string_view error) {
  const size_t at = error.find("net::ERR_CERT_");
  if (at == std::string_view::npos) return "";
  size_t end = at;
  while (end < error.size() && (std::isalnum(static_cast<unsigned char>(error[end])) ||
                                error[end] == '_' || error[end] == ':')) {
    ++end;
  }
  return fmt::format(
      "The browser does not trust this site's certificate ({}). Do not try to get around it. If "
      "the site is signed by the team's own certificate authority, ask the user to add that CA "
      "to the browser's certificate store under their home folder (the NSS database "
      "~/.pki/nssdb, for instance: certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n team-ca -i "
      "team-ca.pem) and to start a new session; the README says more.",
      error.substr(at, end - at));
}

}  // namespace qv::veskarn
