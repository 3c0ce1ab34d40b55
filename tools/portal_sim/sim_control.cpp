// The control interface (/__sim/...) and the page for people: JSON over HTTP
// onto the C++ API.

#include <stdexcept>

#include "sim_json.h"

namespace orvo::sim {

// Recognizes the control paths and maps each one to a call on the public simulator object.
// control() parses body and query into a Ctl, looks the path up in kControlRoutes and runs the
// handler found there. Most handlers read their fields with defaults, call one or two public
// members and wrap the outcome with ok(). Since those members lock for themselves, the handlers
// run without holding the mutex. Errors travel as exceptions and become a 400 in control(), except
// where a handler answers with its own refusal.
bool PortalSimulator::Impl::is_control(const Incoming& in) const {
  // rfind with position 0 is a prefix test. The closing slash keeps a path such as "/__simple"
  // out, which is why the bare "/__sim" needs its own comparison.
  return in.path == "/" || in.path == "/__sim" || in.path.rfind("/__sim/", 0) == 0 || in.path == "/favicon.ico";
}

namespace {

// Flattens a recorded request for the reply. Header names differ in case and may repeat, while a
// JSON object holds each key once, so names are lowered and repeated values joined: "X-A: 1" and
// "x-a: 2" become "x-a": "1, 2".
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

// Builds a fault from a posted object in which every field may be missing. An absent kind means
// "json", and an unknown one throws, which reaches the client as a 400.
Fault fault_from_json(const Json& b) {
  Fault f;
  std::string kind = text_of(b, "kind");
  auto k = fault_kind_from_name(kind.empty() ? "json" : kind);
  if (!k) throw std::invalid_argument("Unknown fault kind: " + kind);
  f.kind = *k;
  // The default depends on the kind: 401 for a refused WebSocket, 500 for the rest. It has to
  // follow the kind and precede the default body, which quotes the status.
  f.status = static_cast<int>(int_of(b, "status", f.kind == FaultKind::WsRefuse ? 401 : 500));
  if (b.contains("json")) f.json = b["json"];
  // Only a JSON fault without a body of its own gets this one; with status 503 its message reads
  // "Simulated HTTP 503". An explicit null counts as given and is kept.
  if (f.kind == FaultKind::Json && !b.contains("json"))
    f.json = Json{{"ok", false}, {"message", "Simulated HTTP " + std::to_string(f.status)}};
  f.body = text_of(b, "body");
  // A string body is taken over exactly as posted, in place of what text_of() made of it.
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

// One control request; the handlers borrow the public members, which take
// the lock themselves.
struct Ctl {
  // sim and in are references, so a Ctl must not outlive the control() call that made it. b and q
  // are its own parsed copies.
  PortalSimulator& sim;
  const Incoming& in;
  Json b;
  std::map<std::string, std::string> q;

  // Treats a missing field and an empty one alike. The exception ends the handler before the
  // simulator is called, and its text becomes the 400 reply.
  std::string need(const char* key) const {
    std::string v = text_of(b, key);
    if (v.empty()) throw std::invalid_argument(std::string("'") + key + "' is required");
    return v;
  }
};

// Puts the extra fields beside "ok" in one flat object; without an argument the reply is just
// {"ok": true}.
Answer ok(Json extra = Json::object()) {
  Json j = {{"ok", true}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return json_reply(200, j);
}

// Browsers ask for this icon on their own; an empty 204 answers them without an error.
Answer favicon(Ctl&) {
  Answer a;
  a.status = 204;
  a.content_type = "image/x-icon";
  return a;
}

Answer page(Ctl&) {
  return html(page_html());
}

Answer approval_page(Ctl& c) {
  return approval_route(c.sim, c.in);
}

Answer bootstrap_pending(Ctl& c) {
  return bootstrap_pending_route(c.sim, c.in);
}

Answer state(Ctl& c) {
  return json_reply(200, c.sim.state_json());
}

Answer requests(Ctl& c) {
  // The leading "0" lets an empty value parse: "" becomes 0 and "12" becomes "012", read in
  // decimal as 12. Text such as "x" also ends up as 0, because parsing stops at the first
  // character that is no digit.
  std::uint64_t since = c.q.count("since") ? std::stoull("0" + c.q["since"]) : 0;
  Json list = Json::array();
  // For a missing parameter q[...] yields an empty string, which requests() takes as all
  // endpoints.
  for (auto& r : c.sim.requests(c.q["endpoint"]))
    if (r.seq > since) list.push_back(request_json(r));
  return ok(Json{{"requests", list}});
}

Answer ws_messages(Ctl& c) {
  Json list = Json::array();
  for (auto& m : c.sim.ws_messages(c.q["deviceId"]))
    list.push_back(Json{{"seq", m.seq},
                        {"receivedAt", utc_iso(m.received_at)},
                        {"deviceId", m.device_id},
                        {"text", m.text},
                        {"json", m.json}});
  return ok(Json{{"messages", list}});
}

Answer acks(Ctl& c) {
  Json list = Json::array();
  for (auto& a : c.sim.acks())
    list.push_back(
        Json{{"deviceId", a.device_id}, {"via", a.via}, {"ack", a.ack}, {"receivedAt", utc_iso(a.received_at)}});
  return ok(Json{{"acks", list}});
}

Answer local_events(Ctl& c) {
  Json list = Json::array();
  for (auto& e : c.sim.local_events())
    list.push_back(
        Json{{"deviceId", e.device_id}, {"via", e.via}, {"event", e.event}, {"receivedAt", utc_iso(e.received_at)}});
  return ok(Json{{"events", list}});
}

Answer reset(Ctl& c) {
  c.sim.reset();
  return ok();
}

Answer clear_records(Ctl& c) {
  c.sim.clear_records();
  return ok();
}

Answer add_device(Ctl& c) {
  const Json& b = c.b;
  DeviceSpec s;
  s.device_id = text_of(b, "deviceId");
  s.token = text_of(b, "token");
  // Set only when the key is present, so the defaults of DeviceSpec survive otherwise, while an
  // empty value can still be sent on purpose.
  if (b.contains("email")) s.email = text_of(b, "email");
  if (b.contains("accountName")) s.account_name = text_of(b, "accountName");
  s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 1800));
  DeviceInfo d = c.sim.add_device(s);
  return ok(Json{{"deviceId", d.device_id}, {"token", d.token}, {"authorization", d.authorization}});
}

Answer revoke_device(Ctl& c) {
  c.sim.revoke_device(c.need("deviceId"));
  return ok();
}

Answer device_token(Ctl& c) {
  c.sim.set_device_token(c.need("deviceId"), c.need("token"));
  return ok();
}

Answer device_shutdown_seconds(Ctl& c) {
  c.sim.set_shutdown_seconds(c.need("deviceId"), static_cast<int>(int_of(c.b, "seconds", 1800)));
  return ok();
}

// Shared by approve, expire and deny, so all three report a request that was not found in the same
// way.
Answer no_pending_request() {
  return refusal(404, "", "No such pending authorization request.");
}

// requestId is not demanded with need(): a missing one goes on as an empty id, and the lookup in
// the simulator decides whether anything matches.
Answer bootstrap_approve(Ctl& c) {
  const Json& b = c.b;
  ApprovalSpec s;
  if (b.contains("email")) s.email = text_of(b, "email");
  if (b.contains("accountName")) s.account_name = text_of(b, "accountName");
  s.device_id = text_of(b, "deviceId");
  s.token = text_of(b, "token");
  s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 1800));
  auto d = c.sim.approve_bootstrap(text_of(b, "requestId"), s);
  if (!d) return no_pending_request();
  return ok(Json{{"deviceId", d->device_id}, {"token", d->token}});
}

Answer bootstrap_expire(Ctl& c) {
  if (!c.sim.expire_bootstrap(text_of(c.b, "requestId"))) return no_pending_request();
  return ok();
}

Answer bootstrap_deny(Ctl& c) {
  if (!c.sim.deny_bootstrap(text_of(c.b, "requestId"))) return no_pending_request();
  return ok();
}

Answer bootstrap_auto(Ctl& c) {
  c.sim.set_auto_approve(bool_of(c.b, "enabled", true));
  return ok();
}

Answer portal_leave(Ctl& c) {
  const Json& b = c.b;
  LeaveSpec s;
  // An empty text counts as not given here, so the default reason and language of LeaveSpec stay
  // in place.
  if (!text_of(b, "reasonId").empty()) s.reason_id = text_of(b, "reasonId");
  if (!text_of(b, "language").empty()) s.language = text_of(b, "language");
  s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 1800));
  s.open_now = bool_of(b, "openNow", true);
  if (!text_of(b, "expiresAt").empty()) s.expires_at = text_of(b, "expiresAt");
  // Turns the refusal for an already active Leave into a 409. A missing or unknown deviceId raises
  // invalid_argument, a logic_error, so it passes this handler by and becomes a 400 in control().
  try {
    auto r = c.sim.portal_leave(c.need("deviceId"), s);
    return ok(Json{{"commandId", r.command_id}, {"requestId", r.request_id}, {"sessionId", r.session_id}});
  } catch (const std::runtime_error& e) {
    if (dynamic_cast<const std::invalid_argument*>(&e)) throw;
    return refusal(409, "ACTIVE_LEAVE_EXISTS", e.what());
  }
}

Answer portal_back(Ctl& c) {
  return ok(Json{{"commandId", c.sim.portal_back(c.need("deviceId"))}});
}

Answer portal_cancel(Ctl& c) {
  return ok(Json{{"commandId", c.sim.portal_cancel(c.need("deviceId"))}});
}

Answer start_session(Ctl& c) {
  const Json& b = c.b;
  SessionInfo s;
  s.session_id = text_of(b, "sessionId");
  s.leave_action_id = text_of(b, "leaveActionId");
  s.reason_id = text_of(b, "reasonId");
  s.language = text_of(b, "language");
  s.shutdown_seconds = static_cast<int>(int_of(b, "shutdownSeconds", 0));
  // A time that is missing or cannot be parsed leaves the field at its default instead of failing
  // the request.
  if (auto t = parse_iso(text_of(b, "leaveStartedAt"))) s.leave_started_at = *t;
  if (auto t = parse_iso(text_of(b, "shutdownDueAt"))) s.shutdown_due_at = *t;
  s.local_watchdog = bool_of(b, "localWatchdog", true);
  auto r = c.sim.start_session(c.need("deviceId"), s);
  // Answers from r, the session the simulator returned, and not from the posted values.
  return ok(Json{{"sessionId", r.session_id},
                 {"leaveActionId", r.leave_action_id},
                 {"shutdownDueAt", utc_iso(r.shutdown_due_at)}});
}

Answer close_session(Ctl& c) {
  c.sim.close_session(c.need("deviceId"));
  return ok();
}

Answer queue_command(Ctl& c) {
  const Json& b = c.b;
  std::optional<std::string> exp;
  if (!text_of(b, "expiresAt").empty()) exp = text_of(b, "expiresAt");
  Json payload = b.contains("payload") ? b["payload"] : Json::object();
  auto id = c.sim.queue_command(c.need("deviceId"), c.need("command"), payload, exp, text_of(b, "commandId"));
  return ok(Json{{"commandId", id}});
}

// Starts from the current policy and changes only the fields that were posted. Nothing is stored
// until the end, so a refusal on the way leaves the policy as it was.
Answer version_policy(Ctl& c) {
  const Json& b = c.b;
  VersionPolicy v = c.sim.version_policy();
  if (b.contains("minimumVersion")) v.minimum_version = text_of(b, "minimumVersion");
  if (b.contains("latestVersion")) v.latest_version = text_of(b, "latestVersion");
  if (b.contains("downloadUrl")) v.download_url = text_of(b, "downloadUrl");
  v.enforce_on_requests = bool_of(b, "enforceOnRequests", v.enforce_on_requests);
  // Handled before "demand", so the two combine: only "hello" together with a demand of
  // {"attendance": true} leaves exactly those two paths on.
  if (b.contains("only")) {
    try {
      v.demand = UpdateDemand::only(text_of(b, "only"));
    } catch (const std::invalid_argument& e) {
      return refusal(400, "", e.what());
    }
  }
  if (b.contains("demand")) {
    const Json& demand = b["demand"];
    if (!demand.is_object()) return refusal(400, "", "demand must be an object");
    // The current flag is the default, so a path not named in the object keeps its setting.
    for (const auto& path : UpdateDemand::paths()) v.demand.*path.on = bool_of(demand, path.name, v.demand.*path.on);
  }
  c.sim.set_version_policy(v);
  return ok();
}

Answer poll_after(Ctl& c) {
  c.sim.set_poll_after_seconds(static_cast<int>(int_of(c.b, "seconds", 15)));
  return ok();
}

Answer add_fault(Ctl& c) {
  c.sim.add_fault(c.need("endpoint"), fault_from_json(c.b));
  return ok();
}

// A post without an endpoint clears the faults of all endpoints.
Answer clear_faults(Ctl& c) {
  c.sim.clear_faults(text_of(c.b, "endpoint"));
  return ok();
}

// Accepts only a real JSON string; a number, a null or a missing key gives an empty text.
std::string string_of(const Json& b, const char* key) {
  return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : "";
}

Answer ws_close(Ctl& c) {
  c.sim.ws_close(c.need("deviceId"), static_cast<std::uint16_t>(int_of(c.b, "code", 1000)), string_of(c.b, "reason"));
  return ok();
}

Answer ws_drop(Ctl& c) {
  c.sim.ws_drop(c.need("deviceId"));
  return ok();
}

Answer ws_freeze(Ctl& c) {
  c.sim.ws_freeze(c.need("deviceId"), bool_of(c.b, "frozen", true));
  return ok();
}

// The presence of "message" decides, even if its value is null. Otherwise "raw" goes out
// unchanged, which allows text that is no JSON at all.
Answer ws_send(Ctl& c) {
  if (c.b.contains("message"))
    c.sim.ws_send(c.need("deviceId"), c.b["message"]);
  else
    c.sim.ws_send_raw(c.need("deviceId"), string_of(c.b, "raw"));
  return ok();
}

Answer ws_presence(Ctl& c) {
  c.sim.send_presence_challenge(c.need("deviceId"), text_of(c.b, "nonce"));
  return ok();
}

// One row per path. The handlers are plain functions taking a Ctl, so the table can be constexpr.
struct ControlRoute {
  const char* path;
  bool any_method;  // reads and pages; every change wants POST
  Answer (*handle)(Ctl&);
};

// Paths are compared as a whole, so "/__sim" and "/__sim/" each need a row. A new path outside
// "/__sim/" must also be added to is_control().
constexpr ControlRoute kControlRoutes[] = {
    {"/favicon.ico", true, favicon},
    {"/", true, page},
    {"/__sim", true, page},
    {"/__sim/", true, page},
    {"/__sim/approve", true, approval_page},  // the page (GET) and its forms (POST)
    {"/__sim/state", true, state},
    {"/__sim/requests", true, requests},
    {"/__sim/ws-messages", true, ws_messages},
    {"/__sim/acks", true, acks},
    {"/__sim/local-events", true, local_events},
    {"/__sim/reset", false, reset},
    {"/__sim/records/clear", false, clear_records},
    {"/__sim/devices", false, add_device},
    {"/__sim/devices/revoke", false, revoke_device},
    {"/__sim/devices/token", false, device_token},
    {"/__sim/devices/shutdown-seconds", false, device_shutdown_seconds},
    {"/__sim/bootstrap/approve", false, bootstrap_approve},
    {"/__sim/bootstrap/expire", false, bootstrap_expire},
    {"/__sim/bootstrap/deny", false, bootstrap_deny},
    {"/__sim/bootstrap/auto", false, bootstrap_auto},
    {"/__sim/bootstrap/pending", false, bootstrap_pending},
    {"/__sim/leave", false, portal_leave},
    {"/__sim/back", false, portal_back},
    {"/__sim/cancel", false, portal_cancel},
    {"/__sim/session", false, start_session},
    {"/__sim/session/close", false, close_session},
    {"/__sim/commands", false, queue_command},
    {"/__sim/version", false, version_policy},
    {"/__sim/poll-after", false, poll_after},
    {"/__sim/faults", false, add_fault},
    {"/__sim/faults/clear", false, clear_faults},
    {"/__sim/ws/close", false, ws_close},
    {"/__sim/ws/drop", false, ws_drop},
    {"/__sim/ws/freeze", false, ws_freeze},
    {"/__sim/ws/send", false, ws_send},
    {"/__sim/ws/presence", false, ws_presence},
};

}  // namespace

// Looks the route up first and then decides by method. An unknown path gets a 405 for anything but
// POST and a 404 only for POST, since the method is checked before the missing route.
Answer PortalSimulator::Impl::control(const Incoming& in) {
  Ctl c{*self, in, parse_object(in.body), parse_query(in.query)};
  const ControlRoute* route = nullptr;
  for (auto& r : kControlRoutes)
    if (in.path == r.path) route = &r;
  try {
    if (route && route->any_method) return route->handle(c);
    if (in.method != "POST") return refusal(405, "", "Use POST for " + in.path);
    if (route) return route->handle(c);
    return refusal(404, "", "Unknown control path: " + in.path);
  } catch (const std::exception& e) {
    // Collects what need(), number parsing and the simulator's own checks throw; the exception
    // text is what the client gets to read.
    return refusal(400, "", e.what());
  }
}

}  // namespace orvo::sim
