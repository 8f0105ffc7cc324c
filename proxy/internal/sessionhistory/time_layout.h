// The text form of every time in the session-history database.
//
// Times are written in UTC as "2006-01-02 15:04:05.999999999 +0000 UTC": the
// fraction only when there is one, one to nine digits without trailing
// zeros. With one zone and one form for every row, ordering a column by its
// text orders it by time, which the recent-sessions listing relies on.
// Files written by earlier versions also hold ISO 8601 forms, so reading
// accepts those too.
#ifndef QV_INTERNAL_SESSIONHISTORY_TIME_LAYOUT_H_
#define QV_INTERNAL_SESSIONHISTORY_TIME_LAYOUT_H_

#include <string>
#include <string_view>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"

namespace qv::sessionhistory {

// The stored text of `t` ("2026-12-16 05:33:44.123 +0000 UTC").
std::string FormatTime(SystemTime t);

// The time a stored text names. Besides the written form it accepts
// "YYYY-MM-DD HH:MM[:SS[.fraction]][offset]" with a blank or "T" between
// date and time, where the offset is "Z", "+hh:mm", "+hhmm" (or with "-")
// optionally followed by a blank and a zone name, and a plain
// "YYYY-MM-DD". A form without an offset is UTC. Fails for anything else and
// for times outside what SystemTime can hold.
Result<SystemTime> ParseTime(std::string_view text);

}  // namespace qv::sessionhistory

#endif  // QV_INTERNAL_SESSIONHISTORY_TIME_LAYOUT_H_
