#include <gtest/gtest.h>

#include <chrono>

#include "platform/message_box.h"
#include "platform/sounds.h"

namespace orvo::platform {
namespace {

TEST(SoundsPosixTest, SoundsPlayNothingAndReturnAtOnce) {
  auto sounds = system_sounds();
  ASSERT_TRUE(sounds);
  const auto start = std::chrono::steady_clock::now();
  sounds->exclamation();
  sounds->tone(1200, 180);
  sounds->tone(0, 100000);  // values Windows refuses are no failure either
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(sounds, system_sounds());
}

TEST(MessageBoxPosixTest, FatalErrorGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  const bool shown = show_fatal_error("Orvo Attendance", "boom\n\nSee: /tmp/application.log");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown);
  EXPECT_EQ(written, "Orvo Attendance: boom\n\nSee: /tmp/application.log\n");
}

}  // namespace
}  // namespace orvo::platform
