// Opening a URL through ShellExecuteW. Checking the real open needs a browser
// whose command line we can read: in a throw-away Wine prefix (the one of
// scripts/test-windows.sh, which sets ORVO_TEST_THROWAWAY_WINDOWS=1) the test
// makes url_recorder the machine's https handler for a moment. Elsewhere that
// part is skipped: it would change the browser of a real machine, and Windows
// 10 picks the default browser from the user's protected UserChoice, which a
// test cannot set. Wine's HKEY_CLASSES_ROOT does not take in the user's
// Software\Classes, so the handler goes under HKEY_LOCAL_MACHINE.

#include "platform/browser.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "child_process.h"
#include "platform/win/windows_error.h"

namespace orvo::platform {
namespace {

using win::widen;

// The machine's https handler, put back as it was when this goes.
class HttpsHandler {
 public:
  HttpsHandler() {
    DWORD size = sizeof previous_;
    had_previous_ =
        RegGetValueW(HKEY_LOCAL_MACHINE, KEY, nullptr, RRF_RT_REG_SZ, nullptr, previous_, &size) == ERROR_SUCCESS;
    previous_size_ = size;
  }
  ~HttpsHandler() {
    if (had_previous_) {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, KEY, nullptr, REG_SZ, previous_, previous_size_);
    } else {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, KEY, nullptr);
    }
  }
  bool set(const std::wstring& command) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, KEY, nullptr, REG_SZ, command.c_str(),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

 private:
  static constexpr const wchar_t* KEY = L"Software\\Classes\\https\\shell\\open\\command";
  wchar_t previous_[1024] = {};
  DWORD previous_size_ = 0;
  bool had_previous_ = false;
};

TEST(BrowserWinTest, RefusedUrlsAreNotHandedToTheShell) {
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe", "calc",
                          "https://x.example/\" --utility-cmd-prefix=calc"}) {
    SCOPED_TRACE(url);
    const auto result = system_browser()->open(url);
    EXPECT_FALSE(result.opened);
    EXPECT_EQ(result.error, "Only http and https addresses are opened in the browser.");
  }
}

TEST(BrowserWinTest, UrlReachesTheDefaultBrowser) {
  if (GetEnvironmentVariableW(L"ORVO_TEST_THROWAWAY_WINDOWS", nullptr, 0) == 0) {
    GTEST_SKIP()
        << "would replace this user's https handler; set ORVO_TEST_THROWAWAY_WINDOWS=1 in a throw-away Windows";
  }
  const std::wstring recorder = widen(test::helper_program("url_recorder"));
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring record =
      std::wstring(temp) + L"orvo-url-record-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(record.c_str());
  SetEnvironmentVariableW(L"ORVO_URL_RECORD", record.c_str());

  HttpsHandler handler;
  ASSERT_TRUE(handler.set(L"\"" + recorder + L"\" \"%1\""));
  const std::string url = "https://portal.example/devices/authorize?code=AB12&next=%2Fhome#top";
  const auto result = system_browser()->open(url);
  ASSERT_TRUE(result.opened) << result.error;

  // A handler that cannot start is reported, not taken for success.
  ASSERT_TRUE(handler.set(L"\"C:\\no\\such\\browser.exe\" \"%1\""));
  const auto failed = system_browser()->open("https://portal.example/second");
  EXPECT_FALSE(failed.opened);
  EXPECT_EQ(failed.error.rfind("The browser could not be opened: ", 0), 0u) << failed.error;
  std::cout << "broken handler: " << failed.error << "\n";

  std::string recorded;
  for (int i = 0; i < 1000 && recorded.empty(); ++i) {
    std::ifstream in(record.c_str());
    recorded.assign(std::istreambuf_iterator<char>(in), {});
    if (recorded.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DeleteFileW(record.c_str());
  EXPECT_NE(recorded.find(url), std::string::npos) << recorded;
}

}  // namespace
}  // namespace orvo::platform
