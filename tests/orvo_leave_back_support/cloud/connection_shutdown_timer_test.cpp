// The manager's Windows shutdown timer: arming with its one re-arm, the abort
// behind the stale-session guard, the mirror in config.json and the
// shutdown-state callback, on a recording runner.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "command_rig.h"

namespace orvo {
namespace {

using test::CommandRig;

constexpr const char* ALREADY_TEXT = "A system shutdown has already been scheduled.(1190)";
// Windows' own English text of 1116 holds none of the searched-for texts.
constexpr const char* ENGLISH_1116 = "Unable to abort the system shutdown because no shutdown was in progress.(1116)";

ShutdownRunResult exits(int code, std::string out = "", std::string err = "") {
  return ShutdownRunResult{code, std::move(out), std::move(err)};
}

class ShutdownTimer : public CommandRig {
 protected:
  void SetUp() override {
    CommandRig::SetUp();
    make(seams());
  }
  // Answers the runs in order; the last answer repeats.
  void answers(std::vector<ShutdownRunResult> results) {
    auto queue = std::make_shared<std::vector<ShutdownRunResult>>(std::move(results));
    auto next = std::make_shared<std::size_t>(0);
    shutdown.script = [queue, next](const test::FakeShutdown::Args&) {
      const std::size_t at = std::min(*next, queue->size() - 1);
      ++*next;
      return (*queue)[at];
    };
  }
};

TEST_F(ShutdownTimer, StartArmsRecordsAndReports) {
  answers({exits(0)});
  const OutcomeTriple out = manager->_start_shutdown(600, "  MANUAL_TIMER ");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.code, "SHUTDOWN_STARTED");
  EXPECT_EQ(out.message, "Windows shutdown timer started for 600 seconds.");
  ASSERT_EQ(shutdown.runs().size(), 1u);
  EXPECT_EQ(shutdown.runs()[0], (test::FakeShutdown::Args{"shutdown", "/s", "/t", "600", "/c",
                                                          "Orvo Leave Attendance: automatic shutdown after Leave."}));
  const auto stored = reloaded();
  EXPECT_EQ(stored->shutdown_session_id, "MANUAL_TIMER");
  EXPECT_DOUBLE_EQ(stored->shutdown_deadline_epoch, clock->now() + 600);
  EXPECT_EQ(told->shutdown_states, (std::vector<std::pair<bool, long long>>{{true, 600}}));
}

TEST_F(ShutdownTimer, StartOutcomes) {
  struct Row {
    const char* name;
    std::vector<ShutdownRunResult> runs;
    std::vector<std::string> summary;
    const char* code;
    std::string message;
    std::vector<std::pair<bool, long long>> callbacks;
    const char* recorded;  // the session in config.json afterwards
  };
  const std::string rearm = "Windows already had a shutdown scheduled and it could not be safely replaced. ";
  const std::vector<Row> rows = {
      {"already scheduled by code: replaced once",
       {exits(1190), exits(0), exits(0)},
       {"/s 300", "/a", "/s 300"},
       "SHUTDOWN_STARTED",
       "Windows shutdown timer started for 300 seconds.",
       {{false, 0}, {true, 300}},
       "MANUAL_TIMER"},
      {"already scheduled by text with another code",
       {exits(1, ALREADY_TEXT), exits(0), exits(0)},
       {"/s 300", "/a", "/s 300"},
       "SHUTDOWN_STARTED",
       "Windows shutdown timer started for 300 seconds.",
       {{false, 0}, {true, 300}},
       "MANUAL_TIMER"},
      {"abort of the old one fails",
       {exits(1190), exits(5, "", "Access is denied.")},
       {"/s 300", "/a"},
       "SHUTDOWN_REARM_FAILED",
       rearm + "Access is denied.",
       {},
       "OLD"},
      {"abort fails without text",
       {exits(1190), exits(5)},
       {"/s 300", "/a"},
       "SHUTDOWN_REARM_FAILED",
       rearm + "shutdown.exe returned 5.",
       {},
       "OLD"},
      {"still scheduled after the abort: no third attempt",
       {exits(1190, ALREADY_TEXT), exits(0), exits(1190, ALREADY_TEXT)},
       {"/s 300", "/a", "/s 300"},
       "SHUTDOWN_FAILED",
       ALREADY_TEXT,
       {{false, 0}},
       ""},
      {"other failure without text",
       {exits(87)},
       {"/s 300"},
       "SHUTDOWN_FAILED",
       "shutdown.exe returned 87.",
       {},
       "OLD"},
      {"white space on stdout, the reason on stderr",
       {exits(87, "  \r\n", " The parameter is incorrect. ")},
       {"/s 300"},
       "SHUTDOWN_FAILED",
       "The parameter is incorrect.",
       {},
       "OLD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shutdown.clear();
    told->shutdown_states.clear();
    record_timer("OLD", 5.0);
    answers(row.runs);
    const OutcomeTriple out = manager->_start_shutdown(300, "MANUAL_TIMER");
    EXPECT_EQ(out.code, row.code);
    EXPECT_EQ(out.ok, std::string(row.code) == "SHUTDOWN_STARTED");
    EXPECT_EQ(out.message, row.message);
    EXPECT_EQ(shutdown.summary(), row.summary);
    EXPECT_EQ(told->shutdown_states, row.callbacks);
    EXPECT_EQ(reloaded()->shutdown_session_id, row.recorded);
  }
}

TEST_F(ShutdownTimer, StartFailuresBecomeShutdownError) {
  shutdown.script = [](const test::FakeShutdown::Args&) -> ShutdownRunResult {
    throw std::runtime_error("shutdown did not end within 15 seconds");
  };
  OutcomeTriple out = manager->_start_shutdown(300, "MANUAL_TIMER");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, "SHUTDOWN_ERROR");
  EXPECT_EQ(out.message, "shutdown did not end within 15 seconds");

  // Armed, but the mirror cannot be saved: an error, and no callback.
  answers({exits(0)});
  auto unsaved = std::make_shared<AppConfig>(folder / "gone" / "config.json");
  config = unsaved;
  make(seams());
  out = manager->_start_shutdown(300, "MANUAL_TIMER");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, "SHUTDOWN_ERROR");
  EXPECT_FALSE(out.message.empty());
  EXPECT_TRUE(told->shutdown_states.empty());
}

TEST_F(ShutdownTimer, CancelOutcomes) {
  struct Row {
    const char* name;
    const char* recorded;
    const char* requested;
    ShutdownRunResult run;
    bool runs;
    bool ok;
    const char* code;
    std::string message;
    bool cleared;
  };
  const std::string none = "No active Windows shutdown timer was found; Back can continue.";
  const std::vector<Row> rows = {
      {"same session, trimmed", "sess-1", " sess-1 ", exits(0), true, true, "SHUTDOWN_CANCELLED",
       "Windows shutdown timer cancelled.", true},
      {"cloud cancel while the manual timer is recorded", "MANUAL_TIMER", "sess-1", exits(0), false, true,
       "STALE_CANCEL_IGNORED",
       "Ignored a cancellation for an older Leave session; the current shutdown timer remains active.", false},
      {"no session asked", "MANUAL_TIMER", "", exits(0), true, true, "SHUTDOWN_CANCELLED",
       "Windows shutdown timer cancelled.", true},
      {"no session recorded", "", "sess-9", exits(0), true, true, "SHUTDOWN_CANCELLED",
       "Windows shutdown timer cancelled.", true},
      {"1116 with Windows' English text", "sess-1", "sess-1", exits(1116, ENGLISH_1116), true, true, "NO_ACTIVE_TIMER",
       none, true},
      {"1116 in an unknown language", "sess-1", "", exits(1116, "Keine Herunterfahren"), true, true, "NO_ACTIVE_TIMER",
       none, true},
      {"1190", "sess-1", "", exits(1190), true, true, "NO_ACTIVE_TIMER", none, true},
      {"English text, other code", "sess-1", "", exits(1, "No system shutdown was in progress."), true, true,
       "NO_ACTIVE_TIMER", none, true},
      {"Indonesian text on stderr", "sess-1", "", exits(1, "", "Tidak ada proses shutdown yang berjalan."), true, true,
       "NO_ACTIVE_TIMER", none, true},
      {"Thai text", "sess-1", "",
       exits(1,
             "\u0e44\u0e21\u0e48\u0e21\u0e35\u0e01\u0e32\u0e23\u0e1b\u0e34\u0e14"
             "\u0e23\u0e30\u0e1a\u0e1a"),
       true, true, "NO_ACTIVE_TIMER", none, true},
      {"Traditional Chinese text", "sess-1", "",
       exits(1, "\u6c92\u6709\u6b63\u5728\u9032\u884c\u7684\u7cfb\u7d71\u95dc\u6a5f\u3002"), true, true,
       "NO_ACTIVE_TIMER", none, true},
      {"refused abort keeps the record", "sess-1", "", exits(5, "Access is denied."), true, false, "CANCEL_FAILED",
       "Access is denied.", false},
      {"failure without text", "sess-1", "", exits(7), true, false, "CANCEL_FAILED", "shutdown.exe returned 7.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shutdown.clear();
    told->shutdown_states.clear();
    record_timer(row.recorded, row.recorded[0] ? 1'780'000'300.0 : 0.0);
    answers({row.run});
    const OutcomeTriple out = manager->_cancel_shutdown(row.requested);
    EXPECT_EQ(out.ok, row.ok);
    EXPECT_EQ(out.code, row.code);
    EXPECT_EQ(out.message, row.message);
    EXPECT_EQ(shutdown.summary(), row.runs ? std::vector<std::string>{"/a"} : std::vector<std::string>{});
    const auto stored = reloaded();
    if (row.cleared) {
      EXPECT_EQ(stored->shutdown_session_id, "");
      EXPECT_EQ(stored->shutdown_deadline_epoch, 0.0);
      EXPECT_EQ(told->shutdown_states, (std::vector<std::pair<bool, long long>>{{false, 0}}));
    } else {
      EXPECT_EQ(stored->shutdown_session_id, row.recorded);
      EXPECT_TRUE(told->shutdown_states.empty());
    }
  }
}

TEST_F(ShutdownTimer, CancelRunnerFailureIsCancelError) {
  record_timer("sess-1", 1'780'000'300.0);
  shutdown.script = [](const test::FakeShutdown::Args&) -> ShutdownRunResult {
    throw std::runtime_error("cannot start shutdown");
  };
  const OutcomeTriple out = manager->_cancel_shutdown("sess-1");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, "CANCEL_ERROR");
  EXPECT_EQ(out.message, "cannot start shutdown");
  EXPECT_EQ(reloaded()->shutdown_session_id, "sess-1");
}

// Starts and cancels from several threads never overlap a run of the
// command: the lock, taken again by the re-arm's nested cancellation,
// serialises them.
TEST_F(ShutdownTimer, OperationsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> turn{0};
  shutdown.script = [&](const test::FakeShutdown::Args& args) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
    // Every other arming finds a shutdown already scheduled.
    if (args[1] == "/s" && turn.fetch_add(1) % 2 == 0) return exits(1190);
    return exits(0);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if ((t + i) % 2)
          manager->_start_shutdown(60, "MANUAL_TIMER");
        else
          manager->_cancel_shutdown();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(shutdown.runs().size(), 100u);
}

}  // namespace
}  // namespace orvo
