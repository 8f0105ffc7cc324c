#include "proxy/browser/selector.h"

#include <re2/re2.h>

namespace qv::browser {
namespace {

// References of the main frame are written without a frame part ("e12"),
// those inside frames with one ("f1e12"); both address an element.
const RE2& BracketedRef() {
  static const RE2 re(R"(^\[ref=((?:f\d+)?e\d+)\]$)");
  return re;
}

const RE2& BareRef() {
  static const RE2 re(R"(^((?:f\d+)?e\d+)$)");
  return re;
}

}  // namespace

std::string NormalizeSelector(std::string_view selector) {
  std::string ref;
  if (RE2::FullMatch(selector, BracketedRef(), &ref) || RE2::FullMatch(selector, BareRef(), &ref)) {
    return "aria-ref=" + ref;
  }
  return std::string(selector);
}

}  // namespace qv::browser
