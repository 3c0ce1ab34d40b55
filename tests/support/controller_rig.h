#pragma once

// A safety controller wired to fakes: a manual clock, a scripted cloud, a
// recording shutdown runner, overlay and sounds, a journal and a paired
// configuration in a fresh temporary folder. Overlay posts run at once.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "support/controller_internals.h"
#include "support/fake_clock.h"
#include "support/fake_cloud.h"
#include "support/fake_overlay.h"
#include "support/fake_shutdown.h"
#include "support/fake_sounds.h"

namespace orvo::test {

inline constexpr const char* kControllerOrigin = "https://portal.test";
inline constexpr const char* kStatePath = "/api/device/attendance-state";
inline constexpr const char* kVerifyPrefix = "/api/device/attendance-state?sessionId=";
inline constexpr const char* kActionPath = "/api/device/attendance-action";

class ControllerRig {
 public:
  explicit ControllerRig(bool paired = true) {
    std::random_device rd;
    // Every journal commit is synced to disk; a memory-backed folder keeps the
    // many small journals of a test program quick.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    dir = base / ("orvo-controller-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    config = std::make_shared<AppConfig>(dir / "config.json");
    config->device_id = "device-1";
    if (paired) pair();
    timings = Timings{};
  }

  ~ControllerRig() {
    controller.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void pair() {
    std::lock_guard lock(config->mutex);
    config->email = "ana@example.com";
    config->encrypted_device_token = "DEV:dG9r";  // "tok"
    config->ws_url = "wss://portal.test/api/device/ws";
  }
  void unpair() {
    std::lock_guard lock(config->mutex);
    config->encrypted_device_token.clear();
  }

  // The internal operations, driven one at a time.
  ControllerInternals internals() { return ControllerInternals(c()); }
  ActionJournal& journal() { return internals().journal(); }

  V2LocalController& c() {
    if (!controller) build();
    return *controller;
  }

  void build() {
    V2LocalController::Seams seams;
    seams.sounds = sounds;
    seams.clock = clock;
    seams.timings = timings;
    seams.random_unit = [this] { return jitter.load(); };
    seams.sleep = [this](double s) {
      clock->advance(s);
      if (on_sleep) on_sleep();
    };
    if (!product_thread)
      seams.start_thread = [this](std::function<void()> body) {
        ++thread_starts;
        if (!thread_start_error.empty()) throw std::runtime_error(thread_start_error);
        if (real_thread) {
          // The rig must outlive the thread: tests wait for threads_ended.
          std::thread([this, body = std::move(body)] {
            body();
            ++threads_ended;
          }).detach();
        }
      };
    controller = std::make_unique<V2LocalController>(
        [](std::function<void()> fn) { fn(); }, journal_file(), config, "2.1.5", std::string(kControllerOrigin) + "//",
        [this](const std::string& line) { add_log(line); }, cloud.request(), shutdown.runner(),
        [this](bool active, long long seconds) { add_state(active, seconds); }, overlay, std::move(seams));
  }

  // --- observations
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : logs()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::pair<bool, long long>> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  void clear_observations() {
    {
      std::lock_guard lock(mutex_);
      logs_.clear();
      states_.clear();
    }
    overlay->clear();
    shutdown.clear();
    cloud.clear_calls();
    sounds->clear();
  }
  TimerRecord timer() { return c().store.timer(); }

  // --- arrangements through the journal
  // A cloud-confirmed ACTIVE Leave with `seconds_left` to its deadline.
  std::string make_active(const std::string& session = "sess-1", double seconds_left = 1800,
                          const std::string& leave_id = "leave-active-1") {
    ActionJournal& store = internals().journal();
    const double now = clock->now();
    store.add_action(leave_id, "LEAVE", "", "", "reason-1", utc_iso(now), "en");
    store.complete_action(leave_id, Json{{"ok", true}, {"sessionId", session}});
    store.begin_leave_timer(leave_id, "reason-1", utc_iso(now), 1800, "en");
    store.confirm_leave_timer(leave_id, Json{{"sessionId", session}, {"shutdownDueAt", utc_iso(now + seconds_left)}});
    return leave_id;
  }
  // The final flag and the configuration fields as a successful arming leaves them.
  void mark_armed(double final_deadline) {
    journal().set_final_armed(true, final_deadline);
    std::lock_guard lock(config->mutex);
    config->shutdown_session_id = timer().session_id;
    config->shutdown_deadline_epoch = final_deadline;
  }
  void confirm_verifications(const std::string& session) {
    cloud.reply(kVerifyPrefix, Json{{"ok", true}, {"active", true}, {"sessionId", session}});
  }

  // Puts a folder where the journal file was, so every journal operation
  // fails until restore_journal().
  void break_journal() {
    c();
    std::filesystem::rename(journal_file(), dir / "journal-aside.db");
    std::filesystem::create_directory(journal_file());
  }
  void restore_journal() {
    std::filesystem::remove(journal_file());
    std::filesystem::rename(dir / "journal-aside.db", journal_file());
  }
  std::filesystem::path journal_file() const { return dir / "journal" / "v2_action_journal.db"; }

  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  std::shared_ptr<FakeSounds> sounds = std::make_shared<FakeSounds>();
  FakeCloud cloud{kControllerOrigin};
  FakeShutdown shutdown;
  Timings timings;
  std::atomic<double> jitter{0.5};
  std::function<void()> on_sleep;
  std::atomic<int> thread_starts{0};
  std::atomic<int> threads_ended{0};
  std::string thread_start_error;
  bool real_thread = false;
  // The controller's own thread start (named, detached) instead of the rig's.
  bool product_thread = false;
  std::unique_ptr<V2LocalController> controller;

 private:
  void add_log(const std::string& line) {
    std::lock_guard lock(mutex_);
    logs_.push_back(line);
  }
  void add_state(bool active, long long seconds) {
    std::lock_guard lock(mutex_);
    states_.emplace_back(active, seconds);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> logs_;
  std::vector<std::pair<bool, long long>> states_;
};

}  // namespace orvo::test
