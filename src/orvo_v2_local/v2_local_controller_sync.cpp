// The safety loop: recovery of a Leave the cloud knows, synchronisation of the
// journaled actions one per pass, the countdown tick and the journal clean-up.
#include "orvo_v2_local/v2_local_controller.h"

#include <algorithm>
#include <stdexcept>

#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/safety_helpers.h"
#include "orvo_v2_local/v2_local_controller_state.h"

namespace orvo {

using safety::id8;
using safety::json_text;
using safety::trim;
using safety::upper;

namespace {

// Refusals the cloud will repeat however often the action is posted again.
bool permanent_status(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 422 || status == 426;
}

bool permanent_code(const std::string& code) {
  static const char* const codes[] = {
      "SHIFT_NOT_ACTIVE",           "ACTIVE_LEAVE_EXISTS",         "DAILY_LIMIT_REACHED",
      "INVALID_LEAVE_REASON",       "ATTENDANCE_ACTION_FAILED",    "ATTENDANCE_REQUEST_REUSED",
      "ATTENDANCE_SESSION_CHANGED", "APPLICATION_UPDATE_REQUIRED", "DEVICE_AUTHORIZATION_INVALID"};
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

// An action whose request can never be built, whatever the cloud says.
class UnsendableAction : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

double V2LocalController::_loop_once() {
  State& s = *state_;
  bool worked = false;
  try {
    const TimerRecord timer = s.store.timer();
    const double interval = is_safety_state(timer.state) ? s.timings.recovery_active_interval_seconds
                                                         : s.timings.recovery_idle_interval_seconds;
    if (paired() && safety::seconds_since(s.last_recovery_attempt, _now()) > interval) {
      // Stamped first: a recovery that fails is not retried before the next
      // interval.
      s.last_recovery_attempt = _now();
      _recover_from_cloud();
    }
    if (const auto action = s.store.next_pending_action(); action && paired()) {
      worked = true;
      _sync_action(*action);
    }
    _tick_timer();
    s.store.cleanup();
  } catch (const std::exception& error) {
    _log(std::string("v2 safety loop: ") + error.what());
  } catch (...) {
    _log("v2 safety loop: unknown error");
  }

  try {
    const TimerRecord timer = s.store.timer();
    if (is_counting_state(timer.state)) {
      const double left = timer.deadline_epoch == 0 ? 0 : std::max(0.0, timer.deadline_epoch - _now());
      if (left <= s.timings.near_deadline_window_seconds) return s.timings.near_deadline_wait_seconds;
      return worked ? s.timings.SYNC_BUSY_SECONDS : s.timings.counting_wait_seconds;
    }
    return worked ? s.timings.SYNC_BUSY_SECONDS : s.timings.SYNC_IDLE_SECONDS;
  } catch (...) {
    // The pass has logged what failed; a journal that cannot even be read
    // is tried again after the idle wait, and the loop goes on.
    return s.timings.SYNC_IDLE_SECONDS;
  }
}

void V2LocalController::_recover_from_cloud() {
  State& s = *state_;
  const TimerRecord timer = s.store.timer();
  const TimerState local = timer.state;

  Json cloud;
  try {
    cloud = _device_request(
        endpoints::ATTENDANCE_STATE.path, "GET", std::nullopt,
        s.timings.attendance_state_timeout_seconds.value_or(endpoints::ATTENDANCE_STATE.timeout_seconds));
    safety::require_ok(cloud);
  } catch (...) {
    return;  // silent: the next attempt comes after the recovery interval
  }

  // The decision below rests on the record read before the request. A Leave
  // or Back accepted meanwhile changed it: acting on the old read could
  // replace a waiting Back with the cloud's Leave. The record is read again
  // under the action lock, which every acceptance holds, and the decision
  // waits for the next attempt if it moved.
  std::lock_guard lock(s.action_lock);
  const TimerRecord now_timer = s.store.timer();
  if (now_timer.updated_epoch != timer.updated_epoch || now_timer.state != timer.state ||
      now_timer.generation != timer.generation) {
    return;
  }

  // The journal keeps the cloud's IDs trimmed (and an older file may not):
  // both sides are compared trimmed, or the device's own Leave would read as
  // another session.
  const std::string session = trim(json_text(cloud, "sessionId"));
  if (!safety::json_true(cloud, "active")) {
    if (local == TimerState::Active) {
      s.store.set_timer_closed();
      _cancel_local_shutdown(timer);
      _post_hide();
      _log("Cloud confirms Leave is closed; local countdown was cancelled automatically.");
    }
    // A PENDING_CLOUD Leave the cloud does not know yet is left to its own
    // synchronisation, a BACK_PENDING one to its Back.
    return;
  }

  switch (local) {
    case TimerState::BackPending:
      return;
    case TimerState::PendingCloud:
      if (!trim(timer.leave_action_id).empty() &&
          trim(timer.leave_action_id) == trim(json_text(cloud, "leaveActionId"))) {
        s.store.confirm_leave_timer(timer.leave_action_id, cloud);
        _log("Protected Leave " + id8(session) + " confirmed from cloud state.");
        return;
      }
      break;
    case TimerState::Active:
      if (trim(timer.session_id) == session) return;
      break;
    case TimerState::Idle:
    case TimerState::Cancelled:
    case TimerState::Closed:
      break;
  }

  if (!safety::json_true(cloud, "localWatchdog")) {
    _cancel_local_shutdown(timer);
    s.store.restore_cloud_timer(cloud);
    _log("Upgraded an active legacy Leave to the protected v2 desktop countdown.");
  } else {
    // The take-over clears the final flag of the record it replaces; a
    // shutdown armed for that Leave must not stay behind in Windows unseen by
    // every later Back and verification.
    if (timer.final_armed) _cancel_local_shutdown(timer);
    s.store.restore_cloud_timer(cloud);
  }
  _log("Recovered active Leave " + id8(session) + " from cloud state.");
}

void V2LocalController::_sync_action(const ActionRecord& action) {
  State& s = *state_;
  const std::string& action_id = action.action_id;
  const std::string type = upper(action.action_type);

  // What cannot be settled by the cloud is settled here, on this action alone,
  // so that the next pass goes on with the rest of the queue.
  const auto give_up = [&](const std::string& message, const std::string& log_line) {
    s.store.fail_action(action_id, message);
    if (type == "LEAVE") {
      s.store.mark_leave_failed(action_id);
      _post_hide();
    }
    _log(log_line);
  };
  const auto retry_later = [&](const std::string& message) {
    const double attempts = double(action.attempt_count + 1);
    const double delay =
        std::min(s.timings.retry_backoff_cap_seconds,
                 s.timings.retry_backoff_base_seconds + attempts * s.timings.retry_backoff_step_seconds +
                     std::clamp(s.random_unit(), 0.0, 1.0) * s.timings.retry_backoff_jitter_seconds);
    s.store.retry_action(action_id, message, delay);
    _log("v2 " + type + " " + id8(action_id) + " will retry automatically: " + message);
  };

  // A failure while the request is built (a journal read, a stored value)
  // used to escape before any bookkeeping, leaving this action the oldest due
  // one on every pass and everything behind it unsent.
  Json body;
  try {
    if (!_build_action_body(action, body)) return;
  } catch (const UnsendableAction& error) {
    give_up(error.what(), "v2 " + type + " " + id8(action_id) + " cannot be posted: " + error.what());
    return;
  } catch (const std::exception& error) {
    retry_later(error.what());
    return;
  } catch (...) {
    retry_later("unknown error");
    return;
  }

  int status = 0;
  std::string code;
  std::string message;
  try {
    const Json answer = _device_request(
        endpoints::ATTENDANCE_ACTION.path, "POST", body,
        s.timings.attendance_action_timeout_seconds.value_or(endpoints::ATTENDANCE_ACTION.timeout_seconds));
    safety::require_ok(answer);
    if (upper(json_text(answer, "status")) == "PENDING") {
      std::string reason_text = json_text(answer, "message");
      if (reason_text.empty()) reason_text = "Cloud action is still processing.";
      s.store.retry_action(action_id, reason_text, s.timings.cloud_pending_retry_seconds);
      return;
    }
    s.store.complete_action(action_id, answer);
    if (type == "LEAVE") {
      const auto confirmed = s.store.confirm_leave_timer(action_id, answer);
      // A Back that came before the confirmation is posted in the next pass,
      // without waiting out the interval.
      if (confirmed && confirmed->state == TimerState::BackPending) wake();
      _log("v2 Leave " + id8(action_id) + " synchronized to D1.");
    } else {
      // finish_back also closes a record whose Back is still empty: that of a
      // Leave begun after this Back, which may have its shutdown armed by
      // now. A closed record is never verified again, so an armed shutdown
      // would stay behind in Windows unseen; it is taken back here.
      std::lock_guard lock(s.action_lock);
      const TimerRecord before = s.store.timer();
      s.store.finish_back(action_id);
      if (before.final_armed && s.store.timer().state == TimerState::Closed) {
        _cancel_local_shutdown(before);
        _post_hide();
      }
      _log("v2 Back " + id8(action_id) + " synchronized to D1.");
    }
    return;
  } catch (const HttpResponseError& error) {
    status = error.status;
    code = upper(json_text(error.data, "code"));
    message = error.what();
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown error";
  }

  if (permanent_status(status) || permanent_code(code)) {
    give_up(message, "v2 " + type + " " + id8(action_id) + " rejected: " + message);
    return;
  }
  retry_later(message);
}

bool V2LocalController::_build_action_body(const ActionRecord& action, Json& body) {
  State& s = *state_;
  const std::string& action_id = action.action_id;
  const std::string type = upper(action.action_type);
  const bool is_back = type == "BACK";
  const Json payload = safety::parse_object(action.payload_json);
  const TimerRecord timer = s.store.timer();

  std::string session = trim(!action.session_id.empty() ? action.session_id : json_text(payload, "sessionId"));
  std::string leave_action_id;
  for (const std::string& candidate :
       {action.leave_action_id, json_text(payload, "leaveActionId"), timer.leave_action_id}) {
    leave_action_id = trim(candidate);
    if (!leave_action_id.empty()) break;
  }

  if (is_back && !leave_action_id.empty()) {
    if (const auto leave = s.store.get_action(leave_action_id)) {
      if (!is_settled(leave->status)) {
        // The cloud must see the Leave before the Back that ends it.
        s.store.retry_action(action_id, "Waiting for the related Leave to synchronize before Back.",
                             s.timings.back_waits_for_leave_seconds);
        return false;
      }
      if (leave->status == ActionStatus::Completed && session.empty()) {
        std::string found = trim(json_text(safety::parse_object(leave->result_json), "sessionId"));
        if (found.empty()) found = trim(timer.session_id);
        if (!found.empty()) {
          session = found;
          s.store.update_action_session(action_id, session);
        }
      }
    }
  }
  if (is_back && session.empty() && !trim(timer.session_id).empty()) {
    session = trim(timer.session_id);
    s.store.update_action_session(action_id, session);
  }

  std::int64_t configured_seconds = 0;
  {
    std::lock_guard lock(s.config->mutex);
    configured_seconds = s.config->shutdown_seconds;
  }
  const double now = _now();
  std::string reason = action.reason_id;
  if (reason.empty()) reason = json_text(payload, "reasonId");
  const std::string captured_at = action.captured_at.empty() ? utc_iso(now) : action.captured_at;

  double deadline = timer.deadline_epoch != 0 ? timer.deadline_epoch : now;
  if (!safety::iso_writable(deadline)) {
    if (type == "LEAVE" && trim(timer.leave_action_id) == action_id) {
      throw UnsendableAction(
          "The countdown of this Leave ends at a time that cannot be written as ISO 8601 text; it can never be "
          "posted.");
    }
    // A Back carries the countdown only as a copy; a broken Leave's deadline
    // must not keep it from the cloud.
    deadline = now;
  }

  body = Json::object();
  body["actionId"] = action_id;
  body["requestId"] = action_id;
  body["action"] = type;
  body["sessionId"] = session;
  body["leaveActionId"] = leave_action_id;
  body["reasonId"] = reason;
  body["capturedAt"] = captured_at;
  body["clientRequestedAt"] = captured_at;
  body["language"] = action.language.empty() ? std::string("en") : action.language;
  body["shutdownSeconds"] = timer.duration_seconds != 0 ? timer.duration_seconds
                            : configured_seconds != 0   ? configured_seconds
                                                        : DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  body["deadlineAt"] = utc_iso(deadline);
  return true;
}

}  // namespace orvo
