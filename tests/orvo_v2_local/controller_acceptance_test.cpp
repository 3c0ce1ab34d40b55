// Leave and Back acceptance, cloud cancellation, Emergency Back and the local
// shutdown cancellation of the safety controller.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/controller_rig.h"

namespace orvo {
namespace {

using test::ControllerRig;

Json leave_payload(const std::string& request_id = "leave-req-1") {
  return Json{{"requestId", request_id}, {"reasonId", "reason-1"}, {"language", "id"}};
}

Json saved_config(const ControllerRig& rig) {
  std::ifstream in(rig.dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// --- Leave -------------------------------------------------------------------

TEST(ControllerLeave, RefusalsAnswerTheirCodeAndWriteNothing) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> arrange;
    Json payload;
    int status;
    std::optional<std::string> code;
    std::string message;
  };
  const std::string active_message = "A Leave countdown is already active. Press Back before starting another Leave.";
  const std::vector<Row> rows = {
      {"missing reason", [](ControllerRig&) {}, Json{{"requestId", "r-new"}}, 400, std::nullopt,
       "Select a Leave reason before leaving."},
      {"reason of spaces", [](ControllerRig&) {}, Json{{"requestId", "r-new"}, {"reasonId", "   "}}, 400, std::nullopt,
       "Select a Leave reason before leaving."},
      {"pending leave", [](ControllerRig& rig) { rig.journal().begin_leave_timer("other", "x", "", 600, "en"); },
       leave_payload("r-new"), 409, "ACTIVE_LEAVE_EXISTS", active_message},
      {"active leave", [](ControllerRig& rig) { rig.make_active(); }, leave_payload("r-new"), 409,
       "ACTIVE_LEAVE_EXISTS", active_message},
      {"manual timer ahead",
       [](ControllerRig& rig) {
         rig.config->shutdown_session_id = "MANUAL_TIMER";
         rig.config->shutdown_deadline_epoch = rig.clock->now() + 100;
       },
       leave_payload("r-new"), 409, "MANUAL_TIMER_ACTIVE",
       "Cancel the manual app auto-shutdown timer before starting a web Leave popup countdown."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    row.arrange(rig);
    const TimerRecord before = rig.timer();
    const LocalResponse r = rig.internals()._accept_leave(row.payload, false, "WEB_POPUP");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["message"], row.message);
    EXPECT_EQ(r.body.contains("code"), row.code.has_value());
    if (row.code) {
      EXPECT_EQ(r.body["code"], *row.code);
    }
    EXPECT_FALSE(rig.c().store.get_action("r-new"));
    EXPECT_EQ(rig.timer().state, before.state);
    EXPECT_EQ(rig.timer().generation, before.generation);
    EXPECT_EQ(rig.thread_starts, 0);
  }
}

TEST(ControllerLeave, AcceptedWhenNoLeaveCountsDown) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> arrange;
  };
  const std::vector<Row> rows = {
      {"idle", [](ControllerRig&) {}},
      {"back pending", [](ControllerRig& rig) { rig.journal().begin_back("b-1"); }},
      {"cancelled",
       [](ControllerRig& rig) {
         rig.journal().begin_leave_timer("old", "x", "", 600, "en");
         rig.journal().mark_leave_failed("old");
       }},
      {"closed", [](ControllerRig& rig) { rig.journal().set_timer_closed(); }},
      {"manual timer passed",
       [](ControllerRig& rig) {
         rig.config->shutdown_session_id = "MANUAL_TIMER";
         rig.config->shutdown_deadline_epoch = rig.clock->now() - 1;
       }},
      {"a Leave owns the Windows shutdown",
       [](ControllerRig& rig) {
         rig.config->shutdown_session_id = "sess-old";
         rig.config->shutdown_deadline_epoch = rig.clock->now() + 100;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    row.arrange(rig);
    const OutcomeTriple out = rig.c().accept_cloud_command("leave", leave_payload());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.code, "V2_LEAVE_ACCEPTED");
    EXPECT_EQ(rig.timer().state, TimerState::PendingCloud);
    EXPECT_EQ(rig.timer().leave_action_id, "leave-req-1");
  }
}

TEST(ControllerLeave, CountdownLengthComesFromTheCommandOrTheConfiguration) {
  struct Row {
    std::string name;
    bool web_popup;
    std::optional<Json> shutdown_seconds;
    std::int64_t configured;
    std::int64_t expected;
  };
  const std::vector<Row> rows = {
      {"web popup below the minimum", true, Json(10), 900, 30},
      {"web popup above the maximum", true, Json(9000), 900, 7200},
      {"web popup without a length", true, std::nullopt, 900, 900},
      {"web popup with zero", true, Json(0), 900, 900},
      {"web popup with non-numeric text", true, Json("soon"), 900, 900},
      {"web popup with numeric text", true, Json(" 120 "), 900, 120},
      {"web popup with a fraction", true, Json(45.9), 900, 45},
      {"nothing configured either", true, std::nullopt, 0, 1800},
      {"browser ignores the payload", false, Json(45), 900, 900},
      {"browser with the configuration clamped", false, Json(45), 10, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.config->shutdown_seconds = row.configured;
    Json payload = leave_payload();
    const std::string captured = utc_iso(rig.clock->now() - 100);
    payload["clientRequestedAt"] = captured;
    if (row.shutdown_seconds) payload["shutdownSeconds"] = *row.shutdown_seconds;
    const LocalResponse r = row.web_popup ? rig.internals()._accept_leave(payload, false, "WEB_POPUP")
                                          : rig.c().accept_browser_action("LEAVE", payload, false);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const TimerRecord t = rig.timer();
    EXPECT_EQ(t.duration_seconds, row.expected);
    EXPECT_DOUBLE_EQ(t.deadline_epoch, parse_iso(captured) + double(row.expected));
    EXPECT_EQ(r.body["shutdownSeconds"], row.expected);
    EXPECT_EQ(r.body["timerMode"], row.web_popup ? "WEB_POPUP" : "BROWSER");
  }
}

TEST(ControllerLeave, CloudLeaveIsAnsweredAtOnceAndShowsTheCountdown) {
  ControllerRig rig;
  Json payload = leave_payload("abcdefgh-1234");
  const double captured = rig.clock->now() - 100;
  payload["clientRequestedAt"] = utc_iso(captured);
  payload["shutdownSeconds"] = 600;

  const LocalResponse r = rig.internals()._accept_leave(payload, false, "WEB_POPUP");
  const Json expected = {{"ok", true},
                         {"status", "LOCAL_ACCEPTED"},
                         {"localAccepted", true},
                         {"localQueued", true},
                         {"actionId", "abcdefgh-1234"},
                         {"sessionId", ""},
                         {"leaveStartedAt", utc_iso(captured)},
                         {"shutdownDueAt", utc_iso(captured + 600)},
                         {"shutdownSeconds", 600},
                         {"timerMode", "WEB_POPUP"},
                         {"message", "Leave started. Web popup shutdown countdown is active."},
                         {"localAction", "LEAVE"}};
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);

  const auto action = rig.c().store.get_action("abcdefgh-1234");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action_type, "LEAVE");
  EXPECT_EQ(action->language, "id");
  EXPECT_EQ(Json::parse(action->payload_json)["timerMode"], "WEB_POPUP");
  EXPECT_TRUE(
      rig.logged("v2 Leave abcdefgh saved locally; web popup countdown and safe cloud synchronization started."));
  EXPECT_EQ(rig.thread_starts, 1);

  const auto* shown = rig.overlay->last("show");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->phase, "normal");
  EXPECT_EQ(shown->remaining, 500);
  EXPECT_EQ(shown->timer.state, TimerState::PendingCloud);
}

TEST(ControllerLeave, RepeatedRequestIsAnsweredFromTheJournal) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&, const std::string&)> settle;
    int status;
    Json expected;
  };
  const std::vector<Row> rows = {
      {"still pending", [](ControllerRig&, const std::string&) {}, 200,
       Json{{"ok", true},
            {"status", "LOCAL_ACCEPTED"},
            {"localAccepted", true},
            {"localQueued", true},
            {"actionId", "leave-req-1"},
            {"message", "Leave is already saved locally and synchronizing automatically."}}},
      {"completed",
       [](ControllerRig& rig, const std::string& id) {
         rig.journal().complete_action(id, Json{{"sessionId", "s-9"}, {"message", "Leave recorded."}});
       },
       200,
       Json{{"ok", true},
            {"status", "COMPLETED"},
            {"localAccepted", true},
            {"sessionId", "s-9"},
            {"message", "Leave recorded."}}},
      {"refused",
       [](ControllerRig& rig, const std::string& id) { rig.journal().fail_action(id, "Shift is not active."); }, 409,
       Json{{"ok", false}, {"status", "FAILED"}, {"message", "Shift is not active."}}},
      {"refused without a reason", [](ControllerRig& rig, const std::string& id) { rig.journal().fail_action(id, ""); },
       409, Json{{"ok", false}, {"status", "FAILED"}, {"message", "Attendance action failed."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    ASSERT_EQ(rig.internals()._accept_leave(leave_payload(), false, "WEB_POPUP").status, 200);
    row.settle(rig, "leave-req-1");
    // Even an ACTIVE countdown does not stop a repeat from being answered.
    rig.journal().confirm_leave_timer("leave-req-1", Json{{"sessionId", "s-9"}});
    const TimerRecord before = rig.timer();
    const LocalResponse r = rig.internals()._accept_leave(leave_payload(), false, "WEB_POPUP");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.expected);
    EXPECT_EQ(rig.timer().state, before.state);
    EXPECT_EQ(rig.timer().generation, before.generation);
    EXPECT_DOUBLE_EQ(rig.timer().updated_epoch, before.updated_epoch);
  }
}

TEST(ControllerLeave, ThreadThatCannotStartCancelsTheCountdownButKeepsTheAction) {
  ControllerRig rig;
  rig.thread_start_error = "no threads left";
  const LocalResponse r = rig.internals()._accept_leave(leave_payload(), false, "WEB_POPUP");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, (Json{{"ok", false},
                          {"code", "LOCAL_SAFETY_LOOP_FAILED"},
                          {"message", "Orvo Attendance could not start its protected countdown: no threads left"}}));
  EXPECT_EQ(rig.timer().state, TimerState::Cancelled);
  ASSERT_TRUE(rig.c().store.get_action("leave-req-1"));
  EXPECT_EQ(rig.c().store.get_action("leave-req-1")->status, ActionStatus::Pending);
  EXPECT_FALSE(rig.c().thread_running());
}

TEST(ControllerLeave, BrowserLeaveWaitsBrieflyForTheCloud) {
  // Without an answer: the local acceptance after the wait.
  {
    ControllerRig rig;
    const double start = rig.clock->now();
    const LocalResponse r = rig.c().accept_browser_action("LEAVE", leave_payload());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["status"], "LOCAL_ACCEPTED");
    EXPECT_EQ(r.body["message"],
              "Leave saved safely. Countdown started and cloud synchronization continues automatically.");
    EXPECT_EQ(r.body["localAction"], "LEAVE");
    EXPECT_EQ(r.body["sessionId"], "");
    EXPECT_FALSE(r.body.contains("timerMode"));
    EXPECT_GE(rig.clock->now() - start, 2.5);
    EXPECT_LT(rig.clock->now() - start, 2.5 + 0.13);
  }
  // Settled during the wait: the cloud's answer.
  {
    ControllerRig rig;
    rig.cloud.reply(test::kActionPath, Json{{"ok", true}, {"sessionId", "s-42"}, {"status", "ACTIVE"}});
    rig.on_sleep = [&rig] {
      if (const auto a = rig.c().store.next_pending_action()) rig.internals()._sync_action(*a);
    };
    const LocalResponse r = rig.c().accept_browser_action("leave", leave_payload());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["status"], "ACTIVE");  // the cloud's field replaces ours
    EXPECT_EQ(r.body["sessionId"], "s-42");
    EXPECT_EQ(rig.timer().state, TimerState::Active);
  }
}

// --- Back --------------------------------------------------------------------

TEST(ControllerBack, BackWithoutAnyLeaveIsJournaledAndAnswered) {
  ControllerRig rig;
  const LocalResponse r = rig.c().accept_browser_action("back", Json{{"requestId", "back-req-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"ok", true},
                          {"status", "LOCAL_ACCEPTED"},
                          {"localAccepted", true},
                          {"localQueued", true},
                          {"actionId", "back-req-1"},
                          {"sessionId", ""},
                          {"message",
                           "Back saved safely. Automatic shutdown is cancelled and D1 synchronization continues "
                           "automatically."},
                          {"shutdownCancelledLocally", true},
                          {"attendanceStatus", "ON_SHIFT"}}));
  const auto action = rig.c().store.get_action("back-req-1");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action_type, "BACK");
  EXPECT_EQ(Json::parse(action->payload_json)["emergency"], false);
  EXPECT_EQ(rig.timer().state, TimerState::BackPending);
  EXPECT_TRUE(rig.shutdown.runs().empty());  // nothing was armed
  EXPECT_EQ(rig.states(), (std::vector<std::pair<bool, long long>>{{false, 0}}));
  EXPECT_EQ(rig.overlay->kinds(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(rig.logged("v2 Back back-req saved locally; countdown and Orvo shutdown cancelled immediately."));
}

TEST(ControllerBack, BackTakesSessionLeaveAndLanguageFromTheTimer) {
  ControllerRig rig;
  rig.make_active("sess-7");
  rig.journal().begin_leave_timer("leave-th", "r", "", 600, "th");
  rig.journal().confirm_leave_timer("leave-th", Json{{"sessionId", "sess-7"}});
  const LocalResponse r = rig.c().accept_browser_action("BACK", Json{{"requestId", "b-1"}});
  EXPECT_EQ(r.body["sessionId"], "sess-7");
  const auto action = rig.c().store.get_action("b-1");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->session_id, "sess-7");
  EXPECT_EQ(action->leave_action_id, "leave-th");
  EXPECT_EQ(action->language, "th");
  EXPECT_EQ(rig.timer().back_action_id, "b-1");
}

TEST(ControllerBack, BackAbortsAnArmedShutdownAndForgetsItsOwner) {
  ControllerRig rig;
  rig.make_active("sess-1", 30);
  rig.mark_armed(rig.clock->now() + 30);
  rig.shutdown.script = [](const test::FakeShutdown::Args&) { return ShutdownRunResult{0, "  \n", "Aborted.\n"}; };

  const OutcomeTriple out = rig.c().accept_cloud_command("BACK", Json{{"requestId", "b-1"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.code, "V2_BACK_ACCEPTED");
  EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/a"});
  EXPECT_TRUE(rig.logged("Local Orvo shutdown cancellation: Aborted."));
  EXPECT_FALSE(rig.timer().final_armed);
  EXPECT_EQ(rig.timer().state, TimerState::BackPending);
  EXPECT_EQ(rig.config->shutdown_session_id, "");
  const Json saved = saved_config(rig);
  EXPECT_EQ(saved["shutdown_session_id"], "");
  EXPECT_EQ(saved["shutdown_deadline_epoch"], 0.0);
}

TEST(ControllerBack, RepeatedBackAbortsAgainButLeavesTimerAndOverlay) {
  ControllerRig rig;
  rig.make_active("sess-1", 30);
  ASSERT_EQ(rig.c().accept_browser_action("BACK", Json{{"requestId", "b-1"}}).status, 200);
  rig.journal().set_final_armed(true, rig.clock->now() + 30);  // armed again meanwhile
  rig.clear_observations();
  const TimerRecord before = rig.timer();

  const LocalResponse r = rig.c().accept_browser_action("BACK", Json{{"requestId", "b-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["message"], "Back is already saved locally and synchronizing automatically.");
  EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/a"});
  EXPECT_TRUE(rig.overlay->kinds().empty());
  EXPECT_EQ(rig.timer().state, before.state);
  EXPECT_EQ(rig.timer().back_action_id, "b-1");
  EXPECT_FALSE(rig.timer().final_armed);
}

TEST(ControllerBack, BackThatCannotBeJournaledStillAbortsTheShutdown) {
  ControllerRig rig;
  rig.make_active("sess-1", 20);
  rig.mark_armed(rig.clock->now() + 20);
  rig.break_journal();  // as on a full disk
  EXPECT_ANY_THROW(rig.c().accept_cloud_command("BACK", Json{{"requestId", "b-1"}}));
  EXPECT_EQ(rig.shutdown.summary(), std::vector<std::string>{"/a"});
  EXPECT_EQ(rig.config->shutdown_session_id, "");
  EXPECT_EQ(rig.states(), (std::vector<std::pair<bool, long long>>{{false, 0}}));

  // The overlay's button reports the failure in the log instead of throwing
  // into the UI event loop.
  ASSERT_TRUE(rig.overlay->emergency);
  EXPECT_NO_THROW(rig.overlay->emergency());
  EXPECT_TRUE(rig.logged("Emergency Back could not be saved: "));
  rig.restore_journal();
  EXPECT_FALSE(rig.c().store.get_action("b-1"));
}

// --- cloud commands and their gates -------------------------------------------

TEST(ControllerCommands, PairingGatesBrowserActionsAndCloudBacksButNotCloudLeaves) {
  const std::string not_authorized =
      "Orvo Attendance is not authorized yet. Keep the application open and complete authorization.";
  ControllerRig rig(false);
  const OutcomeTriple back = rig.c().accept_cloud_command("BACK", Json{{"requestId", "b-1"}});
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.code, "V2_BACK_REJECTED");
  EXPECT_EQ(back.message, not_authorized);
  EXPECT_FALSE(rig.c().store.get_action("b-1"));

  const LocalResponse browser = rig.c().accept_browser_action("LEAVE", leave_payload());
  EXPECT_EQ(browser.status, 409);
  EXPECT_EQ(browser.body["code"], "APPLICATION_NOT_AUTHORIZED");

  const OutcomeTriple leave = rig.c().accept_cloud_command("LEAVE", leave_payload());
  EXPECT_TRUE(leave.ok);
  EXPECT_EQ(leave.code, "V2_LEAVE_ACCEPTED");

  const LocalResponse unsupported = rig.c().accept_browser_action("cancel", Json::object());
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body, (Json{{"ok", false}, {"message", "Unsupported local attendance action."}}));

  const OutcomeTriple other = rig.c().accept_cloud_command("cancel", Json::object());
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.code, "UNSUPPORTED");
  EXPECT_EQ(other.message, "Unsupported v2 cloud action: CANCEL");
}

TEST(ControllerCommands, RefusedCloudLeaveIsRejectedWithTheRefusalMessage) {
  ControllerRig rig;
  rig.make_active();
  const OutcomeTriple out = rig.c().accept_cloud_command("LEAVE", leave_payload("second"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, "V2_LEAVE_REJECTED");
  EXPECT_EQ(out.message, "A Leave countdown is already active. Press Back before starting another Leave.");
}

// The recovery can take a portal Leave over from the cloud's attendance state
// between the portal opening it and its command arriving. The command then
// finds the Leave it names already counting down: it is accepted, and nothing
// begins again, during the countdown or after its Back.
TEST(ControllerCommands, CloudLeaveTheRecoveryTookOverFirstIsAcceptedAndNotBegunAgain) {
  ControllerRig rig;
  rig.cloud.reply(test::kStatePath, Json{{"ok", true},
                                         {"active", true},
                                         {"sessionId", "s-cloud-1"},
                                         {"leaveActionId", "leave-req-1"},
                                         {"localWatchdog", true},
                                         {"shutdownSeconds", 900}});
  rig.internals()._recover_from_cloud();
  const TimerRecord recovered = rig.timer();
  ASSERT_EQ(recovered.state, TimerState::Active);
  ASSERT_EQ(recovered.leave_action_id, "leave-req-1");

  const OutcomeTriple during = rig.c().accept_cloud_command("LEAVE", leave_payload("leave-req-1"));
  EXPECT_TRUE(during.ok);
  EXPECT_EQ(during.code, "V2_LEAVE_ACCEPTED");
  EXPECT_EQ(during.message, "Leave is already counting down on this computer.");
  EXPECT_FALSE(rig.c().store.get_action("leave-req-1"));
  const TimerRecord after = rig.timer();
  EXPECT_EQ(after.state, TimerState::Active);
  EXPECT_EQ(after.session_id, "s-cloud-1");
  EXPECT_EQ(after.generation, recovered.generation);
  EXPECT_EQ(after.deadline_epoch, recovered.deadline_epoch);

  ASSERT_TRUE(rig.c().accept_cloud_command("BACK", Json{{"requestId", "b-1"}}).ok);
  const OutcomeTriple late = rig.c().accept_cloud_command("LEAVE", leave_payload("leave-req-1"));
  EXPECT_TRUE(late.ok);
  EXPECT_EQ(late.message, "Leave has already ended on this computer.");
  EXPECT_EQ(rig.timer().state, TimerState::BackPending);
  EXPECT_FALSE(rig.c().store.get_action("leave-req-1"));

  // Another Leave is still refused while this one counts down.
  ControllerRig other;
  other.cloud.reply(test::kStatePath, Json{{"ok", true},
                                           {"active", true},
                                           {"sessionId", "s-cloud-1"},
                                           {"leaveActionId", "leave-req-1"},
                                           {"localWatchdog", true}});
  other.internals()._recover_from_cloud();
  EXPECT_EQ(other.c().accept_cloud_command("LEAVE", leave_payload("leave-req-2")).code, "V2_LEAVE_REJECTED");
}

TEST(ControllerCommands, CancelFromCloud) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> arrange;
    std::string session;
    std::string code;
    TimerState state_after;
    std::vector<std::string> commands;
  };
  const std::vector<Row> rows = {
      {"older session",
       [](ControllerRig& rig) { rig.make_active("sess-1"); },
       "sess-2",
       "STALE_V2_CANCEL_IGNORED",
       TimerState::Active,
       {}},
      {"no session named",
       [](ControllerRig& rig) { rig.make_active("sess-1"); },
       "",
       "V2_SAFETY_CANCELLED",
       TimerState::Closed,
       {}},
      {"same session, armed",
       [](ControllerRig& rig) {
         rig.make_active("sess-1", 20);
         rig.mark_armed(rig.clock->now() + 20);
       },
       " sess-1 ",
       "V2_SAFETY_CANCELLED",
       TimerState::Closed,
       {"/a"}},
      {"leave not confirmed yet",
       [](ControllerRig& rig) { rig.journal().begin_leave_timer("l-1", "r", "", 600, "en"); },
       "sess-9",
       "V2_SAFETY_CANCELLED",
       TimerState::Closed,
       {}},
      {"nothing active, manual timer armed",
       [](ControllerRig& rig) { rig.config->shutdown_session_id = "MANUAL_TIMER"; },
       "",
       "V2_SAFETY_ALREADY_CLEAR",
       TimerState::Idle,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    row.arrange(rig);
    rig.clear_observations();
    const OutcomeTriple out = rig.c().cancel_from_cloud(row.session);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.code, row.code);
    EXPECT_EQ(rig.timer().state, row.state_after);
    EXPECT_EQ(rig.shutdown.summary(), row.commands);
    const bool cancelled = row.code == "V2_SAFETY_CANCELLED";
    EXPECT_EQ(rig.overlay->kinds(), cancelled ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
    EXPECT_EQ(rig.states().size(), cancelled ? 1u : 0u);
  }
}

// --- Emergency Back -----------------------------------------------------------

TEST(ControllerEmergency, AsksOnlyWhileSafetyActiveAndHonoursTheAnswer) {
  {
    ControllerRig rig;
    EXPECT_FALSE(rig.c().emergency_back());
    EXPECT_TRUE(rig.overlay->kinds().empty());
  }
  {
    ControllerRig rig;
    rig.make_active();
    rig.overlay->confirm_answer = false;
    EXPECT_FALSE(rig.c().emergency_back());
    EXPECT_EQ(rig.overlay->kinds(), std::vector<std::string>{"confirm"});
    EXPECT_EQ(rig.timer().state, TimerState::Active);
    EXPECT_FALSE(rig.c().store.next_pending_action());
  }
}

TEST(ControllerEmergency, AcceptedEmergencyBackIsJournaledAndNotified) {
  ControllerRig rig(false);  // works without authorization
  rig.make_active("sess-5");
  rig.journal().begin_leave_timer("l-vi", "r", "", 600, "vi");
  rig.journal().confirm_leave_timer("l-vi", Json{{"sessionId", "sess-5"}});
  ASSERT_TRUE(rig.overlay->emergency);
  rig.overlay->emergency();  // the overlay's button

  const auto action = rig.c().store.next_pending_action();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action_type, "BACK");
  EXPECT_TRUE(std::regex_match(action->action_id,
                               std::regex("emergency-back-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << action->action_id;
  EXPECT_EQ(action->session_id, "sess-5");
  EXPECT_EQ(action->leave_action_id, "l-vi");
  EXPECT_EQ(Json::parse(action->payload_json)["emergency"], true);
  EXPECT_EQ(rig.timer().state, TimerState::BackPending);
  EXPECT_EQ(rig.overlay->kinds(), (std::vector<std::string>{"confirm", "hide", "notify"}));
  EXPECT_EQ(rig.overlay->last("notify")->language, "vi");
  EXPECT_EQ(rig.overlay->last("confirm")->language, "vi");
}

// --- local shutdown cancellation ----------------------------------------------

TEST(ControllerCancelShutdown, WithNothingArmedStillClearsEverything) {
  ControllerRig rig;
  rig.config->shutdown_deadline_epoch = 123;
  rig.internals()._cancel_local_shutdown();
  EXPECT_TRUE(rig.shutdown.runs().empty());
  EXPECT_EQ(rig.config->shutdown_deadline_epoch, 0);
  const Json saved = saved_config(rig);
  EXPECT_EQ(saved["shutdown_session_id"], "");
  EXPECT_EQ(saved["shutdown_deadline_epoch"], 0.0);
  EXPECT_FALSE(rig.timer().final_armed);
  EXPECT_EQ(rig.states(), (std::vector<std::pair<bool, long long>>{{false, 0}}));
}

TEST(ControllerCancelShutdown, LogsWhatTheCommandSaid) {
  struct Row {
    std::string name;
    std::function<ShutdownRunResult()> run;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"output",
       [] {
         return ShutdownRunResult{0, " Done \n", "ignored"};
       },
       "Local Orvo shutdown cancellation: Done"},
      {"error text",
       [] {
         return ShutdownRunResult{1116, "", "Unable to abort.\n"};
       },
       "Local Orvo shutdown cancellation: Unable to abort."},
      {"no text",
       [] {
         return ShutdownRunResult{1116, "", ""};
       },
       "Local Orvo shutdown cancellation: 1116"},
      {"command fails", []() -> ShutdownRunResult { throw std::runtime_error("not found"); },
       "Local Orvo shutdown cancellation returned: not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.config->shutdown_session_id = "MANUAL_TIMER";
    rig.shutdown.script = [&row](const test::FakeShutdown::Args&) { return row.run(); };
    rig.internals()._cancel_local_shutdown();
    EXPECT_EQ(rig.logs(), std::vector<std::string>{row.line});
    EXPECT_EQ(rig.config->shutdown_session_id, "");
    EXPECT_EQ(rig.states().size(), 1u);
  }
}

// --- device request -----------------------------------------------------------

TEST(ControllerDeviceRequest, AddsIdentityAndHeadersAndKeepsTheCallersFields) {
  ControllerRig rig;
  rig.cloud.reply("/x", Json{{"ok", true}});
  rig.internals()._device_request("/x/post", "POST", Json{{"deviceId", "caller"}, {"a", 1}});
  rig.internals()._device_request("/x/get?q=1");
  const auto calls = rig.cloud.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, "https://portal.test/x/post");
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(*calls[0].body, (Json{{"deviceId", "caller"}, {"a", 1}, {"appVersion", "2.1.5"}}));
  EXPECT_EQ(calls[0].headers.at("Authorization"), "Device device-1.tok");
  EXPECT_EQ(calls[0].headers.at("x-device-version"), "2.1.5");
  EXPECT_DOUBLE_EQ(calls[0].timeout, 15);
  EXPECT_EQ(calls[1].url, "https://portal.test/x/get?q=1");
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_FALSE(calls[1].body.has_value());
}

TEST(ControllerDeviceRequest, UnpairedDeviceFailsBeforeAnyNetwork) {
  ControllerRig rig(false);
  try {
    rig.internals()._device_request("/x");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Orvo Attendance device authorization is not ready.");
  }
  EXPECT_TRUE(rig.cloud.calls().empty());
}

TEST(ControllerDeviceRequest, RequestIdentifiersAreFreshVersion4Uuids) {
  ControllerRig rig;
  const std::string a = rig.internals()._request_id("leave");
  const std::string b = rig.internals()._request_id("leave");
  EXPECT_NE(a, b);
  EXPECT_TRUE(
      std::regex_match(a, std::regex("leave-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_EQ(a.size(), std::string("leave-").size() + 36);
}

}  // namespace
}  // namespace orvo
