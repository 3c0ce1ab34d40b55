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
    if (!row.websocket_refused) ASSERT_TRUE(rig.sim->wait_for_ws(rig.device.device_id, 1, 10s));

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

}  // namespace
}  // namespace orvo
