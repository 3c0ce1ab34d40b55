// The application's live connection against the portal simulator: the
// connection card shows the manager's real states, and the connection button
// disconnects and reconnects.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/orvo_application.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "portal_sim.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NoBrowser : public platform::Browser {
 public:
  // Reports success without launching anything, so the application takes its normal path while no
  // real browser appears on the test machine.
  platform::BrowserOpen open(const std::string&) override { return {true, {}}; }
};

// The requests the application makes over HTTP, recorded and refused: the
// portal origin of the build is no loopback address, so none may go out.
struct Requests {
  // Guards both vectors, because the safety thread records requests while the test reads them.
  std::mutex mu;
  std::vector<std::string> urls;
  // Filled in step with urls under the same lock, so bodies[i] belongs to urls[i]; a request
  // without a body still adds a default Json to keep the indexes aligned.
  std::vector<Json> bodies;
};

// The environment variable wins over the folder compiled into the build; mkpath also creates
// missing parents, so saving does not depend on an existing folder.
QString screenshot_folder() {
  const char* dir = std::getenv("ORVO_SCREENSHOT_DIR");
  const QString folder = dir ? QString::fromLocal8Bit(dir) : QStringLiteral(ORVO_SCREENSHOT_ROOT);
  QDir().mkpath(folder);
  return folder;
}

class ApplicationConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    test::shell_test_app();
    portal.start();
    device = portal.add_device(sim::DeviceSpec{"dev-window", "token-w", "ana@example.com", "Ana Example", 900});
    // The process id and the test name keep test processes running side by side out of each
    // other's data.
    dir = fs::temp_directory_path() / ("orvo-app-connection-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The file has to be complete before start(), since the application finds its pairing in this
    // folder. The socket and fallback addresses in it lead to the simulator, while requests made
    // through json_request end in the recorder.
    AppConfig config(dir / "config.json");
    config.email = device.email;
    config.account_name = device.account_name;
    config.device_id = device.device_id;
    config.encrypted_device_token = "DEV:" + base64_encode(device.token);
    config.ws_url = portal.ws_url();
    config.fallback_command_url = portal.fallback_command_url();
    config.fallback_ack_url = portal.fallback_ack_url();
    config.save();
  }

  // The application goes first, then its threads are joined, and only then do the simulator and
  // the folder disappear, so no safety thread is left to use either. Skipping the join would end
  // the process, as a joinable std::thread must not be destroyed.
  void TearDown() override {
    application.reset();
    for (auto& thread : safety_threads) thread.join();
    portal.stop();
    fs::remove_all(dir);
  }

  OrvoApplication& start() {
    OrvoApplication::Options options;
    options.data_dir = dir;
    options.browser = std::make_shared<NoBrowser>();
    // One hour, far beyond the length of any test here, so the scheduled opening of the portal
    // stays out of the way.
    options.timings.portal_open_ms = 3'600'000;
    options.timings.runtime_start_ms = 0;
    // The lambda below shares ownership of the record instead of reaching through the fixture, so
    // a late request still writes to live memory.
    auto record = requests;
    options.json_request = [record](const std::string& url, const std::string&, const std::optional<Json>& body,
                                    const HttpHeaders&, double) -> Json {
      std::lock_guard lock(record->mu);
      record->urls.push_back(url);
      record->bodies.push_back(body.value_or(Json()));
      // Thrown after recording, so a refused request can still be counted. The text comes back in
      // the log as the end of "Offline notification skipped: offline".
      throw std::runtime_error("offline");
    };
    options.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{}; };
    options.start_thread = [this](std::function<void()> body) { safety_threads.emplace_back(std::move(body)); };
    options.ask_yes_no = [](const std::string&, const std::string&) { return true; };
    options.connection_seams.computer_name = [] { return std::string("TEST-PC"); };
    options.connection_seams.inventory = [] { return Json{{"cpuName", "Test CPU"}}; };
    // Ignores the requested delay and waits 0.05 s, so retries follow quickly; waiting on the stop
    // event instead of sleeping lets a disconnect cut the wait short.
    options.connection_seams.reconnect_wait = [](const Event& stop, double) { return stop.wait_for(0.05); };
    // The new object is built before the assignment destroys an old one, so a test that starts
    // twice resets application first.
    application = std::make_unique<OrvoApplication>(nullptr, options);
    return *application;
  }

  std::string status() const { return application->window()->status_label->text().toStdString(); }
  std::string button() const { return application->window()->connection_button->text().toStdString(); }

  // Runs the event loop until the condition holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (done()) return true;
    }
    // One last check, so a condition that came true in the final slice of events is not reported
    // as a timeout. With a condition that is always false the function simply runs the loop for
    // the whole timeout, which the tests use to give unwanted events time to show.
    return done();
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(dir / "application.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Matches a part of the line, since logged lines carry a prefix before their text. The file is
  // read afresh on each call, so this can serve as a pump_until condition.
  bool logged(const std::string& text) const {
    for (const auto& line : log_lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  void screenshot(const QString& name) {
    auto* window = application->window();
    // Moves the queued log lines into the window first, so the picture shows them without waiting
    // for the scheduled drain.
    application->_drain_logs();
    window->resize(790, 720);
    window->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(screenshot_folder() + "/" + name));
  }

  sim::PortalSimulator portal;
  sim::DeviceInfo device;
  fs::path dir;
  std::shared_ptr<Requests> requests = std::make_shared<Requests>();
  std::unique_ptr<OrvoApplication> application;
  std::vector<std::thread> safety_threads;
};

constexpr const char* ONLINE = "Online \u00b7 WebSocket";

TEST_F(ApplicationConnection, PairedDeviceGoesOnlineAndTheButtonDisconnectsAndReconnects) {
  auto& a = start();
  ASSERT_TRUE(pump_until([&] { return status() == ONLINE; }));
  EXPECT_TRUE(a.connection_running);
  EXPECT_EQ(button(), "Disconnect");
  EXPECT_NE(a.window()->status_label->styleSheet().toStdString().find("#22c55e"), std::string::npos)
      << a.window()->status_label->styleSheet().toStdString();
  EXPECT_EQ(a.account_var, "Ana Example");
  // The card can read Online before this line is written, so it is awaited separately and the
  // picture is taken after it.
  ASSERT_TRUE(pump_until([&] { return logged("Device inventory snapshot"); }));
  screenshot("connection_online.png");

  a.window()->connection_button->click();
  ASSERT_TRUE(pump_until([&] { return status() == "Disconnected"; }));
  EXPECT_EQ(button(), "Reconnect");
  EXPECT_FALSE(a.connection_running);
  EXPECT_EQ(a.connection, nullptr);
  {
    // The safety thread's requests go through the same operation; only the announcement counts here.
    std::lock_guard lock(requests->mu);
    std::vector<Json> offline;
    for (std::size_t i = 0; i < requests->urls.size(); ++i) {
      if (requests->urls[i] == std::string(PORTAL_URL) + "/api/device/offline") offline.push_back(requests->bodies[i]);
    }
    // Counted without pumping further: the announcement must already have been made when the card
    // reads Disconnected.
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0]["deviceId"], device.device_id);
  }
  ASSERT_TRUE(pump_until([&] {
    return logged("Cloud connection disconnected manually. Authorization remains saved on this computer.") &&
           logged("Offline notification skipped: offline");
  }));
  // Nothing the stopped manager does afterwards changes the card.
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 0, 10s));
  // Gives late events from the closed connection 200 ms to reach the UI; the result is ignored
  // because the condition never holds.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(status(), "Disconnected");

  a.window()->connection_button->click();
  ASSERT_TRUE(pump_until([&] { return status() == ONLINE; }));
  EXPECT_EQ(button(), "Disconnect");
  ASSERT_TRUE(pump_until([&] { return logged("Manual reconnect requested."); }));
  // One request from the start and one from the reconnect; a retry by the disconnected manager
  // would make it three.
  EXPECT_EQ(portal.requests("websocket").size(), 2u);
}

// Close Application tells the cloud the device goes offline; a takeover
// leaves the cloud to the newer instance and says nothing.
TEST_F(ApplicationConnection, CloseAnnouncesOfflineAndATakeoverDoesNot) {
  const auto offline_announcements = [this] {
    std::lock_guard lock(requests->mu);
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& url : requests->urls) n += url == std::string(PORTAL_URL) + "/api/device/offline";
    return n;
  };
  for (const bool takeover : {false, true}) {
    SCOPED_TRACE(takeover ? "takeover" : "close");
    auto& a = start();
    ASSERT_TRUE(pump_until([&] { return status() == ONLINE; }));
    // The record lives as long as the fixture and spans both rounds, so each round checks the
    // difference: in the takeover round the count is already 1 and has to stay there.
    const std::size_t before = offline_announcements();
    if (takeover) {
      a._takeover_exit();
    } else {
      a._exit();
    }
    EXPECT_TRUE(a.exit_requested);
    EXPECT_EQ(a.connection, nullptr);
    EXPECT_FALSE(a.connection_running);
    EXPECT_EQ(offline_announcements() - before, takeover ? 0u : 1u);
    // Frees the data folder before the next round starts another application on it.
    application.reset();
  }
}

TEST_F(ApplicationConnection, DroppedSessionShowsReconnectingUntilThePortalTakesItBack) {
  auto& a = start();
  ASSERT_TRUE(pump_until([&] { return status() == ONLINE; }));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 10s));
  // Set before the drop: with retries about 50 ms apart, the first one could otherwise succeed and
  // put the card back to Online before the test looks.
  portal.add_fault("websocket", sim::Fault::http_status(503, Json{{"ok", false}, {"message", "Maintenance"}}, -1));
  portal.ws_drop(device.device_id);
  // Each retry can move the card between the two texts, so either one shows that the loss was
  // noticed; the next wait then settles on Reconnecting.
  ASSERT_TRUE(pump_until([&] { return status() == "Reconnecting" || status() == "Connecting"; }));
  ASSERT_TRUE(pump_until([&] { return status() == "Reconnecting"; }));
  EXPECT_NE(a.window()->status_label->styleSheet().toStdString().find("#4b8dff"), std::string::npos);
  EXPECT_EQ(button(), "Disconnect");
  screenshot("connection_reconnecting.png");

  portal.clear_faults("websocket");
  ASSERT_TRUE(pump_until([&] { return status() == ONLINE; }));
}

TEST_F(ApplicationConnection, CloseWithAMarkerRecoversTheAuthorizationOnceWithoutAnnouncement) {
  auto& a = start();
  ASSERT_TRUE(pump_until([&] { return status() == ONLINE; }));
  ASSERT_TRUE(portal.wait_for_ws(device.device_id, 1, 10s));
  portal.ws_close(device.device_id, 4001, "Device was revoked.");
  ASSERT_TRUE(pump_until(
      [&] { return logged("Device authorization is being refreshed automatically.") && status() != ONLINE; }));
  EXPECT_EQ(a.connection, nullptr);
  EXPECT_FALSE(a.connection_running);
  EXPECT_FALSE(a.config->paired());
  EXPECT_EQ(a.account_var, "Waiting for authorization");
  // Leaves 300 ms for a second rejection or a new connection attempt, which the counts below would
  // reveal.
  pump_until([] { return false; }, 300ms);
  std::size_t rejected = 0;
  for (const auto& line : log_lines()) {
    rejected += line.find("Saved device authorization was rejected.") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(rejected, 1u);
  // Only the original connection: the rejected authorization is not tried again.
  EXPECT_EQ(portal.requests("websocket").size(), 1u);
  std::lock_guard lock(requests->mu);
  for (const auto& url : requests->urls) EXPECT_EQ(url.find("/api/device/offline"), std::string::npos) << url;
}

TEST_F(ApplicationConnection, UnpairedDeviceStartsNoConnection) {
  {
    // Saves a configuration without any of the pairing fields over the one from SetUp, so the
    // application starts unpaired.
    AppConfig config(dir / "config.json");
    config.save();
  }
  auto& a = start();
  // The runtime start has no delay in these tests, so an unwanted connection would have time to
  // begin within 300 ms.
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(a.connection_running);
  EXPECT_EQ(a.connection, nullptr);
  EXPECT_TRUE(portal.requests("websocket").empty());
}

}  // namespace
}  // namespace orvo
