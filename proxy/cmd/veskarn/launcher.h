// The Launcher owns the automation driver process and the one Chromium the
// worker drives. Both start lazily, the first time something needs the
// browser, and Close() tears both down. It also captures a URL on a
// throw-away page of its own (no listeners) in a browser context of its own; a failed capture
// closes that page and context, never the browser that holds the current page.
//
// When the driver or Chromium has died (crashed, killed), the next Browser()
// or capture notices it, drops the dead handles and starts both again, so
// one crash does not fail every later call until the worker is replaced.
//
// Thread-safe: one mutex is held across each operation, so a Close() from
// the signal watch or the parent poll waits for a running capture or start.
#ifndef QV_CMD_VESKARN_LAUNCHER_H_
#define QV_CMD_VESKARN_LAUNCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/launch_options.h"
#include "proxy/lib/playwright/connection.h"
#include "proxy/lib/playwright/objects.h"

namespace qv::veskarn {

// What the owner of the launcher adds to each browser it starts and to each
// throw-away page: the interception that holds them to the session's
// policies, and the refusal it gave the page's navigation (a policy's
// answer, not a failure of the page).
struct ThrowAwayHooks {
  // Runs on each browser right after it started; an error ends the start
  // (a browser without it must not be used).
  std::function<Status(const std::shared_ptr<playwright::Browser>&)> started;
  // Runs on each throw-away page before it loads; an error ends the capture.
  std::function<Status(const std::shared_ptr<playwright::Page>&)> prepare;
  // The refusal text for the page's navigation, if one was refused.
  std::function<std::optional<std::string>(const std::shared_ptr<playwright::Page>&)> refusal;
};

class Launcher {
 public:
  explicit Launcher(browser::LaunchOptions opts) : opts_(std::move(opts)) {}
  // Closes (see Close()).
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The running browser, starting driver and Chromium first when needed.
  Result<std::shared_ptr<playwright::Browser>> Browser();
  // Counts browser starts; a page opened under an earlier count belongs to a
  // browser that is gone.
  uint64_t Epoch();

  // The PNG of `url` captured on a throw-away page (full scrollable page or
  // viewport). `ctx` is not consulted: opening the page, its load and the
  // capture share one budget of 40 s, and its closing has 5 s more.
  // `landed`, when given, gets the address the page ended on after its
  // redirects; `scale`, what a full page too long for an answer's image
  // was shrunk by (1 when it was not).
  Result<std::string> TakeScreenshot(const Context& ctx, const std::string& url, bool full_page,
                                     std::string* landed = nullptr, double* scale = nullptr);
  // The same as standard base64 with padding.
  Result<std::string> TakeScreenshotBase64(const Context& ctx, const std::string& url,
                                           bool full_page, std::string* landed = nullptr,
                                           double* scale = nullptr);

  // Sets the hooks of later throw-away pages.
  void SetThrowAwayHooks(ThrowAwayHooks hooks);

  // Closes the browser and stops the driver; does nothing when nothing runs.
  void Close();

  // The driver's process id, or -1 when none runs (for tests and logs).
  pid_t DriverPID();
  // The connection to the running driver, or null when none runs.
  std::shared_ptr<playwright::Connection> DriverConnection();

 private:
  Status StartLocked() QV_REQUIRES(mu_);
  void ResetLocked() QV_REQUIRES(mu_);
  bool AliveLocked() const QV_REQUIRES(mu_);

  const browser::LaunchOptions opts_;
  Mutex mu_;
  std::shared_ptr<playwright::Connection> conn_ QV_GUARDED_BY(mu_);
  std::shared_ptr<playwright::Browser> browser_ QV_GUARDED_BY(mu_);
  ThrowAwayHooks hooks_ QV_GUARDED_BY(mu_);
  uint64_t epoch_ QV_GUARDED_BY(mu_) = 0;
  // The driver's and Chromium's temporary folder (profiles, artifacts),
  // private to this worker and removed when it closes; empty until the
  // first start.
  std::string scratch_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_LAUNCHER_H_
