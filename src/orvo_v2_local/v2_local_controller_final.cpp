// Countdown supervision: the overlay and the warning sounds of every pass, the
// verification of the exact Leave session near its deadline and the one place
// where the final Windows shutdown is armed.
#include "orvo_v2_local/v2_local_controller.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/safety_helpers.h"
#include "orvo_v2_local/v2_local_controller_state.h"

namespace orvo {

using safety::remaining_seconds;

namespace {

constexpr const char* kArmComment = "Orvo Attendance: Leave countdown ending now.";
// Windows: "A system shutdown has already been scheduled."
constexpr int kShutdownAlreadyScheduled = 1190;
// Windows: "Unable to abort the system shutdown because no shutdown was in
// progress." Nothing is in the way of the arming then.
constexpr int kNoShutdownToAbort = 1116;
constexpr long long kAlertWindowSeconds = 300;
constexpr long long kToneFromSeconds = 60;
constexpr unsigned kToneHz = 1200;
constexpr unsigned kToneMs = 180;

}  // namespace

bool V2LocalController::_verify_session(const TimerRecord& timer, double timeout_seconds) {
  const Json answer = _device_request(std::string(endpoints::SESSION_VERIFY.path) + "?" + endpoints::QUERY_SESSION_ID +
                                          "=" + safety::percent_encode(timer.session_id),
                                      "GET", std::nullopt, timeout_seconds);
  safety::require_ok(answer);
  // Trimmed on both sides, as the journal stores the cloud's IDs.
  return safety::json_true(answer, "active") &&
         safety::trim(safety::json_text(answer, "sessionId")) == safety::trim(timer.session_id);
}

void V2LocalController::_tick_timer() {
  State& s = *state_;
  const TimerRecord timer = s.store.timer();
  switch (timer.state) {
    case TimerState::Idle:
    case TimerState::Cancelled:
    case TimerState::Closed:
      _post_hide();
      return;
    case TimerState::BackPending:
      // Repeated in every pass until the Back is settled: nothing may stay
      // armed behind a Back.
      _cancel_local_shutdown(timer);
      _post_hide();
      return;
    case TimerState::PendingCloud:
    case TimerState::Active:
      break;
  }

  const long long remaining = remaining_seconds(timer.deadline_epoch, _now());

  if (timer.final_armed) {
    const double final_deadline = timer.final_deadline_epoch != 0 ? timer.final_deadline_epoch : timer.deadline_epoch;
    const long long final_remaining = remaining_seconds(final_deadline, _now());
    _post_show(timer, final_remaining, "final");
    _alert(timer, final_remaining, true);
    const double now = _now();
    if (safety::seconds_since(s.last_timer_verify, now) >= s.timings.final_verify_throttle_seconds) {
      s.last_timer_verify = now;
      try {
        if (!_verify_session(timer, s.timings.final_verify_timeout_seconds.value_or(
                                        endpoints::SESSION_VERIFY_ARMED.timeout_seconds))) {
          s.store.set_timer_closed();
          _cancel_local_shutdown(timer);
          _post_hide();
        }
      } catch (const std::exception& error) {
        // Uncertain is not negative: the Leave stays, the shutdown goes, and a
        // later confirming verification arms it again.
        _log(std::string("Final shutdown verification lost; cancelling Windows timer: ") + error.what());
        _cancel_local_shutdown(timer);
      }
    }
    return;
  }

  const std::string phase = remaining == 0 && !timer.cloud_confirmed ? "verify" : "normal";
  _post_show(timer, remaining, phase);
  _alert(timer, remaining, false);

  if (!timer.cloud_confirmed || timer.session_id.empty()) return;
  if (double(remaining) > s.timings.FINAL_WINDOWS_GRACE_SECONDS) return;
  const double now = _now();
  if (safety::seconds_since(s.last_timer_verify, now) < s.timings.verify_throttle_seconds) return;
  s.last_timer_verify = now;
  try {
    if (!_verify_session(timer, s.timings.verify_timeout_seconds.value_or(endpoints::SESSION_VERIFY.timeout_seconds))) {
      s.store.set_timer_closed();
      _cancel_local_shutdown(timer);
      _post_hide();
      return;
    }
  } catch (const std::exception& error) {
    _log(std::string("Safe shutdown verification postponed; computer stays on: ") + error.what());
    return;
  }
  _arm_final_shutdown(timer);
}

void V2LocalController::_arm_final_shutdown(const TimerRecord& verified) {
  State& s = *state_;
  // Held for the whole arming: a Back or a cloud cancellation either ends the
  // Leave before we re-read it, or finds the final flag set and aborts.
  std::lock_guard lock(s.action_lock);
  bool armed_unrecorded = false;
  try {
    const TimerRecord timer = s.store.timer();
    const std::string session = safety::trim(timer.session_id);
    if (timer.state != TimerState::Active || !timer.cloud_confirmed || session != safety::trim(verified.session_id))
      return;
    const double deadline = timer.deadline_epoch;
    const auto seconds_to_deadline = [&] {
      return std::min(remaining_seconds(deadline, _now()),
                      static_cast<long long>(s.timings.FINAL_WINDOWS_GRACE_SECONDS));
    };
    const auto arm = [&](long long seconds) {
      return s.run_shutdown({"shutdown", "/s", "/t", std::to_string(seconds), "/c", kArmComment});
    };

    long long seconds = seconds_to_deadline();
    ShutdownRunResult result = arm(seconds);
    if (result.exit_code == kShutdownAlreadyScheduled ||
        safety::lower(result.message()).find("already") != std::string::npos) {
      // Someone else's shutdown (the manual timer, or our own unrecorded one)
      // gives way to the Leave's, timed to the Leave's own deadline. An abort
      // that could not run or was refused leaves that shutdown in place at
      // its own time: the Leave is not armed on top of it, and the failure
      // is logged below as an arming failure.
      const ShutdownRunResult aborted = s.run_shutdown({"shutdown", "/a"});
      if (aborted.exit_code != 0 && aborted.exit_code != kNoShutdownToAbort) {
        std::string message = aborted.message();
        if (message.empty()) message = std::to_string(aborted.exit_code);
        throw std::runtime_error("the scheduled shutdown could not be aborted: " + message);
      }
      seconds = seconds_to_deadline();
      result = arm(seconds);
    }
    if (result.exit_code != 0) {
      std::string message = result.message();
      if (message.empty()) message = std::to_string(result.exit_code);
      _log("Final Windows shutdown was not armed: " + message);
      return;
    }

    armed_unrecorded = true;
    const double final_deadline = deadline != 0 ? deadline : _now() + double(seconds);
    s.store.set_final_armed(true, final_deadline);
    armed_unrecorded = false;
    {
      std::lock_guard config_lock(s.config->mutex);
      s.config->shutdown_session_id = session;
      s.config->shutdown_deadline_epoch = final_deadline;
      try {
        s.config->save();
      } catch (const std::exception& error) {
        // Not a reason to take the shutdown back: the fields hold in memory,
        // which is what a Back reads, and the journal's final flag records
        // the arming across a restart. Logged, since a later start will not
        // find the owner in the file.
        _log(std::string("Final Windows shutdown owner could not be saved: ") + error.what());
      } catch (...) {
        _log("Final Windows shutdown owner could not be saved: unknown error");
      }
    }
    if (s.shutdown_state) s.shutdown_state(true, seconds);
    _log("Exact active Leave " + safety::id8(session) + " verified; Windows shutdown armed for " +
         std::to_string(seconds) + "s to the original Orvo deadline.");
  } catch (const std::exception& error) {
    _log(std::string("Final Windows shutdown could not be armed: ") + error.what());
    // A shutdown that neither the journal nor the configuration records would
    // be seen by no Back and no re-verification: take it back.
    if (armed_unrecorded) _abort_windows_shutdown();
  } catch (...) {
    _log("Final Windows shutdown could not be armed: unknown error");
    if (armed_unrecorded) _abort_windows_shutdown();
  }
}

void V2LocalController::_alert(const TimerRecord& timer, long long remaining, bool final_armed) {
  State& s = *state_;
  try {
    if (!final_armed && remaining > kAlertWindowSeconds) {
      s.last_alert_key.clear();
      return;
    }
    std::string key;
    bool sounds = false;
    if (final_armed) {
      const long long left = remaining_seconds(timer.final_deadline_epoch, _now());
      key = "final-" + std::to_string(left);
      sounds = left <= 10 || left % 10 == 0;
    } else if (remaining <= 10) {
      key = "sec-" + std::to_string(remaining);
      sounds = true;
    } else if (remaining <= 60) {
      key = "ten-" + std::to_string(remaining / 10);
      sounds = remaining % 10 == 0;
    } else {
      key = "minute-" + std::to_string(remaining / 60);
      sounds = remaining % 60 == 0 || remaining == kAlertWindowSeconds;
    }
    if (!sounds || key == s.last_alert_key) return;
    s.last_alert_key = key;
    if (!s.sounds) return;
    s.sounds->exclamation();
    if (remaining <= kToneFromSeconds || final_armed) s.sounds->tone(kToneHz, kToneMs);
  } catch (...) {
    // A sound never stops the countdown.
  }
}

}  // namespace orvo
