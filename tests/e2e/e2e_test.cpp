// The real program as a user meets it: orvo-attendance started as a child
// process on Xvfb with openbox, its portal the simulator on 127.0.0.1, its
// shutdown orvo-shutdown in simulation mode. The tests look only at what a
// user or the cloud could see: windows on screen, the simulator's record, the
// simulated shutdown's record and the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "e2e/e2e_rig.h"
#include "orvo_v2_local/overlay/x_session.h"
#include "portal_sim.h"

namespace orvo::e2e {
namespace {

const std::string kOrigin = "http://127.0.0.1:" + std::to_string(ORVO_E2E_PORT);
// The overlay's title is the product's name alone; the main window adds its version.
const std::string kOverlayTitle = "^Orvo Attendance$";
const std::string kMainWindowTitle = "^Orvo Attendance v";

// How long to keep looking on a loaded machine; the assertions are about
// what happens, never about how long it took.
constexpr auto kBound = 60s;

class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_network_error().empty()) GTEST_SKIP() << "no network of our own: " << private_network_error();
    x_ = std::make_unique<testing::XSession>();
    desktop_ = std::make_unique<DesktopShell>();
    sim::SimOptions options;
    options.port = ORVO_E2E_PORT;
    sim_ = std::make_unique<sim::PortalSimulator>(options);
    sim_->start();
  }

  void TearDown() override {
    app_.reset();
    if (sim_) sim_->stop();
    desktop_.reset();
    x_.reset();
  }

  void start_program() { app_ = std::make_unique<AppProcess>(machine_, ORVO_E2E_APP); }

  bool overlay_shown() { return !visible_windows(kOverlayTitle).empty(); }

  // A paired program looks at the cloud's attendance state first and takes
  // over an active Leave it finds there, without its command. A portal Leave
  // opened once that look is answered reaches the program as its command.
  void await_the_first_look_at_the_cloud() {
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& request : sim_->requests("attendance_state")) {
            if (request.status != 0) return true;
          }
          return false;
        },
        kBound))
        << machine_.program_output();
  }

  // A computer paired before this run, as the demo's --paired start writes it.
  std::string pair_beforehand() {
    const std::string id = "e2e-device-0001";
    const std::string token = "e2e-token-0001";
    sim_->add_device({.device_id = id, .token = token});
    std::filesystem::create_directories(machine_.data_dir());
    const Json config = {{"portal_url", kOrigin},
                         {"email", "employee@example.com"},
                         {"account_name", "Demo Employee"},
                         {"device_id", id},
                         // The development form of a stored token, so the file alone pairs the computer.
                         {"encrypted_device_token", "DEV:ZTJlLXRva2VuLTAwMDE="},
                         {"ws_url", sim_->ws_url()},
                         {"fallback_command_url", sim_->fallback_command_url()},
                         {"fallback_ack_url", sim_->fallback_ack_url()},
                         {"shutdown_seconds", 1800},
                         {"shutdown_session_id", ""},
                         {"shutdown_deadline_epoch", 0.0},
                         {"recent_commands", Json::object()}};
    std::ofstream(machine_.data_dir() / "config.json") << config.dump(2);
    return id;
  }

  // The acknowledgement of a command, once the device has sent it.
  Json ack_of(const std::string& command_id) {
    EXPECT_TRUE(sim_->wait_for_ack(command_id, kBound)) << command_id << "\n" << machine_.program_output();
    for (const auto& command : sim_->commands()) {
      if (command.command_id == command_id) return command.ack;
    }
    return nullptr;
  }

  // A Back made in the portal: acknowledged, the countdown gone, and the
  // device's own Back synchronised with the cloud. Returns the acknowledgement.
  Json back_from_the_portal(const std::string& device) {
    const Json ack = ack_of(sim_->portal_back(device));
    EXPECT_TRUE(eventually([&] { return !overlay_shown(); }, kBound)) << machine_.program_output();
    EXPECT_TRUE(eventually([&] { return attendance_actions("BACK").size() == 1; }, kBound))
        << machine_.program_output();
    return ack;
  }

  // A paired program, online, in a Leave far enough from its deadline that
  // nothing is armed during a test, sent to the cloud once. Returns the Leave.
  sim::LeaveResult start_in_a_long_leave(const std::string& device) {
    start_program();
    EXPECT_TRUE(sim_->wait_for_ws(device, 1, kBound)) << machine_.program_output();
    await_the_first_look_at_the_cloud();
    const sim::LeaveResult leave = sim_->portal_leave(device, {.shutdown_seconds = 1800});
    ack_of(leave.command_id);
    EXPECT_TRUE(eventually([&] { return overlay_shown(); }, kBound)) << machine_.program_output();
    EXPECT_TRUE(eventually([&] { return attendance_actions("LEAVE").size() == 1; }, kBound))
        << machine_.program_output();
    return leave;
  }

  // The Leave reached the cloud as one action: a program ended between the
  // cloud's answer and its own record of it sends the same action again, and
  // the cloud takes it once (one session, one action ID).
  void expect_the_leave_taken_once(const std::string& device) {
    std::set<std::string> ids;
    for (const auto& body : attendance_actions("LEAVE")) ids.insert(body.value("actionId", ""));
    EXPECT_EQ(ids.size(), 1u);
    int sessions = 0;
    for (const auto& session : sim_->sessions()) sessions += session.device_id == device ? 1 : 0;
    EXPECT_EQ(sessions, 1);
  }

  std::vector<Json> attendance_actions(const std::string& action) {
    std::vector<Json> found;
    for (const auto& request : sim_->requests("attendance_action")) {
      const Json body = request.json();
      if (body.is_object() && body.value("action", "") == action) found.push_back(body);
    }
    return found;
  }

  // The simulated shutdown's runs whose first argument is `flag` ("/s", "/a").
  std::vector<Json> shutdown_runs(const std::string& flag) {
    std::vector<Json> runs;
    for (const auto& run : machine_.shutdown_invocations()) {
      if (!run["args"].empty() && run["args"][0] == flag) runs.push_back(run);
    }
    return runs;
  }

  Machine machine_;
  std::unique_ptr<testing::XSession> x_;
  std::unique_ptr<DesktopShell> desktop_;
  std::unique_ptr<sim::PortalSimulator> sim_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(E2e, PairedThroughTheApprovalPageThenALeaveIsArmedAndABackAbortsIt) {
  start_program();
  ASSERT_TRUE(eventually([&] { return !visible_windows(kMainWindowTitle).empty(); }, kBound))
      << machine_.program_output();

  // Unpaired: the program opens the approval page, and the person approves it there.
  std::string approval;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& page : machine_.opened_pages()) {
          if (page.rfind(kOrigin + "/__sim/approve?requestId=", 0) == 0) approval = page;
        }
        return !approval.empty();
      },
      kBound))
      << machine_.program_output();
  const HttpAnswer page = http_get(approval);
  ASSERT_EQ(page.status, 200) << page.error;
  const std::string approve = form_submission(page.body, "approve");
  ASSERT_NE(approve.find("decision=approve"), std::string::npos) << page.body;
  const HttpAnswer approved = http_post_form(kOrigin + "/__sim/approve", approve);
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_EQ(sim_->bootstraps().size(), 1u);
  const std::string device = sim_->bootstraps()[0].device_id;
  ASSERT_FALSE(device.empty());
  // Online over the WebSocket, with the token the approval gave.
  ASSERT_TRUE(sim_->wait_for_ws(device, 1, kBound)) << machine_.program_output();
  await_the_first_look_at_the_cloud();

  // A Leave whose deadline is inside the final minute from the start: the
  // cloud's own figures are taken as they come, so arming follows at once.
  const sim::LeaveResult leave = sim_->portal_leave(device, {.shutdown_seconds = 45});
  const Json leave_ack = ack_of(leave.command_id);
  EXPECT_NE(leave_ack.dump().find("V2_LEAVE_ACCEPTED"), std::string::npos) << leave_ack.dump();
  ASSERT_TRUE(eventually([&] { return overlay_shown(); }, kBound)) << machine_.program_output();
  const std::optional<sim::SessionInfo> session = sim_->active_session(device);
  ASSERT_TRUE(session);

  ASSERT_TRUE(eventually([&] { return !shutdown_runs("/s").empty(); }, kBound)) << machine_.program_output();
  screenshot("desktop-leave-armed");
  const Json armed = shutdown_runs("/s").front();
  EXPECT_EQ(armed["result"], "scheduled") << armed.dump();
  ASSERT_GE(armed["args"].size(), 3u) << armed.dump();
  EXPECT_EQ(armed["args"][1], "/t") << armed.dump();
  const int delay = std::stoi(armed["args"][2].get<std::string>());
  EXPECT_LE(delay, 60) << armed.dump();
  // Armed to the Leave's deadline (the delay is whole seconds, the run took some).
  EXPECT_LE(std::abs(armed["at_epoch"].get<double>() + delay - session->shutdown_due_at), 2.0)
      << armed.dump() << " due " << session->shutdown_due_at;
  EXPECT_EQ(attendance_actions("LEAVE").size(), 1u);

  // A Back from the portal: the armed shutdown is aborted, the countdown goes,
  // and the Back reaches the cloud.
  const Json back_ack = back_from_the_portal(device);
  EXPECT_NE(back_ack.dump().find("V2_BACK_ACCEPTED"), std::string::npos) << back_ack.dump();
  ASSERT_TRUE(eventually([&] { return !shutdown_runs("/a").empty(); }, kBound)) << machine_.program_output();
  EXPECT_EQ(shutdown_runs("/a").back()["result"], "aborted");
  EXPECT_EQ(shutdown_runs("/s").size(), 1u);
}

TEST_F(E2e, ARestartAfterSigkillKeepsTheLeaveFromTheJournal) {
  const std::string device = pair_beforehand();
  const sim::LeaveResult leave = start_in_a_long_leave(device);
  ASSERT_FALSE(HasFailure());

  app_->kill_hard();
  ASSERT_TRUE(eventually([&] { return !overlay_shown(); }, kBound));
  EXPECT_TRUE(std::filesystem::exists(machine_.data_dir() / "v2_action_journal.db"));

  // Started again: the countdown is back from the journal alone (the cloud's
  // attendance state cannot be read meanwhile, so nothing else could bring
  // it back), its command is not executed again, and the cloud holds it as
  // one action.
  sim_->add_fault("attendance_state", sim::Fault::http_status(503, Json::object(), -1));
  start_program();
  ASSERT_TRUE(eventually([&] { return overlay_shown(); }, kBound)) << machine_.program_output();
  ASSERT_TRUE(sim_->wait_for_ws(device, 1, kBound)) << machine_.program_output();
  screenshot("desktop-restarted");
  expect_the_leave_taken_once(device);
  for (const auto& command : sim_->commands()) {
    if (command.command_id == leave.command_id) {
      EXPECT_EQ(command.deliveries.size(), 1u);
    }
  }

  // The restarted program still owns the Leave: a Back ends it.
  sim_->clear_faults();
  back_from_the_portal(device);
  EXPECT_TRUE(shutdown_runs("/s").empty());
}

TEST_F(E2e, ASecondStartDuringALeaveTakesOverAndContinuesIt) {
  const std::string device = pair_beforehand();
  start_in_a_long_leave(device);
  ASSERT_FALSE(HasFailure());

  // The first hands over without a question and ends; the second shows the
  // same Leave from the journal the first left.
  AppProcess second(machine_, ORVO_E2E_APP);
  EXPECT_TRUE(eventually([&] { return !app_->running(); }, kBound)) << machine_.program_output();
  EXPECT_TRUE(second.running());
  ASSERT_TRUE(eventually([&] { return overlay_shown(); }, kBound)) << machine_.program_output();
  EXPECT_EQ(visible_windows(kOverlayTitle).size(), 1u);
  expect_the_leave_taken_once(device);

  back_from_the_portal(device);
}

TEST_F(E2e, WithTheWebSocketRefusedTheLeaveAndBackArriveThroughTheFallback) {
  sim_->add_fault("websocket", sim::Fault::ws_refuse(503, {{"ok", false}, {"message", "maintenance"}}, -1));
  const std::string device = pair_beforehand();
  // The product's 15 s between polls would pace the test: the cloud names
  // 1 s, and the program is told it may poll that often.
  sim_->set_poll_after_seconds(1);
  machine_.shorten_waits("FALLBACK_POLL_SECONDS=1;fallback_poll_min_seconds=1");
  start_program();
  await_the_first_look_at_the_cloud();

  const sim::LeaveResult leave = sim_->portal_leave(device, {.shutdown_seconds = 1800});
  ack_of(leave.command_id);
  ASSERT_TRUE(eventually([&] { return overlay_shown(); }, kBound)) << machine_.program_output();
  back_from_the_portal(device);

  int through_fallback = 0;
  for (const auto& ack : sim_->acks()) {
    EXPECT_EQ(ack.via, "HTTP_FALLBACK") << ack.ack.dump();
    ++through_fallback;
  }
  EXPECT_EQ(through_fallback, 2);
  EXPECT_EQ(sim_->ws_connection_count(device), 0);
}

// Without a mouse: Tab reaches Emergency Back, Space presses it, and Enter
// answers the question with its default, Yes.
TEST_F(E2e, EmergencyBackWithTheKeyboardAloneEndsTheLeave) {
  const std::string device = pair_beforehand();
  start_in_a_long_leave(device);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> overlay = visible_windows(kOverlayTitle);
  ASSERT_EQ(overlay.size(), 1u);

  ASSERT_TRUE(type_keys(overlay[0], "Tab space"));
  // The question box has the product's name for a title too.
  ASSERT_TRUE(eventually([&] { return visible_windows(kOverlayTitle).size() == 2; }, kBound))
      << machine_.program_output();
  std::string question;
  for (const auto& id : visible_windows(kOverlayTitle)) {
    if (id != overlay[0]) question = id;
  }
  screenshot("desktop-emergency-back-question");
  ASSERT_TRUE(type_keys(question, "Return"));

  const auto shown = [&](const std::string& id) {
    const std::vector<std::string> windows = visible_windows(kOverlayTitle);
    return std::find(windows.begin(), windows.end(), id) != windows.end();
  };
  EXPECT_TRUE(eventually([&] { return !shown(overlay[0]); }, kBound)) << machine_.program_output();
  EXPECT_TRUE(eventually([&] { return attendance_actions("BACK").size() == 1; }, kBound)) << machine_.program_output();
  // The program then says the Back is saved, in a box of the same title; Enter closes it.
  std::string notice;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<std::string> windows = visible_windows(kOverlayTitle);
        notice = windows.empty() ? "" : windows.front();
        return !notice.empty();
      },
      kBound));
  screenshot("desktop-emergency-back-saved");
  ASSERT_TRUE(type_keys(notice, "Return"));
  EXPECT_TRUE(eventually([&] { return visible_windows(kOverlayTitle).empty(); }, kBound));
  EXPECT_TRUE(shutdown_runs("/s").empty());
  const std::optional<sim::SessionInfo> open = sim_->active_session(device);
  EXPECT_FALSE(open.has_value());
}

// The program lives in the tray: closing its window hides it with a word
// from the notification daemon, the connection stays, and the icon in the
// tray host brings the window back.
TEST_F(E2e, ClosingTheWindowKeepsItInTheTrayAndTheIconBringsItBack) {
  const std::string device = pair_beforehand();
  start_program();
  ASSERT_TRUE(sim_->wait_for_ws(device, 1, kBound)) << machine_.program_output();
  std::vector<std::string> window;
  ASSERT_TRUE(eventually([&] { return !(window = visible_windows(kMainWindowTitle)).empty(); }, kBound))
      << machine_.program_output();
  std::vector<std::string> icons;
  ASSERT_TRUE(eventually([&] { return !(icons = desktop_->tray_icons("orvo-attendance")).empty(); }, kBound))
      << "no icon in the tray host\n"
      << machine_.program_output();
  screenshot("desktop-tray");

  ASSERT_TRUE(close_window(window[0]));
  EXPECT_TRUE(eventually([&] { return visible_windows(kMainWindowTitle).empty(); }, kBound))
      << machine_.program_output();
  std::string history;
  EXPECT_TRUE(eventually(
      [&] {
        history = desktop_->notification_history();
        return history.find("Orvo Attendance is still running. Use the tray menu to fully close it.") !=
               std::string::npos;
      },
      kBound))
      << history;
  EXPECT_TRUE(app_->running());
  const std::optional<sim::DeviceInfo> online = sim_->device(device);
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->ws_connected);

  ASSERT_TRUE(click_window(icons[0], 1));
  ASSERT_TRUE(eventually([&] { return !visible_windows(kMainWindowTitle).empty(); }, kBound))
      << machine_.program_output();
  // Online since before the close, the window as it comes back.
  screenshot("desktop-online");
}

}  // namespace
}  // namespace orvo::e2e
