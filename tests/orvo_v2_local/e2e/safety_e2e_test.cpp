// The safety core end to end: the controller against the portal simulator
// over loopback, with the real JSON client, a journal file, the real shutdown
// runner and orvo-shutdown in simulation mode as the Windows timer. Time is
// the manual clock's; every pass runs when the test says so.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvo_v2_local/iso_time.h"
#include "support/e2e_rig.h"

namespace orvo::test {
namespace {

using sim::Fault;

constexpr const char* kArmComment = "Orvo Attendance: Leave countdown ending now.";

E2eRig::Options real_shutdown(Timings timings = E2eRig::short_timings()) {
  E2eRig::Options o;
  o.shutdown = E2eRig::Shutdown::Real;
  o.orvo_shutdown_program = ORVO_SHUTDOWN_BIN;
  o.timings = timings;
  return o;
}

// The results orvo-shutdown logged, oldest first ("scheduled", "aborted", ...).
std::vector<std::string> shutdown_results(const E2eRig& rig) {
  const Json state = rig.shutdown_state();
  std::vector<std::string> out;
  for (const auto& inv : state["invocations"]) out.push_back(inv.value("result", ""));
  return out;
}

std::size_t count_requests(const E2eRig& rig, const std::string& endpoint) {
  return rig.sim->requests(endpoint).size();
}

std::string id8(const std::string& id) {
  return id.substr(0, 8);
}

// Accepts a cloud Leave, posts and confirms it in one pass; gives its action ID.
std::string confirmed_leave(E2eRig& rig, int seconds, std::string* session = nullptr) {
  const Json payload = rig.portal_leave_payload(seconds, /*open_now=*/false);
  const OutcomeTriple accepted = rig.c().accept_cloud_command("LEAVE", payload);
  EXPECT_TRUE(accepted.ok) << accepted.message;
  rig.pass();
  const TimerRecord t = rig.c().store.timer();
  EXPECT_EQ(t.state, TimerState::Active) << rig.log_text();
  EXPECT_TRUE(t.cloud_confirmed);
  if (session) *session = t.session_id;
  return payload["requestId"].get<std::string>();
}

// Counts down a confirmed Leave to 60 s before its deadline and arms it.
void arm_at_sixty(E2eRig& rig) {
  const TimerRecord t = rig.c().store.timer();
  rig.clock->set(t.deadline_epoch - 60);
  rig.pass();
  ASSERT_TRUE(rig.c().store.timer().final_armed) << rig.log_text();
  ASSERT_TRUE(rig.windows_armed());
}

// ---------------------------------------------------------------- the whole Leave

TEST(SafetyEndToEnd, CloudLeaveIsPostedConfirmedVerifiedArmedReverifiedAndAbortedWhenThePortalEndsIt) {
  E2eRig rig(real_shutdown());
  auto& c = rig.c();

  // The V2_LEAVE command as the cloud sends it; the session opens in the
  // cloud when the device posts the Leave.
  const Json payload = rig.portal_leave_payload(120, /*open_now=*/false);
  const std::string leave_id = payload["requestId"];
  const OutcomeTriple accepted = c.accept_cloud_command("LEAVE", payload);
  EXPECT_TRUE(accepted.ok);
  EXPECT_EQ(accepted.code, "V2_LEAVE_ACCEPTED");
  EXPECT_EQ(accepted.message, "Leave started. Web popup shutdown countdown is active.");
  EXPECT_EQ(c.store.timer().state, TimerState::PendingCloud);
  ASSERT_NE(rig.overlay->last("show"), nullptr);
  EXPECT_EQ(rig.overlay->last("show")->phase, "normal");
  EXPECT_EQ(count_requests(rig, "attendance_action"), 0u) << "acceptance only writes the journal";

  // Posted and confirmed in the first pass.
  rig.pass();
  const auto posts = rig.sim->requests("attendance_action");
  ASSERT_EQ(posts.size(), 1u) << rig.log_text();
  const Json body = posts[0].json();
  EXPECT_EQ(body["actionId"], leave_id);
  EXPECT_EQ(body["requestId"], leave_id);
  EXPECT_EQ(body["action"], "LEAVE");
  EXPECT_EQ(body["shutdownSeconds"], 120);
  EXPECT_EQ(body["deviceId"], rig.device.device_id);
  EXPECT_EQ(body["appVersion"], "2.1.5");
  EXPECT_EQ(posts[0].header("Authorization"), rig.device.authorization);
  EXPECT_EQ(posts[0].header("x-device-version"), "2.1.5");
  EXPECT_EQ(posts[0].status, 200);

  const auto session = rig.sim->active_session(rig.device.device_id);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->leave_action_id, leave_id);
  const TimerRecord confirmed = c.store.timer();
  EXPECT_EQ(confirmed.state, TimerState::Active);
  EXPECT_TRUE(confirmed.cloud_confirmed);
  EXPECT_EQ(confirmed.session_id, session->session_id);
  EXPECT_NEAR(confirmed.deadline_epoch, session->shutdown_due_at, 1e-3);
  EXPECT_EQ(c.store.get_action(leave_id)->status, ActionStatus::Completed);
  EXPECT_TRUE(rig.logged("v2 Leave " + id8(leave_id) + " synchronized to D1."));

  // Counted down without a verification while more than 60 s remain.
  const double deadline = confirmed.deadline_epoch;
  for (double left : {110.0, 90.0, 75.0, 61.0, 60.01}) {
    rig.clock->set(deadline - left);
    rig.pass();
    ASSERT_NE(rig.overlay->last("show"), nullptr);
    EXPECT_EQ(rig.overlay->last("show")->remaining, static_cast<long long>(std::floor(left + 0.999)));
  }
  EXPECT_EQ(count_requests(rig, "attendance_verify"), 0u);
  EXPECT_FALSE(rig.windows_armed());

  // 60 s left: one verification of exactly this session, then the arming to
  // the Leave's own deadline.
  const double armed_at = deadline - 60;
  rig.clock->set(armed_at);
  rig.pass();
  const auto verifies = rig.sim->requests("attendance_verify");
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].query, "sessionId=" + session->session_id);
  EXPECT_EQ(verifies[0].method, "GET");
  EXPECT_TRUE(verifies[0].body.empty());

  const Json windows = rig.shutdown_state();
  ASSERT_TRUE(windows["scheduled"].get<bool>()) << windows.dump(2);
  EXPECT_EQ(windows["seconds"], 60);
  EXPECT_EQ(windows["comment"], kArmComment);
  EXPECT_EQ(windows["invocations"].back()["args"], Json::array({"/s", "/t", "60", "/c", kArmComment}));
  const TimerRecord armed = c.store.timer();
  EXPECT_TRUE(armed.final_armed);
  EXPECT_DOUBLE_EQ(armed.final_deadline_epoch, deadline);
  {
    std::lock_guard lock(rig.config->mutex);
    EXPECT_EQ(rig.config->shutdown_session_id, session->session_id);
    EXPECT_DOUBLE_EQ(rig.config->shutdown_deadline_epoch, deadline);
  }
  EXPECT_EQ(rig.states().back(), std::make_pair(true, 60LL));
  EXPECT_TRUE(rig.logged("Exact active Leave " + id8(session->session_id) +
                         " verified; Windows shutdown armed for 60s to the original Orvo deadline."));

  // Re-verified every 2 s while armed (passes every 0.25 s), never re-armed.
  for (int k = 1; k <= 40; ++k) {
    rig.clock->set(armed_at + k * 0.25);
    rig.pass();
    ASSERT_EQ(rig.overlay->last("show")->phase, "final");
    ASSERT_EQ(rig.overlay->last("show")->remaining, 60 - k / 4);
  }
  EXPECT_EQ(count_requests(rig, "attendance_verify"), 1u + 5u);
  EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled"}));
  EXPECT_TRUE(c.store.timer().final_armed);

  // The portal ends the session: the next re-verification is negative, the
  // Leave closes and the shutdown is aborted.
  rig.sim->close_session(rig.device.device_id);
  for (int k = 41; k <= 48; ++k) {
    rig.clock->set(armed_at + k * 0.25);
    rig.pass();
  }
  EXPECT_EQ(count_requests(rig, "attendance_verify"), 1u + 6u);
  EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled", "aborted"}));
  EXPECT_FALSE(rig.shutdown_state()["scheduled"].get<bool>());
  const TimerRecord closed = c.store.timer();
  EXPECT_EQ(closed.state, TimerState::Closed);
  EXPECT_FALSE(closed.final_armed);
  {
    std::lock_guard lock(rig.config->mutex);
    EXPECT_EQ(rig.config->shutdown_session_id, "");
    EXPECT_EQ(rig.config->shutdown_deadline_epoch, 0);
  }
  EXPECT_EQ(rig.states().back(), std::make_pair(false, 0LL));
  EXPECT_EQ(rig.overlay->kinds().back(), "hide");
  EXPECT_TRUE(rig.logged("Local Orvo shutdown cancellation: 0"));
  EXPECT_FALSE(rig.logged("Cloud confirms Leave is closed")) << "the re-verification, not the recovery, ended it";

  // Nothing is armed again afterwards.
  for (int k = 1; k <= 8; ++k) rig.pass_after(1);
  EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled", "aborted"}));
}

// A Windows shutdown already pending when the Leave arms (Windows answers
// 1190) is aborted and replaced by the Leave's own, through the real command.
TEST(SafetyEndToEnd, ArmingReplacesAShutdownWindowsAlreadyHolds) {
  E2eRig rig(real_shutdown());
  std::string session;
  confirmed_leave(rig, 90, &session);
  const ShutdownRunResult other = shutdown_runner()(
      {"shutdown", "/s", "/t", "1800", "/c", "Orvo Leave Attendance: automatic shutdown after Leave."});
  ASSERT_EQ(other.exit_code, 0) << other.message();

  arm_at_sixty(rig);
  EXPECT_EQ(shutdown_results(rig),
            (std::vector<std::string>{"scheduled", "already_scheduled", "aborted", "scheduled"}));
  const Json windows = rig.shutdown_state();
  EXPECT_EQ(windows["seconds"], 60);
  EXPECT_EQ(windows["comment"], kArmComment);
  EXPECT_EQ(rig.shutdown_summary(), (std::vector<std::string>{"/s 60 -> 1190", "/a", "/s 60"}));
}

// ---------------------------------------------------------------- Back and cancellation in every phase

TEST(SafetyEndToEnd, BackOrCancellationInEachPhaseAbortsAtOnce) {
  enum class Phase { PendingCloud, Counting, VerifyPostponed, FinalArmed, ReverifyLost };
  enum class Source { PortalBack, EmergencyBack, CloudCancel };
  struct Row {
    std::string name;
    Phase phase;
    Source source;
  };
  std::vector<Row> rows;
  const std::pair<const char*, Phase> phases[] = {{"pending cloud", Phase::PendingCloud},
                                                  {"counting", Phase::Counting},
                                                  {"verification postponed", Phase::VerifyPostponed},
                                                  {"final armed", Phase::FinalArmed},
                                                  {"re-verification lost", Phase::ReverifyLost}};
  const std::pair<const char*, Source> sources[] = {{"portal Back", Source::PortalBack},
                                                    {"Emergency Back", Source::EmergencyBack},
                                                    {"cloud cancel", Source::CloudCancel}};
  for (const auto& [pname, phase] : phases)
    for (const auto& [sname, source] : sources) rows.push_back({std::string(pname) + ", " + sname, phase, source});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    E2eRig rig(real_shutdown());
    auto& c = rig.c();
    std::string leave_id;
    if (row.phase == Phase::PendingCloud) {
      const Json payload = rig.portal_leave_payload(300, /*open_now=*/false);
      leave_id = payload["requestId"];
      ASSERT_TRUE(c.accept_cloud_command("LEAVE", payload).ok);
    } else {
      leave_id = confirmed_leave(rig, 300);
    }
    const double deadline = c.store.timer().deadline_epoch;
    if (row.phase == Phase::Counting) rig.pass_after(30);
    if (row.phase == Phase::VerifyPostponed) {
      Fault lost = Fault::http_status(503);
      lost.count = -1;
      rig.sim->add_fault("attendance_verify", lost);
      rig.clock->set(deadline - 30);
      rig.pass();
      ASSERT_TRUE(rig.logged("Safe shutdown verification postponed; computer stays on: ")) << rig.log_text();
      rig.sim->clear_faults();
    }
    if (row.phase == Phase::FinalArmed || row.phase == Phase::ReverifyLost) arm_at_sixty(rig);
    if (row.phase == Phase::ReverifyLost) {
      rig.sim->add_fault("attendance_verify", Fault::drop());
      rig.pass_after(2);
      ASSERT_TRUE(rig.logged("Final shutdown verification lost; cancelling Windows timer: ")) << rig.log_text();
      ASSERT_EQ(c.store.timer().state, TimerState::Active);
      ASSERT_FALSE(rig.windows_armed());
      // The next confirming verification arms it again.
      rig.pass_after(1);
      ASSERT_TRUE(rig.windows_armed()) << rig.log_text();
    }
    const bool was_armed = rig.windows_armed();
    ASSERT_EQ(was_armed, row.phase == Phase::FinalArmed || row.phase == Phase::ReverifyLost);
    const std::size_t runs_before = shutdown_results(rig).size();
    rig.overlay->clear();

    // No pass runs between the acceptance and the checks: the Back takes
    // effect on this computer before the cloud hears of it.
    TimerState expected_state = TimerState::BackPending;
    if (row.source == Source::PortalBack) {
      const OutcomeTriple r = c.accept_cloud_command("BACK", rig.portal_back_payload());
      EXPECT_TRUE(r.ok) << r.message;
      EXPECT_EQ(r.code, "V2_BACK_ACCEPTED");
    } else if (row.source == Source::EmergencyBack) {
      EXPECT_TRUE(c.emergency_back(true, true));
      EXPECT_EQ(rig.overlay->kinds().front(), "confirm");
    } else {
      const std::string current = c.store.timer().session_id;
      rig.sim->portal_cancel(rig.device.device_id);
      const OutcomeTriple r = c.cancel_from_cloud(current);
      EXPECT_EQ(r.code, "V2_SAFETY_CANCELLED");
      expected_state = TimerState::Closed;
    }
    EXPECT_FALSE(rig.windows_armed());
    const auto results = shutdown_results(rig);
    if (was_armed) {
      ASSERT_EQ(results.size(), runs_before + 1);
      EXPECT_EQ(results.back(), "aborted");
    } else {
      EXPECT_EQ(results.size(), runs_before) << "nothing armed, no shutdown command";
    }
    const TimerRecord after = c.store.timer();
    EXPECT_EQ(after.state, expected_state);
    EXPECT_FALSE(after.final_armed);
    {
      std::lock_guard lock(rig.config->mutex);
      EXPECT_EQ(rig.config->shutdown_session_id, "");
    }
    EXPECT_EQ(rig.states().back(), std::make_pair(false, 0LL));
    const auto kinds = rig.overlay->kinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "hide"), kinds.end());

    // Then synchronised: the Leave first when it was still pending, then the
    // Back; the cloud's session ends and the record closes.
    for (int i = 0; i < 12 && (c.store.timer().state != TimerState::Closed || c.store.next_pending_action()); ++i)
      rig.pass_after(1);
    EXPECT_EQ(c.store.timer().state, TimerState::Closed) << rig.log_text();
    // A cancellation that came before the Leave reached the cloud leaves the
    // queued Leave to synchronise: the cloud then holds it, the record stays
    // closed.
    const bool cloud_learns_later = row.phase == Phase::PendingCloud && row.source == Source::CloudCancel;
    EXPECT_EQ(rig.sim->active_session(rig.device.device_id).has_value(), cloud_learns_later);
    EXPECT_EQ(c.store.get_action(leave_id)->status, ActionStatus::Completed);
    EXPECT_FALSE(rig.windows_armed());
    EXPECT_FALSE(c.has_active_safety_state());
  }
}

// ---------------------------------------------------------------- refusal for good

TEST(SafetyEndToEnd, LeaveTheCloudRefusesForGoodEndsCancelledWithTheOverlayHidden) {
  E2eRig rig(real_shutdown());
  auto& c = rig.c();
  rig.pass();  // the first recovery: nothing active in the cloud yet
  // A Leave recorded elsewhere meanwhile: the cloud refuses a second one.
  rig.sim->start_session(rig.device.device_id, sim::SessionInfo{});

  const Json payload = rig.leave_payload_now(300, "leave-refused-1");
  ASSERT_TRUE(c.accept_cloud_command("LEAVE", payload).ok);
  rig.pass_after(1);

  const auto posts = rig.sim->requests("attendance_action");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].status, 409);
  const auto action = c.store.get_action("leave-refused-1");
  EXPECT_EQ(action->status, ActionStatus::Failed);
  ASSERT_TRUE(action->last_error.has_value());
  const TimerRecord t = c.store.timer();
  EXPECT_EQ(t.state, TimerState::Cancelled);
  EXPECT_FALSE(c.has_active_safety_state());
  EXPECT_EQ(rig.overlay->kinds().back(), "hide");
  EXPECT_TRUE(rig.logged("v2 LEAVE leave-re rejected: " + *action->last_error)) << rig.log_text();
  EXPECT_FALSE(rig.windows_armed());

  // Never posted again, and a repeated command is answered from the journal.
  rig.pass_after(5);
  EXPECT_EQ(count_requests(rig, "attendance_action"), 1u);
  const OutcomeTriple again = c.accept_cloud_command("LEAVE", payload);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, "V2_LEAVE_REJECTED");
  EXPECT_EQ(again.message, *action->last_error);
}

// ---------------------------------------------------------------- transient failures

TEST(SafetyEndToEnd, TransientFailuresAreRetriedWithBackOffAndTheActionIsNeverLost) {
  struct Row {
    std::string name;
    std::string action;  // "LEAVE" or "BACK"
    Fault fault;
    bool restart_between = false;  // the application restarts while the action waits
  };
  Fault timeout = Fault::drop();
  timeout.delay = std::chrono::milliseconds(1500);  // far past the 0.3 s time-out
  Fault lost_after_done = Fault::drop();
  lost_after_done.process = true;  // the cloud did it; only the answer is lost
  Fault conflict = Fault::http_status(409, Json{{"ok", false}, {"code", "SOMETHING_ELSE"}, {"message", "Busy."}});
  Fault not_ok = Fault::json_answer(Json{{"ok", false}, {"code", "ACTIVE_LEAVE_EXISTS"}, {"message", "Not now."}});
  Fault pending = Fault::json_answer(Json{{"ok", true}, {"status", "pending"}, {"message", "Queued in the cloud."}});
  const std::vector<Row> rows = {
      {"HTTP 500", "LEAVE", Fault::http_status(500)},
      {"HTTP 503 with an HTML page", "LEAVE", Fault::raw(503, "<html>Service Unavailable</html>")},
      {"time-out", "LEAVE", timeout},
      {"dropped connection", "LEAVE", Fault::drop()},
      {"truncated answer", "LEAVE", Fault::truncated()},
      {"malformed body", "LEAVE", Fault::malformed()},
      {"answer lost after the cloud acted", "LEAVE", lost_after_done},
      {"HTTP 409 without a listed code", "LEAVE", conflict},
      {"ok false naming a listed code", "LEAVE", not_ok},
      {"PENDING answer", "LEAVE", pending},
      {"HTTP 500, restart while waiting", "LEAVE", Fault::http_status(500), true},
      {"Back: HTTP 500", "BACK", Fault::http_status(500)},
      {"Back: dropped connection", "BACK", Fault::drop()},
      {"Back: time-out, restart while waiting", "BACK", timeout, true},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    Timings timings = E2eRig::short_timings();
    // Only where the simulator stays silent: elsewhere a busy machine must
    // not turn a slow answer into one more failure.
    if (row.fault.delay.count() > 0) timings.attendance_action_timeout_seconds = 0.3;
    E2eRig rig(real_shutdown(timings));
    std::string action_id;
    if (row.action == "LEAVE") {
      action_id = "leave-retry-1";
      ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", rig.leave_payload_now(600, action_id)).ok);
    } else {
      confirmed_leave(rig, 600);
      const Json back = rig.portal_back_payload();
      action_id = back["requestId"];
      ASSERT_TRUE(rig.c().accept_cloud_command("BACK", back).ok);
    }
    const std::size_t posts_before = count_requests(rig, "attendance_action");
    const bool is_pending =
        row.fault.kind == sim::FaultKind::Json && row.fault.status == 200 && row.fault.json.value("ok", false);
    row.fault.count = 2;
    rig.sim->add_fault("attendance_action", row.fault);

    // Two failed posts, each rescheduled after its back-off (jitter 0.5 of 2 s):
    // 0.8 + 1 x 1.35 + 1 = 3.15 s, then 0.8 + 2 x 1.35 + 1 = 4.5 s. A PENDING
    // answer waits 1 s each time instead.
    const double delays[] = {is_pending ? 1.0 : 3.15, is_pending ? 1.0 : 4.5};
    double now = rig.clock->now();
    rig.pass();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      ASSERT_EQ(count_requests(rig, "attendance_action"), posts_before + attempt);
      const auto waiting = rig.c().store.get_action(action_id);
      ASSERT_TRUE(waiting.has_value()) << "the action is never dropped";
      EXPECT_EQ(waiting->status, ActionStatus::Retry) << rig.log_text();
      EXPECT_EQ(waiting->attempt_count, attempt);
      EXPECT_NEAR(waiting->next_attempt_epoch, now + delays[attempt - 1], 1e-6);
      ASSERT_TRUE(waiting->last_error.has_value());
      if (!is_pending) {
        EXPECT_TRUE(rig.logged("v2 " + row.action + " " + id8(action_id) +
                               " will retry automatically: " + *waiting->last_error));
      }
      if (row.restart_between && attempt == 1) rig.rebuild();
      // Not before its time ...
      rig.clock->set(waiting->next_attempt_epoch - 0.05);
      rig.pass();
      EXPECT_EQ(count_requests(rig, "attendance_action"), posts_before + attempt);
      // ... and then with the same identifiers.
      now = waiting->next_attempt_epoch;
      rig.clock->set(now);
      rig.pass();
    }
    const auto posts = rig.sim->requests("attendance_action");
    ASSERT_EQ(posts.size(), posts_before + 3) << rig.log_text();
    for (std::size_t i = posts_before; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i].json()["actionId"], action_id);
      EXPECT_EQ(posts[i].json()["requestId"], action_id);
    }
    EXPECT_EQ(posts.back().status, 200);
    EXPECT_EQ(rig.c().store.get_action(action_id)->status, ActionStatus::Completed) << rig.log_text();
    if (row.action == "LEAVE") {
      EXPECT_EQ(rig.c().store.timer().state, TimerState::Active);
      int sessions = 0;
      for (const auto& s : rig.sim->sessions()) sessions += s.leave_action_id == action_id;
      EXPECT_EQ(sessions, 1) << "one Leave in the cloud however often it was posted";
    } else {
      EXPECT_EQ(rig.c().store.timer().state, TimerState::Closed);
    }
  }
}

// ---------------------------------------------------------------- recovery

TEST(SafetyEndToEnd, LeaveKnownOnlyToTheCloudIsRecoveredArmedAndEndedByABack) {
  struct Row {
    std::string name;
    bool local_watchdog;
  };
  const std::vector<Row> rows = {{"protected Leave", true}, {"legacy Leave without the local watchdog", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    E2eRig rig(real_shutdown());
    auto& c = rig.c();
    sim::SessionInfo cloud;
    cloud.reason_id = "LUNCH";
    cloud.language = "th";
    cloud.shutdown_seconds = 300;
    cloud.leave_started_at = rig.clock->now() - 100;
    cloud.shutdown_due_at = rig.clock->now() + 200;
    cloud.local_watchdog = row.local_watchdog;
    const sim::SessionInfo opened = rig.sim->start_session(rig.device.device_id, cloud);

    rig.pass();
    const TimerRecord t = c.store.timer();
    EXPECT_EQ(t.state, TimerState::Active) << rig.log_text();
    EXPECT_TRUE(t.cloud_confirmed);
    EXPECT_EQ(t.session_id, opened.session_id);
    EXPECT_EQ(t.leave_action_id, opened.leave_action_id);
    EXPECT_EQ(t.language, "th");
    EXPECT_NEAR(t.deadline_epoch, opened.shutdown_due_at, 1e-3);
    EXPECT_TRUE(rig.logged("Recovered active Leave " + id8(opened.session_id) + " from cloud state."));
    EXPECT_EQ(rig.logged("Upgraded an active legacy Leave to the protected v2 desktop countdown."),
              !row.local_watchdog);
    ASSERT_NE(rig.overlay->last("show"), nullptr);
    EXPECT_EQ(rig.overlay->last("show")->remaining, 200);

    arm_at_sixty(rig);
    EXPECT_EQ(rig.shutdown_state()["seconds"], 60);

    const Json back = rig.portal_back_payload();
    ASSERT_TRUE(c.accept_cloud_command("BACK", back).ok);
    EXPECT_FALSE(rig.windows_armed());
    rig.pass_after(1);
    const auto posts = rig.sim->requests("attendance_action");
    ASSERT_EQ(posts.size(), 1u) << "only the Back is posted: the Leave was the cloud's";
    EXPECT_EQ(posts[0].json()["sessionId"], opened.session_id);
    EXPECT_EQ(posts[0].json()["leaveActionId"], opened.leave_action_id);
    EXPECT_EQ(c.store.timer().state, TimerState::Closed);
  }
}

// The cloud changes its mind while the Leave's shutdown is armed, and the
// periodic recovery is the first to hear of it: a replaced Leave's shutdown
// must not stay behind in Windows under the new countdown, a closed one is
// aborted.
TEST(SafetyEndToEnd, RecoveryThatFindsTheArmedLeaveReplacedOrClosedAbortsItsShutdown) {
  struct Row {
    std::string name;
    bool replaced;  // else closed
  };
  const std::vector<Row> rows = {{"replaced by another Leave", true}, {"closed in the cloud", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    E2eRig rig(real_shutdown());
    auto& c = rig.c();
    std::string first;
    confirmed_leave(rig, 90, &first);
    arm_at_sixty(rig);

    sim::SessionInfo next;
    if (row.replaced) {
      next.shutdown_seconds = 300;
      next.leave_started_at = rig.clock->now();
      next.shutdown_due_at = rig.clock->now() + 300;
      next = rig.sim->start_session(rig.device.device_id, next);
    } else {
      rig.sim->close_session(rig.device.device_id);
    }
    // The pass in which the recovery is due again, before any re-verification.
    rig.clock->set(rig.internals().last_recovery_attempt() + 10.01);
    rig.pass();
    EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled", "aborted"})) << rig.log_text();
    EXPECT_FALSE(rig.windows_armed());
    const TimerRecord t = c.store.timer();
    EXPECT_FALSE(t.final_armed);
    {
      std::lock_guard lock(rig.config->mutex);
      EXPECT_EQ(rig.config->shutdown_session_id, "");
    }
    if (row.replaced) {
      EXPECT_TRUE(rig.logged("Recovered active Leave " + id8(next.session_id) + " from cloud state."));
      EXPECT_EQ(t.state, TimerState::Active);
      EXPECT_EQ(t.session_id, next.session_id);
      // The new Leave counts down to its own deadline and is armed there.
      arm_at_sixty(rig);
      EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled", "aborted", "scheduled"}));
    } else {
      EXPECT_EQ(t.state, TimerState::Closed);
      EXPECT_EQ(rig.overlay->kinds().back(), "hide");
      EXPECT_TRUE(rig.logged("Cloud confirms Leave is closed; local countdown was cancelled automatically."));
    }
  }
}

// A Back that reaches the cloud only after the next Leave has started (its
// first post failed, the employee left again meanwhile) settles the earlier
// Leave. Whatever it does to the newer Leave's record, the newer Leave's
// armed shutdown must not stay behind in Windows under a closed record, where
// no verification, no cloud cancellation and no recovery looks at it again.
TEST(SafetyEndToEnd, LateBackOfAnEarlierLeaveLeavesNoShutdownArmedUnderAClosedRecord) {
  E2eRig rig(real_shutdown());
  auto& c = rig.c();
  std::string first;
  confirmed_leave(rig, 600, &first);

  // Back in the portal: the cloud closes the first session at once; the
  // device's own post of that Back fails once and waits for its retry.
  rig.sim->add_fault("attendance_action", Fault::http_status(500));
  ASSERT_TRUE(c.accept_cloud_command("BACK", rig.portal_back_payload()).ok);
  rig.pass();
  ASSERT_EQ(c.store.timer().state, TimerState::BackPending);

  // A new Leave before that retry: posted, confirmed, verified and armed.
  ASSERT_TRUE(c.accept_cloud_command("LEAVE", rig.leave_payload_now(60, "leave-second")).ok);
  rig.pass_after(0.1);
  const TimerRecord second = c.store.timer();
  ASSERT_EQ(second.state, TimerState::Active) << rig.log_text();
  ASSERT_NE(second.session_id, first);
  ASSERT_TRUE(second.final_armed) << rig.log_text();
  ASSERT_TRUE(rig.windows_armed());

  // The earlier Back's retry comes due and the cloud accepts it.
  for (int i = 0; i < 8; ++i) rig.pass_after(0.5);
  ASSERT_TRUE(rig.logged("v2 Back ")) << rig.log_text();
  const TimerRecord after = c.store.timer();
  std::string owner;
  {
    std::lock_guard lock(rig.config->mutex);
    owner = rig.config->shutdown_session_id;
  }
  SCOPED_TRACE(std::string("record ") + to_text(after.state) + (after.final_armed ? " final-armed" : "") +
               ", configuration owner '" + owner + "', Windows " + (rig.windows_armed() ? "armed" : "not armed"));
  if (after.state != TimerState::Active) {
    EXPECT_FALSE(rig.windows_armed()) << "a shutdown stays armed for a " << after.state << " record\n"
                                      << rig.log_text();
  } else {
    EXPECT_EQ(after.final_armed, rig.windows_armed());
  }

  // The cloud then cancels the second Leave: the computer must stay on.
  const std::string cancel = rig.sim->portal_cancel(rig.device.device_id);
  const OutcomeTriple cancelled = c.cancel_from_cloud(rig.command_payload(cancel).value("sessionId", ""));
  for (int i = 0; i < 4; ++i) rig.pass_after(0.5);
  EXPECT_FALSE(rig.windows_armed()) << cancelled.code << ": " << cancelled.message;
}

// ---------------------------------------------------------------- restart and withdrawn authorization

// The application restarts while Windows holds the Leave's shutdown: the new
// process finds the final flag and the owner in its files, keeps re-verifying
// without arming again, and a Back still aborts the pending shutdown.
TEST(SafetyEndToEnd, ArmedLeaveSurvivesARestartAndABackStillAbortsIt) {
  E2eRig rig(real_shutdown());
  std::string session;
  confirmed_leave(rig, 90, &session);
  arm_at_sixty(rig);

  rig.rebuild(/*reload_config=*/true);
  {
    std::lock_guard lock(rig.config->mutex);
    ASSERT_EQ(rig.config->shutdown_session_id, session) << "the owner was saved with the arming";
  }
  const std::size_t verifies_before = count_requests(rig, "attendance_verify");
  for (int k = 0; k < 8; ++k) rig.pass_after(0.5);
  EXPECT_EQ(count_requests(rig, "attendance_verify"), verifies_before + 2) << "re-verified every 2 s";
  EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled"})) << "never armed twice";
  EXPECT_EQ(rig.overlay->last("show")->phase, "final");

  ASSERT_TRUE(rig.c().accept_cloud_command("BACK", rig.portal_back_payload()).ok);
  EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled", "aborted"}));
  EXPECT_FALSE(rig.windows_armed());
}

// The cloud withdraws the device's authorization while its shutdown is
// armed: the next re-verification fails, the shutdown is aborted, and
// without a confirmation it is never armed again.
TEST(SafetyEndToEnd, WithdrawnAuthorizationAbortsTheArmedShutdownAndKeepsTheComputerOn) {
  E2eRig rig(real_shutdown());
  confirmed_leave(rig, 90);
  arm_at_sixty(rig);

  rig.sim->revoke_device(rig.device.device_id);
  for (int k = 0; k < 16; ++k) rig.pass_after(0.5);
  EXPECT_TRUE(rig.logged("Final shutdown verification lost; cancelling Windows timer: ")) << rig.log_text();
  EXPECT_TRUE(rig.logged("Safe shutdown verification postponed; computer stays on: "));
  EXPECT_EQ(shutdown_results(rig), (std::vector<std::string>{"scheduled", "aborted"}));
  EXPECT_FALSE(rig.windows_armed());
  const TimerRecord t = rig.c().store.timer();
  EXPECT_EQ(t.state, TimerState::Active) << "an uncertain answer is not a negative one";
  EXPECT_FALSE(t.final_armed);
  int refused = 0;
  for (const auto& r : rig.sim->requests("attendance_verify")) refused += r.status == 401 || r.status == 403;
  EXPECT_GE(refused, 2) << "the cloud refused the re-verification and the one after it";
}

}  // namespace
}  // namespace orvo::test
