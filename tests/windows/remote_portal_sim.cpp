// The portal simulator's C++ API for the Windows test programs, carried out
// by the Linux-native simulator that scripts/test-windows.sh starts (named by
// ORVO_TEST_SIM_ORIGIN), through its control interface under /__sim/ and the
// product's own HTTP client (libcurl on Winsock). The simulator itself is
// Linux code (Asio, OpenSSL) that this build does not have.
//
// Only what the Windows test programs call is here. One simulator serves the
// whole run, so start() resets it: each test finds it as a fresh one would be.
// Time stamps are the simulator's real time; a SimOptions clock cannot reach
// it and is refused.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_v2_local/iso_time.h"
#include "portal_sim.h"

namespace orvo::sim {

// The simulator's own names of the fault kinds (sim_util.cpp, linked in; its
// header holds the in-process simulator's state, which this file replaces).
std::string fault_kind_name(FaultKind kind);

// State and HTTP helpers behind the public methods. origin is empty until start() fills it, so a
// method that sends a request needs start() first. Sessions, commands and requests are not cached
// here: each query asks the simulator again.
struct PortalSimulator::Impl {
  SimOptions options;
  std::string origin;
  bool running = false;

  // Generous: the simulator may share the machine with a busy build.
  static constexpr double kControlTimeoutSeconds = 20;

  Json get(const std::string& path) const {
    return HttpClient::json_request(origin + path, {.timeout = kControlTimeoutSeconds});
  }
  Json post(const std::string& path, Json body) const {
    return HttpClient::json_request(origin + path,
                                    {.method = "POST", .body = std::move(body), .timeout = kControlTimeoutSeconds});
  }
  Json state() const { return get("/__sim/state"); }
  // The control interface cannot wait for a change: ask again, briefly
  // apart, until it holds or the time-out passes.
  static bool until(std::chrono::milliseconds timeout, const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The list under `key` of what `path` answers (held by value: a range-for
  // over a member of a temporary would read freed memory).
  Json list(const std::string& path, const char* key) const { return get(path).at(key); }
};

namespace {

// Reads a key leniently: a missing key, a null and a value that is not a string all give an empty
// string. Callers that must tell absent from empty have to test the key themselves, as commands()
// does for expiresAt.
std::string text(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns an ISO time into a number, with 0.0 for a missing or empty one. start_session uses the
// same convention in the other direction and leaves out times that are 0.
double instant(const Json& j, const char* key) {
  const std::string value = text(j, key);
  return value.empty() ? 0.0 : parse_iso(value, 0.0);
}

// The defaults apply to absent keys only: value() throws when a key is there with an unfitting
// type, whereas text() would give an empty string. A session without localWatchdog counts as
// having it on, and one without active counts as closed.
SessionInfo session_from(const Json& j) {
  SessionInfo s;
  s.device_id = text(j, "deviceId");
  s.session_id = text(j, "sessionId");
  s.leave_action_id = text(j, "leaveActionId");
  s.back_action_id = text(j, "backActionId");
  s.reason_id = text(j, "reasonId");
  s.language = text(j, "language");
  s.leave_started_at = instant(j, "leaveStartedAt");
  s.shutdown_due_at = instant(j, "shutdownDueAt");
  s.shutdown_seconds = j.value("shutdownSeconds", 0);
  s.local_watchdog = j.value("localWatchdog", true);
  s.active = j.value("active", false);
  s.closed_by = text(j, "closedBy");
  return s;
}

}  // namespace

PortalSimulator::PortalSimulator(SimOptions options) : impl_(std::make_unique<Impl>()) {
  // Checked before the options are stored, so a test that relies on its own clock fails at
  // construction and not later on a puzzling time stamp.
  if (options.clock) throw std::invalid_argument("the remote portal simulator keeps its own (real) time");
  impl_->options = std::move(options);
}

PortalSimulator::~PortalSimulator() = default;

// The order matters: origin is set first because post builds its URL from it, and running turns
// true only after the reset went through. If the variable is missing or the reset throws, running
// keeps its earlier value.
void PortalSimulator::start() {
  const char* origin = std::getenv("ORVO_TEST_SIM_ORIGIN");
  if (origin == nullptr || *origin == '\0') {
    throw std::runtime_error(
        "needs the Linux portal simulator: scripts/test-windows.sh starts it (ORVO_TEST_SIM_ORIGIN)");
  }
  impl_->origin = origin;
  impl_->post("/__sim/reset", Json::object());
  impl_->running = true;
}

// Clears the local flag only. The simulator process keeps serving and keeps its state until the
// next reset, so its origin and records can still be queried after stop().
void PortalSimulator::stop() {
  impl_->running = false;
}

bool PortalSimulator::running() const {
  return impl_->running;
}

std::string PortalSimulator::origin() const {
  return impl_->origin;
}
// Fetches the whole state for this one string, as the two fallback URLs below do; an absent key
// gives an empty string.
std::string PortalSimulator::ws_url() const {
  return text(impl_->state(), "wsUrl");
}
std::string PortalSimulator::fallback_command_url() const {
  return text(impl_->state(), "fallbackCommandUrl");
}
std::string PortalSimulator::fallback_ack_url() const {
  return text(impl_->state(), "fallbackAckUrl");
}

// Sends the same reset as start() but leaves origin and running alone, so it needs an origin from
// an earlier start().
void PortalSimulator::reset() {
  impl_->post("/__sim/reset", Json::object());
}

DeviceInfo PortalSimulator::add_device(const DeviceSpec& spec) {
  const Json reply = impl_->post("/__sim/devices", Json{{"deviceId", spec.device_id},
                                                        {"token", spec.token},
                                                        {"email", spec.email},
                                                        {"accountName", spec.account_name},
                                                        {"shutdownSeconds", spec.shutdown_seconds}});
  // The ID, token and authorization come from the reply, so values the simulator settled on win
  // over those in the spec. The other three fields are copied from the spec and do not show what
  // the simulator stored.
  DeviceInfo d;
  d.device_id = text(reply, "deviceId");
  d.token = text(reply, "token");
  d.authorization = text(reply, "authorization");
  d.email = spec.email;
  d.account_name = spec.account_name;
  d.shutdown_seconds = spec.shutdown_seconds;
  return d;
}

void PortalSimulator::revoke_device(const std::string& device_id) {
  impl_->post("/__sim/devices/revoke", Json{{"deviceId", device_id}});
}

LeaveResult PortalSimulator::portal_leave(const std::string& device_id, const LeaveSpec& spec) {
  Json body = Json{{"deviceId", device_id},
                   {"reasonId", spec.reason_id},
                   {"language", spec.language},
                   {"shutdownSeconds", spec.shutdown_seconds},
                   {"openNow", spec.open_now}};
  // expiresAt is sent only when the spec has one, so the simulator sees an absent key rather than
  // an empty or null value.
  if (spec.expires_at) body["expiresAt"] = *spec.expires_at;
  const Json reply = impl_->post("/__sim/leave", std::move(body));
  // An ID missing from the reply comes back as an empty string, not as an exception.
  return LeaveResult{text(reply, "commandId"), text(reply, "requestId"), text(reply, "sessionId")};
}

std::string PortalSimulator::portal_back(const std::string& device_id) {
  return text(impl_->post("/__sim/back", Json{{"deviceId", device_id}}), "commandId");
}

std::string PortalSimulator::portal_cancel(const std::string& device_id) {
  return text(impl_->post("/__sim/cancel", Json{{"deviceId", device_id}}), "commandId");
}

// Opens a session and then reads it back from the state list, so the result holds the simulator's
// values and not an echo of the argument. back_action_id, active and closed_by of the argument are
// not sent.
SessionInfo PortalSimulator::start_session(const std::string& device_id, SessionInfo session) {
  Json body = Json{{"deviceId", device_id},
                   {"sessionId", session.session_id},
                   {"leaveActionId", session.leave_action_id},
                   {"reasonId", session.reason_id},
                   {"language", session.language},
                   {"shutdownSeconds", session.shutdown_seconds},
                   {"localWatchdog", session.local_watchdog}};
  // A time of 0 means not given and is left out; sent as it is, it would name the start of 1970.
  if (session.leave_started_at != 0) body["leaveStartedAt"] = utc_iso(session.leave_started_at);
  if (session.shutdown_due_at != 0) body["shutdownDueAt"] = utc_iso(session.shutdown_due_at);
  const Json reply = impl_->post("/__sim/session", std::move(body));
  const std::string id = text(reply, "sessionId");
  // Matches the session ID and the device together. The lookup is a second request after the one
  // that opened the session, and finding nothing throws rather than returning a half-filled
  // session.
  for (const SessionInfo& s : sessions())
    if (s.session_id == id && s.device_id == device_id) return s;
  throw std::runtime_error("the simulator does not list the session it opened: " + id);
}

void PortalSimulator::close_session(const std::string& device_id) {
  impl_->post("/__sim/session/close", Json{{"deviceId", device_id}});
}

std::optional<SessionInfo> PortalSimulator::active_session(const std::string& device_id) const {
  std::optional<SessionInfo> found;
  // There is no early exit, so if several sessions of the device are active, the last one in the
  // simulator's list is returned. With none the result is empty.
  for (const SessionInfo& s : sessions())
    if (s.device_id == device_id && s.active) found = s;
  return found;
}

std::vector<SessionInfo> PortalSimulator::sessions() const {
  std::vector<SessionInfo> out;
  // Keeps the simulator's order, on which active_session depends for its choice.
  for (const Json& s : impl_->list("/__sim/state", "sessions")) out.push_back(session_from(s));
  return out;
}

std::string PortalSimulator::queue_command(const std::string& device_id, const std::string& command, Json payload,
                                           std::optional<std::string> expires_at, std::string command_id) {
  Json body = Json{{"deviceId", device_id}, {"command", command}, {"payload", std::move(payload)}};
  if (expires_at) body["expiresAt"] = *expires_at;
  // An empty command_id is left out of the request. The ID returned is the one in the reply, so
  // callers should use that and not the one they passed.
  if (!command_id.empty()) body["commandId"] = command_id;
  return text(impl_->post("/__sim/commands", std::move(body)), "commandId");
}

std::vector<CommandInfo> PortalSimulator::commands() const {
  std::vector<CommandInfo> out;
  for (const Json& c : impl_->list("/__sim/state", "commands")) {
    CommandInfo info;
    info.command_id = text(c, "commandId");
    info.device_id = text(c, "deviceId");
    info.command = text(c, "command");
    info.payload = c.value("payload", Json::object());
    // Sets expires_at only if the key is there, so a command without expiry stays distinct from
    // one whose expiry is an empty string.
    if (c.contains("expiresAt")) info.expires_at = text(c, "expiresAt");
    info.created_at = instant(c, "createdAt");
    // value() returns the array by value and the loop keeps that temporary alive. An entry that is
    // not a string throws.
    for (const Json& d : c.value("deliveries", Json::array())) info.deliveries.push_back(d.get<std::string>());
    info.acked = c.value("acked", false);
    // ack stays null when the command has none; acked is the flag to test, as wait_for_ack does.
    info.ack = c.value("ack", Json());
    out.push_back(std::move(info));
  }
  return out;
}

// Sends every field whatever the kind, so unused ones travel with the values the Fault holds. The
// kind goes by name and the delay as a bare count, because JSON has no type for either.
void PortalSimulator::add_fault(const std::string& endpoint, const Fault& fault) {
  impl_->post("/__sim/faults", Json{{"endpoint", endpoint},
                                    {"kind", fault_kind_name(fault.kind)},
                                    {"status", fault.status},
                                    {"json", fault.json},
                                    {"body", fault.body},
                                    {"contentType", fault.content_type},
                                    {"delayMs", fault.delay.count()},
                                    {"count", fault.count},
                                    {"process", fault.process},
                                    {"echoSessionId", fault.echo_session_id},
                                    {"wsCode", fault.ws_code},
                                    {"wsReason", fault.ws_reason},
                                    {"skipHello", fault.skip_hello}});
}

void PortalSimulator::clear_faults(const std::string& endpoint) {
  impl_->post("/__sim/faults/clear", Json{{"endpoint", endpoint}});
}

std::vector<RecordedRequest> PortalSimulator::requests(const std::string& endpoint) const {
  std::vector<RecordedRequest> out;
  // The endpoint goes into the query string as it stands, without percent-encoding, so it must
  // contain only characters that are valid there.
  for (const Json& r : impl_->list("/__sim/requests?endpoint=" + endpoint, "requests")) {
    RecordedRequest rec;
    rec.seq = r.value("seq", std::uint64_t{0});
    rec.received_at = instant(r, "receivedAt");
    rec.endpoint = text(r, "endpoint");
    rec.method = text(r, "method");
    rec.target = text(r, "target");
    rec.path = text(r, "path");
    rec.query = text(r, "query");
    // Held in a named variable because items() only refers to the object; called on the temporary
    // from value(), it would leave the loop reading a destroyed one.
    const Json headers = r.value("headers", Json::object());
    for (const auto& [name, value] : headers.items()) rec.headers.emplace_back(name, value.get<std::string>());
    rec.body = text(r, "body");
    rec.status = r.value("status", 0);
    rec.fault = text(r, "fault");
    rec.device_id = text(r, "deviceId");
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<AckRecord> PortalSimulator::acks() const {
  std::vector<AckRecord> out;
  for (const Json& a : impl_->list("/__sim/acks", "acks"))
    out.push_back(AckRecord{text(a, "deviceId"), text(a, "via"), a.value("ack", Json()), instant(a, "receivedAt")});
  return out;
}

void PortalSimulator::ws_close(const std::string& device_id, std::uint16_t code, const std::string& reason) {
  impl_->post("/__sim/ws/close", Json{{"deviceId", device_id}, {"code", code}, {"reason", reason}});
}

void PortalSimulator::ws_drop(const std::string& device_id) {
  impl_->post("/__sim/ws/drop", Json{{"deviceId", device_id}});
}

// The parameter text hides the helper function of the same name, so the helper cannot be called by
// that name in this method.
void PortalSimulator::ws_send_raw(const std::string& device_id, const std::string& text) {
  impl_->post("/__sim/ws/send", Json{{"deviceId", device_id}, {"raw", text}});
}

int PortalSimulator::ws_connection_count(const std::string& device_id) const {
  for (const Json& d : impl_->list("/__sim/state", "devices"))
    if (text(d, "deviceId") == device_id) return d.value("wsConnections", 0);
  // A device that the simulator does not list gives 0, the same as one that is listed without a
  // connection.
  return 0;
}

std::vector<WsMessage> PortalSimulator::ws_messages(const std::string& device_id) const {
  std::vector<WsMessage> out;
  // The device ID is put into the query unencoded, as the endpoint is in requests().
  for (const Json& m : impl_->list("/__sim/ws-messages?deviceId=" + device_id, "messages")) {
    out.push_back(WsMessage{m.value("seq", std::uint64_t{0}), instant(m, "receivedAt"), text(m, "deviceId"),
                            text(m, "text"), m.value("json", Json())});
  }
  return out;
}

bool PortalSimulator::wait_for_ws(const std::string& device_id, int connections,
                                  std::chrono::milliseconds timeout) const {
  // Satisfied by at least this many connections, so more than asked also count and 0 is true at
  // the first check. It cannot be used to wait for a connection to go away.
  return Impl::until(timeout, [&] { return ws_connection_count(device_id) >= connections; });
}

bool PortalSimulator::wait_for_ws_message(const std::string& type, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  return Impl::until(timeout, [&] {
    std::size_t seen = 0;
    // Each match adds 1. The is_object test must come first, since value() throws on JSON that is
    // not an object, and a message without a json key is null here. The count starts anew on every
    // check and covers messages already recorded before the call, so with two earlier matches a
    // count of 3 waits for one more.
    for (const WsMessage& m : ws_messages()) seen += m.json.is_object() && m.json.value("type", "") == type;
    return seen >= count;
  });
}

bool PortalSimulator::wait_for_ack(const std::string& command_id, std::chrono::milliseconds timeout) const {
  return Impl::until(timeout, [&] {
    // An unknown command ID is treated like one not yet acknowledged, so a mistyped ID uses up the
    // whole time-out and then gives false.
    for (const CommandInfo& c : commands())
      if (c.command_id == command_id && c.acked) return true;
    return false;
  });
}

}  // namespace orvo::sim
