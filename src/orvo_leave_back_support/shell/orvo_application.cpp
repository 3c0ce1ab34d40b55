#include "orvo_leave_back_support/shell/orvo_application.h"

#include <QApplication>
#include <QStyleFactory>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shell/activity_log.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/single_instance.h"
#include "orvo_leave_back_support/shell/tray_icon.h"
#include "orvo_leave_back_support/shell/ui_dispatcher.h"
#include "orvo_leave_back_support/shutdown/shutdown_runner.h"
#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_v2_local/overlay/countdown_overlay.h"
#include "orvo_v2_local/overlay/overlay_proxy.h"
#include "orvo_v2_local/overlay_text.h"
#include "orvo_v2_local/safety_helpers.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "platform/private_files.h"

namespace orvo {

namespace {

// No timer the program arms lies further ahead than the longest duration;
// the margin covers the moments between arming and recording and a wall
// clock set back a little since.
constexpr double STORED_DEADLINE_MARGIN_SECONDS = 600.0;

long long clamp_duration(long long seconds) {
  if (seconds == 0) seconds = DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  return clamp_shutdown_seconds(seconds);
}

std::string status_colour(const std::string& mode) {
  if (mode == "online") return "#22c55e";
  if (mode == "fallback") return "#f59e0b";
  if (mode == "connecting") return "#4b8dff";
  if (mode == "offline") return "#ef4444";
  return "#f8fbff";
}

std::string portal_host(const std::string& origin) {
  const QUrl url(QString::fromStdString(origin));
  return url.host().isEmpty() ? origin : url.host().toStdString();
}

}  // namespace

OrvoApplication::OrvoApplication(SingleInstanceCoordinator* coordinator, Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : system_clock()),
      browser_(options_.browser ? options_.browser : platform::system_browser()) {
  proxy_->app = this;
  const auto data_dir = options_.data_dir ? *options_.data_dir : app_data_dir();
  if (options_.data_dir) platform::create_private_folder(data_dir);

  // 1. The configuration record, with the build's portal origin. What the
  // load has to say waits for the log, after the earlier lines.
  std::vector<std::string> config_notices;
  config = AppConfig::load(options_.data_dir ? data_dir / "config.json" : CONFIG_PATH(), nullptr,
                           [&config_notices](const std::string& line) { config_notices.push_back(line); });
  {
    std::lock_guard lock(config->mutex);
    config->portal_url = PORTAL_URL;
  }
  single_instance = coordinator;

  // 2. The main window (its event loop is the UI loop), and the post to it.
  dispatcher_ = std::make_unique<UiDispatcher>();
  poster_ = dispatcher_->poster();
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // The window lives hidden in the tray: only a confirmed close or a
  // takeover ends the run, never the last visible window going away.
  QApplication::setQuitOnLastWindowClosed(false);
  root_ = std::make_unique<MainWindow>();
  root_->setWindowTitle(QString::fromStdString(std::string(APP_NAME) + " v" + APP_VERSION));

  // 3. The log queue and the first texts.
  activity_log_ = std::make_shared<ActivityLog>(options_.data_dir ? data_dir / "application.log" : LOG_PATH());
  dispatcher_->set_failure_report([log_target = activity_log_](const std::string& line) { log_target->log(line); });
  std::int64_t configured_seconds = 0;
  double stored_deadline = 0;
  {
    std::lock_guard lock(config->mutex);
    account_var = !config->account_name.empty() ? config->account_name
                  : !config->email.empty()      ? config->email
                                                : "Waiting for authorization";
    device_var = config->device_id;
    configured_seconds = config->shutdown_seconds;
    stored_deadline = config->shutdown_deadline_epoch;
  }

  // 4. The duration, clamped.
  shutdown_seconds = clamp_duration(configured_seconds);

  // 5.-6. A stored shutdown that is still ahead is shown; one that has passed
  // is forgotten, and so is one that nothing this program arms could have
  // left (not a number, or further ahead than its longest timer): showing it
  // would announce a shutdown that is not there.
  const double start = now();
  const bool plausible_deadline = std::isfinite(stored_deadline) &&
                                  stored_deadline - start <= MAX_SHUTDOWN_SECONDS + STORED_DEADLINE_MARGIN_SECONDS;
  shutdown_active = plausible_deadline && stored_deadline > start;
  if (shutdown_active) shutdown_deadline = stored_deadline;
  if (!shutdown_active) {
    std::lock_guard lock(config->mutex);
    if (!config->shutdown_session_id.empty() || config->shutdown_deadline_epoch != 0.0) {
      config->shutdown_session_id.clear();
      config->shutdown_deadline_epoch = 0.0;
      config->save();
    }
  }

  // 7. Countdown and note until the first tick.
  if (shutdown_active) {
    shutdown_countdown_var = _format_seconds(std::max(0.0, std::floor(stored_deadline - start)));
    shutdown_note_var = "Windows shutdown is scheduled \u00b7 press Back in the portal to cancel it safely";
  } else {
    shutdown_countdown_var = "00:00:00";
    shutdown_note_var = "Configured timer: " + _format_seconds(static_cast<double>(configured_seconds));
  }

  // 8.
  latest_version = APP_VERSION;
  minimum_version = APP_VERSION;
  update_download_url = std::string(PORTAL_URL) + "/download/application";

  // 9. The safety controller. Every callback it gets either touches only
  // shared state or posts: its thread may outlive this object.
  overlay_ = std::make_unique<CountdownOverlay>(root_.get());
  auto log_target = activity_log_;
  const UiPost poster = dispatcher_->poster();
  V2LocalController::Seams seams;
  seams.clock = clock_;
  seams.timings = options_.timings;
  seams.start_thread = options_.start_thread;
  v2_controller = std::make_shared<V2LocalController>(
      poster, data_dir / "v2_action_journal.db", config, APP_VERSION, PORTAL_URL,
      [log_target](const std::string& message) { log_target->log(message); },
      options_.json_request ? options_.json_request : HttpClient::as_json_request(),
      options_.run_shutdown ? options_.run_shutdown : shutdown_runner(options_.timings),
      [poster, this](bool active, long long seconds) {
        poster([this, active, seconds] { set_shutdown_state(active, seconds); });
      },
      std::make_shared<OverlayProxy>(overlay_.get()), seams);

  // 10. Styles, window, icon, earlier log lines.
  root_->setStyleSheet(MainWindow::_build_style());
  MainWindow::FirstState first;
  first.portal_origin = PORTAL_URL;
  first.portal_host = portal_host(PORTAL_URL);
  first.version = APP_VERSION;
  first.status_text = status_var;
  first.account_text = account_var;
  first.device_text = device_var;
  first.countdown_text = shutdown_countdown_var;
  first.note_text = shutdown_note_var;
  const bool safety_active = v2_controller->has_active_safety_state();
  first.shutdown_button_text = safety_active               ? "Web Leave popup is active"
                               : _manual_timer_is_active() ? "Cancel Auto Shutdown"
                                                           : "Start Auto Shutdown";
  first.shutdown_button_enabled = !safety_active;
  MainWindow::Callbacks callbacks;
  callbacks.open_portal = [this] { _open_portal(); };
  callbacks.close_requested = [this] { _minimize_on_close(); };
  // Until its first refresh the button decides when pressed.
  callbacks.connection_button = [this] {
    if (connection_action_) {
      connection_action_();
    } else {
      _connection_button_action();
    }
  };
  callbacks.reauthorize = [this] { _confirm_reauthorize(); };
  callbacks.shutdown_button = [this] { _manual_shutdown_toggle_async(); };
  root_->_build_ui(first, callbacks);
  root_->_apply_icon();
  activity_log_->load_existing();
  for (const auto& notice : config_notices) activity_log_->log(notice);

  // 11. The safety thread.
  v2_controller->start();

  // 12. The takeover listener only posts.
  if (single_instance) {
    single_instance->start_takeover_listener([poster, this] { poster([this] { _takeover_exit(); }); });
  }

  // 13. The start-up schedule.
  const Timings& t = options_.timings;
  post_after(t.log_drain_first_ms, [this] { _drain_logs(); });
  post_after(t.runtime_start_ms, [this] { _initialize_runtime(); });
  post_after(t.countdown_tick_ms, [this] { _tick_shutdown_countdown(); });
  post_after(t.portal_open_ms, [this] { _open_portal(); });
}

OrvoApplication::~OrvoApplication() {
  exit_requested = true;
  // Background threads that still wait on the cloud find the application gone.
  {
    std::lock_guard lock(proxy_->mutex);
    proxy_->app = nullptr;
  }
  // A manager still running stops without the announcement, which belongs
  // to a close from the tray and to the user's Disconnect.
  if (connection) connection->stop(false);
  if (v2_controller) v2_controller->stop();
  // The dispatcher goes first: nothing queued may reach the widgets below.
  dispatcher_.reset();
  tray_icon.reset();
  overlay_.reset();
  root_.reset();
}

MainWindow* OrvoApplication::window() const {
  return root_.get();
}
CountdownOverlay* OrvoApplication::overlay() const {
  return overlay_.get();
}
UiDispatcher* OrvoApplication::dispatcher() const {
  return dispatcher_.get();
}

double OrvoApplication::now() const {
  return clock_->now();
}

void OrvoApplication::post(std::function<void()> fn) {
  // Other threads post too (set_state, the authorization thread), while the
  // UI thread may be destroying the dispatcher: the poster stays safe to call.
  if (poster_) poster_(std::move(fn));
}

void OrvoApplication::post_after(int delay_ms, std::function<void()> fn) {
  if (dispatcher_) dispatcher_->post_after(delay_ms, std::move(fn));
}

void OrvoApplication::run() {
  log(std::string(APP_NAME) + " v" + APP_VERSION + " started. Portal is fixed to " + PORTAL_URL + ".");
  root_->show();
  QApplication::exec();
  // The loop ended because the window is to go (close or takeover). The
  // dispatcher goes first, so nothing still queued reaches a widget.
  dispatcher_.reset();
  tray_icon.reset();
  overlay_.reset();
  root_.reset();
}

void OrvoApplication::log(const std::string& message) {
  activity_log_->log(message);
}

void OrvoApplication::set_state(const std::string& text, const std::string& mode) {
  post([this, text, mode] {
    // A block holds for the rest of the run: a state the connection published
    // before it wound down must not paint "Online" over "Update Required".
    if (exit_requested || update_required) return;
    status_var = text;
    status_mode = mode;
    root_->set_status(text, status_colour(mode));
    _refresh_connection_button();
    _refresh_tray_menu();
  });
}

void OrvoApplication::set_shutdown_state(bool active, long long seconds) {
  post([this, active, seconds] {
    shutdown_active = active;
    if (active) {
      const long long duration =
          std::max<long long>(seconds != 0 ? seconds : shutdown_seconds.load(), MIN_SHUTDOWN_SECONDS);
      shutdown_deadline = now() + static_cast<double>(duration);
      shutdown_countdown_var = _format_seconds(static_cast<double>(duration));
      shutdown_note_var = _manual_timer_is_active()
                              ? "Manual Windows shutdown is scheduled \u00b7 use Cancel Auto Shutdown to stop it"
                              : "Web Leave popup controls this protected Windows shutdown";
    } else {
      shutdown_deadline.reset();
      shutdown_countdown_var = "00:00:00";
      shutdown_note_var = configured_timer_note();
    }
    root_->set_countdown(shutdown_countdown_var);
    root_->set_note(shutdown_note_var);
    bool safety_active = false;
    try {
      safety_active = v2_controller->has_active_safety_state();
    } catch (const std::exception& e) {
      // The button keeps what it shows; the next tick reads the journal again.
      log(std::string("Timer card could not read the safety state: ") + e.what());
      return;
    }
    refresh_timer_button(safety_active);
    _refresh_tray_menu();
  });
}

void OrvoApplication::update_shutdown_seconds(long long seconds) {
  const long long clamped = clamp_duration(seconds);
  shutdown_seconds = clamped;
  {
    std::lock_guard lock(config->mutex);
    if (config->shutdown_seconds != clamped) {
      config->shutdown_seconds = clamped;
      config->save();
    }
  }
  post([this] {
    if (shutdown_active || exit_requested) return;
    shutdown_note_var = configured_timer_note();
    root_->set_note(shutdown_note_var);
  });
}

std::string OrvoApplication::configured_timer_note() const {
  return "Configured timer: " + _format_seconds(static_cast<double>(shutdown_seconds.load()));
}

void OrvoApplication::refresh_timer_button(bool leave_active) {
  if (leave_active) {
    root_->set_shutdown_button("Web Leave popup is active", false);
  } else if (_manual_timer_is_active()) {
    root_->set_shutdown_button("Cancel Auto Shutdown", true);
  } else {
    root_->set_shutdown_button("Start Auto Shutdown", true);
  }
}

void OrvoApplication::_tick_shutdown_countdown() {
  if (exit_requested) return;
  try {
    const TimerRecord timer = v2_controller->store.timer();
    const bool in_progress = is_safety_state(timer.state);
    if (in_progress) {
      const long long remaining = safety::remaining_seconds(timer.deadline_epoch, now());
      shutdown_countdown_var = _format_seconds(static_cast<double>(remaining));
      if (timer.state == TimerState::BackPending) {
        shutdown_note_var = "Back saved locally \u00b7 shutdown cancelled \u00b7 syncing automatically";
      } else if (!timer.cloud_confirmed) {
        shutdown_note_var = "Leave saved locally \u00b7 waiting for safe cloud confirmation";
      } else if (remaining == 0 && !timer.final_armed) {
        shutdown_note_var = "Countdown finished \u00b7 verifying exact active Leave before shutdown";
      } else if (timer.final_armed) {
        shutdown_note_var = "Final Windows shutdown is armed \u00b7 Emergency Back remains available";
      } else {
        shutdown_note_var = "Protected v2 countdown \u00b7 press Back to cancel immediately";
      }
    } else if (shutdown_active && shutdown_deadline) {
      shutdown_countdown_var =
          _format_seconds(static_cast<double>(safety::remaining_seconds(*shutdown_deadline, now())));
      shutdown_note_var = "Final Windows shutdown is scheduled";
    } else {
      shutdown_countdown_var = "00:00:00";
      shutdown_note_var = configured_timer_note();
    }
    root_->set_countdown(shutdown_countdown_var);
    root_->set_note(shutdown_note_var);
    refresh_timer_button(in_progress);
    // The tray picture comes from this tick's read: a second read of the
    // same record a moment later was about a quarter of an idle instance's
    // journal work on a desktop with a tray.
    refresh_tray(&timer);
  } catch (const std::exception& e) {
    // A failed read skips this tick only; the card catches up on the next.
    log(std::string("Countdown display could not read the timer: ") + e.what());
  }
  post_after(options_.timings.countdown_tick_ms, [this] { _tick_shutdown_countdown(); });
}

void OrvoApplication::_drain_logs() {
  const auto lines = activity_log_->take_queued();
  if (exit_requested) return;
  root_->append_log_lines(lines);
  const Timings& t = options_.timings;
  post_after(lines.empty() ? t.log_drain_idle_ms : t.log_drain_busy_ms, [this] { _drain_logs(); });
}

void OrvoApplication::_refresh_connection_button() {
  if (!root_ || !root_->built()) return;
  root_->set_reauthorize_enabled(!(update_required || bootstrap_in_progress));
  const bool paired = [this] {
    try {
      return config->paired();
    } catch (...) {
      return false;
    }
  }();
  if (update_required) {
    root_->set_connection_button_text("Download Latest Application");
    connection_action_ = [this] { _open_update_download(); };
  } else if (connection_running) {
    root_->set_connection_button_text("Disconnect");
    connection_action_ = [this] { _disconnect_connection(); };
  } else if (paired) {
    root_->set_connection_button_text("Reconnect");
    connection_action_ = [this] { _restart_or_authorize(); };
  } else {
    root_->set_connection_button_text("Authorize");
    connection_action_ = [this] { _begin_auto_authorization(false); };
  }
}

void OrvoApplication::_open_portal() {
  const auto result = browser_->open(PORTAL_URL);
  if (!result.opened) log("Portal could not be opened in the browser: " + result.error);
}

std::string OrvoApplication::_format_seconds(double seconds) {
  return hms(seconds);
}

}  // namespace orvo
