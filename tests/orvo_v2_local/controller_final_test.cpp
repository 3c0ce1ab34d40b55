// Countdown supervision: the arming gate, the final phase with its
// re-verification, the arming itself and the warning sounds.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "platform/process_runner.h"
#include "support/controller_rig.h"

namespace orvo {
namespace {

using test::ControllerRig;
using test::FakeCloud;
using test::FakeShutdown;
using test::kVerifyPrefix;

const std::string kArmComment = "Orvo Attendance: Leave countdown ending now.";

std::vector<FakeCloud::Call> verifications(const ControllerRig& rig) {
  return rig.cloud.calls_to(kVerifyPrefix);
}

// --- the arming gate ---------------------------------------------------------------

TEST(SafetyFinal, VerifiesAndArmsOnlyInTheLastMinuteOfAConfirmedLeave) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> arrange;
    std::vector<std::string> commands;
  };
  const auto active = [](double left) { return [left](ControllerRig& rig) { rig.make_active("sess-abc", left); }; };
  const std::vector<Row> rows = {
      {"61 s left", active(60.5), {}},
      {"60 s left", active(60.0), {"/s 60"}},
      {"59.5 s left", active(59.5), {"/s 60"}},
      {"10 s left", active(9.2), {"/s 10"}},
      {"not confirmed by the cloud",
       [](ControllerRig& rig) {
         rig.journal().begin_leave_timer("l-1", "r", utc_iso(rig.clock->now() - 1790), 1800, "en");
       },
       {}},
      {"confirmed without a session",
       [](ControllerRig& rig) {
         rig.journal().begin_leave_timer("l-1", "r", utc_iso(rig.clock->now() - 1790), 1800, "en");
         rig.journal().confirm_leave_timer("l-1", Json::object());
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    row.arrange(rig);
    rig.confirm_verifications("sess-abc");
    rig.clear_observations();
    rig.internals()._tick_timer();
    EXPECT_EQ(rig.shutdown.summary(), row.commands);
    EXPECT_EQ(verifications(rig).size(), row.commands.size());
    EXPECT_EQ(rig.timer().final_armed, !row.commands.empty());
  }
}

TEST(SafetyFinal, ArmingRecordsTheLeavesOwnDeadlineEverywhere) {
  ControllerRig rig;
  rig.make_active("sess/ä b", 42.3);
  const double deadline = rig.timer().deadline_epoch;
  rig.confirm_verifications("sess/ä b");
  rig.internals()._tick_timer();

  const auto calls = verifications(rig);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/device/attendance-state?sessionId=sess/%C3%A4%20b");
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_FALSE(calls[0].body);
  EXPECT_DOUBLE_EQ(calls[0].timeout, 8);

  ASSERT_EQ(rig.shutdown.runs().size(), 1u);
  EXPECT_EQ(rig.shutdown.runs()[0], (FakeShutdown::Args{"shutdown", "/s", "/t", "43", "/c", kArmComment}));
  const TimerRecord t = rig.timer();
  EXPECT_TRUE(t.final_armed);
  EXPECT_DOUBLE_EQ(t.final_deadline_epoch, deadline);
  EXPECT_EQ(t.state, TimerState::Active);
  EXPECT_EQ(rig.config->shutdown_session_id, "sess/ä b");
  EXPECT_DOUBLE_EQ(rig.config->shutdown_deadline_epoch, deadline);
  EXPECT_EQ(rig.states(), (std::vector<std::pair<bool, long long>>{{true, 43}}));
  EXPECT_TRUE(
      rig.logged("Exact active Leave sess/ä b verified; Windows shutdown armed for 43s to the original Orvo "
                 "deadline."));
}

TEST(SafetyFinal, ArmingWhoseOwnerCannotBeSavedStaysArmedAndSaysSo) {
  ControllerRig rig;
  rig.make_active("sess-abc", 30.0);
  rig.confirm_verifications("sess-abc");
  // A folder where the configuration file belongs: every save fails.
  std::filesystem::create_directories(rig.dir / "config.json");
  rig.internals()._tick_timer();

  ASSERT_EQ(rig.shutdown.summary(), (std::vector<std::string>{"/s 30"}));
  EXPECT_TRUE(rig.timer().final_armed);
  EXPECT_EQ(rig.config->shutdown_session_id, "sess-abc");
  EXPECT_TRUE(rig.logged("Final Windows shutdown owner could not be saved: "));
  EXPECT_EQ(rig.states(), (std::vector<std::pair<bool, long long>>{{true, 30}}));
}

TEST(SafetyFinal, NegativeVerificationClosesTheLeaveAndArmsNothing) {
  struct Row {
    std::string name;
    Json answer;
  };
  const std::vector<Row> rows = {
      {"not active", Json{{"ok", true}, {"active", false}, {"sessionId", "sess-1"}}},
      {"another session", Json{{"ok", true}, {"active", true}, {"sessionId", "sess-2"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.make_active("sess-1", 30);
    rig.cloud.reply(kVerifyPrefix, row.answer);
    rig.clear_observations();
    rig.internals()._tick_timer();
    EXPECT_EQ(rig.timer().state, TimerState::Closed);
    EXPECT_TRUE(rig.shutdown.runs().empty());
    EXPECT_EQ(rig.overlay->kinds(), (std::vector<std::string>{"show", "hide"}));
  }
}

TEST(SafetyFinal, FailedVerificationKeepsTheComputerOnAndRetriesAtTheThrottle) {
  ControllerRig rig;
  rig.make_active("sess-1", 5);
  rig.cloud.reply(kVerifyPrefix, Json{{"ok", false}, {"message", "Service busy."}});
  rig.clear_observations();
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.logs(),
            std::vector<std::string>{"Safe shutdown verification postponed; computer stays on: Service busy."});
  rig.clock->advance(0.7);
  rig.internals()._tick_timer();
  EXPECT_EQ(verifications(rig).size(), 1u);
  rig.clock->advance(0.05);
  rig.internals()._tick_timer();
  EXPECT_EQ(verifications(rig).size(), 2u);
  EXPECT_TRUE(rig.shutdown.runs().empty());
  EXPECT_EQ(rig.timer().state, TimerState::Active);

  // Confirmed only after the deadline: armed at once, to the deadline that passed.
  rig.clock->advance(10);
  rig.confirm_verifications("sess-1");
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/s 0"});
  EXPECT_TRUE(rig.timer().final_armed);
}

// --- the arming ----------------------------------------------------------------------

TEST(SafetyFinal, ShutdownScheduledAlreadyIsAbortedAndArmedOnceMore) {
  struct Row {
    std::string name;
    ShutdownRunResult first;
    ShutdownRunResult second;
    std::vector<std::string> commands;
    bool armed;
    std::string log;
    std::function<ShutdownRunResult()> abort = [] { return ShutdownRunResult{}; };
  };
  const std::vector<Row> rows = {
      {"exit code 1190", {1190, "", ""}, {0, "", ""}, {"/s 60", "/a", "/s 59"}, true, "armed for 59s"},
      {"message says already",
       {1, "", "A system shutdown has ALREADY been scheduled.(1190)"},
       {0, "", ""},
       {"/s 60", "/a", "/s 59"},
       true,
       "armed for 59s"},
      {"second arming refused",
       {1190, "", ""},
       {5, "", " Access is denied. "},
       {"/s 60", "/a", "/s 59"},
       false,
       "Final Windows shutdown was not armed: Access is denied."},
      {"refused without a message",
       {5, "", ""},
       {0, "", ""},
       {"/s 60"},
       false,
       "Final Windows shutdown was not armed: 5"},
      // The manual timer's shutdown stays scheduled, and recorded, when it
      // cannot be aborted: the Leave is not armed on top of it.
      {"abort cannot start",
       {1190, "", ""},
       {0, "", ""},
       {"/s 60", "/a"},
       false,
       "Final Windows shutdown could not be armed: shutdown.exe could not be started",
       []() -> ShutdownRunResult { throw platform::ProcessStartError("shutdown.exe could not be started"); }},
      {"abort refused",
       {1190, "", ""},
       {0, "", ""},
       {"/s 60", "/a"},
       false,
       "Final Windows shutdown could not be armed: the scheduled shutdown could not be aborted: Access is denied.",
       [] {
         return ShutdownRunResult{5, "", " Access is denied. "};
       }},
      {"nothing left to abort",
       {1190, "", ""},
       {0, "", ""},
       {"/s 60", "/a", "/s 59"},
       true,
       "armed for 59s",
       [] {
         return ShutdownRunResult{1116, "", "No shutdown was in progress."};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.make_active("sess-1", 60);
    {
      std::lock_guard lock(rig.config->mutex);
      rig.config->shutdown_session_id = "MANUAL_TIMER";
      rig.config->shutdown_deadline_epoch = rig.clock->now() + 900;
    }
    rig.confirm_verifications("sess-1");
    int arms = 0;
    rig.shutdown.script = [&](const FakeShutdown::Args& args) {
      if (args[1] != "/s") return row.abort();
      // Time passes while the command runs; the second arming counts anew.
      rig.clock->advance(1.5);
      return arms++ == 0 ? row.first : row.second;
    };
    rig.internals()._tick_timer();
    EXPECT_EQ(rig.shutdown.summary(), row.commands);
    EXPECT_EQ(rig.timer().final_armed, row.armed);
    EXPECT_TRUE(rig.logged(row.log)) << row.log;
    EXPECT_EQ(rig.config->shutdown_session_id, row.armed ? "sess-1" : "MANUAL_TIMER");
    EXPECT_EQ(rig.states().empty(), !row.armed);
  }
}

TEST(SafetyFinal, PaddedSessionIdsVerifyAndArmAsTheSameSession) {
  struct Row {
    std::string name;
    std::string stored;    // as the journal holds it
    std::string answered;  // as the cloud sends it
  };
  const std::vector<Row> rows = {
      {"cloud pads its answer", "sess-1", "  sess-1\t"},
      {"older file kept the padding", " sess-1 ", "sess-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.make_active("sess-1", 30);
    if (row.stored != "sess-1") {
      SQLite::Database db(rig.journal_file().string(), SQLite::OPEN_READWRITE);
      SQLite::Statement st(db, "UPDATE local_timer SET session_id = ?");
      st.bind(1, row.stored);
      st.exec();
    }
    rig.confirm_verifications(row.answered);
    rig.internals()._tick_timer();
    EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/s 30"});
    EXPECT_EQ(rig.timer().state, TimerState::Active);
    EXPECT_TRUE(rig.timer().final_armed);
    EXPECT_EQ(rig.config->shutdown_session_id, "sess-1");

    // The final phase's re-verification reads the same answer as positive.
    rig.clock->advance(2);
    rig.internals()._tick_timer();
    EXPECT_EQ(verifications(rig).size(), 2u);
    EXPECT_TRUE(rig.timer().final_armed);
    EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/s 30"});
  }
}

TEST(SafetyFinal, VerificationTimeOutInTheFinalPhaseAbortsAndKeepsTheLeave) {
  ControllerRig rig;
  rig.make_active("sess-1", 20);
  rig.mark_armed(rig.timer().deadline_epoch);
  rig.cloud.on(kVerifyPrefix, [](const FakeCloud::Call& call) -> Json {
    // What the HTTP client raises when no answer comes within the call's time-out.
    throw std::runtime_error("Timeout was reached after " + std::to_string(int(call.timeout)) + " s");
  });
  rig.internals()._tick_timer();
  ASSERT_EQ(verifications(rig).size(), 1u);
  EXPECT_DOUBLE_EQ(verifications(rig)[0].timeout, 6);
  EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/a"});
  EXPECT_EQ(rig.logs(), (std::vector<std::string>{
                            "Final shutdown verification lost; cancelling Windows timer: Timeout was reached after 6 s",
                            "Local Orvo shutdown cancellation: 0"}));
  EXPECT_EQ(rig.timer().state, TimerState::Active);
  EXPECT_EQ(rig.timer().session_id, "sess-1");
  EXPECT_FALSE(rig.timer().final_armed);
  EXPECT_EQ(rig.config->shutdown_session_id, "");
  EXPECT_EQ(rig.states(), (std::vector<std::pair<bool, long long>>{{false, 0}}));
}

TEST(SafetyFinal, LeaveEndedDuringTheVerificationIsNotArmed) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> meanwhile;
    TimerState state;
  };
  const std::vector<Row> rows = {
      {"cloud Back",
       [](ControllerRig& rig) {
         rig.c().accept_cloud_command("BACK", Json{{"requestId", "b-1"}});
       },
       TimerState::BackPending},
      {"cloud cancellation", [](ControllerRig& rig) { rig.c().cancel_from_cloud("sess-1"); }, TimerState::Closed},
      {"another Leave taken over",
       [](ControllerRig& rig) {
         rig.journal().restore_cloud_timer(Json{{"active", true}, {"sessionId", "sess-2"}});
       },
       TimerState::Active},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.make_active("sess-1", 30);
    rig.cloud.on(kVerifyPrefix, [&](const FakeCloud::Call&) {
      row.meanwhile(rig);
      return Json{{"ok", true}, {"active", true}, {"sessionId", "sess-1"}};
    });
    rig.shutdown.clear();
    rig.internals()._tick_timer();
    for (const auto& run : rig.shutdown.summary()) EXPECT_NE(run.rfind("/s", 0), 0u) << run;
    EXPECT_EQ(rig.timer().state, row.state);
    EXPECT_FALSE(rig.timer().final_armed);
  }
}

TEST(SafetyFinal, ArmedShutdownThatCannotBeRecordedIsTakenBack) {
  ControllerRig rig;
  rig.make_active("sess-1", 30);
  rig.confirm_verifications("sess-1");
  rig.shutdown.script = [&](const FakeShutdown::Args& args) {
    // The journal becomes unusable between the command and its recording.
    if (args[1] == "/s") rig.break_journal();
    return ShutdownRunResult{};
  };
  rig.internals()._tick_timer();
  rig.restore_journal();

  EXPECT_EQ(rig.shutdown.summary(), (std::vector<std::string>{"/s 30", "/a"}));
  EXPECT_TRUE(rig.logged("Final Windows shutdown could not be armed: "));
  EXPECT_FALSE(rig.timer().final_armed);
  EXPECT_EQ(rig.config->shutdown_session_id, "");
  EXPECT_TRUE(rig.states().empty());
}

// --- the final phase -------------------------------------------------------------------

TEST(SafetyFinal, FinalPhaseReverifiesEveryTwoSeconds) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> answer;
    TimerState state;
    bool armed;
    std::vector<std::string> commands;
    std::vector<std::string> logs;
  };
  const std::string lost = "Final shutdown verification lost; cancelling Windows timer: ";
  const std::vector<Row> rows = {
      {"still active",
       [](ControllerRig& rig) { rig.confirm_verifications("sess-1"); },
       TimerState::Active,
       true,
       {},
       {}},
      {"not active",
       [](ControllerRig& rig) {
         rig.cloud.reply(kVerifyPrefix, Json{{"ok", true}, {"active", false}, {"sessionId", "sess-1"}});
       },
       TimerState::Closed,
       false,
       {"/a"},
       {"Local Orvo shutdown cancellation: 0"}},
      {"another session",
       [](ControllerRig& rig) {
         rig.cloud.reply(kVerifyPrefix, Json{{"ok", true}, {"active", true}, {"sessionId", "sess-9"}});
       },
       TimerState::Closed,
       false,
       {"/a"},
       {"Local Orvo shutdown cancellation: 0"}},
      {"HTTP error",
       [](ControllerRig& rig) { rig.cloud.fail(kVerifyPrefix, 502, Json::object(), "Bad gateway"); },
       TimerState::Active,
       false,
       {"/a"},
       {lost + "Bad gateway", "Local Orvo shutdown cancellation: 0"}},
      {"device no longer paired",
       [](ControllerRig& rig) { rig.unpair(); },
       TimerState::Active,
       false,
       {"/a"},
       {lost + "Orvo Attendance device authorization is not ready.", "Local Orvo shutdown cancellation: 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.make_active("sess-1", 20);
    rig.mark_armed(rig.timer().deadline_epoch);
    rig.confirm_verifications("sess-1");
    rig.internals()._tick_timer();  // the first verification since start, confirming
    row.answer(rig);
    rig.clock->advance(1.9);
    rig.internals()._tick_timer();  // too soon for another
    ASSERT_EQ(verifications(rig).size(), 1u);
    rig.clear_observations();
    rig.clock->advance(0.1);
    rig.internals()._tick_timer();
    const auto calls = verifications(rig);
    ASSERT_EQ(calls.size(), row.name == "device no longer paired" ? 0u : 1u);
    if (!calls.empty()) {
      EXPECT_DOUBLE_EQ(calls[0].timeout, 6);
    }
    const auto events = rig.overlay->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, "show");
    EXPECT_EQ(events.front().phase, "final");
    EXPECT_EQ(events.front().remaining, 18);
    EXPECT_EQ(rig.timer().state, row.state);
    EXPECT_EQ(rig.timer().final_armed, row.armed);
    EXPECT_EQ(rig.shutdown.summary(), row.commands);
    EXPECT_EQ(rig.logs(), row.logs);
    EXPECT_EQ(rig.config->shutdown_session_id, row.armed ? "sess-1" : "");
  }
}

TEST(SafetyFinal, LostVerificationAbortsThenTheNextConfirmationArmsAgain) {
  ControllerRig rig;
  rig.make_active("sess-1", 20);
  rig.mark_armed(rig.timer().deadline_epoch);
  rig.cloud.fail(kVerifyPrefix, 503, Json::object(), "Unavailable");
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/a"});
  EXPECT_TRUE(rig.logged("Final shutdown verification lost; cancelling Windows timer: Unavailable"));
  EXPECT_EQ(rig.timer().state, TimerState::Active);
  EXPECT_FALSE(rig.timer().final_armed);
  EXPECT_EQ(rig.config->shutdown_session_id, "");

  rig.confirm_verifications("sess-1");
  rig.clock->advance(0.75);
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.shutdown.summary(), (std::vector<std::string>{"/a", "/s 20"}));
  EXPECT_TRUE(rig.timer().final_armed);
}

TEST(SafetyFinal, ClockSetBackDoesNotStallTheReverification) {
  ControllerRig rig;
  rig.make_active("sess-1", 20);
  rig.mark_armed(rig.timer().deadline_epoch);
  rig.confirm_verifications("sess-1");
  rig.internals()._tick_timer();
  rig.clock->advance(-3600);  // the wall clock is corrected by an hour
  rig.internals()._tick_timer();
  EXPECT_EQ(verifications(rig).size(), 2u);
}

TEST(SafetyFinal, ArmedRecordAfterRestartStaysFinalAndIsNeverReArmed) {
  ControllerRig rig;
  rig.make_active("sess-1", -30);  // deadline passed while the application was away
  rig.mark_armed(rig.timer().deadline_epoch);
  rig.confirm_verifications("sess-1");
  for (int i = 0; i < 5; ++i) {
    rig.internals()._tick_timer();
    rig.clock->advance(0.75);
  }
  EXPECT_TRUE(rig.shutdown.runs().empty());
  EXPECT_EQ(verifications(rig).size(), 2u);  // at 0 s and 2.25 s
  EXPECT_EQ(rig.overlay->last("show")->phase, "final");
  EXPECT_EQ(rig.overlay->last("show")->remaining, 0);
}

// --- other states ------------------------------------------------------------------------

TEST(SafetyFinal, UnconfirmedLeavePastItsDeadlineShowsVerifyAndIsNeverArmed) {
  ControllerRig rig;
  rig.journal().begin_leave_timer("l-1", "r", utc_iso(rig.clock->now() - 1900), 1800, "en");
  rig.confirm_verifications("");
  for (int i = 0; i < 4; ++i) {
    rig.internals()._tick_timer();
    rig.clock->advance(1);
  }
  EXPECT_EQ(rig.overlay->last("show")->phase, "verify");
  EXPECT_EQ(rig.overlay->last("show")->remaining, 0);
  EXPECT_TRUE(rig.cloud.calls().empty());
  EXPECT_TRUE(rig.shutdown.runs().empty());
}

TEST(SafetyFinal, BackPendingCancelsAndHidesInEveryPass) {
  ControllerRig rig;
  rig.journal().begin_back("b-1");
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard lock(rig.config->mutex);
      rig.config->shutdown_session_id = "MANUAL_TIMER";  // armed again from elsewhere
    }
    rig.internals()._tick_timer();
  }
  EXPECT_EQ(rig.shutdown.summary(), (std::vector<std::string>{"/a", "/a", "/a"}));
  // The overlay is told once; it stays hidden.
  EXPECT_EQ(rig.overlay->kinds(), (std::vector<std::string>{"hide"}));
  EXPECT_EQ(rig.states().size(), 3u);
}

TEST(SafetyFinal, IdleAndClosedRecordsOnlyHide) {
  ControllerRig rig;
  rig.internals()._tick_timer();
  rig.journal().set_timer_closed();
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.overlay->kinds(), (std::vector<std::string>{"hide"}));
  EXPECT_TRUE(rig.shutdown.runs().empty());
  EXPECT_TRUE(rig.states().empty());
}

// An overlay shown again after a hide must get the next hide: skipping
// repeats may never leave a countdown on screen once the Leave has ended.
TEST(SafetyFinal, HideIsPostedAgainAfterEveryShow) {
  ControllerRig rig;
  rig.internals()._tick_timer();
  rig.internals()._tick_timer();
  rig.journal().begin_leave_timer("l-1", "r", utc_iso(rig.clock->now()), 1800, "en");
  rig.internals()._tick_timer();
  rig.journal().begin_back("b-1");
  rig.internals()._tick_timer();
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.overlay->kinds(), (std::vector<std::string>{"hide", "show", "hide"}));
}

// --- alerts ------------------------------------------------------------------------------

TEST(SafetyAlerts, CountingScheduleSoundsOncePerKey) {
  ControllerRig rig;
  TimerRecord timer;
  timer.state = TimerState::Active;
  std::vector<std::string> heard;  // "R" or "R+tone"
  for (long long r = 301; r >= 0; --r) {
    for (int pass = 0; pass < 4; ++pass) {
      rig.sounds->clear();
      rig.internals()._alert(timer, r, false);
      const auto played = rig.sounds->played();
      if (played.empty()) continue;
      ASSERT_EQ(played[0], "exclamation");
      heard.push_back(std::to_string(r) + (played.size() == 2 && played[1] == "tone:1200:180" ? "+tone" : ""));
    }
  }
  std::vector<std::string> expected = {"300",     "240",     "180",     "120",    "60+tone",
                                       "50+tone", "40+tone", "30+tone", "20+tone"};
  for (int r = 10; r >= 0; --r) expected.push_back(std::to_string(r) + "+tone");
  EXPECT_EQ(heard, expected);

  // Back above the window the key is forgotten, so the same alert sounds again.
  rig.internals()._alert(timer, 301, false);
  EXPECT_EQ(rig.internals().last_alert_key(), "");
  rig.sounds->clear();
  rig.internals()._alert(timer, 300, false);
  EXPECT_EQ(rig.sounds->played().size(), 1u);
}

TEST(SafetyAlerts, FinalScheduleSoundsEveryTenAndTheLastTenSecondsWithTheTone) {
  ControllerRig rig;
  TimerRecord timer;
  timer.state = TimerState::Active;
  timer.final_armed = true;
  timer.final_deadline_epoch = rig.clock->now() + 35;
  std::vector<long long> heard;
  for (long long f = 35; f >= 0; --f) {
    rig.clock->set(timer.final_deadline_epoch - double(f));
    for (int pass = 0; pass < 4; ++pass) {
      rig.sounds->clear();
      rig.internals()._alert(timer, f, true);
      const auto played = rig.sounds->played();
      if (played.empty()) continue;
      EXPECT_EQ(played, (std::vector<std::string>{"exclamation", "tone:1200:180"}));
      heard.push_back(f);
    }
  }
  EXPECT_EQ(heard, (std::vector<long long>{30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(SafetyAlerts, TickSoundsFromTheStoredDeadline) {
  ControllerRig rig;
  rig.make_active("sess-1", 300);
  rig.internals()._tick_timer();
  EXPECT_EQ(rig.sounds->played(), std::vector<std::string>{"exclamation"});
  EXPECT_EQ(rig.internals().last_alert_key(), "minute-5");
}

}  // namespace
}  // namespace orvo
