#include "orvo_leave_back_support/shell/orvo_application.h"

// The start of the runtime behind the version preflight, and the block that
// follows when the cloud refuses this version on any path.

#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/cloud/version_check.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/activity_log.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/ui_dispatcher.h"
#include "platform/thread_name.h"

namespace orvo {

namespace {

constexpr const char* BLOCKED_COLOUR = "#ef4444";

}  // namespace

// --- Start-up: the preflight first.

void OrvoApplication::_initialize_runtime() {
  _create_tray_icon();
  const UiPost poster = dispatcher_->poster();
  PreflightRun run;
  run.json_request = options_.json_request ? options_.json_request : HttpClient::as_json_request();
  run.log = [log_target = activity_log_](const std::string& line) { log_target->log(line); };
  run.require_update = [poster, this](const Json& info) { poster([this, info] { apply_update_block(info); }); };
  run.start_runtime = [poster, this] { poster([this] { _start_runtime_after_version_check(); }); };
  try {
    std::thread([run] {
      platform::name_current_thread("Orvo-Version-Preflight");
      _version_preflight(run);
    }).detach();
  } catch (const std::exception& e) {
    // Without the thread there is no check; the cloud still refuses an
    // outdated version on every request, so the start goes on.
    log(std::string("Startup version check unavailable; continuing with server enforcement: ") + e.what());
    _start_runtime_after_version_check();
  }
}

void OrvoApplication::_version_preflight(const PreflightRun& run) {
  try {
    const Json answer = application_version_info(run.json_request);
    // The service's flag decides here, not a comparison of our own.
    if (const auto flag = answer.find("updateRequired");
        flag != answer.end() && flag->is_boolean() && flag->get<bool>()) {
      run.require_update(answer);
      return;
    }
  } catch (const std::exception& error) {
    if (const auto info = update_info_from_exception(error)) {
      run.require_update(*info);
      return;
    }
    run.log(std::string("Startup version check unavailable; continuing with server enforcement: ") + error.what());
  } catch (...) {
    run.log("Startup version check unavailable; continuing with server enforcement: Request failed.");
  }
  run.start_runtime();
}

// --- The update block.

void OrvoApplication::require_update(const Json& info) {
  post([this, info] { apply_update_block(info); });
}

void OrvoApplication::apply_update_block(const Json& info) {
  if (exit_requested) return;
  update_required = true;
  const UpdateVersions versions = update_versions(info);
  latest_version = versions.latest;
  minimum_version = versions.minimum;
  const DownloadTarget download = resolve_download_url(info);
  update_download_url = download.url;
  if (!download.refused_reason.empty()) {
    log("The download page of this update is not opened: " + download.refused_reason +
        ". The portal's download page is used instead.");
  }
  // The connection manager that found the block winds itself down.
  connection_running = false;
  status_var = "Update Required \u00b7 v" + latest_version;
  root_->set_status(status_var, BLOCKED_COLOUR);
  _refresh_connection_button();
  log(std::string("This version is blocked. Installed v") + APP_VERSION + "; minimum v" + minimum_version +
      "; latest v" + latest_version + ".");
  _refresh_tray_menu();
  _show_window();

  if (update_prompted) return;
  update_prompted = true;
  const std::string text = std::string(APP_NAME) + " v" + APP_VERSION + " is outdated.\n\nInstall v" + latest_version +
                           " before using attendance. The download page will open now.";
  show_warning(text);
  // A takeover while the box was open hands the session over; the page is
  // for the instance that stays.
  if (exit_requested) return;
  _open_update_download();
}

void OrvoApplication::_open_update_download() {
  const std::string url = update_download_url.empty() ? default_download_url() : update_download_url;
  const auto result = browser_->open(url);
  if (!result.opened) log("The download page could not be opened in the browser: " + result.error + " (" + url + ")");
}

void OrvoApplication::_show_window() {
  if (!root_) return;
  root_->showNormal();
  root_->raise();
  root_->activateWindow();
}

}  // namespace orvo
