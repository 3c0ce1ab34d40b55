// The WebSocket session's handlers and the incoming message catalogue. Every
// message is untrusted: whatever it holds, it gets the catalogue's answer, or
// one log line, and the session goes on.

#include <cmath>
#include <limits>
#include <stdexcept>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/cloud/http_answer.h"
#include "orvo_leave_back_support/cloud/utf8_decode.h"
#include "orvo_leave_back_support/cloud/websocket_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/text.h"

namespace orvo {

namespace {

constexpr const char* MALFORMED_MESSAGE = "Ignored malformed WebSocket message.";

// A field as text: strings as they are, numbers and flags as JSON writes
// them; empty when absent, null, an object or an array.
std::string text_of(const Json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || found->is_null() || found->is_structured()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// The first `count` characters (not bytes) of UTF-8 text, so a log line
// never ends inside a character.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  // empty() of a JSON string is false whatever it holds; its text decides.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// "shutdownSeconds" as a whole number (0 when absent or null): a number
// (its whole part) or a text of digits. Anything else is a fault of the
// message, reported through the error handler.
long long whole_seconds(const Json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || found->is_null()) return 0;
  if (found->is_number_integer()) {
    return found->is_number_unsigned()
               ? static_cast<long long>(std::min<std::uint64_t>(found->get<std::uint64_t>(), 1'000'000'000))
               : std::clamp<long long>(found->get<long long>(), -1'000'000'000, 1'000'000'000);
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (!std::isfinite(value)) throw std::runtime_error(std::string(key) + " is not a finite number");
    return static_cast<long long>(std::clamp(std::trunc(value), -1e9, 1e9));
  }
  if (found->is_string()) {
    const std::string text = text::trim(found->get<std::string>());
    std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (text.size() > start && text.size() - start <= 9 &&
        text.find_first_not_of("0123456789", start) == std::string::npos) {
      return std::stoll(text);
    }
  }
  throw std::runtime_error(std::string(key) + " is not a number: " +
                           first_characters(found->dump(-1, ' ', true, Json::error_handler_t::replace), 80));
}

}  // namespace

void ConnectionManager::_on_ws_open() {
  ws_connected.set();
  reconnect_delay = 1;
  last_ws_message_at = now();
  publish_transport_state();
  log("Secure Cloudflare WebSocket connected.");
  Json ready = {{"type", "ready"}};
  const Json record = metadata();
  for (const auto& [key, value] : record.items()) ready[key] = value;
  ready["connectedAt"] = now_iso();
  _send_ws(ready);
}

void ConnectionManager::_on_ws_message(const std::string& payload, bool binary) {
  last_ws_message_at = now();
  // Binary frames must be UTF-8 to the letter; text frames were checked by
  // the protocol already.
  if (binary && decode_utf8_lossy(payload) != payload) {
    log(MALFORMED_MESSAGE);
    return;
  }
  std::optional<Json> parsed = parse_json_text(payload);
  if (!parsed || !parsed->is_object()) {
    log(MALFORMED_MESSAGE);
    return;
  }
  try {
    handle_message(std::move(*parsed));
  } catch (const std::exception& e) {
    // A fault of this one message, logged as the session's errors are, but
    // never read as the cloud refusing the device: its text may quote the
    // message's own fields, and a field saying "device is not paired" must
    // not throw the pairing away. Refusals come as handshake answers and
    // close reasons.
    if (!stop_event.is_set()) log(std::string("WebSocket error: ") + e.what());
  }
}

void ConnectionManager::_on_ws_oversized(std::size_t bytes) {
  last_ws_message_at = now();
  log("Ignored WebSocket message of " + std::to_string(bytes) + " bytes (more than " +
      std::to_string(MAX_WS_MESSAGE_BYTES) + ").");
}

void ConnectionManager::_on_ws_pong() {
  last_ws_message_at = now();
}

void ConnectionManager::_on_ws_error(const std::string& error) {
  if (_report_invalid_authorization(error)) return;
  if (!stop_event.is_set()) log("WebSocket error: " + error);
}

void ConnectionManager::_on_ws_close(int code, const std::string& reason) {
  ws_connected.clear();
  if (_report_invalid_authorization(reason)) return;
  std::lock_guard lock(publish_mu_);
  if (stop_event.is_set()) return;
  publish_transport_state();
  const std::string mode = fallback_online.is_set() ? "HTTP fallback remains active" : "reconnecting";
  log("WebSocket closed (" + (code == 0 ? std::string("-") : std::to_string(code)) + " " + reason + "). " + mode + ".");
}

void ConnectionManager::handle_message(Json&& message) {
  const auto type_field = message.find("type");
  const std::string type =
      type_field != message.end() && type_field->is_string() ? type_field->get<std::string>() : std::string();
  if (type == "hello") {
    handle_hello(message);
  } else if (type == "inventory_ack") {
    const auto complete = message.find("complete");
    log(complete != message.end() && truthy(*complete)
            ? "Device inventory snapshot saved."
            : "Device inventory snapshot sent. Optional details are unavailable; it will be checked next time the "
              "app starts.");
  } else if (type == "presence_challenge") {
    const std::string nonce = text::trim(text_of(message, "nonce"));
    if (!nonce.empty()) _send_ws(Json{{"type", "presence_response"}, {"nonce", nonce}, {"sentAt", now_iso()}});
  } else if (type == "heartbeat_ack") {
    // The time stamp above is all it is for.
  } else if (type == "ack_receipt") {
    const auto id = message.find("commandId");
    if (id == message.end() || id->is_null()) throw std::runtime_error("ack_receipt without commandId");
    log("Command " + first_characters(text_of(message, "commandId"), 8) +
        " confirmed by server: " + first_characters(text_of(message, "status"), 200));
  } else if (type == "command") {
    start_command_thread(std::move(message));
  }
  // Any other type is not for this version of the application.
}

void ConnectionManager::handle_hello(const Json& message) {
  if (const auto update = seams_.hello_update_info(message)) {
    update_state(*update);
    stop_event.set();
    with_client([](WebSocketClient& client) { client.close(); });
    return;
  }
  long long seconds = whole_seconds(message, "shutdownSeconds");
  if (seconds == 0) {
    std::lock_guard lock(config->mutex);
    seconds = config->shutdown_seconds;
  }
  if (seconds == 0) seconds = DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  settings_state(seconds);
  if (!inventory_sent_this_run) {
    log("Device inventory snapshot starting for this app run.");
    start_thread("Orvo-Inventory", [this] { _send_inventory(); });
  }
  const std::string server = first_characters(text_of(message, "serverVersion"), 80);
  log("Cloudflare session ready. Server v" + (server.empty() ? std::string("-") : server) + " \u00b7 shutdown timer " +
      std::to_string(seconds) + "s");
}

void ConnectionManager::start_command_thread(Json&& message) {
  const std::string id8 = first_characters(text_of(message, "commandId"), 8);
  // Off the session's thread, so a slow command never holds up the session;
  // the job holds the manager for as long as it runs, an idle thread does not.
  const bool taken = command_workers_.try_run([self = shared_from_this(), message = std::move(message)] {
    self->seams_.command_handler(*self, message, "WEBSOCKET");
  });
  if (!taken) log("Ignored WebSocket command " + id8 + ": too many commands in progress.");
}

}  // namespace orvo
