// The connection manager against the portal simulator over loopback: the
// session's life, what it publishes, the back-off on a controlled wait, health
// on a controlled clock, the refused authorization, and bad input.

#include "orvo_leave_back_support/cloud/connection_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/websocket_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "platform/thread_name.h"
#include "portal_sim.h"
#include "support/fake_clock.h"
#include "support/raw_http_server.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::PortalSimulator;

// Everything the manager told the application, shared with its threads,
// which may outlive the test's own objects by a moment.
struct Seen {
  // Recursive: the counting helpers lock it themselves and also run as wait predicates.
  std::recursive_mutex mu;
  // The plain std::condition_variable accepts only a lock on std::mutex; this one works with the
  // recursive mutex above.
  std::condition_variable_any cv;
  // Each entry is the published text and its mode, such as "Connecting" with "connecting", in the
  // order they were published.
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<std::string> logs;
  // The shutdown durations the manager published, in seconds and in order, so a test can tell
  // which source each one came from.
  std::vector<long long> settings;
  std::vector<std::string> rejections;
  // The seconds the manager asked for at each reconnect wait, not the time really waited; the
  // back-off test compares them by position.
  std::vector<double> waits;
  std::size_t waits_when_online = 0;

  // Called after the lock on mu is released, so a woken waiter can take the mutex at once and
  // check its predicate.
  void changed() { cv.notify_all(); }
  // The predicate runs with mu held, so it may read the fields directly. The caller must not hold
  // mu itself: the wait gives up one level of the recursive lock, and the manager's callbacks
  // would then stay blocked. Returns the predicate's last answer, false when the time runs out
  // first.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, done);
  }
  // Counts lines that begin with the prefix; rfind from position 0 can match nowhere else.
  // "WebSocket closed" therefore counts "WebSocket closed (1006 ). HTTP fallback remains active."
  // too.
  std::size_t count_logs(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& line : logs) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Unlike the log count this compares the whole text, and it ignores the mode.
  std::size_t count_states(const std::string& text) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& s : states) n += s.first == text ? 1 : 0;
    return n;
  }
  // Satisfied by count or more matching lines, including ones logged before the call. A test that
  // needs an exact number counts again afterwards.
  bool wait_log(const std::string& prefix, std::size_t count = 1) {
    return wait_for([&] { return count_logs(prefix) >= count; });
  }
  bool wait_state(const std::string& text, std::size_t count = 1) {
    return wait_for([&] { return count_states(text) >= count; });
  }
};

constexpr const char* ONLINE = "Online \u00b7 WebSocket";
// The simulator's answer to the tests' inventory, which lacks required fields.
constexpr const char* INVENTORY_ACK_LOG = "Device inventory snapshot sent. Optional details are unavailable";

// Each test runs a real manager against a simulated portal started for it. SetUp writes a paired
// configuration pointing at that portal, seams() shortens or replaces the timed parts, make()
// connects the callbacks to seen, and the test then calls start(). The base seams leave the
// fallback loop empty, so what a test sees comes from the WebSocket session, the version check and
// the direct calls.
class ConnectionManagerSim : public ::testing::Test {
 protected:
  void SetUp() override {
    portal.start();
    device = portal.add_device(sim::DeviceSpec{"dev-conn", "token-1", "ana@example.com", "Ana", 900});
    std::random_device random;
    // The random suffix keeps test processes running at the same time out of each other's folders.
    folder = std::filesystem::temp_directory_path() / ("orvo-connection-test-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    config = std::make_shared<AppConfig>(folder / "config.json");
    // The configuration's fields are changed under its mutex, here and in the tests, because the
    // manager's threads share the same object.
    std::lock_guard lock(config->mutex);
    config->portal_url = portal.origin();
    config->device_id = device.device_id;
    config->email = device.email;
    // The token is stored as the DEV: prefix followed by its base64 text. The handshake test
    // checks that the Authorization header made from it is the one the portal expects.
    config->encrypted_device_token = "DEV:" + base64_encode(device.token);
    config->ws_url = portal.ws_url();
    config->fallback_command_url = portal.fallback_command_url();
    config->fallback_ack_url = portal.fallback_ack_url();
    // Deliberately different from the 900 given to the portal's device: a published 900 came from
    // the portal, a 1200 from this configuration.
    config->shutdown_seconds = 1200;
  }

  // The order matters: the manager's threads end first, while the portal they talk to is still
  // running, and the folder holding their configuration goes last. A test that has already reset
  // the manager skips the first step.
  void TearDown() override {
    if (manager) {
      manager->stop(false);
      wait_threads_ended();
    }
    portal.stop();
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Short intervals so nothing waits through the product's; the reconnect
  // wait is recorded and kept short unless a test sets its own.
  ConnectionManager::Seams seams() {
    ConnectionManager::Seams s;
    // Health is judged on this clock, so a test can make a session look silent without waiting for
    // real time to pass.
    s.clock = clock;
    s.timings.ws_ping_interval_seconds = 0.05;
    s.timings.ws_pong_timeout_seconds = 2;
    // An hour keeps the JSON ping messages out of tests that don't ask for them; the presence test
    // sets its own interval.
    s.timings.HEARTBEAT_SECONDS = 3600;
    s.computer_name = [] { return std::string("TEST-PC"); };
    s.inventory = [] { return Json{{"cpuName", "Test CPU"}, {"computerName", "TEST-PC-INV"}, {"ramGb", 16}}; };
    // The session alone; the fallback poll has tests of its own.
    s.fallback_loop = [](ConnectionManager&) {};
    // The callbacks hold their own reference to the current record and never touch the fixture's
    // member. The back-off test can therefore replace seen for each row while an earlier manager's
    // callbacks still write to the earlier record.
    auto record = seen;
    s.reconnect_wait = [record](const Event& stop, double seconds) {
      {
        std::lock_guard lock(record->mu);
        record->waits.push_back(seconds);
      }
      record->changed();
      // A stop ends this short wait early, so stopping a manager that is between two attempts
      // isn't held up.
      return stop.wait_for(0.02);
    };
    return s;
  }

  // The callbacks write to whatever seen points at now, so a test that wants a fresh record must
  // replace it before this call. Those passed as nullptr are ones these tests don't observe. Each
  // recording callback adds its entry under the lock, leaves the scope and then wakes the waiters.
  void make(ConnectionManager::Seams s) {
    auto record = seen;
    manager = std::make_shared<ConnectionManager>(
        config,
        [record](const std::string& line) {
          {
            std::lock_guard lock(record->mu);
            record->logs.push_back(line);
          }
          record->changed();
        },
        [record](const std::string& text, const std::string& mode) {
          {
            std::lock_guard lock(record->mu);
            record->states.emplace_back(text, mode);
            if (text == ONLINE) record->waits_when_online = record->waits.size();
          }
          record->changed();
        },
        nullptr,
        [record](long long seconds) {
          {
            std::lock_guard lock(record->mu);
            record->settings.push_back(seconds);
          }
          record->changed();
        },
        nullptr,
        [record](const std::string& reason) {
          {
            std::lock_guard lock(record->mu);
            record->rejections.push_back(reason);
          }
          record->changed();
        },
        nullptr, nullptr, std::move(s));
  }

  // Online as the manager sees it and registered as the portal sees it (the
  // portal may register the session a moment after the device saw it open).
  bool wait_online(std::size_t count = 1) {
    // The count covers the whole life of the record, not the current state. After a dropped
    // session the caller must ask for 2, since the first Online entry is still there and would
    // satisfy 1 at once.
    return seen->wait_state(ONLINE, count) && portal.wait_for_ws(device.device_id, 1, 10s);
  }

  // The manager's threads each hold it; once they have all ended, only the
  // test's reference is left.
  bool wait_threads_ended() {
    // Up to 1500 checks 10 ms apart, about 15 seconds. The test must keep no second reference of
    // its own, or the count could never come down to 1.
    for (int i = 0; i < 1500 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    return manager.use_count() == 1;
  }

  // What the portal received from the device, in order and filtered by type. The object check
  // comes first because value() throws on JSON that is not an object.
  std::vector<Json> sent(const std::string& type) {
    std::vector<Json> found;
    for (const auto& m : portal.ws_messages(device.device_id)) {
      if (m.json.is_object() && m.json.value("type", "") == type) found.push_back(m.json);
    }
    return found;
  }

  // Returns the names in the object's own order, so comparisons with a fixed list check the order
  // of the fields as well as their presence.
  std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  }

  PortalSimulator portal;
  sim::DeviceInfo device;
  std::filesystem::path folder;
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Shared because the running threads own it too; wait_threads_ended() reads their end from the
  // reference count.
  std::shared_ptr<ConnectionManager> manager;
};

TEST_F(ConnectionManagerSim, OnlineSessionSendsReadyThenInventoryAndTheHelloSettings) {
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  ASSERT_TRUE(portal.wait_for_ws_message("inventory", 1, 10s));
  // The portal can have a message before the device has logged its side of the exchange, so the
  // log lines are awaited separately before the exact counts below.
  ASSERT_TRUE(seen->wait_log("Cloudflare session ready."));
  ASSERT_TRUE(seen->wait_log(INVENTORY_ACK_LOG));

  const auto ready = sent("ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(keys(ready[0]), (std::vector<std::string>{"type", "deviceId", "email", "deviceName", "computerName",
                                                      "appVersion", "helperVersion", "connectedAt"}));
  EXPECT_EQ(ready[0]["deviceId"], device.device_id);
  EXPECT_EQ(ready[0]["deviceName"], "TEST-PC");
  EXPECT_EQ(ready[0]["appVersion"], APP_VERSION);
  // The inventory's own fields replace the record's in place; the others follow.
  const auto inventory = sent("inventory");
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(keys(inventory[0]),
            (std::vector<std::string>{"type", "deviceId", "email", "deviceName", "computerName", "appVersion",
                                      "helperVersion", "cpuName", "ramGb", "sentAt"}));
  // The inventory's computerName wins over TEST-PC, which the ready message carries as its
  // deviceName.
  EXPECT_EQ(inventory[0]["computerName"], "TEST-PC-INV");

  const auto handshake = portal.requests("websocket").at(0);
  EXPECT_EQ(handshake.header("Authorization"), device.authorization);
  EXPECT_EQ(handshake.header("X-Device-Version"), APP_VERSION);
  EXPECT_EQ(handshake.header("X-Device-Name"), "TEST-PC");

  std::lock_guard lock(seen->mu);
  // One publication, with the 900 from the portal's hello; the configuration's 1200 must not show
  // up.
  EXPECT_EQ(seen->settings, std::vector<long long>{900});
  EXPECT_EQ(seen->states.front(), std::make_pair(std::string("Connecting"), std::string("connecting")));
  EXPECT_EQ(seen->count_logs("Connecting WebSocket: " + portal.ws_url()), 1u);
  EXPECT_EQ(seen->count_logs("Secure Cloudflare WebSocket connected."), 1u);
  EXPECT_EQ(seen->count_logs("Cloudflare session ready. Server vorvo-portal-sim/1.0 \u00b7 shutdown timer 900s"), 1u);
  EXPECT_EQ(seen->count_logs(INVENTORY_ACK_LOG), 1u);
}

TEST_F(ConnectionManagerSim, InventoryGoesOutOncePerManagerAcrossReconnects) {
  // The first inventory is held until a second session has said hello.
  auto gate = std::make_shared<std::promise<void>>();
  // Two snapshots wait on the same signal. A shared_future can be copied into the callback and
  // waited on by several threads, which a plain future doesn't allow.
  std::shared_future<void> opened = gate->get_future().share();
  auto s = seams();
  s.inventory = [opened] {
    opened.wait();
    return Json{{"cpuName", "Test CPU"}};
  };
  make(s);
  manager->start();
  // Dropping the session before its snapshot has started would leave just one blocked snapshot,
  // and the case of two at once would not be tested.
  ASSERT_TRUE(seen->wait_log("Device inventory snapshot starting for this app run."));
  portal.ws_drop(device.device_id);
  ASSERT_TRUE(seen->wait_log("Device inventory snapshot starting for this app run.", 2));
  // Lets both blocked snapshots go on together, so they compete to be the one that is sent.
  gate->set_value();
  ASSERT_TRUE(portal.wait_for_ws_message("inventory", 1, 10s));
  ASSERT_TRUE(seen->wait_log(INVENTORY_ACK_LOG));
  // A third session after the inventory went out starts no snapshot.
  portal.ws_drop(device.device_id);
  ASSERT_TRUE(seen->wait_log("Cloudflare session ready.", 3));
  // Three sessions but two starts: the first two began before anything was sent, the third found
  // the inventory already sent.
  EXPECT_EQ(seen->count_logs("Device inventory snapshot starting for this app run."), 2u);
  // Of the two snapshots that were started, one reached the portal.
  EXPECT_EQ(sent("inventory").size(), 1u);
  EXPECT_TRUE(manager->inventory_sent_this_run);
}

// Each row runs a complete manager of its own: refused attempts until the series is complete, an
// accepted session, then a drop to see where the next wait starts.
TEST_F(ConnectionManagerSim, BackoffSeriesAndItsResetAfterAnOpenedSession) {
  struct Row {
    const char* name;
    double unit;  // the jitter's draw, or -1 for the real random one
    std::vector<std::pair<double, double>> expected;
  };
  // The ranges fit a base of 1, 2, 4, 8, 16 and then 30 seconds, times a factor from 0.8 to 1.2,
  // kept between 1 and 30. The first wait would be 0.8 to 1.2 and is raised to start at 1; the
  // third is 4 times the factor, 3.2 to 4.8; from the sixth on it is 24 to 36, cut to 30.
  const std::vector<Row> rows = {
      {"random jitter", -1, {{1, 1.2}, {1.6, 2.4}, {3.2, 4.8}, {6.4, 9.6}, {12.8, 19.2}, {24, 30}, {24, 30}, {24, 30}}},
      {"lowest draw", 0, {{1, 1}, {1.6, 1.6}, {3.2, 3.2}, {6.4, 6.4}, {12.8, 12.8}, {24, 24}, {24, 24}, {24, 24}}},
      {"highest draw", 1, {{1.2, 1.2}, {2.4, 2.4}, {4.8, 4.8}, {9.6, 9.6}, {19.2, 19.2}, {30, 30}, {30, 30}, {30, 30}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row, because the waits are compared from index 0 and the Online
    // states are counted from the start.
    seen = std::make_shared<Seen>();
    // The refusal stays in force until it is cleared, which the wait below does once the series is
    // complete.
    portal.add_fault("websocket", Fault::http_status(503, Json{{"ok", false}, {"message", "Maintenance"}}, -1));
    auto s = seams();
    if (row.unit >= 0) s.random_unit = [unit = row.unit] { return unit; };
    // The wait returns at once; once the series is long enough the portal
    // accepts again.
    auto record = seen;
    // A plain pointer is enough: the row waits for the manager's threads to end before it
    // finishes, and the portal outlives the test body.
    PortalSimulator* sim = &portal;
    const std::size_t series = row.expected.size();
    s.reconnect_wait = [record, sim, series](const Event& stop, double seconds) {
      std::size_t n;
      {
        std::lock_guard lock(record->mu);
        record->waits.push_back(seconds);
        n = record->waits.size();
      }
      // Equality makes this happen once. With eight expected waits, eight attempts are refused,
      // the eighth wait lifts the fault and the ninth attempt opens the session.
      if (n == series) sim->clear_faults("websocket");
      record->changed();
      // Doesn't wait at all, but still reports a stop, so the reconnect loop can end.
      return stop.is_set();
    };
    make(s);
    manager->start();
    ASSERT_TRUE(wait_online());
    portal.ws_drop(device.device_id);
    ASSERT_TRUE(wait_online(2));
    {
      std::lock_guard lock(seen->mu);
      ASSERT_GE(seen->waits.size(), series + 1);
      for (std::size_t i = 0; i < series; ++i) {
        SCOPED_TRACE("wait " + std::to_string(i + 1));
        // The small tolerance absorbs floating-point rounding, since products such as 4 times 1.2
        // need not equal the written decimal exactly.
        EXPECT_GE(seen->waits[i], row.expected[i].first - 1e-9);
        EXPECT_LE(seen->waits[i], row.expected[i].second + 1e-9);
      }
      // After the opened session the series starts again.
      EXPECT_GE(seen->waits[series], row.expected[0].first - 1e-9);
      EXPECT_LE(seen->waits[series], row.expected[0].second + 1e-9);
    }
    manager->stop(false);
    // The next row replaces the record and adds its own fault, so this manager must be finished
    // with the portal first.
    ASSERT_TRUE(wait_threads_ended());
    manager.reset();
    portal.clear_faults();
  }
}

TEST_F(ConnectionManagerSim, PongsAloneKeepASilentSessionHealthy) {
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  EXPECT_TRUE(manager->_websocket_is_healthy());
  // The server sends nothing more; only pongs come back to the pings.
  clock->advance(46);
  EXPECT_FALSE(manager->_websocket_is_healthy());
  bool healthy = false;
  // Up to 5 seconds of real time. The clock isn't advanced again, so health can return only
  // through a pong recorded at the new time.
  for (int i = 0; i < 1000 && !healthy; ++i) {
    std::this_thread::sleep_for(5ms);
    healthy = manager->_websocket_is_healthy();
  }
  EXPECT_TRUE(healthy);
  // Still one connection, so health did not come back by way of a reconnect.
  EXPECT_EQ(portal.ws_connection_count(device.device_id), 1);
}

TEST_F(ConnectionManagerSim, MissingPongEndsTheSessionAndItReconnects) {
  auto s = seams();
  // Shorter than the 2 seconds of the other tests, and the value shows up in the awaited error
  // line.
  s.timings.ws_pong_timeout_seconds = 0.2;
  make(s);
  manager->start();
  ASSERT_TRUE(wait_online());
  portal.ws_freeze(device.device_id, true);
  ASSERT_TRUE(seen->wait_log("WebSocket error: No pong within 0.2 seconds"));
  // No close frame came from the frozen portal, so the line has a dash for the code and nothing
  // for the reason.
  ASSERT_TRUE(seen->wait_log("WebSocket closed (- ). reconnecting."));
  ASSERT_TRUE(seen->wait_state(ONLINE, 2));  // the frozen session is still open on the portal
}

TEST_F(ConnectionManagerSim, CloseWithAMarkerReauthorizesOnceAndPublishesNoReconnecting) {
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  // The mixed case shows that the marker is recognized whatever its capitals; the rejection
  // further down still carries the text as it was sent.
  portal.ws_close(device.device_id, 4003, "Device WAS Revoked.");
  ASSERT_TRUE(seen->wait_for([&] { return !seen->rejections.empty(); }));
  // Further errors with markers, from two threads at once, start nothing more.
  std::thread other([&] {
    // The answer says whether the text is a refusal, not whether this call was the first to report
    // it, so it stays true after the report is out.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(manager->_report_invalid_authorization("Invalid device token."));
  });
  for (int i = 0; i < 50; ++i) manager->_on_ws_error("Handshake status 401 Unauthorized: Device is not paired.");
  other.join();
  // An ordinary connection error has no marker and must not be taken for a lost pairing, even
  // after one was reported.
  EXPECT_FALSE(manager->_report_invalid_authorization("Connection refused"));
  // The test has not called stop(): the refusal by itself must end the manager's threads.
  ASSERT_TRUE(wait_threads_ended());
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->rejections, std::vector<std::string>{"Device WAS Revoked."});
  EXPECT_EQ(seen->count_logs("Saved device authorization was rejected. Secure reauthorization is starting."), 1u);
  EXPECT_EQ(seen->count_states("Reconnecting"), 0u);
  EXPECT_EQ(seen->count_logs("WebSocket error"), 0u);
  EXPECT_EQ(portal.requests("websocket").size(), 1u);
}

TEST_F(ConnectionManagerSim, RefusedHandshakeWithAMarkerStopsWithoutReconnecting) {
  {
    std::lock_guard lock(config->mutex);
    // Well formed but unknown to the portal, so the refusal comes in the handshake and no session
    // ever opens.
    config->encrypted_device_token = "DEV:" + base64_encode("stale-token");
  }
  make(seams());
  manager->start();
  ASSERT_TRUE(seen->wait_for([&] { return !seen->rejections.empty(); }));
  ASSERT_TRUE(wait_threads_ended());
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->rejections.size(), 1u);
  // The reason must hold both the HTTP status and the portal's own message, because the marker is
  // in the message.
  EXPECT_NE(seen->rejections[0].find("401"), std::string::npos) << seen->rejections[0];
  EXPECT_NE(seen->rejections[0].find(sim::kMsgInvalidToken), std::string::npos) << seen->rejections[0];
  // The refusal ends the loop before its first back-off wait.
  EXPECT_TRUE(seen->waits.empty());
  EXPECT_EQ(seen->count_states("Reconnecting"), 0u);
}

TEST_F(ConnectionManagerSim, StopAnnouncesOfflineAndNothingIsPublishedAfterDisconnected) {
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  manager->stop();
  ASSERT_TRUE(wait_threads_ended());
  const auto offline = portal.requests("offline");
  // Exactly one notification, sent with the device's own authorization.
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].header("Authorization"), device.authorization);
  EXPECT_EQ(keys(offline[0].json()), (std::vector<std::string>{"deviceId", "email", "deviceName", "computerName",
                                                               "appVersion", "helperVersion"}));
  std::lock_guard lock(seen->mu);
  // Checked after the threads have ended, so no late callback can still add a state behind this
  // one.
  EXPECT_EQ(seen->states.back(), std::make_pair(std::string("Disconnected"), std::string("offline")));
  EXPECT_EQ(seen->count_states("Disconnected"), 1u);
  // A close that the stop itself caused must not be logged like a lost connection.
  EXPECT_EQ(seen->count_logs("WebSocket closed"), 0u);
  EXPECT_TRUE(seen->waits.empty());
}

TEST_F(ConnectionManagerSim, StopWithoutAnnouncementAndOfflineFailureIsOnlyLogged) {
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  manager->stop(false);
  EXPECT_TRUE(portal.requests("offline").empty());
  // A second stop with the announcement, the portal refusing it.
  portal.add_fault("offline", Fault::http_status(500, Json{{"ok", false}, {"message", "down"}}));
  // Stopping an already stopped manager is allowed, and this call still tries the announcement
  // that the first one left out.
  manager->stop();
  // The logged text is the message from the portal's HTTP 500 answer; the failure does not come
  // out of stop() as an exception.
  ASSERT_TRUE(seen->wait_log("Offline notification skipped: down"));
}

TEST_F(ConnectionManagerSim, UnpairedConfigurationRunsNothingAndStopSendsNoNotification) {
  {
    std::lock_guard lock(config->mutex);
    config->clear_device_authorization();
  }
  make(seams());
  manager->start();
  manager->stop();
  EXPECT_TRUE(wait_threads_ended());
  // Neither a handshake nor a version check nor an offline notification went out.
  EXPECT_TRUE(portal.requests().empty());
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->states,
            (std::vector<std::pair<std::string, std::string>>{{"Not Paired", "offline"}, {"Disconnected", "offline"}}));
}

TEST_F(ConnectionManagerSim, PresenceChallengesHeartbeatsAndReceipts) {
  auto s = seams();
  s.timings.HEARTBEAT_SECONDS = 0.05;
  make(s);
  manager->start();
  ASSERT_TRUE(wait_online());
  // A nonce of blanks gets no answer. It goes first on purpose: messages are handled in order, so
  // a wrong answer to it would already be in the list when the second one arrives, and the count
  // of 1 would fail.
  portal.send_presence_challenge(device.device_id, "   ");
  portal.send_presence_challenge(device.device_id, "  n-1  ");
  ASSERT_TRUE(portal.wait_for_ws_message("presence_response", 1, 10s));
  ASSERT_TRUE(portal.wait_for_ws_message("ping", 2, 10s));
  const auto responses = sent("presence_response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(keys(responses[0]), (std::vector<std::string>{"type", "nonce", "sentAt"}));
  // The blanks around the nonce are trimmed before it is sent back.
  EXPECT_EQ(responses[0]["nonce"], "n-1");
  EXPECT_EQ(keys(sent("ping").at(0)), (std::vector<std::string>{"type", "sentAt"}));
  portal.ws_send(device.device_id, Json{{"type", "ack_receipt"}, {"commandId", "cmd-12345678-rest"}, {"status", "OK"}});
  // The line shortens the command id to its first eight characters.
  ASSERT_TRUE(seen->wait_log("Command cmd-1234 confirmed by server: OK"));
}

TEST_F(ConnectionManagerSim, HelloWithoutShutdownSecondsFallsBackToTheConfigurationThen1800) {
  // The first hello of the session already comes without the field.
  portal.set_hello_fields(Json{{"shutdownSeconds", nullptr}});
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  // Waiting after each hello ties every published value to one message, so the three can be
  // compared in order.
  ASSERT_TRUE(seen->wait_for([&] { return seen->settings.size() == 1; }));
  portal.ws_send(device.device_id, Json{{"type", "hello"}});
  ASSERT_TRUE(seen->wait_for([&] { return seen->settings.size() == 2; }));
  {
    std::lock_guard lock(config->mutex);
    // With 0 in both the configuration and the next hello, neither counts as a duration and the
    // fixed 1800 is used.
    config->shutdown_seconds = 0;
  }
  portal.ws_send(device.device_id, Json{{"type", "hello"}, {"shutdownSeconds", 0}});
  ASSERT_TRUE(seen->wait_for([&] { return seen->settings.size() == 3; }));
  ASSERT_TRUE(seen->wait_log("Cloudflare session ready. Server v- \u00b7 shutdown timer 1800s"));
  std::lock_guard lock(seen->mu);
  // The first two hellos carry no seconds and take the configuration's 1200; the third finds 0 in
  // both places and gives 1800.
  EXPECT_EQ(seen->settings, (std::vector<long long>{1200, 1200, 1800}));
  EXPECT_EQ(seen->count_logs("Cloudflare session ready. Server v- \u00b7 shutdown timer 1800s"), 1u);
}

TEST_F(ConnectionManagerSim, BadInputGetsItsAnswerOrOneLogLineAndTheSessionStaysUp) {
  make(seams());
  manager->start();
  ASSERT_TRUE(wait_online());
  // One row below expects this same line. If the first inventory's answer were still on its way,
  // it could be counted for that row.
  ASSERT_TRUE(seen->wait_log(INVENTORY_ACK_LOG));
  struct Row {
    const char* name;
    std::string raw;
    std::string log;  // the line it gets; "" for none
  };
  // The expected lines are compared as prefixes, so a row may give just the start of a longer
  // line. The oversized message is twice the limit, 2097152 bytes, and must be refused by its size
  // and not reported as malformed.
  const std::vector<Row> rows = {
      {"not JSON", "hello there", "Ignored malformed WebSocket message."},
      {"JSON array", "[1,2,3]", "Ignored malformed WebSocket message."},
      {"JSON string", "\"hello\"", "Ignored malformed WebSocket message."},
      {"null", "null", "Ignored malformed WebSocket message."},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "Ignored malformed WebSocket message."},
      {"no type", "{}", ""},
      {"type not text", "{\"type\":7}", ""},
      {"unknown type", "{\"type\":\"reboot\"}", ""},
      {"receipt without id", "{\"type\":\"ack_receipt\",\"status\":\"OK\"}",
       "WebSocket error: ack_receipt without commandId"},
      {"seconds not a number", "{\"type\":\"hello\",\"shutdownSeconds\":\"soon\"}",
       "WebSocket error: shutdownSeconds is not a number"},
      {"seconds an object", "{\"type\":\"hello\",\"shutdownSeconds\":{}}",
       "WebSocket error: shutdownSeconds is not a number"},
      // The error quotes the field; a marker in it is no refusal of the device.
      {"seconds quoting a marker", "{\"type\":\"hello\",\"shutdownSeconds\":\"Device is not paired\"}",
       "WebSocket error: shutdownSeconds is not a number: \"Device is not paired\""},
      {"nonce an object", "{\"type\":\"presence_challenge\",\"nonce\":{\"a\":1}}", ""},
      {"complete not a flag", "{\"type\":\"inventory_ack\",\"complete\":\"\"}",
       "Device inventory snapshot sent. Optional details are unavailable"},
      {"huge", std::string(2 * MAX_WS_MESSAGE_BYTES, ' '), "Ignored WebSocket message of 2097152 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = row.log.empty() ? 0 : seen->count_logs(row.log);
    portal.ws_send_raw(device.device_id, row.raw);
    // A challenge behind each message shows that the message was handled
    // and the session is still answering.
    const std::size_t answered = sent("presence_response").size();
    portal.send_presence_challenge(device.device_id, "after-" + std::string(row.name));
    ASSERT_TRUE(portal.wait_for_ws_message("presence_response", answered + 1, 10s));
    if (!row.log.empty()) {
      // Exactly one more line than before, so a message that is reported twice fails as well.
      EXPECT_EQ(seen->count_logs(row.log), before + 1);
    }
  }
  // The row that quotes a marker inside a bad field must not have been taken for a refused
  // pairing.
  EXPECT_FALSE(manager->invalid_authorization_reported);
  EXPECT_TRUE(seen->rejections.empty());
  EXPECT_FALSE(manager->stop_event.is_set());
  // Binary frames are read as strict UTF-8: a valid one is handled like text.
  const std::size_t before_binary = sent("presence_response").size();
  // The bytes FF and FE never occur in UTF-8, so the whole frame counts as malformed although
  // readable JSON follows them.
  portal.ws_send_binary(device.device_id, "\xff\xfe{\"type\":\"presence_challenge\",\"nonce\":\"b-0\"}");
  portal.ws_send_binary(device.device_id, "{\"type\":\"presence_challenge\",\"nonce\":\"b-1\"}");
  ASSERT_TRUE(portal.wait_for_ws_message("presence_response", before_binary + 1, 10s));
  EXPECT_EQ(sent("presence_response").back()["nonce"], "b-1");
  // Five rows of the table, from the plain text to the too deep nesting, plus the binary frame
  // with the invalid bytes.
  EXPECT_EQ(seen->count_logs("Ignored malformed WebSocket message."), 6u);

  // A flood: every message handled, the session still up.
  const std::size_t malformed = seen->count_logs("Ignored malformed WebSocket message.");
  // Odd turns send broken JSON and even turns a valid message, so 3000 messages add 1500 malformed
  // lines.
  for (int i = 0; i < 3000; ++i) portal.ws_send_raw(device.device_id, i % 2 ? "{]" : "{\"type\":\"heartbeat_ack\"}");
  ASSERT_TRUE(seen->wait_log("Ignored malformed WebSocket message.", malformed + 1500));
  EXPECT_EQ(portal.ws_connection_count(device.device_id), 1);
  EXPECT_EQ(portal.requests("websocket").size(), 1u);
  EXPECT_TRUE(manager->_websocket_is_healthy());
}

TEST_F(ConnectionManagerSim, CommandsGoToTheHandlerOnThreadsOfTheirOwn) {
  auto s = seams();
  auto record = seen;
  // Replaces the real handling of a command, so this test covers just how it is passed on and the
  // source it is given.
  s.command_handler = [record](ConnectionManager&, const Json& message, const std::string& source) {
    {
      std::lock_guard lock(record->mu);
      record->logs.push_back("handled " + message.value("commandId", "") + " " + source);
    }
    record->changed();
    // Thrown after the record is made. An exception that left the thread uncaught would end the
    // whole process, so the second command also proves that it is caught.
    throw std::runtime_error("a failing command ends its own thread only");
  };
  make(s);
  manager->start();
  ASSERT_TRUE(wait_online());
  portal.queue_command(device.device_id, "V2_BACK", Json::object(), std::nullopt, "cmd-a");
  ASSERT_TRUE(seen->wait_log("handled cmd-a WEBSOCKET"));
  portal.queue_command(device.device_id, "V2_BACK", Json::object(), std::nullopt, "cmd-b");
  ASSERT_TRUE(seen->wait_log("handled cmd-b WEBSOCKET"));
  EXPECT_EQ(portal.ws_connection_count(device.device_id), 1);
}

// Commands that hang hold up neither the session nor each other, up to the
// bound; one beyond it is dropped with its line, and the threads, once idle,
// do not keep the stopped manager alive.
TEST_F(ConnectionManagerSim, CommandsInProgressAreBoundedAndNeverHoldUpTheSession) {
  // Holds every command until open is set, and keeps the threads they ran on for comparison with
  // the session's thread.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::thread::id> entered;
    std::thread::id websocket;
  };
  auto gate = std::make_shared<Gate>();
  auto s = seams();
  // Used here to learn the session's thread id, since it is called while the hello is handled. The
  // empty optional reports no update.
  s.hello_update_info = [gate](const Json&) {
    std::lock_guard lock(gate->mu);
    gate->websocket = std::this_thread::get_id();
    return std::optional<Json>();
  };
  s.command_handler = [gate](ConnectionManager&, const Json&, const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->entered.push_back(std::this_thread::get_id());
    gate->cv.notify_all();
    // The lock is given up while waiting, so the other commands can enter and be counted. Once
    // open is true, later commands pass straight through.
    gate->cv.wait(lock, [&] { return gate->open; });
  };
  make(s);
  manager->start();
  ASSERT_TRUE(wait_online());
  // The ids run from c100 to c132, one more than the 32 that may run at once, so c132 is the one
  // that finds no room.
  for (int i = 0; i < MAX_COMMAND_THREADS + 1; ++i) {
    portal.queue_command(device.device_id, "V2_BACK", Json::object(), std::nullopt,
                         "c" + std::to_string(100 + i) + "-hanging");
  }
  ASSERT_TRUE(seen->wait_log("Ignored WebSocket command c132-han: too many commands in progress."));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered.size() == MAX_COMMAND_THREADS; }));
    // A command on the session's own thread would block the reading of further messages.
    for (const auto& id : gate->entered) EXPECT_NE(id, gate->websocket);
  }
  const std::size_t answers = sent("presence_response").size();
  portal.send_presence_challenge(device.device_id, "while-busy");
  // The answer comes while all the permitted commands are still blocked, because the gate is
  // opened further down.
  ASSERT_TRUE(portal.wait_for_ws_message("presence_response", answers + 1, 10s));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  portal.queue_command(device.device_id, "V2_BACK", Json::object(), std::nullopt, "c200-after");
  {
    std::unique_lock lock(gate->mu);
    // The former 32 plus the new one: the dropped command never entered, and room is available
    // again after the others return.
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered.size() == MAX_COMMAND_THREADS + 1; }));
  }
  EXPECT_EQ(seen->count_logs("Ignored WebSocket command"), 1u);
  manager->stop(false);
  // The command threads may still exist, but while idle they must hold no reference to the
  // manager.
  EXPECT_TRUE(wait_threads_ended());
}

// The process ends while a command waits in a network call that never
// returns, and while command threads sit idle: none of them is joined.
TEST_F(ConnectionManagerSim, TheProcessEndsWhileACommandWaitsInANetworkCall) {
  // The threadsafe style runs the test binary again for the child instead of going on from a plain
  // fork, which would carry over only the calling thread and not those the fixture already uses.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells where it failed: 2 if it never got online, 3 if the hanging
  // command never reached the silent server, 4 if the quick one never finished. Code 0 means that
  // the process ended with one command still waiting; joining that thread would have blocked the
  // exit.
  EXPECT_EXIT(
      {
        // Left to the end of the process, as the product leaves its threads.
        auto* silent = new test::RawHttpServer([](test::RawConnection& connection) {
          // Reads the request and never answers it, so the command stays in its network call.
          if (connection.read_request()) connection.wait_for_close();
        });
        static std::atomic<bool> quick_done{false};
        auto s = seams();
        s.command_handler = [silent](ConnectionManager& m, const Json& message, const std::string&) {
          if (message.value("commandId", "") == "cmd-hangs") {
            // The hour's timeout is far longer than the test, so the call can't end by itself
            // before the process does.
            m.json_request(silent->url("/never"), "POST", Json::object(), {}, 3600);
          }
          quick_done = true;
        };
        make(s);
        manager->start();
        if (!wait_online()) std::exit(2);
        portal.queue_command(device.device_id, "V2_BACK", Json::object(), std::nullopt, "cmd-hangs");
        for (int i = 0; i < 1000 && silent->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        if (silent->requests().empty()) std::exit(3);
        // Then one that returns at once: its thread waits idle for the next.
        portal.queue_command(device.device_id, "V2_BACK", Json::object(), std::nullopt, "cmd-quick");
        for (int i = 0; i < 1000 && !quick_done; ++i) std::this_thread::sleep_for(10ms);
        std::exit(quick_done ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// The half-hourly check asks the portal the configuration names, as every
// other request does, never the origin built into the program.
TEST_F(ConnectionManagerSim, VersionCheckAsksTheConfiguredPortal) {
  make(seams());
  manager->start();
  // The predicate looks at the portal's requests, not at the record. It is checked at the start,
  // whenever the manager reports something, and once more when the time runs out.
  ASSERT_TRUE(seen->wait_for([&] { return !portal.requests("version").empty(); }));
  manager->stop(false);
  EXPECT_TRUE(wait_threads_ended());
}

TEST_F(ConnectionManagerSim, ThreadsCarryTheirNames) {
  // The list, its mutex and the condition are shared with the callbacks, so a thread that runs
  // late still finds them after the test body has ended.
  auto names = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto noted = std::make_shared<std::condition_variable>();
  auto note = [names, mu, noted](const std::string& role) {
    {
      std::lock_guard lock(*mu);
      names->push_back(role + "=" + platform::current_thread_name());
    }
    noted->notify_all();
  };
  auto s = seams();
  // The two loops are replaced by functions that note the name and return, and so the threads end
  // at once.
  s.version_check_loop = [note](ConnectionManager&) { note("version"); };
  s.fallback_loop = [note](ConnectionManager&) { note("fallback"); };
  s.inventory = [note] {
    note("inventory");
    return Json::object();
  };
  s.hello_update_info = [note](const Json&) {
    note("websocket");
    return std::optional<Json>();
  };
  make(s);
  manager->start();
  // Each thread notes its name when it gets to it; the inventory going out
  // says nothing about when the version and fallback threads ran.
  std::unique_lock lock(*mu);
  // One entry for each of the four roles. The lock is held from here on, so the list can't change
  // while it is sorted and compared.
  ASSERT_TRUE(noted->wait_for(lock, 10s, [&] { return names->size() >= 4; })) << names->size();
  // The threads report in any order; sorting by role makes the comparison independent of it.
  std::sort(names->begin(), names->end());
  // Linux keeps 15 bytes of a name.
  EXPECT_EQ(*names, (std::vector<std::string>{"fallback=Orvo-Fallback", "inventory=Orvo-Inventory",
                                              "version=Orvo-Version-Ch", "websocket=Orvo-WebSocket"}));
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// The manager is never started here. The test sets the link flags and calls the methods itself, so
// no thread of the manager can publish in between.
TEST_F(ConnectionManagerSim, TransportStateTextsAndTheCloseLineFollowTheLinks) {
  struct Row {
    const char* name;
    bool websocket, fallback, connecting;
    std::pair<std::string, std::string> expected;
  };
  // The rows go down in precedence: an open WebSocket wins over the fallback, the fallback over
  // connecting, and the connecting argument matters only when both links are down.
  const std::vector<Row> rows = {
      {"WebSocket up", true, true, true, {"Online \u00b7 WebSocket", "online"}},
      {"fallback only", false, true, true, {"Online \u00b7 HTTP fallback", "fallback"}},
      {"connecting", false, false, true, {"Connecting", "connecting"}},
      {"neither", false, false, false, {"Reconnecting", "connecting"}},
  };
  make(seams());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.websocket ? manager->ws_connected.set() : manager->ws_connected.clear();
    row.fallback ? manager->fallback_online.set() : manager->fallback_online.clear();
    manager->publish_transport_state(row.connecting);
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->states.back(), row.expected);
  }
  // The end of the close line depends on this flag at the moment of the close, so it is set for
  // the first call and cleared for the second.
  manager->fallback_online.set();
  manager->_on_ws_close(1006, "");
  manager->fallback_online.clear();
  manager->_on_ws_close(4000, "server going away");
  // An empty reason leaves the blank after the code in place.
  EXPECT_EQ(seen->count_logs("WebSocket closed (1006 ). HTTP fallback remains active."), 1u);
  EXPECT_EQ(seen->count_logs("WebSocket closed (4000 server going away). reconnecting."), 1u);
}

}  // namespace
}  // namespace orvo
