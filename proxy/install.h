// The systemd user-service steps of install and uninstall, apart so tests
// can run them with a stand-in systemctl on PATH.
#ifndef QV_INSTALL_H_
#define QV_INSTALL_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"

namespace qv::entry {

struct SystemctlResult {
  Status status;
  // What systemctl wrote on its error stream: never shown, only searched
  // for the hint.
  std::string stderr_text;
};

// One run of `systemctl <args>` under ctx (killed when ctx ends). Its
// standard output goes to `out` unless `quiet` or `out` is null.
SystemctlResult RunSystemctl(const Context& ctx, std::FILE* out, bool quiet,
                             const std::vector<std::string>& args);

// `err` with the linger hint added when it (or systemctl's error stream)
// says the user's systemd session is missing; otherwise `err`.
Error EnrichSystemctlError(const Error& err, std::string_view stderr_text);

// daemon-reload, then enable --now of the user service, within 15 seconds.
Status RegisterPlatformService(std::FILE* out, bool quiet);
// Stops (and unless installed from a package, disables) the user service;
// every failure is ignored.
void DeregisterPlatformService(std::FILE* out);

// Reads one line of at most 64 KiB; true for "yes" or "y" in any case,
// blanks around it ignored.
bool ConfirmFromStdin(std::FILE* in);

}  // namespace qv::entry

#endif  // QV_INSTALL_H_
