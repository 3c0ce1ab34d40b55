// The start-up version check against the portal simulator and the block that
// follows a refused version: the real JSON client, configuration file and
// window; a stand-in browser and warning box that record what they were given.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_leave_back_support/shell/orvo_application.h"
#include "orvo_leave_back_support/shell/portal_test_support.h"
#include "orvo_leave_back_support/shell/shell_test_app.h"
#include "orvo_leave_back_support/shell/tray_icon.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "portal_sim.h"
#include "support/fake_clock.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pump_until;
using RecordingBrowser = test::PortalRecordingBrowser;

// The address a test expects when the cloud names no download address, or names one that is not
// http or https.
const std::string kDefaultDownload = std::string(PORTAL_URL) + "/download/application";

// Fixture that runs a real application against the simulator. A test arranges the simulator and
// the configuration file first, then calls start(), then pumps the UI loop until the expected
// effect shows. The simulator's request record, the browser's addresses, warnings_ and
// application.log are the evidence the checks read.
class VersionBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before any widget, so this precedes whatever builds a
    // window.
    test::shell_test_app();
    // Process id and test name together keep test processes running side by side out of each
    // other's folders. The removal below clears what an earlier process with the same id may have
    // left.
    dir_ = fs::temp_directory_path() / ("orvo-version-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Started before pair() and start(), which ask the simulator for its addresses.
    sim_.start();
  }
  void TearDown() override {
    // The application goes first: it talks to the simulator and writes into the folder, and both
    // are taken away next.
    application_.reset();
    sim_.stop();
    // The preflight's thread may still append its last log line here.
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be emptied does not
    // fail the test.
    fs::remove_all(dir_, ignored);
  }

  // A row of a table starts from nothing: no application, a simulator
  // without devices or faults, an empty folder, browser and warning record.
  void fresh_run() {
    // Destroyed before the rest is cleared, so that the old run cannot add requests or files to
    // the new one.
    application_.reset();
    sim_.reset();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A new object rather than an emptied one: anything that still holds the previous browser
    // records into that one and not into the next row. warnings_ is emptied in place because the
    // warning handler reaches it through the fixture.
    browser_ = std::make_shared<RecordingBrowser>();
    std::lock_guard lock(mutex_);
    warnings_.clear();
  }

  // A configuration that counts as paired; the token is never used here.
  void pair() {
    AppConfig config(dir_ / "config.json");
    config.portal_url = PORTAL_URL;
    config.email = "employee@example.com";
    config.device_id = "dev-1";
    config.encrypted_device_token = "stored";
    config.ws_url = sim_.ws_url();
    // The file has to be on disk before start(), since that is where the new application finds its
    // pairing.
    config.save();
  }

  // Started with the runtime due at once and the portal page never.
  OrvoApplication& start() {
    OrvoApplication::Options options;
    options.data_dir = dir_;
    options.clock = clock_;
    options.browser = browser_;
    // Addresses under PORTAL_URL stay as they are in the application, which is why the expected
    // download addresses begin with it; the requests themselves are answered by the simulator.
    options.json_request = test::to_simulator(sim_.origin());
    options.run_shutdown = [](const std::vector<std::string>&) { return ShutdownRunResult{}; };
    // Records and returns at once, where a real modal box would hold up the run. The lock pairs
    // with the one in warnings().
    options.show_warning = [this](const std::string& title, const std::string& text) {
      std::lock_guard lock(mutex_);
      warnings_.push_back(title + "|" + text);
    };
    options.timings.runtime_start_ms = 0;
    // 1,000,000 ms is nearly 17 minutes, far beyond any test here, so the portal page never adds
    // an address and the tests can compare the browser's record exactly.
    options.timings.portal_open_ms = 1'000'000;
    // No safety loop: its thread would still write the journal's side files
    // while a row or the test removes the folder.
    options.start_thread = [](std::function<void()>) {};
    application_ = std::make_unique<OrvoApplication>(nullptr, options);
    application_->v2_controller->stop();
    return *application_;
  }

  // Runs the UI loop until the preflight has made its request and whatever
  // it posted has run.
  void settle() {
    // A recorded request may still be waiting for its answer, with status 0, so the wait asks for
    // a status as well. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(pump_until([this] {
      const auto requests = sim_.requests("version");
      return !requests.empty() && requests.back().status != 0;
    }));
    // The simulator having answered does not mean the application has read the answer.
    // processEvents returns early when nothing is pending, so the sleep is what gives the
    // preflight's thread time to post: at least 20 ms over the 20 rounds. It is a grace period,
    // and callers wait separately for the effect they need.
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<std::string> warnings() {
    // Returns a copy made under the lock, so the caller can index it while the handler adds to the
    // original.
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  std::string log_text() { return test::file_text(dir_ / "application.log"); }
  std::size_t count_in_log(const std::string& line) {
    const std::string text = log_text();
    std::size_t count = 0;
    // Counts occurrences of a piece of text, not whole lines, so callers can pass just the start
    // of a message. An empty text would match at every position, and callers with an optional text
    // test for that first.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

  std::string status_text() { return application_->window()->status_label->text().toStdString(); }
  std::string button_text() { return application_->window()->connection_button->text().toStdString(); }

  // The blocked state, whichever path found it.
  void expect_blocked(const std::string& latest, const std::string& minimum, const std::string& download) {
    // Meant for the moment just after the block appears: it demands exactly one warning and one
    // opened address, so it must run before a test presses anything that opens the page again.
    auto& a = *application_;
    EXPECT_TRUE(a.update_required);
    EXPECT_EQ(a.latest_version, latest);
    EXPECT_EQ(a.minimum_version, minimum);
    EXPECT_EQ(a.update_download_url, download);
    // The version goes in as it was reported. When the cloud names none, latest is the word
    // "latest" and the label reads "Update Required · vlatest".
    EXPECT_EQ(status_text(), "Update Required \u00b7 v" + latest);
    EXPECT_NE(a.window()->status_label->styleSheet().toStdString().find("#ef4444"), std::string::npos);
    EXPECT_EQ(button_text(), "Download Latest Application");
    EXPECT_TRUE(a.window()->connection_button->isEnabled());
    EXPECT_FALSE(a.window()->reauthorize_button->isEnabled());
    EXPECT_FALSE(a.connection_running);
    EXPECT_FALSE(a.bootstrap_in_progress);
    EXPECT_TRUE(a.window()->isVisible());
    // ASSERT rather than EXPECT, because the next check indexes the first warning.
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], std::string(APP_NAME) + "|Orvo Attendance v" + APP_VERSION + " is outdated.\n\nInstall v" +
                                 latest + " before using attendance. The download page will open now.");
    EXPECT_EQ(browser_->urls(), std::vector<std::string>{download});
    // At least one, not exactly one: each report of the block writes this line, and a running
    // connection may report more than once.
    EXPECT_GE(count_in_log(std::string("This version is blocked. Installed v") + APP_VERSION + "; minimum v" + minimum +
                           "; latest v" + latest + "."),
              1u);
  }

  fs::path dir_;
  sim::PortalSimulator sim_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(1'780'000'000.0);
  std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
  std::mutex mutex_;
  std::vector<std::string> warnings_;
  // Declared last and so destroyed first among the members: its warning handler uses mutex_ and
  // warnings_.
  std::unique_ptr<OrvoApplication> application_;
};

// The rows also fix how gaps in the answer are filled: a missing latest or minimum version takes
// the value of the other, and with neither both become "latest". A missing or unusable download
// address becomes the default one.
TEST_F(VersionBlockTest, APreflightThatFindsTheBlockStartsNothing) {
  struct Row {
    const char* name;
    bool paired;
    std::function<void(sim::PortalSimulator&)> cloud;
    std::string latest, minimum, download;
  };
  const std::vector<Row> rows = {
      {"version answer, paired", true,
       [](sim::PortalSimulator& s) {
         sim::VersionPolicy policy;
         policy.minimum_version = "2.1.6";
         policy.latest_version = "2.2.0";
         // A path without a host is resolved against the portal, giving PORTAL_URL followed by
         // /download/v2.2.0.
         policy.download_url = "/download/v2.2.0";
         policy.demand = sim::UpdateDemand::only("versionAnswer");
         s.set_version_policy(policy);
       },
       "2.2.0", "2.1.6", std::string(PORTAL_URL) + "/download/v2.2.0"},
      {"version answer, unpaired, no download address", false,
       [](sim::PortalSimulator& s) {
         s.add_fault("version", sim::Fault::json_answer({{"ok", true}, {"updateRequired", true}}));
       },
       "latest", "latest", kDefaultDownload},
      {"refusal carrying update info", true,
       [](sim::PortalSimulator& s) {
         // An error status that carries update information counts as a decision, not as a failed
         // check. Only the minimum is given, so 2.1.9 serves as the latest version too, and the
         // absolute download address is used unchanged.
         s.add_fault("version", sim::Fault::http_status(426, {{"ok", false},
                                                              {"code", "APPLICATION_UPDATE_REQUIRED"},
                                                              {"message", "Update required."},
                                                              {"minimumVersion", "2.1.9"},
                                                              {"downloadUrl", "http://127.0.0.1:9/orvo-2.1.9.msi"}}));
       },
       "2.1.9", "2.1.9", "http://127.0.0.1:9/orvo-2.1.9.msi"},
      {"download address that is no web page", false,
       [](sim::PortalSimulator& s) {
         // Only the latest version is given, so the minimum becomes 2.3 as well. The file address
         // must never reach the browser: the default page opens instead and the refusal is logged,
         // which the check after the loop looks for.
         s.add_fault("version", sim::Fault::json_answer({{"ok", true},
                                                         {"updateRequired", true},
                                                         {"latestVersion", "2.3"},
                                                         {"downloadUrl", "file:///C:/Windows/System32/cmd.exe"}}));
       },
       "2.3", "2.3", kDefaultDownload},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The order matters: fresh_run() drops the simulator's faults and the folder, so the
    // configuration and the row's cloud behaviour come after it, and both before start().
    fresh_run();
    if (row.paired) pair();
    row.cloud(sim_);
    start();
    settle();
    // settle() knows only that the simulator answered; the opened page shows that the block has
    // taken effect in the application.
    ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
    expect_blocked(row.latest, row.minimum, row.download);
    EXPECT_EQ(count_in_log("Startup version check unavailable"), 0u);
    // One check and no connection or pairing request: the block ended the start before either
    // branch, paired or unpaired.
    EXPECT_EQ(sim_.requests("version").size(), 1u);
    EXPECT_EQ(sim_.requests("websocket").size(), 0u);
    EXPECT_EQ(sim_.requests("bootstrap_start").size(), 0u);
  }
  // fresh_run() empties the folder for each row, so the log read here is that of the last row. The
  // row with the file address has to stay last.
  EXPECT_EQ(count_in_log("The download page of this update is not opened: the download address "
                         "file:///C:/Windows/System32/cmd.exe is not an http or https address."),
            1u);
}

// The block found by the pairing: the preflight lets the start go on, the
// cloud refuses the authorization request for this version.
TEST_F(VersionBlockTest, AnAuthorizationRefusalBlocksTheSameWay) {
  // No pair() here: without a stored device the start goes on to pairing, and the request that
  // opens the pairing is the one refused.
  sim::VersionPolicy policy;
  policy.minimum_version = "2.2.0";
  policy.latest_version = "2.2.3";
  policy.download_url = "/download/orvo-2.2.3";
  policy.demand = sim::UpdateDemand::only("authorization");
  sim_.set_version_policy(policy);
  auto& a = start();
  ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
  // The page may open while the pairing is still winding down, and expect_blocked() requires that
  // flag to be false.
  ASSERT_TRUE(pump_until([&a] { return !a.bootstrap_in_progress; }));
  QCoreApplication::sendPostedEvents();
  expect_blocked("2.2.3", "2.2.0", std::string(PORTAL_URL) + "/download/orvo-2.2.3");
  EXPECT_EQ(sim_.requests("version").size(), 1u);
  EXPECT_EQ(sim_.requests("bootstrap_start").size(), 1u);
  // The refused request started no authorization, so there is nothing to poll for, and the refusal
  // is not logged as an ordinary authorization failure either.
  EXPECT_EQ(sim_.requests("bootstrap_status").size(), 0u);
  EXPECT_EQ(count_in_log("Automatic authorization:"), 0u);
  // Pressing the button again leads to the download page, not to the portal.
  a.window()->connection_button->click();
  EXPECT_EQ(sim_.requests("bootstrap_start").size(), 1u);
  EXPECT_EQ(browser_->urls().size(), 2u);
}

// A device the simulator knows, paired in the configuration, so that the
// connection manager really connects.
void pair_with_simulator(const fs::path& dir, sim::PortalSimulator& sim) {
  // Registered after fresh_run(), whose reset forgets devices. The simulator and the configuration
  // must agree on id and token for the connection to be accepted.
  const sim::DeviceInfo device = sim.add_device(sim::DeviceSpec{"dev-v", "token-v", "ana@example.com", "Ana", 900});
  AppConfig config(dir / "config.json");
  config.email = device.email;
  config.account_name = device.account_name;
  config.device_id = device.device_id;
  config.encrypted_device_token = "DEV:" + base64_encode(device.token);
  config.ws_url = sim.ws_url();
  config.fallback_command_url = sim.fallback_command_url();
  config.fallback_ack_url = sim.fallback_ack_url();
  config.save();
}

// The WebSocket is down for good, so that the fallback poll carries the link.
void refuse_websocket(sim::PortalSimulator& s) {
  // The -1 keeps the fault in force for each further attempt; a fault used up once would let a
  // retry connect and take the link away from the fallback poll.
  s.add_fault("websocket", sim::Fault::ws_refuse(503, {{"ok", false}, {"message", "WebSocket maintenance."}}, -1));
}

// The cloud demands the update on that path alone.
void demand_only(sim::PortalSimulator& s, const char* path, std::string minimum, std::string latest,
                 std::string download) {
  // Because the version answer makes no demand, the preflight passes and the connection gets far
  // enough to use the named path.
  sim::VersionPolicy policy;
  policy.minimum_version = std::move(minimum);
  policy.latest_version = std::move(latest);
  policy.download_url = std::move(download);
  policy.demand = sim::UpdateDemand::only(path);
  s.set_version_policy(policy);
}

// The paths of a running connection: the greeting, the half-hourly check,
// the fallback poll's refusal and an acknowledgement's refusal.
TEST_F(VersionBlockTest, TheConnectionFindsTheBlockAndWindsDown) {
  struct Row {
    const char* name;
    std::function<void(sim::PortalSimulator&)> cloud;
    std::string latest, minimum;
    std::string logged;
    // Rows that leave this out expect the default page, because their cloud answers name no
    // address.
    std::string download = kDefaultDownload;
  };
  const std::vector<Row> rows = {
      {"WebSocket greeting",
       [](sim::PortalSimulator& s) {
         sim::VersionPolicy policy;
         policy.minimum_version = "2.2.0";
         policy.latest_version = "2.2.1";
         policy.demand = sim::UpdateDemand::only("hello");
         s.set_version_policy(policy);
       },
       "2.2.1", "2.2.0", ""},
      {"half-hourly check: a minimum without the flag passes the preflight only",
       [](sim::PortalSimulator& s) {
         // The preflight goes by the flag, the running connection by the minimum. The answer
         // repeats because a single one would be spent on the preflight, leaving none for the
         // connection's own check. With no latest version given, the log names 2.3.0 for it.
         s.add_fault("version", sim::Fault::json_answer(
                                    {{"ok", true}, {"updateRequired", false}, {"minimumVersion", "2.3.0"}}, 200, -1));
       },
       "2.3.0", "2.3.0", std::string("Application update required: installed v") + APP_VERSION + ", latest v2.3.0."},
      {"fallback poll refused for the version",
       [](sim::PortalSimulator& s) {
         refuse_websocket(s);
         demand_only(s, "fallbackPoll", "2.3.1", "2.4.0", "/download/orvo-2.4.0");
       },
       "2.4.0", "2.3.1", std::string("Fallback rejected because v") + APP_VERSION + " is outdated.",
       std::string(PORTAL_URL) + "/download/orvo-2.4.0"},
      // The poll hands over a command; its acknowledgement is what the cloud refuses.
      {"acknowledgement refused for the version",
       [](sim::PortalSimulator& s) {
         refuse_websocket(s);
         demand_only(s, "acknowledgement", "2.2.5", "2.2.7", "http://127.0.0.1:9/orvo-2.2.7.msi");
         // Queued for the device that pair_with_simulator() has just added, so that call must come
         // before this one. The log shortens the command id to eight characters, hence cmd-outd,
         // and run_shutdown is a stub, so nothing is shut down.
         s.queue_command("dev-v", "SHUTDOWN", Json::object(), std::nullopt, "cmd-outdated-1");
       },
       "2.2.7", "2.2.5", "Executing SHUTDOWN command cmd-outd via HTTP_FALLBACK.", "http://127.0.0.1:9/orvo-2.2.7.msi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_run();
    pair_with_simulator(dir_, sim_);
    row.cloud(sim_);
    auto& a = start();
    ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
    // The connection object exists only once the preflight has let the start go on, so the pointer
    // is tested first. Its stop event shows that the manager is ending by itself.
    ASSERT_TRUE(pump_until([&a] { return a.connection && a.connection->stop_event.is_set(); }));
    // Runs what the connection's threads have already posted, so the window's labels are current
    // when they are read.
    QCoreApplication::sendPostedEvents();
    expect_blocked(row.latest, row.minimum, row.download);
    if (!row.logged.empty()) {
      EXPECT_EQ(count_in_log(row.logged), 1u) << log_text();
    }
    // An acknowledgement refused for the version is neither kept for another try nor recorded as
    // received by the cloud.
    EXPECT_EQ(count_in_log("Acknowledgement retry needed"), 0u) << log_text();
    EXPECT_TRUE(sim_.acks().empty());

    // The tray's item leads to the same page, through the UI thread.
    const auto menu = a._tray_menu();
    const auto item = std::find_if(menu.begin(), menu.end(), [](const auto& i) { return i.text == "Download Update"; });
    ASSERT_NE(item, menu.end());
    // Both conditions are optional functions. This item must have a shown condition, since it
    // belongs to the blocked state alone, while an absent enabled condition counts as enabled.
    EXPECT_TRUE(item->shown && item->shown());
    EXPECT_TRUE(!item->enabled || item->enabled());
    item->action();
    EXPECT_EQ(browser_->urls().size(), 1u) << "the menu's thread only posts";
    ASSERT_TRUE(pump_until([this] { return browser_->urls().size() == 2; }));
    EXPECT_EQ(browser_->urls().back(), row.download);

    // The manager stopped itself: no offline announcement, no new session, no further poll.
    const std::size_t sessions = sim_.requests("websocket").size();
    // Counts taken before the presses below and compared after them, so that requests made on the
    // way to the block do not matter.
    const std::size_t polls = sim_.requests("fallback_command").size();
    EXPECT_LE(sessions, 1u);
    a.window()->connection_button->click();
    a._start_connection();
    // Gives a wrongly started connection the chance to send something before the counts are
    // compared.
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    EXPECT_EQ(sim_.requests("websocket").size(), sessions);
    EXPECT_EQ(sim_.requests("fallback_command").size(), polls);
    EXPECT_EQ(sim_.requests("offline").size(), 0u);
    EXPECT_EQ(warnings().size(), 1u);
    // The warning's, the tray's, then the button's and the reconnect's.
    EXPECT_EQ(browser_->urls(), std::vector<std::string>(4, row.download));
  }
}

// A check that fails or makes no demand must not stop the start. Each of the five rows runs
// paired, where the connection must start, and unpaired, where the pairing must, so there are ten
// runs in all.
TEST_F(VersionBlockTest, APreflightThatCannotDecideStillStarts) {
  struct Row {
    const char* name;
    std::function<void(sim::PortalSimulator&)> cloud;
    std::string logged;  // empty: the check passed
  };
  const std::vector<Row> rows = {
      {"server error page",
       [](sim::PortalSimulator& s) { s.add_fault("version", sim::Fault::raw(500, "<h1>Internal error</h1>")); },
       "Startup version check unavailable; continuing with server enforcement: <h1>Internal error</h1>"},
      {"not JSON", [](sim::PortalSimulator& s) { s.add_fault("version", sim::Fault::malformed()); },
       "Startup version check unavailable; continuing with server enforcement: Cloudflare returned an invalid "
       "response."},
      {"refusal without update info",
       [](sim::PortalSimulator& s) {
         s.add_fault("version", sim::Fault::http_status(403, {{"ok", false}, {"message", "Forbidden here."}}));
       },
       "Startup version check unavailable; continuing with server enforcement: Forbidden here."},
      {"the cloud demands the update on another path only",
       [](sim::PortalSimulator& s) {
         sim::VersionPolicy policy;
         policy.minimum_version = "2.2.0";
         policy.demand = sim::UpdateDemand::only("hello");
         s.set_version_policy(policy);
       },
       ""},
      {"minimum above but no flag: the service decides",
       [](sim::PortalSimulator& s) {
         // The same kind of answer blocks a running connection in the test above; here the
         // preflight sees the false flag and goes on. One answer is enough, as the preflight asks
         // once.
         s.add_fault("version",
                     sim::Fault::json_answer({{"ok", true}, {"updateRequired", false}, {"minimumVersion", "2.1.6"}}));
       },
       ""},
  };
  for (const bool paired : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (paired ? ", paired" : ", unpaired"));
      fresh_run();
      if (paired) pair();
      row.cloud(sim_);
      start();
      settle();
      // Which flag rises depends on the stored pairing; the two checks below also make sure that
      // the other one stays down.
      ASSERT_TRUE(pump_until([&] {
        return paired ? application_->connection_running.load() : application_->bootstrap_in_progress.load();
      }));
      EXPECT_FALSE(application_->update_required);
      EXPECT_EQ(application_->connection_running, paired);
      EXPECT_EQ(application_->bootstrap_in_progress, !paired);
      if (!paired) {
        // The flag rises before the pairing's request has necessarily arrived, so the request is
        // waited for.
        EXPECT_TRUE(pump_until([this] { return !sim_.requests("bootstrap_start").empty(); }));
      }
      if (!row.logged.empty()) {
        EXPECT_EQ(count_in_log(row.logged), 1u) << log_text();
      } else {
        EXPECT_EQ(count_in_log("Startup version check unavailable"), 0u);
      }
    }
  }
  EXPECT_TRUE(warnings().empty());
  // The pairing opens its approval page; no download page ever opened.
  for (const auto& url : browser_->urls()) EXPECT_EQ(url.find("/download/"), std::string::npos) << url;
}

TEST_F(VersionBlockTest, APreflightWithTheSimulatorDownStillStarts) {
  pair();
  // Stopped after pair(), which still needs its address. TearDown stops it a second time, so a
  // repeated stop has to be harmless.
  sim_.stop();
  start();
  ASSERT_TRUE(pump_until([this] { return application_->connection_running.load(); }));
  // The searched text ends at the colon, since the reason after it comes from the network layer
  // and can differ between machines.
  EXPECT_EQ(count_in_log("Startup version check unavailable; continuing with server enforcement: Cannot connect to "
                         "Cloudflare: "),
            1u)
      << log_text();
  EXPECT_FALSE(application_->update_required);
}

TEST_F(VersionBlockTest, EveryLaterReportUpdatesTheBlockButWarnsAndOpensOnce) {
  pair();
  sim::VersionPolicy policy;
  policy.minimum_version = "2.1.6";
  policy.latest_version = "2.2.0";
  // With no download address in the policy, the first page opened is the default one, which the
  // list further down relies on.
  sim_.set_version_policy(policy);
  auto& a = start();
  settle();
  ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));

  // The other paths report from their own threads, with what each knows.
  std::thread([&a] {
    // The join holds up the UI thread, so require_update must not wait for that thread: it may
    // only post its work there.
    a.require_update({{"updateRequired", true}, {"minimumVersion", "2.2.0"}, {"latestVersion", "2.4.1"}});
  }).join();
  std::thread([&a] {
    // Carries the refusal code in place of the flag, and an address that resolves to PORTAL_URL
    // followed by /d.
    a.require_update({{"code", "APPLICATION_UPDATE_REQUIRED"}, {"latestVersion", "2.4.1"}, {"downloadUrl", "/d"}});
  }).join();
  // Only the second report brings this address, so its arrival shows that the posted reports have
  // been worked through.
  ASSERT_TRUE(pump_until([&a] { return a.update_download_url == std::string(PORTAL_URL) + "/d"; }));
  EXPECT_EQ(status_text(), "Update Required \u00b7 v2.4.1");
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(browser_->urls().size(), 1u);
  // Three reports, the preflight's and the two from the threads, each write the line, although
  // only the first warns and opens the page.
  EXPECT_EQ(count_in_log("This version is blocked."), 3u);

  // Whatever the user presses leads to the download page, and nothing connects.
  a.window()->connection_button->click();
  a._start_connection();
  a._begin_auto_authorization(true);
  a._restart_or_authorize();
  a._start_runtime_after_version_check();
  // Five entries: the warning's page and four more from the five calls above, so one of those
  // calls opens nothing. The button and _start_connection each open the page, as the connection
  // test shows, which leaves the quiet one among the last three.
  std::vector<std::string> opened(5, std::string(PORTAL_URL) + "/d");
  opened[0] = kDefaultDownload;  // the warning's, before the later reports
  EXPECT_EQ(browser_->urls(), opened);
  EXPECT_FALSE(a.connection_running);
  EXPECT_FALSE(a.bootstrap_in_progress);
  EXPECT_EQ(button_text(), "Download Latest Application");
  // A state the connection published before it wound down leaves the block shown.
  a.set_state("Online", "online");
  // Without this, a state change still in the queue would escape the two checks that follow.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(button_text(), "Download Latest Application");
  EXPECT_EQ(status_text(), "Update Required \u00b7 v2.4.1");
  EXPECT_EQ(sim_.requests("version").size(), 1u);
}

TEST_F(VersionBlockTest, NoBlockOnceExitWasRequested) {
  auto& a = start();
  // Set before the report arrives. The posted events are then run before the checks, so a block
  // that was merely queued would show as well.
  a.exit_requested = true;
  a.require_update({{"updateRequired", true}, {"latestVersion", "9.0"}});
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(a.update_required);
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(browser_->urls().empty());
  // The start's own version check runs on a thread of its own, and its first
  // request sets up the TLS library: ended before the process is, or that
  // set-up would run into the library's clean-up at exit.
  settle();
}

TEST_F(VersionBlockTest, AnAnswerThatComesAfterTheApplicationIsGoneReachesNothing) {
  sim::Fault slow = sim::Fault::json_answer({{"ok", true}, {"updateRequired", true}});
  // Holds the answer back long enough for the application to be destroyed between request and
  // answer.
  slow.delay = 200ms;
  sim_.add_fault("version", slow);
  start();
  ASSERT_TRUE(pump_until([this] { return !sim_.requests("version").empty(); }));
  application_.reset();
  ASSERT_TRUE(sim_.wait_for_requests("version", 1, 5s));
  // Status 200 shows that the late answer was really given, so the silence checked below is not
  // just an answer still on its way.
  ASSERT_TRUE(pump_until([this] { return sim_.requests("version").back().status == 200; }));
  // At least 50 ms of UI turns for anything the preflight's thread might still post. The fixture
  // and its recorders outlive the application, so a stray warning or page would be caught.
  for (int i = 0; i < 50; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(browser_->urls().empty());
}

// The window in the blocked state, for a person to look at.
TEST_F(VersionBlockTest, Screenshot) {
  sim::VersionPolicy policy;
  policy.minimum_version = "2.1.6";
  policy.latest_version = "2.2.0";
  sim_.set_version_policy(policy);
  pair();
  auto& a = start();
  settle();
  ASSERT_TRUE(pump_until([this] { return !browser_->urls().empty(); }));
  // The log view is filled separately from the browser, so the picture waits until the line about
  // the block is in it.
  ASSERT_TRUE(pump_until([&a] { return a.window()->log_text->toPlainText().contains("This version is blocked"); }));
  const char* dir = std::getenv("ORVO_SCREENSHOT_DIR");
  const QString folder = dir ? QString::fromLocal8Bit(dir) : QStringLiteral(ORVO_SCREENSHOT_ROOT);
  // Saving an image does not create folders, so the folder is made first, whether it comes from
  // the environment variable or from the built-in root.
  QDir().mkpath(folder);
  EXPECT_TRUE(a.window()->grab().save(folder + "/main_window_update_required.png"));
}

}  // namespace
}  // namespace orvo
