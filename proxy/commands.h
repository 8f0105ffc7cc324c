// The administration commands of quorvalent-proxy, one file each
// (cmd_<name>.cc). Each takes the arguments after its own word, writes text
// for the user on standard output and warnings and errors on standard error,
// and returns the process's exit status. They are called from the main
// thread before any other thread of the program exists.
#ifndef QV_COMMANDS_H_
#define QV_COMMANDS_H_

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace qv::entry {

using Args = std::span<const std::string>;

int RunInstall(Args args);
int RunUninstall(Args args);
int RunLogin(Args args);
int RunLogout(Args args);
int RunListLogins(Args args);
int RunStatus(Args args);
int RunService(Args args);
int RunWebUI(Args args);
int RunSentryTest(Args args);

// Writes `s` to `f` as it stands, with its secrets masked on standard error
// (redact.h); a null `f` (a caller that wants no output) takes nothing.
void Print(std::FILE* f, const std::string& s);

// The cloud API's base address: QUORVALENT_API_URL when set, else the
// built-in endpoint. The default of every --api-url option.
std::string DefaultAPIURL();

// Whether QUORVALENT_WEBUI_ENABLED (trimmed, any case) is "false", "0" or
// "no".
bool WebUIEnvDisabled();

}  // namespace qv::entry

#endif  // QV_COMMANDS_H_
