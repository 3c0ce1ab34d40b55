// The shutdown runner as the product runs it on Windows: CreateProcessW with
// CREATE_NO_WINDOW, both streams captured and decoded from the console code
// page, the time-out ending the child. fake_shutdown stands in for Windows'
// shutdown.exe (Wine's own shutdown.exe is not Windows').

#include "orvo_leave_back_support/shutdown/shutdown_runner.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "child_process.h"
#include "platform/kernel_objects.h"
#include "platform/process_runner.h"
#include "platform/win/windows_error.h"

namespace orvo {
namespace {

using platform::win::widen;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Both the C runtime's copy (getenv) and Windows' block (what children get).
void set_variable(const std::string& name, const std::string& value) {
  _wputenv((widen(name) + L"=" + widen(value)).c_str());
  SetEnvironmentVariableW(widen(name).c_str(), value.empty() ? nullptr : widen(value).c_str());
}

class ShutdownRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_variable(SHUTDOWN_PROGRAM_VARIABLE, test::helper_program("fake_shutdown")); }
  void TearDown() override {
    set_variable(SHUTDOWN_PROGRAM_VARIABLE, "");
    set_variable("ORVO_FAKE_SHUTDOWN", "");
  }
  ShutdownRunResult run(const std::string& script, const std::vector<std::string>& args, double timeout_seconds = 15) {
    set_variable("ORVO_FAKE_SHUTDOWN", script);
    Timings timings;
    timings.shutdown_run_timeout_seconds = timeout_seconds;
    return _run_shutdown(args, timings);
  }
};

TEST_F(ShutdownRunnerTest, CommandLineItemsArriveUnchanged) {
  const auto result = run("args", {"shutdown", "/s", "/t", "45", "/c", "Orvo Attendance: Leave countdown ending now."});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "[/s]\r\n[/t]\r\n[45]\r\n[/c]\r\n[Orvo Attendance: Leave countdown ending now.]\r\n");
  EXPECT_EQ(result.stderr_text, "");

  const auto awkward = run("args", {"shutdown", "a \"quoted\" word", "trailing\\", "C:\\dir with blanks\\", ""});
  EXPECT_EQ(awkward.stdout_text, "[a \"quoted\" word]\r\n[trailing\\]\r\n[C:\\dir with blanks\\]\r\n[]\r\n");
}

TEST_F(ShutdownRunnerTest, NonZeroExitCodeIsReturnedWithItsText) {
  const auto result =
      run("out=A system shutdown has already been scheduled.(1190)\r\n|exit=1190",
          {"shutdown", "/s", "/t", "1800", "/c", "Orvo Leave Attendance: automatic shutdown after Leave."});
  EXPECT_EQ(result.exit_code, 1190);
  EXPECT_EQ(result.message(), "A system shutdown has already been scheduled.(1190)");
}

TEST_F(ShutdownRunnerTest, BlankStandardOutputLeavesTheMessageToStandardError) {
  const auto result =
      run("out= \r\n\t \r\n|err=Unable to abort the system shutdown because no shutdown was in "
          "progress.(1116)\r\n|exit=1116",
          {"shutdown", "/a"});
  EXPECT_EQ(result.exit_code, 1116);
  EXPECT_EQ(result.stdout_text, " \r\n\t \r\n");
  EXPECT_EQ(result.stderr_text, "Unable to abort the system shutdown because no shutdown was in progress.(1116)\r\n");
  EXPECT_EQ(result.message(), "Unable to abort the system shutdown because no shutdown was in progress.(1116)");
}

TEST_F(ShutdownRunnerTest, BothStreamsAreReadInFullAtTheSameTime) {
  // Far more than a pipe holds, on both streams at once: a runner that read
  // one stream after the other would stall the child.
  const auto result = run("fill=300000|exit=3", {"shutdown", "/a"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.stdout_text, std::string(300000, 'o'));
  EXPECT_EQ(result.stderr_text, std::string(300000, 'e'));
}

struct CodePageText {
  unsigned code_page;
  const char* name;
  std::string utf8;
};

// The "nothing to abort" texts the callers look for, in the code pages of the
// display languages they come in; English code pages get accented letters.
const std::vector<CodePageText>& code_page_texts() {
  // "Ünïcödé: ..." as UTF-8; the letters stand apart so that none runs on
  // into the hexadecimal escape before it.
  static const std::string kAccentedEnglish =
      "\xc3\x9c"
      "n"
      "\xc3\xaf"
      "c"
      "\xc3\xb6"
      "d"
      "\xc3\xa9"
      ": no system shutdown was in progress";
  static const std::vector<CodePageText> texts = {
      {437, "English (US)", kAccentedEnglish},
      {850, "Western European", kAccentedEnglish},
      {874, "Thai",
       "\xe0\xb9\x84\xe0\xb8\xa1\xe0\xb9\x88\xe0\xb8\xa1\xe0\xb8\xb5\xe0\xb8\x81\xe0\xb8\xb2\xe0\xb8\xa3"
       "\xe0\xb8\x9b\xe0\xb8\xb4\xe0\xb8\x94\xe0\xb8\xa3\xe0\xb8\xb0\xe0\xb8\x9a\xe0\xb8\x9a"},
      {950, "Traditional Chinese",
       "\xe6\xb2\x92\xe6\x9c\x89\xe6\xad\xa3\xe5\x9c\xa8\xe9\x80\xb2\xe8\xa1\x8c\xe7\x9a\x84"
       "\xe7\xb3\xbb\xe7\xb5\xb1\xe9\x97\x9c\xe6\xa9\x9f"},
  };
  return texts;
}

TEST_F(ShutdownRunnerTest, OutputIsDecodedFromTheConsoleCodePage) {
  const unsigned oem = GetOEMCP();
  RecordProperty("oem_code_page", static_cast<int>(oem));
  // scripts/test-windows.sh runs this test once per display language it
  // covers and says which code page that language must bring.
  wchar_t expected[16] = {};
  if (GetEnvironmentVariableW(L"ORVO_EXPECT_OEM_CODE_PAGE", expected, 16) > 0) {
    ASSERT_EQ(oem, std::wcstoul(expected, nullptr, 10)) << "the locale did not bring its code page";
  }
  const CodePageText* text = nullptr;
  for (const auto& candidate : code_page_texts()) {
    if (candidate.code_page == oem) text = &candidate;
  }
  if (!text)
    GTEST_SKIP() << "no known text for OEM code page " << oem << " (run with an English, Thai or Chinese locale)";
  std::cout << "OEM code page " << oem << " (" << text->name << ")\n";

  // The stand-in writes in the console's code page like a console program;
  // the runner must give the same text back as UTF-8, on both streams.
  const auto result = run("out8=" + hex(text->utf8) + "|err8=" + hex(text->utf8) + "|exit=1116", {"shutdown", "/a"});
  EXPECT_EQ(result.stdout_text, text->utf8);
  EXPECT_EQ(result.stderr_text, text->utf8);
  EXPECT_EQ(result.exit_code, 1116);

  if (oem == 437 || oem == 850) {
    // And one byte pinned down: 0x82 is "é" in both.
    EXPECT_EQ(run("outhex=82", {"shutdown", "/a"}).stdout_text, "\xc3\xa9");
  }
}

// What a stand-in process shows of its life: a mutex it holds while it lives
// (abandoned when it ends) and an event it sets once it holds it.
struct LifeSigns {
  const std::string mutex_name = test::unique_object_name("fake-alive");
  const std::string ready_name = test::unique_object_name("fake-ready");
  std::shared_ptr<platform::KernelObjects> objects = platform::system_kernel_objects();
  platform::KernelObjectCreation<platform::NamedMutex> alive = objects->create_mutex(mutex_name, false);
  platform::KernelObjectCreation<platform::NamedEvent> ready = objects->create_event(ready_name, false);
  bool ok() const { return alive.handle && ready.handle; }
};

TEST_F(ShutdownRunnerTest, TimeOutEndsTheChildAndIsAnError) {
  LifeSigns signs;
  ASSERT_TRUE(signs.ok());
  auto& alive = signs.alive;
  auto& ready = signs.ready;

  try {
    run("hold=" + signs.mutex_name + "|ready=" + signs.ready_name + "|sleep=30000", {"shutdown", "/s", "/t", "0"}, 3.0);
    FAIL() << "the hanging command came back";
  } catch (const platform::ProcessTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish within 3 seconds"), std::string::npos) << e.what();
  }
  // The child had got as far as owning the mutex, and was ended while it did.
  ASSERT_EQ(ready.handle->wait(0), platform::WaitResult::object_0) << "the stand-in did not start within 3 s";
  EXPECT_EQ(alive.handle->wait(1000), platform::WaitResult::abandoned_0);
  alive.handle->release();
}

TEST_F(ShutdownRunnerTest, GrandchildHoldingTheOutputDoesNotHoldTheRunner) {
  // The child ends at once, but a process it started keeps both pipes open
  // for 20 s: the runner returns after the child's end with what the child
  // wrote, abandoning the blocked reads (CancelSynchronousIo).
  LifeSigns grandchild;
  ASSERT_TRUE(grandchild.ok());
  auto& alive = grandchild.alive;
  auto& ready = grandchild.ready;
  const auto result =
      run("out=armed\r\n|linger=20000," + grandchild.mutex_name + "," + grandchild.ready_name + "|exit=0",
          {"shutdown", "/s", "/t", "60"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "armed\r\n");
  // The grandchild got going and still holds its mutex: the runner came back before it ended.
  ASSERT_EQ(ready.handle->wait(30000), platform::WaitResult::object_0);
  EXPECT_EQ(alive.handle->wait(0), platform::WaitResult::timeout);
}

TEST_F(ShutdownRunnerTest, ProgramThatDoesNotExistIsAStartError) {
  set_variable(SHUTDOWN_PROGRAM_VARIABLE, "C:\\no\\such\\folder\\shutdown.exe");
  try {
    run("", {"shutdown", "/a"});
    FAIL() << "a missing program ran";
  } catch (const platform::ProcessStartError& e) {
    EXPECT_NE(std::string(e.what()).find("C:\\no\\such\\folder\\shutdown.exe"), std::string::npos) << e.what();
  }
}

TEST_F(ShutdownRunnerTest, RelativeOverrideIsRefused) {
  set_variable(SHUTDOWN_PROGRAM_VARIABLE, "shutdown.exe");
  EXPECT_THROW(run("", {"shutdown", "/a"}), std::runtime_error);
}

TEST_F(ShutdownRunnerTest, WithoutOverrideItIsShutdownExeOfTheSystemFolder) {
  set_variable(SHUTDOWN_PROGRAM_VARIABLE, "");
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  ASSERT_GT(length, 0u);
  std::string expected(length * 4, '\0');
  expected.resize(WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), expected.data(),
                                      static_cast<int>(expected.size()), nullptr, nullptr));
  EXPECT_EQ(shutdown_program(), expected + "\\shutdown.exe");
  EXPECT_EQ(platform::native_shutdown_program(), expected + "\\shutdown.exe");
}

TEST_F(ShutdownRunnerTest, SeveralThreadsRunAtOnce) {
  set_variable("ORVO_FAKE_SHUTDOWN", "args|sleep=300");
  std::vector<std::future<ShutdownRunResult>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      return _run_shutdown({"shutdown", "/c", "run " + std::to_string(i)});
    }));
  }
  for (int i = 0; i < 6; ++i) {
    const auto result = runs[i].get();
    EXPECT_EQ(result.stdout_text, "[/c]\r\n[run " + std::to_string(i) + "]\r\n");
  }
}

}  // namespace
}  // namespace orvo
