// The application's side of the live connection: starting, stopping and
// replacing the connection manager, and the callbacks its threads call.

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/activity_log.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/orvo_application.h"
#include "orvo_leave_back_support/shell/ui_dispatcher.h"
#include "orvo_v2_local/v2_local_controller.h"

namespace orvo {

void OrvoApplication::_start_connection() {
  if (update_required) {
    _open_update_download();
    return;
  }
  // The announcement is a request on this thread (up to its 4 s time-out).
  if (connection) connection->stop(true);

  // The manager's threads outlive this object by as long as a network call
  // takes: every callback either touches shared objects only or posts, and a
  // post after the window is gone does nothing.
  const UiPost poster = poster_;
  auto log_target = activity_log_;
  // Command threads may still run a command while the application goes: they
  // share the safety controller rather than point into this object.
  std::shared_ptr<V2LocalController> safety = v2_controller;
  ConnectionManager::Seams seams = options_.connection_seams;
  if (!seams.clock) seams.clock = clock_;
  if (!seams.json_request) seams.json_request = options_.json_request;
  seams.timings = options_.timings;
  connection = std::make_shared<ConnectionManager>(
      config, [log_target](const std::string& message) { log_target->log(message); },
      [poster, this](const std::string& text, const std::string& mode) {
        poster([this, text, mode] { set_state(text, mode); });
      },
      [poster, this](bool active, long long seconds) {
        poster([this, active, seconds] { set_shutdown_state(active, seconds); });
      },
      // Stored and saved on the UI thread: the manager's thread may outlive
      // the atomics it would otherwise write.
      [poster, this](long long seconds) { poster([this, seconds] { update_shutdown_seconds(seconds); }); },
      [poster, this](const Json& update_info) { poster([this, update_info] { require_update(update_info); }); },
      [poster, this](const std::string& reason) { poster([this, reason] { _authorization_rejected(reason); }); },
      [safety](const std::string& action, const Json& payload) {
        return safety->accept_cloud_command(action, payload);
      },
      [safety](const std::string& session_id) { return safety->cancel_from_cloud(session_id); }, std::move(seams));

  connection_running = true;
  connection->start();
  v2_controller->wake();

  {
    std::lock_guard lock(config->mutex);
    account_var = !config->account_name.empty() ? config->account_name
                  : !config->email.empty()      ? config->email
                                                : "Authorized";
    device_var = config->device_id;
  }
  root_->set_account(account_var);
  root_->set_device(device_var);
  _refresh_connection_button();
}

void OrvoApplication::_disconnect_connection() {
  if (connection) connection->stop(true);
  connection.reset();
  connection_running = false;
  set_state("Disconnected", "offline");
  log("Cloud connection disconnected manually. Authorization remains saved on this computer.");
  _refresh_connection_button();
}

void OrvoApplication::_drop_connection() {
  if (connection) connection->stop(false);
  connection.reset();
  connection_running = false;
}

}  // namespace orvo
