#include "orvo_v2_local/iso_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/posix_only.h"

namespace orvo {
namespace {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(double now) : now_(now) {}
  double now() const override { return now_; }

 private:
  double now_;
};

// Runs the local-time cases in a zone fixed by a POSIX rule (seven hours east
// of UTC, no daylight saving), so they need no zone database and give the
// same result on every machine.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

constexpr double k20260301T0830Z = 1772353800.0;

TEST(UtcIso, WritesUtcWithMicrosecondsOnlyWhenNotZero) {
  struct Row {
    const char* name;
    double instant;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"epoch", 0.0, "1970-01-01T00:00:00Z"},
      {"whole second has no fraction", 1700000000.0, "2023-11-14T22:13:20Z"},
      {"half a second", 1700000000.5, "2023-11-14T22:13:20.500000Z"},
      {"one microsecond", 0.000001, "1970-01-01T00:00:00.000001Z"},
      {"rounds to the microsecond", 0.0000004, "1970-01-01T00:00:00Z"},
      {"rounding carries into the second", 0.9999996, "1970-01-01T00:00:01Z"},
      {"before the epoch", -0.5, "1969-12-31T23:59:59.500000Z"},
      {"leap day", 1709251199.25, "2024-02-29T23:59:59.250000Z"},
      {"first instant of year 1", -62135596800.0, "0001-01-01T00:00:00Z"},
      {"last second of year 9999", 253402300799.0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utc_iso(row.instant), row.expected);
  }
}

TEST(UtcIso, RefusesInstantsItCannotWrite) {
  struct Row {
    const char* name;
    double instant;
  };
  const std::vector<Row> rows = {
      {"not a number", std::nan("")},
      {"infinite", std::numeric_limits<double>::infinity()},
      {"after year 9999", 253402300800.0},
      {"before year 1", -62135596801.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(utc_iso(row.instant), std::out_of_range);
  }
}

TEST(UtcIso, DefaultsToTheClocksNow) {
  const FixedClock clock(k20260301T0830Z + 0.25);
  EXPECT_EQ(utc_iso(clock), "2026-03-01T08:30:00.250000Z");
}

TEST(ParseIso, ReadsDatesAndDateTimesWithOffsets) {
  struct Row {
    const char* name;
    const char* text;
    double expected;
  };
  const std::vector<Row> rows = {
      {"Z is UTC", "2026-03-01T08:30:00Z", k20260301T0830Z},
      {"+00:00", "2026-03-01T08:30:00+00:00", k20260301T0830Z},
      {"+07:00 is seven hours earlier", "2026-03-01T08:30:00+07:00", k20260301T0830Z - 7 * 3600},
      {"negative half-hour offset", "2026-03-01T08:30:00-05:30", k20260301T0830Z + 5.5 * 3600},
      {"offset without colon", "2026-03-01T08:30:00+0700", k20260301T0830Z - 7 * 3600},
      {"offset in hours only", "2026-03-01T08:30:00+07", k20260301T0830Z - 7 * 3600},
      {"fraction", "2026-03-01T08:30:00.250Z", k20260301T0830Z + 0.25},
      {"six-digit fraction", "2026-03-01T08:30:00.500000Z", k20260301T0830Z + 0.5},
      {"comma fraction", "2026-03-01T08:30:00,5Z", k20260301T0830Z + 0.5},
      {"minutes only", "2026-03-01T08:30Z", k20260301T0830Z},
      {"hours only", "2026-03-01T08Z", k20260301T0830Z - 1800},
      {"space separator", "2026-03-01 08:30:00Z", k20260301T0830Z},
      {"lower-case t", "2026-03-01t08:30:00Z", k20260301T0830Z},
      {"basic format", "20260301T083000Z", k20260301T0830Z},
      {"surrounding blanks are trimmed", "  2026-03-01T08:30:00Z \n", k20260301T0830Z},
      {"leap day", "2024-02-29T23:59:59.25Z", 1709251199.25},
      {"year 1", "0001-01-01T00:00:00Z", -62135596800.0},
      {"year 9999", "9999-12-31T23:59:59Z", 253402300799.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(parse_iso(std::string(row.text), -1.0), row.expected);
  }
}

TEST(ParseIso, ZAndPlusSevenOnTheSameWallClockAreSevenHoursApart) {
  const double z = parse_iso(std::string("2026-03-01T08:30:00Z"));
  const double plus7 = parse_iso(std::string("2026-03-01T08:30:00+07:00"));
  EXPECT_DOUBLE_EQ(z - plus7, 7 * 3600.0);
}

TEST(ParseIso, WithoutOffsetReadsLocalTime) {
  const LocalZone zone("ICT-7");  // UTC+7 all year
  EXPECT_DOUBLE_EQ(parse_iso(std::string("2026-03-01T08:30:00")), k20260301T0830Z - 7 * 3600);
  EXPECT_DOUBLE_EQ(parse_iso(std::string("2026-03-01T08:30:00.5")), k20260301T0830Z - 7 * 3600 + 0.5);
  // A bare date is local midnight.
  EXPECT_DOUBLE_EQ(parse_iso(std::string("2026-03-01")), k20260301T0830Z - 8.5 * 3600 - 7 * 3600);
  EXPECT_DOUBLE_EQ(parse_iso(std::string("20260301")), k20260301T0830Z - 8.5 * 3600 - 7 * 3600);
}

TEST(ParseIso, TheSecondBeforeTheEpochIsAnInstant) {
  ORVO_POSIX_ONLY("the Windows C runtime's mktime gives no local time before 1970");
  // The second before the epoch is a real instant, not mktime's error value.
  const LocalZone utc("UTC0");
  EXPECT_DOUBLE_EQ(parse_iso(std::string("1969-12-31T23:59:59"), 42.0), -1.0);
}

TEST(ParseIso, FallsBackOnEmptyOrUnparsableText) {
  struct Row {
    const char* name;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt},
      {"empty", std::string("")},
      {"blanks", std::string("   ")},
      {"no date", std::string("not a date")},
      {"month 13", std::string("2026-13-01T00:00:00Z")},
      {"30 February", std::string("2026-02-30")},
      {"29 February outside a leap year", std::string("2026-02-29")},
      {"hour 24", std::string("2026-03-01T24:00:00Z")},
      {"minute 60", std::string("2026-03-01T08:60:00Z")},
      {"second 60", std::string("2026-03-01T08:30:60Z")},
      {"two Z", std::string("2026-03-01T08:30:00ZZ")},
      {"offset and Z", std::string("2026-03-01T08:30:00+01:00Z")},
      {"trailing text", std::string("2026-03-01T08:30:00Z trailing")},
      {"lower-case z is not UTC", std::string("2026-03-01T08:30:00z")},
      {"offset of 24 hours", std::string("2026-03-01T08:30:00+24:00")},
      {"hour 59 without minutes", std::string("2026-03-01T59")},
      {"hour 25 without minutes", std::string("2026-03-01T25Z")},
      {"offset of 99 hours without minutes", std::string("2026-03-01T08:30+99")},
      {"hour 59 on the last day", std::string("9999-12-31T59")},
      {"fraction without digits", std::string("2026-03-01T08:30:00.Z")},
      {"fraction of a minute", std::string("2026-03-01T08:30.5Z")},
      {"colon without minutes", std::string("2026-03-01T08:Z")},
      {"year only", std::string("2026")},
      {"year and month", std::string("2026-03")},
      {"year 0", std::string("0000-01-01")},
      {"epoch number", std::string("1772353800")},
      {"separator without time", std::string("2026-03-01T")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(parse_iso(row.text, 123.5), 123.5);
  }
}

TEST(ParseIso, WithoutFallbackGivesTheClocksNow) {
  const FixedClock clock(1000.25);
  EXPECT_DOUBLE_EQ(parse_iso(std::string("garbage"), std::nullopt, clock), 1000.25);
  EXPECT_DOUBLE_EQ(parse_iso(std::nullopt, std::nullopt, clock), 1000.25);
  // A zero fallback is a fallback, not "none given".
  EXPECT_DOUBLE_EQ(parse_iso(std::string(""), 0.0, clock), 0.0);
}

TEST(ParseIso, ReadsBackWhatUtcIsoWrites) {
  for (const double instant : {0.0, 0.5, 1700000000.0, 1700000000.123456, 1772353800.999999, -86400.25}) {
    SCOPED_TRACE(instant);
    EXPECT_NEAR(parse_iso(utc_iso(instant)), instant, 1e-6);
  }
}

}  // namespace
}  // namespace orvo
