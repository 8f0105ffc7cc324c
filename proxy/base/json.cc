#include "proxy/base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"

namespace qv::json {

namespace {

// Deeper nesting than this is refused by Parse: the DOM is freed and written
// recursively, and no input the program reads legitimately comes close.
constexpr size_t kMaxDepth = 10000;

// Builds a Value straight from the parser's events, with an explicit stack,
// so nesting depth costs heap rather than stack.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Value()); }
  bool boolean(bool b) override { return Add(Value(b)); }
  bool number_integer(number_integer_t i) override { return Add(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) override {
    return Add(Value(static_cast<unsigned long long>(u)));
  }
  bool number_float(number_float_t d, const string_t& text) override {
    if (!std::isfinite(d)) return Fail("number " + text + " out of range");
    return Add(Value(static_cast<double>(d)));
  }
  bool string(string_t& s) override { return Add(Value(std::move(s))); }
  bool binary(binary_t&) override { return Fail("unexpected binary value"); }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
    stack_.emplace_back(Object{});
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return Close();
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
    stack_.emplace_back(Array{});
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The library's text starts with its own tag ("[json.exception.parse_error.101] ").
    std::string_view what = ex.what();
    if (const size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(std::string(what));
  }

  const std::string& error() const { return error_; }
  Value TakeRoot() { return std::move(root_); }

 private:
  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().as_array().push_back(std::move(v));
    } else {
      // Duplicate names: the last one wins, as Go's decoder does.
      stack_.back().as_object().insert_or_assign(keys_.back(), std::move(v));
    }
    return true;
  }
  bool Close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return Add(std::move(done));
  }
  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;  // one per open object: the member being read
  Value root_;
  std::string error_;
};

// Reads well-formed JSON straight into a Value, without the library's
// per-character token bookkeeping (most of the time on a large answer).
// It accepts exactly what the library accepts and builds the same value;
// on anything else (a syntax error, too deep a nesting, a number out of
// range, broken UTF-8, a surrogate escape that is not half of a pair) it
// gives up, and the text takes the slower way through the library, which
// also words the errors.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> Read() {
    Value value;
    for (;;) {
      // A value begins here.
      SkipSpace();
      if (p_ == end_) return std::nullopt;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          if (open_.size() >= kMaxDepth) return std::nullopt;
          ++p_;
          open_.push_back(Open{object ? Value(Object{}) : Value(Array{}), {}});
          SkipSpace();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            value = Close();
            break;
          }
          if (object && !ReadKey()) return std::nullopt;
          continue;
        }
        case '"': {
          std::string s;
          if (!ReadString(s)) return std::nullopt;
          value = Value(std::move(s));
          break;
        }
        case 't':
          if (!Literal("true")) return std::nullopt;
          value = Value(true);
          break;
        case 'f':
          if (!Literal("false")) return std::nullopt;
          value = Value(false);
          break;
        case 'n':
          if (!Literal("null")) return std::nullopt;
          value = Value();
          break;
        default:
          if (!ReadNumber(value)) return std::nullopt;
      }
      // A value is complete: place it, closing every container it ends.
      for (;;) {
        if (open_.empty()) {
          SkipSpace();
          if (p_ != end_) return std::nullopt;
          return value;
        }
        Open& top = open_.back();
        SkipSpace();
        if (p_ == end_) return std::nullopt;
        const char c = *p_++;
        if (top.container.is_array()) {
          top.container.as_array().push_back(std::move(value));
          if (c == ',') break;
          if (c != ']') return std::nullopt;
        } else {
          // Duplicate names: the last one wins, as in Builder.
          top.container.as_object().insert_or_assign(std::move(top.key), std::move(value));
          if (c == ',') {
            SkipSpace();
            if (!ReadKey()) return std::nullopt;
            break;
          }
          if (c != '}') return std::nullopt;
        }
        value = Close();
      }
    }
  }

 private:
  struct Open {
    Value container;
    std::string key;  // for an object: the member being read
  };

  Value Close() {
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return done;
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's name and its colon, at a quote.
  bool ReadKey() {
    if (p_ == end_ || *p_ != '"') return false;
    std::string& key = open_.back().key;
    key.clear();
    if (!ReadString(key)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Four hex digits of a \u escape.
  bool Hex4(int* out) {
    if (end_ - p_ < 4) return false;
    const int v = HexDigitsValue(std::string_view(p_, 4), 0, 4);
    if (v < 0) return false;
    p_ += 4;
    *out = v;
    return true;
  }

  // A string at its opening quote, appended to `out`.
  bool ReadString(std::string& out) {
    ++p_;
    for (;;) {
      // Bytes that need no decoding are copied a run at a time.
      const char* run = p_;
      while (p_ != end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;  // control characters must be escaped
      if (b >= 0x80) {
        const DecodedRune r = DecodeRune(std::string_view(p_, end_ - p_), 0);
        if (r.size <= 1) return false;
        out.append(p_, r.size);
        p_ += r.size;
        continue;
      }
      // An escape.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      // The one-letter escapes and what they stand for.
      constexpr std::string_view kLetters = "\"\\/bfnrt";
      constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
      if (const size_t k = kLetters.find(e); k != kLetters.npos) {
        out.push_back(kMeanings[k]);
        continue;
      }
      if (e != 'u') return false;
      int u = 0;
      if (!Hex4(&u)) return false;
      char32_t rune = static_cast<char32_t>(u);
      if (u >= 0xD800 && u <= 0xDFFF) {
        // Only a high half followed by a low half is a character.
        int low = 0;
        if (u > 0xDBFF || end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
        rune = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
      }
      AppendRune(out, rune);
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? as the library reads it:
  // an integer that fits 64 bits (unsigned, or signed when negative) stays
  // one, any other number becomes a double.
  bool ReadNumber(Value& out) {
    const char* start = p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > from;
    };
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (integer) {
      if (negative) {
        int64_t i = 0;
        const auto [end, ec] = std::from_chars(start, p_, i);
        if (ec == std::errc() && end == p_) {
          out = Value(i);
          return true;
        }
      } else {
        unsigned long long u = 0;
        const auto [end, ec] = std::from_chars(start, p_, u);
        if (ec == std::errc() && end == p_) {
          out = Value(u);
          return true;
        }
      }
      // Too long for 64 bits: a double, as below.
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    // Out of range either way (overflow, or an underflow this reader does
    // not round the library's way): left to the library.
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = Value(d);
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<Open> open_;
};

// Go's decoder reads an invalid UTF-8 byte inside a string, and a "\u" escape
// of a surrogate that is not half of a pair, as U+FFFD; the library refuses
// both. So they are replaced before it sees the text (outside strings any
// non-ASCII byte is a syntax error either way). Returns false when nothing
// needed replacing, leaving `out` empty.
bool RepairForParser(std::string_view s, std::string& out) {
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;  // s[0, copied) is already in out
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (!changed) out.reserve(s.size() + 16);
    changed = true;
    out.append(s.substr(copied, from - copied));
    out.append(with);
    copied = from + len;
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(s, i);
      if (r.size == 1) replace(i, 1, "\uFFFD");
      i += r.size;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\' && in_string && i + 1 < s.size()) {
      if (s[i + 1] == 'u') {
        const int u = HexDigitsValue(s, i + 2, 4);
        if (u >= 0xD800 && u <= 0xDFFF) {
          const bool pair = u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' &&
                            s[i + 7] == 'u' && HexDigitsValue(s, i + 8, 4) >= 0xDC00 &&
                            HexDigitsValue(s, i + 8, 4) <= 0xDFFF;
          if (pair) {
            i += 12;
          } else {
            replace(i, 6, "\\ufffd");
            i += 6;
          }
          continue;
        }
      }
      i += 2;  // the escaped character, whatever it is
      continue;
    }
    ++i;
  }
  if (changed) out.append(s.substr(copied));
  return changed;
}

// Strips white space outside strings from `json` (one JSON text) and, for a
// positive indent, lays it out as Go's Indent does, continuing at `depth`.
void AppendReformatted(std::string& out, std::string_view json, int indent, size_t depth) {
  if (indent <= 0) {
    // Compact: copy the runs between white space outside strings whole.
    bool in_str = false;
    size_t run = 0;
    for (size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      if (in_str) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_str = false;
        }
      } else if (c == '"') {
        in_str = true;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        out.append(json.substr(run, i - run));
        run = i + 1;
      }
    }
    if (run < json.size()) out.append(json.substr(run));
    return;
  }
  auto newline = [&](size_t d) {
    out.push_back('\n');
    out.append(d * static_cast<size_t>(indent), ' ');
  };
  bool in_string = false;
  bool need_indent = false;  // just after an opening bracket
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (indent > 0 && need_indent && c != ']' && c != '}') {
      need_indent = false;
      newline(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        need_indent = true;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        if (indent > 0 && !need_indent) newline(depth);
        need_indent = false;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        if (indent > 0) newline(depth);
        break;
      case ':':
        out.push_back(c);
        if (indent > 0) out.push_back(' ');
        break;
      default:
        out.push_back(c);
    }
  }
}

// Go's strconv.ParseFloat grammar for a decimal number: an optional sign,
// digits with at most one point (at least one digit), an optional exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  auto skip_digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = skip_digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits = skip_digits() || digits;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!skip_digits()) return false;
  }
  return i == s.size();
}

// A decimal string as a double; nullopt when it is not one or overflows
// (Go reports ±Inf with a range error then). Underflow gives ±0 as in Go.
std::optional<double> ParseDecimal(std::string_view s) {
  if (!IsDecimalFloat(s)) return std::nullopt;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (end != s.data() + s.size()) return std::nullopt;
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
        if (exp < 100000) exp = exp * 10 + (c - '0');
      }
      if (eneg) exp = -exp;
      m = m.substr(0, e);
    }
    long magnitude = 0;  // decimal exponent of the first significant digit, roughly
    const size_t dot = m.find('.');
    const std::string_view int_part = m.substr(0, dot);
    const size_t first_int = int_part.find_first_not_of('0');
    if (first_int != int_part.npos) {
      magnitude = static_cast<long>(int_part.size() - first_int);
    } else if (dot != m.npos) {
      const std::string_view frac = m.substr(dot + 1);
      const size_t first = frac.find_first_not_of('0');
      magnitude = first == frac.npos ? -100000 : -static_cast<long>(first);
    }
    if (magnitude + exp > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

const Value* Member(const Value& args, std::string_view name) { return args.FindExact(name); }

// A number as the decode errors quote it: integers in full, others as they
// are written.
std::string NumberText(const Value& v) {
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

Value::Value(unsigned long u) {
  if (u <= static_cast<unsigned long>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = static_cast<uint64_t>(u);
  }
}

Value::Value(unsigned long long u) {
  if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = static_cast<uint64_t>(u);
  }
}

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::kInt || k == Kind::kUint || k == Kind::kDouble;
}

double Value::number() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(as_int());
    case Kind::kUint:
      return static_cast<double>(as_uint());
    case Kind::kDouble:
      return as_double();
    default:
      return 0;
  }
}

const Value* Value::Find(std::string_view name) const {
  if (const Value* exact = FindExact(name)) return exact;
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

const Value* Value::FindExact(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

Result<Value> Parse(std::string_view text) {
  // The fast reader refuses every text the repair below would change, so
  // a text it reads needs no repair.
  if (std::optional<Value> fast = FastReader(text).Read()) return std::move(*fast);
  std::string repaired;
  if (RepairForParser(text, repaired)) {
    text = repaired;
    if (std::optional<Value> fast = FastReader(text).Read()) return std::move(*fast);
  }
  Builder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return Err(std::string("invalid JSON: ") + e.what());
  } catch (...) {
    return Err("invalid JSON");
  }
  if (!ok) {
    return Err("invalid JSON: " + (builder.error().empty() ? "parse failed" : builder.error()));
  }
  return builder.TakeRoot();
}

// ---- Writer ---------------------------------------------------------------

void Writer::Newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(has_element_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_.push_back(',');
  has_element_.back() = true;
  Newline();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_element_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (had) Newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_element_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (had) Newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  after_key_ = false;
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    out_ += "null";
  } else {
    out_ += FormatNumber(d);
  }
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool:
      return Bool(v.as_bool());
    case Value::Kind::kInt:
      return Int(v.as_int());
    case Value::Kind::kUint:
      return Uint(v.as_uint());
    case Value::Kind::kDouble:
      return Double(v.as_double());
    case Value::Kind::kString:
      return String(v.as_string());
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.as_array()) Write(item);
      return EndArray();
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [k, item] : v.as_object()) Key(k).Write(item);
      return EndObject();
  }
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  // Nothing at all would leave a member without a value.
  if (TrimSpace(json).empty()) {
    out_ += "null";
    return *this;
  }
  AppendReformatted(out_, json, indent_, has_element_.size());
  return *this;
}

std::string Encode(const Value& v) { return Writer().Write(v).Take(); }

std::string EncodeIndent(const Value& v, int indent) { return Writer(indent).Write(v).Take(); }

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Bytes that need no escape are copied a run at a time.
    size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        break;
      }
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          // Escaped so JSON placed inside HTML cannot open a tag or entity.
          out += "\\u";
          AppendHex(out, c, 4);
          break;
        default:
          if (c < 0x20) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exponent) {
    // Go pads exponents to two digits and its JSON encoder takes the pad off
    // negative ones again: 1e-07 is written "1e-7".
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

// ---- Lenient readers -------------------------------------------------------

std::optional<std::string> ArgString(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> ArgNumber(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    const double d = v->number();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v->is_string()) return ParseDecimal(v->as_string());
  return std::nullopt;
}

std::optional<int64_t> ArgInt(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr) return std::nullopt;
  // Integers are taken as they are: going through a double would round
  // values beyond 2^53.
  if (v->kind() == Value::Kind::kInt) return v->as_int();
  if (v->kind() == Value::Kind::kUint) return std::numeric_limits<int64_t>::max();
  std::optional<double> d = ArgNumber(args, name);
  if (!d) return std::nullopt;
  return TruncateToInt64(*d);
}

std::optional<bool> ArgBool(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->number() != 0;
  if (v->is_string()) return ParseBoolWord(v->as_string());
  return std::nullopt;
}

std::optional<std::vector<std::string>> ArgStringList(const Value& args, std::string_view name) {
  const Value* v = Member(args, name);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const Value& item : v->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

std::optional<int64_t> TruncateToInt64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // the conversion truncates toward zero
}

std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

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
  if (v.is_object() || (v.is_null() && null == Null::kEmpty)) return;
  Fail(NotOfType(v, type));
}

const Value* RecordReader::Member(std::string_view key) const {
  if (!ok()) return nullptr;
  const Value* m = v_.Find(key);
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
  if (!m->is_number()) return Mismatch(key, *m, "float64");
  *out = m->number();
}

void RecordReader::Get(std::string_view key, int64_t* out) {
  const Value* m = Member(key);
  if (m == nullptr) return;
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
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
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
  Fail(Error(fmt::format("json: cannot unmarshal number {} into field {}.{} of type {}",
                         NumberText(got), type_, key, want)));
}

void RecordReader::NotAString(std::string_view key, const Value& got) {
  Fail(Error(fmt::format("json: cannot unmarshal {} into field {}.{}: not a JSON string",
                         KindName(got), type_, key)));
}

void RecordReader::FieldFailed(std::string_view key, const Error& cause) {
  Fail(Wrap(cause, fmt::format("json: field {}.{}", type_, key)));
}

void RecordReader::Keep(const Status& st) {
  if (!st) Fail(st.error());
}

void RecordReader::Fail(Error e) {
  if (ok()) error_ = std::move(e);
}

}  // namespace qv::json
