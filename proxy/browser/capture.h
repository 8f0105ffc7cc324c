// A URL captured on a throw-away page, as the supervisor hands it on.
#ifndef QV_BROWSER_CAPTURE_H_
#define QV_BROWSER_CAPTURE_H_

#include <string>

namespace qv::browser {

struct Capture {
  std::string png;  // the PNG bytes
  // The address the page ended on after its redirects, so that a capture
  // that reached another host can be told; "" when the worker did not say.
  std::string url;
  // Why the browser session, with its logins, went before this capture,
  // when no answer has said so yet; "" otherwise.
  std::string session_lost;
};

}  // namespace qv::browser

#endif  // QV_BROWSER_CAPTURE_H_
