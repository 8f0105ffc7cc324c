#include "proxy/base/query.h"

#include "proxy/base/hex.h"
#include "proxy/base/quote.h"

namespace qv {

namespace {

enum class Mode { kQueryComponent, kPathSegment };

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  if (mode == Mode::kPathSegment) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        return false;
      default:
        return true;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      AppendPercentEscape(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int byte = HexDigitsValue(s, i + 1, 2);
      if (byte < 0) return Err("invalid URL escape " + Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQueryAll(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    std::string_view pair;
    const size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      pair = query;
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      result.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view raw_key = pair, raw_value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    Result<std::string> key = QueryUnescape(raw_key);
    if (!key) {
      if (!result.error) result.error = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(raw_value);
    if (!value) {
      if (!result.error) result.error = value.error();
      continue;
    }
    result.values[*std::move(key)].push_back(*std::move(value));
  }
  return result;
}

Result<Values> ParseQuery(std::string_view query) {
  ParsedQuery parsed = ParseQueryAll(query);
  if (parsed.error) return Err(*std::move(parsed.error));
  return std::move(parsed.values);
}

}  // namespace qv
