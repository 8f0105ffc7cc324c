// Percent-encoding of URL query components and path segments, and query
// strings as key/value lists, with one set of rules on both sides, so a
// link or form body this program writes is read back as it was meant. Pure
// functions.
#ifndef QV_BASE_QUERY_H_
#define QV_BASE_QUERY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"

namespace qv {

// Query parameters: each key with its values in the order they came.
using Values = std::map<std::string, std::vector<std::string>>;

// `s` escaped for use inside a query component: letters, digits and "-_.~"
// stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// `s` escaped for use as one path segment: as QueryEscape, but a blank is
// "%20" and "$&+:=@" stay.
std::string PathEscape(std::string_view s);

// The inverse of QueryEscape ("+" is a blank); fails with
// `invalid URL escape "%zz"` on a "%" not followed by two hex digits.
Result<std::string> QueryUnescape(std::string_view s);
// The inverse of PathEscape ("+" stays "+"); same failure.
Result<std::string> PathUnescape(std::string_view s);

// "k=v&k2=v2" with the keys in ascending byte order and each key's values in
// their order; "" for no values.
std::string EncodeValues(const Values& values);

// What ParseQueryAll found: every pair it could read, and the first problem
// (a pair with a bad escape, or a semicolon, is skipped and parsing goes on).
struct ParsedQuery {
  Values values;
  std::optional<Error> error;
};

// Splits `query` at "&" into key=value pairs, unescaping both; a pair holding
// ";" fails with "invalid semicolon separator in query". Like Go, a later
// semicolon error replaces an earlier escape error; empty pairs are skipped.
ParsedQuery ParseQueryAll(std::string_view query);
// ParseQueryAll's values, or its error when there was one.
Result<Values> ParseQuery(std::string_view query);

}  // namespace qv

#endif  // QV_BASE_QUERY_H_
