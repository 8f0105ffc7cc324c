/*
 * Pulls typed values out of a parsed Value in two ways. The Arg* readers look a member up by its
 * exact name and return nullopt for anything they cannot use; they also accept numbers written as
 * decimal strings, and bools written as numbers or fixed words. RecordReader wraps one object and
 * looks members up through Find, which tries the exact name first and then a case-insensitive
 * match. It stores each result through an out pointer and keeps only the first error, after which
 * every later Get does nothing. Callers read the fields they want in order, then take status().
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "proxy/base/json.h"

// Reading values out of parsed JSON: the lenient argument readers and the
// record reader that decodes a typed record and words what did not fit.
namespace qv::json {

namespace {

// Go's strconv.ParseFloat grammar for a decimal number: an optional sign,
// digits with at most one point (at least one digit), an optional exponent.
bool IsDecimalFloat(std::string_view s) {
  // A single cursor walks the text, and the text is a number only if the walk ends exactly at its
  // end, so "1.2.3", " 5", "1_000", "Inf" and "0x10" all fail.
  size_t i = 0;
  // Advances i past a run of ASCII digits and reports whether it moved, so the caller can demand a
  // digit where one is required.
  auto skip_digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = skip_digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point is allowed with digits on either side only: ".5" and "5." pass, a lone "." does not.
    digits = skip_digits() || digits;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after its optional sign, so "1e" and "1e+" are
    // refused.
    if (!skip_digits()) return false;
  }
  return i == s.size();
}

// A decimal string as a double; nullopt when it is not one or overflows
// (Go reports ±Inf with a range error then). Underflow gives ±0 as in Go.
std::optional<double> ParseDecimal(std::string_view s) {
  // The grammar check runs first because from_chars on its own would also take words such as "inf"
  // and "nan".
  if (!IsDecimalFloat(s)) return std::nullopt;
  const bool negative = !s.empty() && s[0] == '-';
  // from_chars takes a leading minus but not a plus, so a plus is dropped; the sign is noted first
  // so an underflow can still return a signed zero.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (end != s.data() + s.size()) return std::nullopt;
  // On out of range, from_chars leaves d untouched, so the direction of the failure is worked out
  // from the text itself.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the position of the first significant
    // digit relative to the decimal exponent.
    std::string_view m = s;
    if (!m.empty() && (m[0] == '-' || m[0] == '+')) m.remove_prefix(1);
    long exp = 0;
    if (size_t e = m.find_first_of("eE"); e != m.npos) {
      std::string_view es = m.substr(e + 1);
      const bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char c : es) {
        // Exponent digits stop accumulating once exp reaches 100000, far past any double's range,
        // so a very long exponent cannot overflow exp.
        if (exp < 100000) exp = exp * 10 + (c - '0');
      }
      if (eneg) exp = -exp;
      m = m.substr(0, e);
    }
    long magnitude = 0;  // decimal exponent of the first significant digit, roughly
    const size_t dot = m.find('.');
    const std::string_view int_part = m.substr(0, dot);
    const size_t first_int = int_part.find_first_not_of('0');
    // Worked example: "1e400" has integer part "1", so magnitude is 1 and the sum is 1 + 400 =
    // 401, which overflows; "1e-400" gives 1 - 400 = -399 and becomes zero. For "0.001e-400" the
    // integer part is all zeros and the first nonzero fraction digit is at index 2, so magnitude
    // is -2.
    if (first_int != int_part.npos) {
      magnitude = static_cast<long>(int_part.size() - first_int);
    } else if (dot != m.npos) {
      const std::string_view frac = m.substr(dot + 1);
      const size_t first = frac.find_first_not_of('0');
      // An all-zero mantissa gets -100000, which keeps the sum at or below zero, so it reads as
      // zero.
      magnitude = first == frac.npos ? -100000 : -static_cast<long>(first);
    }
    // A positive sum puts the first digit above the double range; that is overflow, refused as
    // nullopt ("1.8e308" gives 1 + 308).
    if (magnitude + exp > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// Arguments match by exact name only, unlike RecordReader::Member, which also takes a
// case-insensitive match.
const Value* Member(const Value& args, std::string_view name) { return args.FindExact(name); }

// A number as the decode errors quote it: integers in full, others as they
// are written.
std::string NumberText(const Value& v) {
  // Integer kinds go through to_string so large values keep every digit. Doubles go through
  // FormatNumber, so 1e2 is quoted as "100" and 3.0 as "3".
  switch (v.kind()) {
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    default:
      return FormatNumber(v.number());
  }
}

}  // namespace

std::optional<std::string> ArgString(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  // Only a JSON string qualifies; a number is not turned into text.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> ArgNumber(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    const double d = v->number();
    // Non-finite values are refused here; strings give the same result because ParseDecimal
    // refuses the NaN and Inf words and also refuses overflow.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  // A string argument is read as a decimal: "5000" gives 5000, "+4" gives 4 and "1e-400" gives 0.
  if (v->is_string()) return ParseDecimal(v->as_string());
  return std::nullopt;
}

std::optional<int64_t> ArgInt(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr) return std::nullopt;
  // Integers are taken as they are: going through a double would round
  // values beyond 2^53.
  if (v->kind() == Value::Kind::kInt) return v->as_int();
  // Unsigned values saturate to int64 max rather than wrap.
  if (v->kind() == Value::Kind::kUint) return std::numeric_limits<int64_t>::max();
  // Anything else goes through ArgNumber and truncates toward zero with saturation: 2.9 gives 2,
  // -0.5 gives 0 and 1e300 gives int64 max. Bools, nulls and non-numeric strings give nullopt.
  std::optional<double> d = ArgNumber(args, name);
  if (!d) return std::nullopt;
  return TruncateToInt64(*d);
}

std::optional<bool> ArgBool(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  // Any nonzero number is true, so 0.001 and -0.5 both read as true.
  if (v->is_number()) return v->number() != 0;
  // A string must be one of ParseBoolWord's fixed spellings; "yes" or "5000" give nullopt.
  if (v->is_string()) return ParseBoolWord(v->as_string());
  return std::nullopt;
}

std::optional<std::vector<std::string>> ArgStringList(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  // An empty array gives an empty list, not nullopt.
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const Value& item : v->as_array()) {
    // One non-string item refuses the whole list rather than being skipped.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

std::optional<int64_t> TruncateToInt64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // Values at or past ±2^63 are clamped before the cast, because converting an out-of-range double
  // to int64 is undefined.
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 is exactly int64 min, so clamping it yields the same value a cast would.
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // the conversion truncates toward zero
}

std::optional<bool> ParseBoolWord(std::string_view s) {
  // Only these exact spellings count, so mixed forms such as "tRUE", or text with a blank such as
  // " true", are refused.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Every integer and floating kind is worded as "number", so the message does not depend on how the
// parser stored the value.
const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

Error NotOfType(const Value& v, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), type));
}

// ---- RecordReader --------------------------------------------------------

RecordReader::RecordReader(const Value& v, std::string_view type, Null null) : v_(v), type_(type) {
  // A null record is taken as empty only under Null::kEmpty; lookups then find nothing and every
  // field keeps its value. Any other non-object fails at once, which turns every later Get into a
  // no-op.
  if (v.is_object() || (v.is_null() && null == Null::kEmpty)) return;
  Fail(NotOfType(v, type));
}

const Value* RecordReader::Member(std::string_view key) const {
  // After a failure no member is visible, and that is what stops later Gets from reading or
  // writing.
  if (!ok()) return nullptr;
  const Value* m = v_.Find(key);
  // An explicit null is treated like an absent member, so the field keeps its prior value; IsNull
  // tells the two cases apart.
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

bool RecordReader::IsNull(std::string_view key) const {
  if (!ok()) return false;
  const Value* m = v_.Find(key);
  return m != nullptr && m->is_null();
}

void RecordReader::Get(std::string_view key, std::string* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  // Mismatch words only the member's kind, e.g. "number into field Sample.s of type string".
  if (!m->is_string()) return Mismatch(key, *m, "string");
  *out = m->as_string();
}

void RecordReader::Get(std::string_view key, bool* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_bool()) return Mismatch(key, *m, "bool");
  *out = m->as_bool();
}

void RecordReader::Get(std::string_view key, double* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  // Any numeric kind is accepted, so integers also read into doubles.
  if (!m->is_number()) return Mismatch(key, *m, "float64");
  *out = m->number();
}

void RecordReader::Get(std::string_view key, int64_t* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  // Only kInt fits. A whole double such as 3.0, or a kUint, is refused with its number quoted
  // ("number 3"); non-numbers get the kind-only wording.
  if (m->kind() == Value::Kind::kInt) {
    *out = m->as_int();
    return;
  }
  if (m->is_number()) return NumberMismatch(key, *m, "int");
  Mismatch(key, *m, "int");
}

void RecordReader::Get(std::string_view key, int* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  int64_t wide = 0;
  // Goes through the int64 reader so that non-integers get the same wording, then narrows.
  // 2147483648 passes as int64 but exceeds int max, so it is refused with its number quoted.
  Get(key, &wide);
  if (!ok()) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return NumberMismatch(key, *m, "int");
  }
  *out = static_cast<int>(wide);
}

void RecordReader::Get(std::string_view key, uint64_t* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  // A kInt is taken only when non-negative; -1 is refused, quoting "-1".
  if (m->kind() == Value::Kind::kUint) {
    *out = m->as_uint();
    return;
  }
  if (m->kind() == Value::Kind::kInt && m->as_int() >= 0) {
    *out = static_cast<uint64_t>(m->as_int());
    return;
  }
  if (m->is_number()) return NumberMismatch(key, *m, "uint64");
  Mismatch(key, *m, "uint64");
}

void RecordReader::Get(std::string_view key, std::optional<int64_t>* out) {
  // An absent or null member leaves the optional as it was; it is set only when the int64 read
  // succeeds.
  if (Member(key) == nullptr) return;
  int64_t value = 0;
  Get(key, &value);
  if (ok()) *out = value;
}

void RecordReader::GetWholeNumber(std::string_view key, int64_t* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  if (m->kind() == Value::Kind::kInt) {
    *out = m->as_int();
    return;
  }
  // Unlike Get for int64, a double with no fraction is taken here: 3.6e3 gives 3600. 2.5 fails the
  // trunc test, and 1e19 fails the bounds, so both are refused.
  if (m->kind() == Value::Kind::kDouble) {
    // Bounds a little inside the int64 range, where every double converts.
    const double d = m->as_double();
    if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d)) {
      *out = static_cast<int64_t>(d);
      return;
    }
  }
  if (m->is_number()) return NumberMismatch(key, *m, "int");
  Mismatch(key, *m, "int");
}

void RecordReader::Get(std::string_view key, Value* out) {
  const Value* m = Member(key);
  if (m != nullptr) *out = *m;
}

void RecordReader::Get(std::string_view key, std::vector<std::string>* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_array()) return Mismatch(key, *m, "[]string");
  std::vector<std::string> items;
  items.reserve(m->as_array().size());
  for (const Value& item : m->as_array()) {
    // Null items become empty strings, so ["a", null] gives {"a", ""}.
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    // The error names the item's kind and the element type "string". out keeps its old contents,
    // since it is only assigned once every item passes.
    if (!item.is_string()) return Mismatch(key, item, "string");
    items.push_back(item.as_string());
  }
  *out = std::move(items);
}

void RecordReader::Get(std::string_view key, Object* out, std::string_view want) {
  const Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_object()) return Mismatch(key, *m, want);
  *out = m->as_object();
}

Status RecordReader::status() const {
  if (error_) return Err(*error_);
  return Ok();
}

void RecordReader::Mismatch(std::string_view key, const Value& got, std::string_view want) {
  Fail(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(got),
                         type_, key, want)));
}

void RecordReader::NumberMismatch(std::string_view key, const Value& got, std::string_view want) {
  // Used when the kind is numeric but the value does not fit, so the message quotes the value
  // through NumberText.
  Fail(Error(fmt::format("json: cannot unmarshal number {} into field {}.{} of type {}",
                         NumberText(got), type_, key, want)));
}

void RecordReader::NotAString(std::string_view key, const Value& got) {
  Fail(Error(fmt::format("json: cannot unmarshal {} into field {}.{}: not a JSON string",
                         KindName(got), type_, key)));
}

void RecordReader::FieldFailed(std::string_view key, const Error& cause) {
  // Prefixes an error from a field's own parser with the record and field name, e.g. "json: field
  // Item.digit: not a digit".
  Fail(Wrap(cause, fmt::format("json: field {}.{}", type_, key)));
}

void RecordReader::Keep(const Status& st) {
  // Folds a Status into the reader; a successful Status changes nothing.
  if (!st) Fail(st.error());
}

void RecordReader::Fail(Error e) {
  // Only the first failure is stored, so status() reports the earliest cause and later ones are
  // dropped.
  if (ok()) error_ = std::move(e);
}

}  // namespace qv::json
