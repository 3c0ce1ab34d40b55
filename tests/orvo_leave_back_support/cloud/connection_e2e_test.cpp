// The path a user sees, against the simulator over loopback: a Leave made in
// the portal reaches the device as a command, is acknowledged, shows the
// overlay, is confirmed, verified and armed to its deadline; a Back made in
// the portal aborts it. Once over the WebSocket, once with the WebSocket
// refused, through the fallback poll.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "support/e2e_rig.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::E2eRig;

TEST(CommandEndToEnd, LeaveAckOverlayArmedBackAbortedOverEachLink) {
  struct Row {
    const char* name;
    bool websocket_refused;
    const char* via;
  };
  for (const Row& row : {Row{"WebSocket", false, "WEBSOCKET"}, Row{"fallback poll", true, "HTTP_FALLBACK"}}) {
    SCOPED_TRACE(row.name);
    E2eRig::Options options;
    options.shutdown = E2eRig::Shutdown::Recording;
    E2eRig rig(options);
    if (row.websocket_refused) {
      rig.sim->add_fault("websocket", sim::Fault::ws_refuse(503, {{"ok", false}, {"message", "maintenance"}}, -1));
    }
    ConnectionManager::Seams seams;
    seams.clock = rig.clock;
    seams.timings.ws_ping_interval_seconds = 0.05;
    seams.timings.HEARTBEAT_SECONDS = 3600;
    seams.computer_name = [] { return std::string("E2E-PC"); };
    seams.reconnect_wait = [](const Event& stop, double) { return stop.wait_for(0.05); };
    seams.fallback_wait = [](const Event& stop, double) { return stop.wait_for(0.01); };
    auto manager = std::make_shared<ConnectionManager>(
        rig.config, [](const std::string&) {}, [](const std::string&, const std::string&) {}, nullptr, nullptr, nullptr,
        nullptr,
        [&rig](const std::string& action, const Json& payload) {
          return rig.c().accept_cloud_command(action, payload);
        },
        [&rig](const std::string& session) { return rig.c().cancel_from_cloud(session); }, seams);
    manager->start();
    if (!row.websocket_refused) {
      ASSERT_TRUE(rig.sim->wait_for_ws(rig.device.device_id, 1, 10s));
    }

    sim::LeaveSpec spec;
    spec.shutdown_seconds = 120;
    const sim::LeaveResult leave = rig.sim->portal_leave(rig.device.device_id, spec);
    ASSERT_TRUE(rig.sim->wait_for_ack(leave.command_id, 15s));
    auto commands = rig.sim->commands();
    EXPECT_EQ(commands[0].ack["result"], "V2_LEAVE_ACCEPTED");
    EXPECT_EQ(commands[0].ack["source"], row.via);
    EXPECT_EQ(rig.c().store.timer().state, TimerState::PendingCloud);
    ASSERT_NE(rig.overlay->last("show"), nullptr);

    rig.pass();  // posted and confirmed
    const TimerRecord confirmed = rig.c().store.timer();
    ASSERT_EQ(confirmed.state, TimerState::Active);
    EXPECT_EQ(confirmed.session_id, leave.session_id);
    rig.clock->set(confirmed.deadline_epoch - 60);
    rig.pass();  // verified and armed to the deadline
    ASSERT_TRUE(rig.windows_armed());
    EXPECT_EQ(rig.shutdown_summary(), (std::vector<std::string>{"/s 60"}));

    const std::string back = rig.sim->portal_back(rig.device.device_id);
    ASSERT_TRUE(rig.sim->wait_for_ack(back, 15s));
    commands = rig.sim->commands();
    EXPECT_EQ(commands[1].ack["result"], "V2_BACK_ACCEPTED");
    EXPECT_EQ(commands[1].ack["source"], row.via);
    EXPECT_FALSE(rig.windows_armed());
    EXPECT_EQ(rig.shutdown_summary(), (std::vector<std::string>{"/s 60", "/a"}));
    EXPECT_EQ(rig.overlay->kinds().back(), "hide");
    EXPECT_EQ(rig.c().store.timer().state, TimerState::BackPending);
    manager->stop(false);
    for (int i = 0; i < 1500 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  }
}

// Bad commands against the real safety controller while a Leave counts
// down: each gets its answer (or only a log line), and the timer record
// stays as it was.
TEST(CommandEndToEnd, BadCommandsLeaveTheTimerRecordAlone) {
  E2eRig::Options options;
  options.shutdown = E2eRig::Shutdown::Recording;
  E2eRig rig(options);
  ConnectionManager::Seams seams;
  seams.clock = rig.clock;
  seams.computer_name = [] { return std::string("E2E-PC"); };
  seams.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{1116, "", ""}; };
  auto logs = std::make_shared<std::vector<std::string>>();
  auto manager = std::make_shared<ConnectionManager>(
      rig.config, [logs](const std::string& line) { logs->push_back(line); },
      [](const std::string&, const std::string&) {}, nullptr, nullptr, nullptr, nullptr,
      [&rig](const std::string& action, const Json& payload) { return rig.c().accept_cloud_command(action, payload); },
      [&rig](const std::string& session) { return rig.c().cancel_from_cloud(session); }, seams);
  ASSERT_TRUE(rig.c().accept_cloud_command("LEAVE", rig.leave_payload_now(600, "leave-bad-1")).ok);
  rig.pass();
  const TimerRecord before = rig.c().store.timer();
  ASSERT_EQ(before.state, TimerState::Active);
  manager->_handle_command(Json{{"commandId", "k-seen"}, {"command", "REBOOT"}}, "WEBSOCKET");

  struct Row {
    const char* name;
    Json message;
    const char* result;  // "" for no acknowledgement at all
  };
  // (A V2_BACK whose payload is no object runs as a Back with an empty
  // payload, as any Back does: it ends the Leave, the safe way round.)
  Json string_payload = {{"commandId", "k-str"}, {"command", "V2_LEAVE"}, {"payload", "leave now"}};
  Json number_name = {{"commandId", "k-num"}, {"command", 42}};
  Json expired = {{"commandId", "k-exp"},
                  {"command", "V2_BACK"},
                  {"payload", {{"requestId", "back-exp"}}},
                  {"expiresAt", utc_iso(rig.clock->now() - 5)}};
  Json huge = {{"commandId", "k-huge"},
               {"command", "V2_LEAVE"},
               {"payload", {{"requestId", "leave-huge"}, {"reasonId", std::string(500'000, 'r')}}}};
  Json seen_again = {{"commandId", "k-seen"}, {"command", "V2_BACK"}, {"payload", {{"requestId", "back-seen"}}}};
  Json stale_cancel = {{"commandId", "k-stale"}, {"command", "CANCEL"}, {"payload", {{"sessionId", "sess-older"}}}};
  const std::vector<Row> rows = {
      {"no command ID", Json{{"command", "V2_BACK"}, {"payload", {{"requestId", "back-x"}}}}, ""},
      {"payload that is text", string_payload, "V2_LEAVE_REJECTED"},
      {"name that is a number", number_name, "UNSUPPORTED"},
      {"unknown type", Json{{"commandId", "k-unk"}, {"command", "FORMAT_DISK"}}, "UNSUPPORTED"},
      {"expired", expired, "EXPIRED"},
      {"huge payload while a Leave is on", huge, "V2_LEAVE_REJECTED"},
      {"an ID seen before with another body", seen_again, "UNSUPPORTED"},
      {"cancellation of an older session", stale_cancel, "STALE_V2_CANCEL_IGNORED"},
      {"legacy shutdown", Json{{"commandId", "k-shut"}, {"command", "SHUTDOWN"}}, "LEGACY_SHUTDOWN_REJECTED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t acks = rig.sim->acks().size();
    manager->_handle_command(row.message, "WEBSOCKET");
    if (row.result[0] == 0) {
      EXPECT_EQ(rig.sim->acks().size(), acks);
      EXPECT_EQ(logs->back(), "Ignored command without command ID.");
    } else {
      ASSERT_EQ(rig.sim->acks().size(), acks + 1);
      EXPECT_EQ(rig.sim->acks().back().ack["result"], row.result);
    }
    const TimerRecord after = rig.c().store.timer();
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.session_id, before.session_id);
    EXPECT_EQ(after.leave_action_id, before.leave_action_id);
    EXPECT_EQ(after.deadline_epoch, before.deadline_epoch);
    EXPECT_EQ(after.final_armed, before.final_armed);
  }
}

#ifdef ORVO_SHUTDOWN_BIN
// The timer operations through the real runner and orvo-shutdown in
// simulation mode, whose 1116 and 1190 reach the runner as their low 8 bits
// and whose English text of 1116 holds none of the searched-for texts.
TEST(ShutdownTimerWithTheRunner, ArmReplaceGuardAndAbort) {
  const auto state_file = test::use_simulated_shutdown(ORVO_SHUTDOWN_BIN);
  std::error_code ignored;
  std::filesystem::remove(state_file, ignored);
  const auto folder = state_file.parent_path() / "timer-config";
  std::filesystem::create_directories(folder);
  auto config = std::make_shared<AppConfig>(folder / "config.json");
  auto states = std::make_shared<std::vector<std::pair<bool, long long>>>();
  auto manager = std::make_shared<ConnectionManager>(
      config, [](const std::string&) {}, [](const std::string&, const std::string&) {},
      [states](bool active, long long seconds) { states->emplace_back(active, seconds); });
  const auto scheduled = [&] { return test::read_shutdown_state(state_file).value("scheduled", false); };

  OutcomeTriple out = manager->_cancel_shutdown();
  EXPECT_EQ(out.code, "NO_ACTIVE_TIMER") << out.message;
  EXPECT_TRUE(out.ok);

  out = manager->_start_shutdown(600, "MANUAL_TIMER");
  EXPECT_EQ(out.code, "SHUTDOWN_STARTED") << out.message;
  EXPECT_TRUE(scheduled());

  // Windows already has one: replaced once.
  out = manager->_start_shutdown(300, "MANUAL_TIMER");
  EXPECT_EQ(out.code, "SHUTDOWN_STARTED") << out.message;
  EXPECT_TRUE(scheduled());

  out = manager->_cancel_shutdown("sess-of-a-leave");
  EXPECT_EQ(out.code, "STALE_CANCEL_IGNORED");
  EXPECT_TRUE(scheduled());

  out = manager->_cancel_shutdown();
  EXPECT_EQ(out.code, "SHUTDOWN_CANCELLED") << out.message;
  EXPECT_FALSE(scheduled());
  EXPECT_EQ(AppConfig::load(folder / "config.json")->shutdown_session_id, "");
  EXPECT_EQ(*states,
            (std::vector<std::pair<bool, long long>>{{false, 0}, {true, 600}, {false, 0}, {true, 300}, {false, 0}}));
  std::filesystem::remove_all(folder, ignored);
}
#endif

}  // namespace
}  // namespace orvo
