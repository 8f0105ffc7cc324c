// Turns the driver's error after a failed element interaction (click, type,
// hover, select_option) into a text that names the kind of failure in a
// leading marker ("stale_ref:", "ambiguous_selector:", "invalid_css_syntax:",
// "matched 0 elements:", "cannot_click_option:", "covered_element:") and
// tells the agent what to do next. The tool server classifies failures by
// these markers.
//
// A translation may look at the page again (count the selector's matches,
// read the first match's tag, take a snapshot) through a PageProbe; a probe
// that fails only makes the translation empty, so the caller falls back to
// its plain text. Runs on the request loop after an interaction failed.
#ifndef QV_CMD_VESKARN_TRANSLATE_H_
#define QV_CMD_VESKARN_TRANSLATE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::veskarn {

// What a translation may ask of the current page.
class PageProbe {
 public:
  virtual ~PageProbe() = default;
  // How many elements match `selector` now.
  virtual Result<int64_t> Count(const std::string& selector) = 0;
  // The lower-case tag name of the first element that matches `selector`.
  virtual Result<std::string> FirstTagName(const std::string& selector) = 0;
  // The page body's accessibility snapshot in "ai" mode.
  virtual Result<std::string> Snapshot() = 0;
};

// The translated text for the normalised `selector` and the driver's error
// text, or "" when no translation applies.
std::string TranslateInteractionError(const std::string& selector, std::string_view error,
                                      PageProbe& page);

// The answer for a reference selector ("aria-ref=...") that resolves to
// nothing, asked before the interaction waits for its element: the stale_ref
// text when the probe counts no match or the reference names a frame the
// page no longer has; "" when it resolves, for other selectors, and when
// the probe cannot tell (the interaction then goes on and is translated as
// usual).
std::string StaleRefBeforeAction(const std::string& selector, PageProbe& page);

// HTML entities of an element's inner text decoded (named ones the driver
// writes, and numeric ones).
std::string UnescapeHTML(std::string_view s);

// What to do about a navigation the browser failed because it does not
// trust the site's certificate (the driver's error names a net::ERR_CERT_
// code): whose step it is and where the browser looks for the CA the site
// was signed with. "" for any other failure.
std::string CertificateAdvice(std::string_view error);

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_TRANSLATE_H_
