// The systemd user-service steps of install and uninstall (the unit file
// and the systemctl calls), apart so tests can run them with a stand-in
// systemctl on PATH, and what install and status say about the optional
// Chromium copy.
#ifndef QV_INSTALL_H_
#define QV_INSTALL_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"

namespace qv::entry {

// The user service's name, as systemctl knows it.
inline constexpr std::string_view kServiceName = "quorvalent-proxy";

// `word` as one double-quoted word of a unit file: quotes and backslashes
// escaped, "%" and "$" doubled so systemd expands nothing in it.
std::string SystemdQuote(std::string_view word);
// `name=value` as one double-quoted word of an Environment= line: quotes and
// backslashes escaped, "%" doubled; "$" stays, as systemd expands no
// variables there. An error for a value holding a line break or another
// control character, which no unit line can carry as written.
Result<std::string> SystemdEnvironmentWord(std::string_view name, std::string_view value);

// What the unit hands the service in its environment: what install itself
// used, so the unit's own start reads the same cloud, broker and label.
struct UnitSettings {
  std::string data_dir;
  std::string api_url;
  // Empty: no line, and the service takes its built-in broker.
  std::string broker_url;
  std::string label;
};
// Where the user manager reads the unit:
// $XDG_CONFIG_HOME (else ~/.config)/systemd/user/quorvalent-proxy.service;
// "" when neither is known.
std::string UserUnitPath();
// Writes the unit for this program and `unit` (mode 0644), only when the
// file there differs; true when it was written.
Result<bool> WriteUserUnit(const UnitSettings& unit);

// Whether this build can fetch the optional Chromium copy: only with a
// pinned digest for the platform's archive.
bool MirrorChromiumAvailable();
// The help text of install --mirror-chromium, which says when the copy is
// unavailable in this build.
std::string MirrorChromiumHelp();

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

// Writes the unit file (when it differs), then daemon-reload and enable
// --now of the user service, within 15 seconds.
Status RegisterPlatformService(std::FILE* out, bool quiet, const UnitSettings& unit);
// Stops (and unless installed from a package, disables) the user service,
// then removes the unit file install wrote; every failure is ignored.
void DeregisterPlatformService(std::FILE* out);

// Reads one line of at most 64 KiB; true for "yes" or "y" in any case,
// blanks around it ignored.
bool ConfirmFromStdin(std::FILE* in);

}  // namespace qv::entry

#endif  // QV_INSTALL_H_
