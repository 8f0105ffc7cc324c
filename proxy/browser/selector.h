// Element selectors as the agent writes them and as the worker resolves them.
#ifndef QV_BROWSER_SELECTOR_H_
#define QV_BROWSER_SELECTOR_H_

#include <string>
#include <string_view>

namespace qv::browser {

// The selector that addresses an element reference of an accessibility
// snapshot: "aria-ref=" followed by the reference when the whole text is a
// reference, bracketed ("[ref=e12]", "[ref=f1e12]") or bare ("e12",
// "f1e12"); any other text unchanged (no trimming). Applying it twice
// changes nothing. Both the tool server and the worker normalise, and key
// their element indexes on the result.
std::string NormalizeSelector(std::string_view selector);

}  // namespace qv::browser

#endif  // QV_BROWSER_SELECTOR_H_
