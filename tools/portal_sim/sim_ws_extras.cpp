// The WebSocket's scripted greeting and the record of the device's pings.

#include "sim_internal.h"

namespace orvo::sim {

void PortalSimulator::Impl::apply_hello_fields_locked(Json& hello) const {
  for (const auto& [key, value] : hello_fields.items()) {
    if (value.is_null()) {
      hello.erase(key);
    } else {
      hello[key] = value;
    }
  }
}

void PortalSimulator::Impl::record_ping(const std::string& device_id, const std::string& payload) {
  {
    std::lock_guard lock(mu);
    ws_ping_list.emplace_back(device_id, payload);
  }
  changed();
}

void PortalSimulator::set_hello_fields(const Json& fields) {
  std::lock_guard lock(impl_->mu);
  impl_->hello_fields = fields.is_object() ? fields : Json::object();
}

void PortalSimulator::ws_send_binary(const std::string& device_id, const std::string& bytes) {
  std::vector<std::shared_ptr<WsHandle>> handles;
  {
    std::lock_guard lock(impl_->mu);
    handles = impl_->ws_handles_locked(device_id);
  }
  for (auto& handle : handles) handle->send_binary(bytes);
}

std::vector<std::string> PortalSimulator::ws_pings(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> payloads;
  for (const auto& [device, payload] : impl_->ws_ping_list) {
    if (device_id.empty() || device == device_id) payloads.push_back(payload);
  }
  return payloads;
}

}  // namespace orvo::sim
