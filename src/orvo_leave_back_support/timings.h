#pragma once

#include <optional>

// Every wait, interval and time-out of the application in one place. The
// defaults are the product's values and the product always runs them; tests
// shrink them so that no test sleeps through a real interval.
//
// Each subsystem keeps its values in its own section below; add a field to
// your section rather than a constant in your own file. A request's time-out
// is the one its endpoint names (cloud/cloud_endpoints.h); a field here left
// empty takes it, and tests set one to shrink it.

namespace orvo {

struct Timings {
  // --- safety loop and final shutdown ---
  // Waits between passes of the safety loop.
  double SYNC_BUSY_SECONDS = 0.35;  // after a pass that synchronised an action
  double SYNC_IDLE_SECONDS = 1.5;   // no work and no Leave counting down
  double near_deadline_wait_seconds = 0.25;
  double near_deadline_window_seconds = 70.0;  // a Leave this close to its deadline gets the short wait
  double counting_wait_seconds = 1.0;
  // Recovery from the cloud's attendance state: while the timer is safety-active, otherwise.
  double recovery_active_interval_seconds = 10.0;
  double recovery_idle_interval_seconds = 60.0;
  // Reschedule delays of one action.
  double back_waits_for_leave_seconds = 0.75;
  double cloud_pending_retry_seconds = 1.0;
  // Transient back-off: min(cap, base + attempts * step + u * jitter), u uniform in [0, 1].
  double retry_backoff_base_seconds = 0.8;
  double retry_backoff_step_seconds = 1.35;
  double retry_backoff_jitter_seconds = 2.0;
  double retry_backoff_cap_seconds = 30.0;
  // Request time-outs of the safety thread.
  double device_request_timeout_seconds = 15.0;
  std::optional<double> attendance_state_timeout_seconds;   // empty: ATTENDANCE_STATE's
  std::optional<double> attendance_action_timeout_seconds;  // empty: ATTENDANCE_ACTION's
  // Before the final shutdown is armed (empty: SESSION_VERIFY's), and while it
  // is armed (empty: SESSION_VERIFY_ARMED's).
  std::optional<double> verify_timeout_seconds;
  std::optional<double> final_verify_timeout_seconds;
  // Verification and arming start with at most this many seconds left; also the
  // longest delay ever armed.
  double FINAL_WINDOWS_GRACE_SECONDS = 60.0;
  double verify_throttle_seconds = 0.75;       // before arming
  double final_verify_throttle_seconds = 2.0;  // re-verification while armed
  // A browser Leave waits this long for the cloud's answer, polling the journal.
  double leave_cloud_wait_seconds = 2.5;
  double action_poll_seconds = 0.12;

  // --- shutdown command runner ---
  // The longest a run of the shutdown command may take; a command still
  // running then is ended and reported as an error.
  double shutdown_run_timeout_seconds = 15.0;

  // --- device authorization ---
  double authorization_poll_seconds = 2.0;             // between two status polls
  double authorization_window_seconds = 620.0;         // polling time when the cloud names no expiry
  double authorization_expiry_grace_seconds = 10.0;    // polling goes on this long past the expiry
  double authorization_status_timeout_seconds = 15.0;  // one status poll
  // A saved token the secret store cannot give yet (absent, starting, locked)
  // is read again after these waits, doubling up to the cap.
  double token_read_retry_first_seconds = 2.0;
  double token_read_retry_cap_seconds = 60.0;

  // --- connection and commands ---
  // The device's own "ping" message on the WebSocket, every this many seconds.
  double HEARTBEAT_SECONDS = 20.0;
  // A connected session with no message or pong for longer than this is not
  // healthy, and the fallback poll takes over.
  double WEBSOCKET_STALE_SECONDS = 45.0;
  // WebSocket ping control frames, and how long a pong may take to come.
  double ws_ping_interval_seconds = 25.0;
  double ws_pong_timeout_seconds = 10.0;
  // Connecting, the proxy tunnel, TLS and the upgrade together.
  double ws_handshake_timeout_seconds = 12.0;
  // A close waits this long for the server's close frame, then cuts.
  double ws_close_timeout_seconds = 2.0;
  // A send from another thread than the session's waits this long for its frame.
  double ws_send_timeout_seconds = 10.0;
  // Reconnect back-off: base 1, 2, 4, ... up to 30 s, each wait the base
  // times a factor drawn from 0.8 to 1.2, then limited to these bounds.
  double reconnect_min_seconds = 1.0;
  double reconnect_max_seconds = 30.0;
  // Fallback poll: the wait after a failed poll and when the service names
  // none, the bounds of the wait it names, and the idle turn while the
  // WebSocket is healthy.
  double FALLBACK_POLL_SECONDS = 15.0;
  double fallback_poll_min_seconds = 15.0;
  double fallback_poll_max_seconds = 120.0;
  double fallback_idle_seconds = 1.0;
  double version_check_seconds = 1800.0;  // between two version checks while connected

  // --- desktop shell ---

  int log_drain_first_ms = 200;  // first drain of the log queue after start
  int log_drain_busy_ms = 200;   // next drain when lines were moved
  int log_drain_idle_ms = 400;   // next drain when the queue was empty
  int countdown_tick_ms = 500;   // the timer card's tick, first and every next
  int runtime_start_ms = 450;    // connection or authorization after start
  int portal_open_ms = 1800;     // the portal opens in the browser at every start
  double takeover_timeout_seconds = 12.0;
  // The takeover listener's wait wakes at once when the event is set, on
  // every platform; the turn only bounds how long a stopped listener lingers,
  // and the process ends right after the stop anyway. A short turn would wake
  // an idle program three times a second for nothing.
  int takeover_listener_turn_ms = 60000;
};

}  // namespace orvo
