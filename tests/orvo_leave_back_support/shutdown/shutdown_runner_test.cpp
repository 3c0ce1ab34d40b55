#include "orvo_leave_back_support/shutdown/shutdown_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/process_runner.h"
#include "support/scoped_env.h"

namespace orvo {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;
using platform::ProcessStartError;
using platform::ProcessTimeoutError;

class ShutdownRunnerTest : public ::testing::Test {
 protected:
  ShutdownRunnerTest() : program_(SHUTDOWN_PROGRAM_VARIABLE, std::string(ORVO_TEST_CHILD)) {}

  fs::path scratch(const std::string& name) {
    const auto dir = fs::temp_directory_path() / ("orvo-shutdown-runner-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("orvo-shutdown-runner-" + std::to_string(::getpid())), ignored);
  }

  ScopedEnv program_;
};

struct RunRow {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string stdout_text;
  std::string stderr_text;
  std::string message;
};

TEST_F(ShutdownRunnerTest, ReturnsExitCodeAndBothStreams) {
  const RunRow rows[] = {
      {"success, stdout only", {"shutdown", "--out", "armed\r\n"}, 0, "armed\r\n", "", "armed"},
      {"non-zero code is returned, not raised",
       {"shutdown", "--err", "A system shutdown has already been scheduled.(1190)\r\n", "--exit", "1190"},
       1190,
       "",
       "A system shutdown has already been scheduled.(1190)\r\n",
       "A system shutdown has already been scheduled.(1190)"},
      {"both streams kept apart",
       {"shutdown", "--out", "to out", "--err", "to err", "--out", " more out", "--exit", "3"},
       3,
       "to out more out",
       "to err",
       "to out more out"},
      {"white-space stdout gives the stderr reason",
       {"shutdown", "--out", "\r\n  \r\n", "--err", "Access is denied.(5)\r\n", "--exit", "5"},
       5,
       "\r\n  \r\n",
       "Access is denied.(5)\r\n",
       "Access is denied.(5)"},
      {"non-zero code with no text", {"shutdown", "--exit", "1"}, 1, "", "", ""},
      {"non-ASCII comes through unchanged",
       {"shutdown", "--out", "\n", "--err", "ไม่มีการปิดระบบ (1116)\n沒有正在進行的系統關機\n", "--exit", "1116"},
       1116,
       "\n",
       "ไม่มีการปิดระบบ (1116)\n沒有正在進行的系統關機\n",
       "ไม่มีการปิดระบบ (1116)\n沒有正在進行的系統關機"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ShutdownRunResult result = _run_shutdown(row.args);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.stdout_text, row.stdout_text);
    EXPECT_EQ(result.stderr_text, row.stderr_text);
    EXPECT_EQ(result.message(), row.message);
  }
}

TEST_F(ShutdownRunnerTest, EightBitExitStatusesOfTheWideCodesAreReadBack) {
  // A POSIX parent sees only the low 8 bits: exit(1190) arrives as 166.
  const struct {
    const char* name;
    const char* exit_with;
    int raw;
    int reported;
  } rows[] = {
      {"1190 already scheduled", "1190", 166, 1190},
      {"1116 nothing to abort", "1116", 92, 1116},
      {"166 itself", "166", 166, 1190},
      {"92 itself", "92", 92, 1116},
      {"other codes unchanged", "87", 87, 87},
      {"zero unchanged", "0", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        platform::run_hidden_process(ORVO_TEST_CHILD, {"--exit", row.exit_with}, std::chrono::seconds(60)).exit_code,
        row.raw);
    EXPECT_EQ(_run_shutdown({"shutdown", "--exit", row.exit_with}).exit_code, row.reported);
  }
}

TEST_F(ShutdownRunnerTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::vector<std::string> items = {"/c",
                                          "Orvo Attendance: Leave countdown ending now.",
                                          "",
                                          "  two  blanks ",
                                          "$HOME",
                                          "`id`",
                                          "a;b && c | d",
                                          "*",
                                          "'single' \"double\"",
                                          "back\\slash\\",
                                          "Không có ไม่มี 沒有",
                                          "--out"};
  std::vector<std::string> args{"shutdown", "--echo-args"};
  args.insert(args.end(), items.begin(), items.end());
  const auto result = _run_shutdown(args);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(nlohmann::json::parse(result.stdout_text), nlohmann::json(items));
}

TEST_F(ShutdownRunnerTest, TimeOutEndsTheChildAndRaises) {
  Timings timings;
  timings.shutdown_run_timeout_seconds = 0.3;
  const auto pid_file = scratch("sleeper.pid");
  // The child would sleep 30 s and then succeed: the error shows the runner ended it first.
  try {
    _run_shutdown({"shutdown", "--pid-file", pid_file.string(), "--out", "partial", "--sleep-ms", "30000"}, timings);
    FAIL() << "the run did not time out";
  } catch (const ProcessTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish within 0.3 seconds"), std::string::npos) << e.what();
  }

  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Ended and reaped: the process is gone, not left as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ShutdownRunnerTest, ChildThatClosesItsStreamsAndLingersStillTimesOut) {
  Timings timings;
  timings.shutdown_run_timeout_seconds = 0.3;
  EXPECT_THROW(_run_shutdown({"shutdown", "--close-streams", "--sleep-ms", "30000"}, timings), ProcessTimeoutError);
}

TEST_F(ShutdownRunnerTest, ProductTimeOutIsFifteenSeconds) {
  EXPECT_EQ(Timings{}.shutdown_run_timeout_seconds, 15.0);
}

TEST_F(ShutdownRunnerTest, ProgramThatDoesNotExistRaises) {
  ScopedEnv missing(SHUTDOWN_PROGRAM_VARIABLE, (scratch("no-such-dir") / "shutdown").string());
  EXPECT_THROW(_run_shutdown({"shutdown", "/a"}), ProcessStartError);
}

TEST_F(ShutdownRunnerTest, ProgramThatCannotBeExecutedRaises) {
  const auto file = scratch("not-executable");
  std::ofstream(file) << "#!/bin/sh\nexit 0\n";
  ::chmod(file.c_str(), 0644);
  ScopedEnv plain(SHUTDOWN_PROGRAM_VARIABLE, file.string());
  EXPECT_THROW(_run_shutdown({"shutdown", "/a"}), ProcessStartError);
}

TEST_F(ShutdownRunnerTest, RelativeOverrideIsRefused) {
  ScopedEnv relative(SHUTDOWN_PROGRAM_VARIABLE, std::string("bin/orvo-shutdown"));
  EXPECT_THROW(shutdown_program(), std::runtime_error);
  EXPECT_THROW(_run_shutdown({"shutdown", "/a"}), std::runtime_error);
}

TEST_F(ShutdownRunnerTest, OverrideNamesTheProgram) {
  EXPECT_EQ(shutdown_program(), ORVO_TEST_CHILD);
  EXPECT_EQ(_run_shutdown({"shutdown", "--out", "it ran"}).stdout_text, "it ran");
}

TEST_F(ShutdownRunnerTest, WithoutOverrideTheHelperBesideTheProgramIsChosen) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "set but empty" : "unset");
    ScopedEnv cleared(SHUTDOWN_PROGRAM_VARIABLE, value);
    const auto self = fs::read_symlink("/proc/self/exe");
    // Only the choice is checked: running it here could reach the real
    // shutdown timer.
    EXPECT_EQ(shutdown_program(), (self.parent_path() / "orvo-shutdown").string());
  }
}

TEST_F(ShutdownRunnerTest, CommandLineMustBeginWithShutdown) {
  EXPECT_THROW(_run_shutdown({}), std::invalid_argument);
  EXPECT_THROW(_run_shutdown({"/a"}), std::invalid_argument);
  EXPECT_THROW(_run_shutdown({"cmd.exe", "/c", "shutdown", "/a"}), std::invalid_argument);
}

TEST_F(ShutdownRunnerTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, on both streams at once.
  const auto result = _run_shutdown({"shutdown", "--big", "1000000", "--exit", "4"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.stdout_text.size(), 1000000u);
  EXPECT_EQ(result.stderr_text.size(), 1000000u);
}

TEST_F(ShutdownRunnerTest, ChildSeesTheEnvironment) {
  // The helper's simulation mode is chosen through the environment, so the
  // child must inherit it.
  ScopedEnv marker("ORVO_SHUTDOWN_RUNNER_TEST_MARKER", std::string("present"));
  const auto result = platform::run_hidden_process("/bin/sh", {"-c", "printf %s \"$ORVO_SHUTDOWN_RUNNER_TEST_MARKER\""},
                                                   std::chrono::seconds(60));
  EXPECT_EQ(result.stdout_text, "present");
}

TEST_F(ShutdownRunnerTest, WorksInAProgramWithoutStandardStreams) {
  // A desktop program may be started with fds 0 to 2 closed; the pipes then
  // get those numbers, and must still reach the child as its streams.
  const int saved_in = ::dup(0), saved_out = ::dup(1), saved_err = ::dup(2);
  ::close(0);
  ::close(1);
  ::close(2);
  ShutdownRunResult result;
  std::string failure;
  try {
    result = _run_shutdown({"shutdown", "--out", "to out", "--err", "to err", "--exit", "7"});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_in);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.stdout_text, "to out");
  EXPECT_EQ(result.stderr_text, "to err");
}

TEST_F(ShutdownRunnerTest, ChildKilledBySignalReportsShellStyleCode) {
  const auto result = platform::run_hidden_process("/bin/sh", {"-c", "kill -TERM $$"}, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
}

TEST_F(ShutdownRunnerTest, RunsOnSeveralThreadsAtOnce) {
  // Each run must get its own output and see its streams end when its own
  // child exits, whatever the others do meanwhile.
  const RunShutdown run = shutdown_runner();
  constexpr int kThreads = 8;
  std::vector<ShutdownRunResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Every other child lingers a while, holding its own streams.
      results[static_cast<std::size_t>(i)] = run({"shutdown", "--out", "run " + std::to_string(i), "--sleep-ms",
                                                  i % 2 ? "600" : "0", "--exit", std::to_string(i)});
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].exit_code, i);
    EXPECT_EQ(results[static_cast<std::size_t>(i)].stdout_text, "run " + std::to_string(i));
  }
}

}  // namespace
}  // namespace orvo
