// The C++ API of the simulator (portal_sim.h): every member takes the lock
// itself.

#include <algorithm>
#include <stdexcept>

#include "sim_json.h"

namespace orvo::sim {

namespace {

// Puts the simulator's public calls on top of the state held in Impl. Queries copy lists or
// records out under impl_->mu, so callers keep their results after the lock is gone. Changes are
// made under the same mutex and mostly end in impl_->changed(). Calls that reach sockets work in
// two steps: they collect handles or pending sends under the lock, then close, drop or deliver
// once it is released. The wait functions test the recorded traffic and connections through
// impl_->cv, and state_json() uses the helpers here to build one snapshot of everything.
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

// Starts from the session reply and removes the two keys that describe a reply rather than a
// stored session; state_json() has its own "ok" at the top. The fields added afterwards tell how a
// session ended, which matters because closed sessions stay listed.
Json session_state_json(const SessionInfo& s) {
  Json j = session_json(s, 0);
  j.erase("ok");
  j.erase("serverTime");
  j["deviceId"] = s.device_id;
  j["backActionId"] = s.back_action_id;
  j["closedBy"] = s.closed_by;
  return j;
}

// The keys match the ones fault_from_json() in sim_control.cpp reads, so a key renamed here has to
// be renamed there too.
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

// Walks the path table instead of naming the flags, so a path added to the table appears in the
// state without a change here. path.on is a pointer to member, hence demand.*path.on.
Json demand_json(const UpdateDemand& demand) {
  Json out = Json::object();
  for (const auto& path : UpdateDemand::paths()) out[path.name] = demand.*path.on;
  return out;
}

}  // namespace

// Single mapping from a path's outside name to its flag, shared by demand_json(), only() and the
// version route of the control interface. A flag left out of the table would be neither reported
// nor switched by them. The static local is built on the first call, and the returned reference
// stays valid afterwards.
const std::vector<UpdateDemand::Path>& UpdateDemand::paths() {
  static const std::vector<Path> table = {
      {"versionAnswer", &UpdateDemand::version_answer}, {"hello", &UpdateDemand::hello},
      {"fallbackPoll", &UpdateDemand::fallback_poll},   {"acknowledgement", &UpdateDemand::acknowledgement},
      {"authorization", &UpdateDemand::authorization},  {"attendance", &UpdateDemand::attendance},
  };
  return table;
}

// Overwrites every flag in the table, so the defaults of a new UpdateDemand do not leak into the
// result. only("hello") gives hello true and the other five false. An unknown name would leave all
// flags false; it throws instead of returning such a demand.
UpdateDemand UpdateDemand::only(const std::string& name) {
  UpdateDemand demand;
  bool known = false;
  for (const auto& path : paths()) {
    demand.*path.on = path.name == name;
    known = known || path.name == name;
  }
  if (!known) throw std::invalid_argument("Unknown update path: " + name);
  return demand;
}

// ---------------------------------------------------------------- public API

PortalSimulator::PortalSimulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Impl needs the way back to its public object: control() hands *self to the route handlers,
  // which call the public members.
  impl_->self = this;
  impl_->log_start();
  // The live flag is a copy, so set_auto_approve() can change it while options keeps the
  // configured value that reset() returns to.
  impl_->auto_approve = impl_->options.auto_approve;
}

PortalSimulator::~PortalSimulator() {
  // The network stops first, so whatever it logs on its way down still comes before log_stop().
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
// origin() takes the lock and returns a copy, so the path is appended without holding the mutex
// here.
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

// Empties devices, sessions, commands, faults, responders and records, and puts the policies back
// to their starting values. It does not call net_stop() or net_start(), so port and certificate
// path are left alone. Handlers set with set_responder() have to be installed again afterwards.
void PortalSimulator::reset() {
  std::vector<std::shared_ptr<WsHandle>> handles;
  {
    std::lock_guard lock(impl_->mu);
    // Taken before the lists are cleared and kept as shared_ptr, so the handles outlive the locked
    // block and can be closed after it.
    handles = impl_->ws_handles_locked("");
    impl_->device_list.clear();
    impl_->bootstrap_list.clear();
    impl_->session_list.clear();
    impl_->command_list.clear();
    impl_->command_positions.clear();
    impl_->action_answers.clear();
    impl_->version = VersionPolicy{};
    impl_->poll_after_seconds = 15;
    // Returns to the configured option, not to the last value given to set_auto_approve().
    impl_->auto_approve = impl_->options.auto_approve;
    impl_->faults.clear();
    impl_->responders.clear();
    impl_->request_list.clear();
    impl_->clear_message_records_locked();
    impl_->ws_ping_list.clear();
    impl_->hello_fields = Json::object();
    impl_->event_list.clear();
    impl_->changed();
  }
  // Runs outside the locked block, so the mutex is not held while a connection is being closed.
  for (auto& h : handles) h->close(1012, "Simulator reset");
}

// The result is a copy of the record as it was added. A later token change or revocation does not
// show in it; ask device() for the current values.
DeviceInfo PortalSimulator::add_device(const DeviceSpec& spec) {
  std::lock_guard lock(impl_->mu);
  DeviceInfo d = impl_->add_device_locked(spec);
  impl_->log("device " + d.device_id + " added");
  return d;
}

// Marks the record and keeps it in the list, so the device can still be looked up. No socket is
// closed here; use ws_close() or ws_drop() for that.
void PortalSimulator::revoke_device(const std::string& device_id) {
  std::lock_guard lock(impl_->mu);
  // The pointer leads into device_list, a vector that may move its elements when it grows, so it
  // must not be kept beyond the lock.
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
  // The header value is stored next to the token and has to be rebuilt with it, or the two would
  // disagree. Device "d1" with token "abc" gets "Device d1.abc".
  d->authorization = "Device " + d->device_id + "." + d->token;
  impl_->changed();
}

// Changes the device record only. Sessions carry a shutdown_seconds of their own, and this call
// does not touch session_list.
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

// An unknown id gives nullopt, where the setters above throw. That makes this the call for testing
// whether a device exists.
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

// The lookup is made for its side effect and its result is dropped; without it the list could show
// states that time has already overtaken. Only the info part of each internal record is copied
// out.
std::vector<BootstrapInfo> PortalSimulator::bootstraps() const {
  std::lock_guard lock(impl_->mu);
  impl_->find_bootstrap("-", false);  // refreshes expiry states
  std::vector<BootstrapInfo> out;
  for (auto& b : impl_->bootstrap_list) out.push_back(b.info);
  return out;
}

// Returns nullopt when find_bootstrap() yields no record, which the control interface answers with
// a 404. rec points into simulator state, so the approval and the log line that reads it both stay
// under the lock.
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
  // Brings the deadline forward to now but never pushes it back. With now at 200, an expires_at of
  // 500 becomes 200, while one of 150 stays 150.
  rec->info.expires_at = std::min(rec->info.expires_at, impl_->now());
  impl_->changed();
  return true;
}

// Sets the state only; unlike expire_bootstrap() it leaves expires_at as it was.
bool PortalSimulator::deny_bootstrap(const std::string& request_id) {
  std::lock_guard lock(impl_->mu);
  BootstrapRec* rec = impl_->find_bootstrap(request_id, true);
  if (!rec) return false;
  rec->info.state = BootstrapState::Denied;
  impl_->changed();
  return true;
}

// Acts as the portal starting a Leave: it optionally opens the session, queues a V2_LEAVE command
// and delivers it after the lock is released. Session and command are created in one locked block,
// so no other caller sees the session without its command. Throws invalid_argument for an unknown
// device and runtime_error when a Leave is already active; the control interface tells the two
// apart by type.
LeaveResult PortalSimulator::portal_leave(const std::string& device_id, const LeaveSpec& spec) {
  std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>> sends;
  LeaveResult result;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
    // Checked under the same lock that opens the session below, so two simultaneous calls cannot
    // both find the device free.
    if (impl_->active_session_locked(device_id))
      throw std::runtime_error("ACTIVE_LEAVE_EXISTS: the device already has an active Leave");
    double now = impl_->now();
    result.request_id = "leave-" + uuid4();
    // With open_now off only the command is queued, and result.session_id keeps its default.
    if (spec.open_now) {
      SessionInfo s;
      // The request id also serves as the session's leave action id and as requestId and actionId
      // in the payload. portal_back() later sends it as leaveActionId, which ties the whole
      // exchange together.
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
    // Does the queuing under the lock and gets sends to carry what has to go out;
    // deliver_after_unlock() takes that list once the block has ended.
    result.command_id = impl_->queue_command_locked(device_id, "V2_LEAVE", payload, spec.expires_at, "", sends);
  }
  impl_->deliver_after_unlock(sends);
  return result;
}

// Closes the active session, if there is one, and queues V2_BACK in either case. Without a session
// the payload carries empty sessionId and leaveActionId and the language "en", so a Back with
// nothing to end can be simulated too.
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
      // Stores the id that the command below carries as requestId and actionId, so the closed
      // session can be matched to the Back that ended it.
      s->back_action_id = request_id;
      sid = s->session_id;
      leave_id = s->leave_action_id;
      language = s->language;
      impl_->log("session " + sid + " closed by a portal Back");
    }
    std::string now = utc_iso(impl_->now());
    Json payload = {{"requestId", request_id},   {"actionId", request_id}, {"sessionId", sid},
                    {"leaveActionId", leave_id}, {"language", language},   {"clientRequestedAt", now},
                    {"capturedAt", now}};
    id = impl_->queue_command_locked(device_id, "V2_BACK", payload, std::nullopt, "", sends);
  }
  impl_->deliver_after_unlock(sends);
  return id;
}

// Follows the same steps as portal_back(), but the payload holds only the session id and no
// back_action_id is recorded. CANCEL is queued even when no session is active, with an empty
// sessionId.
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

// Opens a session from the caller's values and queues no command itself, which sets up a session
// without the message that portal_leave() would produce.
SessionInfo PortalSimulator::start_session(const std::string& device_id, SessionInfo session) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->find_device(device_id)) throw std::invalid_argument("Unknown device: " + device_id);
  return impl_->open_session_locked(device_id, std::move(session));
}

// Ends the session on the simulator's side only: no command is queued. Does nothing when no
// session is active. The session stays in session_list with closed_by set to "CLOSED".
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

// General form of the portal calls above: the caller picks the command name and payload and may
// pass an id. The returned id is the one to give to wait_for_ack().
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

// Replaces the policy as a whole. To change one field, start from version_policy(), edit the copy
// and pass it back, as the control route does.
void PortalSimulator::set_version_policy(const VersionPolicy& policy) {
  std::lock_guard lock(impl_->mu);
  impl_->version = policy;
  impl_->changed();
}

VersionPolicy PortalSimulator::version_policy() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

// The shared_ptr copies keep each handle alive after the lock is released, even if its connection
// ends in the meantime. ws_drop(), ws_freeze() and ws_send_raw() follow the same pattern. With no
// handle found the call does nothing.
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

// Serializes once and shares the raw path. ws_send_raw() does not check its text, so it can also
// send what is not valid JSON.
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

// Goes through ws_send(), which ends in ws_send_raw() where the lock is taken, so no lock is held
// here.
void PortalSimulator::send_presence_challenge(const std::string& device_id, const std::string& nonce) {
  ws_send(device_id, Json{{"type", "presence_challenge"}, {"nonce", nonce}, {"sentAt", utc_iso(impl_->now())}});
}

int PortalSimulator::ws_connection_count(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->ws_handles_locked(device_id).size());
}

// Faults for one endpoint are kept in the order they were added. The name is checked first,
// because a fault filed under a mistyped endpoint would otherwise just sit there unnoticed.
void PortalSimulator::add_fault(const std::string& endpoint, const Fault& fault) {
  if (!known_endpoint(endpoint)) throw std::invalid_argument("Unknown endpoint: " + endpoint);
  std::lock_guard lock(impl_->mu);
  Fault f = fault;
  // Zero is read as one use; other values, negative ones included, are stored as given.
  if (f.count == 0) f.count = 1;
  impl_->faults[endpoint].push_back(f);
  impl_->changed();
}

// An empty endpoint clears the faults of all endpoints. A name without faults is no error, and
// unlike add_fault() this does not check the name.
void PortalSimulator::clear_faults(const std::string& endpoint) {
  std::lock_guard lock(impl_->mu);
  if (endpoint.empty())
    impl_->faults.clear();
  else
    impl_->faults.erase(endpoint);
}

// An endpoint has at most one responder: a new one replaces the old, and an empty one removes it.
void PortalSimulator::set_responder(const std::string& endpoint, Responder responder) {
  if (!known_endpoint(endpoint)) throw std::invalid_argument("Unknown endpoint: " + endpoint);
  std::lock_guard lock(impl_->mu);
  if (responder)
    impl_->responders[endpoint] = std::move(responder);
  else
    impl_->responders.erase(endpoint);
}

// Counts queued entries, not the uses left in them: one fault with a count of 3 adds 1. find() is
// used because operator[] would create an empty queue for each endpoint asked about.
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

// Forgets recorded traffic but keeps devices, sessions, commands, faults and policies. Calling it
// between two test steps makes wait_for_requests() count from zero again.
void PortalSimulator::clear_records() {
  std::lock_guard lock(impl_->mu);
  impl_->request_list.clear();
  impl_->clear_message_records_locked();
  impl_->ws_ping_list.clear();
  impl_->event_list.clear();
  impl_->changed();
}

// True once at least count matching requests are on record, including those that came before the
// call; false if the timeout passes first. An empty endpoint matches all. The lock is released
// while waiting, so new requests can be recorded, and the count is taken afresh at each check.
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

// Looks in the set of acknowledged ids, so an acknowledgement that arrived before the call
// satisfies it at once.
bool PortalSimulator::wait_for_ack(const std::string& command_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->acked_command_ids.count(command_id) != 0; });
}

// Waits for exactly this number of connections, not for at least that many: with two open, waiting
// for one goes on until one closes. Passing 0 waits until all matching connections are gone.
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

// Without a type the length of the message list is compared; with one, a running count per type is
// used, which spares a scan of the list at each check.
bool PortalSimulator::wait_for_ws_message(const std::string& type, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    if (type.empty()) return impl_->ws_message_list.size() >= count;
    const auto found = impl_->ws_type_counts.find(type);
    return found != impl_->ws_type_counts.end() && found->second >= count;
  });
}

// Holds the lock for the whole build, so devices, sessions, commands and counters all belong to
// the same moment.
Json PortalSimulator::state_json() const {
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  // Same refresh of expiry states as in bootstraps(), needed before the list is written out.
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
    // Starts from the command's message form and adds the simulator's bookkeeping: the device it
    // is for, how often it was delivered, and its acknowledgement.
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
    // An endpoint can remain in the map with an empty queue; it is left out, so a listed endpoint
    // has at least one pending fault.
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
                {"enforceOnRequests", s.version.enforce_on_requests},
                {"demand", demand_json(s.version.demand)}}},
              {"devices", devices},
              {"bootstraps", boots},
              {"sessions", sessions},
              {"commands", commands},
              {"faults", faults},
              {"requestCount", s.request_list.size()},
              {"ackCount", s.ack_list.size()},
              {"localEventCount", s.event_list.size()}};
}

}  // namespace orvo::sim
