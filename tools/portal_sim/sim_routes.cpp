// The answers of the product endpoints.

#include <cctype>

#include "sim_json.h"

namespace orvo::sim {

namespace {

bool has_inventory(const Json& body) {
  for (const char* k : {"cpuName", "osVersion", "ramGb", "storageGb", "collectedAt", "inventoryUpdatedAt"})
    if (body.contains(k)) return true;
  return false;
}

const char* kEndpoints[] = {
    "version",     "bootstrap_start", "bootstrap_status",  "websocket",        "fallback_command",  "fallback_ack",
    "local_event", "offline",         "attendance_action", "attendance_state", "attendance_verify", "download",
    "other"};

}  // namespace

bool known_endpoint(const std::string& name) {
  for (auto* e : kEndpoints)
    if (name == e) return true;
  return false;
}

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
    if (rec->info.state == BootstrapState::Pending && auto_approve) approve_locked(*rec, ApprovalSpec{});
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

}  // namespace orvo::sim
