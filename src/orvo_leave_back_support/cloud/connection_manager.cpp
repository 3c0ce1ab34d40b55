#include "orvo_leave_back_support/cloud/connection_manager.h"

#include <algorithm>
#include <random>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/cloud/version_check.h"
#include "orvo_leave_back_support/cloud/websocket_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/system_inventory.h"
#include "orvo_leave_back_support/shutdown/shutdown_runner.h"
#include "orvo_leave_back_support/text.h"
#include "orvo_v2_local/iso_time.h"
#include "platform/thread_name.h"

namespace orvo {

namespace {

double random_unit_default() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// ---------------------------------------------------------------- Event

void Event::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::wait_for(double seconds) const {
  std::unique_lock lock(mu_);
  const auto limit = std::chrono::duration<double>(std::max(0.0, std::min(seconds, 1e9)));
  return cv_.wait_for(lock, limit, [this] { return set_; });
}

// ---------------------------------------------------------------- construction

ConnectionManager::ConnectionManager(std::shared_ptr<AppConfig> config_record, LogFn log_fn, StateFn state_fn,
                                     ShutdownStateFn shutdown_state_fn, SettingsStateFn settings_state_fn,
                                     UpdateStateFn update_state_fn, AuthorizationInvalidFn authorization_invalid_fn,
                                     V2ActionHandler v2_action_handler_fn, V2CancelHandler v2_cancel_handler_fn,
                                     Seams seams)
    : config(std::move(config_record)),
      log(std::move(log_fn)),
      state(std::move(state_fn)),
      shutdown_state(std::move(shutdown_state_fn)),
      settings_state(std::move(settings_state_fn)),
      update_state(std::move(update_state_fn)),
      authorization_invalid(std::move(authorization_invalid_fn)),
      v2_action_handler(std::move(v2_action_handler_fn)),
      v2_cancel_handler(std::move(v2_cancel_handler_fn)),
      seams_(std::move(seams)) {
  if (!config || !log || !state) throw std::invalid_argument("ConnectionManager needs a configuration, log and state");
  clock_ = seams_.clock ? seams_.clock : system_clock();
  json_request = seams_.json_request ? seams_.json_request : HttpClient::as_json_request();
  if (!shutdown_state) shutdown_state = [](bool, long long) {};
  if (!settings_state) settings_state = [](long long) {};
  if (!update_state) update_state = [](const Json&) {};
  if (!authorization_invalid) authorization_invalid = [](const std::string&) {};
  if (!v2_action_handler) {
    v2_action_handler = [](const std::string& action, const Json&) {
      return OutcomeTriple{false, "UNAVAILABLE", "v2 handler unavailable for " + action};
    };
  }
  if (!v2_cancel_handler) {
    v2_cancel_handler = [](const std::string&) {
      return OutcomeTriple{true, "V2_SAFETY_UNAVAILABLE", "No v2 safety state is active."};
    };
  }
  if (!seams_.random_unit) seams_.random_unit = random_unit_default;
  if (!seams_.reconnect_wait) {
    seams_.reconnect_wait = [](const Event& stop, double seconds) { return stop.wait_for(seconds); };
  }
  if (!seams_.computer_name) seams_.computer_name = [] { return computer_name(); };
  if (!seams_.inventory) seams_.inventory = system_metadata;
  if (!seams_.command_handler) {
    seams_.command_handler = [](ConnectionManager& manager, const Json& message, const std::string& source) {
      manager._handle_command(message, source);
    };
  }
  if (!seams_.fallback_loop) seams_.fallback_loop = [](ConnectionManager& manager) { manager._fallback_loop(); };
  if (!seams_.run_shutdown) seams_.run_shutdown = shutdown_runner(seams_.timings);
  if (!seams_.fallback_wait) {
    seams_.fallback_wait = [](const Event& stop, double seconds) { return stop.wait_for(seconds); };
  }
  if (!seams_.hello_update_info) seams_.hello_update_info = [](const Json& hello) { return hello_update_info(hello); };
  if (!seams_.version_check_loop) seams_.version_check_loop = [](ConnectionManager& m) { m._version_check_loop(); };
}

ConnectionManager::~ConnectionManager() = default;

double ConnectionManager::now() const {
  return clock_->now();
}

std::string ConnectionManager::now_iso() const {
  return utc_iso(now());
}

bool ConnectionManager::paired() const {
  try {
    return config->paired();
  } catch (...) {
    return false;
  }
}

void ConnectionManager::start_thread(const char* name, std::function<void()> body) {
  // Never joined: a thread blocked in a network call must not keep the
  // process from ending. It holds the manager for as long as it runs.
  std::thread([self = shared_from_this(), name, body = std::move(body)] {
    platform::name_current_thread(name);
    try {
      body();
    } catch (const std::exception& e) {
      self->log(std::string(name) + " ended: " + e.what());
    } catch (...) {
      self->log(std::string(name) + " ended.");
    }
  }).detach();
}

// ---------------------------------------------------------------- start and stop

void ConnectionManager::start() {
  if (!paired()) {
    state("Not Paired", "offline");
    return;
  }
  // One run per manager: a stopped manager is never started again.
  if (started_.exchange(true)) return;
  stop_event.clear();
  start_thread("Orvo-Version-Check", [this] {
    if (seams_.version_check_loop) seams_.version_check_loop(*this);
  });
  start_thread("Orvo-WebSocket", [this] { _websocket_loop(); });
  start_thread("Orvo-Heartbeat", [this] { _heartbeat_loop(); });
  start_thread("Orvo-Fallback", [this] {
    if (seams_.fallback_loop) seams_.fallback_loop(*this);
  });
}

void ConnectionManager::stop(bool notify_offline) {
  if (notify_offline && paired()) {
    try {
      std::string origin;
      {
        std::lock_guard lock(config->mutex);
        origin = config->portal_url;
      }
      request_endpoint(json_request, endpoints::DEVICE_OFFLINE, endpoints::DEVICE_OFFLINE.url(origin), metadata(),
                       {{"Authorization", auth_header()}});
    } catch (const std::exception& e) {
      log(std::string("Offline notification skipped: ") + e.what());
    }
  }
  {
    std::lock_guard lock(publish_mu_);
    stop_event.set();
  }
  ws_connected.clear();
  fallback_online.clear();
  {
    std::lock_guard lock(ws_lock);
    if (ws_app) {
      try {
        ws_app->close();
      } catch (...) {
      }
    }
  }
  state("Disconnected", "offline");
}

// ---------------------------------------------------------------- state and identity

void ConnectionManager::publish_transport_state(bool connecting) {
  if (ws_connected.is_set()) {
    state("Online \u00b7 WebSocket", "online");
  } else if (fallback_online.is_set()) {
    state("Online \u00b7 HTTP fallback", "fallback");
  } else if (connecting) {
    state("Connecting", "connecting");
  } else {
    state("Reconnecting", "connecting");
  }
}

void ConnectionManager::publish_unless_stopped(bool connecting) {
  std::lock_guard lock(publish_mu_);
  if (stop_event.is_set()) return;
  publish_transport_state(connecting);
}

std::string ConnectionManager::auth_header() const {
  std::string device_id;
  {
    std::lock_guard lock(config->mutex);
    device_id = config->device_id;
  }
  // The token is read outside the lock, as device_token() itself does: the
  // keyring is another process, and the UI thread waits on this lock.
  return "Device " + device_id + "." + config->device_token();
}

Json ConnectionManager::metadata(bool include_inventory) const {
  std::string device_id;
  std::string email;
  {
    std::lock_guard lock(config->mutex);
    device_id = config->device_id;
    email = config->email;
  }
  const std::string computer = seams_.computer_name();
  Json record = {{"deviceId", device_id},     {"email", email},
                 {"deviceName", computer},    {"computerName", computer},
                 {"appVersion", APP_VERSION}, {"helperVersion", APP_VERSION}};
  if (include_inventory) {
    const Json inventory = seams_.inventory();
    if (inventory.is_object()) {
      for (const auto& [key, value] : inventory.items()) record[key] = value;
    }
  }
  return record;
}

// ---------------------------------------------------------------- sending

void ConnectionManager::with_client(const std::function<void(WebSocketClient&)>& use) {
  if (ws_thread_id_.load() == std::this_thread::get_id()) {
    if (ws_app) use(*ws_app);
    return;
  }
  std::lock_guard lock(ws_lock);
  if (ws_app) use(*ws_app);
}

bool ConnectionManager::_send_ws(const Json& message) {
  if (!ws_connected.is_set()) return false;
  const std::string text = message.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  bool sent = false;
  with_client([&](WebSocketClient& client) {
    if (!client.connected()) return;
    try {
      client.send_text(text);
      sent = true;
    } catch (const std::exception& e) {
      log(std::string("WebSocket send failed: ") + e.what());
    }
  });
  return sent;
}

bool ConnectionManager::_websocket_is_healthy() const {
  return ws_connected.is_set() && now() - last_ws_message_at.load() <= seams_.timings.WEBSOCKET_STALE_SECONDS;
}

bool ConnectionManager::_report_invalid_authorization(const std::string& error_text) {
  const std::string lowered = text::lower(error_text);
  const bool marked = std::any_of(std::begin(INVALID_AUTHORIZATION_MARKERS), std::end(INVALID_AUTHORIZATION_MARKERS),
                                  [&](const char* marker) { return lowered.find(marker) != std::string::npos; });
  if (!marked) return false;
  // The WebSocket thread and the fallback thread can both get here at once:
  // exactly one of them reports.
  if (invalid_authorization_reported.exchange(true)) return true;
  log("Saved device authorization was rejected. Secure reauthorization is starting.");
  {
    std::lock_guard lock(publish_mu_);
    stop_event.set();
  }
  ws_connected.clear();
  fallback_online.clear();
  authorization_invalid(error_text);
  return true;
}

// ---------------------------------------------------------------- loops

double ConnectionManager::reconnect_wait_seconds() {
  const double factor = 0.8 + 0.4 * std::clamp(seams_.random_unit(), 0.0, 1.0);
  return std::clamp(reconnect_delay.load() * factor, seams_.timings.reconnect_min_seconds,
                    seams_.timings.reconnect_max_seconds);
}

void ConnectionManager::_websocket_loop() {
  ws_thread_id_ = std::this_thread::get_id();
  const Timings& t = seams_.timings;
  while (!stop_event.is_set() && paired()) {
    publish_unless_stopped(true);
    std::string url;
    {
      std::lock_guard lock(config->mutex);
      url = config->ws_url;
    }
    log("Connecting WebSocket: " + url);
    try {
      WebSocketOptions options;
      options.headers = {{"Authorization", auth_header()},
                         {"X-Device-Version", APP_VERSION},
                         {"X-Device-Name", seams_.computer_name()}};
      options.ping_interval_seconds = t.ws_ping_interval_seconds;
      options.pong_timeout_seconds = t.ws_pong_timeout_seconds;
      options.handshake_timeout_seconds = t.ws_handshake_timeout_seconds;
      options.close_timeout_seconds = t.ws_close_timeout_seconds;
      options.send_timeout_seconds = t.ws_send_timeout_seconds;
      WebSocketHandlers handlers;
      handlers.on_open = [this] { _on_ws_open(); };
      handlers.on_message = [this](const std::string& payload, bool binary) { _on_ws_message(payload, binary); };
      handlers.on_oversized = [this](std::size_t bytes) { _on_ws_oversized(bytes); };
      handlers.on_pong = [this] { _on_ws_pong(); };
      handlers.on_error = [this](const std::string& error) { _on_ws_error(error); };
      handlers.on_close = [this](int code, const std::string& reason) { _on_ws_close(code, reason); };
      auto client = std::make_shared<WebSocketClient>(url, std::move(options), std::move(handlers));
      {
        std::lock_guard lock(ws_lock);
        ws_app = client;
      }
      // A stop that came before the client was stored could not close it.
      if (!stop_event.is_set()) client->run();
    } catch (const std::exception& e) {
      log(std::string("WebSocket loop error: ") + e.what());
    }
    ws_connected.clear();
    {
      std::lock_guard lock(ws_lock);
      ws_app.reset();
    }
    if (!invalid_authorization_reported) publish_unless_stopped(false);
    if (stop_event.is_set()) break;
    if (seams_.reconnect_wait(stop_event, reconnect_wait_seconds())) break;
    reconnect_delay = std::clamp(reconnect_delay.load() * 2, static_cast<int>(t.reconnect_min_seconds),
                                 static_cast<int>(t.reconnect_max_seconds));
  }
}

void ConnectionManager::_heartbeat_loop() {
  while (!stop_event.wait_for(seams_.timings.HEARTBEAT_SECONDS)) {
    if (ws_connected.is_set()) _send_ws(Json{{"type", "ping"}, {"sentAt", now_iso()}});
  }
}

void ConnectionManager::_send_inventory() {
  std::lock_guard lock(inventory_lock);
  if (inventory_sent_this_run || stop_event.is_set() || !ws_connected.is_set()) return;
  Json message = {{"type", "inventory"}};
  const Json record = metadata(true);
  for (const auto& [key, value] : record.items()) message[key] = value;
  message["sentAt"] = now_iso();
  if (_send_ws(message)) inventory_sent_this_run = true;
}

}  // namespace orvo
