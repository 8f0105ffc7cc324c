#include "proxy/base/error.h"

#include <system_error>

namespace qv {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const Sentinel& sentinel) : message_(sentinel.text), sentinel_(&sentinel) {}

Error Error::Wrapping(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message_.size());
  text.append(prefix).append(": ").append(cause.message_);
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace qv
