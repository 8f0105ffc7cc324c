/*
 * Text helpers that render and parse values. Quote escapes a string rune by rune, using the
 * IsPrint approximation to decide whether a character is copied or escaped. FormatDuration writes
 * a duration with h/m/s parts or a sub-second unit. The RFC 3339 formatters and the parser convert
 * between system_clock times and UTC date-times through pure day-count arithmetic (DaysFromCivil,
 * CivilFromDays) with floored division, so times before 1970 come out right. The remaining
 * functions cover ASCII case folding, hex digits, joining and trimming of Unicode spaces.
 */
#include "proxy/base/text.h"

#include <cstdint>
#include <string>
#include <type_traits>

#include "proxy/base/utf8.h"

namespace qv {

namespace {

// Lowercase digits, so an invalid byte 0xFF is quoted as "\xff".
constexpr char kLowerHex[] = "0123456789abcdef";

// Whether Go's unicode.IsPrint holds for `r` (letters, marks, numbers,
// punctuation, symbols and the ASCII blank). Without the full Unicode tables
// this is an approximation: it rules out the control characters, every
// separator but U+0020, the format characters (Cf) of current Unicode, the
// private-use areas, the noncharacters and the planes that have nothing
// assigned (4 to 13, most of 14). Code points left unassigned inside the
// other planes count as printable here, whereas Go would escape them.
bool IsPrint(char32_t r) {
  // ASCII controls and DEL are unprintable and the rest of ASCII is printable. Both cases return
  // early, so the checks below only ever see r >= 0x80.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x0890 || r == 0x0891 || r == 0x08E2) {
    return false;
  }
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // line/paragraph separators, embeddings
  if (r >= 0x205F && r <= 0x206F) return false;  // word joiner, invisible operators, isolates
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Example: 0x1FFFF & 0xFFFE is 0xFFFE, so the last two code points of plane 1 are excluded along
  // with those of every other plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  if (r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0x40000 && r <= 0xDFFFF) return false;  // nothing assigned there
  if (r >= 0xE0000 && r <= 0xE00FF) return false;  // language tags and unassigned
  if (r >= 0xE01F0) return false;  // unassigned, then the private-use planes 15 and 16
  return true;
}

// Emits exactly `digits` hex digits, highest first; any higher bits of v are dropped. For example,
// v=0x1F600 with 8 digits uses shifts 28 down to 0 and gives "0001f600".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// The zeros go between the sign and the digits, and the width counts digits only: (-5, 4) gives
// "-0005". Longer numbers are never cut: (12345, 4) gives "12345".
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// C++ division truncates toward zero, so q is lowered when there is a remainder and the signs
// differ. For example, FloorDiv(-1, 86400) gives -1 (the day before the epoch), where -1/86400
// would give 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm): pure arithmetic, so no time zone or C library state matters.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are made to start in March, so the leap day falls last. Trace for 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil. The era uses floor division, so z=-1 gives 1969-12-31 and z=0 gives
// 1970-01-01.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, because the computational year starts in
  // March.
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, since it indexes kDays; ParseRFC3339 checks the month before calling
// this.
unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// "YYYY-MM-DDTHH:MM:SS" of `t` in UTC;
// `frac` gets the nanoseconds within the second.
std::string FormatSeconds(SystemTime t, int64_t& frac) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floored so that times before 1970 still get a fraction and a second-of-day that are not
  // negative. For example, -1 ns gives secs=-1, frac=999999999, days=-1 and sod=86399, which is
  // 1969-12-31T23:59:59.
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  frac = ns - secs * 1'000'000'000;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  // The year is padded to at least four digits; a year past 9999 prints longer, and a negative
  // year gets a leading '-'.
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, sod / 3600, 2);
  out.push_back(':');
  AppendPadded(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, sod % 60, 2);
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    // Size 1 with the error rune marks an undecodable byte. A genuine U+FFFD in the input decodes
    // with size 3, and IsPrint accepts it, so it is copied unchanged.
    if (d.size == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // The original bytes are copied, so the rune is never re-encoded.
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Items are joined with single spaces and are not quoted; an empty vector gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Work on the magnitude as unsigned so the most negative value has one.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // A zero duration is the only one written with the bare "0s".
  if (u == 0) return "0s";

  // "<int>[.<frac>]" of v / 10^prec, trailing fraction zeros dropped.
  auto fixed = [](uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    uint64_t frac = v % scale;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      // Leading zeros keep the fraction's place value: fixed(1005, 3) takes "5", pads it to "005"
      // and gives "1.005". Trailing zeros are then dropped, so fixed(1500, 3) gives "1.5".
      digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };

  std::string out = n < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1'000'000'000;
  // Under one second a single unit is chosen by size: 999 gives "999ns", 1500 gives "1.5µs" and
  // 2500000 gives "2.5ms".
  if (u < kSecond) {
    if (u < 1000) return out + std::to_string(u) + "ns";
    if (u < 1'000'000) return out + fixed(u, 3) + "µs";
    return out + fixed(u, 6) + "ms";
  }
  const uint64_t secs = u / kSecond;
  // Only the remainder within the current minute is printed as seconds, with up to nine fraction
  // digits. For 3725.5 s, mins is 62 and hours is 1, and the result is "1h2m5.5s". For 90 s it is
  // "1m30s".
  const std::string sec_text = fixed(u % (60 * kSecond), 9) + "s";
  const uint64_t mins = secs / 60;
  if (mins == 0) return out + sec_text;
  const uint64_t hours = mins / 60;
  if (hours == 0) return out + std::to_string(mins) + "m" + sec_text;
  return out + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + sec_text;
}

// The fraction is dropped. Because seconds are floored, -1 ns prints as 1969-12-31T23:59:59Z.
std::string FormatRFC3339(SystemTime t) {
  int64_t frac = 0;
  std::string out = FormatSeconds(t, frac);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(SystemTime t) {
  int64_t frac = 0;
  std::string out = FormatSeconds(t, frac);
  if (frac != 0) {
    // frac is below one billion, so it has at most nine digits: 1 becomes ".000000001" and
    // 500000000 becomes ".5".
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out.push_back('Z');
  return out;
}

bool ParseFixedDigits(std::string_view s, size_t pos, size_t n, int& value) {
  // The bound is written as n > size - pos, so pos + n can never overflow. All n characters must
  // be digits, and value is left untouched on failure.
  if (pos > s.size() || n > s.size() - pos) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  value = v;
  return true;
}

// The first digit is worth 10^8 ns and each following one ten times less. After nine digits the
// scale is 0, so further digits are consumed but add nothing. For example, ".5" gives 500000000.
// pos moves only on success.
bool ParseFractionNanos(std::string_view s, size_t& pos, int64_t& nanos) {
  size_t p = pos;
  int64_t sum = 0;
  int64_t scale = 100'000'000;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    sum += (s[p] - '0') * scale;
    scale /= 10;
    ++p;
  }
  if (p == pos) return false;
  nanos = sum;
  pos = p;
  return true;
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Err("parsing time " + Quote(s) + " as RFC 3339: " + std::string(why));
  };
  // "2006-01-02T15:04:05" then an optional fraction, then the zone.
  if (s.size() < 20) return fail("too short");
  int year, month, day, hour, minute, second;
  if (!ParseFixedDigits(s, 0, 4, year) || s[4] != '-' || !ParseFixedDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseFixedDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseFixedDigits(s, 11, 2, hour) || s[13] != ':' || !ParseFixedDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ParseFixedDigits(s, 17, 2, second)) {
    return fail("bad layout");
  }
  // The month is checked before DaysIn, which indexes its table by month.
  if (month < 1 || month > 12) return fail("month out of range");
  // The leap year is taken into account: 2024-02-29 passes and 2023-02-29 fails.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // Second 60 is rejected, so leap seconds are not accepted.
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  // A '.' must be followed by at least one digit.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!ParseFractionNanos(s, pos, nanos)) return fail("missing fraction digits");
  }

  // The zone must be the whole rest of the string, so any trailing text fails as a bad time zone.
  std::string_view zone = s.substr(pos);
  int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !ParseFixedDigits(zone, 1, 2, oh) || zone[3] != ':' || !ParseFixedDigits(zone, 4, 2, om)) {
      return fail("bad time zone");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // "+05:30" gives 19800 s. Subtracting it turns local time into UTC: 10:00+05:30 becomes
    // 04:30Z.
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A system_clock time holds about 292 years either side of 1970.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t total;
  // secs alone always fits for four-digit years, but nanoseconds since 1970 do not. For example, a
  // year 2300 time overflows here and is reported as out of range.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return fail("year out of range");
  }
  static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>,
                "times are kept at nanosecond precision");
  return SystemTime(std::chrono::nanoseconds(total));
}

// An empty vector gives "", and a single item is returned without a separator.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Returns -1 for any character that is not a hex digit, so callers test for a negative result.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only A to Z change; bytes of 0x80 and above are left as they are, so UTF-8 text stays intact.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only ASCII letters are folded; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The whitespace runes: ASCII tab through CR and space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into s without copying, so it lives only as long as s. Multi-byte spaces such as
// U+3000 are removed whole from both ends, and trimming stops at the first undecodable byte on
// either side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s, 0);
    if (r.size == 1 && r.rune == kRuneError) break;
    if (!IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const DecodedRune r = DecodeLastRune(s);
    if (r.size == 1 && r.rune == kRuneError) break;
    if (!IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace qv
