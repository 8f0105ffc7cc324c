/*
 * Parses duration text into signed nanoseconds one component at a time. Each number and its
 * optional fraction are read by the digit helpers, scaled by the nanoseconds in the unit, and
 * added to an unsigned total. That total is capped at 1<<63 so the most negative value still fits,
 * and the sign is applied only at the end. Every error text quotes the input byte by byte through
 * QuoteBytes.
 */
#include "proxy/lib/flag/duration.h"

#include <cstdint>
#include <string>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"

namespace qv::flag {

namespace {

// Largest magnitude any step may reach. 1<<63 is the size of INT64_MIN, so only a negative result
// may equal it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// The quoting of duration error texts: ASCII printable characters as they
// are (with '"' and '\\' escaped), every other byte as \xNN.
std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Control bytes and every byte from 0x80 up are written as \x with two hex digits, one escape
    // per byte.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Consumes leading digits into `x`; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigitASCII(s[i]); ++i) {
    // Checked before multiplying: with x at most kMaxMagnitude/10, x*10+9 still fits in uint64,
    // and the check below then rejects anything past 1<<63.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  // Only digits are consumed; with no digits s is unchanged and x stays 0, which the caller
  // detects by comparing lengths.
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigitASCII(s[i]); ++i) {
    // After the first digit that no longer fits, the remaining digits are still consumed but
    // ignored, so scale counts only the kept digits.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // scale is 10 to the number of kept digits: ".25" gives x=25, scale=100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Exact, case-sensitive match of the whole suffix to nanoseconds per unit; anything else, such as
// "d" or "S", is an unknown unit.
bool UnitNanos(std::string_view u, uint64_t& unit) {
  if (u == "ns") {
    unit = 1;
  } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
    unit = 1000;
  } else if (u == "ms") {
    unit = 1000 * 1000;
  } else if (u == "s") {
    unit = 1000 * 1000 * 1000;
  } else if (u == "m") {
    unit = uint64_t{60} * 1000 * 1000 * 1000;
  } else if (u == "h") {
    unit = uint64_t{3600} * 1000 * 1000 * 1000;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Err("time: invalid duration " + QuoteBytes(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only value allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    // Every component must begin with a digit or '.', so "s" or a leading quote fails as invalid
    // rather than as a missing unit.
    if (!(s[0] == '.' || IsDigitASCII(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    // pre and post record whether digits appeared before and after the dot, so "5." and ".5" pass
    // but "." alone does not.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigitASCII(s[i])) ++i;
    // The unit is the run of bytes up to the next digit or dot; in "1.5x2s" it is "x", which then
    // fails as unknown.
    if (i == 0) return Err("time: missing unit in duration " + QuoteBytes(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitNanos(u, unit)) {
      return Err("time: unknown unit " + QuoteBytes(u) + " in duration " + QuoteBytes(orig));
    }
    // Overflow check on the integer part before scaling; "3000000h" already exceeds 1<<63 here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f*(unit/scale) in floating point: "1.5h" gives v=3600e9, plus
      // 5*(3600e9/10)=1800e9, for 5400e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    // Checked before adding: two components of 1<<63 each would wrap.
    if (v > kMaxMagnitude - d) return invalid();
    d += v;
  }
  if (neg) {
    // 1<<63 is representable only as the negative limit.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  }
  // A positive total must stay at most INT64_MAX, one below the magnitude the negative side
  // allows.
  if (d > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace qv::flag
