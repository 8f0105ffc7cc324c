/*
 * Decides which accessibility roles count as interactive, by exact, case-sensitive lookup in a
 * fixed table, and filters snapshot nodes down to those roles.
 */
#include "proxy/browser/roles.h"

#include <algorithm>
#include <array>

namespace qv::browser {
namespace {

// Looked up by linear scan with ==, so "Button" or "button " are not found.
constexpr std::array<std::string_view, 14> kInteractiveRoles = {
    "button", "link",   "textbox", "checkbox",  "radio",      "combobox",         "menuitem",
    "tab",    "switch", "slider",  "searchbox", "spinbutton", "menuitemcheckbox", "menuitemradio",
};

}  // namespace

bool IsInteractiveRole(std::string_view role) {
  return std::find(kInteractiveRoles.begin(), kInteractiveRoles.end(), role) !=
         kInteractiveRoles.end();
}

// Copies each matching node in input order; an empty input or no match gives an empty vector.
std::vector<AriaNode> FilterInteractive(const std::vector<AriaNode>& nodes) {
  std::vector<AriaNode> out;
  for (const AriaNode& n : nodes) {
    if (IsInteractiveRole(n.role)) out.push_back(n);
  }
  return out;
}

}  // namespace qv::browser
