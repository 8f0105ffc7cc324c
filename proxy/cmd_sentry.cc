// The hidden sentry-test command: sends one report so an operator can see
// that error reporting reaches the service. It exists only to check
// delivery, so it succeeds only when the service accepted the report.
#include <fmt/core.h>

#include <cstdio>
#include <memory>

#include "proxy/base/error.h"
#include "proxy/base/log.h"
#include "proxy/commands.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/observability/observability.h"

namespace qv::entry {

int RunSentryTest(Args) {
  if (config::Stage() == "prod") {
    std::fprintf(stderr, "sentry-test: not available in prod\n");
    return 1;
  }
  // The set-up's own lines ("sentry disabled", "sentry initialized") are
  // what the operator came to read.
  struct RestoreLogger {
    std::shared_ptr<Logger> previous = GetLogger();
    ~RestoreLogger() { SetLogger(previous); }
  } restore;
  SetLogger(NewTextLogger(LogLevel::kInfo));
  observability::InitSentry("proxy");
  if (!observability::Enabled()) {
    std::fprintf(stderr, "sentry-test: error reporting is off; nothing was sent\n");
    return 1;
  }
  observability::CaptureError(Error("OBS-1 induced test error — proxy"));
  std::fprintf(stderr, "sentry-test: error sent, flushing…\n");
  const bool flushed = observability::Flush(observability::kFlushTimeout);
  const size_t delivered = observability::DeliveredCount();
  // What is still being sent is abandoned, so the command ends now.
  observability::Close();
  if (delivered == 0) {
    std::fputs(fmt::format("sentry-test: not delivered: {}\n",
                           flushed ? "the service did not accept the report"
                                   : "no answer from the service within 2s")
                   .c_str(),
               stderr);
    return 1;
  }
  std::fprintf(stderr, "sentry-test: delivered\n");
  return 0;
}

}  // namespace qv::entry
