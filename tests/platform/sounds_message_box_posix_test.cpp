#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "platform/sounds.h"

namespace orvo::platform {
namespace {

TEST(SoundsPosixTest, SoundsPlayNothingAndReturnAtOnce) {
  auto sounds = system_sounds();
  ASSERT_TRUE(sounds);
  // No sound device is used here: the calls are no-ops that neither throw nor
  // block (a 100 s tone that really played would show as a test that hangs).
  EXPECT_NO_THROW(sounds->exclamation());
  EXPECT_NO_THROW(sounds->tone(1200, 180));
  EXPECT_NO_THROW(sounds->tone(0, 100000));  // values Windows refuses are no failure either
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
