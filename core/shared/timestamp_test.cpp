/*
 * Checks the timestamp text functions on fixed cases: epoch numbers read as seconds or
 * milliseconds, the edges of the representable years, offsets turned into UTC, civil round trips
 * across calendar edges, and the fixed shape of the current timestamp.
 */
#include "core/shared/timestamp.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace parley {
namespace {

// Each case pairs a number with the text it must give; 1e11 + 1 shows the split, read as
// milliseconds, that is 100,000,000.001 seconds, which falls in 1973.
TEST(EpochToTimestamp, SecondsMillisecondsAndTheRange) {
  struct Case {
    double v;
    const char* want;  // nullptr: none
  } cases[] = {
      {1700000000, "2023-11-14T22:13:20.000Z"},
      // Taken as milliseconds; scaled in double precision and truncated, never rounded.
      {1700000000123, "2023-11-14T22:13:20.122Z"},
      {1e11, "5138-11-16T09:46:40.000Z"},  // exactly 1e11 is still seconds
      {1e11 + 1, "1973-03-03T09:46:40.001Z"},
      {1.5, "1970-01-01T00:00:01.500Z"},
      {-0.5, "1969-12-31T23:59:59.500Z"},
      {2026, "1970-01-01T00:33:46.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      // Above 1e11 a number is milliseconds, so the last representable instant is reached
      // in milliseconds; 253402300799 itself is the year 1978.
      {253402300799, "1978-01-11T21:31:40.799Z"},
      {253402300799999, "9999-12-31T23:59:59.998Z"},  // truncated in double precision
      {253402300800000, nullptr},
      {1e11 * 1000, "5138-11-16T09:46:40.000Z"},
      {-377705116800, "-9999-01-01T00:00:00.000Z"},
      {-377705116801, nullptr},
      {-62135596800, "0001-01-01T00:00:00.000Z"},
      {-62167219200, "0000-01-01T00:00:00.000Z"},
      {-62167219201, "-0001-12-31T23:59:59.000Z"},
      {1e300, nullptr},
      {-1e300, nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {-std::numeric_limits<double>::infinity(), nullptr},
      {std::nan(""), nullptr},
  };
  for (const auto& c : cases) {
    auto got = epoch_to_timestamp(c.v);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.v << " gave " << got.value_or("");
    } else {
      // value_or("none") turns a missing result into text that matches no wanted timestamp, so the
      // failure shows it.
      EXPECT_EQ(got.value_or("none"), c.want) << c.v;
    }
  }
}

// 13:00 at +01:00 is 12:00 UTC, and 987,654,321 ns is cut to .987; 20:30 at -03:30 adds three and
// a half hours, crossing midnight and the month end.
TEST(FormatTimestamp, WritesTheUtcInstantWhateverTheOffset) {
  CivilTime local{2026, 1, 31, 13, 0, 0, 987'654'321};
  DateTime plus_one = civil_to_date_time(local, 3600);
  EXPECT_EQ(format_timestamp(plus_one), "2026-01-31T12:00:00.987Z");
  CivilTime west{2026, 1, 31, 20, 30, 0, 0};
  EXPECT_EQ(format_timestamp(civil_to_date_time(west, -(3 * 3600 + 30 * 60))),
            "2026-02-01T00:00:00.000Z");
}

// Covers a leap day, 2000 (a leap year by the 400 rule), 1 March of 1900 (no leap day before it)
// and a negative year; nanoseconds must come back whole, since no text is made.
TEST(FormatTimestamp, CivilRoundTripAcrossCalendarEdges) {
  CivilTime cases[] = {{2024, 2, 29, 23, 59, 59, 1'000'000},
                       {2000, 12, 31, 0, 0, 0, 0},
                       {1900, 3, 1, 12, 0, 0, 0},
                       {-44, 3, 15, 6, 7, 8, 999'999'999}};
  for (const auto& c : cases) {
    CivilTime back = utc_civil(civil_to_date_time(c, 0));
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.hour, c.hour);
    EXPECT_EQ(back.minute, c.minute);
    EXPECT_EQ(back.second, c.second);
    EXPECT_EQ(back.nanos, c.nanos);
  }
}

TEST(NowTimestamp, HasTheFixedShape) {
  std::string now = now_timestamp();
  // 24 is four year digits plus the fixed rest; the lower bound below compares as text, which
  // works because the year leads and has four digits.
  ASSERT_EQ(now.size(), 24u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_GE(now, "2025");
}

}  // namespace
}  // namespace parley
