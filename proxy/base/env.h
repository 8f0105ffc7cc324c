// The environment seam: every read of the process's environment goes
// through here, so that what a setting's variable means is decided in one
// place. No caller tells an unset variable from an empty one.
//
// Thread rule: safe from any thread as long as nobody changes the
// environment meanwhile (setenv is not safe against concurrent reads).
#ifndef QV_BASE_ENV_H_
#define QV_BASE_ENV_H_

#include <chrono>
#include <string>
#include <string_view>

namespace qv {

// The value of the variable `name`; "" when it is unset.
std::string EnvValue(std::string_view name);
// EnvValue(name), or `fallback` when that is "".
std::string EnvOr(std::string_view name, std::string_view fallback);

}  // namespace qv

#endif  // QV_BASE_ENV_H_
