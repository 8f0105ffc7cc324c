// The diagnostics bundle: the configuration with its secrets hidden, and
// the small zip writer the bundle is built with. Internal to the package.
#ifndef QV_INTERNAL_WEBUI_DIAG_H_
#define QV_INTERNAL_WEBUI_DIAG_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/error.h"

namespace qv::webui {

// `yaml` with the value of every "token", "secret", "password", "api_key"
// or "bearer" key (any letter case, any indentation) replaced by "***".
std::string RedactConfigYAML(std::string_view yaml);

// A zip archive of the entries (name, content) in their order, each
// deflated and without a modification time.
Result<std::string> BuildZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_DIAG_H_
