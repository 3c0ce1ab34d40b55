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
};

}  // namespace orvo
