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

// `yaml` read as YAML and written back with the value of every key that
// names a password, a token, a secret, a credential, an authorization or a
// key (any letter case, at any depth, whatever the value: a scalar, a block
// of text, a list or a map) replaced by "***", and every other value
// through RedactText (a URL's password, a bearer token); comments are not
// kept. Text that is not YAML, YAML with an alias, and a result larger than
// the settings file may be are left out whole, with a comment saying so.
std::string RedactConfigYAML(std::string_view yaml);

// A zip archive of the entries (name, content) in their order, each
// deflated and without a modification time.
Result<std::string> BuildZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_DIAG_H_
