// A URL captured on a throw-away page, as the supervisor hands it on.
#ifndef QV_BROWSER_CAPTURE_H_
#define QV_BROWSER_CAPTURE_H_

#include <cstdint>
#include <string>

namespace qv::browser {

// The longest side of an image an answer carries: what the models that read
// the answers take as one image. A full page longer than this is taken
// scaled down to fit it.
inline constexpr int64_t kMaxImageSide = 8000;

struct Capture {
  std::string png;  // the PNG bytes
  // The address the page ended on after its redirects, so that a capture
  // that reached another host can be told; "" when the worker did not say.
  std::string url;
  // Why the browser session, with its logins, went before this capture,
  // when no answer has said so yet; "" otherwise.
  std::string session_lost;
  // The factor the page was shrunk by to fit kMaxImageSide; 1 when the
  // image is at the page's own size.
  double scale = 1;
};

}  // namespace qv::browser

#endif  // QV_BROWSER_CAPTURE_H_
