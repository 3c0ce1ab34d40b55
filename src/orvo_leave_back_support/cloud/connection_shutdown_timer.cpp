// The connection manager's own Windows shutdown timer: armed for the manual
// timer, aborted for the cloud's cancellation and the manual timer, mirrored
// in the configuration record. The safety controller runs the runner itself.

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/safety_helpers.h"

namespace orvo {

namespace {

constexpr const char* START_COMMENT = "Orvo Leave Attendance: automatic shutdown after Leave.";
// shutdown.exe's codes: a shutdown is already scheduled; nothing to abort.
constexpr int EXIT_ALREADY_SCHEDULED = 1190;
constexpr int EXIT_NOTHING_TO_ABORT = 1116;

// Searched for in the lower-cased message. The codes are looked at first:
// the texts differ between Windows' languages and releases (the English text
// of 1116 holds none of these), the codes do not.
constexpr const char* ALREADY_SCHEDULED_TEXTS[] = {"shutdown has already been scheduled",
                                                   "system shutdown has already been scheduled",
                                                   "a system shutdown has already been scheduled"};
constexpr const char* NOTHING_TO_ABORT_TEXTS[] = {"no system shutdown was in progress", "tidak ada proses shutdown",
                                                  "\u0e44\u0e21\u0e48\u0e21\u0e35\u0e01\u0e32\u0e23\u0e1b\u0e34\u0e14"
                                                  "\u0e23\u0e30\u0e1a\u0e1a",
                                                  "\u6c92\u6709\u6b63\u5728\u9032\u884c\u7684\u7cfb\u7d71\u95dc\u6a5f"};

template <std::size_t N>
bool mentions(const std::string& message, const char* const (&texts)[N]) {
  const std::string lowered = safety::lower(message);
  return std::any_of(std::begin(texts), std::end(texts),
                     [&](const char* text) { return lowered.find(text) != std::string::npos; });
}

bool already_scheduled(const ShutdownRunResult& run) {
  return run.exit_code == EXIT_ALREADY_SCHEDULED || mentions(run.message(), ALREADY_SCHEDULED_TEXTS);
}

bool nothing_to_abort(const ShutdownRunResult& run) {
  return run.exit_code == EXIT_NOTHING_TO_ABORT || run.exit_code == EXIT_ALREADY_SCHEDULED ||
         mentions(run.message(), NOTHING_TO_ABORT_TEXTS);
}

std::string command_message(const ShutdownRunResult& run) {
  const std::string message = run.message();
  return message.empty() ? "shutdown.exe returned " + std::to_string(run.exit_code) + "." : message;
}

}  // namespace

OutcomeTriple ConnectionManager::_start_shutdown(long long seconds, const std::string& session_id) {
  std::lock_guard lock(shutdown_lock);
  try {
    const std::vector<std::string> command = {"shutdown", "/s", "/t", std::to_string(seconds), "/c", START_COMMENT};
    ShutdownRunResult run = seams_.run_shutdown(command);
    if (already_scheduled(run)) {
      // One replacement of the timer Windows already has, never a loop.
      const OutcomeTriple cancelled = _cancel_shutdown_locked("");
      if (!cancelled.ok) {
        return {false, "SHUTDOWN_REARM_FAILED",
                "Windows already had a shutdown scheduled and it could not be safely replaced. " + cancelled.message};
      }
      run = seams_.run_shutdown(command);
    }
    if (run.exit_code != 0) return {false, "SHUTDOWN_FAILED", command_message(run)};
    {
      std::lock_guard config_lock(config->mutex);
      config->shutdown_session_id = safety::trim(session_id);
      config->shutdown_deadline_epoch = now() + static_cast<double>(seconds);
      config->save();
    }
    shutdown_state(true, seconds);
    return {true, "SHUTDOWN_STARTED", "Windows shutdown timer started for " + std::to_string(seconds) + " seconds."};
  } catch (const std::exception& e) {
    return {false, "SHUTDOWN_ERROR", e.what()};
  } catch (...) {
    return {false, "SHUTDOWN_ERROR", "unknown failure"};
  }
}

OutcomeTriple ConnectionManager::_cancel_shutdown(const std::string& session_id) {
  std::lock_guard lock(shutdown_lock);
  return _cancel_shutdown_locked(session_id);
}

OutcomeTriple ConnectionManager::_cancel_shutdown_locked(const std::string& session_id) {
  try {
    const std::string requested = safety::trim(session_id);
    std::string recorded;
    {
      std::lock_guard config_lock(config->mutex);
      recorded = safety::trim(config->shutdown_session_id);
    }
    if (!requested.empty() && !recorded.empty() && requested != recorded) {
      return {true, "STALE_CANCEL_IGNORED",
              "Ignored a cancellation for an older Leave session; the current shutdown timer remains active."};
    }
    const ShutdownRunResult run = seams_.run_shutdown({"shutdown", "/a"});
    OutcomeTriple outcome;
    if (run.exit_code == 0) {
      outcome = {true, "SHUTDOWN_CANCELLED", "Windows shutdown timer cancelled."};
    } else if (nothing_to_abort(run)) {
      outcome = {true, "NO_ACTIVE_TIMER", "No active Windows shutdown timer was found; Back can continue."};
    } else {
      return {false, "CANCEL_FAILED", command_message(run)};
    }
    {
      std::lock_guard config_lock(config->mutex);
      config->shutdown_session_id.clear();
      config->shutdown_deadline_epoch = 0.0;
      config->save();
    }
    shutdown_state(false, 0);
    return outcome;
  } catch (const std::exception& e) {
    return {false, "CANCEL_ERROR", e.what()};
  } catch (...) {
    return {false, "CANCEL_ERROR", "unknown failure"};
  }
}

}  // namespace orvo
