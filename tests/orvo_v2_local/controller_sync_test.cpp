// The safety loop: recovery from the cloud's attendance state, synchronisation
// of journaled actions, the wait between passes and the thread itself.

#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/controller_rig.h"

namespace orvo {
namespace {

using test::ControllerRig;
using test::FakeCloud;
using test::kActionPath;
using test::kStatePath;

Json leave_payload(const std::string& id = "leave-0001") {
  return Json{{"requestId", id}, {"reasonId", "reason-1"}};
}

std::size_t state_requests(const ControllerRig& rig) {
  std::size_t n = 0;
  for (const auto& call : rig.cloud.calls()) n += call.path == kStatePath;
  return n;
}

std::vector<FakeCloud::Call> action_posts(const ControllerRig& rig) {
  return rig.cloud.calls_to(kActionPath);
}

template <typename Pred>
bool eventually(Pred pred, double seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// --- the pass ------------------------------------------------------------------

TEST(SafetyLoop, UnpairedDeviceOnlyTicks) {
  ControllerRig rig(false);
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", leave_payload()).ok);
  rig.clear_observations();
  EXPECT_DOUBLE_EQ(rig.internals()._loop_once(), 1.0);  // counting, no work
  EXPECT_TRUE(rig.cloud.calls().empty());
  EXPECT_EQ(rig.overlay->kinds(), std::vector<std::string>{"show"});
  EXPECT_EQ(rig.c().store.get_action("leave-0001")->status, ActionStatus::Pending);
}

TEST(SafetyLoop, RecoveryRunsInTheFirstPassThenAfterItsInterval) {
  struct Row {
    std::string name;
    bool safety_active;
    double interval;
  };
  for (const Row& row : std::vector<Row>{{"safety active", true, 10}, {"idle", false, 60}}) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    if (row.safety_active) rig.journal().begin_leave_timer("l-1", "r", "", 3600, "en");
    rig.internals()._loop_once();  // no answer: a failed attempt counts all the same
    EXPECT_EQ(state_requests(rig), 1u);
    rig.clock->advance(row.interval);
    rig.internals()._loop_once();
    EXPECT_EQ(state_requests(rig), 1u) << "only strictly after the interval";
    rig.clock->advance(0.01);
    rig.internals()._loop_once();
    EXPECT_EQ(state_requests(rig), 2u);
    rig.clock->advance(-3600);  // a wall clock set back does not stall recovery
    rig.internals()._loop_once();
    EXPECT_EQ(state_requests(rig), 3u);
    EXPECT_TRUE(rig.logs().empty());
  }
}

TEST(SafetyLoop, WaitFollowsTheTimerAndTheWorkOfThePass) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> arrange;
    double wait;
  };
  const auto counting = [](double seconds_left) {
    return [seconds_left](ControllerRig& rig) {
      rig.journal().begin_leave_timer("l-1", "r", utc_iso(rig.clock->now() + seconds_left - 1800), 1800, "en");
    };
  };
  const auto with_work = [](std::function<void(ControllerRig&)> first) {
    return [first](ControllerRig& rig) {
      first(rig);
      rig.journal().add_action("b-1", "BACK", "", "unknown-leave");
    };
  };
  const std::vector<Row> rows = {
      {"idle", [](ControllerRig&) {}, 1.5},
      {"idle with work", with_work([](ControllerRig&) {}), 0.35},
      {"back pending", [](ControllerRig& rig) { rig.journal().begin_back("b-0"); }, 1.5},
      {"closed", [](ControllerRig& rig) { rig.journal().set_timer_closed(); }, 1.5},
      {"71 s left", counting(71), 1.0},
      {"71 s left with work", with_work(counting(71)), 0.35},
      {"70 s left", counting(70), 0.25},
      {"70 s left with work", with_work(counting(70)), 0.25},
      {"past the deadline", counting(-5), 0.25},
      {"unpaired with a due action", with_work([](ControllerRig& rig) { rig.unpair(); }), 1.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    row.arrange(rig);
    EXPECT_DOUBLE_EQ(rig.internals()._loop_once(), row.wait);
  }
}

TEST(SafetyLoop, OneActionPerPassOldestFirst) {
  ControllerRig rig;
  rig.cloud.reply(kActionPath, Json{{"ok", true}});
  rig.journal().add_action("b-first", "BACK");
  rig.clock->advance(1);
  rig.journal().add_action("b-second", "BACK");
  rig.internals()._loop_once();
  ASSERT_EQ(action_posts(rig).size(), 1u);
  EXPECT_EQ((*action_posts(rig)[0].body)["actionId"], "b-first");
  rig.internals()._loop_once();
  ASSERT_EQ(action_posts(rig).size(), 2u);
  EXPECT_EQ((*action_posts(rig)[1].body)["actionId"], "b-second");
}

TEST(SafetyLoop, FailuresAreLoggedAndTheLoopGoesOn) {
  ControllerRig rig;
  rig.break_journal();
  EXPECT_DOUBLE_EQ(rig.internals()._loop_once(), 1.5);
  ASSERT_EQ(rig.logs().size(), 1u);
  EXPECT_EQ(rig.logs()[0].rfind("v2 safety loop: ", 0), 0u) << rig.logs()[0];

  rig.restore_journal();
  rig.journal().begin_leave_timer("l-1", "r", "", 3600, "en");
  EXPECT_DOUBLE_EQ(rig.internals()._loop_once(), 1.0);
  EXPECT_EQ(rig.logs().size(), 1u);
}

// --- synchronisation --------------------------------------------------------------

TEST(SafetySync, RequestCarriesTheActionAndTheCountdown) {
  ControllerRig rig;
  rig.config->shutdown_seconds = 900;
  Json payload = leave_payload("leave-body");
  payload["clientRequestedAt"] = "2026-06-01T08:00:00Z";
  payload["language"] = "zh-TW";
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", payload).ok);
  rig.cloud.reply(kActionPath, Json{{"ok", true}, {"sessionId", "s-1"}});
  rig.internals()._sync_action(*rig.c().store.next_pending_action());

  const auto posts = action_posts(rig);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_DOUBLE_EQ(posts[0].timeout, 18);
  const Json expected = {{"actionId", "leave-body"},
                         {"requestId", "leave-body"},
                         {"action", "LEAVE"},
                         {"sessionId", ""},
                         {"leaveActionId", "leave-body"},
                         {"reasonId", "reason-1"},
                         {"capturedAt", "2026-06-01T08:00:00Z"},
                         {"clientRequestedAt", "2026-06-01T08:00:00Z"},
                         {"language", "zh-TW"},
                         {"shutdownSeconds", 900},
                         {"deadlineAt", "2026-06-01T08:15:00Z"},
                         {"deviceId", "device-1"},
                         {"appVersion", "2.1.5"}};
  EXPECT_EQ(posts[0].body->dump(), expected.dump());  // field order included
  EXPECT_TRUE(rig.logged("v2 Leave leave-bo synchronized to D1."));
  EXPECT_EQ(rig.c().store.get_action("leave-body")->status, ActionStatus::Completed);
  EXPECT_EQ(rig.timer().state, TimerState::Active);
  EXPECT_EQ(rig.timer().session_id, "s-1");
}

TEST(SafetySync, BackWaitsForItsLeaveThenTakesTheLeavesSession) {
  ControllerRig rig;
  int leave_posts = 0;
  rig.cloud.on(kActionPath, [&](const FakeCloud::Call& call) -> Json {
    if ((*call.body)["action"] == "LEAVE" && leave_posts++ == 0) {
      throw HttpResponseError(503, Json::object(), "Service unavailable");
    }
    return Json{{"ok", true}, {"sessionId", "s-77"}};
  });
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", leave_payload()).ok);
  ASSERT_TRUE(rig.c().accept_cloud_command("BACK", Json{{"requestId", "back-0001"}}).ok);

  rig.internals()._loop_once();  // the Leave fails once and waits about 3 s
  ASSERT_EQ(rig.c().store.get_action("leave-0001")->status, ActionStatus::Retry);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    rig.clock->advance(0.8);
    rig.internals()._loop_once();
    const auto back = rig.c().store.get_action("back-0001");
    EXPECT_EQ(back->status, ActionStatus::Retry);
    EXPECT_EQ(back->last_error, "Waiting for the related Leave to synchronize before Back.");
    EXPECT_EQ(back->attempt_count, attempt);
    EXPECT_DOUBLE_EQ(back->next_attempt_epoch, rig.clock->now() + 0.75);
  }
  EXPECT_EQ(action_posts(rig).size(), 1u) << "the Back is never posted before its Leave";

  rig.clock->advance(5);
  rig.internals()._loop_once();  // the Leave
  EXPECT_EQ(rig.c().store.get_action("leave-0001")->status, ActionStatus::Completed);
  rig.internals()._loop_once();  // the Back
  const auto posts = action_posts(rig);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ((*posts[2].body)["action"], "BACK");
  EXPECT_EQ((*posts[2].body)["sessionId"], "s-77");
  EXPECT_EQ((*posts[2].body)["leaveActionId"], "leave-0001");
  EXPECT_EQ(rig.c().store.get_action("back-0001")->session_id, "s-77");
  EXPECT_EQ(rig.c().store.get_action("back-0001")->status, ActionStatus::Completed);
  EXPECT_EQ(rig.timer().state, TimerState::Closed);
  EXPECT_TRUE(rig.logged("v2 Back back-000 synchronized to D1."));
}

TEST(SafetySync, BackOfALeaveNotInTheJournalIsPostedAtOnce) {
  ControllerRig rig;
  rig.cloud.reply(kActionPath, Json{{"ok", true}});
  rig.journal().restore_cloud_timer(Json{{"active", true}, {"sessionId", "s-cloud"}});
  ASSERT_TRUE(rig.c().accept_cloud_command("BACK", Json{{"requestId", "back-0001"}}).ok);
  rig.internals()._sync_action(*rig.c().store.next_pending_action());
  ASSERT_EQ(action_posts(rig).size(), 1u);
  EXPECT_EQ((*action_posts(rig)[0].body)["leaveActionId"], "cloud-recovered");
  EXPECT_EQ((*action_posts(rig)[0].body)["sessionId"], "s-cloud");
  EXPECT_EQ(rig.timer().state, TimerState::Closed);
}

TEST(SafetySync, LeaveConfirmedAfterItsBackKeepsTheBackPendingAndWakesTheLoop) {
  for (const bool with_back : {true, false}) {
    SCOPED_TRACE(with_back ? "back pending" : "no back");
    ControllerRig rig;
    rig.cloud.reply(kActionPath, Json{{"ok", true}, {"sessionId", "s-5"}});
    ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", leave_payload()).ok);
    if (with_back) {
      ASSERT_TRUE(rig.c().accept_cloud_command("BACK", Json{{"requestId", "back-0001"}}).ok);
    }
    rig.internals()._take_wake();
    rig.internals()._sync_action(*rig.c().store.get_action("leave-0001"));
    const TimerRecord t = rig.timer();
    EXPECT_EQ(t.state, with_back ? TimerState::BackPending : TimerState::Active);
    EXPECT_TRUE(t.cloud_confirmed);
    EXPECT_EQ(t.session_id, "s-5");
    EXPECT_EQ(rig.internals()._take_wake(), with_back);
  }
}

TEST(SafetySync, PendingAnswerIsRetriedAfterOneSecondWithoutALogLine) {
  struct Row {
    std::string name;
    Json answer;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"with message", Json{{"ok", true}, {"status", "pending"}, {"message", "Queued."}}, "Queued."},
      {"without message", Json{{"ok", true}, {"status", "PENDING"}}, "Cloud action is still processing."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.cloud.reply(kActionPath, row.answer);
    rig.journal().add_action("b-1", "BACK");
    rig.internals()._sync_action(*rig.c().store.next_pending_action());
    const auto action = rig.c().store.get_action("b-1");
    EXPECT_EQ(action->status, ActionStatus::Retry);
    EXPECT_EQ(action->last_error, row.reason);
    EXPECT_DOUBLE_EQ(action->next_attempt_epoch, rig.clock->now() + 1.0);
    EXPECT_FALSE(action->result_json);
    EXPECT_TRUE(rig.logs().empty());
  }
}

TEST(SafetySync, FailuresArePermanentOrRetriedByStatusAndCode) {
  struct Row {
    std::string name;
    std::function<Json(const FakeCloud::Call&)> answer;
    bool permanent;
    std::string message;
  };
  const auto http = [](int status, Json data) {
    return [status, data](const FakeCloud::Call&) -> Json {
      throw HttpResponseError(status, data, "HTTP " + std::to_string(status));
    };
  };
  const Json no_code = Json::object();
  std::vector<Row> rows = {
      {"409 active leave exists", http(409, {{"code", "ACTIVE_LEAVE_EXISTS"}}), true, "HTTP 409"},
      {"409 without a listed code", http(409, {{"code", "CONFLICT"}}), false, "HTTP 409"},
      {"500", http(500, no_code), false, "HTTP 500"},
      {"503 with a listed code in lower case", http(503, {{"code", "shift_not_active"}}), true, "HTTP 503"},
      {"plain failure", [](const FakeCloud::Call&) -> Json { throw std::runtime_error("Request timed out."); }, false,
       "Request timed out."},
      {"answer with ok false",
       [](const FakeCloud::Call&) {
         return Json{{"ok", false}, {"code", "SHIFT_NOT_ACTIVE"}};
       },
       false, "Request failed."},
  };
  for (int status : {400, 401, 403, 404, 422, 426}) {
    rows.push_back({std::to_string(status), http(status, no_code), true, "HTTP " + std::to_string(status)});
  }
  for (const char* code : {"SHIFT_NOT_ACTIVE", "ACTIVE_LEAVE_EXISTS", "DAILY_LIMIT_REACHED", "INVALID_LEAVE_REASON",
                           "ATTENDANCE_ACTION_FAILED", "ATTENDANCE_REQUEST_REUSED", "ATTENDANCE_SESSION_CHANGED",
                           "APPLICATION_UPDATE_REQUIRED", "DEVICE_AUTHORIZATION_INVALID"}) {
    rows.push_back({std::string("500 with ") + code, http(500, {{"code", code}}), true, "HTTP 500"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.cloud.on(kActionPath, row.answer);
    ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", leave_payload("leave-fail")).ok);
    rig.clear_observations();
    rig.internals()._sync_action(*rig.c().store.next_pending_action());
    const auto action = rig.c().store.get_action("leave-fail");
    EXPECT_EQ(action->last_error, row.message);
    if (row.permanent) {
      EXPECT_EQ(action->status, ActionStatus::Failed);
      EXPECT_EQ(rig.timer().state, TimerState::Cancelled);
      EXPECT_EQ(rig.overlay->kinds(), std::vector<std::string>{"hide"});
      EXPECT_EQ(rig.logs(), std::vector<std::string>{"v2 LEAVE leave-fa rejected: " + row.message});
    } else {
      EXPECT_EQ(action->status, ActionStatus::Retry);
      EXPECT_EQ(rig.timer().state, TimerState::PendingCloud);
      EXPECT_DOUBLE_EQ(action->next_attempt_epoch, rig.clock->now() + 0.8 + 1.35 + 1.0);
      EXPECT_EQ(rig.logs(), std::vector<std::string>{"v2 LEAVE leave-fa will retry automatically: " + row.message});
    }
  }
}

TEST(SafetySync, PermanentlyRefusedBackKeepsTheTimerBackPending) {
  ControllerRig rig;
  rig.make_active("s-1");
  rig.cloud.fail(kActionPath, 422, Json{{"code", "ATTENDANCE_SESSION_CHANGED"}}, "Session changed.");
  ASSERT_TRUE(rig.c().accept_cloud_command("BACK", Json{{"requestId", "back-0001"}}).ok);
  rig.internals()._sync_action(*rig.c().store.next_pending_action());
  EXPECT_EQ(rig.c().store.get_action("back-0001")->status, ActionStatus::Failed);
  EXPECT_EQ(rig.timer().state, TimerState::BackPending);
  EXPECT_TRUE(rig.logged("v2 BACK back-000 rejected: Session changed."));
}

TEST(SafetySync, TransientBackOffGrowsWithAttemptsAndIsCapped) {
  struct Row {
    std::string name;
    std::int64_t attempts_before;
    double jitter;
    double delay;
  };
  const std::vector<Row> rows = {
      {"first, no jitter", 0, 0.0, 2.15}, {"first, full jitter", 0, 1.0, 4.15}, {"tenth", 9, 0.0, 14.3},
      {"twenty-second", 21, 0.0, 30.0},   {"far beyond", 500, 1.0, 30.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    rig.jitter = row.jitter;
    rig.cloud.fail(kActionPath, 502, Json::object(), "Bad gateway");
    rig.journal().add_action("b-1", "BACK");
    ActionRecord action = *rig.c().store.next_pending_action();
    action.attempt_count = row.attempts_before;
    rig.internals()._sync_action(action);
    EXPECT_NEAR(rig.c().store.get_action("b-1")->next_attempt_epoch - rig.clock->now(), row.delay, 1e-6);
  }
}

TEST(SafetySync, JournalFailureAfterTheAnswerIsRetriedWithTheSameIds) {
  ControllerRig rig;
  // A duration that is no number fails the confirmation after the answer was stored.
  rig.cloud.reply(kActionPath, Json{{"ok", true}, {"sessionId", "s-1"}, {"shutdownSeconds", "soon"}});
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", leave_payload()).ok);
  rig.internals()._sync_action(*rig.c().store.next_pending_action());
  EXPECT_EQ(rig.c().store.get_action("leave-0001")->status, ActionStatus::Retry);
  EXPECT_EQ(rig.timer().state, TimerState::PendingCloud);
  EXPECT_FALSE(rig.timer().cloud_confirmed);
}

// --- recovery -------------------------------------------------------------------

TEST(SafetyRecovery, DecisionTable) {
  struct Row {
    std::string name;
    std::function<void(ControllerRig&)> arrange;
    std::optional<Json> cloud;  // absent: the request fails
    TimerState state_after;
    std::string session_after;
    std::vector<std::string> logs;
    std::vector<std::string> commands;
  };
  const auto pending = [](ControllerRig& rig) { rig.journal().begin_leave_timer("leave-local", "r", "", 600, "en"); };
  const auto active = [](ControllerRig& rig) { rig.make_active("s-local"); };
  const auto armed = [](ControllerRig& rig) {
    rig.make_active("s-local", 30);
    rig.mark_armed(rig.clock->now() + 30);
  };
  const auto back = [](ControllerRig& rig) { rig.journal().begin_back("b-1"); };
  const auto cloud_active = [](bool watchdog, const std::string& leave = "leave-cloud") {
    return Json{{"ok", true},
                {"active", true},
                {"sessionId", "s-cloud-123"},
                {"leaveActionId", leave},
                {"localWatchdog", watchdog},
                {"shutdownSeconds", 900}};
  };
  const Json cloud_closed = {{"ok", true}, {"active", false}};
  const std::string recovered = "Recovered active Leave s-cloud- from cloud state.";
  const std::string upgraded = "Upgraded an active legacy Leave to the protected v2 desktop countdown.";
  const std::vector<Row> rows = {
      {"active, back pending", back, cloud_active(true), TimerState::BackPending, "", {}, {}},
      {"active, pending of this leave",
       pending,
       cloud_active(true, "leave-local"),
       TimerState::Active,
       "s-cloud-123",
       {"Protected Leave s-cloud- confirmed from cloud state."},
       {}},
      {"active, pending of another leave",
       pending,
       cloud_active(true),
       TimerState::Active,
       "s-cloud-123",
       {recovered},
       {}},
      {"active, same session",
       active,
       Json{{"ok", true}, {"active", true}, {"sessionId", "s-local"}},
       TimerState::Active,
       "s-local",
       {},
       {}},
      {"active, idle, watchdog",
       [](ControllerRig&) {},
       cloud_active(true),
       TimerState::Active,
       "s-cloud-123",
       {recovered},
       {}},
      {"active, closed, no watchdog",
       [](ControllerRig& rig) { rig.journal().set_timer_closed(); },
       cloud_active(false),
       TimerState::Active,
       "s-cloud-123",
       {upgraded, recovered},
       {}},
      {"active, other session armed, no watchdog",
       armed,
       cloud_active(false),
       TimerState::Active,
       "s-cloud-123",
       {"Local Orvo shutdown cancellation: 0", upgraded, recovered},
       {"/a"}},
      {"active, other session armed, watchdog",
       armed,
       cloud_active(true),
       TimerState::Active,
       "s-cloud-123",
       {"Local Orvo shutdown cancellation: 0", recovered},
       {"/a"}},
      {"closed, local active",
       active,
       cloud_closed,
       TimerState::Closed,
       "s-local",
       {"Cloud confirms Leave is closed; local countdown was cancelled automatically."},
       {}},
      {"closed, local armed",
       armed,
       cloud_closed,
       TimerState::Closed,
       "s-local",
       {"Local Orvo shutdown cancellation: 0",
        "Cloud confirms Leave is closed; local countdown was cancelled automatically."},
       {"/a"}},
      {"closed, local pending", pending, cloud_closed, TimerState::PendingCloud, "", {}, {}},
      {"closed, local back pending", back, cloud_closed, TimerState::BackPending, "", {}, {}},
      {"active, same session padded by the cloud, armed, no watchdog",
       armed,
       Json{{"ok", true}, {"active", true}, {"sessionId", " s-local\t"}, {"localWatchdog", false}},
       TimerState::Active,
       "s-local",
       {},
       {}},
      {"active, pending of this leave padded by the cloud",
       pending,
       Json{{"ok", true}, {"active", true}, {"sessionId", " s-cloud-123 "}, {"leaveActionId", " leave-local "}},
       TimerState::Active,
       "s-cloud-123",
       {"Protected Leave s-cloud- confirmed from cloud state."},
       {}},
      {"active, cancelled before the cloud confirmed",
       [](ControllerRig& rig) {
         rig.journal().begin_leave_timer("leave-local", "r", "", 600, "en");
         rig.journal().mark_leave_failed("leave-local");
         ASSERT_EQ(rig.timer().state, TimerState::Cancelled);
       },
       cloud_active(true, "leave-local"),
       TimerState::Active,
       "s-cloud-123",
       {recovered},
       {}},
      {"request fails", active, std::nullopt, TimerState::Active, "s-local", {}, {}},
      {"answer without ok", active, Json{{"active", false}}, TimerState::Active, "s-local", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig rig;
    row.arrange(rig);
    if (row.cloud) rig.cloud.reply(kStatePath, *row.cloud);
    rig.clear_observations();
    rig.internals()._recover_from_cloud();
    const TimerRecord t = rig.timer();
    EXPECT_EQ(t.state, row.state_after);
    EXPECT_EQ(t.session_id, row.session_after);
    EXPECT_EQ(rig.logs(), row.logs);
    EXPECT_EQ(rig.shutdown.summary(), row.commands);
    if (row.state_after == TimerState::Active && row.session_after == "s-cloud-123") {
      EXPECT_TRUE(t.cloud_confirmed);
      EXPECT_FALSE(t.final_armed);
    }
    if (row.name.rfind("closed, local a", 0) == 0) {
      EXPECT_EQ(rig.overlay->kinds(), std::vector<std::string>{"hide"});
    }
  }
}

// --- the thread --------------------------------------------------------------------

TEST(SafetyThread, WakeCutsTheWaitShortAndStopEndsTheLoop) {
  ControllerRig rig(false);
  rig.real_thread = true;
  rig.timings.SYNC_IDLE_SECONDS = 100;  // a pass only when woken
  // A running countdown is shown in every pass, so the posts count the passes.
  rig.journal().begin_leave_timer("l-1", "r", utc_iso(rig.clock->now()), 1800, "en");
  rig.c().start();
  ASSERT_TRUE(eventually([&] { return rig.overlay->kinds().size() >= 1; }));
  EXPECT_TRUE(rig.c().thread_running());
  const std::size_t passes = rig.overlay->kinds().size();
  rig.c().wake();
  EXPECT_TRUE(eventually([&] { return rig.overlay->kinds().size() > passes; }));
  rig.c().stop();
  EXPECT_TRUE(eventually([&] { return rig.threads_ended == 1; }));
  EXPECT_FALSE(rig.c().thread_running());

  rig.c().start();  // a fresh thread after the old one ended
  EXPECT_EQ(rig.thread_starts, 2);
  EXPECT_TRUE(rig.c().thread_running());
  rig.c().stop();
  EXPECT_TRUE(eventually([&] { return rig.threads_ended == 2; }));
}

TEST(SafetyThread, ControllerCanGoWhileTheThreadWaitsForTheNetwork) {
  ControllerRig rig;
  rig.real_thread = true;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  rig.cloud.on(kStatePath, [&](const FakeCloud::Call&) -> Json {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Json{{"ok", true}, {"active", false}};
  });
  rig.c().start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // The request stays blocked until it is released below: a reset that waited
  // for the thread would not return before that release. The bound is only a
  // guard that turns such a hang into a failure.
  auto reset = std::async(std::launch::async, [&] { rig.controller.reset(); });
  const bool returned_while_blocked = reset.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned_while_blocked) << "the reset waited for the blocked thread";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  reset.get();
  EXPECT_TRUE(eventually([&] { return rig.threads_ended == 1; }));
}

#ifdef __linux__
TEST(SafetyThread, ProductThreadIsNamedAndEndsAfterStop) {
  ControllerRig rig;
  rig.product_thread = true;
  std::mutex mutex;
  std::string name;
  rig.cloud.on(kStatePath, [&](const FakeCloud::Call&) -> Json {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    std::lock_guard lock(mutex);
    name = buffer;
    return Json{{"ok", true}, {"active", false}};
  });
  rig.c().start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !name.empty();
  }));
  EXPECT_EQ(name, "Orvo-v2-Safety");
  rig.c().stop();
  EXPECT_TRUE(eventually([&] { return !rig.c().thread_running(); }));
}
#endif

}  // namespace
}  // namespace orvo
