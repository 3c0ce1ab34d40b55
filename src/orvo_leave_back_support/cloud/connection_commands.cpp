// The cloud's commands, from either link: executed on their first delivery
// only, every delivery answered with the acknowledgement stored in the
// configuration record, so that a repeat, also after a restart, is answered
// instead of run again. Also the device's local events.

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/cloud_endpoints.h"
#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/safety_helpers.h"

namespace orvo {

namespace {

using safety::id8;
using safety::json_text;
using safety::trim;

// The service's IDs are a few dozen characters. One far longer would be
// stored twice per acknowledgement, and a hundred of them could push
// config.json past the size at which it is set aside unread, pairing and all.
constexpr std::size_t MAX_COMMAND_ID_CHARS = 200;

std::string command_id_of(const Json& message) {
  std::string id = json_text(message, "commandId");
  if (id.empty()) id = json_text(message, "command_id");
  return trim(id);
}

// Whether the command must not run any more: an "expiresAt" that reads as
// an instant not later than now. A value that does not read is ignored.
bool expired(const Json& message, double now) {
  const auto found = message.find("expiresAt");
  if (found == message.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return false;
  const double at = parse_iso(found->get<std::string>(), std::numeric_limits<double>::quiet_NaN());
  return !std::isnan(at) && at <= now;
}

OutcomeTriple combine_cancellations(const OutcomeTriple& safety_side, const OutcomeTriple& legacy) {
  OutcomeTriple combined;
  combined.ok = safety_side.ok && legacy.ok;
  combined.code = safety_side.code == "V2_SAFETY_UNAVAILABLE" || safety_side.code == "V2_SAFETY_ALREADY_CLEAR"
                      ? legacy.code
                      : safety_side.code;
  std::string message = safety_side.message;
  if (!legacy.message.empty()) message += (message.empty() ? "" : " ") + legacy.message;
  combined.message = trim(message);
  return combined;
}

bool stored_record(const Json& recent, const std::string& id, Json& record) {
  if (!recent.is_object()) return false;
  const auto found = recent.find(id);
  if (found == recent.end() || found->is_null() || found->empty()) return false;
  record = *found;
  return true;
}

}  // namespace

Json ConnectionManager::_ack(const std::string& command_id, bool ok, const std::string& result,
                             const std::string& message, const std::string& source) const {
  const Json current = metadata();
  Json ack = {{"type", "ack"},      {"commandId", command_id}, {"ok", ok},        {"result", result},
              {"message", message}, {"executedAt", now_iso()}, {"source", source}};
  for (const auto& [key, value] : current.items()) ack[key] = value;
  return ack;
}

void ConnectionManager::_handle_command(const Json& message, const std::string& source) {
  const std::string id = command_id_of(message);
  if (id.empty()) {
    log("Ignored command without command ID.");
    return;
  }
  if (id.size() > MAX_COMMAND_ID_CHARS) {
    log("Ignored command with an over-long command ID " + id8(id) + ".");
    return;
  }
  Json ack;
  bool duplicate = false;
  {
    std::lock_guard lock(command_lock);
    {
      std::lock_guard config_lock(config->mutex);
      duplicate = stored_record(config->recent_commands, id, ack);
    }
    if (!duplicate) {
      OutcomeTriple outcome;
      if (expired(message, now())) {
        outcome = {false, "EXPIRED", "Command expired before execution."};
      } else {
        const std::string action = safety::upper(json_text(message, "command"));
        const auto payload_field = message.find("payload");
        const Json payload =
            payload_field != message.end() && payload_field->is_object() ? *payload_field : Json::object();
        const std::string session_id = trim(json_text(payload, "sessionId"));
        log("Executing " + action + " command " + id8(id) + " via " + source + ".");
        if (action == "SHUTDOWN") {
          // A cloud command never shuts the computer down by itself: only a
          // Leave confirmed by the safety controller does.
          outcome = {false, "LEGACY_SHUTDOWN_REJECTED",
                     std::string("Orvo Attendance v2 rejected a legacy SHUTDOWN command. Use the Employee Portal at ") +
                         PORTAL_URL + "."};
        } else if (action == "V2_LEAVE") {
          outcome = v2_action_handler("LEAVE", payload);
        } else if (action == "V2_BACK") {
          outcome = v2_action_handler("BACK", payload);
        } else if (action == "CANCEL") {
          const OutcomeTriple safety_side = v2_cancel_handler(session_id);
          outcome = combine_cancellations(safety_side, _cancel_shutdown(session_id));
        } else {
          outcome = {false, "UNSUPPORTED", "Unsupported command: " + action};
        }
      }
      ack = _ack(id, outcome.ok, outcome.code, outcome.message, source);
      std::lock_guard config_lock(config->mutex);
      if (!config->recent_commands.is_object()) config->recent_commands = Json::object();
      // A new ID goes to the end, where the save's trimming keeps it.
      config->recent_commands.erase(id);
      config->recent_commands[id] = ack;
      config->save();
    }
  }
  if (duplicate) log("Duplicate command " + id8(id) + " received; re-sending stored acknowledgement.");
  _send_ack(ack);
}

void ConnectionManager::_send_ack(const Json& ack) {
  const std::string id = id8(json_text(ack, "commandId"));
  if (_send_ws(ack)) {
    log("Acknowledgement sent for command " + id + " over WebSocket.");
    return;
  }
  try {
    Json body = ack;
    const Json current = metadata();
    for (const auto& [key, value] : current.items()) body[key] = value;
    std::string url;
    {
      std::lock_guard lock(config->mutex);
      url = config->fallback_ack_url;
    }
    request_endpoint(json_request, endpoints::FALLBACK_ACK, url, body, {{"Authorization", auth_header()}});
    log("Acknowledgement sent for command " + id + " over HTTP fallback.");
  } catch (const std::exception& e) {
    if (const auto update = update_info_from_exception(e)) {
      update_state(*update);
      stop_event.set();
      return;
    }
    log(std::string("Acknowledgement retry needed: ") + e.what());
  }
}

void ConnectionManager::_report_local_event(const std::string& event_type, const std::string& session_id,
                                            const std::string& result, const std::string& message) {
  try {
    Json event = {{"type", "local_event"}, {"eventType", event_type}, {"sessionId", session_id},
                  {"result", result},      {"message", message},      {"occurredAt", now_iso()}};
    const Json current = metadata();
    for (const auto& [key, value] : current.items()) event[key] = value;
    if (_send_ws(event)) {
      log("Local event " + event_type + " sent over WebSocket.");
      return;
    }
    std::string origin;
    {
      std::lock_guard lock(config->mutex);
      origin = config->portal_url;
    }
    request_endpoint(json_request, endpoints::LOCAL_EVENT, endpoints::LOCAL_EVENT.url(origin), event,
                     {{"Authorization", auth_header()}});
    log("Local event " + event_type + " recorded over HTTP.");
  } catch (const std::exception& e) {
    log(std::string("Local event could not be recorded: ") + e.what());
  }
}

}  // namespace orvo
