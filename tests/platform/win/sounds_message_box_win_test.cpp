#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/message_box.h"
#include "platform/sounds.h"

namespace orvo::platform {
namespace {

TEST(SoundsWinTest, SoundCallsReturnWithoutFailing) {
  auto sounds = system_sounds();
  ASSERT_TRUE(sounds);
  EXPECT_NO_THROW(sounds->exclamation());
  EXPECT_NO_THROW(sounds->tone(1200, 180));
  EXPECT_NO_THROW(sounds->tone(10, 50));  // below what Beep accepts: refused quietly
}

// The box is modal; a second thread finds it by its caption, reads its text
// and presses OK.
TEST(MessageBoxWinTest, FatalErrorBoxShowsTheTextAndReturnsOnOk) {
  const std::wstring caption = L"Orvo Attendance test " + std::to_wstring(GetCurrentProcessId());
  const std::string caption_utf8(caption.begin(), caption.end());
  std::atomic<bool> done{false};
  auto closer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      HWND box = FindWindowW(L"#32770", caption.c_str());
      if (box) {
        wchar_t text[512] = {};
        GetDlgItemTextW(box, 0xFFFF, text, 512);  // the message's static control
        // An OK button and no other.
        const bool only_ok = GetDlgItem(box, IDOK) && !GetDlgItem(box, IDCANCEL) && !GetDlgItem(box, IDYES) &&
                             !GetDlgItem(box, IDNO) && !GetDlgItem(box, IDRETRY);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return std::make_pair(std::wstring(text), only_ok);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::make_pair(std::wstring(L"<no box appeared>"), false);
  });
  const bool shown = show_fatal_error(caption_utf8, "Something broke\n\nSee: C:\\Users\\me\\application.log");
  done = true;
  const auto [text, only_ok] = closer.get();
  // Under Wine a window needs a display: scripts/test-windows.sh gives it Xvfb.
  EXPECT_TRUE(shown) << "MessageBoxW failed; without a display Wine cannot create windows";
  EXPECT_EQ(text, L"Something broke\n\nSee: C:\\Users\\me\\application.log");
  EXPECT_TRUE(only_ok);
}

}  // namespace
}  // namespace orvo::platform
