// The install marker: a small JSON file in the data directory saying that
// `install` has put the browser-automation driver and its Chromium on this
// machine. `install` writes it; `status` and the dashboard read it and show
// the browser as installed only when it says so. Nothing else depends on it.
#ifndef QV_INTERNAL_BROWSERINSTALL_BROWSERINSTALL_H_
#define QV_INTERNAL_BROWSERINSTALL_BROWSERINSTALL_H_

#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"

namespace qv::browserinstall {

inline constexpr std::string_view kFileName = "browser-installed.json";

// The marker's content; the zero Marker means "not installed".
struct Marker {
  bool installed = false;     // "installed"
  std::string proxy_version;  // "proxy_version"
  SystemTime installed_at{};  // "installed_at", RFC 3339 with fraction digits

  friend bool operator==(const Marker&, const Marker&) = default;
};

// <data_dir>/browser-installed.json.
std::string Path(std::string_view data_dir);

// Writes the marker in place (mode 0600), replacing earlier content: one
// JSON object, two blanks of indent, keys in the order above, no final
// newline; `installed_at` in the local zone.
Status Write(std::string_view data_dir, bool installed, std::string_view proxy_version,
             SystemTime installed_at);

// The stored marker; the zero Marker when the file does not exist. A file
// that cannot be read or does not hold such an object is an error (readers
// treat it as "not installed").
Result<Marker> Read(std::string_view data_dir);

}  // namespace qv::browserinstall

#endif  // QV_INTERNAL_BROWSERINSTALL_BROWSERINSTALL_H_
