/*
 * Turns driver wire data into plain values without a connection: it builds and reads
 * length-prefixed frames, renders error answers as text, and flattens serialized script results to
 * JSON. FormatErrorAnswer passes every message and log line through StripAnsi. A thrown value that
 * is not an Error goes through DecodeSerializedValue first. Each DecodeSerializedValue call builds
 * a fresh SerializedDecoder, so its id-to-value memory for references lasts for one top-level
 * value only. Typed arrays inside results are read through DecodeBase64, which fixes up the
 * padding before the shared base64 decoder sees the text.
 */
#include "proxy/lib/playwright/protocol.h"

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "proxy/base/base64.h"

namespace qv::playwright {

// The low byte comes first, so a payload of 0x010203 bytes gets the prefix 03 02 01 00. Reserving
// size + 4 lets the four push_backs and the append share one allocation.
std::string EncodeFrame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.append(payload);
  return out;
}

// This reverses EncodeFrame's prefix, with header[0] as the least significant byte. The result is
// not checked against kMaxFrameBytes here.
uint32_t DecodeFrameLength(const unsigned char header[4]) {
  return static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
         (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are copied one at a time until an introducer appears: ESC '[', ESC ']' or the two-byte
  // UTF-8 form of U+009B. Every other byte, including the continuation bytes of multi-byte
  // characters, passes through unchanged.
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t body = std::string_view::npos;  // index after the introducer
    // An ESC in the last position has no second byte to test, so it is copied as text.
    if (c == 0x1b && i + 1 < text.size() && (text[i + 1] == '[' || text[i + 1] == ']')) {
      body = i + 2;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x9b) {
      body = i + 2;  // the 8-bit CSI, U+009B
    }
    if (body == std::string_view::npos) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // For the 8-bit CSI, text[i + 1] is 0x9b and never ']', so it takes the control-sequence
    // branch.
    const bool osc = text[i + 1] == ']';
    size_t j = body;
    if (osc) {
      // Operating system command: runs to BEL or ESC '\'.
      while (j < text.size() && text[j] != '\a' &&
             !(text[j] == 0x1b && j + 1 < text.size() && text[j + 1] == '\\')) {
        ++j;
      }
      // Steps past the terminator: one byte for BEL, two for ESC '\'. An OSC with no terminator
      // runs to the end of the text, and all of it is dropped.
      if (j < text.size()) j += text[j] == '\a' ? 1 : 2;
    } else {
      // Control sequence: parameter and intermediate bytes, then one final
      // byte from '@' to '~'.
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f) {
        // The range 0x20..0x3f holds both parameter and intermediate bytes, so for
        // "\x1b[38;5;208m" this loop scans "38;5;208" and stops at 'm'.
        ++j;
      }
      // If the next byte is not a final byte, it is left for the next pass and copied as text. A
      // lone "\x1b[" at the end drops just its two introducer bytes.
      if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x40 &&
          static_cast<unsigned char>(text[j]) <= 0x7e) {
        ++j;
      }
    }
    i = j;
  }
  return out;
}

namespace {

// This lookup accepts null, so callers can chain through optional members without checking each
// level.
const json::Value* Member(const json::Value* obj, std::string_view name) {
  return obj == nullptr ? nullptr : obj->FindExact(name);
}

// A missing or non-string member reads as the empty string, so callers test for emptiness rather
// than presence.
std::string StringMember(const json::Value* obj, std::string_view name) {
  const json::Value* v = Member(obj, name);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// A string is used without quotes, null as the word null, and anything else as its JSON text, so a
// thrown 42 prints as 42.
std::string ValueText(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_null()) return "null";
  return json::Encode(v);
}

}  // namespace

std::string FormatErrorAnswer(const json::Value* error, const json::Value* log, std::string* name) {
  std::string message;
  std::string error_name;
  // An "error" object takes precedence over "value". An "error" that is not an object falls
  // through to the "value" check.
  if (const json::Value* e = Member(error, "error"); e != nullptr && e->is_object()) {
    message = StringMember(e, "message");
    error_name = StringMember(e, "name");
  } else if (const json::Value* v = Member(error, "value"); v != nullptr) {
    // A script threw something that is not an Error: the driver sends the
    // thrown value itself.
    message = ValueText(DecodeSerializedValue(*v));
  }
  if (message.empty()) message = "unknown error from the driver";
  // The name is written even when empty, so a value the caller set before the call never survives
  // it.
  if (name != nullptr) *name = error_name;
  std::string out = StripAnsi(message);
  if (log != nullptr && log->is_array()) {
    // Lines are collected first because the heading is added only when at least one line is
    // non-empty after stripping. Once it is added, empty and non-string lines stay as blank lines.
    std::vector<std::string> lines;
    bool any = false;
    for (const json::Value& line : log->as_array()) {
      std::string s = line.is_string() ? StripAnsi(line.as_string()) : "";
      if (!s.empty()) any = true;
      lines.push_back(std::move(s));
    }
    if (any) {
      out += "\nCall log:";
      for (const std::string& line : lines) {
        out += "\n";
        out += line;
      }
    }
  }
  return out;
}

namespace {

// Decodes with memory of the objects already seen, for "ref" entries. A
// value is remembered only once it is complete, so a reference to an object
// still being decoded (a cycle) finds nothing and becomes null.
class SerializedDecoder {
 public:
  // Kinds are checked in a fixed order, and the first key present with the right JSON type
  // decides, so an object with both "n" and "s" decodes as a number. Beyond kMaxDepth, or for a
  // non-object, the result is null, which bounds recursion on deep input.
  json::Value Decode(const json::Value& v, int depth) {
    if (depth > kMaxDepth || !v.is_object()) return nullptr;
    const json::Object& o = v.as_object();
    if (auto it = o.find("n"); it != o.end() && it->second.is_number()) {
      const double d = it->second.number();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    if (auto it = o.find("b"); it != o.end() && it->second.is_bool()) return it->second.as_bool();
    if (auto it = o.find("s"); it != o.end() && it->second.is_string()) return it->second;
    if (auto it = o.find("v"); it != o.end() && it->second.is_string()) {
      // This is the only "v" text kept as a number; the -0.0 returned keeps its sign bit.
      if (it->second.as_string() == "-0") return -0.0;
      return nullptr;  // null, undefined, NaN and the infinities
    }
    for (const char* k : {"d", "u", "bi"}) {
      if (auto it = o.find(k); it != o.end() && it->second.is_string()) return it->second;
    }
    if (auto it = o.find("e"); it != o.end() && it->second.is_object()) {
      const std::string m = StringMember(&it->second, "m");
      const std::string n = StringMember(&it->second, "n");
      // With n "TypeError" and m "bad thing" the result is "TypeError: bad thing"; with no name,
      // only the message remains.
      return n.empty() ? m : n + ": " + m;
    }
    if (auto it = o.find("r"); it != o.end() && it->second.is_object()) {
      return "/" + StringMember(&it->second, "p") + "/" + StringMember(&it->second, "f");
    }
    if (auto it = o.find("ta"); it != o.end() && it->second.is_object()) {
      return TypedArray(it->second);
    }
    if (auto it = o.find("ref"); it != o.end() && it->second.is_number()) {
      // done_ holds only finished arrays and objects that carry a numeric "id", so a reference to
      // an enclosing object that is still being decoded yields null.
      auto seen = done_.find(static_cast<int64_t>(it->second.number()));
      return seen == done_.end() ? json::Value() : seen->second;
    }
    if (auto it = o.find("a"); it != o.end() && it->second.is_array()) {
      json::Array out;
      for (const json::Value& item : it->second.as_array()) out.push_back(Decode(item, depth + 1));
      // The array is remembered only after all its items are decoded, which turns a self-reference
      // into null rather than endless recursion.
      return Remember(o, json::Value(std::move(out)));
    }
    if (auto it = o.find("o"); it != o.end() && it->second.is_array()) {
      json::Object out;
      for (const json::Value& entry : it->second.as_array()) {
        const json::Value* key = Member(&entry, "k");
        const json::Value* val = Member(&entry, "v");
        // Malformed entries are skipped, and a repeated key keeps its last value.
        if (key == nullptr || !key->is_string() || val == nullptr) continue;
        out.insert_or_assign(key->as_string(), Decode(*val, depth + 1));
      }
      return Remember(o, json::Value(std::move(out)));
    }
    return nullptr;  // handles, functions and kinds this side does not know
  }

 private:
  static constexpr int kMaxDepth = 1000;

  // The value is stored under the container's "id", converted to an integer. A container without a
  // numeric id cannot be referenced later.
  json::Value Remember(const json::Object& o, json::Value v) {
    if (auto it = o.find("id"); it != o.end() && it->second.is_number()) {
      done_[static_cast<int64_t>(it->second.number())] = v;
    }
    return v;
  }

  static json::Value TypedArray(const json::Value& ta) {
    // With b "AQID" and k "ui8", the bytes are 01 02 03 and the result is [1,2,3].
    std::optional<std::string> bytes = DecodeBase64(StringMember(&ta, "b"));
    const std::string kind = StringMember(&ta, "k");
    if (!bytes) return nullptr;
    json::Array out;
    // Elements are read with memcpy in host byte order, so alignment does not matter. Trailing
    // bytes too few for a whole element are ignored, and non-finite floats become null.
    auto each = [&]<typename T>(T*) {
      for (size_t i = 0; i + sizeof(T) <= bytes->size(); i += sizeof(T)) {
        T x;
        std::memcpy(&x, bytes->data() + i, sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
          out.push_back(std::isfinite(x) ? json::Value(static_cast<double>(x)) : json::Value());
        } else if constexpr (std::is_signed_v<T>) {
          out.push_back(json::Value(static_cast<long long>(x)));
        } else {
          out.push_back(json::Value(static_cast<unsigned long long>(x)));
        }
      }
    };
    if (kind == "i8")
      each(static_cast<int8_t*>(nullptr));
    else if (kind == "ui8" || kind == "ui8c")
      each(static_cast<uint8_t*>(nullptr));
    else if (kind == "i16")
      each(static_cast<int16_t*>(nullptr));
    else if (kind == "ui16")
      each(static_cast<uint16_t*>(nullptr));
    else if (kind == "i32")
      each(static_cast<int32_t*>(nullptr));
    else if (kind == "ui32")
      each(static_cast<uint32_t*>(nullptr));
    else if (kind == "f32")
      each(static_cast<float*>(nullptr));
    else if (kind == "f64")
      each(static_cast<double*>(nullptr));
    else if (kind == "bi64")
      each(static_cast<int64_t*>(nullptr));
    else if (kind == "bui64")
      each(static_cast<uint64_t*>(nullptr));
    else
      return nullptr;
    return json::Value(std::move(out));
  }

  // Keyed by the object id sent by the driver; it lives for a single DecodeSerializedValue call.
  std::map<int64_t, json::Value> done_;
};

}  // namespace

json::Value DecodeSerializedValue(const json::Value& v) {
  SerializedDecoder d;
  return d.Decode(v, 0);
}

json::Value UndefinedArgument() {
  json::Object value{{"v", "undefined"}};
  return json::Object{{"value", std::move(value)}, {"handles", json::Array{}}};
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Driver text is taken with or without its padding, so the padding is
  // restored for the shared decoder. Line breaks have no place in a driver
  // frame: refused here, where the shared decoder would skip them.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Once '=' is stripped, a remainder of 1 matches no byte count: 1 byte needs 2 characters, 2
  // bytes need 3 and 3 bytes need 4.
  if (text.size() % 4 == 1 || text.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  Result<std::string> bytes;
  if (text.size() % 4 == 0) {
    bytes = Base64Decode(text);
  } else {
    std::string padded(text);
    // Restores the padding: "aGVsbG8" has 7 characters, gets one '=' to become "aGVsbG8=", and
    // decodes to "hello".
    padded.append(4 - text.size() % 4, '=');
    bytes = Base64Decode(padded);
  }
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qv::playwright
