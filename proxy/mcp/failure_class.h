// The failure classes of element interactions, derived from the failure
// text of a click, type, hover or select_option. Internal to package mcp.
#ifndef QV_MCP_FAILURE_CLASS_H_
#define QV_MCP_FAILURE_CLASS_H_

#include <string_view>

namespace qv::mcp {

// "stale_ref", "ambiguous_selector", "cannot_click_option",
// "invalid_css_syntax", "matched_0_elements", "covered_element" or "other":
// the first marker
// found in `text` (case-sensitive), in a fixed order, so a marker anywhere in
// the worker's or the supervisor's message counts.
std::string_view FailureClassOf(std::string_view text);

}  // namespace qv::mcp

#endif  // QV_MCP_FAILURE_CLASS_H_
