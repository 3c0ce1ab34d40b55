#pragma once

// orvo-portal-sim: an in-memory stand-in for the Orvo cloud portal, serving every
// exchange the application has with it.
//
// Serves every exchange the desktop application makes (version, bootstrap,
// WebSocket, fallback poll and ack, local events, offline, attendance action
// and state) on 127.0.0.1, over HTTP or, with TLS, over HTTPS/WSS with a
// self-signed certificate generated at start. A TLS simulator also accepts
// plain HTTP on the same port (the first byte tells them apart), so the page
// for people works in a browser without a certificate warning.
//
// Two ways to drive it, with the same effect:
//   * linked into a test: this class (every member is thread-safe);
//   * over HTTP: JSON under "/__sim/..." (see kControlPaths below), used by the
//     web page and by tests that run the real program.
//
// Endpoint names (for faults, scripted answers and the request record):
//   "version"            GET  /api/application/version
//   "bootstrap_start"    POST /api/device/bootstrap/start
//   "bootstrap_status"   POST /api/device/bootstrap/status
//   "websocket"          GET  /api/device/ws (the handshake of ws_url)
//   "fallback_command"   POST /api/device/fallback/command (fallback_command_url)
//   "fallback_ack"       POST /api/device/fallback/ack     (fallback_ack_url)
//   "local_event"        POST /api/device/local-event
//   "offline"            POST /api/device/offline
//   "attendance_action"  POST /api/device/attendance-action
//   "attendance_state"   GET  /api/device/attendance-state        (no sessionId: recovery)
//   "attendance_verify"  GET  /api/device/attendance-state?sessionId=... (verification)
//   "download"           GET  /download/application
//   "other"              anything else outside /__sim/
// Requests under /__sim/ and the page at "/" are neither recorded nor faulted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/json.h"
#include "orvo_v2_local/clock.h"

namespace orvo::sim {

// ---------------------------------------------------------------- options

struct SimOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port, read it back with port()
  bool tls = false;        // https/wss with a certificate generated at start
  // Where the PEM certificate goes (TLS only). Empty: a fresh file in the
  // system temp folder, removed again by stop().
  std::string cert_file;
  int threads = 2;  // io_context threads
  // One line per request and per notable event. Absent: silent.
  std::function<void(const std::string&)> log;
  // Bootstrap requests expire this long after their start.
  std::chrono::seconds bootstrap_ttl{600};
  // Approve every bootstrap request at its first status poll (demo mode).
  bool auto_approve = false;
  // Where every time stamp and expiry comes from (tests move it instead of
  // waiting). Absent: the system clock. Delays and time-outs on the network
  // side stay on real time.
  std::shared_ptr<const orvo::Clock> clock;
};

// ---------------------------------------------------------------- faults and scripted answers

// What one scripted entry does to a request of its endpoint. Every kind waits
// `delay` first (on a timer: other connections go on meanwhile, stop() cuts it).
enum class FaultKind {
  Real,       // answer normally (only the delay applies)
  Json,       // answer `status` with `json` as body (ok/true bodies included: scripted answers)
  Raw,        // answer `status` with `body` verbatim and `content_type`
  Malformed,  // answer 200 with a body that is not JSON (`body` if given, else "{\"ok\": tru")
  Drop,       // close the connection without any answer
  Truncated,  // send the status line and headers promising a longer body, a part of it, then close
  // WebSocket handshake only:
  WsRefuse,  // refuse the handshake: HTTP `status` with `body` (JSON text) and close
  WsClose,   // accept, send "hello" unless `skip_hello`, then close with `ws_code` and `ws_reason`
};

struct Fault {
  FaultKind kind = FaultKind::Real;
  int status = 500;
  Json json = Json::object();
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // How many requests it serves: 1 = one-shot, N, or -1 = sticky until cleared.
  int count = 1;
  // Run the real handler too (its state changes happen) and then send the
  // fault's answer instead of the real one: "the cloud did it, the answer was lost".
  bool process = false;
  // Json kind: set the body's "sessionId" to the request's sessionId query
  // value (a confirming verification without knowing the ID in advance).
  bool echo_session_id = false;
  std::uint16_t ws_code = 1011;
  std::string ws_reason;
  bool skip_hello = false;

  // Shorthands.
  static Fault http_status(int status, Json body = Json::object(), int count = 1);
  static Fault raw(int status, std::string body, std::string content_type = "text/html", int count = 1);
  static Fault json_answer(Json body, int status = 200, int count = 1);
  static Fault malformed(int count = 1);
  static Fault drop(int count = 1);
  static Fault truncated(int count = 1);
  static Fault delay_ms(int ms, int count = 1);  // Real after a delay
  static Fault ws_refuse(int status, Json body, int count = 1);
  static Fault ws_close(std::uint16_t code, std::string reason, int count = 1);
  // Verification answers (endpoint "attendance_verify").
  static Fault verify_confirm(int count = 1);        // active true, sessionId = the one asked
  static Fault verify_deny(int count = 1);           // active false
  static Fault verify_other_session(int count = 1);  // active true, another sessionId
};

// ---------------------------------------------------------------- records

struct RecordedRequest {
  std::uint64_t seq = 0;   // 1, 2, ... in order of arrival
  double received_at = 0;  // seconds since the epoch
  std::string endpoint;    // one of the endpoint names above
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;                                         // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  int status = 0;         // answered status; 0: dropped or not answered yet
  std::string fault;      // "" or the fault kind applied ("json", "drop", ...)
  std::string device_id;  // the authorized device, if any

  std::string header(const std::string& name) const;  // case-insensitive, "" if absent
  Json json() const;                                  // the body parsed, or null
};

// A WebSocket message the device sent (ready, inventory, ping, ack, ...).
struct WsMessage {
  std::uint64_t seq = 0;
  double received_at = 0;
  std::string device_id;
  std::string text;
  Json json;  // null when not JSON
};

struct AckRecord {
  std::string device_id;
  std::string via;  // "WEBSOCKET" or "HTTP_FALLBACK"
  Json ack;         // the record as received
  double received_at = 0;
};

struct LocalEventRecord {
  std::string device_id;
  std::string via;  // "WEBSOCKET" or "HTTP"
  Json event;
  double received_at = 0;
};

// ---------------------------------------------------------------- state

struct DeviceSpec {
  std::string device_id;  // empty: generated ("dev-...")
  std::string token;      // empty: generated
  std::string email = "employee@example.com";
  std::string account_name = "Demo Employee";
  int shutdown_seconds = 1800;
};

struct DeviceInfo {
  std::string device_id;
  std::string token;
  std::string authorization;  // "Device {id}.{token}"
  std::string email;
  std::string account_name;
  int shutdown_seconds = 1800;
  bool revoked = false;
  bool ws_connected = false;
  double last_seen = 0;
  Json inventory;  // last inventory received (WS message or fallback poll), or null
  Json metadata;   // last device metadata record received, or null
};

enum class BootstrapState { Pending, Approved, Expired, Denied };

struct BootstrapInfo {
  std::string request_id;
  std::string secret;
  std::string device_id;  // asked for at start (may be empty), or given at approval
  BootstrapState state = BootstrapState::Pending;
  std::string approval_url;
  double created_at = 0;
  double expires_at = 0;
  Json start_body;  // the start request as received
  int status_polls = 0;
};

struct ApprovalSpec {
  std::string email = "employee@example.com";
  std::string account_name = "Demo Employee";
  std::string device_id;        // empty: the one asked at start, else generated
  std::string token;            // empty: generated
  int shutdown_seconds = 1800;  // 0: left out of the answer; a known device keeps its own
};

struct SessionInfo {
  std::string device_id;
  std::string session_id;
  std::string leave_action_id;
  std::string back_action_id;
  std::string reason_id;
  std::string language = "en";
  double leave_started_at = 0;  // seconds since the epoch
  double shutdown_due_at = 0;
  int shutdown_seconds = 0;
  bool local_watchdog = true;
  bool active = false;
  std::string closed_by;  // "", "BACK" (device), "PORTAL_BACK", "PORTAL_CANCEL"
};

// A Leave made "in the portal": opens the session now (unless !open_now) and
// queues a V2_LEAVE command for the device.
struct LeaveSpec {
  std::string reason_id = "BREAK";
  std::string language = "en";
  int shutdown_seconds = 1800;
  bool open_now = true;
  std::optional<std::string> expires_at{};  // the command's "expiresAt"
};

struct LeaveResult {
  std::string command_id;
  std::string request_id;  // the Leave's action ID (payload requestId/actionId)
  std::string session_id;  // empty when !open_now
};

struct CommandInfo {
  std::string command_id;
  std::string device_id;
  std::string command;  // "V2_LEAVE", "V2_BACK", "CANCEL", "SHUTDOWN", anything
  Json payload;
  std::optional<std::string> expires_at;
  double created_at = 0;
  std::vector<std::string> deliveries;  // "WEBSOCKET" / "HTTP_FALLBACK", one per delivery
  bool acked = false;
  Json ack;  // the first acknowledgement, or null
};

// The paths on which the portal demands an update while the device's version
// is below the minimum. Each is switched on its own (all are on by default),
// so that a test can have the block found on exactly one of them.
struct UpdateDemand {
  bool version_answer = true;   // "version": "updateRequired" true and the minimum named
  bool hello = true;            // the WebSocket greeting names the minimum and the latest version
  bool fallback_poll = true;    // "fallback_command" refused with 426
  bool acknowledgement = true;  // "fallback_ack" refused with 426
  bool authorization = true;    // "bootstrap_start" and "bootstrap_status" refused with 426
  bool attendance = true;       // "attendance_action" refused with 426

  // The paths by their names on the control interface and the page:
  // "versionAnswer", "hello", "fallbackPoll", "acknowledgement",
  // "authorization", "attendance".
  struct Path {
    const char* name;
    bool UpdateDemand::*on;
  };
  static const std::vector<Path>& paths();
  // Only the path of that name; throws std::invalid_argument for another name.
  static UpdateDemand only(const std::string& path);
};

struct VersionPolicy {
  std::string minimum_version;  // empty: none
  std::string latest_version = "2.1.5";
  std::string download_url = "/download/application";
  // Refuse the device's HTTP requests (bootstrap, fallback, ack, attendance)
  // with 426 APPLICATION_UPDATE_REQUIRED when its version is below the minimum.
  bool enforce_on_requests = true;
  UpdateDemand demand;
};

// ---------------------------------------------------------------- the simulator

class PortalSimulator {
 public:
  explicit PortalSimulator(SimOptions options = {});
  ~PortalSimulator();  // stops
  PortalSimulator(const PortalSimulator&) = delete;
  PortalSimulator& operator=(const PortalSimulator&) = delete;

  // Binds and starts serving; throws std::runtime_error when it cannot bind.
  void start();
  // Prompt even with open WebSockets and delayed answers; idempotent.
  void stop();
  bool running() const;

  std::uint16_t port() const;
  std::string origin() const;                // "http(s)://127.0.0.1:{port}"
  std::string ws_url() const;                // "ws(s)://127.0.0.1:{port}/api/device/ws"
  std::string fallback_command_url() const;  // origin + "/api/device/fallback/command"
  std::string fallback_ack_url() const;      // origin + "/api/device/fallback/ack"
  std::string cert_file() const;             // PEM certificate (TLS), else ""

  // Clears every device, request, session, command, fault and record.
  void reset();

  // --- devices
  DeviceInfo add_device(const DeviceSpec& spec = {});
  void revoke_device(const std::string& device_id);  // later requests: "Device was revoked."
  void set_device_token(const std::string& device_id, const std::string& token);
  void set_shutdown_seconds(const std::string& device_id, int seconds);
  void set_poll_after_seconds(int seconds);  // "pollAfterSeconds" of poll answers (default 15)
  std::optional<DeviceInfo> device(const std::string& device_id) const;
  std::vector<DeviceInfo> devices() const;

  // --- bootstrap
  void set_auto_approve(bool on);
  std::vector<BootstrapInfo> bootstraps() const;
  // Empty request_id: the newest pending one. Returns the device created or
  // updated (its token is new), or nothing when no such request is pending.
  std::optional<DeviceInfo> approve_bootstrap(const std::string& request_id = "", const ApprovalSpec& spec = {});
  bool expire_bootstrap(const std::string& request_id = "");
  bool deny_bootstrap(const std::string& request_id = "");
  // Keeps the request pending whatever the automatic approval says, until it
  // is approved, denied or expired by hand.
  bool hold_bootstrap(const std::string& request_id = "");

  // --- attendance, as the portal does it
  LeaveResult portal_leave(const std::string& device_id, const LeaveSpec& spec = {});
  // Closes the active session and queues V2_BACK; returns the command ID.
  std::string portal_back(const std::string& device_id);
  // Closes the active session and queues CANCEL with its sessionId; returns the command ID.
  std::string portal_cancel(const std::string& device_id);
  // Puts a session straight into the cloud state, no command (recovery tests).
  // Empty session_id / leave_action_id are generated; zero times are now / now+seconds.
  SessionInfo start_session(const std::string& device_id, SessionInfo session);
  // Closes the active session without any command (the Leave ended elsewhere).
  void close_session(const std::string& device_id);
  std::optional<SessionInfo> active_session(const std::string& device_id) const;
  std::vector<SessionInfo> sessions() const;  // every session, oldest first

  // --- commands
  // Delivered at once over an open WebSocket, else in the next fallback poll
  // answer; redelivered (next connection, next poll) until acknowledged.
  // Empty command_id: generated ("cmd-...").
  std::string queue_command(const std::string& device_id, const std::string& command, Json payload = Json::object(),
                            std::optional<std::string> expires_at = std::nullopt, std::string command_id = "");
  std::vector<CommandInfo> commands() const;

  // --- version
  void set_version_policy(const VersionPolicy& policy);
  VersionPolicy version_policy() const;

  // --- WebSocket, live
  // Close every open session of the device with a close frame.
  void ws_close(const std::string& device_id, std::uint16_t code, const std::string& reason);
  // Cut the TCP connection without a close frame.
  void ws_drop(const std::string& device_id);
  // Stop reading (no messages handled, no pongs answered) or resume.
  void ws_freeze(const std::string& device_id, bool frozen);
  void ws_send(const std::string& device_id, const Json& message);  // compact JSON text frame
  void ws_send_raw(const std::string& device_id, const std::string& text);
  void send_presence_challenge(const std::string& device_id, const std::string& nonce);
  int ws_connection_count(const std::string& device_id) const;
  // Fields laid over every later "hello": a field of the same name takes the
  // given value, a null removes it ({"shutdownSeconds": null}: a hello
  // without it). An empty object puts the real hello back.
  void set_hello_fields(const Json& fields);
  // One binary frame with these bytes to every open session of the device.
  void ws_send_binary(const std::string& device_id, const std::string& bytes);
  // The payloads of the ping control frames the device's sessions sent, in order.
  std::vector<std::string> ws_pings(const std::string& device_id) const;

  // --- faults and scripted answers, per endpoint name (see the top of this file)
  // Entries queue up per endpoint; the front one serves the next request and is
  // removed when its count is used up (a sticky one stays until cleared).
  void add_fault(const std::string& endpoint, const Fault& fault);
  void clear_faults(const std::string& endpoint = "");  // "": every endpoint
  // Decides per request, for requests that no queued fault serves: return a
  // Fault to apply to this one request (its count is ignored), or nothing for
  // the real answer. Called on a network thread, without the simulator's lock
  // held; it may call the simulator. An empty function removes it.
  using Responder = std::function<std::optional<Fault>(const RecordedRequest&)>;
  void set_responder(const std::string& endpoint, Responder responder);
  std::size_t pending_faults(const std::string& endpoint) const;

  // --- records
  std::vector<RecordedRequest> requests(const std::string& endpoint = "") const;
  std::vector<WsMessage> ws_messages(const std::string& device_id = "") const;
  std::vector<AckRecord> acks() const;
  std::vector<LocalEventRecord> local_events() const;
  void clear_records();

  // --- waiting (for tests): true when it held before the time-out.
  // The predicate runs under the simulator's lock on every state change and must not call back in.
  // At least `count` requests of the endpoint ("" = any) received (answered or not).
  bool wait_for_requests(const std::string& endpoint, std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_ack(const std::string& command_id, std::chrono::milliseconds timeout) const;
  bool wait_for_ws(const std::string& device_id, int connections, std::chrono::milliseconds timeout) const;
  bool wait_for_ws_message(const std::string& type, std::size_t count, std::chrono::milliseconds timeout) const;

  // Everything above as one JSON object (what GET /__sim/state gives).
  Json state_json() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// HTTP control interface, all JSON; POST bodies are objects with the fields named.
//   GET  /__sim/  or /           the page for people
//   GET  /__sim/approve?requestId=ID   approval page (the bootstrap "approvalUrl"): the request,
//                                the inventory it carried, Approve and Deny as plain HTML forms
//   POST /__sim/approve          form fields requestId, decision=approve|deny, email?, accountName?,
//                                shutdownSeconds? (what those forms send; answers a page)
//   GET  /__sim/state            state_json()
//   POST /__sim/reset
//   POST /__sim/devices          {deviceId?, token?, email?, accountName?, shutdownSeconds?}
//   POST /__sim/devices/revoke   {deviceId}
//   POST /__sim/devices/token    {deviceId, token}
//   POST /__sim/bootstrap/approve {requestId?, email?, accountName?, deviceId?, token?, shutdownSeconds?}
//   POST /__sim/bootstrap/expire {requestId?}
//   POST /__sim/bootstrap/deny   {requestId?}
//   POST /__sim/bootstrap/pending {requestId?}   leave it pending (no automatic approval)
//   POST /__sim/bootstrap/auto   {enabled}
//   POST /__sim/leave            {deviceId, reasonId?, language?, shutdownSeconds?, openNow?, expiresAt?}
//   POST /__sim/back             {deviceId}
//   POST /__sim/cancel           {deviceId}
//   POST /__sim/session          {deviceId, sessionId?, leaveActionId?, reasonId?, language?,
//                                 shutdownSeconds?, leaveStartedAt?, shutdownDueAt?, localWatchdog?}
//   POST /__sim/session/close    {deviceId}
//   POST /__sim/commands         {deviceId, command, payload?, expiresAt?, commandId?}
//   POST /__sim/version          {minimumVersion?, latestVersion?, downloadUrl?, enforceOnRequests?,
//                                 demand? ({versionAnswer?, hello?, fallbackPoll?, acknowledgement?,
//                                 authorization?, attendance?}: each true or false), only? (one path's
//                                 name: that path on, every other off)}
//   POST /__sim/poll-after       {seconds}
//   POST /__sim/faults           {endpoint, kind: "real"|"json"|"raw"|"malformed"|"drop"|"truncated"|
//                                 "ws_refuse"|"ws_close", status?, json?, body?, contentType?,
//                                 delayMs?, count?, process?, echoSessionId?, wsCode?, wsReason?,
//                                 skipHello?}
//   POST /__sim/faults/clear     {endpoint?}
//   POST /__sim/ws/close         {deviceId, code, reason}
//   POST /__sim/ws/drop          {deviceId}
//   POST /__sim/ws/freeze        {deviceId, frozen}
//   POST /__sim/ws/send          {deviceId, message? (object), raw? (text)}
//   POST /__sim/ws/presence      {deviceId, nonce}
//   GET  /__sim/requests?endpoint=NAME&since=SEQ
//   GET  /__sim/ws-messages?deviceId=ID
//   GET  /__sim/acks, /__sim/local-events
//   POST /__sim/records/clear
// Answers: {"ok": true, ...}; a bad control request gets 400 {"ok": false, "message"}.

// Device refusal messages (they contain the markers the client looks for).
inline constexpr const char* kMsgCredentialsRequired = "Device credentials are required.";
inline constexpr const char* kMsgNotPaired = "Device is not paired.";
inline constexpr const char* kMsgInvalidToken = "Invalid device token.";
inline constexpr const char* kMsgRevoked = "Device was revoked.";

const char* to_string(BootstrapState state);

}  // namespace orvo::sim
