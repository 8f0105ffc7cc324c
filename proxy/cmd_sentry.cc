// The hidden sentry-test command: sends one report so an operator can see
// that error reporting reaches the service.
#include <cstdio>

#include "proxy/base/error.h"
#include "proxy/commands.h"
#include "proxy/internal/config/config.h"
#include "proxy/internal/observability/observability.h"

namespace qv::entry {

int RunSentryTest(Args) {
  if (config::Stage() == "prod") {
    std::fprintf(stderr, "sentry-test: not available in prod\n");
    return 1;
  }
  observability::InitSentry("proxy");
  observability::CaptureError(Error("OBS-1 induced test error — proxy"));
  std::fprintf(stderr, "sentry-test: error sent, flushing…\n");
  observability::Flush(observability::kFlushTimeout);
  return 0;
}

}  // namespace qv::entry
