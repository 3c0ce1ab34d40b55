#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/shutdown/shutdown_types.h"
#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_leave_back_support/timings.h"
#include "orvo_v2_local/clock.h"
#include "orvo_v2_local/overlay_interface.h"
#include "platform/browser.h"

namespace orvo {

class ActivityLog;
class AppConfig;
class CountdownOverlay;
class MainWindow;
class SingleInstanceCoordinator;
class TrayIcon;
struct TimerRecord;
struct TrayMenuItem;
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
    // A modal warning with a title, returning once the user has closed it.
    // Default: a warning box over the window.
    std::function<void(const std::string& title, const std::string& text)> show_warning;
    // A yes/no question with a title; true for Yes. Default: a modal box.
    std::function<bool(const std::string& title, const std::string& text)> ask_yes_no;
    // A modal information box and a modal error box with a title, as the
    // warning above. Default: a box of that kind over the window.
    std::function<void(const std::string& title, const std::string& text)> show_information;
    std::function<void(const std::string& title, const std::string& text)> show_error;
    std::function<Json()> system_metadata;  // default: the process's inventory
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
  // The connection manager's authorization_invalid: the cloud refused the
  // saved token. Posts the automatic recovery.
  void _authorization_rejected(const std::string& reason);
  // The cloud refuses this version (update info: "latestVersion",
  // "minimumVersion", "downloadUrl"). Posts the block, which lasts for the
  // rest of the run; the warning box comes once however often it is called.
  void require_update(const Json& info);

  // --- UI thread
  void _tick_shutdown_countdown();
  void _drain_logs();
  void _refresh_connection_button();
  void _connection_button_action();
  void _initialize_runtime();
  void _start_runtime_after_version_check();
  void _start_connection();
  void _disconnect_connection();
  void _begin_auto_authorization(bool force = false);
  void _restart_or_authorize();
  void _confirm_reauthorize();
  void _recover_device_authorization(bool automatic);
  void _open_update_download();
  void _show_window();
  void _open_portal();
  void _minimize_on_close();
  void _takeover_exit();

  // --- runtime start, tray icon and window lifecycle (UI thread unless said)
  void _create_tray_icon();
  std::vector<TrayMenuItem> _tray_menu();
  // Any thread: from another one it posts itself to the UI thread.
  void _refresh_tray_menu();
  // The menu's handlers: each only posts its action to the UI thread.
  void _tray_show_window();
  void _tray_open_portal();
  void _tray_download_update();
  void _tray_reconnect();
  void _tray_reauthorize();
  void _tray_shutdown_toggle();
  void _tray_close();
  void _exit();
  // --- the manual auto-shutdown timer (orvo_application_manual_timer.cpp)
  // Any thread: a shutdown is scheduled and the manual timer armed it.
  bool _manual_timer_is_active() const;
  // UI thread: the timer button and the tray's timer item. Refuses while a
  // Leave is safety-active or no connection manager runs, else asks and
  // hands the start or the cancellation to a worker thread of its own.
  void _manual_shutdown_toggle_async();

  static std::string _format_seconds(double seconds);

  // Thread body of "Orvo-Version-Preflight": asks the cloud once whether this
  // version may work, then posts either the block or the runtime start.
  // Holds only what it is given, so the application may be gone by the time
  // the answer comes (the posts then do nothing).
  struct PreflightRun {
    JsonRequest json_request;
    std::function<void(const std::string&)> log;
    std::function<void(const Json&)> require_update;
    std::function<void()> start_runtime;
  };
  static void _version_preflight(const PreflightRun& run);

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
  std::shared_ptr<V2LocalController> v2_controller;
  // Absent until runtime initialisation, and for the whole run when no tray can be shown.
  std::unique_ptr<TrayIcon> tray_icon;
  // The mode of the last connection state (set_state), which the tray icon shows too.
  std::string status_mode;
  // The current connection manager (UI thread only); its threads hold it too.
  std::shared_ptr<ConnectionManager> connection;

  MainWindow* window() const;
  CountdownOverlay* overlay() const;
  UiDispatcher* dispatcher() const;

 private:
  // What the authorization thread holds: everything it touches is shared, and
  // the application itself only through this proxy, which the destructor
  // clears, so a thread still waiting on the cloud never reaches a destroyed
  // application.
  struct Proxy {
    std::mutex mutex;
    OrvoApplication* app = nullptr;
    // Runs `fn` with the application while it exists; false once it is gone.
    bool with(const std::function<void(OrvoApplication&)>& fn);
  };
  struct AuthorizationRun;
  static void _auto_authorize(const std::shared_ptr<AuthorizationRun>& run);
  // What a manual timer worker holds: the manager taken when it started and
  // the application only through the proxy, so a worker still waiting on the
  // shutdown command or the cloud never reaches a destroyed application.
  struct ManualTimerRun {
    bool start = true;  // false: cancel
    std::shared_ptr<ConnectionManager> connection;
    std::shared_ptr<Proxy> proxy;
  };
  // Thread body of "Orvo-ManualShutdownStart" and "Orvo-ManualShutdownCancel":
  // runs the start or the cancellation and posts its result box.
  static void _run_manual_shutdown_action(const ManualTimerRun& run);
  // Stops the current connection manager without the offline announcement
  // and forgets it.
  void _drop_connection();
  // UI thread: the browser, or the log line naming the page to open by hand.
  void open_approval_page(const std::string& url, const std::string& secret);
  // The saved token read first, on a thread of its own, retried with a
  // back-off while the secret store is not ready; then _start_connection.
  void _connect_when_token_readable();

  double now() const;
  void post(std::function<void()> fn);
  void post_after(int delay_ms, std::function<void()> fn);
  std::string configured_timer_note() const;
  void refresh_timer_button(bool leave_in_progress);
  // UI thread: the menu and the tray picture, the picture from `timer` (a
  // record the caller has just read) or else from a read of its own.
  void refresh_tray(const TimerRecord* timer);
  // UI thread: what require_update posts.
  void apply_update_block(const Json& info);
  bool ask_yes_no(const std::string& text);
  void show_warning(const std::string& text);
  void show_information(const std::string& text);
  void show_error(const std::string& text);
  // Starts a manual timer worker on a detached thread of that name.
  void start_manual_timer_worker(bool start, const char* thread_name);
  // Stops the connection manager, with or without the offline announcement.
  void stop_connection_for_exit(bool announce_offline);
  void hide_windows_and_quit();

  Options options_;
  std::shared_ptr<Proxy> proxy_ = std::make_shared<Proxy>();
  // What the connection button does now; set by each refresh.
  std::function<void()> connection_action_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<platform::Browser> browser_;
  // Shared with the callbacks handed to other threads, which may outlive the window.
  std::shared_ptr<ActivityLog> activity_log_;
  std::unique_ptr<UiDispatcher> dispatcher_;
  UiPost poster_;  // the dispatcher's post, callable from any thread and after it is gone
  std::unique_ptr<MainWindow> root_;
  std::unique_ptr<CountdownOverlay> overlay_;
  bool minimise_reason_logged_ = false;
};

}  // namespace orvo
