// Errors as values, in the way the rest of the system reports failures.
//
// An Error is a text plus an optional cause (what it wraps) and an optional
// sentinel identity, so a caller several layers up can still ask "was this a
// not-found?" through any amount of wrapping. Errors are cheap to copy (the
// cause chain is shared) and safe to read from any thread once built.
#ifndef QV_BASE_ERROR_H_
#define QV_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Identity of a sentinel error. Define one per condition as a namespace-level
// constant: `inline const qv::Sentinel kErrNoEntry{"no entry"};` and compare
// through Is(); the address is the identity, the text is the message.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  // An error whose message is `message`, with no cause.
  explicit Error(std::string message);
  // The error of a sentinel: its text, its identity.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // The full message, causes included ("svc: token store: no entry").
  const std::string& message() const { return message_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // The sentinel this error is (not wraps), or null.
  const Sentinel* sentinel() const { return sentinel_; }

  // Builds an error whose text is `prefix + ": " + cause.message()` and whose
  // cause is `cause`.
  static Error Wrapping(std::string_view prefix, Error cause);
  // Builds an error with a message of the caller's own making that still
  // wraps `cause` for Is(): the message need not begin with a prefix, and
  // need not contain the cause's text at all.
  static Error WithCause(std::string message, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
};

// A value or the Error that kept it from being made. It is a std::expected in
// all but name; the name exists so the compiler refuses a dropped result: a
// caller that truly does not care says so with IgnoreError() and a reason.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // What the monadic operations of std::expected and its own constructors
  // give back.
  Result(std::expected<T, Error> other)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

// Drops a Result on purpose. The call site says why in a comment: the
// failure was already reported, or nothing better could be done about it.
template <typename T>
inline void IgnoreError(const Result<T>&) {}

// The failed value of a Result or Status: `return qv::Err("bad input");`.
inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Err(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Err(const Sentinel& sentinel) {
  return std::unexpected<Error>(Error(sentinel));
}

// Success of a Status.
inline Status Ok() { return {}; }

// "prefix: <cause>" wrapping `cause`.
inline Error Wrap(Error cause, std::string_view prefix) {
  return Error::Wrapping(prefix, std::move(cause));
}

// Whether `err` is `sentinel` or wraps it at any depth.
bool Is(const Error& err, const Sentinel& sentinel);

// The C library's text for the error number `err` (errno), such as "No such
// file or directory"; an unknown number reads "Unknown error <n>".
std::string ErrnoText(int err);

}  // namespace qv

#endif  // QV_BASE_ERROR_H_
