#pragma once

// The safety controller's internal operations, for tests that drive one pass,
// one tick or one synchronisation at a time. The controller's only friend:
// production code cannot reach these.

#include <optional>
#include <string>

#include "orvo_v2_local/v2_local_controller.h"

namespace orvo::test {

class ControllerInternals {
 public:
  explicit ControllerInternals(V2LocalController& controller) : c_(controller) {}

  Json _device_request(const std::string& path, const std::string& method = "GET",
                       const std::optional<Json>& body = std::nullopt, std::optional<double> timeout_seconds = {}) {
    return c_._device_request(path, method, body, timeout_seconds);
  }
  std::string _request_id(const std::string& prefix) const { return c_._request_id(prefix); }
  LocalResponse _accept_leave(const Json& payload, bool wait_for_cloud = true,
                              const std::string& timer_mode = "BROWSER") {
    return c_._accept_leave(payload, wait_for_cloud, timer_mode);
  }
  void _cancel_local_shutdown(const std::optional<TimerRecord>& timer = std::nullopt) {
    c_._cancel_local_shutdown(timer);
  }
  // The journal to arrange and change; the controller's `store` only reads.
  ActionJournal& journal() { return c_._journal(); }

  double _loop_once() { return c_._loop_once(); }
  void _recover_from_cloud() { c_._recover_from_cloud(); }
  void _sync_action(const ActionRecord& action) { c_._sync_action(action); }
  void _tick_timer() { c_._tick_timer(); }
  void _alert(const TimerRecord& timer, long long remaining_seconds, bool final_armed) {
    c_._alert(timer, remaining_seconds, final_armed);
  }

  double last_recovery_attempt() const { return c_.last_recovery_attempt(); }
  double last_timer_verify() const { return c_.last_timer_verify(); }
  const std::string& last_alert_key() const { return c_.last_alert_key(); }
  bool _take_wake() { return c_._take_wake(); }

 private:
  V2LocalController& c_;
};

}  // namespace orvo::test
