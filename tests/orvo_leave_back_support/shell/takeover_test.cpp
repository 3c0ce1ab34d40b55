// Two real processes hand over the session: the older one closes without a
// question and the newer one carries on the same Leave from the journal.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "orvo_leave_back_support/shell/single_instance.h"
#include "orvo_v2_local/action_journal.h"
#include "platform/kernel_objects.h"

extern char** environ;

namespace orvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Process {
 public:
  Process(const std::vector<std::string>& env_extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = ORVO_TAKEOVER_HOST;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended within `limit`; -1 if it runs on.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Still running now (not reaped, not a zombie).
  bool running() {
    int status = 0;
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvo-takeover-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> env(const std::string& instance, const std::string& timeout = "5") {
    const auto dir = root_ / "data";
    return {"ORVO_TEST_DATA_DIR=" + dir.string(), "ORVO_TEST_TAKEOVER_TIMEOUT=" + timeout,
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "QT_QPA_PLATFORM=offscreen",
            "ORVO_TEST_INSTANCE=" + instance};
  }
  fs::path log_file() const { return root_ / "data" / "application.log"; }

  // Waits until the log holds `text` `count` times.
  bool wait_for_log(const std::string& text, int count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::string log = read_all(log_file());
      int found = 0;
      for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++found;
      if (found >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Someone holds the primary mutex: opening it does not signal anybody.
  bool mutex_held() {
    auto objects = platform::system_kernel_objects();
    auto m = objects->create_mutex(SingleInstanceCoordinator::MUTEX_NAME, false);
    if (!m.handle) return false;
    const auto r = m.handle->wait(0);
    if (r == platform::WaitResult::object_0 || r == platform::WaitResult::abandoned_0) {
      m.handle->release();
      return false;
    }
    return true;
  }

  fs::path root_;
};

constexpr const char* STARTED = "Orvo Attendance v2.1.5 started.";

TEST_F(TakeoverTest, NewerInstanceTakesOverAnActiveLeaveWithoutAQuestion) {
  fs::create_directories(root_ / "data");
  {
    ActionJournal journal(root_ / "data" / "v2_action_journal.db");
    journal.add_action("leave-takeover", "LEAVE", "", "", "reason-1");
    journal.begin_leave_timer("leave-takeover", "reason-1", "", 1800, "en");
  }
  Process a(env("A"));
  ASSERT_TRUE(wait_for_log(STARTED, 1, 10s)) << read_all(log_file());
  ASSERT_TRUE(mutex_held());

  // B's time-out (5 s) is far above the limits here: A closing is what lets B start.
  Process b(env("B"));
  EXPECT_EQ(a.wait_exit(30s), 0) << "A closes by itself, exit code 0";
  ASSERT_TRUE(wait_for_log(STARTED, 2, 30s)) << read_all(log_file());
  const std::string log = read_all(log_file());
  const auto closing =
      log.find("A newer Orvo Attendance instance opened. Closing this instance and handing over safely.");
  ASSERT_NE(closing, std::string::npos);
  EXPECT_LT(closing, log.rfind(STARTED)) << "A hands over before B starts";
  EXPECT_TRUE(b.running()) << "B runs on";
  EXPECT_TRUE(mutex_held());

  ActionJournal journal(root_ / "data" / "v2_action_journal.db");
  const TimerRecord timer = journal.timer();
  EXPECT_EQ(timer.leave_action_id, "leave-takeover");
  EXPECT_EQ(timer.state, TimerState::PendingCloud) << "the Leave goes on in B, never confirmed by an offline cloud";
  ASSERT_TRUE(journal.get_action("leave-takeover").has_value());
}

TEST_F(TakeoverTest, InstanceKilledWhileHoldingTheMutexLetsTheNextStartAtOnce) {
  Process a(env("A"));
  ASSERT_TRUE(wait_for_log(STARTED, 1, 10s)) << read_all(log_file());
  a.kill_hard();

  // With the shortest time-out B would give up quietly had it to wait: an
  // abandoned mutex counts as acquired, with no wait for the time-out.
  Process b(env("B", "1"));
  ASSERT_TRUE(wait_for_log(STARTED, 2, 30s)) << read_all(log_file());
  EXPECT_TRUE(b.running());
}

TEST_F(TakeoverTest, InstanceThatDoesNotReactMakesTheNewOneGiveUpQuietly) {
  // This test process holds the mutex and never listens.
  SingleInstanceCoordinator holder;
  ASSERT_TRUE(holder.acquire_or_takeover());

  Process b(env("B", "1"));
  EXPECT_EQ(b.wait_exit(30s), 0);
  EXPECT_FALSE(fs::exists(log_file())) << "nothing is logged";
  EXPECT_TRUE(holder.owns_mutex) << "the older instance keeps running";
  holder.close();
}

TEST_F(TakeoverTest, FailureWhileTheWindowIsBuiltIsReportedAndEndsWithCodeOne) {
  // A journal whose timer table lacks most columns: it opens, and the first
  // read of the Leave state, made for the window's timer button, fails.
  fs::create_directories(root_ / "data");
  {
    SQLite::Database db((root_ / "data" / "v2_action_journal.db").string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE local_timer (singleton INTEGER PRIMARY KEY, state TEXT, updated_epoch REAL)");
  }
  Process a(env("A"));
  ASSERT_EQ(a.wait_exit(20s), 1);
  const std::string log = read_all(log_file());
  EXPECT_EQ(log.rfind("Traceback: SQLite::Exception: ", 0), 0u) << log;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n") << "the report ends with one empty line";
  EXPECT_EQ(log.find(STARTED), std::string::npos) << "the event loop never ran";
  EXPECT_FALSE(mutex_held()) << "the failed instance released the primary mutex";
}

TEST_F(TakeoverTest, DamagedJournalIsAFatalStartThatNamesTheFileAndLeavesItAlone) {
  fs::create_directories(root_ / "data");
  const fs::path journal = root_ / "data" / "v2_action_journal.db";
  const std::string damaged(8192, 'Z');
  {
    std::ofstream out(journal, std::ios::binary);
    out << damaged;
  }
  Process a(env("A"));
  EXPECT_EQ(a.wait_exit(10s), 1);
  const std::string log = read_all(log_file());
  EXPECT_NE(log.find("The attendance journal " + journal.string() + " is damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find(STARTED), std::string::npos) << log;
  EXPECT_EQ(read_all(journal), damaged);
}

// A configuration that exists but cannot be read holds the pairing: the start
// stops with the fatal report naming the file, and nothing replaces it.
TEST_F(TakeoverTest, AConfigurationThatCannotBeReadStopsTheStartAndIsKept) {
  const auto config = root_ / "data" / "config.json";
  fs::create_directories(config);  // reading a folder fails with an I/O error, even for root
  Process a(env("A"));
  EXPECT_EQ(a.wait_exit(20s), 1);
  const std::string log = read_all(log_file());
  EXPECT_NE(log.find("Traceback: orvo::ConfigReadError: Cannot read the configuration file " + config.string() + ": "),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(config));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "data")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"application.log", "config.json"}));
}

}  // namespace
}  // namespace orvo
