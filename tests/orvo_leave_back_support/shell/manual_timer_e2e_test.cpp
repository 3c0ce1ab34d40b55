// The manual timer as a user drives it from the window: the application live
// on the portal simulator's WebSocket over loopback, the real shutdown runner
// driving orvo-shutdown in simulation mode. Started, it arms the configured
// duration, mirrors it in config.json and tells the cloud; a cloud Leave is
// refused while it runs and a cloud cancellation of a Leave leaves it armed;
// cancelled, the Windows timer and its mirror are gone and the cloud hears of
// it; with a Leave active the timer is refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/orvo_application.h"
#include "orvo_leave_back_support/shell/portal_test_support.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_leave_back_support/shell/tray_icon.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "portal_sim.h"
#include "support/e2e_rig.h"
#include "support/fake_clock.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Box {
  std::string kind, text;
  bool operator==(const Box&) const = default;
};

void PrintTo(const Box& box, std::ostream* os) {
  *os << box.kind << ": " << box.text;
}

class NoBrowser : public platform::Browser {
 public:
  platform::BrowserOpen open(const std::string&) override { return {true, {}}; }
};

TEST(ManualTimerEndToEnd, StartRefuseALeaveCancelAndRefuseDuringALeave) {
  test::shell_test_app();
  const fs::path state_file = test::use_simulated_shutdown(ORVO_SHUTDOWN_BIN);
  fs::remove(state_file);
  sim::PortalSimulator portal;
  portal.start();
  const sim::DeviceInfo device =
      portal.add_device(sim::DeviceSpec{"dev-manual", "token-m", "ana@example.com", "Ana Example", 600});
  const fs::path dir = fs::temp_directory_path() / ("orvo-manual-timer-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    AppConfig config(dir / "config.json");
    config.device_id = device.device_id;
    config.email = device.email;
    config.encrypted_device_token = "DEV:" + base64_encode(device.token);
    config.ws_url = portal.ws_url();
    config.fallback_command_url = portal.fallback_command_url();
    config.fallback_ack_url = portal.fallback_ack_url();
    config.shutdown_seconds = 600;
    config.save();
  }

  auto clock = std::make_shared<test::ManualClock>(SystemClock().now());
  std::vector<std::thread> safety_threads;
  std::vector<Box> shown;
  OrvoApplication::Options options;
  options.data_dir = dir;
  options.clock = clock;
  options.browser = std::make_shared<NoBrowser>();
  options.timings.portal_open_ms = 3'600'000;
  options.timings.runtime_start_ms = 0;
  // The build's portal origin is no loopback address: its HTTP requests fail
  // here, so a Leave stays waiting for the cloud and the cloud hears only
  // what the WebSocket carries.
  options.json_request = [](const std::string&, const std::string&, const std::optional<Json>&, const HttpHeaders&,
                            double) -> Json { throw std::runtime_error("offline"); };
  options.start_thread = [&](std::function<void()> body) { safety_threads.emplace_back(std::move(body)); };
  options.ask_yes_no = [&](const std::string&, const std::string& text) {
    shown.push_back({"question", text});
    return true;
  };
  options.show_information = [&](const std::string&, const std::string& text) {
    shown.push_back({"information", text});
  };
  options.show_error = [&](const std::string&, const std::string& text) { shown.push_back({"error", text}); };
  options.show_warning = [&](const std::string&, const std::string& text) { shown.push_back({"warning", text}); };
  options.connection_seams.computer_name = [] { return std::string("TEST-PC"); };
  options.connection_seams.inventory = [] { return Json{{"cpuName", "Test CPU"}}; };
  std::unique_ptr<OrvoApplication> application;
  // Also when an assertion ends the test early: the safety thread is joined.
  struct TearDown {
    std::unique_ptr<OrvoApplication>& application;
    std::vector<std::thread>& threads;
    sim::PortalSimulator& portal;
    fs::path dir;
    ~TearDown() {
      application.reset();
      for (auto& thread : threads) thread.join();
      portal.stop();
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } tear_down{application, safety_threads, portal, dir};
  application = std::make_unique<OrvoApplication>(nullptr, options);
  OrvoApplication& a = *application;
  const auto button = [&a] { return a.window()->shutdown_button->text().toStdString(); };
  const auto events_of_type = [&portal](const std::string& type) {
    std::vector<Json> found;
    for (const auto& event : portal.local_events())
      if (event.via == "WEBSOCKET" && event.event.value("eventType", "") == type) found.push_back(event.event);
    return found;
  };
  const auto ack_of = [&portal](const std::string& command_id) {
    for (const auto& command : portal.commands())
      if (command.command_id == command_id) return command.ack;
    return Json();
  };
  ASSERT_TRUE(test::pump_until([&] { return a.status_mode == "online"; }));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 15s));

  // Start: the configured duration, asked and armed.
  a.window()->shutdown_button->click();
  ASSERT_TRUE(test::pump_until([&] { return shown.size() == 2; }));
  EXPECT_EQ(shown[0].text,
            "Start a manual Windows auto-shutdown timer for 00:10:00?\n\nRecord the manual Leave in the spreadsheet "
            "first. The duration is controlled by the Admin portal and this timer does not change D1 attendance.");
  EXPECT_EQ(shown[1], (Box{"information", "Windows shutdown timer started for 600 seconds."}));
  Json windows = test::read_shutdown_state(state_file);
  EXPECT_TRUE(windows.value("scheduled", false));
  EXPECT_EQ(windows.value("seconds", 0), 600);
  auto saved = AppConfig::load(dir / "config.json");
  EXPECT_EQ(saved->shutdown_session_id, "MANUAL_TIMER");
  EXPECT_DOUBLE_EQ(saved->shutdown_deadline_epoch, clock->now() + 600);
  ASSERT_TRUE(portal.wait_for_ws_message("local_event", 1, 15s));
  auto started = events_of_type("MANUAL_SHUTDOWN_STARTED");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["sessionId"], "MANUAL_TIMER");
  EXPECT_EQ(started[0]["result"], "SHUTDOWN_STARTED");
  EXPECT_EQ(started[0]["message"], "Windows shutdown timer started for 600 seconds.");
  ASSERT_TRUE(test::pump_until([&] { return button() == "Cancel Auto Shutdown"; }));
  EXPECT_TRUE(a._manual_timer_is_active());
  EXPECT_EQ(a._tray_menu()[5].text, "Cancel Manual Auto Shutdown");

  // A Leave made in the portal while it runs is refused, and nothing of it is kept.
  sim::LeaveSpec spec;
  spec.shutdown_seconds = 120;
  spec.open_now = false;  // the cloud opens the session only once the device posts the Leave
  const sim::LeaveResult refused = portal.portal_leave(device.device_id, spec);
  ASSERT_TRUE(portal.wait_for_ack(refused.command_id, 15s));
  EXPECT_EQ(ack_of(refused.command_id)["result"], "V2_LEAVE_REJECTED");
  EXPECT_EQ(ack_of(refused.command_id)["message"],
            "Cancel the manual app auto-shutdown timer before starting a web Leave popup countdown.");
  EXPECT_EQ(a.v2_controller->store.timer().state, TimerState::Idle);
  EXPECT_FALSE(a.v2_controller->store.get_action(refused.request_id));

  // A cloud cancellation of some Leave's session is stale for the manual timer.
  const std::string stale = portal.queue_command(device.device_id, "CANCEL", Json{{"sessionId", "sess-older-leave"}});
  ASSERT_TRUE(portal.wait_for_ack(stale, 15s));
  EXPECT_TRUE(test::read_shutdown_state(state_file).value("scheduled", false));
  EXPECT_EQ(AppConfig::load(dir / "config.json")->shutdown_session_id, "MANUAL_TIMER");

  // Cancel: asked, aborted, the mirror cleared, the cloud told.
  shown.clear();
  a.window()->shutdown_button->click();
  ASSERT_TRUE(test::pump_until([&] { return shown.size() == 2; }));
  EXPECT_EQ(shown[0], (Box{"question", "Cancel the manual Windows auto-shutdown timer?"}));
  EXPECT_EQ(shown[1], (Box{"information", "Windows shutdown timer cancelled."}));
  EXPECT_FALSE(test::read_shutdown_state(state_file).value("scheduled", true));
  saved = AppConfig::load(dir / "config.json");
  EXPECT_EQ(saved->shutdown_session_id, "");
  EXPECT_EQ(saved->shutdown_deadline_epoch, 0.0);
  ASSERT_TRUE(portal.wait_for_ws_message("local_event", 2, 15s));
  const auto cancelled = events_of_type("MANUAL_SHUTDOWN_CANCELLED");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["sessionId"], "MANUAL_TIMER");
  EXPECT_EQ(cancelled[0]["result"], "SHUTDOWN_CANCELLED");
  ASSERT_TRUE(test::pump_until([&] { return button() == "Start Auto Shutdown" && !a.shutdown_active; }));

  // With a Leave active, the timer is refused before any question.
  const sim::LeaveResult accepted = portal.portal_leave(device.device_id, spec);
  ASSERT_TRUE(portal.wait_for_ack(accepted.command_id, 15s));
  EXPECT_EQ(ack_of(accepted.command_id)["result"], "V2_LEAVE_ACCEPTED");
  const std::size_t runs_before = test::read_shutdown_state(state_file)["invocations"].size();
  shown.clear();
  a._manual_shutdown_toggle_async();  // as the tray's item does; the button is disabled by now
  EXPECT_EQ(shown, (std::vector<Box>{{"information",
                                      "A web Leave popup countdown is active. Use Emergency Back + Cancel Shutdown in "
                                      "that popup to cancel the Leave safely."}}));
  EXPECT_EQ(test::read_shutdown_state(state_file)["invocations"].size(), runs_before);
  EXPECT_EQ(events_of_type("MANUAL_SHUTDOWN_STARTED").size(), 1u);
}

}  // namespace
}  // namespace orvo
