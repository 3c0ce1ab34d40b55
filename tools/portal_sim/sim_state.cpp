// The simulator's state and the answers of every product endpoint.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sim_internal.h"

namespace orvo::sim {

namespace {

Answer json_reply(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = wire_dump(body);
  return a;
}

Answer refusal(int status, const std::string& code, const std::string& message) {
  Json body = {{"ok", false}};
  if (!code.empty()) body["code"] = code;
  body["message"] = message;
  return json_reply(status, body);
}

Json parse_object(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return trim(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return std::to_string(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return "";
}

long long int_of(const Json& obj, const char* key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      std::size_t used = 0;
      auto s = it->get<std::string>();
      long long v = std::stoll(s, &used);
      if (used == trim(s).size()) return v;
    } catch (...) {
    }
  }
  return fallback;
}

bool bool_of(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    auto s = lower(it->get<std::string>());
    return s == "true" || s == "1" || s == "yes";
  }
  return fallback;
}

bool has_inventory(const Json& body) {
  for (const char* k : {"cpuName", "osVersion", "ramGb", "storageGb", "collectedAt", "inventoryUpdatedAt"})
    if (body.contains(k)) return true;
  return false;
}

bool inventory_complete(const Json& inv) {
  for (const char* k : {"cpuName", "ramGb", "storageGb", "osVersion"}) {
    std::string v = lower(text_of(inv, k));
    if (v.empty() || v.rfind("unknown", 0) == 0) return false;
  }
  return true;
}

Json session_json(const SessionInfo& s) {
  return Json{{"ok", true},
              {"active", s.active},
              {"status", s.active ? "ACTIVE" : "CLOSED"},
              {"sessionId", s.session_id},
              {"leaveActionId", s.leave_action_id},
              {"localWatchdog", s.local_watchdog},
              {"leaveStartedAt", utc_iso(s.leave_started_at)},
              {"shutdownDueAt", utc_iso(s.shutdown_due_at)},
              {"shutdownSeconds", s.shutdown_seconds},
              {"durationSeconds", s.shutdown_seconds},
              {"language", s.language},
              {"reasonId", s.reason_id},
              {"attendanceStatus", s.active ? "ON_LEAVE" : "ON_SHIFT"},
              {"serverTime", utc_iso(now_epoch())}};
}

Json device_json(const DeviceInfo& d, int connections) {
  return Json{{"deviceId", d.device_id},
              {"token", d.token},
              {"authorization", d.authorization},
              {"email", d.email},
              {"accountName", d.account_name},
              {"shutdownSeconds", d.shutdown_seconds},
              {"revoked", d.revoked},
              {"wsConnected", d.ws_connected},
              {"wsConnections", connections},
              {"lastSeen", d.last_seen > 0 ? Json(utc_iso(d.last_seen)) : Json(nullptr)},
              {"inventory", d.inventory},
              {"metadata", d.metadata}};
}

Json session_state_json(const SessionInfo& s) {
  Json j = session_json(s);
  j.erase("ok");
  j.erase("serverTime");
  j["deviceId"] = s.device_id;
  j["backActionId"] = s.back_action_id;
  j["closedBy"] = s.closed_by;
  return j;
}

Json request_json(const RecordedRequest& r) {
  Json headers = Json::object();
  for (auto& [k, v] : r.headers) {
    std::string key = lower(k);
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + v;
    else
      headers[key] = v;
  }
  Json j = {{"seq", r.seq},           {"receivedAt", utc_iso(r.received_at)},
            {"endpoint", r.endpoint}, {"method", r.method},
            {"target", r.target},     {"path", r.path},
            {"query", r.query},       {"headers", headers},
            {"body", r.body},         {"json", r.json()},
            {"status", r.status},     {"fault", r.fault},
            {"deviceId", r.device_id}};
  return j;
}

Json fault_json(const Fault& f) {
  return Json{{"kind", fault_kind_name(f.kind)},
              {"status", f.status},
              {"json", f.json},
              {"body", f.body},
              {"delayMs", f.delay.count()},
              {"count", f.count},
              {"process", f.process},
              {"echoSessionId", f.echo_session_id},
              {"wsCode", f.ws_code},
              {"wsReason", f.ws_reason},
              {"skipHello", f.skip_hello}};
}

const char* kEndpoints[] = {
    "version",     "bootstrap_start", "bootstrap_status",  "websocket",        "fallback_command",  "fallback_ack",
    "local_event", "offline",         "attendance_action", "attendance_state", "attendance_verify", "download",
    "other"};

bool known_endpoint(const std::string& name) {
  for (auto* e : kEndpoints)
    if (name == e) return true;
  return false;
}

Answer fault_answer(const Fault& f, const Incoming& in) {
  Answer a;
  switch (f.kind) {
    case FaultKind::Json:
    case FaultKind::WsRefuse: {
      Json body = f.json;
      if (f.echo_session_id && body.is_object()) {
        auto q = parse_query(in.query);
        body["sessionId"] = q.count("sessionId") ? q["sessionId"] : "";
      }
      a.status = f.status;
      a.body = (f.kind == FaultKind::WsRefuse && !f.body.empty()) ? f.body : wire_dump(body);
      a.content_type = f.content_type.empty() ? "application/json" : f.content_type;
      break;
    }
    case FaultKind::Raw:
      a.status = f.status;
      a.body = f.body;
      a.content_type = f.content_type;
      break;
    case FaultKind::Malformed:
      a.status = 200;
      a.body = f.body.empty() ? "{\"ok\": tru" : f.body;
      a.content_type = "application/json";
      break;
    case FaultKind::Drop:
    case FaultKind::WsClose:
      a.action = Answer::Action::Drop;
      break;
    case FaultKind::Truncated:
      a.action = Answer::Action::Truncate;
      a.status = 200;
      a.body = f.body.empty() ? "{\"ok\": true, \"message\": \"this answer was cut short by the simulator\"}" : f.body;
      break;
    case FaultKind::Real:
      break;
  }
  return a;
}

}  // namespace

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
  double now = now_epoch();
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
  ds.shutdown_seconds = s.shutdown_seconds > 0 ? s.shutdown_seconds : 1800;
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
  rec.info.created_at = now_epoch();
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
  double now = now_epoch();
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

void PortalSimulator::Impl::record_ack_locked(const std::string& device_id, const std::string& via, const Json& ack) {
  std::string id = text_of(ack, "commandId");
  if (id.empty()) id = text_of(ack, "command_id");
  ack_list.push_back(AckRecord{device_id, via, ack, now_epoch()});
  for (auto& c : command_list) {
    if (c.info.command_id == id && c.info.device_id == device_id && !c.info.acked) {
      c.info.acked = true;
      c.info.ack = ack;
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

// ---------------------------------------------------------------- product endpoints

std::string PortalSimulator::Impl::endpoint_of(const Incoming& in) const {
  const std::string& p = in.path;
  if (p == "/api/application/version") return "version";
  if (p == "/api/device/bootstrap/start") return "bootstrap_start";
  if (p == "/api/device/bootstrap/status") return "bootstrap_status";
  if (p == kWsPath) return "websocket";
  if (p == kFallbackCommandPath) return "fallback_command";
  if (p == kFallbackAckPath) return "fallback_ack";
  if (p == "/api/device/local-event") return "local_event";
  if (p == "/api/device/offline") return "offline";
  if (p == "/api/device/attendance-action") return "attendance_action";
  if (p == "/api/device/attendance-state") {
    auto q = parse_query(in.query);
    return q.count("sessionId") ? "attendance_verify" : "attendance_state";
  }
  if (p == "/download/application") return "download";
  return "other";
}

Prepared PortalSimulator::Impl::prepare(const Incoming& in) {
  std::unique_lock lock(mu);
  Prepared prep;
  prep.endpoint = endpoint_of(in);
  RecordedRequest r;
  r.seq = next_seq++;
  r.received_at = now_epoch();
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

Answer PortalSimulator::Impl::route(const std::string& ep, const Incoming& in, std::string& device_id) {
  std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>> sends;
  std::unique_lock lock(mu);
  Json body = parse_object(in.body);
  double now = now_epoch();

  if (ep == "version") {
    auto q = parse_query(in.query);
    std::string current = q.count("current") ? q["current"] : "";
    bool required =
        !version.minimum_version.empty() && !current.empty() && version_is_older(current, version.minimum_version);
    return json_reply(200, Json{{"ok", true},
                                {"updateRequired", required},
                                {"currentVersion", current},
                                {"minimumVersion", version.minimum_version},
                                {"latestVersion", version.latest_version},
                                {"downloadUrl", version.download_url},
                                {"serverVersion", kServerVersion}});
  }
  if (ep == "download") {
    Answer a;
    a.content_type = "text/html; charset=utf-8";
    a.body = download_page_html();
    return a;
  }
  if (ep == "bootstrap_start") {
    if (in.method != "POST") return refusal(405, "", "Use POST.");
    if (auto r = version_refusal_locked(text_of(body, "appVersion"))) return *r;
    BootstrapRec rec;
    rec.info.request_id = "req-" + random_hex(8);
    rec.info.secret = random_hex(16);
    rec.info.device_id = text_of(body, "deviceId");
    rec.info.created_at = now;
    rec.info.expires_at = now + static_cast<double>(options.bootstrap_ttl.count());
    // Plain HTTP works on the TLS port too: a browser opens it without a certificate warning.
    rec.info.approval_url =
        "http://" + options.host + ":" + std::to_string(bound_port) + "/__sim/approve?requestId=" + rec.info.request_id;
    rec.info.start_body = body;
    Json ans = {{"ok", true},
                {"requestId", rec.info.request_id},
                {"secret", rec.info.secret},
                {"approvalUrl", rec.info.approval_url},
                {"expiresAt", utc_iso(rec.info.expires_at)},
                {"pollIntervalSeconds", 2}};
    log("bootstrap " + rec.info.request_id + " for device '" + rec.info.device_id + "' waits for approval at " +
        rec.info.approval_url);
    bootstrap_list.push_back(std::move(rec));
    changed();
    return json_reply(200, ans);
  }
  if (ep == "bootstrap_status") {
    if (in.method != "POST") return refusal(405, "", "Use POST.");
    if (auto r = version_refusal_locked(text_of(body, "appVersion"))) return *r;
    std::string rid = text_of(body, "requestId");
    BootstrapRec* rec = find_bootstrap(rid, false);
    if (rid.empty() || !rec) return refusal(404, "BOOTSTRAP_NOT_FOUND", "Authorization request not found.");
    if (text_of(body, "secret") != rec->info.secret)
      return refusal(403, "BOOTSTRAP_SECRET_INVALID", "Authorization request secret does not match.");
    rec->info.status_polls++;
    changed();
    if (rec->info.state == BootstrapState::Pending && auto_approve && !rec->held) approve_locked(*rec, ApprovalSpec{});
    switch (rec->info.state) {
      case BootstrapState::Expired:
        return refusal(410, "BOOTSTRAP_EXPIRED", "Authorization request expired.");
      case BootstrapState::Denied:
        return refusal(403, "BOOTSTRAP_DENIED", "Authorization request was denied.");
      case BootstrapState::Pending:
        return json_reply(200, Json{{"ok", true},
                                    {"approved", false},
                                    {"status", "PENDING"},
                                    {"expiresAt", utc_iso(rec->info.expires_at)}});
      case BootstrapState::Approved:
        break;
    }
    const ApprovalSpec& s = *rec->approval;
    Json ans = {{"ok", true},
                {"approved", true},
                {"status", "APPROVED"},
                {"email", s.email},
                {"accountName", s.account_name},
                {"deviceId", s.device_id},
                {"deviceToken", s.token},
                {"wsUrl", ws_origin_locked() + kWsPath},
                {"fallbackCommandUrl", origin_locked() + kFallbackCommandPath},
                {"fallbackAckUrl", origin_locked() + kFallbackAckPath}};
    if (s.shutdown_seconds > 0) ans["shutdownSeconds"] = s.shutdown_seconds;
    return json_reply(200, ans);
  }
  if (ep == "other" || ep == "websocket") return refusal(404, "NOT_FOUND", "Not found: " + in.path);

  // Every other endpoint belongs to a paired device.
  if (auto r = authorize_locked(in, device_id)) return *r;
  DeviceInfo* dev = find_device(device_id);
  dev->last_seen = now;
  std::string app_version = in.header("x-device-version");
  if (app_version.empty()) app_version = text_of(body, "appVersion");
  bool get = in.method == "GET";

  if (ep == "fallback_command") {
    if (get) return refusal(405, "", "Use POST.");
    if (auto r = version_refusal_locked(app_version)) return *r;
    dev->metadata = body;
    if (has_inventory(body)) dev->inventory = body;
    Json ans = {{"ok", true},
                {"shutdownSeconds", dev->shutdown_seconds},
                {"pollAfterSeconds", poll_after_seconds},
                {"serverTime", utc_iso(now)}};
    for (auto& c : command_list) {
      if (c.info.device_id != device_id || c.info.acked) continue;
      bool on_open_ws = false;
      for (auto id : c.ws_conns)
        for (auto& e : ws_list)
          if (e.conn_id == id && !e.handle.expired()) on_open_ws = true;
      if (on_open_ws) continue;
      c.info.deliveries.push_back("HTTP_FALLBACK");
      ans["command"] = command_message(c.info, false);
      break;
    }
    changed();
    return json_reply(200, ans);
  }
  if (ep == "fallback_ack") {
    if (get) return refusal(405, "", "Use POST.");
    if (auto r = version_refusal_locked(app_version)) return *r;
    record_ack_locked(device_id, "HTTP_FALLBACK", body);
    return json_reply(200, Json{{"ok", true}, {"status", "RECORDED"}, {"commandId", text_of(body, "commandId")}});
  }
  if (ep == "local_event") {
    if (get) return refusal(405, "", "Use POST.");
    event_list.push_back(LocalEventRecord{device_id, "HTTP", body, now});
    log("local event " + text_of(body, "eventType") + " from " + device_id + " over HTTP");
    changed();
    return json_reply(200, Json{{"ok", true}, {"status", "RECORDED"}});
  }
  if (ep == "offline") {
    if (get) return refusal(405, "", "Use POST.");
    log("device " + device_id + " announced offline");
    changed();
    return json_reply(200, Json{{"ok", true}});
  }
  if (ep == "attendance_state" || ep == "attendance_verify") {
    if (!get) return refusal(405, "", "Use GET.");
    SessionInfo* s = active_session_locked(device_id);
    if (ep == "attendance_verify") {
      std::string asked = parse_query(in.query)["sessionId"];
      if (s) return json_reply(200, session_json(*s));
      return json_reply(200, Json{{"ok", true},
                                  {"active", false},
                                  {"status", "CLOSED"},
                                  {"sessionId", asked},
                                  {"attendanceStatus", "ON_SHIFT"},
                                  {"serverTime", utc_iso(now)}});
    }
    if (s) return json_reply(200, session_json(*s));
    return json_reply(200, Json{{"ok", true},
                                {"active", false},
                                {"status", "NONE"},
                                {"sessionId", ""},
                                {"leaveActionId", ""},
                                {"localWatchdog", true},
                                {"attendanceStatus", "ON_SHIFT"},
                                {"serverTime", utc_iso(now)}});
  }
  if (ep == "attendance_action") {
    if (get) return refusal(405, "", "Use POST.");
    if (auto r = version_refusal_locked(app_version)) return *r;
    std::string action_id = text_of(body, "actionId");
    if (action_id.empty()) action_id = text_of(body, "requestId");
    std::string action = text_of(body, "action");
    for (auto& ch : action) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (action != "LEAVE" && action != "BACK")
      return refusal(400, "INVALID_ACTION", "Unsupported attendance action: " + action);
    if (action_id.empty()) return refusal(400, "INVALID_REQUEST", "actionId is required.");
    std::string key = device_id + "/" + action_id;
    if (auto it = action_answers.find(key); it != action_answers.end()) {
      log(action + " " + action_id + " repeated; stored answer sent again");
      return json_reply(it->second.first, it->second.second);
    }
    Json ans;
    if (action == "LEAVE") {
      SessionInfo* active = active_session_locked(device_id);
      SessionInfo session;
      std::string status = "ACTIVE";
      if (active && active->leave_action_id == action_id) {
        session = *active;
      } else if (active) {
        return refusal(409, "ACTIVE_LEAVE_EXISTS",
                       "A Leave is already active for this employee. Press Back before starting another Leave.");
      } else {
        const SessionInfo* closed = nullptr;
        for (auto& s : session_list)
          if (s.device_id == device_id && s.leave_action_id == action_id) closed = &s;
        if (closed) {
          session = *closed;  // settled and already ended in the portal
          status = "CLOSED";
        } else {
          std::string reason = text_of(body, "reasonId");
          if (reason.empty()) return refusal(422, "INVALID_LEAVE_REASON", "Select a valid Leave reason.");
          SessionInfo s;
          s.leave_action_id = action_id;
          s.reason_id = reason;
          s.language = text_of(body, "language");
          s.shutdown_seconds = static_cast<int>(int_of(body, "shutdownSeconds", 0));
          if (auto t = parse_iso(text_of(body, "capturedAt"))) s.leave_started_at = *t;
          session = open_session_locked(device_id, s);
        }
      }
      ans = {{"ok", true},
             {"status", status},
             {"action", "LEAVE"},
             {"actionId", action_id},
             {"requestId", action_id},
             {"sessionId", session.session_id},
             {"leaveActionId", session.leave_action_id},
             {"leaveStartedAt", utc_iso(session.leave_started_at)},
             {"shutdownDueAt", utc_iso(session.shutdown_due_at)},
             {"shutdownSeconds", session.shutdown_seconds},
             {"durationSeconds", session.shutdown_seconds},
             {"reasonId", session.reason_id},
             {"language", session.language},
             {"attendanceStatus", status == "ACTIVE" ? "ON_LEAVE" : "ON_SHIFT"},
             {"message", "Leave recorded."}};
    } else {
      std::string sid = text_of(body, "sessionId");
      SessionInfo* active = active_session_locked(device_id);
      std::string closed_id = sid;
      std::string message = "Back recorded.";
      if (active && (sid.empty() || sid == active->session_id)) {
        active->active = false;
        active->closed_by = "BACK";
        active->back_action_id = action_id;
        closed_id = active->session_id;
        log("session " + closed_id + " closed by Back " + action_id);
      } else if (active) {
        bool known_closed = false;
        for (auto& s : session_list)
          if (s.device_id == device_id && s.session_id == sid && !s.active) known_closed = true;
        if (!known_closed) return refusal(409, "ATTENDANCE_SESSION_CHANGED", "The active Leave session has changed.");
        message = "That Leave was already closed.";
      } else {
        message = "No active Leave; the employee is already back.";
      }
      ans = {{"ok", true},
             {"status", "CLOSED"},
             {"action", "BACK"},
             {"actionId", action_id},
             {"requestId", action_id},
             {"sessionId", closed_id},
             {"leaveActionId", text_of(body, "leaveActionId")},
             {"backAt", utc_iso(now)},
             {"attendanceStatus", "ON_SHIFT"},
             {"message", message}};
    }
    action_answers[key] = {200, ans};
    changed();
    return json_reply(200, ans);
  }
  return refusal(404, "NOT_FOUND", "Not found: " + in.path);
}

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
  dev->last_seen = now_epoch();
  Json hello = {{"type", "hello"},
                {"serverVersion", kServerVersion},
                {"minimumApplicationVersion", version.minimum_version},
                {"latestApplicationVersion", version.latest_version},
                {"shutdownSeconds", dev->shutdown_seconds},
                {"deviceId", device_id},
                {"serverTime", utc_iso(now_epoch())}};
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
  m.received_at = now_epoch();
  m.device_id = device_id;
  m.text = text;
  Json parsed = Json::parse(text, nullptr, false);
  m.json = parsed.is_discarded() ? Json(nullptr) : parsed;
  ws_message_list.push_back(m);
  DeviceInfo* dev = find_device(device_id);
  if (dev) dev->last_seen = m.received_at;
  std::string type = m.json.is_object() ? text_of(m.json, "type") : "";
  if (type == "ready") {
    if (dev) dev->metadata = m.json;
  } else if (type == "inventory") {
    if (dev) dev->inventory = m.json;
    out.push_back(wire_dump(Json{
        {"type", "inventory_ack"}, {"complete", inventory_complete(m.json)}, {"receivedAt", utc_iso(m.received_at)}}));
  } else if (type == "ping") {
    out.push_back(wire_dump(Json{{"type", "heartbeat_ack"}, {"serverTime", utc_iso(m.received_at)}}));
  } else if (type == "ack") {
    record_ack_locked(device_id, "WEBSOCKET", m.json);
    std::string id = text_of(m.json, "commandId");
    out.push_back(wire_dump(Json{{"type", "ack_receipt"}, {"commandId", id}, {"status", "RECORDED"}}));
  } else if (type == "local_event") {
    event_list.push_back(LocalEventRecord{device_id, "WEBSOCKET", m.json, m.received_at});
    log("local event " + text_of(m.json, "eventType") + " from " + device_id + " over WebSocket");
  } else if (!m.json.is_object()) {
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

// ---------------------------------------------------------------- public API

PortalSimulator::PortalSimulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->self = this;
  impl_->log_start();
  impl_->auto_approve = impl_->options.auto_approve;
}

PortalSimulator::~PortalSimulator() {
  stop();
  impl_->log_stop();  // every line logged so far has been handed out
}

void PortalSimulator::start() {
  impl_->net_start();
}
void PortalSimulator::stop() {
  impl_->net_stop();
}
bool PortalSimulator::running() const {
  return impl_->is_running;
}

std::uint16_t PortalSimulator::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}
std::string PortalSimulator::origin() const {
  std::lock_guard lock(impl_->mu);
  return impl_->origin_locked();
}
std::string PortalSimulator::ws_url() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_origin_locked() + kWsPath;
}
std::string PortalSimulator::fallback_command_url() const {
  return origin() + kFallbackCommandPath;
}
std::string PortalSimulator::fallback_ack_url() const {
  return origin() + kFallbackAckPath;
}
std::string PortalSimulator::cert_file() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cert_path;
}

void PortalSimulator::reset() {
  std::vector<std::shared_ptr<WsHandle>> handles;
  {
    std::lock_guard lock(impl_->mu);
    handles = impl_->ws_handles_locked("");
    impl_->device_list.clear();
    impl_->bootstrap_list.clear();
    impl_->session_list.clear();
    impl_->command_list.clear();
    impl_->action_answers.clear();
    impl_->version = VersionPolicy{};
    impl_->poll_after_seconds = 15;
    impl_->auto_approve = impl_->options.auto_approve;
    impl_->faults.clear();
    impl_->responders.clear();
    impl_->request_list.clear();
    impl_->ws_message_list.clear();
    impl_->ack_list.clear();
    impl_->event_list.clear();
    impl_->changed();
  }
  for (auto& h : handles) h->close(1012, "Simulator reset");
}

DeviceInfo PortalSimulator::add_device(const DeviceSpec& spec) {
  std::lock_guard lock(impl_->mu);
  DeviceInfo d = impl_->add_device_locked(spec);
  impl_->log("device " + d.device_id + " added");
  return d;
}

void PortalSimulator::revoke_device(const std::string& device_id) {
  std::lock_guard lock(impl_->mu);
  DeviceInfo* d = impl_->find_device(device_id);
  if (!d) throw std::invalid_argument("Unknown device: " + device_id);
  d->revoked = true;
  impl_->changed();
}

void PortalSimulator::set_device_token(const std::string& device_id, const std::string& token) {
  std::lock_guard lock(impl_->mu);
  DeviceInfo* d = impl_->find_device(device_id);
  if (!d) throw std::invalid_argument("Unknown device: " + device_id);
  d->token = token;
  d->authorization = "Device " + d->device_id + "." + d->token;
  impl_->changed();
}

void PortalSimulator::set_shutdown_seconds(const std::string& device_id, int seconds) {
  std::lock_guard lock(impl_->mu);
  DeviceInfo* d = impl_->find_device(device_id);
  if (!d) throw std::invalid_argument("Unknown device: " + device_id);
  d->shutdown_seconds = seconds;
  impl_->changed();
}

void PortalSimulator::set_poll_after_seconds(int seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->poll_after_seconds = seconds;
}

std::optional<DeviceInfo> PortalSimulator::device(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  if (DeviceInfo* d = impl_->find_device(device_id)) return *d;
  return std::nullopt;
}

std::vector<DeviceInfo> PortalSimulator::devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device_list;
}

void PortalSimulator::set_auto_approve(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->auto_approve = on;
}

std::vector<BootstrapInfo> PortalSimulator::bootstraps() const {
  std::lock_guard lock(impl_->mu);
  impl_->find_bootstrap("-", false);  // refreshes expiry states
  std::vector<BootstrapInfo> out;
  for (auto& b : impl_->bootstrap_list) out.push_back(b.info);
  return out;
}

std::optional<DeviceInfo> PortalSimulator::approve_bootstrap(const std::string& request_id, const ApprovalSpec& spec) {
  std::lock_guard lock(impl_->mu);
  BootstrapRec* rec = impl_->find_bootstrap(request_id, true);
  if (!rec) return std::nullopt;
  DeviceInfo d = impl_->approve_locked(*rec, spec);
  impl_->log("bootstrap " + rec->info.request_id + " approved for device " + d.device_id);
  return d;
}

bool PortalSimulator::expire_bootstrap(const std::string& request_id) {
  std::lock_guard lock(impl_->mu);
  BootstrapRec* rec = impl_->find_bootstrap(request_id, true);
  if (!rec) return false;
  rec->info.state = BootstrapState::Expired;
  rec->info.expires_at = std::min(rec->info.expires_at, now_epoch());
  impl_->changed();
  return true;
}

bool PortalSimulator::deny_bootstrap(const std::string& request_id) {
  std::lock_guard lock(impl_->mu);
  BootstrapRec* rec = impl_->find_bootstrap(request_id, true);
  if (!rec) return false;
  rec->info.state = BootstrapState::Denied;
  impl_->changed();
  return true;
}

LeaveResult PortalSimulator::portal_leave(const std::string& device_id, const LeaveSpec& spec) {
  std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>> sends;
  LeaveResult result;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
    if (impl_->active_session_locked(device_id))
      throw std::runtime_error("ACTIVE_LEAVE_EXISTS: the device already has an active Leave");
    double now = now_epoch();
    result.request_id = "leave-" + uuid4();
    if (spec.open_now) {
      SessionInfo s;
      s.leave_action_id = result.request_id;
      s.reason_id = spec.reason_id;
      s.language = spec.language;
      s.shutdown_seconds = spec.shutdown_seconds;
      s.leave_started_at = now;
      result.session_id = impl_->open_session_locked(device_id, s).session_id;
    }
    Json payload = {{"requestId", result.request_id},
                    {"actionId", result.request_id},
                    {"reasonId", spec.reason_id},
                    {"language", spec.language},
                    {"shutdownSeconds", spec.shutdown_seconds},
                    {"clientRequestedAt", utc_iso(now)},
                    {"capturedAt", utc_iso(now)}};
    result.command_id = impl_->queue_command_locked(device_id, "V2_LEAVE", payload, spec.expires_at, "", sends);
  }
  impl_->deliver_after_unlock(sends);
  return result;
}

std::string PortalSimulator::portal_back(const std::string& device_id) {
  std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>> sends;
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
    std::string request_id = "back-" + uuid4();
    std::string sid, leave_id, language = "en";
    if (SessionInfo* s = impl_->active_session_locked(device_id)) {
      s->active = false;
      s->closed_by = "PORTAL_BACK";
      s->back_action_id = request_id;
      sid = s->session_id;
      leave_id = s->leave_action_id;
      language = s->language;
      impl_->log("session " + sid + " closed by a portal Back");
    }
    std::string now = utc_iso(now_epoch());
    Json payload = {{"requestId", request_id},   {"actionId", request_id}, {"sessionId", sid},
                    {"leaveActionId", leave_id}, {"language", language},   {"clientRequestedAt", now},
                    {"capturedAt", now}};
    id = impl_->queue_command_locked(device_id, "V2_BACK", payload, std::nullopt, "", sends);
  }
  impl_->deliver_after_unlock(sends);
  return id;
}

std::string PortalSimulator::portal_cancel(const std::string& device_id) {
  std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>> sends;
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
    std::string sid;
    if (SessionInfo* s = impl_->active_session_locked(device_id)) {
      s->active = false;
      s->closed_by = "PORTAL_CANCEL";
      sid = s->session_id;
      impl_->log("session " + sid + " cancelled in the portal");
    }
    id = impl_->queue_command_locked(device_id, "CANCEL", Json{{"sessionId", sid}}, std::nullopt, "", sends);
  }
  impl_->deliver_after_unlock(sends);
  return id;
}

SessionInfo PortalSimulator::start_session(const std::string& device_id, SessionInfo session) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
  return impl_->open_session_locked(device_id, std::move(session));
}

void PortalSimulator::close_session(const std::string& device_id) {
  std::lock_guard lock(impl_->mu);
  if (SessionInfo* s = impl_->active_session_locked(device_id)) {
    s->active = false;
    s->closed_by = "CLOSED";
    impl_->changed();
  }
}

std::optional<SessionInfo> PortalSimulator::active_session(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  if (SessionInfo* s = impl_->active_session_locked(device_id)) return *s;
  return std::nullopt;
}

std::vector<SessionInfo> PortalSimulator::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session_list;
}

std::string PortalSimulator::queue_command(const std::string& device_id, const std::string& command, Json payload,
                                           std::optional<std::string> expires_at, std::string command_id) {
  std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>> sends;
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->queue_command_locked(device_id, command, std::move(payload), std::move(expires_at),
                                     std::move(command_id), sends);
  }
  impl_->deliver_after_unlock(sends);
  return id;
}

std::vector<CommandInfo> PortalSimulator::commands() const {
  std::lock_guard lock(impl_->mu);
  std::vector<CommandInfo> out;
  for (auto& c : impl_->command_list) out.push_back(c.info);
  return out;
}

void PortalSimulator::set_version_policy(const VersionPolicy& policy) {
  std::lock_guard lock(impl_->mu);
  impl_->version = policy;
  impl_->changed();
}

VersionPolicy PortalSimulator::version_policy() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

void PortalSimulator::ws_close(const std::string& device_id, std::uint16_t code, const std::string& reason) {
  std::vector<std::shared_ptr<WsHandle>> hs;
  {
    std::lock_guard lock(impl_->mu);
    hs = impl_->ws_handles_locked(device_id);
  }
  for (auto& h : hs) h->close(code, reason);
}

void PortalSimulator::ws_drop(const std::string& device_id) {
  std::vector<std::shared_ptr<WsHandle>> hs;
  {
    std::lock_guard lock(impl_->mu);
    hs = impl_->ws_handles_locked(device_id);
  }
  for (auto& h : hs) h->drop();
}

void PortalSimulator::ws_freeze(const std::string& device_id, bool frozen) {
  std::vector<std::shared_ptr<WsHandle>> hs;
  {
    std::lock_guard lock(impl_->mu);
    hs = impl_->ws_handles_locked(device_id);
  }
  for (auto& h : hs) h->freeze(frozen);
}

void PortalSimulator::ws_send(const std::string& device_id, const Json& message) {
  ws_send_raw(device_id, wire_dump(message));
}

void PortalSimulator::ws_send_raw(const std::string& device_id, const std::string& text) {
  std::vector<std::shared_ptr<WsHandle>> hs;
  {
    std::lock_guard lock(impl_->mu);
    hs = impl_->ws_handles_locked(device_id);
  }
  for (auto& h : hs) h->send_text(text);
}

void PortalSimulator::send_presence_challenge(const std::string& device_id, const std::string& nonce) {
  ws_send(device_id, Json{{"type", "presence_challenge"}, {"nonce", nonce}, {"sentAt", utc_iso(now_epoch())}});
}

int PortalSimulator::ws_connection_count(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->ws_handles_locked(device_id).size());
}

void PortalSimulator::add_fault(const std::string& endpoint, const Fault& fault) {
  if (!known_endpoint(endpoint)) throw std::invalid_argument("Unknown endpoint: " + endpoint);
  std::lock_guard lock(impl_->mu);
  Fault f = fault;
  if (f.count == 0) f.count = 1;
  impl_->faults[endpoint].push_back(f);
  impl_->changed();
}

void PortalSimulator::clear_faults(const std::string& endpoint) {
  std::lock_guard lock(impl_->mu);
  if (endpoint.empty())
    impl_->faults.clear();
  else
    impl_->faults.erase(endpoint);
}

void PortalSimulator::set_responder(const std::string& endpoint, Responder responder) {
  if (!known_endpoint(endpoint)) throw std::invalid_argument("Unknown endpoint: " + endpoint);
  std::lock_guard lock(impl_->mu);
  if (responder)
    impl_->responders[endpoint] = std::move(responder);
  else
    impl_->responders.erase(endpoint);
}

std::size_t PortalSimulator::pending_faults(const std::string& endpoint) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->faults.find(endpoint);
  return it == impl_->faults.end() ? 0 : it->second.size();
}

std::vector<RecordedRequest> PortalSimulator::requests(const std::string& endpoint) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->request_list)
    if (endpoint.empty() || r.endpoint == endpoint) out.push_back(r);
  return out;
}

std::vector<WsMessage> PortalSimulator::ws_messages(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<WsMessage> out;
  for (auto& m : impl_->ws_message_list)
    if (device_id.empty() || m.device_id == device_id) out.push_back(m);
  return out;
}

std::vector<AckRecord> PortalSimulator::acks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ack_list;
}

std::vector<LocalEventRecord> PortalSimulator::local_events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->event_list;
}

void PortalSimulator::clear_records() {
  std::lock_guard lock(impl_->mu);
  impl_->request_list.clear();
  impl_->ws_message_list.clear();
  impl_->ack_list.clear();
  impl_->event_list.clear();
  impl_->changed();
}

bool PortalSimulator::wait_for_requests(const std::string& endpoint, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& r : impl_->request_list)
      if (endpoint.empty() || r.endpoint == endpoint) ++n;
    return n >= count;
  });
}

bool PortalSimulator::wait_for_ack(const std::string& command_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (auto& a : impl_->ack_list) {
      std::string id = text_of(a.ack, "commandId");
      if (id.empty()) id = text_of(a.ack, "command_id");
      if (id == command_id) return true;
    }
    return false;
  });
}

bool PortalSimulator::wait_for_ws(const std::string& device_id, int connections,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    int n = 0;
    for (auto& e : impl_->ws_list)
      if ((device_id.empty() || e.device_id == device_id) && !e.handle.expired()) ++n;
    return n == connections;
  });
}

bool PortalSimulator::wait_for_ws_message(const std::string& type, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& m : impl_->ws_message_list)
      if (type.empty() || (m.json.is_object() && text_of(m.json, "type") == type)) ++n;
    return n >= count;
  });
}

Json PortalSimulator::state_json() const {
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  s.find_bootstrap("-", false);
  Json devices = Json::array();
  for (auto& d : s.device_list) {
    int n = 0;
    for (auto& e : s.ws_list)
      if (e.device_id == d.device_id && !e.handle.expired()) ++n;
    devices.push_back(device_json(d, n));
  }
  Json boots = Json::array();
  for (auto& b : s.bootstrap_list) {
    boots.push_back(Json{{"requestId", b.info.request_id},
                         {"deviceId", b.info.device_id},
                         {"state", to_string(b.info.state)},
                         {"approvalUrl", b.info.approval_url},
                         {"createdAt", utc_iso(b.info.created_at)},
                         {"expiresAt", utc_iso(b.info.expires_at)},
                         {"statusPolls", b.info.status_polls},
                         {"computerName", b.info.start_body.value("computerName", "")}});
  }
  Json sessions = Json::array();
  for (auto& x : s.session_list) sessions.push_back(session_state_json(x));
  Json commands = Json::array();
  for (auto& c : s.command_list) {
    Json j = s.command_message(c.info, false);
    j["deviceId"] = c.info.device_id;
    j["deliveries"] = c.info.deliveries;
    j["acked"] = c.info.acked;
    j["ack"] = c.info.ack;
    commands.push_back(j);
  }
  Json faults = Json::object();
  for (auto& [ep, q] : s.faults) {
    Json list = Json::array();
    for (auto& f : q) list.push_back(fault_json(f));
    if (!list.empty()) faults[ep] = list;
  }
  return Json{{"ok", true},
              {"origin", s.origin_locked()},
              {"wsUrl", s.ws_origin_locked() + kWsPath},
              {"fallbackCommandUrl", s.origin_locked() + kFallbackCommandPath},
              {"fallbackAckUrl", s.origin_locked() + kFallbackAckPath},
              {"certFile", s.cert_path},
              {"autoApprove", s.auto_approve},
              {"pollAfterSeconds", s.poll_after_seconds},
              {"version",
               {{"minimumVersion", s.version.minimum_version},
                {"latestVersion", s.version.latest_version},
                {"downloadUrl", s.version.download_url},
                {"enforceOnRequests", s.version.enforce_on_requests}}},
              {"devices", devices},
              {"bootstraps", boots},
              {"sessions", sessions},
              {"commands", commands},
              {"faults", faults},
              {"requestCount", s.request_list.size()},
              {"ackCount", s.ack_list.size()},
              {"localEventCount", s.event_list.size()}};
}

// ---------------------------------------------------------------- control interface

bool PortalSimulator::Impl::is_control(const Incoming& in) const {
  return in.path == "/" || in.path == "/__sim" || in.path.rfind("/__sim/", 0) == 0 || in.path == "/favicon.ico";
}

namespace {

Fault fault_from_json(const Json& b) {
  Fault f;
  std::string kind = text_of(b, "kind");
  auto k = fault_kind_from_name(kind.empty() ? "json" : kind);
  if (!k) throw std::invalid_argument("Unknown fault kind: " + kind);
  f.kind = *k;
  f.status = static_cast<int>(int_of(b, "status", f.kind == FaultKind::WsRefuse ? 401 : 500));
  if (b.contains("json")) f.json = b["json"];
  if (f.kind == FaultKind::Json && !b.contains("json"))
    f.json = Json{{"ok", false}, {"message", "Simulated HTTP " + std::to_string(f.status)}};
  f.body = text_of(b, "body");
  if (b.contains("body") && b["body"].is_string()) f.body = b["body"].get<std::string>();
  if (b.contains("contentType")) f.content_type = text_of(b, "contentType");
  f.delay = std::chrono::milliseconds(int_of(b, "delayMs", 0));
  f.count = static_cast<int>(int_of(b, "count", 1));
  f.process = bool_of(b, "process", false);
  f.echo_session_id = bool_of(b, "echoSessionId", false);
  f.ws_code = static_cast<std::uint16_t>(int_of(b, "wsCode", 1011));
  f.ws_reason = b.contains("wsReason") && b["wsReason"].is_string() ? b["wsReason"].get<std::string>() : "";
  f.skip_hello = bool_of(b, "skipHello", false);
  return f;
}

Answer html(const std::string& page) {
  Answer a;
  a.content_type = "text/html; charset=utf-8";
  a.body = page;
  return a;
}

}  // namespace

Answer PortalSimulator::Impl::control(const Incoming& in) {
  Json b = parse_object(in.body);
  const std::string& p = in.path;
  auto q = parse_query(in.query);
  auto ok = [](Json extra = Json::object()) {
    Json j = {{"ok", true}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return json_reply(200, j);
  };
  auto need = [&](const char* key) {
    std::string v = text_of(b, key);
    if (v.empty()) throw std::invalid_argument(std::string("'") + key + "' is required");
    return v;
  };
  // Borrow the public members: they take the lock themselves.
  PortalSimulator& sim = *self;
  try {
    if (auto answer = pairing_route(sim, in)) return *answer;
    if (p == "/favicon.ico") {
      Answer a;
      a.status = 204;
      a.content_type = "image/x-icon";
      return a;
    }
    if (p == "/" || p == "/__sim" || p == "/__sim/") return html(page_html());
    if (p == "/__sim/state") return json_reply(200, sim.state_json());
    if (p == "/__sim/requests") {
      std::uint64_t since = q.count("since") ? std::stoull("0" + q["since"]) : 0;
      Json list = Json::array();
      for (auto& r : sim.requests(q["endpoint"]))
        if (r.seq > since) list.push_back(request_json(r));
      return ok(Json{{"requests", list}});
    }
    if (p == "/__sim/ws-messages") {
      Json list = Json::array();
      for (auto& m : sim.ws_messages(q["deviceId"]))
        list.push_back(Json{{"seq", m.seq},
                            {"receivedAt", utc_iso(m.received_at)},
                            {"deviceId", m.device_id},
                            {"text", m.text},
                            {"json", m.json}});
      return ok(Json{{"messages", list}});
    }
    if (p == "/__sim/acks") {
      Json list = Json::array();
      for (auto& a : sim.acks())
        list.push_back(
            Json{{"deviceId", a.device_id}, {"via", a.via}, {"ack", a.ack}, {"receivedAt", utc_iso(a.received_at)}});
      return ok(Json{{"acks", list}});
    }
    if (p == "/__sim/local-events") {
      Json list = Json::array();
      for (auto& e : sim.local_events())
        list.push_back(Json{
            {"deviceId", e.device_id}, {"via", e.via}, {"event", e.event}, {"receivedAt", utc_iso(e.received_at)}});
      return ok(Json{{"events", list}});
    }
    if (in.method != "POST") return refusal(405, "", "Use POST for " + p);

    if (p == "/__sim/reset") {
      sim.reset();
      return ok();
    }
    if (p == "/__sim/records/clear") {
      sim.clear_records();
      return ok();
    }
    if (p == "/__sim/devices") {
      DeviceSpec s;
      s.device_id = text_of(b, "deviceId");
      s.token = text_of(b, "token");
      if (b.contains("email")) s.email = text_of(b, "email");
      if (b.contains("accountName")) s.account_name = text_of(b, "accountName");
      s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 1800));
      DeviceInfo d = sim.add_device(s);
      return ok(Json{{"deviceId", d.device_id}, {"token", d.token}, {"authorization", d.authorization}});
    }
    if (p == "/__sim/devices/revoke") {
      sim.revoke_device(need("deviceId"));
      return ok();
    }
    if (p == "/__sim/devices/token") {
      sim.set_device_token(need("deviceId"), need("token"));
      return ok();
    }
    if (p == "/__sim/devices/shutdown-seconds") {
      sim.set_shutdown_seconds(need("deviceId"), static_cast<int>(int_of(b, "seconds", 1800)));
      return ok();
    }
    if (p == "/__sim/bootstrap/approve") {
      ApprovalSpec s;
      if (b.contains("email")) s.email = text_of(b, "email");
      if (b.contains("accountName")) s.account_name = text_of(b, "accountName");
      s.device_id = text_of(b, "deviceId");
      s.token = text_of(b, "token");
      s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 1800));
      auto d = sim.approve_bootstrap(text_of(b, "requestId"), s);
      if (!d) return refusal(404, "", "No such pending authorization request.");
      return ok(Json{{"deviceId", d->device_id}, {"token", d->token}});
    }
    if (p == "/__sim/bootstrap/expire") {
      if (!sim.expire_bootstrap(text_of(b, "requestId")))
        return refusal(404, "", "No such pending authorization request.");
      return ok();
    }
    if (p == "/__sim/bootstrap/deny") {
      if (!sim.deny_bootstrap(text_of(b, "requestId")))
        return refusal(404, "", "No such pending authorization request.");
      return ok();
    }
    if (p == "/__sim/bootstrap/auto") {
      sim.set_auto_approve(bool_of(b, "enabled", true));
      return ok();
    }
    if (p == "/__sim/leave") {
      LeaveSpec s;
      if (!text_of(b, "reasonId").empty()) s.reason_id = text_of(b, "reasonId");
      if (!text_of(b, "language").empty()) s.language = text_of(b, "language");
      s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 1800));
      s.open_now = bool_of(b, "openNow", true);
      if (!text_of(b, "expiresAt").empty()) s.expires_at = text_of(b, "expiresAt");
      try {
        auto r = sim.portal_leave(need("deviceId"), s);
        return ok(Json{{"commandId", r.command_id}, {"requestId", r.request_id}, {"sessionId", r.session_id}});
      } catch (const std::runtime_error& e) {
        if (dynamic_cast<const std::invalid_argument*>(&e)) throw;
        return refusal(409, "ACTIVE_LEAVE_EXISTS", e.what());
      }
    }
    if (p == "/__sim/back") return ok(Json{{"commandId", sim.portal_back(need("deviceId"))}});
    if (p == "/__sim/cancel") return ok(Json{{"commandId", sim.portal_cancel(need("deviceId"))}});
    if (p == "/__sim/session") {
      SessionInfo s;
      s.session_id = text_of(b, "sessionId");
      s.leave_action_id = text_of(b, "leaveActionId");
      s.reason_id = text_of(b, "reasonId");
      s.language = text_of(b, "language");
      s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 0));
      if (auto t = parse_iso(text_of(b, "leaveStartedAt"))) s.leave_started_at = *t;
      if (auto t = parse_iso(text_of(b, "shutdownDueAt"))) s.shutdown_due_at = *t;
      s.local_watchdog = bool_of(b, "localWatchdog", true);
      auto r = sim.start_session(need("deviceId"), s);
      return ok(Json{{"sessionId", r.session_id},
                     {"leaveActionId", r.leave_action_id},
                     {"shutdownDueAt", utc_iso(r.shutdown_due_at)}});
    }
    if (p == "/__sim/session/close") {
      sim.close_session(need("deviceId"));
      return ok();
    }
    if (p == "/__sim/commands") {
      std::optional<std::string> exp;
      if (!text_of(b, "expiresAt").empty()) exp = text_of(b, "expiresAt");
      Json payload = b.contains("payload") ? b["payload"] : Json::object();
      auto id = sim.queue_command(need("deviceId"), need("command"), payload, exp, text_of(b, "commandId"));
      return ok(Json{{"commandId", id}});
    }
    if (p == "/__sim/version") {
      VersionPolicy v = sim.version_policy();
      if (b.contains("minimumVersion")) v.minimum_version = text_of(b, "minimumVersion");
      if (b.contains("latestVersion")) v.latest_version = text_of(b, "latestVersion");
      if (b.contains("downloadUrl")) v.download_url = text_of(b, "downloadUrl");
      v.enforce_on_requests = bool_of(b, "enforceOnRequests", v.enforce_on_requests);
      sim.set_version_policy(v);
      return ok();
    }
    if (p == "/__sim/poll-after") {
      sim.set_poll_after_seconds(static_cast<int>(int_of(b, "seconds", 15)));
      return ok();
    }
    if (p == "/__sim/faults") {
      sim.add_fault(need("endpoint"), fault_from_json(b));
      return ok();
    }
    if (p == "/__sim/faults/clear") {
      sim.clear_faults(text_of(b, "endpoint"));
      return ok();
    }
    if (p == "/__sim/ws/close") {
      sim.ws_close(need("deviceId"), static_cast<std::uint16_t>(int_of(b, "code", 1000)),
                   b.contains("reason") && b["reason"].is_string() ? b["reason"].get<std::string>() : "");
      return ok();
    }
    if (p == "/__sim/ws/drop") {
      sim.ws_drop(need("deviceId"));
      return ok();
    }
    if (p == "/__sim/ws/freeze") {
      sim.ws_freeze(need("deviceId"), bool_of(b, "frozen", true));
      return ok();
    }
    if (p == "/__sim/ws/send") {
      if (b.contains("message"))
        sim.ws_send(need("deviceId"), b["message"]);
      else
        sim.ws_send_raw(need("deviceId"), b.contains("raw") && b["raw"].is_string() ? b["raw"].get<std::string>() : "");
      return ok();
    }
    if (p == "/__sim/ws/presence") {
      sim.send_presence_challenge(need("deviceId"), text_of(b, "nonce"));
      return ok();
    }
    return refusal(404, "", "Unknown control path: " + p);
  } catch (const std::exception& e) {
    return refusal(400, "", e.what());
  }
}

}  // namespace orvo::sim
