#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "orvo_leave_back_support/shutdown/shutdown_runner.h"
#include "platform/process_runner.h"
#include "support/scoped_env.h"

namespace {

using orvo::test::ScopedEnv;

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kStateVariable = "ORVO_SHUTDOWN_SIMULATION_STATE";
constexpr const char* kScheduledText = "A system shutdown has already been scheduled.(1190)";
constexpr const char* kNothingText = "Unable to abort the system shutdown because no shutdown was in progress.(1116)";
constexpr const char* kInvalidText = "The parameter is incorrect.(87)";
constexpr const char* kManualComment = "Orvo Leave Attendance: automatic shutdown after Leave.";
constexpr const char* kFinalComment = "Orvo Attendance: Leave countdown ending now.";

// Linux hands a parent only the low 8 bits of an exit code (1190 arrives as
// 166); the shutdown runner reads them back, a plain child run does not.
// Windows hands on the whole code.
int as_seen_by_parent(int code) {
#ifdef _WIN32
  return code;
#else
  return code & 0xFF;
#endif
}

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scheduled state as a test's starting point, due `due_in` seconds from now.
Json scheduled_state(double due_in, const std::string& comment) {
  const double now = now_epoch();
  return Json{{"scheduled", true},           {"due_epoch", now + due_in}, {"seconds", 600},
              {"comment", comment},          {"scheduled_at_epoch", now}, {"fired", Json::array()},
              {"invocations", Json::array()}};
}

class OrvoShutdownTest : public ::testing::Test {
 protected:
  OrvoShutdownTest()
      : dir_(fs::temp_directory_path() / ("orvo-shutdown-helper-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        state_path_((fs::create_directories(dir_), dir_ / "state.json")),
        simulation_(kStateVariable, state_path_.string()) {}
  ~OrvoShutdownTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Every run goes through here, and only ever in simulation mode.
  orvo::platform::ProcessOutput run(const std::vector<std::string>& args) {
    const char* state = std::getenv(kStateVariable);
    if (state == nullptr || *state == '\0') {
      ADD_FAILURE() << "refusing to run orvo-shutdown outside simulation mode";
      return {};
    }
    return orvo::platform::run_hidden_process(ORVO_SHUTDOWN_HELPER, args, std::chrono::seconds(20));
  }

  void write_state(const Json& state) { std::ofstream(state_path_) << state.dump(2); }
  Json state() { return Json::parse(read_text(state_path_)); }

  fs::path dir_;
  fs::path state_path_;
  ScopedEnv simulation_;
};

// How a row finds the machine: no state file, an empty one, armed 500 s
// ahead with the comment "old", or armed with a due time 10 s past ("gone").
enum class Start { kNoFile, kEmptyFile, kArmed, kArmedPast };

struct ContractRow {
  const char* name;
  Start start;
  std::vector<std::string> args;
  int exit_code;
  std::string error_text;  // what standard error holds, trimmed; for 87 only its last line
  bool scheduled_after;
  std::string comment_after;
  double due_in_after;  // seconds from the run's start, when scheduled after
  std::size_t fired_after;
};

TEST_F(OrvoShutdownTest, AnswersAsShutdownExeDoes) {
  const std::string long_ok(512, 'x');
  std::string thai_512;
  for (int i = 0; i < 512; ++i) thai_512 += "ก";  // 512 characters, 1536 bytes
  const ContractRow rows[] = {
      {"arm when idle", Start::kNoFile, {"/s", "/t", "60", "/c", kManualComment}, 0, "", true, kManualComment, 60, 0},
      {"arm while armed keeps the old one",
       Start::kArmed,
       {"/s", "/t", "60", "/c", kFinalComment},
       1190,
       kScheduledText,
       true,
       "old",
       500,
       0},
      {"abort when armed", Start::kArmed, {"/a"}, 0, "", false, "", 0, 0},
      {"abort when idle", Start::kNoFile, {"/a"}, 1116, kNothingText, false, "", 0, 0},
      {"abort with an empty state file", Start::kEmptyFile, {"/a"}, 1116, kNothingText, false, "", 0, 0},
      {"arm for zero seconds",
       Start::kNoFile,
       {"/s", "/t", "0", "/c", kFinalComment},
       0,
       "",
       true,
       kFinalComment,
       0,
       0},
      {"dash options in any case", Start::kNoFile, {"-S", "-T", "5", "-C", "x"}, 0, "", true, "x", 5, 0},
      {"arm without /t waits 30 seconds", Start::kNoFile, {"/s"}, 0, "", true, "", 30, 0},
      {"options in any order", Start::kNoFile, {"/c", "c", "/t", "7", "/s"}, 0, "", true, "c", 7, 0},
      {"comment of 512 characters", Start::kNoFile, {"/s", "/t", "9", "/c", long_ok}, 0, "", true, long_ok, 9, 0},
      {"comment of 512 Thai characters",
       Start::kNoFile,
       {"/s", "/t", "9", "/c", thai_512},
       0,
       "",
       true,
       thai_512,
       9,
       0},
      {"arm after the old one came due", Start::kArmedPast, {"/s", "/t", "60"}, 0, "", true, "", 60, 1},
      {"abort after it came due", Start::kArmedPast, {"/a"}, 1116, kNothingText, false, "", 0, 1},
      {"/t without a value", Start::kNoFile, {"/s", "/t"}, 87, kInvalidText, false, "", 0, 0},
      {"/t negative", Start::kNoFile, {"/s", "/t", "-5"}, 87, kInvalidText, false, "", 0, 0},
      {"/t not a number", Start::kNoFile, {"/s", "/t", "ten"}, 87, kInvalidText, false, "", 0, 0},
      {"/t past ten years", Start::kNoFile, {"/s", "/t", "315360001"}, 87, kInvalidText, false, "", 0, 0},
      {"/c without a value", Start::kNoFile, {"/s", "/c"}, 87, kInvalidText, false, "", 0, 0},
      {"comment of 513 characters", Start::kNoFile, {"/s", "/c", long_ok + "y"}, 87, kInvalidText, false, "", 0, 0},
      {"unknown option", Start::kNoFile, {"/x"}, 87, kInvalidText, false, "", 0, 0},
      {"stray word", Start::kNoFile, {"/s", "now"}, 87, kInvalidText, false, "", 0, 0},
      {"two actions", Start::kNoFile, {"/s", "/a"}, 87, kInvalidText, false, "", 0, 0},
      {"option twice", Start::kNoFile, {"/s", "/t", "5", "/t", "6"}, 87, kInvalidText, false, "", 0, 0},
      {"no action", Start::kNoFile, {"/t", "5"}, 87, kInvalidText, false, "", 0, 0},
      {"abort with /t", Start::kArmed, {"/a", "/t", "5"}, 87, kInvalidText, true, "old", 500, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove(state_path_, ignored);
    switch (row.start) {
      case Start::kNoFile:
        break;
      case Start::kEmptyFile:
        std::ofstream(state_path_) << "";
        break;
      case Start::kArmed:
        write_state(scheduled_state(500, "old"));
        break;
      case Start::kArmedPast:
        write_state(scheduled_state(-10, "gone"));
        break;
    }
    const double started = now_epoch();
    const auto result = run(row.args);
    EXPECT_EQ(result.exit_code, as_seen_by_parent(row.exit_code));
    EXPECT_EQ(result.stdout_text, "");
    const std::string error = trimmed(result.stderr_text);
    if (row.exit_code == 87) {
      EXPECT_EQ(error.substr(error.rfind('\n') + 1), row.error_text);
    } else {
      EXPECT_EQ(error, row.error_text);
    }

    const Json after = state();
    EXPECT_EQ(after["scheduled"], row.scheduled_after);
    EXPECT_EQ(after["comment"], row.comment_after);
    if (row.scheduled_after) {
      const double due = after["due_epoch"].get<double>();
      EXPECT_GE(due, started + row.due_in_after - 1.0);
      EXPECT_LE(due, now_epoch() + row.due_in_after + 1.0);
    } else {
      EXPECT_EQ(after["due_epoch"].get<double>(), 0.0);
    }
    EXPECT_EQ(after["fired"].size(), row.fired_after);
    ASSERT_EQ(after["invocations"].size(), 1u);
    const Json& logged = after["invocations"][0];
    EXPECT_EQ(logged["seq"], 1);
    EXPECT_EQ(logged["args"], Json(row.args));
    EXPECT_EQ(logged["exit_code"], row.exit_code);
    EXPECT_GE(logged["at_epoch"].get<double>(), started - 1.0);
  }
}

TEST_F(OrvoShutdownTest, EveryRunIsLoggedInOrder) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"/a"}, "nothing_to_abort"},
      {{"/s", "/t", "60", "/c", kManualComment}, "scheduled"},
      {{"/s", "/t", "30", "/c", kFinalComment}, "already_scheduled"},
      {{"/a"}, "aborted"},
      {{"/s", "/t", "30", "/c", kFinalComment}, "scheduled"},
      {{"/bogus"}, "invalid"},
      {{"/a"}, "aborted"},
      {{"/a"}, "nothing_to_abort"},
  };
  for (const auto& step : steps) run(step.first);
  const Json log = state()["invocations"];
  ASSERT_EQ(log.size(), steps.size());
  double previous = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i]["seq"], i + 1);
    EXPECT_EQ(log[i]["args"], Json(steps[i].first));
    EXPECT_EQ(log[i]["result"], steps[i].second);
    EXPECT_GE(log[i]["at_epoch"].get<double>(), previous);
    previous = log[i]["at_epoch"].get<double>();
  }
}

TEST_F(OrvoShutdownTest, ConcurrentArmsArmExactlyOnce) {
  constexpr int kRuns = 16;
  std::vector<int> codes(kRuns, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      codes[static_cast<std::size_t>(i)] = run({"/s", "/t", "600", "/c", "run " + std::to_string(i)}).exit_code;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), as_seen_by_parent(1190)), kRuns - 1);

  const Json after = state();
  EXPECT_TRUE(after["scheduled"].get<bool>());
  const Json log = after["invocations"];
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(log[static_cast<std::size_t>(i)]["seq"], i + 1);
  // The one that armed is the one whose comment stands.
  const auto armed = std::find_if(log.begin(), log.end(), [](const Json& e) { return e["exit_code"] == 0; });
  ASSERT_NE(armed, log.end());
  EXPECT_EQ(after["comment"], (*armed)["args"][4]);
  // Nothing is left behind but the state and its lock.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.lock"}));
}

TEST_F(OrvoShutdownTest, ConcurrentArmAndAbortPairsStayConsistent) {
  // Each thread arms then aborts; whatever the interleaving, every abort that
  // succeeded follows an arm that succeeded, and nothing is left armed at
  // the end unless an arm came last.
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      run({"/s", "/t", "600"});
      run({"/a"});
    });
  }
  for (auto& thread : threads) thread.join();
  const Json after = state();
  bool armed = false;
  for (const auto& entry : after["invocations"]) {
    const std::string result = entry["result"];
    if (result == "scheduled") {
      EXPECT_FALSE(armed);
      armed = true;
    } else if (result == "already_scheduled") {
      EXPECT_TRUE(armed);
    } else if (result == "aborted") {
      EXPECT_TRUE(armed);
      armed = false;
    } else {
      EXPECT_EQ(result, "nothing_to_abort");
      EXPECT_FALSE(armed);
    }
  }
  EXPECT_EQ(after["scheduled"].get<bool>(), armed);
  EXPECT_EQ(after["invocations"].size(), 2u * kThreads);
}

TEST_F(OrvoShutdownTest, HelpDocumentsTheContractAndTheStateFormat) {
  for (const auto& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"/?"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    for (const char* needle : {"/s [/t N] [/c COMMENT]", "/a", kScheduledText, kNothingText, kStateVariable,
                               "\"scheduled\"", "\"due_epoch\"", "\"comment\"", "\"invocations\"", "flock"}) {
      EXPECT_NE(result.stdout_text.find(needle), std::string::npos) << needle;
    }
  }
  EXPECT_FALSE(fs::exists(state_path_));
}

TEST_F(OrvoShutdownTest, QueryReportsWithoutChangingTheState) {
  ASSERT_EQ(run({"/s", "/t", "120", "/c", kManualComment}).exit_code, 0);
  const std::string before = read_text(state_path_);
  const auto result = run({"--query"});
  EXPECT_EQ(result.exit_code, 0);
  const Json reply = Json::parse(result.stdout_text);
  EXPECT_EQ(reply["mode"], "simulation");
  EXPECT_EQ(reply["scheduled"], true);
  EXPECT_EQ(reply["comment"], kManualComment);
  EXPECT_EQ(reply["due_epoch"], state()["due_epoch"]);
  EXPECT_EQ(read_text(state_path_), before);
}

TEST_F(OrvoShutdownTest, QueryCountsADueShutdownAsCarriedOut) {
  write_state(scheduled_state(-1, "past"));
  const Json reply = Json::parse(run({"--query"}).stdout_text);
  EXPECT_EQ(reply["scheduled"], false);
}

TEST_F(OrvoShutdownTest, EmptySimulationVariableIsRefused) {
  // Read-only request, so that even a broken refusal could not change a
  // real timer.
  ScopedEnv empty(kStateVariable, std::string(""));
#ifdef _WIN32
  // The C runtime takes "" as "remove"; Windows' own block, which the child
  // gets, holds an empty value.
  SetEnvironmentVariableA(kStateVariable, "");
#endif
  const auto result = orvo::platform::run_hidden_process(ORVO_SHUTDOWN_HELPER, {"--query"}, std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("set but empty"), std::string::npos) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "");
}

TEST_F(OrvoShutdownTest, BrokenStateFileIsLeftAsItIs) {
  std::ofstream(state_path_) << "{ not json";
  const auto result = run({"/a"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("not valid JSON"), std::string::npos) << result.stderr_text;
  EXPECT_EQ(read_text(state_path_), "{ not json");
}

TEST_F(OrvoShutdownTest, InvocationLogKeepsTheNewestThousand) {
  Json state = Json::object();
  state["invocations"] = Json::array();
  for (int i = 1; i <= 1000; ++i) {
    state["invocations"].push_back(Json{{"seq", i},
                                        {"at_epoch", 1.0},
                                        {"pid", 1},
                                        {"args", {"/a"}},
                                        {"exit_code", 1116},
                                        {"result", "nothing_to_abort"}});
  }
  write_state(state);
  run({"/a"});
  const Json log = this->state()["invocations"];
  ASSERT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front()["seq"], 2);
  EXPECT_EQ(log.back()["seq"], 1001);
}

TEST_F(OrvoShutdownTest, WindowsTextsHoldWhatCallersSearchFor) {
  write_state(scheduled_state(500, "old"));
  const std::string scheduled = lower(trimmed(run({"/s", "/t", "60"}).stderr_text));
  for (const char* needle : {"shutdown has already been scheduled", "system shutdown has already been scheduled",
                             "a system shutdown has already been scheduled", "already"}) {
    EXPECT_NE(scheduled.find(needle), std::string::npos) << needle;
  }
  run({"/a"});
  // Windows' English text says "no shutdown was in progress"; callers that
  // look for "no system shutdown" recognise it by its exit code, 1116.
  const auto nothing = run({"/a"});
  EXPECT_EQ(nothing.exit_code, as_seen_by_parent(1116));
  EXPECT_EQ(trimmed(nothing.stderr_text), kNothingText);
}

TEST_F(OrvoShutdownTest, ShutdownRunnerDrivesTheHelper) {
  ScopedEnv program(orvo::SHUTDOWN_PROGRAM_VARIABLE, std::string(ORVO_SHUTDOWN_HELPER));
  const auto arm = orvo::_run_shutdown({"shutdown", "/s", "/t", "60", "/c", kFinalComment});
  EXPECT_EQ(arm.exit_code, 0);
  EXPECT_EQ(arm.message(), "");
  const auto again = orvo::_run_shutdown({"shutdown", "/s", "/t", "60", "/c", kFinalComment});
  EXPECT_EQ(again.exit_code, 1190);
  EXPECT_EQ(again.message(), kScheduledText);
  EXPECT_EQ(orvo::_run_shutdown({"shutdown", "/a"}).exit_code, 0);
  const auto nothing = orvo::_run_shutdown({"shutdown", "/a"});
  EXPECT_EQ(nothing.exit_code, 1116);
  EXPECT_EQ(nothing.message(), kNothingText);

  const Json log = state()["invocations"];
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["args"], Json({"/s", "/t", "60", "/c", kFinalComment}));
  EXPECT_EQ(log[3]["args"], Json({"/a"}));
}

}  // namespace
