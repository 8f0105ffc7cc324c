#include "proxy/base/rfc3339.h"

#include <cstdint>
#include <string>
#include <type_traits>

#include "proxy/base/digits.h"
#include "proxy/base/quote.h"

namespace qv {

namespace {

void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm): pure arithmetic, so no time zone or C library state matters.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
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
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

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
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  frac = ns - secs * 1'000'000'000;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(35);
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
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out.push_back('Z');
  return out;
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
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!ParseFractionNanos(s, pos, nanos)) return fail("missing fraction digits");
  }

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
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A system_clock time holds about 292 years either side of 1970.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t total;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return fail("year out of range");
  }
  static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>,
                "times are kept at nanosecond precision");
  return SystemTime(std::chrono::nanoseconds(total));
}

}  // namespace qv
