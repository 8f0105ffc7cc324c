// Where quorvalent-proxy keeps its files: one per-user data directory and a
// few fixed names under it. Every function reads the environment afresh and
// only computes a path; none creates anything, except MigrateLegacy, which
// `install` calls once to bring the files of an older installation over.
// Safe from any thread as long as nobody changes the environment meanwhile.
#ifndef QV_INTERNAL_PATHS_PATHS_H_
#define QV_INTERNAL_PATHS_PATHS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::paths {

// The data directory: QUORVALENT_DATA_DIR exactly as given when set, else
// $XDG_DATA_HOME/quorvalent, else $HOME/.local/share/quorvalent, else
// "quorvalent-data" relative to the working directory.
std::string DataDir();
// DataDir()/browsers: the parent of the optional Chromium copies.
std::string BrowsersDir();
// BrowsersDir()/chromium-<revision>.
std::string ChromiumDir(std::string_view revision);
// DataDir()/state.json.
std::string StateFile();
// DataDir()/proxy.log (reserved; nothing writes it).
std::string LogFile();
// DataDir()/webui-token.
std::string WebUITokenFile();
// The older installation's folder, <config dir>/quorvalent-proxy, where the
// config dir is $XDG_CONFIG_HOME when it is absolute, else $HOME/.config;
// "" when neither is usable.
std::string LegacyDataDir();

// What MigrateLegacy did: the files and bytes copied, and the first error.
struct MigrateResult {
  int files = 0;
  int64_t bytes = 0;
  std::optional<Error> error;
};

// Copies the legacy tree into the data directory when the data directory is
// missing or empty; the legacy tree is never changed. Folders are made 0700,
// files 0600. Only regular files are copied (a symlink as the file it points
// to); any other kind of entry (FIFO, socket, device, a symlink to a folder)
// is skipped and the copy goes on. The first failure ends the copy and is
// the result's error, with the counts reached so far; when nothing failed,
// the first skipped entry is.
MigrateResult MigrateLegacy();

}  // namespace qv::paths

#endif  // QV_INTERNAL_PATHS_PATHS_H_
