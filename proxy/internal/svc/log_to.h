// Writing a line through the logger a part of the service was given.
#ifndef QV_INTERNAL_SVC_LOG_TO_H_
#define QV_INTERNAL_SVC_LOG_TO_H_

#include <memory>
#include <string_view>

#include "proxy/base/log.h"

namespace qv::svc {

// Logs through `log`, or through the process's logger when `log` is null.
inline void LogTo(const std::shared_ptr<Logger>& log, LogLevel level, std::string_view msg,
                  const LogAttrs& attrs = {}) {
  if (log == nullptr) {
    Log(level, msg, attrs);
    return;
  }
  if (log->Enabled(level)) log->Log(level, msg, attrs);
}

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_LOG_TO_H_
