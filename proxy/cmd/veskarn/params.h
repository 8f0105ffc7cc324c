// Decoding of a method's "params" into its record, with the error text the
// worker answers when that fails.
#ifndef QV_CMD_VESKARN_PARAMS_H_
#define QV_CMD_VESKARN_PARAMS_H_

#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/browser/records.h"

namespace qv::veskarn {

// The record decoded from `params`, or "parse <method> params: <why>". A
// request without "params" fails as an empty document does.
template <typename T>
Result<T> DecodeParams(std::string_view method, const std::optional<json::Value>& params) {
  const std::string prefix = "parse " + std::string(method) + " params: ";
  if (!params) return Err(prefix + "unexpected end of JSON input");
  T out;
  if (Status st = browser::FromJSON(*params, &out); !st) {
    return Err(prefix + st.error().message());
  }
  return out;
}

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_PARAMS_H_
