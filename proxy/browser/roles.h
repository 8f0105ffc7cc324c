// The roles of accessibility-tree elements a user can act on. Only elements
// with one of these roles become elements of the knowledge graph.
#ifndef QV_BROWSER_ROLES_H_
#define QV_BROWSER_ROLES_H_

#include <string_view>
#include <vector>

#include "proxy/browser/records.h"

namespace qv::browser {

// Whether `role` is one of the fourteen interactive roles ("button", "link",
// "textbox", "checkbox", "radio", "combobox", "menuitem", "tab", "switch",
// "slider", "searchbox", "spinbutton", "menuitemcheckbox", "menuitemradio");
// exact, case-sensitive.
bool IsInteractiveRole(std::string_view role);

// The nodes whose role is interactive, in their order.
std::vector<AriaNode> FilterInteractive(const std::vector<AriaNode>& nodes);

}  // namespace qv::browser

#endif  // QV_BROWSER_ROLES_H_
