// The dashboard's access token: how it is made and how a presented one is
// checked. Internal to the package.
#ifndef QV_INTERNAL_WEBUI_TOKEN_H_
#define QV_INTERNAL_WEBUI_TOKEN_H_

#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::webui {

// QUORVALENT_WEBUI_TOKEN when set and not empty, else 32 random bytes as
// unpadded URL-safe base64 (43 characters).
Result<std::string> GenerateToken();

// Whether `presented` is the token, compared in time independent of where
// the two differ.
bool TokenMatches(std::string_view presented, std::string_view token);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_TOKEN_H_
