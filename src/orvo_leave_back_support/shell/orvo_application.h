#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/shutdown/shutdown_types.h"
#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_leave_back_support/timings.h"
#include "orvo_v2_local/clock.h"
#include "platform/browser.h"

namespace orvo {

class ActivityLog;
class AppConfig;
class CountdownOverlay;
class MainWindow;
class SingleInstanceCoordinator;
class UiDispatcher;
class V2LocalController;

// The desktop application: owns the window and the UI thread, the shared
// configuration record and the safety controller, wires them together and
// keeps the connection state and the shutdown countdown on screen. Other
// threads reach it only through its callbacks, which post to the UI thread.
class OrvoApplication {
 public:
  // Seams; the product runs with every one empty.
  struct Options {
    std::optional<std::filesystem::path> data_dir;  // default: app_data_dir()
    std::shared_ptr<const Clock> clock;
    Timings timings;
    JsonRequest json_request;                    // default: HttpClient
    RunShutdown run_shutdown;                    // default: the shutdown runner
    std::shared_ptr<platform::Browser> browser;  // default: the system's browser
    // Starts the safety thread's body; default: the controller's own detached
    // thread. Tests that must know when the thread has ended own it here.
    std::function<void(std::function<void()>)> start_thread;
    // The seams every connection manager gets; its clock, timings and
    // request operation default to the ones above.
    ConnectionManager::Seams connection_seams;
  };

  // Construction steps in their order; a QApplication must exist. Failures
  // (configuration, journal, window) reach the caller.
  explicit OrvoApplication(SingleInstanceCoordinator* single_instance, Options options = {});
  ~OrvoApplication();
  OrvoApplication(const OrvoApplication&) = delete;
  OrvoApplication& operator=(const OrvoApplication&) = delete;

  // Logs the start line and runs the event loop until the window is destroyed.
  void run();

  // --- callbacks for other threads
  void log(const std::string& message);
  void set_state(const std::string& text, const std::string& mode);
  void set_shutdown_state(bool active, long long seconds = 0);
  void update_shutdown_seconds(long long seconds);

  // --- UI thread
  void _tick_shutdown_countdown();
  void _drain_logs();
  void _refresh_connection_button();
  void _open_portal();
  void _minimize_on_close();
  void _takeover_exit();
  void _start_runtime_after_version_check();
  void _start_connection();
  void _disconnect_connection();
  void _connection_button_action();
  void _restart_or_authorize();

  static std::string _format_seconds(double seconds);

  // --- state shown by the window
  std::string status_var = "Starting";
  std::string account_var;
  std::string device_var;
  std::string shutdown_countdown_var;
  std::string shutdown_note_var;
  std::optional<double> shutdown_deadline;

  std::atomic<long long> shutdown_seconds{DEFAULT_MANUAL_SHUTDOWN_SECONDS};
  std::atomic<bool> shutdown_active{false};
  std::atomic<bool> connection_running{false};
  std::atomic<bool> bootstrap_in_progress{false};
  std::atomic<bool> authorization_recovery_in_progress{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> update_required{false};
  std::atomic<bool> update_prompted{false};
  std::string latest_version;
  std::string minimum_version;
  std::string update_download_url;

  std::shared_ptr<AppConfig> config;
  SingleInstanceCoordinator* single_instance = nullptr;
  std::unique_ptr<V2LocalController> v2_controller;
  // The current connection manager (UI thread only); its threads hold it too.
  std::shared_ptr<ConnectionManager> connection;

  MainWindow* window() const;
  CountdownOverlay* overlay() const;
  UiDispatcher* dispatcher() const;

 private:
  double now() const;
  void post(std::function<void()> fn);
  void post_after(int delay_ms, std::function<void()> fn);
  std::string configured_timer_note() const;
  void refresh_timer_button(bool leave_in_progress);
  // What the connection button does when pressed, as its last refresh decided.
  enum class ConnectionButtonAction { Decide, OpenDownload, Disconnect, Reconnect, Authorize };
  ConnectionButtonAction connection_button_action_ = ConnectionButtonAction::Decide;
  void press_connection_button();
  void open_update_download();
  void authorize_from_button(bool force);
  void on_update_required(const Json& update_info);
  void on_authorization_rejected(const std::string& reason);
  void stop_connection(bool notify_offline);
  bool configuration_paired() const;

  Options options_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<platform::Browser> browser_;
  // Shared with the callbacks handed to other threads, which may outlive the window.
  std::shared_ptr<ActivityLog> activity_log_;
  std::unique_ptr<UiDispatcher> dispatcher_;
  std::unique_ptr<MainWindow> root_;
  std::unique_ptr<CountdownOverlay> overlay_;
};

}  // namespace orvo
