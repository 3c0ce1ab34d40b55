// The answers of the product endpoints: which path is which endpoint, and one
// route per endpoint with the checks it needs before its handler runs.

#include <cctype>

#include "sim_json.h"

namespace orvo::sim {

namespace {

// Answers the product endpoints. endpoint_of turns a path into an endpoint name through kPaths;
// route finds that name in kRoutes, runs the checks its row asks for and calls its handler.
// Authorization comes first, then the method, then the version, and the first refusal is the
// answer. route holds mu until the handler returns, so handlers change the simulator's lists
// directly and call the helpers ending in _locked. What they share about the request travels in
// one Call.
bool has_inventory(const Json& body) {
  for (const char* k : {"cpuName", "osVersion", "ramGb", "storageGb", "collectedAt", "inventoryUpdatedAt"})
    if (body.contains(k)) return true;
  return false;
}

// One product request on its way through its route; mu is held.
struct Call {
  PortalSimulator::Impl& sim;
  const Incoming& in;
  Json body;
  // Read once per request, so the times within one answer agree.
  double now;
  // Refers to route's own parameter, so the caller of route learns the id as well.
  std::string& device_id;        // device routes: set by the authorization
  DeviceInfo* device = nullptr;  // device routes only
  std::string app_version;       // the version the request says it comes from
};

enum class Access { Open, Device };
// Device endpoints refuse only GET, as the portal does; the open ones want POST.
enum class Methods { Any, Post, NotGet, Get };

// One row of kRoutes. version_demand points to a member of UpdateDemand rather than holding a
// value, so a demand switched on or off while the simulator runs counts from the next request.
struct Route {
  const char* endpoint;
  Access access;
  Methods methods;
  // Refused with 426 when the policy enforces a minimum and demands it on
  // this path; nullptr: never refused for the version.
  bool UpdateDemand::*version_demand;
  Answer (*handle)(Call&);
};

Answer not_found(Call& c) {
  return refusal(404, "NOT_FOUND", "Not found: " + c.in.path);
}

Answer version_info(Call& c) {
  auto& v = c.sim.version;
  auto q = parse_query(c.in.query);
  std::string current = q.count("current") ? q["current"] : "";
  // Without the demand the answer holds nothing the device could take
  // against its version: the block, if any, is to be found on another path.
  const bool demand = v.demand.version_answer;
  // An update is required only if the demand is on, a minimum is set and the device named its
  // version. With minimum 2.1.6, current=2.1.5 gives true, and a query without current gives
  // false.
  bool required =
      demand && !v.minimum_version.empty() && !current.empty() && version_is_older(current, v.minimum_version);
  return json_reply(200, Json{{"ok", true},
                              {"updateRequired", required},
                              {"currentVersion", current},
                              {"minimumVersion", demand ? v.minimum_version : ""},
                              {"latestVersion", demand ? v.latest_version : current},
                              {"downloadUrl", v.download_url},
                              {"serverVersion", kServerVersion}});
}

Answer download(Call&) {
  return html(download_page_html());
}

Answer bootstrap_start(Call& c) {
  auto& s = c.sim;
  BootstrapRec rec;
  rec.info.request_id = "req-" + random_hex(8);
  rec.info.secret = random_hex(16);
  rec.info.device_id = text_of(c.body, "deviceId");
  rec.info.created_at = c.now;
  rec.info.expires_at = c.now + static_cast<double>(s.options.bootstrap_ttl.count());
  // Plain HTTP works on the TLS port too: a browser opens it without a certificate warning.
  rec.info.approval_url = "http://" + s.options.host + ":" + std::to_string(s.bound_port) +
                          "/__sim/approve?requestId=" + rec.info.request_id;
  rec.info.start_body = c.body;
  // The answer and the log line are made before rec is moved into the list; after the move its
  // strings can no longer be relied on.
  Json ans = {{"ok", true},
              {"requestId", rec.info.request_id},
              {"secret", rec.info.secret},
              {"approvalUrl", rec.info.approval_url},
              {"expiresAt", utc_iso(rec.info.expires_at)},
              {"pollIntervalSeconds", 2}};
  s.log("bootstrap " + rec.info.request_id + " for device '" + rec.info.device_id + "' waits for approval at " +
        rec.info.approval_url);
  s.bootstrap_list.push_back(std::move(rec));
  s.changed();
  return json_reply(200, ans);
}

Answer bootstrap_status(Call& c) {
  auto& s = c.sim;
  std::string rid = text_of(c.body, "requestId");
  BootstrapRec* rec = s.find_bootstrap(rid, false);
  if (rid.empty() || !rec) return refusal(404, "BOOTSTRAP_NOT_FOUND", "Authorization request not found.");
  // The secret is checked before the poll is counted and before the state is told, so a caller
  // with the wrong secret learns only that the request exists.
  if (text_of(c.body, "secret") != rec->info.secret)
    return refusal(403, "BOOTSTRAP_SECRET_INVALID", "Authorization request secret does not match.");
  rec->info.status_polls++;
  s.changed();
  // Automatic approval happens at a poll, not when the request is made. It comes before the
  // switch, so this same poll can already be answered with the token.
  if (rec->info.state == BootstrapState::Pending && s.auto_approve && !rec->held)
    s.approve_locked(*rec, ApprovalSpec{});
  switch (rec->info.state) {
    case BootstrapState::Expired:
      return refusal(410, "BOOTSTRAP_EXPIRED", "Authorization request expired.");
    case BootstrapState::Denied:
      return refusal(403, "BOOTSTRAP_DENIED", "Authorization request was denied.");
    case BootstrapState::Pending:
      return json_reply(
          200,
          Json{{"ok", true}, {"approved", false}, {"status", "PENDING"}, {"expiresAt", utc_iso(rec->info.expires_at)}});
    case BootstrapState::Approved:
      break;
  }
  // Dereferenced without a check: whatever sets the state to Approved must also set approval.
  const ApprovalSpec& a = *rec->approval;
  Json ans = {{"ok", true},
              {"approved", true},
              {"status", "APPROVED"},
              {"email", a.email},
              {"accountName", a.account_name},
              {"deviceId", a.device_id},
              {"deviceToken", a.token},
              {"wsUrl", s.ws_origin_locked() + kWsPath},
              {"fallbackCommandUrl", s.origin_locked() + kFallbackCommandPath},
              {"fallbackAckUrl", s.origin_locked() + kFallbackAckPath}};
  // Left out rather than sent as zero when the approval names no countdown.
  if (a.shutdown_seconds > 0) ans["shutdownSeconds"] = a.shutdown_seconds;
  return json_reply(200, ans);
}

Answer fallback_command(Call& c) {
  auto& s = c.sim;
  DeviceInfo* dev = c.device;
  dev->metadata = c.body;
  // A poll without any inventory field keeps the inventory from an earlier one, while metadata is
  // replaced each time.
  if (has_inventory(c.body)) dev->inventory = c.body;
  Json ans = {{"ok", true},
              {"shutdownSeconds", dev->shutdown_seconds},
              {"pollAfterSeconds", s.poll_after_seconds},
              {"serverTime", utc_iso(c.now)}};
  // Hands out at most one command per poll, the first in the list that is for this device and not
  // acknowledged. It is not marked as done by that: two polls without an acknowledgement deliver
  // it twice and add "HTTP_FALLBACK" to its deliveries twice.
  for (auto& cmd : s.command_list) {
    if (cmd.info.device_id != c.device_id || cmd.info.acked) continue;
    // A command already sent over a WebSocket that is still open is left to that connection. Once
    // the connection is gone its handle has expired, and the command becomes due here.
    bool on_open_ws = false;
    for (auto id : cmd.ws_conns)
      for (auto& e : s.ws_list)
        if (e.conn_id == id && !e.handle.expired()) on_open_ws = true;
    if (on_open_ws) continue;
    cmd.info.deliveries.push_back("HTTP_FALLBACK");
    ans["command"] = s.command_message(cmd.info, false);
    break;
  }
  s.changed();
  return json_reply(200, ans);
}

// The answer is the same whatever record_ack_locked makes of the body; commandId is echoed from
// the request.
Answer fallback_ack(Call& c) {
  c.sim.record_ack_locked(c.device_id, "HTTP_FALLBACK", c.body);
  return json_reply(200, Json{{"ok", true}, {"status", "RECORDED"}, {"commandId", text_of(c.body, "commandId")}});
}

Answer local_event(Call& c) {
  auto& s = c.sim;
  s.event_list.push_back(LocalEventRecord{c.device_id, "HTTP", c.body, c.now});
  s.log("local event " + text_of(c.body, "eventType") + " from " + c.device_id + " over HTTP");
  s.changed();
  return json_reply(200, Json{{"ok", true}, {"status", "RECORDED"}});
}

// Just writes a log line and signals a change; the device's ws_connected flag is left as it is.
Answer offline(Call& c) {
  c.sim.log("device " + c.device_id + " announced offline");
  c.sim.changed();
  return json_reply(200, Json{{"ok", true}});
}

Answer attendance_state(Call& c) {
  if (SessionInfo* s = c.sim.active_session_locked(c.device_id)) return json_reply(200, session_json(*s, c.now));
  return json_reply(200, Json{{"ok", true},
                              {"active", false},
                              {"status", "NONE"},
                              {"sessionId", ""},
                              {"leaveActionId", ""},
                              {"localWatchdog", true},
                              {"attendanceStatus", "ON_SHIFT"},
                              {"serverTime", utc_iso(c.now)}});
}

// The sessionId asked about matters only when no Leave is active: it is then echoed as CLOSED.
// With an active Leave the answer describes that one, even if its id differs.
Answer attendance_verify(Call& c) {
  std::string asked = parse_query(c.in.query)["sessionId"];
  if (SessionInfo* s = c.sim.active_session_locked(c.device_id)) return json_reply(200, session_json(*s, c.now));
  return json_reply(200, Json{{"ok", true},
                              {"active", false},
                              {"status", "CLOSED"},
                              {"sessionId", asked},
                              {"attendanceStatus", "ON_SHIFT"},
                              {"serverTime", utc_iso(c.now)}});
}

// Finds or opens the session for a Leave. The same action id gives the session it already has,
// active or closed; a different id during an active Leave is refused; otherwise a new session
// opens. On a refusal the returned Json is empty and refused is set, so the caller must look at
// refused first.
Json leave(Call& c, const std::string& action_id, std::optional<Answer>& refused) {
  auto& s = c.sim;
  SessionInfo* active = s.active_session_locked(c.device_id);
  SessionInfo session;
  std::string status = "ACTIVE";
  if (active && active->leave_action_id == action_id) {
    session = *active;
  } else if (active) {
    refused = refusal(409, "ACTIVE_LEAVE_EXISTS",
                      "A Leave is already active for this employee. Press Back before starting another Leave.");
    return {};
  } else {
    const SessionInfo* closed = nullptr;
    for (auto& x : s.session_list)
      if (x.device_id == c.device_id && x.leave_action_id == action_id) closed = &x;
    if (closed) {
      session = *closed;  // settled and already ended in the portal
      status = "CLOSED";
    } else {
      std::string reason = text_of(c.body, "reasonId");
      // A reason is demanded only for a new session; one found by its action id keeps the reason
      // it has.
      if (reason.empty()) {
        refused = refusal(422, "INVALID_LEAVE_REASON", "Select a valid Leave reason.");
        return {};
      }
      SessionInfo n;
      n.leave_action_id = action_id;
      n.reason_id = reason;
      n.language = text_of(c.body, "language");
      n.shutdown_seconds = static_cast<int>(int_of(c.body, "shutdownSeconds", 0));
      // A capturedAt that parses becomes the start of the Leave, so one reported late keeps the
      // time it was pressed. Otherwise the field stays as SessionInfo sets it.
      if (auto t = parse_iso(text_of(c.body, "capturedAt"))) n.leave_started_at = *t;
      session = s.open_session_locked(c.device_id, n);
    }
  }
  return {{"ok", true},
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
}

// Closes the active session if the request names it or names none. Suppose S2 is active: a Back
// for S2 or without an id closes it, a Back for S1 that has already ended succeeds and leaves S2
// active, and a Back for an id not among this device's closed sessions gets 409. Without an active
// Leave any Back succeeds, so a late or doubled one does no harm.
Json back(Call& c, const std::string& action_id, std::optional<Answer>& refused) {
  auto& s = c.sim;
  std::string sid = text_of(c.body, "sessionId");
  SessionInfo* active = s.active_session_locked(c.device_id);
  std::string closed_id = sid;
  std::string message = "Back recorded.";
  if (active && (sid.empty() || sid == active->session_id)) {
    // active points to the simulator's own record, so these writes are the closing itself.
    active->active = false;
    active->closed_by = "BACK";
    active->back_action_id = action_id;
    closed_id = active->session_id;
    s.log("session " + closed_id + " closed by Back " + action_id);
  } else if (active) {
    bool known_closed = false;
    for (auto& x : s.session_list)
      if (x.device_id == c.device_id && x.session_id == sid && !x.active) known_closed = true;
    if (!known_closed) {
      refused = refusal(409, "ATTENDANCE_SESSION_CHANGED", "The active Leave session has changed.");
      return {};
    }
    message = "That Leave was already closed.";
  } else {
    message = "No active Leave; the employee is already back.";
  }
  return {{"ok", true},
          {"status", "CLOSED"},
          {"action", "BACK"},
          {"actionId", action_id},
          {"requestId", action_id},
          {"sessionId", closed_id},
          {"leaveActionId", text_of(c.body, "leaveActionId")},
          {"backAt", utc_iso(c.now)},
          {"attendanceStatus", "ON_SHIFT"},
          {"message", message}};
}

Answer attendance_action(Call& c) {
  auto& s = c.sim;
  std::string action_id = text_of(c.body, "actionId");
  if (action_id.empty()) action_id = text_of(c.body, "requestId");
  std::string action = text_of(c.body, "action");
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII text;
  // hence the cast to unsigned char. "leave" and "Leave" both count as LEAVE.
  for (auto& ch : action) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (action != "LEAVE" && action != "BACK")
    return refusal(400, "INVALID_ACTION", "Unsupported attendance action: " + action);
  if (action_id.empty()) return refusal(400, "INVALID_REQUEST", "actionId is required.");
  // A repeated action gets the answer of its first time, whatever changed since.
  std::string key = c.device_id + "/" + action_id;
  // The key joins device and action id, so two devices using the same action id do not get each
  // other's answers.
  if (auto it = s.action_answers.find(key); it != s.action_answers.end()) {
    s.log(action + " " + action_id + " repeated; stored answer sent again");
    return json_reply(it->second.first, it->second.second);
  }
  std::optional<Answer> refused;
  Json ans = action == "LEAVE" ? leave(c, action_id, refused) : back(c, action_id, refused);
  // A refusal is not stored, so the same action id is judged afresh next time: a Leave refused
  // with 409 can succeed once Back has ended the other one.
  if (refused) return *refused;
  s.action_answers[key] = {200, ans};
  s.changed();
  return json_reply(200, ans);
}

// Every endpoint name, with what its requests must pass before its handler.
constexpr Route kRoutes[] = {
    {"version", Access::Open, Methods::Any, nullptr, version_info},
    {"download", Access::Open, Methods::Any, nullptr, download},
    {"bootstrap_start", Access::Open, Methods::Post, &UpdateDemand::authorization, bootstrap_start},
    {"bootstrap_status", Access::Open, Methods::Post, &UpdateDemand::authorization, bootstrap_status},
    {"websocket", Access::Open, Methods::Any, nullptr, not_found},  // a handshake never gets here
    {"other", Access::Open, Methods::Any, nullptr, not_found},
    {"fallback_command", Access::Device, Methods::NotGet, &UpdateDemand::fallback_poll, fallback_command},
    {"fallback_ack", Access::Device, Methods::NotGet, &UpdateDemand::acknowledgement, fallback_ack},
    {"local_event", Access::Device, Methods::NotGet, nullptr, local_event},
    {"offline", Access::Device, Methods::NotGet, nullptr, offline},
    {"attendance_state", Access::Device, Methods::Get, nullptr, attendance_state},
    {"attendance_verify", Access::Device, Methods::Get, nullptr, attendance_verify},
    {"attendance_action", Access::Device, Methods::NotGet, &UpdateDemand::attendance, attendance_action},
};

const Route* find_route(const std::string& endpoint) {
  for (auto& r : kRoutes)
    if (endpoint == r.endpoint) return &r;
  return nullptr;
}

// Returns nothing when the method is allowed. NotGet lets PUT or DELETE through as well as POST;
// Post refuses them.
std::optional<Answer> method_refusal(Methods methods, const std::string& method) {
  switch (methods) {
    case Methods::Any:
      return std::nullopt;
    case Methods::Post:
      if (method != "POST") return refusal(405, "", "Use POST.");
      return std::nullopt;
    case Methods::NotGet:
      if (method == "GET") return refusal(405, "", "Use POST.");
      return std::nullopt;
    case Methods::Get:
      if (method != "GET") return refusal(405, "", "Use GET.");
      return std::nullopt;
  }
  return std::nullopt;
}

struct PathRoute {
  const char* path;
  const char* endpoint;
};

// Paths are compared whole, without the query, so "/api/device/offline/" with a trailing slash is
// "other". A name used here needs a row in kRoutes, or route answers 404.
constexpr PathRoute kPaths[] = {
    {"/api/application/version", "version"},
    {"/api/device/bootstrap/start", "bootstrap_start"},
    {"/api/device/bootstrap/status", "bootstrap_status"},
    {kWsPath, "websocket"},
    {kFallbackCommandPath, "fallback_command"},
    {kFallbackAckPath, "fallback_ack"},
    {"/api/device/local-event", "local_event"},
    {"/api/device/offline", "offline"},
    {"/api/device/attendance-action", "attendance_action"},
    {"/api/device/attendance-state", "attendance_state"},  // with a sessionId: attendance_verify
    {"/download/application", "download"},
};

}  // namespace

// Goes by kRoutes, not kPaths, so it also accepts "other" and "attendance_verify", which no path
// maps to directly.
bool known_endpoint(const std::string& name) {
  return find_route(name) != nullptr;
}

std::string PortalSimulator::Impl::endpoint_of(const Incoming& in) const {
  for (auto& p : kPaths) {
    if (in.path != p.path) continue;
    std::string endpoint = p.endpoint;
    // The same path serves two endpoints: "/api/device/attendance-state?sessionId=s1" is
    // attendance_verify, and without the parameter it is attendance_state.
    if (endpoint == "attendance_state" && parse_query(in.query).count("sessionId")) return "attendance_verify";
    return endpoint;
  }
  return "other";
}

Answer PortalSimulator::Impl::route(const std::string& ep, const Incoming& in, std::string& device_id) {
  std::unique_lock lock(mu);
  Call c{*this, in, parse_object(in.body), now(), device_id, nullptr, ""};
  const Route* r = find_route(ep);
  if (!r) return not_found(c);
  if (r->access == Access::Device) {
    if (auto refused = authorize_locked(in, device_id)) return *refused;
    // Used without a null check, so authorize_locked must return nothing only after it has set
    // device_id to a device that exists.
    c.device = find_device(device_id);
    // Set before the method and version checks, so a device refused by those still counts as seen.
    c.device->last_seen = c.now;
    c.app_version = in.header("x-device-version");
  }
  // The header wins on device endpoints; the body's appVersion fills in when it is absent, and is
  // the one source for open endpoints.
  if (c.app_version.empty()) c.app_version = text_of(c.body, "appVersion");
  if (auto refused = method_refusal(r->methods, in.method)) return *refused;
  // Two switches must agree: the row names a demand and the policy has it on. With fallback_poll
  // off, for instance, an outdated device can still fetch commands while its attendance actions
  // may be refused.
  if (r->version_demand && version.demand.*(r->version_demand))
    if (auto refused = version_refusal_locked(c.app_version)) return *refused;
  return r->handle(c);
}

}  // namespace orvo::sim
