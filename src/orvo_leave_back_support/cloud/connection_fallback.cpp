// The HTTP fallback: while the WebSocket is down or quiet the device asks
// over HTTPS whether a command waits, stays marked online and picks up the
// configured shutdown duration; while the WebSocket is healthy it idles.

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/safety_helpers.h"

namespace orvo {

namespace {

// A field of the poll answer as whole seconds, 0 when absent or null; a
// value that is no number fails the poll.
long long answer_seconds(const Json& answer, const char* key) {
  const auto found = answer.find(key);
  if (found == answer.end() || found->is_null()) return 0;
  const std::optional<long long> seconds = safety::whole_seconds(*found);
  if (!seconds) throw std::runtime_error(std::string(key) + " is not a number");
  return *seconds;
}

}  // namespace

void ConnectionManager::_fallback_loop() {
  const Timings& t = seams_.timings;
  while (!stop_event.is_set()) {
    if (!paired()) return;
    if (_websocket_is_healthy()) {
      last_fallback_mode.clear();
      if (seams_.fallback_wait(stop_event, t.fallback_idle_seconds)) return;
      continue;
    }
    if (ws_connected.is_set() && last_fallback_mode != "stale") {
      last_fallback_mode = "stale";
      log("WebSocket is connected but quiet; HTTP fallback is taking over until it is healthy again.");
    }
    const bool include_inventory = fallback_inventory_pending && !inventory_sent_this_run;
    double next_wait = t.FALLBACK_POLL_SECONDS;
    try {
      std::string url;
      {
        std::lock_guard lock(config->mutex);
        url = config->fallback_command_url;
      }
      const Json answer = request_endpoint(json_request, endpoints::FALLBACK_COMMAND, url, metadata(include_inventory),
                                           {{"Authorization", auth_header()}});
      fallback_online.set();
      if (include_inventory) inventory_sent_this_run = true;
      fallback_inventory_pending = false;
      publish_unless_stopped(false);

      long long shutdown_seconds = answer_seconds(answer, "shutdownSeconds");
      if (shutdown_seconds == 0) {
        std::lock_guard lock(config->mutex);
        shutdown_seconds = config->shutdown_seconds;
      }
      if (shutdown_seconds == 0) shutdown_seconds = DEFAULT_MANUAL_SHUTDOWN_SECONDS;
      const long long poll_after = answer_seconds(answer, "pollAfterSeconds");
      settings_state(shutdown_seconds);

      if (const auto command = answer.find("command"); command != answer.end() && !command->is_null()) {
        seams_.command_handler(*this, *command, "HTTP_FALLBACK");
      }
      next_wait = poll_after == 0 ? t.FALLBACK_POLL_SECONDS
                                  : std::clamp(static_cast<double>(poll_after), t.fallback_poll_min_seconds,
                                               t.fallback_poll_max_seconds);
    } catch (const std::exception& e) {
      if (const auto update = update_info_from_exception(e)) {
        log(std::string("Fallback rejected because v") + APP_VERSION + " is outdated.");
        update_state(*update);
        stop_event.set();
        return;
      }
      if (_report_invalid_authorization(e.what())) return;
      fallback_online.clear();
      publish_unless_stopped(true);
      if (!stop_event.is_set()) log(std::string("Fallback connection: ") + e.what());
      next_wait = t.FALLBACK_POLL_SECONDS;
    }
    if (seams_.fallback_wait(stop_event, next_wait)) return;
  }
}

}  // namespace orvo
