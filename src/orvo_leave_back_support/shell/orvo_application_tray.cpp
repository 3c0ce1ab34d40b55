#include "orvo_leave_back_support/shell/orvo_application.h"

// The tray icon and its menu, hiding the window on close, the full close
// with its refusals, and the handover to a newer instance.

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/application_message_box.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/tray_icon.h"
#include "orvo_v2_local/overlay/countdown_overlay.h"
#include "orvo_v2_local/v2_local_controller.h"

namespace orvo {

namespace {

constexpr const char* TRAY_NAME = "OrvoAttendance";

TrayMenuItem item(std::string text, std::function<void()> action, std::function<bool()> shown = {},
                  std::function<bool()> enabled = {}) {
  TrayMenuItem entry;
  entry.text = std::move(text);
  entry.action = std::move(action);
  entry.shown = std::move(shown);
  entry.enabled = std::move(enabled);
  return entry;
}

bool on_ui_thread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

// --- the tray icon

void OrvoApplication::_create_tray_icon() {
  if (tray_icon) return;
  try {
    const QImage image = load_tray_image(MainWindow::_asset_path("orvo_attendance.png"));
    // Qt's icon shows only where a notification area is; an icon nobody can
    // see would leave the window hidden for good on close.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) throw std::runtime_error("no system tray is available");
    tray_icon = std::make_unique<TrayIcon>(TRAY_NAME, image, APP_NAME, _tray_menu());
    _refresh_tray_menu();
  } catch (const std::exception& e) {
    tray_icon.reset();
    log(std::string("Tray icon could not start: ") + e.what());
  }
}

std::vector<TrayMenuItem> OrvoApplication::_tray_menu() {
  const bool safety_active = v2_controller->has_active_safety_state();
  const std::string timer_text = safety_active               ? "Web Leave popup is active"
                                 : _manual_timer_is_active() ? "Cancel Manual Auto Shutdown"
                                                             : "Start Manual Auto Shutdown";
  auto update_required_now = [this] { return update_required.load(); };
  auto no_update_required = [this] { return !update_required.load(); };
  std::vector<TrayMenuItem> menu;
  menu.push_back(item("Show Application", [this] { _tray_show_window(); }));
  menu.back().is_default = true;
  menu.push_back(item("Open Portal", [this] { _tray_open_portal(); }));
  menu.push_back(item(
      "Download Update", [this] { _tray_download_update(); }, update_required_now));
  menu.push_back(item(
      "Reconnect", [this] { _tray_reconnect(); }, {}, no_update_required));
  menu.push_back(item(
      "Reauthorize Device", [this] { _tray_reauthorize(); }, {}, no_update_required));
  menu.push_back(item(
      timer_text, [this] { _tray_shutdown_toggle(); }, {},
      [this] { return !v2_controller->has_active_safety_state(); }));
  menu.push_back(item("Close Application", [this] { _tray_close(); }));
  menu.back().separator_before = true;
  return menu;
}

void OrvoApplication::_refresh_tray_menu() {
  if (!on_ui_thread()) {
    post([this] { _refresh_tray_menu(); });
    return;
  }
  refresh_tray(nullptr);
}

void OrvoApplication::refresh_tray(const TimerRecord* known_timer) {
  if (!tray_icon || exit_requested) return;
  try {
    tray_icon->update_menu(_tray_menu());
    TrayStateInputs inputs;
    inputs.update_required = update_required;
    inputs.shutdown_active = shutdown_active;
    const TimerRecord timer = known_timer ? *known_timer : v2_controller->store.timer();
    inputs.timer_state = timer.state;
    inputs.final_armed = timer.final_armed;
    inputs.connection_mode = status_mode;
    tray_icon->set_state(tray_state_for(inputs));
  } catch (...) {
    // The menu and the picture stay as they were; the next tick tries again.
  }
}

void OrvoApplication::_tray_show_window() {
  post([this] { _show_window(); });
}
void OrvoApplication::_tray_open_portal() {
  post([this] { _open_portal(); });
}
void OrvoApplication::_tray_download_update() {
  post([this] { _open_update_download(); });
}
void OrvoApplication::_tray_reconnect() {
  post([this] { _restart_or_authorize(); });
}
void OrvoApplication::_tray_reauthorize() {
  post([this] { _confirm_reauthorize(); });
}
void OrvoApplication::_tray_shutdown_toggle() {
  post([this] { _manual_shutdown_toggle_async(); });
}
void OrvoApplication::_tray_close() {
  post([this] { _exit(); });
}

// --- the window

void OrvoApplication::_minimize_on_close() {
  if (tray_icon && QSystemTrayIcon::isSystemTrayAvailable()) {
    root_->hide();
    log("Window hidden in the system tray. Cloud connection remains active.");
    try {
      tray_icon->notify(APP_NAME, "Orvo Attendance is still running. Use the tray menu to fully close it.");
    } catch (...) {
      // The window is hidden either way; the notification is only a hint.
    }
    return;
  }
  // Nothing could bring a hidden window back: it is minimised instead.
  root_->showMinimized();
  if (!minimise_reason_logged_) {
    minimise_reason_logged_ = true;
    log("No system tray is available on this desktop, so closing the window minimises it instead of hiding it. "
        "Cloud connection remains active.");
  }
}

// --- closing

bool OrvoApplication::ask_yes_no(const std::string& text) {
  if (options_.ask_yes_no) return options_.ask_yes_no(APP_NAME, text);
  return run_application_box(root_.get(), QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void OrvoApplication::show_warning(const std::string& text) {
  if (options_.show_warning) {
    options_.show_warning(APP_NAME, text);
    return;
  }
  run_application_box(root_.get(), QMessageBox::Warning, text);
}

void OrvoApplication::_exit() {
  if (exit_requested) return;
  bool safety_active = true;
  try {
    safety_active = v2_controller->has_active_safety_state();
  } catch (const std::exception& e) {
    // A journal that cannot be read may hold a Leave: closing would end its protection.
    log(std::string("Close refused: the safety state could not be read: ") + e.what());
  }
  if (safety_active || shutdown_active) {
    show_warning(
        "Orvo Attendance cannot close while Leave or automatic shutdown is active. Use Emergency Back + Cancel "
        "Shutdown first.");
    return;
  }
  if (!ask_yes_no("Fully close Orvo Attendance? Leave / Back safety will be unavailable until it is opened again.")) {
    return;
  }
  // A takeover may have come while the question was open.
  if (exit_requested.exchange(true)) return;
  stop_connection_for_exit(true);
  connection_running = false;
  v2_controller->stop();
  hide_windows_and_quit();
}

void OrvoApplication::_takeover_exit() {
  if (exit_requested.exchange(true)) return;
  log("A newer Orvo Attendance instance opened. Closing this instance and handing over safely.");
  stop_connection_for_exit(false);
  connection_running = false;
  v2_controller->stop();
  hide_windows_and_quit();
}

void OrvoApplication::stop_connection_for_exit(bool announce_offline) {
  // On a close the offline announcement is made here, on the UI thread, up
  // to its time-out; a takeover leaves the cloud to the new instance.
  if (connection) connection->stop(announce_offline);
  connection.reset();
}

void OrvoApplication::hide_windows_and_quit() {
  if (tray_icon) {
    try {
      tray_icon->stop();
    } catch (...) {
      // The process ends next; the notification area drops the icon then.
    }
  }
  if (overlay_) overlay_->hide();
  if (root_) root_->hide();
  // run() destroys the window once the event loop has ended.
  QCoreApplication::quit();
}

}  // namespace orvo
