#include "orvo_leave_back_support/cloud/utf8_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

struct Row {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const std::vector<Row> rows = {
      {"empty", "", ""},
      {"ascii", "{\"ok\":true}", "{\"ok\":true}"},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + FFFD + "b"},
      {"two invalid bytes", "\xFF\xFE", FFFD + FFFD},
      {"truncated three-byte at end", "x\xE2\x82", "x" + FFFD},
      {"truncated three-byte before ascii", "\xE2\x82x", FFFD + "x"},
      {"truncated four-byte", "\xF0\x9F\x98", FFFD},
      {"overlong two-byte C0", "\xC0\xAF", FFFD + FFFD},
      {"overlong three-byte E0 80", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
      {"overlong four-byte F0 80", "\xF0\x80\x80\xAF", FFFD + FFFD + FFFD + FFFD},
      {"surrogate ED A0", "\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"F5 lead", "\xF5\x80", FFFD + FFFD},
      {"lead followed by lead", "\xC3\xC3\xA9", FFFD + "\xC3\xA9"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_utf8_lossy(row.bytes), row.expected);
  }
}

TEST(DecodeUtf8Lossy, EveryByteValueGivesValidUtf8) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; second += 7) {
      std::string bytes{static_cast<char>(first), static_cast<char>(second), '\x80'};
      const std::string out = decode_utf8_lossy(bytes);
      // decoding valid UTF-8 is the identity
      EXPECT_EQ(decode_utf8_lossy(out), out);
    }
  }
}

}  // namespace
}  // namespace orvo
