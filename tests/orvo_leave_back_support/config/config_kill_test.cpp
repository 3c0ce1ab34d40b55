// config.json survives a process killed at any moment of a save.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/config_test_support.h"

namespace orvo {
namespace {

using test::read_file;
using test::TempFolder;

// The child saving in a loop; killed with SIGKILL when it goes out of scope.
class SavingChild {
 public:
  explicit SavingChild(const std::filesystem::path& config_path) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(ORVO_CONFIG_TEST_CHILD, ORVO_CONFIG_TEST_CHILD, "save-loop", config_path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ready_fd_ = out[0];
  }
  SavingChild(const SavingChild&) = delete;
  SavingChild& operator=(const SavingChild&) = delete;
  ~SavingChild() {
    kill();
    ::close(ready_fd_);
  }

  // Blocks until the child has saved once and goes on saving.
  bool wait_ready() {
    std::string line;
    char c;
    while (::read(ready_fd_, &c, 1) == 1) {
      if (c == '\n') return line == "ready";
      line += c;
    }
    return false;
  }

  // True when the child was still running, so the signal ended it.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

const std::vector<std::string> kFieldOrder = {"portal_url",
                                              "email",
                                              "account_name",
                                              "device_id",
                                              "encrypted_device_token",
                                              "ws_url",
                                              "fallback_command_url",
                                              "fallback_ack_url",
                                              "shutdown_seconds",
                                              "shutdown_session_id",
                                              "shutdown_deadline_epoch",
                                              "recent_commands"};

TEST(AppConfigDurability, ASaveKilledAtAnyMomentLeavesTheWholeOldOrNewFile) {
  TempFolder folder;
  const auto path = folder / "config.json";
  const std::string device_id = AppConfig::load(path)->device_id;

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 15000);

  constexpr int kKills = 150;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The child adds one to shutdown_seconds with every save.
  std::int64_t last_count = DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  int kills_after_progress = 0;
  int kills = 0;
  while (kills < kKills && std::chrono::steady_clock::now() < give_up) {
    {
      SavingChild child(path);
      ASSERT_TRUE(child.wait_ready());
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      ASSERT_TRUE(child.kill()) << "the child ended by itself";
    }
    ++kills;

    // The file is one whole JSON object with every field, in order.
    const std::string text = read_file(path);
    Json saved;
    ASSERT_NO_THROW(saved = Json::parse(text)) << "after kill " << kills << ":\n" << text;
    ASSERT_TRUE(saved.is_object());
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys, kFieldOrder);

    const auto loaded = AppConfig::load(path);
    ASSERT_EQ(loaded->device_id, device_id) << "after kill " << kills;
    ASSERT_GE(loaded->shutdown_seconds, last_count) << "a save went back after kill " << kills;
    if (loaded->shutdown_seconds > last_count) ++kills_after_progress;
    last_count = loaded->shutdown_seconds;
    for (const std::string& name : folder.names()) {
      ASSERT_EQ(name.rfind("config.broken-", 0), std::string::npos) << name << " after kill " << kills;
    }
  }
  EXPECT_EQ(kills, kKills);
  // Every child had saved before its kill, so every kill met saves under way.
  EXPECT_EQ(kills_after_progress, kills);
  std::cout << kills << " kills, " << kills_after_progress << " after progress, "
            << last_count - DEFAULT_MANUAL_SHUTDOWN_SECONDS << " saves survived\n";
}

}  // namespace
}  // namespace orvo
