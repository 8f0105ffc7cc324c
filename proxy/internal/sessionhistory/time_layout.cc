/*
 * Converts between time points and the database's stored text. FormatTime writes the one canonical
 * UTC form; ParseTime reads that form back, along with the looser ISO 8601 and offset forms.
 * ParseTime walks the text with a position index through the date, the optional time, fraction and
 * zone, calling the Offset and IsZoneNameChar helpers on the way. Only after the whole text is
 * consumed does it check calendar and clock ranges and convert to seconds.
 */
#include "proxy/internal/sessionhistory/time_layout.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "proxy/base/digits.h"
#include "proxy/base/quote.h"

namespace qv::sessionhistory {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These are the characters allowed in the zone name after a numeric offset, such as "CEST" or a
// slash-separated region name.
bool IsZoneNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_' || c == '/';
}

// Reads "+hh:mm", "+hhmm" or "+hh" (or with "-") at `pos`; the offset east of
// UTC in seconds.
bool Offset(std::string_view s, size_t& pos, int64_t& offset_seconds) {
  // `pos` is left untouched on any failure, so the caller can reject the whole text.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  const int sign = s[pos] == '-' ? -1 : 1;
  size_t p = pos + 1;
  int hh = 0, mm = 0;
  if (!ParseFixedDigits(s, p, 2, hh)) return false;
  p += 2;
  // A colon demands two minute digits; without one, minutes are taken only when two digits follow.
  if (p < s.size() && s[p] == ':') {
    if (!ParseFixedDigits(s, p + 1, 2, mm)) return false;
    p += 3;
  } else if (ParseFixedDigits(s, p, 2, mm)) {
    p += 2;
  }
  if (hh > 23 || mm > 59) return false;
  // For example, "-02:00" gives -1 * 7200 = -7200.
  offset_seconds = sign * (int64_t{hh} * 3600 + int64_t{mm} * 60);
  pos = p;
  return true;
}

}  // namespace

std::string FormatTime(SystemTime t) {
  const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // Flooring rather than truncating keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = std::chrono::floor<days>(ns);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits and then trimming trailing zeros turns 123000000 into "123" and 10
    // into "00000001", so the digits keep their place value.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // With every row in one zone, a blank sorts below '.', so a whole second's text orders before
  // the text of any fraction of it.
  out += " +0000 UTC";
  return out;
}

Result<SystemTime> ParseTime(std::string_view s) {
  auto fail = [&] {
    return Err(fmt::format("sessionhistory: cannot read {} as a time", Quote(s)));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0, offset = 0;
  // The length check guards the separator reads at indexes 4 and 7.
  if (!ParseFixedDigits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' ||
      !ParseFixedDigits(s, 5, 2, month) || s[7] != '-' || !ParseFixedDigits(s, 8, 2, day)) {
    return fail();
  }
  size_t pos = 10;
  // Exactly ten characters is a bare date, which is taken as midnight UTC.
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T' && s[pos] != 't') return fail();
    if (!ParseFixedDigits(s, pos + 1, 2, hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseFixedDigits(s, pos + 4, 2, minute)) {
      return fail();
    }
    // pos now sits just past "HH:MM", at index 16; seconds and fraction are optional.
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!ParseFixedDigits(s, pos + 1, 2, second)) return fail();
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!ParseFractionNanos(s, pos, nanos)) return fail();
      }
    }
    // The zone: "Z", or a numeric offset (right after the time or after a
    // blank) with an optional zone name after it.
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
      } else {
        // The offset may follow the time directly ("+02:00") or come after one blank ("+0200
        // CEST").
        size_t p = s[pos] == ' ' ? pos + 1 : pos;
        if (!Offset(s, p, offset)) return fail();
        pos = p;
        // A blank that starts a " m=" reading is left for the check below; otherwise "m" would be
        // read as a zone name and parsing would stop at '='.
        if (pos < s.size() && s[pos] == ' ' && !s.substr(pos).starts_with(" m=")) {
          size_t q = pos + 1;
          while (q < s.size() && IsZoneNameChar(s[q])) ++q;
          // A blank with no name characters after it fails.
          if (q == pos + 1) return fail();
          pos = q;
        }
      }
      // A monotonic clock reading (" m=+0.000123") that an older writer may
      // have left in the text carries no wall time.
      if (pos < s.size() && s.substr(pos).starts_with(" m=")) pos = s.size();
    }
    if (pos != s.size()) return fail();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Ranges are checked only here, after parsing: ymd.ok() rejects 2026-02-29 and month 13, and
  // hour 24 is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail();
  // The offset is east of UTC, so it is subtracted: 07:33:44 at +02:00 gives 05:33:44 UTC.
  const int64_t total_seconds =
      int64_t{std::chrono::sys_days{ymd}.time_since_epoch().count()} * 86400 +
      int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  // What a nanosecond time point can hold: about the years 1678 to 2261.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The bound is 9223372035 seconds on both sides, so years 0001 and 9999 fail instead of
  // overflowing the nanosecond count.
  if (total_seconds > kMaxSeconds || total_seconds < -kMaxSeconds) return fail();
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(seconds{total_seconds} +
                                                                     nanoseconds{nanos})};
}

}  // namespace qv::sessionhistory
