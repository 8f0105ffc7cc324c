#include "proxy/lib/mcpserver/raw_message.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "proxy/base/json.h"

namespace qv::mcpserver {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One open array or object. Nesting lives in a vector, so a message nested
// a million deep costs heap, never stack.
struct Open {
  bool object = false;
  // The member being read, for objects; whether it is "id".
  bool key_is_id = false;
  // Where this container's text began.
  size_t start = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  RawMessage Run() {
    out_.well_formed = Scan();
    return std::move(out_);
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // A string token from its opening quote; false when it never closes or
  // holds a control character or a broken escape.
  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[k]))) return false;
          }
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  // A number token in JSON's grammar; notes one beyond a double's range.
  bool Number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    if (out_.huge_number.empty()) {
      const std::string token(s_.substr(start, i_ - start));
      if (std::isinf(std::strtod(token.c_str(), nullptr))) out_.huge_number = token;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A value has ended at i_ that began at `start`: note it where it is an
  // id the reply must carry.
  void ValueDone(size_t start) {
    const std::string_view text = s_.substr(start, i_ - start);
    if (open_.size() == 1 && open_[0].object && open_[0].key_is_id) {
      out_.id = std::string(text);
    } else if (open_.size() == 2 && !open_[0].object && open_[1].object && open_[1].key_is_id) {
      out_.member_ids.back() = std::string(text);
    }
  }

  // Reads a member name and its colon; the value follows.
  bool Key() {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = i_;
    if (!String()) return false;
    const std::string_view token = s_.substr(start, i_ - start);
    bool is_id = token == "\"id\"";
    if (!is_id && token.find('\\') != std::string_view::npos) {
      Result<json::Value> name = json::Parse(token);
      is_id = name && name->is_string() && name->as_string() == "id";
    }
    open_.back().key_is_id = is_id;
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool Scan() {
    for (;;) {
      // A value begins here.
      SkipSpace();
      if (i_ >= s_.size()) return false;
      const size_t start = i_;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (open_.empty()) out_.is_object = c == '{';
        if (open_.size() == 1 && !open_[0].object) out_.member_ids.emplace_back();
        open_.push_back(Open{c == '{', false, start});
        out_.depth = std::max(out_.depth, open_.size());
        ++i_;
        SkipSpace();
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open_.pop_back();
          ValueDone(start);
        } else {
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else {
        if (open_.size() == 1 && !open_[0].object) out_.member_ids.emplace_back();
        bool ok = false;
        if (c == '"') {
          ok = String();
        } else if (c == '-' || IsDigit(c)) {
          ok = Number();
        } else {
          ok = Literal("true") || Literal("false") || Literal("null");
        }
        if (!ok) return false;
        ValueDone(start);
      }
      // After a value: the end, a separator, or the end of containers.
      for (;;) {
        SkipSpace();
        if (open_.empty()) return i_ == s_.size();
        if (i_ >= s_.size()) return false;
        const Open& top = open_.back();
        if (s_[i_] == ',') {
          ++i_;
          if (top.object && !Key()) return false;
          break;
        }
        if (s_[i_] != (top.object ? '}' : ']')) return false;
        ++i_;
        const size_t began = top.start;
        open_.pop_back();
        ValueDone(began);
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Open> open_;
  RawMessage out_;
};

}  // namespace

RawMessage ScanRawMessage(std::string_view raw) { return Scanner(raw).Run(); }

}  // namespace qv::mcpserver
