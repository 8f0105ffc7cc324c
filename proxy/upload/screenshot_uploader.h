// The Uploader as the tool server's ScreenshotUploader. Header-only on
// purpose: the upload package itself stays free of the tool server, and only
// the session-start code that joins the two includes this.
#ifndef QV_UPLOAD_SCREENSHOT_UPLOADER_H_
#define QV_UPLOAD_SCREENSHOT_UPLOADER_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/mcp/services.h"
#include "proxy/upload/upload.h"

namespace qv::upload {

class ScreenshotUploaderAdapter : public mcp::ScreenshotUploader {
 public:
  explicit ScreenshotUploaderAdapter(std::shared_ptr<const Uploader> uploader)
      : uploader_(std::move(uploader)) {}

  Result<std::string> UploadScreenshot(const Context& ctx, std::string_view session_id,
                                       std::string_view png_path,
                                       std::string_view upload_context) override {
    return uploader_->UploadScreenshot(ctx, session_id, png_path, upload_context);
  }

 private:
  std::shared_ptr<const Uploader> uploader_;
};

// `uploader` behind the tool server's interface.
inline std::shared_ptr<mcp::ScreenshotUploader> AsScreenshotUploader(
    std::shared_ptr<const Uploader> uploader) {
  return std::make_shared<ScreenshotUploaderAdapter>(std::move(uploader));
}

}  // namespace qv::upload

#endif  // QV_UPLOAD_SCREENSHOT_UPLOADER_H_
