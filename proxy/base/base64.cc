#include "proxy/base/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace qv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::unexpected<Error> Illegal(size_t at) {
  return Err(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  auto skip_breaks = [&] {
    while (i < in.size() && IsLineBreak(in[i])) ++i;
  };
  while (true) {
    // One quantum: four characters, three bytes.
    uint32_t acc = 0;
    int have = 0;
    while (have < 4) {
      if (i == in.size()) {
        if (have == 0) return out;
        return Illegal(i - static_cast<size_t>(have));
      }
      const char c = in[i++];
      if (IsLineBreak(c)) continue;
      if (const int v = Sextet(c); v >= 0) {
        acc = (acc << 6) | static_cast<uint32_t>(v);
        ++have;
        continue;
      }
      if (c != '=' || have < 2) return Illegal(i - 1);
      // Padding ends the text: "xx==" or "xxx=", then at most line breaks.
      if (have == 2) {
        skip_breaks();
        if (i == in.size()) return Illegal(in.size());
        if (in[i] != '=') return Illegal(i - 1);
        ++i;
      }
      skip_breaks();
      if (i != in.size()) return Illegal(i);
      acc <<= 6 * (4 - have);
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      if (have == 3) out.push_back(static_cast<char>((acc >> 8) & 0xff));
      return out;
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xff));
    out.push_back(static_cast<char>((acc >> 8) & 0xff));
    out.push_back(static_cast<char>(acc & 0xff));
  }
}

}  // namespace qv
