#pragma once

// Inside of V2LocalController: the state that the controller and its detached
// safety thread share. Not for users of the controller.

#include <memory>
#include <mutex>
#include <string>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/safety_event.h"
#include "orvo_v2_local/v2_local_controller.h"

namespace orvo {

struct V2LocalController::State {
  State(UiPost root, const std::filesystem::path& journal_path, std::shared_ptr<AppConfig> config,
        std::string app_version, std::string cloud_origin, LogFn log, JsonRequest json_request,
        RunShutdown run_shutdown, ShutdownStateCallback shutdown_state, std::shared_ptr<OverlayInterface> overlay,
        Seams seams);

  UiPost root;
  std::shared_ptr<AppConfig> config;
  std::string app_version;
  std::string cloud_origin;
  LogFn log;
  JsonRequest json_request;
  RunShutdown run_shutdown;
  ShutdownStateCallback shutdown_state;
  std::shared_ptr<OverlayInterface> overlay;
  std::shared_ptr<platform::Sounds> sounds;
  std::shared_ptr<const Clock> clock;
  Timings timings;
  std::function<double()> random_unit;
  std::function<void(double)> sleep;
  std::function<void(std::function<void()>)> start_thread;

  ActionJournal store;

  SafetyEvent stop_event;
  SafetyEvent wake_event;
  // Guards thread_running, so that a start() racing with the end of the loop
  // never leaves the controller without a thread.
  std::mutex thread_mutex;
  bool thread_running = false;

  // Touched by the safety thread only.
  std::string last_alert_key;
  double last_recovery_attempt = 0;
  double last_timer_verify = 0;

  std::recursive_mutex action_lock;

  // What the overlay was last told, so that a hide it has already been given
  // is not posted again in every pass. The record and the post are one step
  // under this lock (innermost; it guards only the queueing), so the UI
  // thread receives the posts in the order recorded here.
  std::mutex overlay_post_lock;
  bool overlay_hide_posted = false;
};

}  // namespace orvo
