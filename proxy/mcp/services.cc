#include "proxy/mcp/services.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "proxy/base/files.h"

namespace qv::mcp {

Result<std::string> UploadPNGViaTempFile(const Context& ctx, ScreenshotUploader& uploader,
                                         std::string_view session_id, std::string_view png,
                                         std::string_view upload_context) {
  std::string pattern = TempDir() + "/quorvalent-shot-XXXXXX.png";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) return Err("create temp file: " + ErrnoText(errno));
  std::string file(path.data());
  // From here on the file goes away on every way out.
  struct Remover {
    std::string path;
    ~Remover() { unlink(path.c_str()); }
  } remover{file};

  size_t written = 0;
  while (written < png.size()) {
    ssize_t n = write(fd, png.data() + written, png.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Err("write temp file: " + ErrnoText(err));
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Err("close temp file: " + ErrnoText(errno));
  return uploader.UploadScreenshot(ctx, session_id, file, upload_context);
}

}  // namespace qv::mcp
