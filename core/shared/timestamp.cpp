/*
 * Converts between instants counted in seconds from 1970-01-01 UTC and civil dates, and formats
 * instants as UTC timestamps with milliseconds and a Z suffix. days_from_civil and civil_from_days
 * do the calendar arithmetic in 400-year eras, and floor_div keeps negative seconds on the right
 * day. format_timestamp, now_timestamp and epoch_to_timestamp all go through utc_civil.
 * in_timestamp_range and epoch_to_timestamp accept only seconds from the start of year -9999 up to
 * the start of year 10000.
 */
#include "core/shared/timestamp.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace parley {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The first second of the year -9999 and the first second of the year 10000.
constexpr int64_t kFirstSecond = -377705116800;
constexpr int64_t kEndSecond = 253402300800;

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm, exact for any year).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls last. For 1970-01-01: y is 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, CivilTime& out) {
  z += 719468;
  // The era is floored for negative day counts so that doe stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<int64_t>(yoe) + era * 400 + (out.month <= 2);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity: floor_div(-1, 86400) is -1, so second -1 falls on 1969-12-31
  // at 23:59:59, not on day 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  // month must be 1..12, since kDays is indexed by month - 1.
  return kDays[month - 1];
}

DateTime civil_to_date_time(const CivilTime& local, int32_t offset_seconds) {
  int64_t seconds = days_from_civil(local.year, local.month, local.day) * kSecondsPerDay +
                    local.hour * 3600 + local.minute * 60 + local.second;
  // Subtracting the offset turns local time into UTC: 12:00 at +3600 is 11:00 UTC. The offset
  // itself is kept in the result.
  return DateTime{seconds - offset_seconds, local.nanos, offset_seconds};
}

// Uses only the instant's seconds and nanos; its offset plays no part.
CivilTime utc_civil(const DateTime& instant) {
  CivilTime out;
  int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  int64_t rest = instant.seconds - days * kSecondsPerDay;
  civil_from_days(days, out);
  out.hour = static_cast<unsigned>(rest / 3600);
  out.minute = static_cast<unsigned>(rest / 60 % 60);
  out.second = static_cast<unsigned>(rest % 60);
  out.nanos = instant.nanos;
  return out;
}

DateTime now_utc() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return DateTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec), 0};
}

bool in_timestamp_range(const DateTime& instant) {
  return instant.seconds >= kFirstSecond && instant.seconds < kEndSecond;
}

std::string format_timestamp(const DateTime& instant) {
  CivilTime c = utc_civil(instant);
  std::string year;
  if (c.year < 0) {
    // Negative years get a sign and at least four digits, e.g. -0044; years above 9999 get a
    // leading +.
    year = fmt::format("-{:04}", -c.year);
  } else if (c.year > 9999) {
    year = fmt::format("+{}", c.year);
  } else {
    year = fmt::format("{:04}", c.year);
  }
  // Nanoseconds are truncated to milliseconds.
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos / 1'000'000);
}

std::string now_timestamp() {
  return format_timestamp(now_utc());
}

std::optional<std::string> epoch_to_timestamp(double v) {
  // NaN has no instant. Infinities saturate below and then fail the range check.
  if (std::isnan(v)) return std::nullopt;
  // Above 1e11 the number can only be milliseconds (1e11 seconds is the year 5138).
  double s = v > 1e11 ? v / 1000.0 : v;
  double scaled = s * 1e9;
  // Truncate toward zero into 128 bits, saturating at the ends of that range.
  constexpr double kLimit = 170141183460469231731687303715884105728.0;  // 2^127
  __int128 n;
  if (scaled >= kLimit) {
    n = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  } else if (scaled <= -kLimit) {
    n = -static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1) - 1;
  } else {
    n = static_cast<__int128>(scaled);
  }
  // Integer division truncates toward zero, so a negative remainder is moved up by one second. For
  // -1.5, whole is -1 and rest is -500000000, then whole becomes -2 and rest 500000000, giving
  // 23:59:58.500.
  __int128 whole = n / kNanosPerSecond;
  __int128 rest = n % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    whole -= 1;
  }
  if (whole < kFirstSecond || whole >= kEndSecond) return std::nullopt;
  return format_timestamp(DateTime{static_cast<int64_t>(whole), static_cast<uint32_t>(rest), 0});
}

}  // namespace parley
