// The WebSocket side of the state: handshakes, messages and their answers.

#include <algorithm>

#include "sim_json.h"

namespace orvo::sim {

namespace {

bool inventory_complete(const Json& inv) {
  for (const char* k : {"cpuName", "ramGb", "storageGb", "osVersion"}) {
    std::string v = lower(text_of(inv, k));
    if (v.empty() || v.rfind("unknown", 0) == 0) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- WebSocket

std::uint64_t PortalSimulator::Impl::new_conn_id() {
  std::lock_guard lock(mu);
  return next_conn_id++;
}

WsDecision PortalSimulator::Impl::ws_decide(const Prepared& prep, const Incoming& in) {
  WsDecision d;
  const Fault* f = prep.fault ? &*prep.fault : nullptr;
  if (f && f->kind != FaultKind::Real && f->kind != FaultKind::WsClose) {
    d.refusal = fault_answer(*f, in);
    if (d.refusal.action == Answer::Action::Truncate) d.refusal.action = Answer::Action::Drop;
    set_answer_status(prep.seq, d.refusal.action == Answer::Action::Drop ? 0 : d.refusal.status, "");
    log("WebSocket handshake refused by fault " + fault_kind_name(f->kind));
    return d;
  }
  std::string device_id;
  std::optional<Answer> refused;
  {
    std::lock_guard lock(mu);
    refused = authorize_locked(in, device_id);
  }
  if (refused) {
    d.refusal = *refused;
    set_answer_status(prep.seq, d.refusal.status, "");
    log("WebSocket handshake refused: " + d.refusal.body);
    return d;
  }
  d.accept = true;
  d.device_id = device_id;
  if (f && f->kind == FaultKind::WsClose) {
    d.close_after_open = std::make_pair(f->ws_code, f->ws_reason);
    d.skip_hello = f->skip_hello;
  }
  set_answer_status(prep.seq, 101, device_id);
  return d;
}

std::vector<std::string> PortalSimulator::Impl::ws_opened(std::uint64_t conn_id, const std::string& device_id,
                                                          const std::shared_ptr<WsHandle>& handle, bool skip_hello,
                                                          bool closing) {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  ws_list.push_back(WsEntry{conn_id, device_id, handle});
  DeviceInfo* dev = find_device(device_id);
  if (!dev) return out;
  dev->ws_connected = true;
  dev->last_seen = now();
  // A greeting that demands no update names no version the device could
  // take as its minimum.
  Json hello = {{"type", "hello"},
                {"serverVersion", kServerVersion},
                {"minimumApplicationVersion", version.demand.hello ? version.minimum_version : ""},
                {"latestApplicationVersion", version.demand.hello ? version.latest_version : ""},
                {"shutdownSeconds", dev->shutdown_seconds},
                {"deviceId", device_id},
                {"serverTime", utc_iso(now())}};
  apply_hello_fields_locked(hello);
  if (!skip_hello) out.push_back(wire_dump(hello));
  if (!closing) {
    for (auto& c : command_list) {
      if (c.info.device_id != device_id || c.info.acked) continue;
      c.info.deliveries.push_back("WEBSOCKET");
      c.ws_conns.push_back(conn_id);
      out.push_back(wire_dump(command_message(c.info, true)));
    }
  }
  log("WebSocket #" + std::to_string(conn_id) + " of " + device_id + " open" +
      (out.size() > (skip_hello ? 0u : 1u) ? " (pending commands sent)" : ""));
  changed();
  return out;
}

std::vector<std::string> PortalSimulator::Impl::ws_message(std::uint64_t conn_id, const std::string& device_id,
                                                           const std::string& text) {
  (void)conn_id;
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  WsMessage m;
  m.seq = next_ws_seq++;
  m.received_at = now();
  m.device_id = device_id;
  m.text = text;
  Json parsed = Json::parse(text, nullptr, false);
  m.json = parsed.is_discarded() ? Json(nullptr) : parsed;
  const std::string type = m.json.is_object() ? text_of(m.json, "type") : "";
  ws_message_list.push_back(std::move(m));
  const WsMessage& received = ws_message_list.back();
  if (!type.empty()) ++ws_type_counts[type];
  DeviceInfo* dev = find_device(device_id);
  if (dev) dev->last_seen = received.received_at;
  if (type == "ready") {
    if (dev) dev->metadata = received.json;
  } else if (type == "inventory") {
    if (dev) dev->inventory = received.json;
    out.push_back(wire_dump(Json{{"type", "inventory_ack"},
                                 {"complete", inventory_complete(received.json)},
                                 {"receivedAt", utc_iso(received.received_at)}}));
  } else if (type == "ping") {
    out.push_back(wire_dump(Json{{"type", "heartbeat_ack"}, {"serverTime", utc_iso(received.received_at)}}));
  } else if (type == "ack") {
    record_ack_locked(device_id, "WEBSOCKET", received.json);
    std::string id = text_of(received.json, "commandId");
    out.push_back(wire_dump(Json{{"type", "ack_receipt"}, {"commandId", id}, {"status", "RECORDED"}}));
  } else if (type == "local_event") {
    event_list.push_back(LocalEventRecord{device_id, "WEBSOCKET", received.json, received.received_at});
    log("local event " + text_of(received.json, "eventType") + " from " + device_id + " over WebSocket");
  } else if (!received.json.is_object()) {
    log("malformed WebSocket message from " + device_id);
  }
  changed();
  return out;
}

void PortalSimulator::Impl::ws_closed(std::uint64_t conn_id, const std::string& device_id, const std::string& why) {
  std::lock_guard lock(mu);
  ws_list.erase(std::remove_if(ws_list.begin(), ws_list.end(), [&](const WsEntry& e) { return e.conn_id == conn_id; }),
                ws_list.end());
  if (DeviceInfo* dev = find_device(device_id)) {
    dev->ws_connected =
        std::any_of(ws_list.begin(), ws_list.end(), [&](const WsEntry& e) { return e.device_id == device_id; });
  }
  log("WebSocket #" + std::to_string(conn_id) + " of " + device_id + " ended: " + why);
  changed();
}

}  // namespace orvo::sim
