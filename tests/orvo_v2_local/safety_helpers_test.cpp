// Reading a duration from a request or a cloud reply: the one whole-number
// reader behind the acceptance (whole_seconds) and the journal.

#include "orvo_v2_local/safety_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(WholeSeconds, TextMustHoldOneSignedWholeNumberWithinSixtyFourBits) {
  struct Row {
    std::string name;
    Json value;
    std::optional<long long> seconds;
  };
  const std::vector<Row> rows = {
      {"digits", "900", 900},
      {"blanks around", " \t900\n", 900},
      {"plus sign", "+900", 900},
      {"minus sign", "-5", -5},
      {"two signs", "+-5", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"fraction", "90.5", std::nullopt},
      {"inner blank", "9 00", std::nullopt},
      {"letters after", "900s", std::nullopt},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"one beyond the largest", "9223372036854775808", std::nullopt},
      {"one beyond the smallest", "-9223372036854775809", std::nullopt},
      {"number", 900, 900},
      {"fraction cut off", 90.9, 90},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(safety::whole_seconds(row.value), row.seconds);
  }
}

TEST(TextHelpers, TrimTakesTheGivenBlanksAndCaseMapsAsciiOnly) {
  EXPECT_EQ(text::trim(" \t\v\fid\r\n"), "id");
  EXPECT_EQ(text::trim_view("\vvalue\t", " \t\r\n"), "\vvalue");
  EXPECT_EQ(text::trim(" \n "), "");
  EXPECT_EQ(text::upper("leave-ä"), "LEAVE-ä");
  EXPECT_EQ(text::lower("ALREADY Ä"), "already Ä");
}

}  // namespace
}  // namespace orvo
