// JSON values, the one JSON writer of the program, and the readers.
//
// Everything the program emits as JSON goes through Writer, so every output
// follows the same rules: record fields in the order the caller writes them,
// map keys in ascending byte order, compact unless an indent is asked for,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD,
// numbers in their shortest round-trip text. The writer never throws and
// never fails; a non-finite double is written as null.
//
// Value is a small owned DOM for dynamic data (app contexts, tool arguments,
// knowledge result maps). Objects are kept sorted by key in byte order.
// Parse() reads JSON text into a Value (the parser is hidden in json.cc).
//
// Values and writers are plain data: not shared between threads unless the
// caller guards them; a const Value may be read from any thread.
#ifndef QV_BASE_JSON_H_
#define QV_BASE_JSON_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proxy/base/error.h"

namespace qv::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// Null, a boolean, a number (signed or unsigned 64-bit integer, or double),
// a string, an array or an object.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() = default;                                   // null
  Value(std::nullptr_t) {}                             // NOLINT
  Value(bool b) : v_(b) {}                             // NOLINT
  Value(int i) : v_(static_cast<int64_t>(i)) {}        // NOLINT
  Value(long i) : v_(static_cast<int64_t>(i)) {}       // NOLINT
  Value(long long i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(unsigned u) : v_(static_cast<int64_t>(u)) {}   // NOLINT
  Value(unsigned long u);                              // NOLINT: kInt when it fits, else kUint
  Value(unsigned long long u);                         // NOLINT
  Value(double d) : v_(d) {}                           // NOLINT
  Value(const char* s) : v_(std::string(s)) {}         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}           // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Value(Array a) : v_(std::move(a)) {}                 // NOLINT
  Value(Object o) : v_(std::move(o)) {}                // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  // Any of the three number kinds.
  bool is_number() const;
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; each must only be called on a value of its kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // A number of any kind as a double (precision may be lost for big ints).
  double number() const;

  // For an object: the member named exactly `name`, else the first whose
  // name equals it without regard to ASCII case; null when missing or when
  // this is not an object.
  const Value* Find(std::string_view name) const;
  // For an object: the member named exactly `name`; null when missing or
  // when this is not an object.
  const Value* FindExact(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Deeper nesting than this is refused by Parse: the DOM is freed and written
// recursively, and no input the program reads legitimately comes close.
inline constexpr size_t kMaxDepth = 10000;

// Parses one JSON text (surrounding white space allowed, nothing after it).
// Integers that fit int64 become kInt, larger non-negative ones kUint, every
// other number kDouble. Duplicate object keys: the last one wins.
Result<Value> Parse(std::string_view text);

// The kind of `v` as decode errors name it: "null", "bool", "number",
// "string", "array" or "object".
const char* KindName(const Value& v);

// The decode error of a value of the wrong kind for a whole value of `type`:
// "json: cannot unmarshal <kind> into value of type <type>".
Error NotOfType(const Value& v, std::string_view type);

// The writer. Calls build one JSON text; Key() must come before each member
// value inside an object. Misuse (a value without a key inside an object)
// is not checked beyond debug assertions.
class Writer {
 public:
  // indent == 0: compact. Otherwise each member and element on its own line,
  // indented by `indent` blanks per level, a blank after each ":", and an
  // empty object or array written "{}" / "[]" on one line.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  Writer& Double(double d);  // as FormatNumber; NaN and infinities as null
  Writer& String(std::string_view s);
  Writer& Write(const Value& v);  // objects in key order
  // Text already encoded as JSON by this writer, inserted as one value.
  Writer& Raw(std::string_view json);

  // Key(k) then the value; for records written field by field.
  Writer& Field(std::string_view k, std::string_view s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const char* s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const std::string& s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, bool b) { return Key(k).Bool(b); }
  Writer& Field(std::string_view k, int i) { return Key(k).Int(i); }
  Writer& Field(std::string_view k, long i) { return Key(k).Int(i); }
  Writer& Field(std::string_view k, long long i) { return Key(k).Int(i); }
  Writer& Field(std::string_view k, unsigned u) { return Key(k).Uint(u); }
  Writer& Field(std::string_view k, unsigned long u) { return Key(k).Uint(u); }
  Writer& Field(std::string_view k, unsigned long long u) { return Key(k).Uint(u); }
  Writer& Field(std::string_view k, double d) { return Key(k).Double(d); }
  Writer& Field(std::string_view k, const Value& v) { return Key(k).Write(v); }

  // The text written so far.
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  int indent_;
  // One entry per open container: whether it has had an element yet.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Compact JSON text of `v`.
std::string Encode(const Value& v);
// JSON text of `v` indented by `indent` blanks per level.
std::string EncodeIndent(const Value& v, int indent);

// Appends `s` as a JSON string literal (quotes included) with the escaping
// rules above.
void AppendQuoted(std::string& out, std::string_view s);
// A double as JSON number text: the shortest digits that read back as the
// same value, exponent form below 1e-6 and from 1e21 on, its exponent
// without leading zeros ("1e+21", "1e-7"), integral values without ".0"
// ("10", not "10.0").
std::string FormatNumber(double d);

// ---- Lenient tool-argument readers -------------------------------------
// `args` is the call's "arguments"; anything but an object makes every
// argument absent. Member names are matched exactly.

// A JSON string; nullopt otherwise.
std::optional<std::string> ArgString(const Value& args, std::string_view name);
// A JSON number, or a string that parses completely as a decimal floating-
// point number ("5000", "2.5", "1e3"); NaN and infinities are unusable.
std::optional<double> ArgNumber(const Value& args, std::string_view name);
// ArgNumber truncated toward zero, saturating at the int64 limits.
std::optional<int64_t> ArgInt(const Value& args, std::string_view name);
// true/false; a number (non-zero is true); or one of the words
// ParseBoolWord accepts.
std::optional<bool> ArgBool(const Value& args, std::string_view name);
// A JSON array whose items are all strings; a lone string is not a list.
std::optional<std::vector<std::string>> ArgStringList(const Value& args, std::string_view name);

// ---- Strict record readers ---------------------------------------------
// RecordReader reads the members of one JSON object into a record's fields,
// as every answer, file and message with a fixed layout is read: member
// names match exactly, else without regard to ASCII case; unknown members
// are ignored; a missing or null member leaves its field as it is; a member
// of another kind than its field fails. The errors read
//   "json: cannot unmarshal <kind> into value of type <Type>"
//   "json: cannot unmarshal <kind> into field <Type>.<key> of type <want>"
//   "json: cannot unmarshal number <n> into field <Type>.<key> of type <want>"
//   "json: cannot unmarshal <kind> into field <Type>.<key>: not a JSON string"
//   "json: field <Type>.<key>: <cause of a text that does not parse>"
// The first failure is kept and every later read does nothing, so a decoder
// reads all its fields unconditionally and asks status() once at the end.
// The reader refers to `v` and `type`; both must outlive it.
class RecordReader {
 public:
  // Whether a JSON null in place of the whole object reads as an object
  // without members or fails like any other kind.
  enum class Null { kEmpty, kRefused };

  RecordReader(const Value& v, std::string_view type, Null null = Null::kEmpty);

  void Get(std::string_view key, std::string* out);
  void Get(std::string_view key, bool* out);
  // Any number.
  void Get(std::string_view key, double* out);
  // Only integer literals in range: a fraction, an exponent form or "3.0"
  // fails, as integers are never written that way.
  void Get(std::string_view key, int64_t* out);
  void Get(std::string_view key, int* out);
  void Get(std::string_view key, uint64_t* out);
  void Get(std::string_view key, std::optional<int64_t>* out);
  // Any number whose value is a whole number in range: "3600", "3600.0"
  // and "3.6e3" alike, for peers whose integers may come out as floats.
  void GetWholeNumber(std::string_view key, int64_t* out);
  // Any value, kept as it came.
  void Get(std::string_view key, Value* out);
  // An array of strings; a null item reads as "".
  void Get(std::string_view key, std::vector<std::string>* out);
  // An object, kept as it came; `want` names its type in the error.
  void Get(std::string_view key, Object* out, std::string_view want = "object");

  // A string member turned into the field by `parse`, a callable taking the
  // text and returning a Result of the field's type.
  template <typename T, typename Parse>
  void Parsed(std::string_view key, T* out, Parse parse) {
    const Value* m = Member(key);
    if (m == nullptr) return;
    if (!m->is_string()) return NotAString(key, *m);
    auto parsed = parse(std::string_view(m->as_string()));
    if (!parsed) return FieldFailed(key, parsed.error());
    *out = std::move(*parsed);
  }

  // A nested record read by `decode`, a callable taking the member and
  // `out` and returning a Status; it reads over what the field holds.
  template <typename T, typename Decode>
  void Record(std::string_view key, T* out, Decode decode) {
    const Value* m = Member(key);
    if (m == nullptr) return;
    Keep(decode(*m, out));
  }

  // An array of records, each read by `decode` as in Record(); `want` names
  // the array's type in the error. The field is replaced only when every
  // item reads.
  template <typename T, typename Decode>
  void Records(std::string_view key, std::vector<T>* out, std::string_view want, Decode decode) {
    const Value* m = Member(key);
    if (m == nullptr) return;
    if (!m->is_array()) return Mismatch(key, *m, want);
    std::vector<T> items;
    items.reserve(m->as_array().size());
    for (const Value& item : m->as_array()) {
      T record{};
      Keep(decode(item, &record));
      if (!ok()) return;
      items.push_back(std::move(record));
    }
    *out = std::move(items);
  }

  // The member `key` for a reading of the caller's own: null when it is
  // absent, null, or an earlier read failed.
  const Value* Member(std::string_view key) const;
  // Whether `key` is present as an explicit JSON null (and nothing failed
  // yet), for fields where null clears what was there.
  bool IsNull(std::string_view key) const;
  // Fails with "cannot unmarshal <kind of got> into field ... of type <want>".
  void Mismatch(std::string_view key, const Value& got, std::string_view want);
  // Keeps the failure of a nested reading when it is the first.
  void Keep(const Status& st);

  bool ok() const { return !error_.has_value(); }
  Status status() const;

 private:
  void NumberMismatch(std::string_view key, const Value& got, std::string_view want);
  void NotAString(std::string_view key, const Value& got);
  void FieldFailed(std::string_view key, const Error& cause);
  void Fail(Error e);

  const Value& v_;
  std::string_view type_;
  std::optional<Error> error_;
};

// Truncates toward zero and saturates; nullopt for NaN and infinities.
std::optional<int64_t> TruncateToInt64(double d);
// true for "1" "t" "T" "TRUE" "true" "True", false for "0" "f" "F" "FALSE"
// "false" "False"; nullopt for any other text (" true", "yes", "").
std::optional<bool> ParseBoolWord(std::string_view s);

}  // namespace qv::json

#endif  // QV_BASE_JSON_H_
