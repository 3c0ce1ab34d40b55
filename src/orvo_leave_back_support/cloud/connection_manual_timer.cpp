// The user's manual auto-shutdown timer: a plain Windows shutdown timer armed
// and aborted through the manager's timer operations and told to the cloud as
// a local event. It records no Leave or Back in attendance.

#include <mutex>
#include <string>
#include <utility>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/safety_helpers.h"

namespace orvo {

namespace {

// The shutdown aborted may have been a Leave's: the user must still record
// the Back in the portal, or the attendance keeps them away.
constexpr const char* ATTENDANCE_WARNING =
    "This emergency action only changes the Windows timer. It does NOT record Back in attendance. Return to the "
    "portal and press Back until it says \u201cBack confirmed by D1\u201d.";

}  // namespace

std::pair<bool, std::string> ConnectionManager::manual_shutdown(long long seconds) {
  const OutcomeTriple started = _start_shutdown(seconds, MANUAL_TIMER_SESSION);
  _report_local_event(started.ok ? "MANUAL_SHUTDOWN_STARTED" : "MANUAL_SHUTDOWN_START_FAILED", MANUAL_TIMER_SESSION,
                      started.code, started.message);
  log(started.message);
  return {started.ok, started.message};
}

std::pair<bool, std::string> ConnectionManager::manual_cancel() {
  std::string recorded;
  OutcomeTriple cancelled;
  {
    // The owner is read under the lock the cancellation takes: no other
    // start or cancel of this manager comes between the read and the abort.
    std::lock_guard lock(shutdown_lock);
    {
      std::lock_guard config_lock(config->mutex);
      recorded = safety::trim(config->shutdown_session_id);
    }
    // Without a session: whatever Windows has scheduled is aborted.
    cancelled = _cancel_shutdown();
  }
  _report_local_event(cancelled.ok ? "MANUAL_SHUTDOWN_CANCELLED" : "MANUAL_SHUTDOWN_CANCEL_FAILED", recorded,
                      cancelled.code, cancelled.message);
  log(cancelled.message);
  if (recorded == MANUAL_TIMER_SESSION) return {cancelled.ok, cancelled.message};
  return {cancelled.ok, cancelled.message + "\n\n" + ATTENDANCE_WARNING};
}

}  // namespace orvo
