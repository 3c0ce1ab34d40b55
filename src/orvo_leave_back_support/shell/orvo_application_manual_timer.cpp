#include "orvo_leave_back_support/shell/orvo_application.h"

// The manual auto-shutdown timer as the user starts and cancels it from the
// timer button and the tray: the refusals, the questions, and a worker thread
// per confirmed click, so the window stays responsive while the shutdown
// command and the cloud's local event take their time.

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/application_message_box.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "platform/thread_name.h"

namespace orvo {

namespace {

constexpr const char* LEAVE_ACTIVE_TEXT =
    "A web Leave popup countdown is active. Use Emergency Back + Cancel Shutdown in that popup to cancel the Leave "
    "safely.";
constexpr const char* NO_CONNECTION_TEXT =
    "Orvo Attendance is still starting. Wait for the connection service, then try the manual timer again.";
constexpr const char* CANCEL_QUESTION = "Cancel the manual Windows auto-shutdown timer?";
constexpr const char* START_QUESTION_NOTE =
    "Record the manual Leave in the spreadsheet first. The duration is controlled by the Admin portal and this timer "
    "does not change D1 attendance.";

}  // namespace

bool OrvoApplication::_manual_timer_is_active() const {
  if (!shutdown_active) return false;
  std::lock_guard lock(config->mutex);
  // As stored: only this program writes the marker, and it writes it trimmed.
  return config->shutdown_session_id == MANUAL_TIMER_SESSION;
}

void OrvoApplication::_manual_shutdown_toggle_async() {
  // True when a Leave is safety-active, after its box; also when the journal
  // cannot be read, since it may hold a Leave the timer would collide with.
  const auto refused_for_leave = [this] {
    try {
      if (!v2_controller->has_active_safety_state()) return false;
      show_information(LEAVE_ACTIVE_TEXT);
    } catch (const std::exception& e) {
      log(std::string("Manual timer refused: the safety state could not be read: ") + e.what());
    }
    return true;
  };
  if (refused_for_leave()) return;
  if (!connection) {
    show_warning(NO_CONNECTION_TEXT);
    return;
  }
  if (_manual_timer_is_active()) {
    if (!ask_yes_no(CANCEL_QUESTION)) return;
    start_manual_timer_worker(false, "Orvo-ManualShutdownCancel");
    return;
  }
  const std::string question = "Start a manual Windows auto-shutdown timer for " +
                               _format_seconds(static_cast<double>(shutdown_seconds.load())) + "?\n\n" +
                               START_QUESTION_NOTE;
  if (!ask_yes_no(question)) return;
  // The question may have stood open while a cloud Leave arrived: the timer
  // is refused then as it would have been before the question.
  if (refused_for_leave()) return;
  start_manual_timer_worker(true, "Orvo-ManualShutdownStart");
}

void OrvoApplication::start_manual_timer_worker(bool start, const char* thread_name) {
  ManualTimerRun run;
  run.start = start;
  // Taken here, on the UI thread that alone writes it; null when the manager
  // went while the question was open, and the worker then ends quietly.
  run.connection = connection;
  run.proxy = proxy_;
  try {
    std::thread([run = std::move(run), thread_name] {
      platform::name_current_thread(thread_name);
      _run_manual_shutdown_action(run);
    }).detach();
  } catch (const std::exception& e) {
    log(std::string("Manual timer could not start its worker: ") + e.what());
  }
}

void OrvoApplication::_run_manual_shutdown_action(const ManualTimerRun& run) {
  if (!run.connection) return;
  std::pair<bool, std::string> result;
  if (run.start) {
    // The duration as it is now; the question showed the one at asking.
    long long seconds = 0;
    if (!run.proxy->with([&seconds](OrvoApplication& app) { seconds = app.shutdown_seconds.load(); })) return;
    result = run.connection->manual_shutdown(seconds);
  } else {
    result = run.connection->manual_cancel();
  }
  run.proxy->with([&result](OrvoApplication& app) {
    app.post([&app, ok = result.first, message = result.second] {
      if (app.exit_requested) return;
      if (ok) {
        app.show_information(message);
      } else {
        app.show_error(message);
      }
    });
  });
}

void OrvoApplication::show_information(const std::string& text) {
  if (options_.show_information) {
    options_.show_information(APP_NAME, text);
    return;
  }
  run_application_box(root_.get(), QMessageBox::Information, text);
}

void OrvoApplication::show_error(const std::string& text) {
  if (options_.show_error) {
    options_.show_error(APP_NAME, text);
    return;
  }
  run_application_box(root_.get(), QMessageBox::Critical, text);
}

}  // namespace orvo
