#include "proxy/base/json.h"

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
#include "proxy/base/utf8.h"

namespace qv::json {

namespace {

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

}  // namespace qv::json
