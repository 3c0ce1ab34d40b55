/*
 * Builds a connection manager whose callbacks write what they are told into one shared, locked
 * record that tests wait on. A test may pair with the simulator, replace the V2 handlers and
 * adjust the result of seams(), and then hands that to make(), which creates the manager. The
 * callbacks hold the record by shared pointer and never touch the fixture, so a thread that ends
 * late still writes to live memory. Teardown stops the manager first, then the simulator, and
 * deletes the folder last.
 */
#pragma once

// A connection manager for the command, fallback and shutdown timer tests:
// a real configuration file in a fresh folder, a recording shutdown runner,
// a manual clock, recording callbacks and, where a test needs it, the portal
// simulator over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/cloud/connection_manager.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "portal_sim.h"
#include "support/fake_clock.h"
#include "support/fake_shutdown.h"

namespace orvo::test {

using namespace std::chrono_literals;

// What the manager told the application; shared with its threads, which may
// outlive the test's own objects by a moment.
struct Told {
  // Recursive because wait_log's condition runs with this lock held and calls count_logs, which
  // takes it again; a plain mutex would deadlock there. Such a lock in turn needs
  // condition_variable_any.
  std::recursive_mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<std::pair<bool, long long>> shutdown_states;
  std::vector<long long> settings;
  std::vector<Json> updates;
  std::vector<std::string> rejections;
  std::vector<double> fallback_waits;
  std::vector<std::pair<std::string, Json>> v2_actions;
  std::vector<std::string> v2_cancels;

  // The change runs under the lock, so a waiting test never sees it half made; waiters are woken
  // after the lock is released.
  template <typename F>
  void record(F change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
  // The condition is evaluated with the lock held and may read the fields directly. Only record()
  // wakes it, so it should depend on what is recorded here. Returns false if it still does not
  // hold at the timeout.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, done);
  }
  std::size_t count_logs(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    // Searching backwards from position 0 can match only at the start: prefix "ab" counts "abc"
    // but not "xab".
    for (const auto& line : logs) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The count is a total over the whole record, so waiting for a second matching line takes a
  // count of 2, even if the first was already seen.
  bool wait_log(const std::string& prefix, std::size_t count = 1, std::chrono::milliseconds timeout = 15s) {
    return wait_for([&] { return count_logs(prefix) >= count; }, timeout);
  }
  std::size_t count_states(const std::string& text) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& s : states) n += s.first == text ? 1 : 0;
    return n;
  }
  std::vector<std::string> log_copy() {
    std::lock_guard lock(mu);
    return logs;
  }
};

// Polls a condition that no callback announces (a counter of a seam).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The deadline is checked only after a failed try, so the condition is tried at least once,
    // even with a zero timeout.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class CommandRig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("orvo-command-test-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    config = std::make_shared<AppConfig>(folder / "config.json");
  }

  void TearDown() override {
    if (manager) {
      manager->stop(false);
      // Another owner of the manager, such as a running callback's thread, keeps the use count
      // above 1. Waits up to 1500 × 10 ms = 15 s for it to let go before the simulator and folder
      // disappear.
      for (int i = 0; i < 1500 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    }
    if (portal) portal->stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // A simulator and a device paired with it in the configuration.
  void pair_with_portal() {
    portal = std::make_unique<sim::PortalSimulator>();
    portal->start();
    device = portal->add_device(sim::DeviceSpec{"dev-cmd", "token-c", "ana@example.com", "Ana", 900});
    // These values are set in memory only; reloaded() does not see them until something saves the
    // configuration.
    std::lock_guard lock(config->mutex);
    config->portal_url = portal->origin();
    config->device_id = device.device_id;
    config->email = device.email;
    config->encrypted_device_token = "DEV:" + base64_encode(device.token);
    config->ws_url = portal->ws_url();
    config->fallback_command_url = portal->fallback_command_url();
    config->fallback_ack_url = portal->fallback_ack_url();
    config->shutdown_seconds = 1200;
  }

  // Short product intervals; the fallback's waits recorded and kept short.
  ConnectionManager::Seams seams() {
    ConnectionManager::Seams s;
    s.clock = clock;
    s.timings.ws_ping_interval_seconds = 0.05;
    s.timings.ws_pong_timeout_seconds = 2;
    s.timings.HEARTBEAT_SECONDS = 3600;
    s.computer_name = [] { return std::string("TEST-PC"); };
    s.inventory = [] { return Json{{"cpuName", "Test CPU"}, {"ramGb", 16}}; };
    s.run_shutdown = shutdown.runner();
    s.reconnect_wait = [](const Event& stop, double) { return stop.wait_for(0.02); };
    auto record = told;
    // Records the wait that was asked for, not the one made: a request for 30 seconds stores 30
    // and waits about 20 ms.
    s.fallback_wait = [record](const Event& stop, double seconds) {
      record->record([&] { record->fallback_waits.push_back(seconds); });
      return stop.wait_for(0.02);
    };
    return s;
  }

  // The handlers are copied here, so a test must replace them before this call; later assignments
  // do not reach the manager.
  void make(ConnectionManager::Seams s) {
    auto record = told;
    auto v2_action = v2_action_handler;
    auto v2_cancel = v2_cancel_handler;
    manager = std::make_shared<ConnectionManager>(
        config, [record](const std::string& line) { record->record([&] { record->logs.push_back(line); }); },
        [record](const std::string& text, const std::string& mode) {
          record->record([&] { record->states.emplace_back(text, mode); });
        },
        [record](bool active, long long seconds) {
          record->record([&] { record->shutdown_states.emplace_back(active, seconds); });
        },
        [record](long long seconds) { record->record([&] { record->settings.push_back(seconds); }); },
        [record](const Json& info) { record->record([&] { record->updates.push_back(info); }); },
        [record](const std::string& reason) { record->record([&] { record->rejections.push_back(reason); }); },
        [record, v2_action](const std::string& action, const Json& payload) {
          // The record's lock is released before the handler runs, so a handler that blocks does
          // not hold up other callbacks or a waiting test.
          record->record([&] { record->v2_actions.emplace_back(action, payload); });
          return v2_action(action, payload);
        },
        [record, v2_cancel](const std::string& session_id) {
          record->record([&] { record->v2_cancels.push_back(session_id); });
          return v2_cancel(session_id);
        },
        std::move(s));
  }

  // A Windows timer as the mirror in config.json records it.
  void record_timer(const std::string& session, double deadline) {
    std::lock_guard lock(config->mutex);
    config->shutdown_session_id = session;
    config->shutdown_deadline_epoch = deadline;
    config->save();
  }

  // The configuration as a fresh process would read it.
  std::shared_ptr<AppConfig> reloaded() { return AppConfig::load(config->config_path()); }

  std::filesystem::path folder;
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Told> told = std::make_shared<Told>();
  FakeShutdown shutdown;
  std::unique_ptr<sim::PortalSimulator> portal;
  sim::DeviceInfo device;
  // Declared after the simulator, clock and shutdown runner, so it is destroyed before them.
  std::shared_ptr<ConnectionManager> manager;
  ConnectionManager::V2ActionHandler v2_action_handler = [](const std::string& action, const Json&) {
    return OutcomeTriple{true, "V2_" + action + "_ACCEPTED", action == "LEAVE" ? "Leave saved." : "Back saved."};
  };
  ConnectionManager::V2CancelHandler v2_cancel_handler = [](const std::string&) {
    return OutcomeTriple{true, "V2_SAFETY_ALREADY_CLEAR", "No active Orvo countdown was found."};
  };
};

}  // namespace orvo::test
