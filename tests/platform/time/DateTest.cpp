/*
 * Dates are converted between ISO 8601 text, seconds counted from 1970 or 2001, and the fake
 * clock's time, and compared with fixed values. The cases sit at the edges: before 1970, a leap
 * day, and the first and last second of the four-digit years.
 */
#include <gtest/gtest.h>

#include "platform/time/Clock.h"
#include "platform/time/Date.h"

namespace kestrova {
namespace date_test {

TEST(Dates, ISO8601RoundTripsWholeSecondsInUTC) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},          {"2024-02-29T23:59:59Z", 1709251199},
      {"1969-12-31T23:59:59Z", -1},         {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    const auto date = dates::parseISO8601(c.text);
    ASSERT_TRUE(date) << c.text;
    EXPECT_EQ(dates::wholeSecondsSince1970(*date), c.seconds);
    EXPECT_EQ(dates::iso8601(*date), c.text);
  }
  // 14:00 at two hours ahead of UTC is 12:00 UTC.
  EXPECT_EQ(dates::parseISO8601("2024-05-01T14:00:00+02:00"), dates::parseISO8601("2024-05-01T12:00:00Z"));
}

TEST(Dates, ISO8601RefusesOtherForms) {
  // The signed text has 20 characters, just like a valid one, so checking the length alone would
  // let it pass.
  for (const char* text : {"2024-05-01T12:00:00", "2024-05-01T12:00:00.000Z", "2024-05-01t12:00:00Z",
                           "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-5-01T12:00:00Z",
                           "2024-05-01T12:00:00z", "+2024-05-01T12:00:0Z", ""}) {
    EXPECT_EQ(dates::parseISO8601(text), std::nullopt) << text;
  }
}

TEST(Dates, WholeSecondsRoundTowardMinusInfinityAndPrintingDropsFractions) {
  // Cutting off the fraction would turn -0.5 into 0, which is already 1970; rounding down gives
  // -1, the last second of 1969.
  EXPECT_EQ(dates::wholeSecondsSince1970(*dates::fromSecondsSince1970(-0.5)), -1);
  EXPECT_EQ(dates::wholeSecondsSince1970(*dates::fromSecondsSince1970(100.7)), 100);
  EXPECT_EQ(dates::iso8601(*dates::fromSecondsSince1970(-0.5)), "1969-12-31T23:59:59Z");
  // Too large for a date, so the result is empty instead of an overflowed value.
  EXPECT_EQ(dates::fromSecondsSince1970(1e300), std::nullopt);
  EXPECT_EQ(dates::secondsSince2001(dates::fromWholeSeconds(978307200)), 0.0);
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(dates::fromWholeSeconds(10));
  const auto start = clock.monotonicNow();
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(clock.now(), dates::fromWholeSeconds(15));
  EXPECT_EQ(clock.monotonicNow() - start, std::chrono::seconds(5));
  // Setting the wall clock back 15 seconds leaves the monotonic time where it was.
  clock.setWallClock(dates::fromWholeSeconds(0));
  EXPECT_EQ(clock.monotonicNow() - start, std::chrono::seconds(5));
}

}  // namespace date_test
}  // namespace kestrova
