/*
 * Checks how browser-driver errors from an interaction become short, typed answers for an agent.
 * Recorded driver texts go to TranslateInteractionError and StaleRefBeforeAction, together with a
 * PageProbe whose count, first tag name and snapshot each case sets. An empty expected answer
 * means the function gives no translation for that error. FakeProbe counts its own calls, so the
 * tests also pin how many page queries a translation may make. Further tests cover the cap on
 * suggested names, the cutting of a long covering element, HTML entity decoding and certificate
 * advice.
 */
#include "proxy/cmd/veskarn/translate.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::veskarn {
namespace {

// Driver texts as the client library reports them (message, then the call
// log), taken from playwright-core 1.66 with Chromium 156.
constexpr const char* kTimeoutNothing =
    "Timeout 300ms exceeded.\nCall log:\n  - waiting for locator('#nothing')\n";
// With the probe's tag set to "option", this log leads to the cannot_click_option answer instead
// of a plain timeout answer.
constexpr const char* kTimeoutOption =
    "Timeout 300ms exceeded.\nCall log:\n  - waiting for locator('#s option')\n"
    "    - locator resolved to <option value=\"a\">A</option>\n  - attempting click action\n"
    "    2 × waiting for element to be visible, enabled and stable\n"
    "      - element is not visible\n";
// The first two candidates' role and name match refs e2 and e3 of kSnapshot. The third is named
// only through getByText and matches no named node, so the expected answer lists it with its name
// and "hidden":true.
constexpr const char* kAmbiguous =
    "strict mode violation: locator('.save') resolved to 3 elements:\n"
    "    1) <button class=\"save\">Save</button> aka getByRole('button', { name: 'Save', exact: "
    "true })\n"
    "    2) <button class=\"save\">Save & close</button> aka getByRole('button', { name: 'Save "
    "& close' })\n"
    "    3) <button class=\"save\">Save</button> aka locator('div').getByText('Save')\n\n"
    "Call log:\n  - waiting for locator('.save')\n";
// Of many matches the driver lists only the first few.
constexpr const char* kAmbiguousMany =
    "strict mode violation: locator('.save') resolved to 2000 elements:\n"
    "    1) <button class=\"save\">Save</button> aka getByRole('button', { name: 'Save', exact: "
    "true })\n"
    "    2) <button class=\"save\">Save & close</button> aka getByRole('button', { name: 'Save "
    "& close' })\n"
    "    ...\n\n"
    "Call log:\n  - waiting for locator('.save')\n";
// The answer quotes this whole text after "the browser rejected it: ", including the stack line
// and the call log.
constexpr const char* kInvalidCSS =
    "SyntaxError: Failed to execute 'querySelectorAll' on 'Document': 'button:contains(\"x\")' "
    "is not a valid selector.\n    at query (<anonymous>:5955:41)\nCall log:\n"
    "  - waiting for locator('button:contains(\"x\")')\n";
// This frame error makes an aria-ref stale even when the probe's count is 1.
constexpr const char* kInvalidFrame =
    "Invalid frame in aria-ref selector \"aria-ref=f9e1\"\nCall log:\n"
    "  - waiting for locator('aria-ref=f9e1')\n";
// The driver's log repeats its retries; what covers the target is the line
// that ends "intercepts pointer events".
constexpr const char* kCovered =
    "Timeout 5000ms exceeded.\nCall log:\n  - waiting for locator('#go')\n"
    "    - locator resolved to <button id=\"go\">Continue</button>\n"
    "  - attempting click action\n"
    "    2 \u00d7 waiting for element to be visible, enabled and stable\n"
    "      - element is visible, enabled and stable\n      - scrolling into view if needed\n"
    "      - done scrolling\n"
    "      - <div id=\"shade\" class=\"backdrop\"></div> intercepts pointer events\n"
    "    - retrying click action\n    - waiting 20ms\n"
    "      - <div id=\"shade\" class=\"backdrop\"></div> intercepts pointer events\n"
    "    - retrying click action\n";
// The default snapshot of every FakeProbe. The ambiguous cases map to the "Save" buttons e2, e3
// and e5, and the nearest-names case finds the names of e6 and e7. The option line carries no ref.
constexpr const char* kSnapshot =
    "- generic [active] [ref=e1]:\n  - button \"Save\" [ref=e2]\n"
    "  - button \"Save & close\" [ref=e3]\n  - button [ref=e5]: Save\n"
    "  - button \"Sign in now\" [ref=e6]\n  - link \"Sign in help\" [ref=e7]\n"
    "  - combobox [ref=e8]:\n    - option \"A\" [selected]";

// Each method bumps calls and returns its field's value, or an error when that field is nullopt.
class FakeProbe : public PageProbe {
 public:
  std::optional<int64_t> count;  // nullopt: counting fails
  // Message of the Count failure; the StaleRefBeforeAction cases set it to the invalid-frame text
  // to check that it reads as a gone frame.
  std::string count_error = "count failed";
  // nullopt makes FirstTagName fail, as in the "tag unreadable" case.
  std::optional<std::string> tag;
  std::optional<std::string> snapshot = kSnapshot;
  // Lets tests assert how many page queries a call made: zero for a CSS selector's pre-check or
  // for a covered answer.
  int calls = 0;

  Result<int64_t> Count(const std::string&) override {
    ++calls;
    if (!count) return Err(count_error);
    return *count;
  }
  Result<std::string> FirstTagName(const std::string&) override {
    ++calls;
    if (!tag) return Err("evaluation failed");
    return *tag;
  }
  Result<std::string> Snapshot() override {
    ++calls;
    if (!snapshot) return Err("snapshot failed");
    return *snapshot;
  }
};

// Shared tail of every stale_ref answer, which begins with the quoted selector.
const std::string kStale =
    " no longer resolves to any element -- the page likely changed since the chrome.snapshot "
    "call that produced this ref. Call chrome.snapshot again and use a fresh ref; never retry "
    "the same one.";

// Each row runs TranslateInteractionError on one selector and one driver text, against a probe set
// from that row, and compares the whole answer.
TEST(TranslateTest, Table) {
  struct Case {
    const char* name;
    std::string selector;
    std::string error;
    // Number of matches the probe reports. nullopt makes counting fail; after a timeout that still
    // counts as stale for an aria-ref, and leaves the error untranslated for a CSS selector.
    std::optional<int64_t> count;
    std::optional<std::string> tag;
    std::optional<std::string> snapshot;
    // Empty when the error keeps its driver wording. That happens when the call succeeded, a ref
    // still resolves, the target is present, the tag or count cannot be read, the ambiguous case
    // has no snapshot, or the error is of a kind not handled.
    std::string want;
  };
  // A std::string copy, so the optional snapshot field of each row can take it.
  const std::string snap = kSnapshot;
  const std::vector<Case> cases = {
      {"no error", "#a", "", 0, std::nullopt, snap, ""},
      {"ref gone", "aria-ref=e9", kTimeoutNothing, 0, std::nullopt, snap,
       "stale_ref: \"aria-ref=e9\"" + kStale},
      {"ref count fails", "aria-ref=e9", kTimeoutNothing, std::nullopt, std::nullopt, snap,
       "stale_ref: \"aria-ref=e9\"" + kStale},
      {"ref still resolves", "aria-ref=e3", kTimeoutNothing, 1, std::nullopt, snap, ""},
      {"ref in unknown frame", "aria-ref=f9e1", kInvalidFrame, 1, std::nullopt, snap,
       "stale_ref: \"aria-ref=f9e1\"" + kStale},
      {"ref, other error", "aria-ref=e2", kAmbiguous, 0, std::nullopt, snap, ""},
      {"ambiguous", ".save", kAmbiguous, 3, std::nullopt, snap,
       "ambiguous_selector: \".save\" matched 3 elements -- do not guess which one. Act on one "
       "of these candidates by its aria-ref, or call chrome.snapshot again for a fresh read of "
       "the page: [{\"ref\":\"e2\",\"role\":\"button\",\"name\":\"Save\"},{\"ref\":\"e3\","
       "\"role\":\"button\",\"name\":\"Save \\u0026 close\"},{\"name\":\"Save\",\"hidden\":true}]"},
      {"ambiguous, only some listed", ".save", kAmbiguousMany, 2000, std::nullopt, snap,
       "ambiguous_selector: \".save\" matched 2000 elements (2 of them listed here) -- do not "
       "guess which one. Act on one of these candidates by its aria-ref, or call chrome.snapshot "
       "again for a fresh read of the page: [{\"ref\":\"e2\",\"role\":\"button\",\"name\":"
       "\"Save\"},{\"ref\":\"e3\",\"role\":\"button\",\"name\":\"Save \\u0026 close\"}]"},
      {"ambiguous without snapshot", ".save", kAmbiguous, 3, std::nullopt, std::nullopt, ""},
      {"invalid css", "button:contains(\"x\")", kInvalidCSS, 0, std::nullopt, snap,
       "invalid_css_syntax: \"button:contains(\\\"x\\\")\" is not valid CSS -- the browser "
       "rejected it: " +
           std::string(kInvalidCSS) +
           ". This tool does not support jQuery-only pseudo-classes like :contains(). Use an "
           "`aria-ref=<ref>` handle from chrome.snapshot instead (exact, no selector syntax "
           "required), or a plain CSS selector."},
      {"css parse error", "a[", "Error: while parsing css selector \"a[\"", 0, std::nullopt, snap,
       "invalid_css_syntax: \"a[\" is not valid CSS -- the browser rejected it: Error: while "
       "parsing css selector \"a[\". This tool does not support jQuery-only pseudo-classes like "
       ":contains(). Use an `aria-ref=<ref>` handle from chrome.snapshot instead (exact, no "
       "selector syntax required), or a plain CSS selector."},
      {"nothing matches", "#nothing", kTimeoutNothing, 0, std::nullopt, snap,
       "matched 0 elements: \"#nothing\" matches nothing on the current page -- call "
       "chrome.snapshot again to check the page actually has this element."},
      {"nearest names", "text=\"Sign in\"", kTimeoutNothing, 0, std::nullopt, snap,
       "matched 0 elements: \"text=\\\"Sign in\\\"\" matches nothing on the current page. "
       "Nearest matches by name on the current page: [{\"ref\":\"e6\",\"role\":\"button\","
       "\"name\":\"Sign in now\"},{\"ref\":\"e7\",\"role\":\"link\",\"name\":\"Sign in help\"}]"},
      {"quoted part of one character", "text=\"S\"", kTimeoutNothing, 0, std::nullopt, snap,
       "matched 0 elements: \"text=\\\"S\\\"\" matches nothing on the current page -- call "
       "chrome.snapshot again to check the page actually has this element."},
      {"no name near", "text=\"Checkout\"", kTimeoutNothing, 0, std::nullopt, snap,
       "matched 0 elements: \"text=\\\"Checkout\\\"\" matches nothing on the current page -- "
       "call chrome.snapshot again to check the page actually has this element."},
      {"native option", "#s option", kTimeoutOption, 1, "option", snap,
       "cannot_click_option: \"#s option\" resolves to a native <option> element, which cannot "
       "be clicked directly -- this is a browser-automation limitation, not a defect in the "
       "page. Use chrome.select_option on the <select> element instead."},
      {"covered", "#go", kCovered, 1, "button", snap,
       "covered_element: \"#go\" is covered by another element, <div id=\"shade\" "
       "class=\"backdrop\"></div>, which would take the pointer instead, and it was still there "
       "after 5000ms. The page is likely in a transition (a shade, an overlay, a dialog, a "
       "toast). Call chrome.snapshot to see what is on top, then retry once it is gone, or close "
       "it first if it is a dialog or banner."},
      // A covered reference still resolves: it is not stale.
      {"covered ref", "aria-ref=e2", kCovered, 1, std::nullopt, snap,
       "covered_element: \"aria-ref=e2\" is covered by another element, <div id=\"shade\" "
       "class=\"backdrop\"></div>, which would take the pointer instead, and it was still there "
       "after 5000ms. The page is likely in a transition (a shade, an overlay, a dialog, a "
       "toast). Call chrome.snapshot to see what is on top, then retry once it is gone, or close "
       "it first if it is a dialog or banner."},
      {"timeout on a present button", "#b", kTimeoutNothing, 1, "button", snap, ""},
      {"tag unreadable", "#b", kTimeoutNothing, 2, std::nullopt, snap, ""},
      {"count fails", "#b", kTimeoutNothing, std::nullopt, std::nullopt, snap, ""},
      {"other error", "#b", "Target page, context or browser has been closed", 0, std::nullopt,
       snap, ""},
  };
  // A fresh probe per row, so no call count or setting carries over.
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.count = c.count;
    probe.tag = c.tag;
    probe.snapshot = c.snapshot;
    // c.name labels a failing row in the test output.
    EXPECT_EQ(TranslateInteractionError(c.selector, c.error, probe), c.want) << c.name;
  }
}

// Before an interaction waits, a reference is checked with one count.
TEST(TranslateTest, StaleRefBeforeAction) {
  struct Case {
    const char* name;
    std::string selector;
    std::optional<int64_t> count;
    std::string count_error;
    std::string want;
    // Expected number of probe calls: one count for each aria-ref, none for a CSS selector.
    int calls;
  };
  // A failed count makes a ref stale only when its error is the invalid-frame text. Any other
  // failure, as in "cannot tell", leaves the answer empty.
  const Case cases[] = {
      {"gone", "aria-ref=e91", 0, "", "stale_ref: \"aria-ref=e91\"" + kStale, 1},
      {"resolves", "aria-ref=e91", 1, "", "", 1},
      {"frame gone", "aria-ref=f3e9", std::nullopt, kInvalidFrame,
       "stale_ref: \"aria-ref=f3e9\"" + kStale, 1},
      {"cannot tell", "aria-ref=e4", std::nullopt,
       "Target page, context or browser has been closed", "", 1},
      {"css", "#save", 0, "", "", 0},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.count = c.count;
    probe.count_error = c.count_error;
    EXPECT_EQ(StaleRefBeforeAction(c.selector, probe), c.want) << c.name;
    // Every ref row expects exactly one call, so the pre-check never reads the snapshot or the
    // tag.
    EXPECT_EQ(probe.calls, c.calls) << c.name;
  }
}

// All eight buttons contain "pay now" when case is ignored. The answer lists e5 but not e6, so at
// most five names are suggested, taken in snapshot order.
TEST(TranslateTest, NearestNamesStopAtFive) {
  std::string snap;
  for (int i = 0; i < 8; ++i) {
    // For i = 0 this appends `- button "Pay now 0" [ref=e1]`, so the refs run from e1 to e8.
    snap += "- button \"Pay now " + std::to_string(i) + "\" [ref=e" + std::to_string(i + 1) + "]\n";
  }
  FakeProbe probe;
  probe.count = 0;
  probe.snapshot = snap;
  const std::string t = TranslateInteractionError("text=\"pay now\"", kTimeoutNothing, probe);
  EXPECT_NE(t.find("\"ref\":\"e5\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"ref\":\"e6\""), std::string::npos) << t;
}

// The driver prints the start of the cover's HTML, which an app's inline
// styles make long: the answer keeps only its beginning.
TEST(TranslateTest, LongCoverIsCut) {
  // A covering element of over 3000 bytes, almost all of it inline style.
  const std::string cover = "<div style=\"" + std::string(3000, 'x') + "\"></div>";
  // The log has only the intercepts line and no "locator resolved" line.
  const std::string error = "Timeout 300ms exceeded.\nCall log:\n      - " + cover +
                            " intercepts pointer events\n    - retrying click action\n";
  FakeProbe probe;
  // The probe keeps its defaults; with count unset, any count query would fail.
  const std::string got = TranslateInteractionError("#go", error, probe);
  EXPECT_TRUE(
      got.starts_with("covered_element: \"#go\" is covered by another element, "
                      "<div style=\"xxx"))
      << got;
  // The cut ends in an ellipsis, U+2026, right after the kept x's.
  EXPECT_NE(got.find("x\u2026, which would take the pointer"), std::string::npos) << got;
  // Under 600 bytes, although the cover alone is over 3000.
  EXPECT_LT(got.size(), 600u);
  // No page query is made: the covered answer comes from the error text alone.
  EXPECT_EQ(probe.calls, 0);
}

TEST(TranslateTest, UnescapeHTML) {
  // Named, decimal and hex entities decode. A & with no ';' after its name, unknown names and &#0;
  // stay as written. Decoding is one pass, so "&amp;lt;" gives "&lt;", not "<", and &nbsp; gives
  // U+00A0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Save &amp; close", "Save & close"},
      {"&lt;b&gt;", "<b>"},
      {"&#39;x&#x41;", "'xA"},
      {"a &b c", "a &b c"},
      {"&amp;lt;", "&lt;"},
      {"&nbsp;", "\u00a0"},
      {"&unknown;", "&unknown;"},
      {"&#0;", "&#0;"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeHTML(in), want) << in;
}

// An untrusted certificate is the user's to fix: the answer names the code,
// where the browser's CA store is, and tells the agent not to work around it.
TEST(TranslateTest, CertificateAdvice) {
  // The advice names the net:: code in parentheses, points to the browser's NSS store at
  // ~/.pki/nssdb, and warns against working around it.
  const std::string t = CertificateAdvice(
      "page.goto: net::ERR_CERT_AUTHORITY_INVALID at https://127.0.0.1:4443/\nCall log: ...");
  EXPECT_NE(t.find("(net::ERR_CERT_AUTHORITY_INVALID)"), std::string::npos) << t;
  EXPECT_NE(t.find("~/.pki/nssdb"), std::string::npos) << t;
  EXPECT_NE(t.find("Do not try to get around it"), std::string::npos) << t;
  // A network error that is not about a certificate gives no advice.
  EXPECT_EQ(CertificateAdvice("page.goto: net::ERR_CONNECTION_REFUSED at http://127.0.0.1:1/"), "");
}

}  // namespace
}  // namespace qv::veskarn
