// orvo-shutdown's logind path against a stand-in logind of our own on a
// private bus. Run under dbus-run-session: the stand-in owns
// org.freedesktop.login1 on that session bus, and the helper is pointed at it
// as its "system bus" through DBUS_SYSTEM_BUS_ADDRESS. Before any request
// that could change a timer, main() proves that the helper really talks to
// the stand-in; otherwise nothing runs.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.h"

namespace {

constexpr const char* kSentinelType = "orvo-stand-in-logind";
constexpr unsigned long long kSentinelUsec = 4102444800000000ULL;  // 2100-01-01

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the stand-in holds and what it was asked, shared with the tests.
struct StandInState {
  std::mutex mutex;
  std::string type;
  unsigned long long usec = 0;
  bool deny_schedule = false;
  std::vector<nlohmann::json> calls;

  void reset(const std::string& new_type, unsigned long long new_usec) {
    std::lock_guard lock(mutex);
    type = new_type;
    usec = new_usec;
    deny_schedule = false;
    calls.clear();
  }
  std::vector<nlohmann::json> taken_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

StandInState stand_in;

int get_scheduled(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  std::lock_guard lock(stand_in.mutex);
  return sd_bus_message_append(reply, "(st)", stand_in.type.c_str(), static_cast<uint64_t>(stand_in.usec));
}

int schedule(sd_bus_message* message, void*, sd_bus_error* error) {
  const char* type = nullptr;
  uint64_t usec = 0;
  const int r = sd_bus_message_read(message, "st", &type, &usec);
  if (r < 0) return r;
  std::lock_guard lock(stand_in.mutex);
  stand_in.calls.push_back({{"method", "ScheduleShutdown"}, {"type", type}, {"usec", usec}});
  if (stand_in.deny_schedule) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
  stand_in.type = type;
  stand_in.usec = usec;
  return sd_bus_reply_method_return(message, "");
}

int cancel(sd_bus_message* message, void*, sd_bus_error*) {
  std::lock_guard lock(stand_in.mutex);
  stand_in.calls.push_back({{"method", "CancelScheduledShutdown"}});
  const bool cancelled = stand_in.usec != 0;
  stand_in.type.clear();
  stand_in.usec = 0;
  return sd_bus_reply_method_return(message, "b", cancelled ? 1 : 0);
}

int set_wall_message(sd_bus_message* message, void*, sd_bus_error*) {
  const char* text = nullptr;
  int enable = 0;
  const int r = sd_bus_message_read(message, "sb", &text, &enable);
  if (r < 0) return r;
  std::lock_guard lock(stand_in.mutex);
  stand_in.calls.push_back({{"method", "SetWallMessage"}, {"text", text}, {"enable", enable != 0}});
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ScheduledShutdown", "(st)", get_scheduled, 0, 0),
    SD_BUS_METHOD("ScheduleShutdown", "st", "", schedule, 0),
    SD_BUS_METHOD("CancelScheduledShutdown", "", "b", cancel, 0),
    SD_BUS_METHOD("SetWallMessage", "sb", "", set_wall_message, 0),
    SD_BUS_VTABLE_END,
};

// Serves the stand-in on its own thread, on a bus connection of its own.
class StandInLogind {
 public:
  bool start(std::string& failure) {
    if (sd_bus_open_user(&bus_) < 0) return failure = "cannot open the session bus", false;
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kManagerVtable, nullptr) < 0) {
      return failure = "cannot add the Manager object", false;
    }
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return failure = "cannot own org.freedesktop.login1", false;
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 100000);
      }
    });
    return true;
  }
  ~StandInLogind() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

orvo::platform::ProcessOutput run_helper(const std::vector<std::string>& args) {
  return orvo::platform::run_hidden_process(ORVO_SHUTDOWN_HELPER, args, std::chrono::seconds(20));
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

TEST(LogindPathTest, ArmsWhenNothingIsScheduled) {
  stand_in.reset("", 0);
  const double started = now_epoch();
  const auto result = run_helper({"/s", "/t", "120", "/c", "Orvo Attendance: Leave countdown ending now."});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  const auto calls = stand_in.taken_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "SetWallMessage");
  EXPECT_EQ(calls[0]["text"], "Orvo Attendance: Leave countdown ending now.");
  EXPECT_EQ(calls[0]["enable"], true);
  EXPECT_EQ(calls[1]["method"], "ScheduleShutdown");
  EXPECT_EQ(calls[1]["type"], "poweroff");
  const double due = calls[1]["usec"].get<double>() / 1e6;
  EXPECT_GE(due, started + 120 - 0.01);
  EXPECT_LE(due, now_epoch() + 120 + 0.01);
}

TEST(LogindPathTest, ArmWithoutCommentTurnsTheWallMessageOff) {
  stand_in.reset("", 0);
  EXPECT_EQ(run_helper({"/s", "/t", "5"}).exit_code, 0);
  const auto calls = stand_in.taken_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["text"], "");
  EXPECT_EQ(calls[0]["enable"], false);
}

TEST(LogindPathTest, RefusesToReplaceAScheduledShutdown) {
  stand_in.reset("reboot", kSentinelUsec);
  const auto result = run_helper({"/s", "/t", "60"});
  EXPECT_EQ(result.exit_code, 1190 & 0xFF);
  EXPECT_EQ(trimmed(result.stderr_text), "A system shutdown has already been scheduled.(1190)");
  EXPECT_TRUE(stand_in.taken_calls().empty());
}

TEST(LogindPathTest, AbortsAScheduledShutdown) {
  stand_in.reset("poweroff", kSentinelUsec);
  const auto result = run_helper({"/a"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  const auto calls = stand_in.taken_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CancelScheduledShutdown");
}

TEST(LogindPathTest, AbortWithNothingScheduledAnswers1116) {
  stand_in.reset("", 0);
  const auto result = run_helper({"/a"});
  EXPECT_EQ(result.exit_code, 1116 & 0xFF);
  EXPECT_EQ(trimmed(result.stderr_text),
            "Unable to abort the system shutdown because no shutdown was in progress.(1116)");
  EXPECT_TRUE(stand_in.taken_calls().empty());
}

TEST(LogindPathTest, RefusalByTheSystemIsAccessDenied) {
  stand_in.reset("", 0);
  {
    std::lock_guard lock(stand_in.mutex);
    stand_in.deny_schedule = true;
  }
  const auto result = run_helper({"/s", "/t", "60"});
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_EQ(trimmed(result.stderr_text), "Access is denied.(5)");
}

TEST(LogindPathTest, InvalidCommandLineNeverReachesTheBus) {
  stand_in.reset("", 0);
  EXPECT_EQ(run_helper({"/s", "/t", "soon"}).exit_code, 87);
  EXPECT_TRUE(stand_in.taken_calls().empty());
}

TEST(LogindPathTest, QueryReadsScheduledShutdown) {
  stand_in.reset("poweroff", 1767225600500000ULL);
  const auto reply = nlohmann::json::parse(run_helper({"--query"}).stdout_text);
  EXPECT_EQ(reply["mode"], "logind");
  EXPECT_EQ(reply["scheduled"], true);
  EXPECT_DOUBLE_EQ(reply["due_epoch"].get<double>(), 1767225600.5);
  EXPECT_EQ(reply["type"], "poweroff");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0' || std::string(session).find("system_bus_socket") != std::string::npos) {
    std::fprintf(stderr, "logind_path_tests: run me under dbus-run-session, on a private bus\n");
    return 1;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  ::unsetenv("ORVO_SHUTDOWN_SIMULATION_STATE");

  StandInLogind server;
  std::string failure;
  if (!server.start(failure)) {
    std::fprintf(stderr, "logind_path_tests: %s\n", failure.c_str());
    return 1;
  }
  // Proof that the helper reaches the stand-in and nothing else: a read-only
  // query must see the stand-in's sentinel.
  stand_in.reset(kSentinelType, kSentinelUsec);
  const auto probe = run_helper({"--query"});
  if (probe.exit_code != 0 || probe.stdout_text.find(kSentinelType) == std::string::npos) {
    std::fprintf(stderr, "logind_path_tests: the helper does not reach the stand-in logind (%s%s); not running\n",
                 probe.stdout_text.c_str(), probe.stderr_text.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
