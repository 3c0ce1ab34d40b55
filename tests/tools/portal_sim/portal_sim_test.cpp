// The portal simulator itself: every exchange answers as the client relies on,
// refusals carry the client's markers, and each fault does what it says.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "portal_sim.h"
#include "sim_client.h"
#include "support/fake_clock.h"

using namespace simtest;
using orvo::sim::DeviceInfo;
using orvo::sim::Fault;
using orvo::sim::FaultKind;
using orvo::sim::PortalSimulator;
using orvo::sim::SimOptions;

namespace {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions o;
    o.threads = 2;
    sim = std::make_unique<PortalSimulator>(o);
    sim->start();
    t.port = sim->port();
  }
  void TearDown() override { sim->stop(); }

  static std::map<std::string, std::string> auth(const DeviceInfo& d) {
    return {{"Authorization", d.authorization}, {"x-device-version", "2.1.5"}};
  }

  DeviceInfo device() {
    orvo::sim::DeviceSpec s;
    s.device_id = "dev-test";
    s.token = "tok123";
    return sim->add_device(s);
  }

  Json leave_body(const std::string& id, const std::string& reason = "BREAK") {
    return Json{{"actionId", id},
                {"requestId", id},
                {"action", "LEAVE"},
                {"sessionId", ""},
                {"leaveActionId", id},
                {"reasonId", reason},
                {"capturedAt", "2030-01-01T10:00:00Z"},
                {"clientRequestedAt", "2030-01-01T10:00:00Z"},
                {"language", "th"},
                {"shutdownSeconds", 900},
                {"deadlineAt", "2030-01-01T10:15:00Z"},
                {"deviceId", "dev-test"},
                {"appVersion", "2.1.5"}};
  }

  std::unique_ptr<PortalSimulator> sim;
  Target t;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------- start, origin, version

TEST_F(SimTest, ListensOnAnEphemeralPortAndNamesItsUrls) {
  EXPECT_NE(sim->port(), 0);
  EXPECT_EQ(sim->origin(), "http://127.0.0.1:" + std::to_string(sim->port()));
  EXPECT_EQ(sim->ws_url(), "ws://127.0.0.1:" + std::to_string(sim->port()) + "/api/device/ws");
  EXPECT_EQ(sim->fallback_command_url(), sim->origin() + "/api/device/fallback/command");
  EXPECT_TRUE(sim->cert_file().empty());
  EXPECT_TRUE(sim->running());
}

TEST_F(SimTest, VersionAnswerFollowsThePolicy) {
  auto r = get(t, "/api/application/version?current=2.1.5");
  ASSERT_EQ(r.status, 200) << r.error;
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["updateRequired"], false);
  EXPECT_EQ(j["latestVersion"], "2.1.5");
  EXPECT_EQ(j["downloadUrl"], "/download/application");

  orvo::sim::VersionPolicy v;
  v.minimum_version = "2.1.6";
  v.latest_version = "2.2.0";
  sim->set_version_policy(v);
  j = get(t, "/api/application/version?current=2.1.5").json();
  EXPECT_EQ(j["updateRequired"], true);
  EXPECT_EQ(j["minimumVersion"], "2.1.6");
  EXPECT_EQ(j["latestVersion"], "2.2.0");
  EXPECT_EQ(get(t, "/api/application/version?current=2.1.10").json()["updateRequired"], false);
  // The version is not authorized: no Authorization header needed, none recorded as refused.
  EXPECT_EQ(sim->requests("version").size(), 3u);
}

TEST_F(SimTest, OutdatedDeviceRequestsAreRefusedWithUpdateInfo) {
  auto d = device();
  orvo::sim::VersionPolicy v;
  v.minimum_version = "2.2.0";
  sim->set_version_policy(v);
  auto r = post(t, "/api/device/fallback/command", Json{{"deviceId", d.device_id}, {"appVersion", "2.1.5"}},
                {{"Authorization", d.authorization}});
  EXPECT_EQ(r.status, 426);
  auto j = r.json();
  EXPECT_EQ(j["code"], "APPLICATION_UPDATE_REQUIRED");
  EXPECT_EQ(j["updateRequired"], true);
  EXPECT_EQ(j["minimumVersion"], "2.2.0");
  r = post(t, "/api/device/bootstrap/start", Json{{"deviceId", "x"}, {"appVersion", "2.1.5"}});
  EXPECT_EQ(r.status, 426);
}

TEST_F(SimTest, EachPathDemandsTheUpdateOnItsOwn) {
  auto d = device();
  const std::map<std::string, std::string> headers = {{"Authorization", d.authorization}};
  const Json body = {{"deviceId", d.device_id}, {"appVersion", "2.1.5"}};
  for (const auto& path : orvo::sim::UpdateDemand::paths()) {
    SCOPED_TRACE(path.name);
    orvo::sim::VersionPolicy v;
    v.minimum_version = "2.2.0";
    v.latest_version = "2.3.0";
    v.demand = orvo::sim::UpdateDemand::only(path.name);
    sim->set_version_policy(v);
    const std::string name = path.name;

    auto version = get(t, "/api/application/version?current=2.1.5").json();
    EXPECT_EQ(version["updateRequired"], name == "versionAnswer");
    EXPECT_EQ(version["minimumVersion"], name == "versionAnswer" ? "2.2.0" : "");
    EXPECT_EQ(version["latestVersion"], name == "versionAnswer" ? "2.3.0" : "2.1.5");

    WsClient ws(t);
    ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}, {"X-Device-Version", "2.1.5"}}))
        << ws.error;
    auto hello = ws.next_json();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["minimumApplicationVersion"], name == "hello" ? "2.2.0" : "");
    EXPECT_EQ((*hello)["latestApplicationVersion"], name == "hello" ? "2.3.0" : "");

    const auto refused = [](const HttpResult& r) { return r.status == 426; };
    EXPECT_EQ(refused(post(t, "/api/device/fallback/command", body, headers)), name == "fallbackPoll");
    EXPECT_EQ(refused(post(t, "/api/device/fallback/ack", body, headers)), name == "acknowledgement");
    EXPECT_EQ(refused(post(t, "/api/device/bootstrap/start", body)), name == "authorization");
    EXPECT_EQ(refused(post(t, "/api/device/bootstrap/status", Json{{"requestId", "x"}, {"appVersion", "2.1.5"}})),
              name == "authorization");
    EXPECT_EQ(refused(post(t, "/api/device/attendance-action", leave_body("leave-" + name), headers)),
              name == "attendance");
  }
}

TEST_F(SimTest, UpdateDemandThroughTheControlInterface) {
  ASSERT_EQ(post(t, "/__sim/version", Json{{"minimumVersion", "2.2.0"}, {"only", "fallbackPoll"}}).status, 200);
  auto demand = sim->version_policy().demand;
  EXPECT_TRUE(demand.fallback_poll);
  EXPECT_FALSE(demand.version_answer || demand.hello || demand.acknowledgement || demand.authorization ||
               demand.attendance);

  ASSERT_EQ(post(t, "/__sim/version", Json{{"demand", {{"hello", true}, {"fallbackPoll", false}}}}).status, 200);
  demand = sim->version_policy().demand;
  EXPECT_TRUE(demand.hello);
  EXPECT_FALSE(demand.fallback_poll);
  EXPECT_EQ(sim->version_policy().minimum_version, "2.2.0");

  const Json state = get(t, "/__sim/state").json();
  EXPECT_EQ(state["version"]["demand"], (Json{{"versionAnswer", false},
                                              {"hello", true},
                                              {"fallbackPoll", false},
                                              {"acknowledgement", false},
                                              {"authorization", false},
                                              {"attendance", false}}));

  EXPECT_EQ(post(t, "/__sim/version", Json{{"only", "carrier pigeon"}}).status, 400);
  EXPECT_EQ(post(t, "/__sim/version", Json{{"demand", "all"}}).status, 400);
  EXPECT_TRUE(sim->version_policy().demand.hello);  // a refused request changes nothing
  EXPECT_THROW(orvo::sim::UpdateDemand::only("websocket"), std::invalid_argument);
}

// ---------------------------------------------------------------- bootstrap

TEST_F(SimTest, BootstrapStaysPendingUntilApprovedThenHandsOutCredentials) {
  auto start = post(t, "/api/device/bootstrap/start",
                    Json{{"deviceId", "local-device-1"}, {"computerName", "PC-1"}, {"appVersion", "2.1.5"}});
  ASSERT_EQ(start.status, 200) << start.error;
  auto s = start.json();
  ASSERT_TRUE(s["requestId"].is_string());
  ASSERT_TRUE(s["secret"].is_string());
  EXPECT_NE(s["approvalUrl"].get<std::string>().find("/__sim/approve?requestId="), std::string::npos);
  EXPECT_TRUE(s["expiresAt"].get<std::string>().back() == 'Z');
  Json poll = {{"requestId", s["requestId"]}, {"secret", s["secret"]}};

  auto p = post(t, "/api/device/bootstrap/status", poll).json();
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["approved"], false);

  auto wrong = post(t, "/api/device/bootstrap/status", Json{{"requestId", s["requestId"]}, {"secret", "nope"}});
  EXPECT_EQ(wrong.status, 403);

  ASSERT_EQ(sim->bootstraps().size(), 1u);
  EXPECT_EQ(sim->bootstraps()[0].state, orvo::sim::BootstrapState::Pending);
  orvo::sim::ApprovalSpec spec;
  spec.email = "ana@example.com";
  spec.account_name = "";
  spec.shutdown_seconds = 600;
  auto dev = sim->approve_bootstrap("", spec);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->device_id, "local-device-1");

  p = post(t, "/api/device/bootstrap/status", poll).json();
  EXPECT_EQ(p["approved"], true);
  EXPECT_EQ(p["email"], "ana@example.com");
  EXPECT_EQ(p["accountName"], "");
  EXPECT_EQ(p["deviceId"], "local-device-1");
  EXPECT_EQ(p["deviceToken"], dev->token);
  EXPECT_EQ(p["wsUrl"], sim->ws_url());
  EXPECT_EQ(p["fallbackCommandUrl"], sim->fallback_command_url());
  EXPECT_EQ(p["fallbackAckUrl"], sim->fallback_ack_url());
  EXPECT_EQ(p["shutdownSeconds"], 600);

  // The token it handed out works.
  auto st = get(t, "/api/device/attendance-state", {{"Authorization", "Device local-device-1." + dev->token}});
  EXPECT_EQ(st.status, 200);
}

TEST_F(SimTest, BootstrapExpiresAndCanBeDeniedOrAutoApproved) {
  auto a = post(t, "/api/device/bootstrap/start", Json{{"deviceId", "a"}}).json();
  ASSERT_TRUE(sim->expire_bootstrap(a["requestId"]));
  auto r = post(t, "/api/device/bootstrap/status", Json{{"requestId", a["requestId"]}, {"secret", a["secret"]}});
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_FALSE(r.json()["message"].get<std::string>().empty());

  auto b = post(t, "/api/device/bootstrap/start", Json{{"deviceId", "b"}}).json();
  ASSERT_TRUE(sim->deny_bootstrap(b["requestId"]));
  r = post(t, "/api/device/bootstrap/status", Json{{"requestId", b["requestId"]}, {"secret", b["secret"]}});
  EXPECT_EQ(r.status, 403);

  sim->set_auto_approve(true);
  auto c = post(t, "/api/device/bootstrap/start", Json{{"deviceId", "c"}}).json();
  auto p = post(t, "/api/device/bootstrap/status", Json{{"requestId", c["requestId"]}, {"secret", c["secret"]}});
  EXPECT_EQ(p.json()["approved"], true);
  EXPECT_TRUE(sim->device("c").has_value());

  EXPECT_EQ(post(t, "/api/device/bootstrap/status", Json{{"requestId", "req-unknown"}, {"secret", "x"}}).status, 404);
}

// The simulator's time comes from its clock: a test moves it instead of waiting.
class SimClockTest : public SimTest {
 protected:
  void SetUp() override {
    SimOptions o;
    o.clock = clock;
    o.bootstrap_ttl = std::chrono::seconds(600);
    sim = std::make_unique<PortalSimulator>(o);
    sim->start();
    t.port = sim->port();
  }

  std::shared_ptr<orvo::test::ManualClock> clock = std::make_shared<orvo::test::ManualClock>(1'780'000'000.0);
};

TEST_F(SimClockTest, BootstrapExpiresWhenItsClockPassesTheTtl) {
  auto a = post(t, "/api/device/bootstrap/start", Json{{"deviceId", "a"}}).json();
  EXPECT_EQ(a["expiresAt"], "2026-05-28T20:36:40Z");
  Json poll = {{"requestId", a["requestId"]}, {"secret", a["secret"]}};
  clock->advance(600);  // at the instant of expiry it still waits
  EXPECT_EQ(post(t, "/api/device/bootstrap/status", poll).json()["status"], "PENDING");
  clock->advance(0.5);
  EXPECT_EQ(post(t, "/api/device/bootstrap/status", poll).status, 410);
  EXPECT_EQ(sim->bootstraps().at(0).state, orvo::sim::BootstrapState::Expired);
}

TEST_F(SimClockTest, TimeStampsComeFromTheClock) {
  auto d = device();
  clock->advance(30.25);
  auto state = get(t, "/api/device/attendance-state", auth(d)).json();
  EXPECT_EQ(state["serverTime"], "2026-05-28T20:27:10.250000Z");
  ASSERT_EQ(sim->requests("attendance_state").size(), 1u);
  EXPECT_DOUBLE_EQ(sim->requests("attendance_state")[0].received_at, 1'780'000'030.25);
  EXPECT_DOUBLE_EQ(sim->device(d.device_id)->last_seen, 1'780'000'030.25);

  auto session = sim->start_session(d.device_id, orvo::sim::SessionInfo{});
  EXPECT_DOUBLE_EQ(session.leave_started_at, 1'780'000'030.25);
  EXPECT_DOUBLE_EQ(session.shutdown_due_at, 1'780'000'030.25 + 1800);
  clock->advance(60);
  auto id = sim->portal_back(d.device_id);
  auto commands = sim->commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command_id, id);
  EXPECT_DOUBLE_EQ(commands[0].created_at, 1'780'000'090.25);
  EXPECT_EQ(commands[0].payload["capturedAt"], "2026-05-28T20:28:10.250000Z");
}

// ---------------------------------------------------------------- authorization refusals

TEST_F(SimTest, WrongCredentialsGetTheMessagesTheClientRecognises) {
  auto d = device();
  struct Case {
    std::map<std::string, std::string> headers;
    std::string marker;
  };
  std::vector<Case> cases = {
      {{}, "device credentials are required"},
      {{{"Authorization", "Device dev-test.wrong"}}, "invalid device token"},
      {{{"Authorization", "Device nobody.tok"}}, "device is not paired"},
  };
  for (const char* path : {"/api/device/attendance-state", "/api/device/offline", "/api/device/fallback/command",
                           "/api/device/fallback/ack", "/api/device/local-event", "/api/device/attendance-action"}) {
    for (auto& c : cases) {
      bool is_get = std::string(path) == "/api/device/attendance-state";
      auto r = is_get ? get(t, path, c.headers) : post(t, path, Json::object(), c.headers);
      EXPECT_GE(r.status, 400) << path;
      EXPECT_NE(lower(r.json().value("message", "")).find(c.marker), std::string::npos) << path << " " << r.body;
      EXPECT_EQ(r.json()["ok"], false);
    }
  }
  sim->revoke_device(d.device_id);
  auto r = get(t, "/api/device/attendance-state", auth(d));
  EXPECT_NE(lower(r.json().value("message", "")).find("device was revoked"), std::string::npos);
}

TEST_F(SimTest, EachEndpointChecksItsCallerMethodAndVersionInThisOrder) {
  auto d = device();
  orvo::sim::VersionPolicy policy;
  policy.minimum_version = "2.0.0";
  policy.enforce_on_requests = true;
  sim->set_version_policy(policy);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool paired;              // sends the device's credentials
    const char* app_version;  // x-device-version
    int status;
    const char* message;  // "" when any
  };
  const Case cases[] = {
      {"the version takes any method", "POST", "/api/application/version", false, "", 200, ""},
      {"a bootstrap start wants POST", "GET", "/api/device/bootstrap/start", false, "", 405, "Use POST."},
      {"a bootstrap status wants POST", "PUT", "/api/device/bootstrap/status", false, "", 405, "Use POST."},
      {"the credentials come before the method", "GET", "/api/device/offline", false, "2.1.5", 401, ""},
      {"a device endpoint refuses GET", "GET", "/api/device/offline", true, "2.1.5", 405, "Use POST."},
      {"a device endpoint takes another method", "PUT", "/api/device/offline", true, "2.1.5", 200, ""},
      {"the attendance state wants GET", "POST", "/api/device/attendance-state", true, "2.1.5", 405, "Use GET."},
      {"the method comes before the version", "GET", "/api/device/fallback/ack", true, "1.0.0", 405, "Use POST."},
      {"a poll checks the version", "POST", "/api/device/fallback/command", true, "1.0.0", 426, ""},
      {"an ack checks the version", "POST", "/api/device/fallback/ack", true, "1.0.0", 426, ""},
      {"an action checks the version", "POST", "/api/device/attendance-action", true, "1.0.0", 426, ""},
      {"a local event does not", "POST", "/api/device/local-event", true, "1.0.0", 200, ""},
      {"the WebSocket path without an upgrade", "GET", "/api/device/ws", true, "2.1.5", 404, ""},
      {"any other path", "GET", "/api/nothing", false, "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (c.paired) headers["Authorization"] = d.authorization;
    if (*c.app_version) headers["x-device-version"] = c.app_version;
    auto r = http_call(t, c.method, c.path, std::string("{}"), headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.message) {
      EXPECT_EQ(r.json().value("message", ""), c.message);
    }
  }
}

// ---------------------------------------------------------------- attendance

TEST_F(SimTest, LeaveOpensASessionThatStateAndVerificationReport) {
  auto d = device();
  auto r = post(t, "/api/device/attendance-action", leave_body("leave-1"), auth(d));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_NE(lower(j["status"].get<std::string>()), "pending");
  std::string sid = j["sessionId"];
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(j["leaveStartedAt"], "2030-01-01T10:00:00Z");
  EXPECT_EQ(j["shutdownDueAt"], "2030-01-01T10:15:00Z");
  EXPECT_EQ(j["shutdownSeconds"], 900);

  // The same action again: the same answer.
  auto again = post(t, "/api/device/attendance-action", leave_body("leave-1"), auth(d)).json();
  EXPECT_EQ(again, j);
  // Another Leave while this one is active.
  auto other = post(t, "/api/device/attendance-action", leave_body("leave-2"), auth(d));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json()["code"], "ACTIVE_LEAVE_EXISTS");

  auto st = get(t, "/api/device/attendance-state", auth(d)).json();
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["sessionId"], sid);
  EXPECT_EQ(st["leaveActionId"], "leave-1");
  EXPECT_EQ(st["localWatchdog"], true);
  EXPECT_EQ(st["language"], "th");
  EXPECT_EQ(st["reasonId"], "BREAK");

  auto v = get(t, "/api/device/attendance-state?sessionId=" + sid, auth(d)).json();
  EXPECT_EQ(v["active"], true);
  EXPECT_EQ(v["sessionId"], sid);
  EXPECT_EQ(sim->requests("attendance_verify").size(), 1u);
  EXPECT_EQ(sim->requests("attendance_state").size(), 1u);

  Json back = {{"actionId", "back-1"},       {"requestId", "back-1"}, {"action", "BACK"}, {"sessionId", sid},
               {"leaveActionId", "leave-1"}, {"reasonId", ""},        {"language", "th"}};
  auto b = post(t, "/api/device/attendance-action", back, auth(d));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.json()["ok"], true);
  v = get(t, "/api/device/attendance-state?sessionId=" + sid, auth(d)).json();
  EXPECT_EQ(v["active"], false);
  EXPECT_FALSE(sim->active_session(d.device_id));
}

TEST_F(SimTest, LeaveWithoutReasonIsRefusedPermanently) {
  auto d = device();
  auto r = post(t, "/api/device/attendance-action", leave_body("leave-x", ""), auth(d));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["code"], "INVALID_LEAVE_REASON");
}

TEST_F(SimTest, PortalLeaveQueuesACommandThatAPollDeliversUntilAcknowledged) {
  auto d = device();
  orvo::sim::LeaveSpec spec;
  spec.reason_id = "LUNCH";
  spec.language = "vi";
  spec.shutdown_seconds = 120;
  auto leave = sim->portal_leave(d.device_id, spec);
  ASSERT_FALSE(leave.session_id.empty());

  Json meta = {{"deviceId", d.device_id}, {"email", "e"}, {"appVersion", "2.1.5"}};
  auto p = post(t, "/api/device/fallback/command", meta, auth(d)).json();
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["pollAfterSeconds"], 15);
  EXPECT_EQ(p["shutdownSeconds"], 1800);
  ASSERT_TRUE(p.contains("command"));
  EXPECT_EQ(p["command"]["commandId"], leave.command_id);
  EXPECT_EQ(p["command"]["command"], "V2_LEAVE");
  EXPECT_EQ(p["command"]["payload"]["requestId"], leave.request_id);
  EXPECT_EQ(p["command"]["payload"]["reasonId"], "LUNCH");
  EXPECT_EQ(p["command"]["payload"]["language"], "vi");
  EXPECT_EQ(p["command"]["payload"]["shutdownSeconds"], 120);

  // Not acknowledged: delivered again.
  p = post(t, "/api/device/fallback/command", meta, auth(d)).json();
  ASSERT_TRUE(p.contains("command"));

  Json ack = {{"type", "ack"},
              {"commandId", leave.command_id},
              {"ok", true},
              {"result", "V2_LEAVE_ACCEPTED"},
              {"message", "m"},
              {"source", "HTTP_FALLBACK"},
              {"deviceId", d.device_id}};
  auto a = post(t, "/api/device/fallback/ack", ack, auth(d));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["ok"], true);
  EXPECT_TRUE(sim->wait_for_ack(leave.command_id, 1s));
  p = post(t, "/api/device/fallback/command", meta, auth(d)).json();
  EXPECT_FALSE(p.contains("command"));
  ASSERT_EQ(sim->acks().size(), 1u);
  EXPECT_EQ(sim->acks()[0].via, "HTTP_FALLBACK");
  auto cmds = sim->commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0].acked);
  EXPECT_EQ(cmds[0].deliveries.size(), 2u);

  // The device settles the Leave the portal opened: same session.
  auto body = leave_body(leave.request_id, "LUNCH");
  auto r = post(t, "/api/device/attendance-action", body, auth(d)).json();
  EXPECT_EQ(r["sessionId"], leave.session_id);

  // Back in the portal closes it and queues V2_BACK for the same session.
  auto back_id = sim->portal_back(d.device_id);
  p = post(t, "/api/device/fallback/command", meta, auth(d)).json();
  EXPECT_EQ(p["command"]["commandId"], back_id);
  EXPECT_EQ(p["command"]["command"], "V2_BACK");
  EXPECT_EQ(p["command"]["payload"]["sessionId"], leave.session_id);
  EXPECT_EQ(get(t, "/api/device/attendance-state", auth(d)).json()["active"], false);
}

TEST_F(SimTest, LocalEventsAndOfflineAreRecorded) {
  auto d = device();
  Json ev = {{"type", "local_event"}, {"eventType", "MANUAL_SHUTDOWN_STARTED"}, {"sessionId", "MANUAL_TIMER"}};
  EXPECT_EQ(post(t, "/api/device/local-event", ev, auth(d)).json()["ok"], true);
  EXPECT_EQ(post(t, "/api/device/offline", Json{{"deviceId", d.device_id}}, auth(d)).json()["ok"], true);
  ASSERT_EQ(sim->local_events().size(), 1u);
  EXPECT_EQ(sim->local_events()[0].event["eventType"], "MANUAL_SHUTDOWN_STARTED");
  auto offline = sim->requests("offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].method, "POST");
  EXPECT_EQ(offline[0].header("authorization"), d.authorization);
  EXPECT_EQ(offline[0].json()["deviceId"], d.device_id);
  EXPECT_EQ(offline[0].status, 200);
  EXPECT_EQ(offline[0].device_id, d.device_id);
}

// ---------------------------------------------------------------- faults

TEST_F(SimTest, StatusFaultIsOneShotByDefault) {
  auto d = device();
  sim->add_fault("attendance_state", Fault::http_status(503, Json{{"ok", false}, {"message", "busy"}}));
  auto r = get(t, "/api/device/attendance-state", auth(d));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["message"], "busy");
  EXPECT_EQ(get(t, "/api/device/attendance-state", auth(d)).status, 200);
  auto recs = sim->requests("attendance_state");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].fault, "json");
  EXPECT_EQ(recs[0].status, 503);
  EXPECT_EQ(recs[1].fault, "");
}

TEST_F(SimTest, CountedAndStickyFaults) {
  auto d = device();
  sim->add_fault("offline", Fault::http_status(500, Json::object(), 3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(t, "/api/device/offline", Json::object(), auth(d)).status, 500);
  EXPECT_EQ(post(t, "/api/device/offline", Json::object(), auth(d)).status, 200);

  sim->add_fault("offline", Fault::http_status(502, Json::object(), -1));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(t, "/api/device/offline", Json::object(), auth(d)).status, 502);
  EXPECT_EQ(sim->pending_faults("offline"), 1u);
  sim->clear_faults("offline");
  EXPECT_EQ(post(t, "/api/device/offline", Json::object(), auth(d)).status, 200);
}

TEST_F(SimTest, FaultsStayWithTheirEndpoint) {
  auto d = device();
  sim->start_session(d.device_id, {});
  sim->add_fault("attendance_verify", Fault::http_status(500));
  EXPECT_EQ(get(t, "/api/device/attendance-state", auth(d)).status, 200);  // recovery: untouched
  EXPECT_EQ(get(t, "/api/device/attendance-state?sessionId=x", auth(d)).status, 500);
}

TEST_F(SimTest, RawMalformedDropAndTruncatedFaults) {
  auto d = device();
  sim->add_fault("attendance_state", Fault::raw(500, "<html>Bad gateway</html>"));
  auto r = get(t, "/api/device/attendance-state", auth(d));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "<html>Bad gateway</html>");
  EXPECT_EQ(r.headers["content-type"], "text/html");

  sim->add_fault("attendance_state", Fault::malformed());
  r = get(t, "/api/device/attendance-state", auth(d));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.json().is_null()) << r.body;

  sim->add_fault("attendance_state", Fault::drop());
  r = get(t, "/api/device/attendance-state", auth(d));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());

  sim->add_fault("attendance_state", Fault::truncated());
  r = get(t, "/api/device/attendance-state", auth(d));
  EXPECT_FALSE(r.error.empty());  // the body ends before its length
  EXPECT_TRUE(r.json().is_null());

  EXPECT_EQ(get(t, "/api/device/attendance-state", auth(d)).status, 200);
  auto recs = sim->requests("attendance_state");
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2].fault, "drop");
  EXPECT_EQ(recs[2].status, 0);
  EXPECT_EQ(recs[3].fault, "truncated");
}

TEST_F(SimTest, DelayDoesNotBlockOtherConnections) {
  auto d = device();
  sim->add_fault("attendance_verify", Fault::delay_ms(2000));
  auto slow =
      std::async(std::launch::async, [&] { return get(t, "/api/device/attendance-state?sessionId=s", auth(d)); });
  ASSERT_TRUE(sim->wait_for_requests("attendance_verify", 1, 2s));
  // Several quick requests while the slow one waits.
  for (int i = 0; i < 4; ++i) {
    auto fast = get(t, "/api/device/attendance-state", auth(d));
    EXPECT_EQ(fast.status, 200);
    EXPECT_LT(fast.seconds, 1.0);
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still held back
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.seconds, 1.9);
}

TEST_F(SimTest, DelayLongerThanTheClientsTimeOutIsATimeOut) {
  auto d = device();
  sim->add_fault("attendance_verify", Fault::delay_ms(3000));
  auto r = get(t, "/api/device/attendance-state?sessionId=s", auth(d), 400ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_LT(r.seconds, 1.5);
}

TEST_F(SimTest, ProcessedFaultChangesStateButLosesTheAnswer) {
  auto d = device();
  Fault f = Fault::drop();
  f.process = true;
  sim->add_fault("attendance_action", f);
  auto r = post(t, "/api/device/attendance-action", leave_body("leave-lost"), auth(d));
  EXPECT_EQ(r.status, 0);
  auto s = sim->active_session(d.device_id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->leave_action_id, "leave-lost");
  // The retry gets the stored answer.
  auto again = post(t, "/api/device/attendance-action", leave_body("leave-lost"), auth(d)).json();
  EXPECT_EQ(again["sessionId"], s->session_id);
}

TEST_F(SimTest, UnprocessedFaultLeavesStateAlone) {
  auto d = device();
  sim->add_fault("attendance_action", Fault::http_status(500));
  EXPECT_EQ(post(t, "/api/device/attendance-action", leave_body("leave-9"), auth(d)).status, 500);
  EXPECT_FALSE(sim->active_session(d.device_id));
}

TEST_F(SimTest, ScriptedVerificationAnswersComeInOrder) {
  auto d = device();
  auto s = sim->start_session(d.device_id, {});
  sim->add_fault("attendance_verify", Fault::verify_confirm());
  sim->add_fault("attendance_verify", Fault::verify_deny());
  sim->add_fault("attendance_verify", Fault::verify_other_session());
  sim->add_fault("attendance_verify", Fault::json_answer(Json{{"ok", true}, {"status", "PENDING"}}));
  sim->add_fault("attendance_verify", Fault::http_status(504));
  std::string q = "/api/device/attendance-state?sessionId=sess-asked";
  auto a = get(t, q, auth(d)).json();
  EXPECT_EQ(a["active"], true);
  EXPECT_EQ(a["sessionId"], "sess-asked");
  auto b = get(t, q, auth(d)).json();
  EXPECT_EQ(b["active"], false);
  auto c = get(t, q, auth(d)).json();
  EXPECT_EQ(c["active"], true);
  EXPECT_NE(c["sessionId"], "sess-asked");
  EXPECT_EQ(get(t, q, auth(d)).json()["status"], "PENDING");
  EXPECT_EQ(get(t, q, auth(d)).status, 504);
  // The queue is used up: the real state answers (another session is active).
  auto real = get(t, q, auth(d)).json();
  EXPECT_EQ(real["sessionId"], s.session_id);
}

TEST_F(SimTest, ResponderDecidesPerRequestAfterTheQueue) {
  auto d = device();
  sim->add_fault("attendance_verify", Fault::http_status(500));
  std::atomic<int> calls{0};
  sim->set_responder("attendance_verify", [&](const orvo::sim::RecordedRequest& r) -> std::optional<Fault> {
    ++calls;
    if (r.query.find("drop") != std::string::npos) return Fault::drop();
    if (r.query.find("yes") != std::string::npos) return Fault::verify_confirm();
    sim->requests();  // may call the simulator
    return std::nullopt;
  });
  EXPECT_EQ(get(t, "/api/device/attendance-state?sessionId=yes", auth(d)).status, 500);  // the queue first
  auto yes = get(t, "/api/device/attendance-state?sessionId=yes", auth(d)).json();
  EXPECT_EQ(yes["active"], true);
  EXPECT_EQ(yes["sessionId"], "yes");
  EXPECT_EQ(get(t, "/api/device/attendance-state?sessionId=drop", auth(d)).status, 0);
  EXPECT_EQ(get(t, "/api/device/attendance-state?sessionId=real", auth(d)).json()["active"], false);
  EXPECT_EQ(calls, 3);
  auto recs = sim->requests("attendance_verify");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].fault, "json");
  EXPECT_EQ(recs[2].fault, "drop");
  EXPECT_EQ(recs[3].fault, "");
  sim->set_responder("attendance_verify", nullptr);
  EXPECT_EQ(get(t, "/api/device/attendance-state?sessionId=drop", auth(d)).status, 200);
}

// ---------------------------------------------------------------- WebSocket

TEST_F(SimTest, WebSocketGreetsAnswersAndDeliversCommands) {
  auto d = device();
  orvo::sim::VersionPolicy v;
  v.minimum_version = "2.1.0";
  v.latest_version = "2.2.0";
  sim->set_version_policy(v);
  sim->set_shutdown_seconds(d.device_id, 900);
  auto pending = sim->queue_command(d.device_id, "CANCEL", Json{{"sessionId", ""}});

  WsClient ws(t);
  ASSERT_TRUE(ws.connect(
      "/api/device/ws", {{"Authorization", d.authorization}, {"X-Device-Version", "2.1.5"}, {"X-Device-Name", "PC-1"}}))
      << ws.error << " " << ws.status << " " << ws.body;
  auto hello = ws.next_json();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->begin().key(), "type");
  EXPECT_EQ((*hello)["type"], "hello");
  EXPECT_EQ((*hello)["minimumApplicationVersion"], "2.1.0");
  EXPECT_EQ((*hello)["latestApplicationVersion"], "2.2.0");
  EXPECT_EQ((*hello)["shutdownSeconds"], 900);
  EXPECT_TRUE((*hello)["serverVersion"].is_string());
  // The command queued before the connection follows the greeting.
  auto first = ws.next_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "command");
  EXPECT_EQ((*first)["commandId"], pending);
  EXPECT_EQ((*first)["command"], "CANCEL");
  EXPECT_TRUE(sim->wait_for_ws(d.device_id, 1, 2s));
  EXPECT_TRUE(sim->device(d.device_id)->ws_connected);

  ASSERT_TRUE(ws.send_json(Json{{"type", "ready"}, {"deviceId", d.device_id}, {"connectedAt", "x"}}));
  ASSERT_TRUE(ws.send_json(Json{{"type", "ping"}, {"sentAt", "x"}}));
  auto hb = ws.next_json();
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)["type"], "heartbeat_ack");

  ASSERT_TRUE(ws.send_json(Json{{"type", "inventory"},
                                {"cpuName", "CPU"},
                                {"ramGb", "16.0"},
                                {"storageGb", "512.0 GB"},
                                {"osVersion", "Windows 11"}}));
  auto inv = ws.next_json();
  ASSERT_TRUE(inv);
  EXPECT_EQ((*inv)["type"], "inventory_ack");
  EXPECT_EQ((*inv)["complete"], true);
  ASSERT_TRUE(ws.send_json(Json{{"type", "inventory"}, {"cpuName", "Unknown CPU"}}));
  EXPECT_EQ((*ws.next_json())["complete"], false);

  // A command queued now goes out at once.
  auto live = sim->portal_leave(d.device_id);
  auto cmd = ws.next_of_type("command");
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)["commandId"], live.command_id);
  EXPECT_EQ((*cmd)["command"], "V2_LEAVE");
  EXPECT_EQ((*cmd)["payload"]["requestId"], live.request_id);

  ASSERT_TRUE(ws.send_json(Json{{"type", "ack"},
                                {"commandId", live.command_id},
                                {"ok", true},
                                {"result", "V2_LEAVE_ACCEPTED"},
                                {"message", "ok"},
                                {"source", "WEBSOCKET"}}));
  auto receipt = ws.next_json();
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["type"], "ack_receipt");
  EXPECT_EQ((*receipt)["commandId"], live.command_id);
  EXPECT_TRUE((*receipt)["status"].is_string());
  EXPECT_TRUE(sim->wait_for_ack(live.command_id, 1s));
  EXPECT_EQ(sim->acks().back().via, "WEBSOCKET");

  sim->send_presence_challenge(d.device_id, "nonce-1");
  auto ch = ws.next_json();
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)["type"], "presence_challenge");
  EXPECT_EQ((*ch)["nonce"], "nonce-1");

  ASSERT_TRUE(ws.send_json(Json{{"type", "local_event"}, {"eventType", "MANUAL_SHUTDOWN_CANCELLED"}}));
  ASSERT_TRUE(ws.send("not json"));
  ASSERT_TRUE(sim->wait_for_ws_message("", 7, 2s));
  EXPECT_EQ(sim->local_events().back().via, "WEBSOCKET");
  auto msgs = sim->ws_messages(d.device_id);
  EXPECT_TRUE(msgs.back().json.is_null());
  EXPECT_EQ(msgs.back().text, "not json");

  // The handshake is in the request record with its headers.
  auto hs = sim->requests("websocket");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].status, 101);
  EXPECT_EQ(hs[0].header("x-device-name"), "PC-1");
  EXPECT_EQ(hs[0].header("x-device-version"), "2.1.5");

  ws.close();
  EXPECT_TRUE(sim->wait_for_ws(d.device_id, 0, 2s));
  EXPECT_FALSE(sim->device(d.device_id)->ws_connected);
}

TEST_F(SimTest, CommandOnAnOpenWebSocketIsNotAlsoPolled) {
  auto d = device();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  auto id = sim->queue_command(d.device_id, "V2_BACK", Json::object());
  ASSERT_TRUE(ws.next_of_type("command"));
  auto p = post(t, "/api/device/fallback/command", Json::object(), auth(d)).json();
  EXPECT_FALSE(p.contains("command"));
  // Once that connection is gone, the unacknowledged command goes out in a poll.
  ws.close();
  ASSERT_TRUE(sim->wait_for_ws(d.device_id, 0, 2s));
  p = post(t, "/api/device/fallback/command", Json::object(), auth(d)).json();
  EXPECT_EQ(p["command"]["commandId"], id);
}

TEST_F(SimTest, WebSocketAnswersPingsUnlessFrozen) {
  auto d = device();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  ASSERT_TRUE(ws.ping("orvo-ping"));
  ws.pump(300ms);
  ASSERT_EQ(ws.pongs.size(), 1u);
  EXPECT_EQ(ws.pongs[0], "orvo-ping");

  sim->ws_freeze(d.device_id, true);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ws.ping("orvo-ping"));
  ASSERT_TRUE(ws.send_json(Json{{"type", "ping"}}));
  ws.pump(700ms);
  EXPECT_EQ(ws.pongs.size(), 1u);                 // no pong while frozen
  EXPECT_FALSE(ws.next_json(100ms).has_value());  // and no heartbeat_ack

  sim->ws_freeze(d.device_id, false);
  ws.pump(500ms);
  EXPECT_EQ(ws.pongs.size(), 2u);
  auto hb = ws.next_json(1s);
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)["type"], "heartbeat_ack");
}

TEST_F(SimTest, WebSocketCloseWithCodeAndReason) {
  auto d = device();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  sim->ws_close(d.device_id, 4001, "Device was revoked.");
  ASSERT_TRUE(ws.wait_closed(3s));
  EXPECT_EQ(ws.close_code(), 4001);
  EXPECT_EQ(ws.close_reason(), "Device was revoked.");
  EXPECT_TRUE(sim->wait_for_ws(d.device_id, 0, 2s));
}

TEST_F(SimTest, WebSocketDropEndsTheConnectionWithoutCloseFrame) {
  auto d = device();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  sim->ws_drop(d.device_id);
  ASSERT_TRUE(ws.wait_closed(3s));
  EXPECT_FALSE(ws.closed_by_frame);
}

TEST_F(SimTest, WebSocketHandshakeRefusals) {
  auto d = device();
  {
    WsClient ws(t);
    EXPECT_FALSE(ws.connect("/api/device/ws", {{"Authorization", "Device dev-test.bad"}}));
    EXPECT_EQ(ws.status, 401);
    EXPECT_NE(lower(ws.body).find("invalid device token"), std::string::npos) << ws.body;
  }
  {
    WsClient ws(t);
    EXPECT_FALSE(ws.connect("/api/device/ws"));
    EXPECT_NE(lower(ws.body).find("device credentials are required"), std::string::npos);
  }
  sim->add_fault("websocket", Fault::ws_refuse(503, Json{{"ok", false}, {"message", "Maintenance"}}));
  {
    WsClient ws(t);
    EXPECT_FALSE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
    EXPECT_EQ(ws.status, 503);
    EXPECT_NE(ws.body.find("Maintenance"), std::string::npos);
  }
  sim->add_fault("websocket", Fault::drop());
  {
    WsClient ws(t);
    EXPECT_FALSE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
    EXPECT_FALSE(ws.error.empty());
    EXPECT_TRUE(ws.body.empty());  // no answer at all
  }
  // One-shot: the next handshake goes through.
  WsClient ok(t);
  EXPECT_TRUE(ok.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  auto recs = sim->requests("websocket");
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2].status, 503);
  EXPECT_EQ(recs[3].fault, "drop");
  EXPECT_EQ(recs[4].status, 101);
}

TEST_F(SimTest, WebSocketCloseFaultGreetsThenCloses) {
  auto d = device();
  sim->add_fault("websocket", Fault::ws_close(4401, "Invalid device token", 2));
  for (int i = 0; i < 2; ++i) {
    WsClient ws(t);
    ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
    auto hello = ws.next_json();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["type"], "hello");
    ASSERT_TRUE(ws.wait_closed());
    EXPECT_EQ(ws.close_code(), 4401);
    EXPECT_EQ(ws.close_reason(), "Invalid device token");
  }
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  EXPECT_FALSE(ws.wait_closed(300ms));
}

TEST_F(SimTest, DelayedHandshake) {
  auto d = device();
  sim->add_fault("websocket", Fault::delay_ms(600));
  auto started = std::chrono::steady_clock::now();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
}

// ---------------------------------------------------------------- stop

TEST_F(SimTest, StopIsPromptWithOpenWebSocketsAndDelayedAnswers) {
  auto d = device();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}}));
  ASSERT_TRUE(ws.next_of_type("hello"));
  sim->ws_freeze(d.device_id, true);
  sim->add_fault("attendance_state", Fault::delay_ms(60000, -1));
  auto waiting = std::async(std::launch::async, [&] { return get(t, "/api/device/attendance-state", auth(d), 30s); });
  ASSERT_TRUE(sim->wait_for_requests("attendance_state", 1, 2s));
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  sim->stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(sim->running());
  auto r = waiting.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ws.wait_closed(2s));
  // The port is free again, and a new simulator can start.
  sim->start();
  EXPECT_TRUE(sim->running());
}

TEST_F(SimTest, ApiIsSafeFromManyThreads) {
  auto d = device();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        sim->queue_command(d.device_id, "V2_BACK", Json{{"n", k}});
        sim->add_fault("offline", Fault::http_status(500));
        auto r = post(t, "/api/device/offline", Json::object(), auth(d));
        if (r.status != 200 && r.status != 500) ++failures;
        (void)sim->state_json();
        (void)i;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sim->commands().size(), 100u);
  EXPECT_EQ(sim->requests("offline").size(), 100u);
}

// ---------------------------------------------------------------- TLS

TEST(SimTls, HttpsAndWssWithTheGeneratedCertificate) {
  SimOptions o;
  o.tls = true;
  PortalSimulator sim(o);
  sim.start();
  std::string cert = sim.cert_file();
  ASSERT_FALSE(cert.empty());
  EXPECT_TRUE(std::filesystem::exists(cert));
  EXPECT_EQ(sim.origin().rfind("https://", 0), 0u);
  EXPECT_EQ(sim.ws_url().rfind("wss://", 0), 0u);

  Target t;
  t.port = sim.port();
  t.tls = true;
  t.ca_file = cert;
  auto r = get(t, "/api/application/version?current=2.1.5");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.json()["ok"], true);

  // Without the certificate the client refuses the server.
  Target untrusted = t;
  untrusted.ca_file.clear();
  auto bad = get(untrusted, "/api/application/version?current=2.1.5");
  EXPECT_EQ(bad.status, 0);
  EXPECT_FALSE(bad.error.empty());

  // Plain HTTP on the same port still serves the dashboard.
  Target plain;
  plain.port = sim.port();
  auto page = get(plain, "/__sim/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  auto d = sim.add_device();
  WsClient ws(t);
  ASSERT_TRUE(ws.connect("/api/device/ws", {{"Authorization", d.authorization}})) << ws.error;
  auto hello = ws.next_json();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], "hello");
  ws.close();
  sim.stop();
  EXPECT_FALSE(std::filesystem::exists(cert));
}

// ---------------------------------------------------------------- control interface

TEST_F(SimTest, ControlInterfaceScriptsStateAndFaultsOverHttp) {
  auto dev = post(t, "/__sim/devices", Json{{"deviceId", "d1"}, {"token", "t1"}}).json();
  EXPECT_EQ(dev["authorization"], "Device d1.t1");
  std::map<std::string, std::string> h = {{"Authorization", "Device d1.t1"}};

  auto f = post(t, "/__sim/faults",
                Json{{"endpoint", "attendance_state"},
                     {"kind", "json"},
                     {"status", 409},
                     {"json", {{"ok", false}, {"code", "X"}}},
                     {"count", 2}});
  EXPECT_EQ(f.json()["ok"], true) << f.body;
  EXPECT_EQ(get(t, "/api/device/attendance-state", h).status, 409);
  EXPECT_EQ(get(t, "/api/device/attendance-state", h).status, 409);
  EXPECT_EQ(get(t, "/api/device/attendance-state", h).status, 200);

  auto bad = post(t, "/__sim/faults", Json{{"endpoint", "nowhere"}, {"kind", "drop"}});
  EXPECT_EQ(bad.status, 400);

  auto leave = post(t, "/__sim/leave", Json{{"deviceId", "d1"}, {"reasonId", "PRAYER"}, {"shutdownSeconds", 60}});
  EXPECT_EQ(leave.json()["ok"], true) << leave.body;
  EXPECT_EQ(post(t, "/__sim/leave", Json{{"deviceId", "d1"}}).status, 409);
  auto st = get(t, "/api/device/attendance-state", h).json();
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["reasonId"], "PRAYER");
  EXPECT_EQ(post(t, "/__sim/cancel", Json{{"deviceId", "d1"}}).json()["ok"], true);
  EXPECT_EQ(get(t, "/api/device/attendance-state", h).json()["active"], false);

  auto reqs = get(t, "/__sim/requests?endpoint=attendance_state").json();
  ASSERT_EQ(reqs["requests"].size(), 5u);
  EXPECT_EQ(reqs["requests"][0]["status"], 409);
  EXPECT_EQ(reqs["requests"][0]["headers"]["authorization"], "Device d1.t1");

  auto state = get(t, "/__sim/state").json();
  EXPECT_EQ(state["devices"][0]["deviceId"], "d1");
  EXPECT_EQ(state["commands"].size(), 2u);
  EXPECT_EQ(state["sessions"][0]["closedBy"], "PORTAL_CANCEL");

  EXPECT_EQ(get(t, "/").status, 200);
  auto approve = get(t, "/__sim/approve?requestId=req-1");
  EXPECT_NE(approve.body.find("req-1"), std::string::npos);
  EXPECT_EQ(post(t, "/__sim/reset", Json::object()).json()["ok"], true);
  EXPECT_TRUE(sim->devices().empty());
}
