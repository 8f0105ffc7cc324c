#include "proxy/browser/temp_folder.h"

#include <fmt/format.h>

#include "proxy/base/files.h"

namespace qv::browser {

Result<std::string> ShortTempBase(size_t room) {
  std::string base = TempDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.size() + room <= kMaxSocketPath) return base;
  constexpr std::string_view kShort = "/tmp";
  if (kShort.size() + room <= kMaxSocketPath) return std::string(kShort);
  return Err(
      fmt::format("no temporary folder short enough for the browser's socket paths ({} "
                  "bytes at most; {} needed below the folder)",
                  kMaxSocketPath, room));
}

}  // namespace qv::browser
