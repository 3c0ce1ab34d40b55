#pragma once

// Inside of the portal simulator: the shared state (PortalSimulator::Impl) and
// the helpers the state code and the network code share. Not for users.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "portal_sim.h"

#include <boost/asio/io_context.hpp>

namespace orvo::sim {

inline constexpr const char* kWsPath = "/api/device/ws";
inline constexpr const char* kFallbackCommandPath = "/api/device/fallback/command";
inline constexpr const char* kFallbackAckPath = "/api/device/fallback/ack";
inline constexpr const char* kServerVersion = "orvo-portal-sim/1.0";

// --- small helpers (sim_util.cpp)
std::string utc_iso(double epoch);
std::optional<double> parse_iso(const std::string& text);  // no offset: UTC
std::string random_hex(std::size_t bytes);
std::string uuid4();  // 36 characters, lower case
std::string percent_decode(const std::string& text);
std::map<std::string, std::string> parse_query(const std::string& query);
std::vector<int> version_parts(const std::string& text);
bool version_is_older(const std::string& current, const std::string& required);
std::string lower(std::string text);
std::string trim(const std::string& text);
std::string wire_dump(const Json& value);  // compact, non-ASCII escaped
std::string fault_kind_name(FaultKind kind);
std::optional<FaultKind> fault_kind_from_name(const std::string& name);

// --- routing (sim_routes.cpp)
bool known_endpoint(const std::string& name);  // a name faults and responders may use

// --- TLS material (sim_tls.cpp)
struct TlsMaterial {
  std::string ca_pem;     // what clients trust (written to the cert file)
  std::string chain_pem;  // server certificate followed by the CA
  std::string key_pem;    // server private key
};
TlsMaterial generate_tls_material(const std::string& host);

// --- the page for people (sim_page.cpp)
std::string page_html();
std::string download_page_html();
const char* page_style();  // the pages' shared style sheet

// One incoming HTTP request, independent of the transport.
struct Incoming {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;
};

// What to do with one request.
struct Answer {
  enum class Action { Respond, Drop, Truncate };
  Action action = Action::Respond;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The pairing pages and controls (sim_pairing.cpp): the approval page (GET)
// and what its forms send (POST) at /__sim/approve, and
// /__sim/bootstrap/pending.
Answer approval_route(PortalSimulator& sim, const Incoming& in);
Answer bootstrap_pending_route(PortalSimulator& sim, const Incoming& in);

// The decision taken when a request arrives (before any delay).
struct Prepared {
  std::uint64_t seq = 0;  // 0: not recorded (control, page)
  std::string endpoint;
  std::optional<Fault> fault;
};

// Outcome of a WebSocket handshake.
struct WsDecision {
  bool accept = false;
  Answer refusal;  // when !accept (Respond or Drop)
  std::string device_id;
  std::optional<std::pair<std::uint16_t, std::string>> close_after_open;
  bool skip_hello = false;
};

// A live connection, as the state code sees it (network code implements it).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual void shutdown() = 0;  // close at once, cancel timers; any thread
};

class WsHandle : public Conn {
 public:
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void freeze(bool frozen) = 0;
};

struct BootstrapRec {
  BootstrapInfo info;
  std::optional<ApprovalSpec> approval;  // set once approved
  bool held = false;                     // stays pending even when every request is approved automatically
};

struct CommandRec {
  CommandInfo info;
  std::vector<std::uint64_t> ws_conns;  // connections it was delivered on
};

struct WsEntry {
  std::uint64_t conn_id = 0;
  std::string device_id;
  std::weak_ptr<WsHandle> handle;
};

struct PortalSimulator::Impl {
  explicit Impl(SimOptions opts) : options(std::move(opts)) {
    if (!options.clock) options.clock = orvo::system_clock();
  }

  SimOptions options;
  // Every time stamp and expiry of the state; network time-outs stay on real time.
  double now() const { return options.clock->now(); }
  PortalSimulator* self = nullptr;  // the owner, for the control interface

  // --- network (sim_net.cpp)
  void net_start();
  void net_stop();
  std::unique_ptr<boost::asio::io_context> ioc;
  std::shared_ptr<void> listener;  // the acceptor object
  std::shared_ptr<void> ssl_ctx;   // boost::asio::ssl::context when TLS
  std::vector<std::thread> threads;
  std::shared_ptr<void> active_threads;  // std::atomic<int>: io threads still running
  std::atomic<bool> stopping{false};
  std::atomic<bool> is_running{false};
  std::uint16_t bound_port = 0;
  std::string cert_path;
  bool cert_path_owned = false;
  std::mutex conn_mu;
  std::vector<std::weak_ptr<Conn>> conns;
  void register_conn(const std::shared_ptr<Conn>& conn);

  // Log lines go through a queue to their own thread, so that the callback
  // never runs under one of the simulator's locks.
  void log(const std::string& line);
  void log_start();
  void log_stop();
  std::mutex log_mu;
  std::condition_variable log_cv;
  std::deque<std::string> log_queue;
  bool log_quit = false;
  std::thread log_thread;

  // --- state (sim_state.cpp; the product endpoints in sim_routes.cpp, the
  // WebSocket side in sim_ws_state.cpp, the C++ API in sim_api.cpp, the
  // control interface in sim_control.cpp); everything below under mu
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  void changed() { cv.notify_all(); }

  std::vector<DeviceInfo> device_list;  // in order of creation
  std::vector<BootstrapRec> bootstrap_list;
  std::vector<SessionInfo> session_list;
  std::vector<CommandRec> command_list;
  // Where each command ID stands in command_list (an ID may be queued again),
  // so that an acknowledgement finds its command without reading them all.
  std::unordered_map<std::string, std::vector<std::size_t>> command_positions;
  std::map<std::string, std::pair<int, Json>> action_answers;  // device/actionId -> answer
  VersionPolicy version;
  int poll_after_seconds = 15;
  bool auto_approve = false;
  std::map<std::string, std::deque<Fault>> faults;
  std::map<std::string, PortalSimulator::Responder> responders;
  std::vector<RecordedRequest> request_list;
  std::uint64_t next_seq = 1;
  std::vector<WsMessage> ws_message_list;
  // The hello's overrides and the pings received (sim_ws_extras.cpp).
  Json hello_fields = Json::object();
  std::vector<std::pair<std::string, std::string>> ws_ping_list;  // device, payload
  void apply_hello_fields_locked(Json& hello) const;
  void record_ping(const std::string& device_id, const std::string& payload);
  std::uint64_t next_ws_seq = 1;
  std::vector<AckRecord> ack_list;
  // What the waiters ask about, kept up to date as records come in, so that a
  // waiter woken by a change looks up one entry instead of reading every
  // record under the lock the network threads need.
  std::unordered_map<std::string, std::size_t> ws_type_counts;  // by "type", messages that are objects
  std::unordered_set<std::string> acked_command_ids;
  void clear_message_records_locked();
  std::vector<LocalEventRecord> event_list;
  std::vector<WsEntry> ws_list;
  std::uint64_t next_conn_id = 1;

  std::string origin_locked() const;
  std::string ws_origin_locked() const;

  // Lookups (mu held).
  DeviceInfo* find_device(const std::string& id);
  SessionInfo* active_session_locked(const std::string& device_id);
  BootstrapRec* find_bootstrap(const std::string& request_id, bool pending_only);
  DeviceInfo& approve_locked(BootstrapRec& rec, const ApprovalSpec& spec);
  DeviceInfo& add_device_locked(const DeviceSpec& spec);
  std::string queue_command_locked(const std::string& device_id, const std::string& command, Json payload,
                                   std::optional<std::string> expires_at, std::string command_id,
                                   std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>>& sends);
  Json command_message(const CommandInfo& c, bool with_type) const;
  void deliver_after_unlock(std::vector<std::pair<std::shared_ptr<WsHandle>, std::string>>& sends);
  std::vector<std::shared_ptr<WsHandle>> ws_handles_locked(const std::string& device_id);
  SessionInfo open_session_locked(const std::string& device_id, SessionInfo s);
  void record_ack_locked(const std::string& device_id, const std::string& via, const Json& ack);

  // HTTP product endpoints.
  Prepared prepare(const Incoming& in);
  Answer answer(const Prepared& prep, const Incoming& in);
  WsDecision ws_decide(const Prepared& prep, const Incoming& in);
  std::string endpoint_of(const Incoming& in) const;
  Answer route(const std::string& endpoint, const Incoming& in, std::string& device_id);
  void set_answer_status(std::uint64_t seq, int status, const std::string& fault_name);

  // Authorization: the device ID, or a refusal answer.
  std::optional<Answer> authorize_locked(const Incoming& in, std::string& device_id);
  std::optional<Answer> version_refusal_locked(const std::string& app_version);

  // WebSocket events (network code calls these).
  std::vector<std::string> ws_opened(std::uint64_t conn_id, const std::string& device_id,
                                     const std::shared_ptr<WsHandle>& handle, bool skip_hello, bool closing);
  std::vector<std::string> ws_message(std::uint64_t conn_id, const std::string& device_id, const std::string& text);
  void ws_closed(std::uint64_t conn_id, const std::string& device_id, const std::string& why);
  std::uint64_t new_conn_id();

  // Control interface (/__sim/...) and page.
  bool is_control(const Incoming& in) const;
  Answer control(const Incoming& in);
};

}  // namespace orvo::sim
