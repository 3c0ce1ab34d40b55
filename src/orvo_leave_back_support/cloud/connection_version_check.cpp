// The half-hourly version check of a running connection, on its own thread.

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/cloud/version_check.h"
#include "orvo_leave_back_support/cloud/websocket_client.h"
#include "orvo_leave_back_support/config/app_config.h"

namespace orvo {

void ConnectionManager::_version_check_loop() {
  VersionCheckLoop loop;
  loop.json_request = json_request;
  // The origin every other request of the manager uses, not the built-in one:
  // the same in the product, and the portal a test set up everywhere else.
  {
    std::lock_guard lock(config->mutex);
    loop.origin = config->portal_url;
  }
  loop.log = log;
  loop.update_state = update_state;
  loop.stopped = [this] { return stop_event.is_set(); };
  loop.stop = [this] { stop_event.set(); };
  loop.close_session = [this] {
    std::lock_guard lock(ws_lock);
    if (ws_app) ws_app->close();
  };
  loop.wait_for_stop = [this](double seconds) { return stop_event.wait_for(seconds); };
  loop.interval_seconds = timings().version_check_seconds;
  run_version_check_loop(loop);
}

}  // namespace orvo
