// The sign-in step shared by the login and install commands.
#ifndef QV_LOGIN_H_
#define QV_LOGIN_H_

#include <string>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/internal/auth/auth.h"

namespace qv::entry {

// Signs in at `api_url` for `label` with the browser flow (`browser`), the
// device flow (`device`), or the flow the environment suggests; nothing is
// printed but the flow's own prompts, and there is no fall-back between
// the flows.
Result<auth::Tokens> PerformOAuth(const Context& ctx, const std::string& api_url,
                                  const std::string& label, bool device, bool browser);

// What stays usable at the server after a login whose revoke was refused is
// removed here: its refresh token, and its access token until it expires.
// Both logout and uninstall report it as a failure the user has to act on.
std::string StillValidAtServer(const auth::Tokens& tokens);

}  // namespace qv::entry

#endif  // QV_LOGIN_H_
