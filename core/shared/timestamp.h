// Timestamp text: the one way every instant is written, UTC with three digits of
// milliseconds (truncated, never rounded) and a final Z, e.g. 2026-01-31T12:00:00.000Z.
// Used by the event builders, the metadata updaters, the daemon's log, the drivers and the
// reset-time normalization. Everything here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parley {

// An instant with nanosecond precision, and the UTC offset it was given in.
// The instant itself is absolute: `seconds` and `nanos` count from 1970-01-01T00:00:00Z.
struct DateTime {
  int64_t seconds = 0;         // whole seconds, rounded toward negative infinity
  uint32_t nanos = 0;          // 0 to 999,999,999 within that second
  int32_t offset_seconds = 0;  // the offset east of UTC the instant was written with
};

// A wall-clock reading in some offset: what a date-time text spells out.
struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to the month's last day
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  uint32_t nanos = 0;
};

// Days in `month` of `year` (proleptic Gregorian calendar).
unsigned days_in_month(int64_t year, unsigned month);

// The instant that `local` names at `offset_seconds` east of UTC. The fields must be valid.
DateTime civil_to_date_time(const CivilTime& local, int32_t offset_seconds);

// The UTC wall clock of an instant.
CivilTime utc_civil(const DateTime& instant);

// The current time from the real-time clock, in UTC, with the clock's full precision.
DateTime now_utc();

// Whether the instant lies in the years -9999 to 9999, the range timestamp text covers
// with its four-digit year.
bool in_timestamp_range(const DateTime& instant);

// The timestamp text of the instant, always in UTC. Years outside -9999..9999 are written
// with a sign and as many digits as they need.
std::string format_timestamp(const DateTime& instant);

// format_timestamp(now_utc()).
std::string now_timestamp();

// Seconds since the epoch (or milliseconds, when `v` is above 1e11) as timestamp text; none
// when the instant lies outside the representable years, or for NaN.
std::optional<std::string> epoch_to_timestamp(double v);

}  // namespace parley
