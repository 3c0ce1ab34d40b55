#pragma once

// The live link of a paired device with the cloud: one WebSocket session at a
// time with heartbeat, health and reconnection back-off, beside the fallback
// poll and the periodic version check, reporting through the application's
// callbacks. One manager serves one connection run: it is started once,
// stopped once and never started again.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "orvo_leave_back_support/cloud/connection_command_workers.h"
#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/json.h"
#include "orvo_leave_back_support/shutdown/shutdown_types.h"
#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_leave_back_support/timings.h"
#include "orvo_v2_local/clock.h"
#include "orvo_v2_local/safety_types.h"

namespace orvo {

class AppConfig;
class WebSocketClient;

// WebSocket commands queued or running at once; a command arriving beyond that
// is dropped with a log line (the cloud delivers it again until it is
// acknowledged).
inline constexpr int MAX_COMMAND_THREADS = 32;
// The texts that mark a refused device authorization, in lower case; looked
// for in the lower-cased text of an error or a close reason.
inline constexpr const char* INVALID_AUTHORIZATION_MARKERS[] = {
    "invalid device token", "device is not paired", "device was revoked", "device credentials are required"};

// A flag that threads set and wait on; waits end early once it is set.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `seconds` for the flag; true when it is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  using LogFn = std::function<void(const std::string&)>;
  using StateFn = std::function<void(const std::string& text, const std::string& mode)>;
  using ShutdownStateFn = std::function<void(bool active, long long seconds)>;
  using SettingsStateFn = std::function<void(long long seconds)>;
  using UpdateStateFn = std::function<void(const Json& update_info)>;
  using AuthorizationInvalidFn = std::function<void(const std::string& reason)>;
  using V2ActionHandler = std::function<OutcomeTriple(const std::string& action, const Json& payload)>;
  using V2CancelHandler = std::function<OutcomeTriple(const std::string& session_id)>;
  // A command message and its source ("WEBSOCKET" or "HTTP_FALLBACK").
  using CommandHandler = std::function<void(ConnectionManager&, const Json& message, const std::string& source)>;
  // The body of one of the manager's loops, run on its named thread.
  using LoopFn = std::function<void(ConnectionManager&)>;

  // Seams; the product runs with every one empty.
  struct Seams {
    std::shared_ptr<const Clock> clock;  // last_ws_message_at and health
    Timings timings;
    JsonRequest json_request;  // default: HttpClient
    // A number drawn uniformly from [0, 1] for the back-off's jitter.
    std::function<double()> random_unit;
    // The reconnect wait: waits `seconds` on the stop event, true when it
    // was set. Default: stop_event.wait_for(seconds).
    std::function<bool(const Event& stop_event, double seconds)> reconnect_wait;
    std::function<std::string()> computer_name;  // default: computer_name()
    std::function<Json()> inventory;             // the inventory record; default: system_metadata()
    // Where each command message goes. Default: _handle_command.
    CommandHandler command_handler;
    // The version check (default: _version_check_loop) and the fallback poll
    // (default: _fallback_loop).
    LoopFn version_check_loop;
    LoopFn fallback_loop;
    // The shutdown runner of the timer operations. Default: the system's,
    // with timings.shutdown_run_timeout_seconds.
    RunShutdown run_shutdown;
    // The fallback loop's waits: waits `seconds` on the stop event, true
    // when it was set. Default: stop_event.wait_for(seconds).
    std::function<bool(const Event& stop_event, double seconds)> fallback_wait;
    // The update info when a "hello" names versions that block this one.
    // Default: hello_update_info of the version check.
    std::function<std::optional<Json>(const Json& hello)> hello_update_info;
  };

  ConnectionManager(std::shared_ptr<AppConfig> config, LogFn log, StateFn state, ShutdownStateFn shutdown_state = {},
                    SettingsStateFn settings_state = {}, UpdateStateFn update_state = {},
                    AuthorizationInvalidFn authorization_invalid = {}, V2ActionHandler v2_action_handler = {},
                    V2CancelHandler v2_cancel_handler = {}, Seams seams = {});
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Starts the four threads, or publishes "Not Paired" when the configuration
  // is not paired. The manager must be owned by a shared_ptr: every thread
  // keeps it alive for as long as it runs.
  void start();
  // The offline announcement (when asked for and paired; up to its 4 s
  // time-out, on the calling thread), then winds every thread down and
  // publishes "Disconnected".
  void stop(bool notify_offline = true);

  void publish_transport_state(bool connecting = false);
  // "Device {device ID}.{device token}"; throws when the token cannot be unprotected.
  std::string auth_header() const;
  Json metadata(bool include_inventory = false) const;
  bool _send_ws(const Json& message);
  bool _websocket_is_healthy() const;
  // True when the text carries a refused-authorization marker; the first such
  // report stops the manager and tells the application.
  bool _report_invalid_authorization(const std::string& error_text);

  // --- the session's handlers (the WebSocket thread)
  void _on_ws_open();
  void _on_ws_message(const std::string& payload, bool binary);
  void _on_ws_oversized(std::size_t bytes);
  void _on_ws_pong();
  void _on_ws_error(const std::string& error);
  void _on_ws_close(int code, const std::string& reason);

  // --- shutdown timer operations (connection_shutdown_timer.cpp); never throw
  OutcomeTriple _start_shutdown(long long seconds, const std::string& session_id = "");
  OutcomeTriple _cancel_shutdown(const std::string& session_id = "");
  OutcomeTriple _cancel_shutdown_locked(const std::string& session_id = "");

  // --- the manual auto-shutdown timer (connection_manual_timer.cpp); never
  // throw. Each reports a local event and logs its message; the result is
  // the ok flag and the message to show the user.
  // Arms the timer for `seconds`, taken unchanged (the caller clamps them).
  std::pair<bool, std::string> manual_shutdown(long long seconds = DEFAULT_MANUAL_SHUTDOWN_SECONDS);
  // Aborts whatever Windows shutdown is scheduled, whoever armed it; when that
  // was not the manual timer, the message warns that no Back was recorded.
  std::pair<bool, std::string> manual_cancel();

  // --- commands and acknowledgements (connection_commands.cpp)
  // Executes a command on its first delivery and answers every delivery
  // with the stored acknowledgement. Throws only when the handler or the
  // save failed; nothing is sent then.
  void _handle_command(const Json& message, const std::string& source);
  Json _ack(const std::string& command_id, bool ok, const std::string& result, const std::string& message,
            const std::string& source) const;
  void _send_ack(const Json& ack);
  void _report_local_event(const std::string& event_type, const std::string& session_id, const std::string& result,
                           const std::string& message);

  // --- the loops
  void _fallback_loop();
  void _websocket_loop();
  void _heartbeat_loop();
  void _send_inventory();
  // "Orvo-Version-Check": the version request at once and then every
  // version_check_seconds; a block is reported through update_state, sets the
  // stop and closes the session.
  void _version_check_loop();

  // Wire time stamp of now.
  std::string now_iso() const;
  double now() const;
  const Timings& timings() const { return seams_.timings; }
  bool paired() const;

  // --- state
  std::shared_ptr<AppConfig> config;
  LogFn log;
  StateFn state;
  ShutdownStateFn shutdown_state;
  SettingsStateFn settings_state;
  UpdateStateFn update_state;
  AuthorizationInvalidFn authorization_invalid;
  V2ActionHandler v2_action_handler;
  V2CancelHandler v2_cancel_handler;
  JsonRequest json_request;

  Event stop_event;
  Event ws_connected;
  Event fallback_online;
  std::shared_ptr<WebSocketClient> ws_app;
  mutable std::mutex ws_lock;
  std::mutex command_lock;
  std::recursive_mutex shutdown_lock;
  std::mutex inventory_lock;
  std::atomic<double> last_ws_message_at{0.0};
  std::atomic<int> reconnect_delay{1};
  std::string last_fallback_mode;
  std::atomic<bool> fallback_inventory_pending{true};
  std::atomic<bool> inventory_sent_this_run{false};
  std::atomic<bool> invalid_authorization_reported{false};

 private:
  void start_thread(const char* name, std::function<void()> body);
  void publish_unless_stopped(bool connecting);
  // The client of the current session, as a thread may use it to send or
  // close: the WebSocket thread itself reads it without ws_lock (it alone
  // swaps it, and a sender on another thread may hold the lock while it
  // waits for this thread to write its frame).
  void with_client(const std::function<void(WebSocketClient&)>& use);
  void handle_message(Json&& message);
  void start_command_thread(Json&& message);
  void handle_hello(const Json& message);
  // The reconnect wait of the loop: the base delay times a factor from 0.8
  // to 1.2, limited to 1..30 seconds.
  double reconnect_wait_seconds();

  Seams seams_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<bool> started_{false};
  std::mutex publish_mu_;  // orders the loop's publications against stop's "Disconnected"
  std::atomic<std::thread::id> ws_thread_id_{};
  // Last member: ended first, so that its idle threads end with the manager.
  CommandWorkers command_workers_{MAX_COMMAND_THREADS, COMMAND_WORKER_IDLE_SECONDS};
};

}  // namespace orvo
