// The control interface (/__sim/...) and the page for people: JSON over HTTP
// onto the C++ API.

#include <stdexcept>

#include "sim_json.h"

namespace orvo::sim {

bool PortalSimulator::Impl::is_control(const Incoming& in) const {
  return in.path == "/" || in.path == "/__sim" || in.path.rfind("/__sim/", 0) == 0 || in.path == "/favicon.ico";
}

namespace {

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
    if (p == "/favicon.ico") {
      Answer a;
      a.status = 204;
      a.content_type = "image/x-icon";
      return a;
    }
    if (p == "/" || p == "/__sim" || p == "/__sim/") return html(page_html());
    if (p == "/__sim/approve") return html(approval_page_html(q["requestId"]));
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
