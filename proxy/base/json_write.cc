#include <charconv>
#include <cmath>
#include <string>

#include "proxy/base/hex.h"
#include "proxy/base/json.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"

// Writing JSON text: the Writer, string quoting and number formatting.
namespace qv::json {

namespace {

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

}  // namespace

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

}  // namespace qv::json
