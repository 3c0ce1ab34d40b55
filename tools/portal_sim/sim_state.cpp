// The simulator's state: lookups and changes under its lock, the
// authorization of devices, and the record and faults of every request.

#include <algorithm>
#include <stdexcept>

#include "sim_json.h"

namespace orvo::sim {

// ---------------------------------------------------------------- lookups

std::string PortalSimulator::Impl::origin_locked() const {
  return std::string(options.tls ? "https" : "http") + "://" + options.host + ":" + std::to_string(bound_port);
}

std::string PortalSimulator::Impl::ws_origin_locked() const {
  return std::string(options.tls ? "wss" : "ws") + "://" + options.host + ":" + std::to_string(bound_port);
}

DeviceInfo* PortalSimulator::Impl::find_device(const std::string& id) {
  for (auto& d : device_list)
    if (d.device_id == id) return &d;
  return nullptr;
}

SessionInfo* PortalSimulator::Impl::active_session_locked(const std::string& device_id) {
  for (auto it = session_list.rbegin(); it != session_list.rend(); ++it)
    if (it->device_id == device_id && it->active) return &*it;
  return nullptr;
}

BootstrapRec* PortalSimulator::Impl::find_bootstrap(const std::string& request_id, bool pending_only) {
  double now = this->now();
  for (auto it = bootstrap_list.rbegin(); it != bootstrap_list.rend(); ++it) {
    if (it->info.state == BootstrapState::Pending && now > it->info.expires_at)
      it->info.state = BootstrapState::Expired;
    if (!request_id.empty() && it->info.request_id != request_id) continue;
    if (pending_only && it->info.state != BootstrapState::Pending) {
      if (request_id.empty()) continue;
      return nullptr;
    }
    return &*it;
  }
  return nullptr;
}

DeviceInfo& PortalSimulator::Impl::add_device_locked(const DeviceSpec& spec) {
  std::string id = spec.device_id.empty() ? "dev-" + random_hex(6) : spec.device_id;
  DeviceInfo* d = find_device(id);
  if (!d) {
    device_list.push_back(DeviceInfo{});
    d = &device_list.back();
    d->device_id = id;
  }
  d->token = spec.token.empty() ? random_hex(24) : spec.token;
  d->authorization = "Device " + d->device_id + "." + d->token;
  d->email = spec.email;
  d->account_name = spec.account_name;
  d->shutdown_seconds = spec.shutdown_seconds;
  d->revoked = false;
  changed();
  return *d;
}

DeviceInfo& PortalSimulator::Impl::approve_locked(BootstrapRec& rec, const ApprovalSpec& spec) {
  ApprovalSpec s = spec;
  if (s.device_id.empty()) s.device_id = rec.info.device_id;
  if (s.device_id.empty()) s.device_id = "dev-" + random_hex(6);
  if (s.token.empty()) s.token = random_hex(24);
  DeviceSpec ds;
  ds.device_id = s.device_id;
  ds.token = s.token;
  ds.email = s.email;
  ds.account_name = s.account_name;
  // An approval without a countdown keeps what the portal holds for a device
  // it knows; a new one gets the portal's default.
  const DeviceInfo* known = find_device(s.device_id);
  ds.shutdown_seconds = s.shutdown_seconds > 0 ? s.shutdown_seconds : known ? known->shutdown_seconds : 1800;
  DeviceInfo& d = add_device_locked(ds);
  rec.info.state = BootstrapState::Approved;
  rec.info.device_id = s.device_id;
  rec.approval = s;
  changed();
  return d;
}

std::vector<std::shared_ptr<WsHandle>> PortalSimulator::Impl::ws_handles_locked(const std::string& device_id) {
  std::vector<std::shared_ptr<WsHandle>> out;
  for (auto& e : ws_list)
    if (device_id.empty() || e.device_id == device_id)
      if (auto h = e.handle.lock()) out.push_back(h);
  return out;
}

Json PortalSimulator::Impl::command_message(const CommandInfo& c, bool with_type) const {
  Json m = Json::object();
  if (with_type) m["type"] = "command";
  m["commandId"] = c.command_id;
  m["command"] = c.command;
  m["payload"] = c.payload;
  if (c.expires_at) m["expiresAt"] = *c.expires_at;
  m["createdAt"] = utc_iso(c.created_at);
  return m;
}

std::string PortalSimulator::Impl::queue_command_locked(
    const std::string& device_id, const std::string& command, Json payload, std::optional<std::string> expires_at,
    std::string command_id, std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>>& sends) {
  if (!find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
  CommandRec rec;
  rec.info.command_id = command_id.empty() ? "cmd-" + uuid4() : command_id;
  rec.info.device_id = device_id;
  rec.info.command = command;
  rec.info.payload = payload.is_null() ? Json::object() : std::move(payload);
  rec.info.expires_at = std::move(expires_at);
  rec.info.created_at = now();
  // The newest open WebSocket of the device gets it at once.
  for (auto it = ws_list.rbegin(); it != ws_list.rend(); ++it) {
    if (it->device_id != device_id) continue;
    if (auto h = it->handle.lock()) {
      rec.info.deliveries.push_back("WEBSOCKET");
      rec.ws_conns.push_back(it->conn_id);
      sends.emplace_back(h, wire_dump(command_message(rec.info, true)));
      break;
    }
  }
  std::string id = rec.info.command_id;
  log("command " + id + " " + command + " queued for " + device_id +
      (sends.empty() ? " (next poll or connection)" : " (sent over WebSocket)"));
  command_positions[id].push_back(command_list.size());
  command_list.push_back(std::move(rec));
  changed();
  return id;
}

void PortalSimulator::Impl::deliver_after_unlock(
    std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>>& sends) {
  for (auto& [h, text] : sends) h->send_text(std::move(text));
  sends.clear();
}

SessionInfo PortalSimulator::Impl::open_session_locked(const std::string& device_id, SessionInfo s) {
  double now = this->now();
  DeviceInfo* d = find_device(device_id);
  s.device_id = device_id;
  if (s.session_id.empty()) s.session_id = "sess-" + random_hex(8);
  if (s.leave_action_id.empty()) s.leave_action_id = "cloud-leave-" + random_hex(6);
  if (s.language.empty()) s.language = "en";
  if (s.shutdown_seconds <= 0) s.shutdown_seconds = d && d->shutdown_seconds > 0 ? d->shutdown_seconds : 1800;
  if (s.leave_started_at <= 0) s.leave_started_at = now;
  if (s.shutdown_due_at <= 0) s.shutdown_due_at = s.leave_started_at + s.shutdown_seconds;
  s.active = true;
  s.closed_by.clear();
  if (SessionInfo* old = active_session_locked(device_id)) {
    old->active = false;
    old->closed_by = "REPLACED";
  }
  session_list.push_back(s);
  log("session " + s.session_id + " opened for " + device_id + " (" + s.reason_id + ", " + s.language + ", " +
      std::to_string(s.shutdown_seconds) + " s)");
  changed();
  return s;
}

void PortalSimulator::Impl::clear_message_records_locked() {
  ws_message_list.clear();
  ws_type_counts.clear();
  ack_list.clear();
  acked_command_ids.clear();
}

void PortalSimulator::Impl::record_ack_locked(const std::string& device_id, const std::string& via, const Json& ack) {
  std::string id = text_of(ack, "commandId");
  if (id.empty()) id = text_of(ack, "command_id");
  ack_list.push_back(AckRecord{device_id, via, ack, now()});
  acked_command_ids.insert(id);
  if (const auto found = command_positions.find(id); found != command_positions.end()) {
    for (const std::size_t at : found->second) {
      CommandInfo& c = command_list[at].info;
      if (c.device_id == device_id && !c.acked) {
        c.acked = true;
        c.ack = ack;
      }
    }
  }
  log("ack for " + id + " via " + via + ": " + text_of(ack, "result"));
  changed();
}

// ---------------------------------------------------------------- authorization and version

std::optional<Answer> PortalSimulator::Impl::authorize_locked(const Incoming& in, std::string& device_id) {
  std::string h = trim(in.header("authorization"));
  auto refuse = [](int status, const char* message) {
    return refusal(status, "DEVICE_AUTHORIZATION_INVALID", message);
  };
  if (h.size() < 7 || lower(h.substr(0, 7)) != "device ") return refuse(401, kMsgCredentialsRequired);
  std::string cred = trim(h.substr(7));
  if (cred.empty()) return refuse(401, kMsgCredentialsRequired);
  for (auto& d : device_list) {
    if (cred == d.device_id + "." + d.token) {
      if (d.revoked) return refuse(403, kMsgRevoked);
      device_id = d.device_id;
      return std::nullopt;
    }
  }
  for (auto& d : device_list) {
    if (cred.rfind(d.device_id + ".", 0) == 0) {
      if (d.revoked) return refuse(403, kMsgRevoked);
      return refuse(401, kMsgInvalidToken);
    }
  }
  return refuse(401, kMsgNotPaired);
}

std::optional<Answer> PortalSimulator::Impl::version_refusal_locked(const std::string& app_version) {
  if (!version.enforce_on_requests || version.minimum_version.empty() || app_version.empty()) return std::nullopt;
  if (!version_is_older(app_version, version.minimum_version)) return std::nullopt;
  std::string latest = version.latest_version.empty() ? version.minimum_version : version.latest_version;
  Json body = {{"ok", false},
               {"code", "APPLICATION_UPDATE_REQUIRED"},
               {"updateRequired", true},
               {"message", "Orvo Attendance v" + app_version + " is outdated. Install v" + latest + "."},
               {"currentVersion", app_version},
               {"minimumVersion", version.minimum_version},
               {"latestVersion", latest},
               {"downloadUrl", version.download_url}};
  return json_reply(426, body);
}

// ---------------------------------------------------------------- request record and faults

Prepared PortalSimulator::Impl::prepare(const Incoming& in) {
  std::unique_lock lock(mu);
  Prepared prep;
  prep.endpoint = endpoint_of(in);
  RecordedRequest r;
  r.seq = next_seq++;
  r.received_at = now();
  r.endpoint = prep.endpoint;
  r.method = in.method;
  r.target = in.target;
  r.path = in.path;
  r.query = in.query;
  r.headers = in.headers;
  r.body = in.body;
  prep.seq = r.seq;
  auto it = faults.find(prep.endpoint);
  if (it != faults.end() && !it->second.empty()) {
    Fault& f = it->second.front();
    prep.fault = f;
    if (f.count >= 0 && --f.count <= 0) it->second.pop_front();
    r.fault = fault_kind_name(prep.fault->kind);
  }
  PortalSimulator::Responder responder;
  if (!prep.fault) {
    auto rit = responders.find(prep.endpoint);
    if (rit != responders.end()) responder = rit->second;
  }
  RecordedRequest copy = responder ? r : RecordedRequest{};
  request_list.push_back(std::move(r));
  changed();
  if (responder) {
    lock.unlock();
    std::optional<Fault> f;
    try {
      f = responder(copy);
    } catch (const std::exception& e) {
      log(std::string("responder failed: ") + e.what());
    }
    if (f) {
      lock.lock();
      prep.fault = f;
      for (auto it = request_list.rbegin(); it != request_list.rend(); ++it)
        if (it->seq == prep.seq) {
          it->fault = fault_kind_name(f->kind);
          break;
        }
      changed();
    }
  }
  return prep;
}

void PortalSimulator::Impl::set_answer_status(std::uint64_t seq, int status, const std::string& device_id) {
  std::lock_guard lock(mu);
  for (auto it = request_list.rbegin(); it != request_list.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      if (!device_id.empty()) it->device_id = device_id;
      break;
    }
    if (it->seq < seq) break;
  }
  changed();
}

Answer PortalSimulator::Impl::answer(const Prepared& prep, const Incoming& in) {
  std::string device_id;
  const Fault* f = prep.fault ? &*prep.fault : nullptr;
  bool faulted = f && f->kind != FaultKind::Real;
  Answer a;
  if (!faulted || f->process) {
    try {
      a = route(prep.endpoint, in, device_id);
    } catch (const std::exception& e) {
      a = refusal(500, "", std::string("Simulator error: ") + e.what());
    }
  }
  if (faulted) a = fault_answer(*f, in);
  set_answer_status(prep.seq, a.action == Answer::Action::Drop ? 0 : a.status, device_id);
  std::string what = a.action == Answer::Action::Drop       ? "dropped"
                     : a.action == Answer::Action::Truncate ? "truncated"
                                                            : std::to_string(a.status);
  log(in.method + " " + in.target + " -> " + what + (f ? " [fault " + fault_kind_name(f->kind) + "]" : ""));
  return a;
}

}  // namespace orvo::sim
