// Lists of strings as one text: the bracketed "%v" form messages print, and
// items joined by a separator.
#ifndef QV_BASE_LISTS_H_
#define QV_BASE_LISTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// "[a b c]": the items joined by blanks inside brackets ("%v" of a list).
std::string FormatList(const std::vector<std::string>& items);

// The items with `sep` between them; "" for no items, the item itself for
// one.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep);

}  // namespace qv

#endif  // QV_BASE_LISTS_H_
