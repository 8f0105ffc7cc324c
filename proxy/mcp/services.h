// The two cloud- and history-side services a tool server may be given:
// the screenshot uploader and the session-statistics reader. Both are
// implemented elsewhere (the upload client, the session-history store);
// either may be absent, which switches its feature off.
#ifndef QV_MCP_SERVICES_H_
#define QV_MCP_SERVICES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/internal/sessionhistory/records.h"

namespace qv::mcp {

// Upload contexts.
inline constexpr std::string_view kUploadContextLive = "live";
inline constexpr std::string_view kUploadContextBug = "bug";

class ScreenshotUploader {
 public:
  virtual ~ScreenshotUploader() = default;
  // Uploads the PNG file at `png_path` for `session_id`; the stored
  // screenshot's URL. `upload_context` is "live" or "bug". Safe from any
  // thread (background uploads run beside tool calls).
  virtual Result<std::string> UploadScreenshot(const Context& ctx, std::string_view session_id,
                                               std::string_view png_path,
                                               std::string_view upload_context) = 0;
};

class SessionStatsReader {
 public:
  virtual ~SessionStatsReader() = default;
  // The history record of `session_id`; nullopt when it does not exist.
  virtual Result<std::optional<sessionhistory::Session>> Get(std::string_view session_id) = 0;
};

// The error of an upload that EndPendingUploads ended, or that was asked
// for after it: "upload: the program is stopping".
inline const Sentinel kErrUploadStopped{"upload: the program is stopping"};

// Writes `png` to a fresh temporary file ("quorvalent-shot-<pid>-*.png" in
// the system's temporary folder), uploads it and removes the file on every
// way out. `bug_id` names the bug the screenshot belongs to (0: a live
// frame), for the line EndPendingUploads writes when it ends the upload.
// Errors: "create temp file: ...", "write temp file: ...", "close temp
// file: ...", kErrUploadStopped, or the uploader's own error unchanged.
Result<std::string> UploadPNGViaTempFile(const Context& ctx, ScreenshotUploader& uploader,
                                         std::string_view session_id, std::string_view png,
                                         std::string_view upload_context, int64_t bug_id = 0);

// Ends every upload of this process still running and refuses new ones:
// each is cancelled and waited for up to `grace`; the temporary file of one
// that has not ended by then is removed here. Every bug whose screenshot is
// thereby lost is logged by id. For the stop of the program; safe from any
// thread.
void EndPendingUploads(std::chrono::milliseconds grace = std::chrono::seconds(5));

// Takes uploads again after EndPendingUploads. For tests that stop uploads
// and go on in the same process.
void ResumeUploadsForTesting();

// Removes the temporary screenshot files ("quorvalent-shot-*.png") that
// processes no longer running left behind (a run killed mid-upload); the
// files of running processes stay. Returns how many were removed.
int RemoveLeftoverScreenshots();

}  // namespace qv::mcp

#endif  // QV_MCP_SERVICES_H_
