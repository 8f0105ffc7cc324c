// Turns the accessibility snapshot text of a page (the indented outline the
// automation driver writes in its "ai" mode) into the list of elements that
// carry a reference. Pure: no I/O, no shared state; safe from any thread.
#ifndef QV_BROWSER_ARIA_SNAPSHOT_H_
#define QV_BROWSER_ARIA_SNAPSHOT_H_

#include <string_view>
#include <vector>

#include "proxy/browser/records.h"

namespace qv::browser {

// One node per outline line that carries a [ref=...] marker, in text order,
// with its role, its quoted name (cut to 256 bytes, escapes kept as
// written), its reference, its disabled marker and its location: the path
// of its ancestors ("role" or "role=name" cut to 40 bytes, then "#" and the
// number of earlier siblings of the same role) joined with " > ", ending in
// "self#" and the number of earlier siblings with the same role and name.
// Never fails; text without referenced elements gives an empty list.
std::vector<AriaNode> ParseAriaSnapshot(std::string_view text);

}  // namespace qv::browser

#endif  // QV_BROWSER_ARIA_SNAPSHOT_H_
