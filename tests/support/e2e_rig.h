#pragma once

// A safety controller against the portal simulator over loopback: the real
// JSON request operation, a real journal file, a paired configuration with a
// "DEV:" token (no keyring), a manual clock, and as the Windows shutdown timer
// either the real shutdown runner driving orvo-shutdown in simulation mode or
// an in-process recording timer that answers as Windows does.
//
// Every verification, every run of the shutdown command and every report of
// the shutdown state goes into one ordered trail, so that a test can check
// what happened in which order across threads.
//
// The loop is never started on a thread of its own: tests move the clock and
// run single passes with pass().

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/base64.h"
#include "orvo_leave_back_support/shutdown/shutdown_runner.h"
#include "orvo_v2_local/clock.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "portal_sim.h"
#include "support/controller_internals.h"
#include "support/fake_clock.h"
#include "support/fake_overlay.h"
#include "support/fake_sounds.h"

namespace orvo::test {

// ---------------------------------------------------------------- the trail

struct TrailEvent {
  std::uint64_t seq = 0;
  // "verify"     a verification request ended; result "confirm", "deny" or "fail"
  // "arm"        "shutdown /s /t N" ran; result: N
  // "abort"      "shutdown /a" ran
  // "state_off"  the shutdown-state callback reported (false, 0)
  // "state_on"   the shutdown-state callback reported (true, N); result: N
  // anything else: a mark a test wrote itself
  std::string kind;
  std::string session;  // verify: the session asked; arm: the timer's session when it ran
  std::string result;
  int exit_code = 0;  // arm and abort
  std::thread::id thread;
  bool windows_armed = false;  // the Windows timer just after the event
};

class Trail {
 public:
  // `windows_armed` is asked under the trail's lock, so an event and the
  // timer state it reports form one step.
  std::uint64_t add(std::string kind, std::string session, std::string result,
                    const std::function<bool()>& windows_armed, int exit_code = 0) {
    std::lock_guard lock(mutex_);
    TrailEvent e;
    e.seq = ++seq_;
    e.kind = std::move(kind);
    e.session = std::move(session);
    e.result = std::move(result);
    e.exit_code = exit_code;
    e.thread = std::this_thread::get_id();
    e.windows_armed = windows_armed ? windows_armed() : false;
    events_.push_back(std::move(e));
    return seq_;
  }
  // Runs `step` and records its event as one step under the trail's lock.
  template <class Step>
  auto locked(Step&& step) {
    std::lock_guard lock(mutex_);
    return step();
  }
  std::vector<TrailEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::recursive_mutex mutex_;
  std::uint64_t seq_ = 0;
  std::vector<TrailEvent> events_;
};

// ---------------------------------------------------------------- orvo-shutdown in simulation mode

// Points the shutdown runner at orvo-shutdown in simulation mode, once per
// process and before any thread runs (the environment is read by every run).
// Gives the path of the state file. Refuses to go on without simulation mode:
// the real runner must never reach the real power-off.
inline std::filesystem::path use_simulated_shutdown(const std::string& orvo_shutdown_program) {
  static std::once_flag once;
  static std::filesystem::path state_file;
  std::call_once(once, [&] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orvo-e2e-shutdown-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    state_file = dir / "windows-timer.json";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(state_file.parent_path(), ignored);
    });
    ::setenv(SHUTDOWN_PROGRAM_VARIABLE, orvo_shutdown_program.c_str(), 1);
    ::setenv("ORVO_SHUTDOWN_SIMULATION_STATE", state_file.string().c_str(), 1);
  });
  const char* program = std::getenv(SHUTDOWN_PROGRAM_VARIABLE);
  const char* state = std::getenv("ORVO_SHUTDOWN_SIMULATION_STATE");
  if (program == nullptr || orvo_shutdown_program != program || state == nullptr || state_file != state)
    throw std::runtime_error("the shutdown runner is not in simulation mode");
  return state_file;
}

// The simulated Windows timer as orvo-shutdown keeps it; an idle state when
// the file does not exist.
inline Json read_shutdown_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json{{"scheduled", false}, {"invocations", Json::array()}, {"fired", Json::array()}};
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos)
    return Json{{"scheduled", false}, {"invocations", Json::array()}, {"fired", Json::array()}};
  return Json::parse(text.str());
}

// The product's intervals and throttles, with every real wait of a request
// to the simulator cut short: passes are run one by one by the test, so only
// the request time-outs would cost real time.
inline Timings e2e_short_timings() {
  Timings t;
  t.attendance_state_timeout_seconds = 3;
  t.attendance_action_timeout_seconds = 3;
  t.verify_timeout_seconds = 3;
  t.final_verify_timeout_seconds = 3;
  t.device_request_timeout_seconds = 3;
  t.shutdown_run_timeout_seconds = 10;
  return t;
}

// ---------------------------------------------------------------- the rig

class E2eRig {
 public:
  enum class Shutdown {
    Real,       // shutdown_runner() -> orvo-shutdown in simulation mode
    Recording,  // an in-process timer with Windows' answers (1190, 1116)
  };

  struct Options {
    Shutdown shutdown = Shutdown::Real;
    std::string orvo_shutdown_program;  // needed for Shutdown::Real
    Timings timings = e2e_short_timings();
    double jitter = 0.5;  // the retry back-off's uniform draw
    bool sim_log = false;
  };

  static Timings short_timings() { return e2e_short_timings(); }

  E2eRig() : E2eRig(Options{}) {}
  explicit E2eRig(Options options) : options_(std::move(options)) {
    if (options_.shutdown == Shutdown::Real) {
      shutdown_state_file_ = use_simulated_shutdown(options_.orvo_shutdown_program);
      std::error_code ignored;
      std::filesystem::remove(shutdown_state_file_, ignored);
    }
    std::random_device rd;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    dir = base / ("orvo-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);

    sim::SimOptions so;
    so.threads = 2;
    if (options_.sim_log) so.log = [this](const std::string& line) { add_log("[sim] " + line); };
    sim = std::make_unique<sim::PortalSimulator>(so);
    sim->start();
    device = sim->add_device(sim::DeviceSpec{"dev-e2e", "e2e-token-1", "ana@example.com", "Ana", 1800});

    // The clock starts at the real time: the simulator stamps what it makes
    // itself (portal Leaves, sessions) with the real time.
    clock->set(SystemClock().now());

    config = std::make_shared<AppConfig>(dir / "config.json");
    {
      std::lock_guard lock(config->mutex);
      config->device_id = device.device_id;
      config->email = device.email;
      config->encrypted_device_token = "DEV:" + base64_encode(device.token);
      config->ws_url = sim->ws_url();
      config->fallback_command_url = sim->fallback_command_url();
      config->fallback_ack_url = sim->fallback_ack_url();
    }
    jitter = options_.jitter;
    build();
  }

  ~E2eRig() {
    controller.reset();
    if (sim) sim->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  E2eRig(const E2eRig&) = delete;
  E2eRig& operator=(const E2eRig&) = delete;

  V2LocalController& c() { return *controller; }
  ControllerInternals internals() { return ControllerInternals(*controller); }

  // A new controller on the same journal file, as after a restart of the
  // application; with `reload_config` the configuration is read back from its
  // file as a new process would.
  void rebuild(bool reload_config = false) {
    controller.reset();
    if (reload_config) config = AppConfig::load(dir / "config.json");
    build();
  }

  // One pass of the safety loop at the clock's present time.
  double pass() { return internals()._loop_once(); }
  // Moves the clock, then runs one pass.
  double pass_after(double seconds) {
    clock->advance(seconds);
    return pass();
  }

  // --- the cloud's side
  // A Leave made in the portal: the V2_LEAVE command's payload as the cloud
  // sends it (the session opens in the cloud at once, unless !open_now).
  Json portal_leave_payload(int shutdown_seconds, bool open_now = true, std::string* session_id = nullptr) {
    sim::LeaveSpec spec;
    spec.shutdown_seconds = shutdown_seconds;
    spec.open_now = open_now;
    const sim::LeaveResult r = sim->portal_leave(device.device_id, spec);
    if (session_id) *session_id = r.session_id;
    return command_payload(r.command_id);
  }
  // A Back made in the portal: the session closes in the cloud at once; the
  // V2_BACK command's payload.
  Json portal_back_payload() { return command_payload(sim->portal_back(device.device_id)); }
  Json command_payload(const std::string& command_id) const {
    for (const auto& cmd : sim->commands())
      if (cmd.command_id == command_id) return cmd.payload;
    throw std::runtime_error("no command " + command_id);
  }
  // A V2_LEAVE payload in the cloud's form, captured at the manual clock's
  // time (the session opens when the device posts it).
  Json leave_payload_now(int shutdown_seconds, const std::string& request_id) const {
    const std::string now = utc_iso(clock->now());
    return Json{{"requestId", request_id},
                {"actionId", request_id},
                {"reasonId", "BREAK"},
                {"language", "en"},
                {"shutdownSeconds", shutdown_seconds},
                {"clientRequestedAt", now},
                {"capturedAt", now}};
  }

  // --- the Windows timer
  bool windows_armed() const {
    if (options_.shutdown == Shutdown::Recording) return recorded_armed_;
    return read_shutdown_state(shutdown_state_file_).value("scheduled", false);
  }
  Json shutdown_state() const { return read_shutdown_state(shutdown_state_file_); }
  const std::filesystem::path& shutdown_state_file() const { return shutdown_state_file_; }
  // Recording timer only: the seconds of the pending shutdown.
  long long recorded_seconds() const { return recorded_seconds_; }
  // The shutdown command's runs as "/s N" and "/a", with " -> {exit code}"
  // where it is not 0.
  std::vector<std::string> shutdown_summary() const {
    std::vector<std::string> out;
    for (const auto& e : trail.events()) {
      std::string run;
      if (e.kind == "arm") run = "/s " + e.result;
      if (e.kind == "abort") run = "/a";
      if (run.empty()) continue;
      if (e.exit_code != 0) run += " -> " + std::to_string(e.exit_code);
      out.push_back(run);
    }
    return out;
  }

  // --- the activity log
  std::vector<std::string> logs() const {
    std::lock_guard lock(log_mutex_);
    return logs_;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : logs())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string log_text() const {
    std::string out;
    for (const auto& line : logs()) out += line + "\n";
    return out;
  }
  std::vector<std::pair<bool, long long>> states() const {
    std::lock_guard lock(log_mutex_);
    return states_;
  }

  // Called on the requesting thread before and after every request to the
  // simulator (URL; the outcome "confirm", "deny", "fail" or "ok").
  std::function<void(const std::string& url)> before_request;
  std::function<void(const std::string& url, const std::string& outcome)> after_request;
  // Called on the calling thread just before the shutdown command runs, with
  // the controller's action lock held (never block it on another acceptance).
  std::function<void(const std::vector<std::string>& args)> before_shutdown;

  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  std::shared_ptr<FakeSounds> sounds = std::make_shared<FakeSounds>();
  std::unique_ptr<sim::PortalSimulator> sim;
  sim::DeviceInfo device;
  Trail trail;
  std::atomic<double> jitter{0.5};
  std::unique_ptr<V2LocalController> controller;

  std::filesystem::path journal_file() const { return dir / "journal" / "v2_action_journal.db"; }

 private:
  void build() {
    V2LocalController::Seams seams;
    seams.sounds = sounds;
    seams.clock = clock;
    seams.timings = options_.timings;
    seams.random_unit = [this] { return jitter.load(); };
    seams.sleep = [this](double s) { clock->advance(s); };
    // The test runs the passes itself.
    seams.start_thread = [](std::function<void()>) {};
    controller = std::make_unique<V2LocalController>(
        [](std::function<void()> fn) { fn(); }, journal_file(), config, "2.1.5", sim->origin() + "/",
        [this](const std::string& line) { add_log(line); }, recording_request(), recording_runner(),
        [this](bool active, long long seconds) {
          {
            std::lock_guard lock(log_mutex_);
            states_.emplace_back(active, seconds);
          }
          trail.add(active ? "state_on" : "state_off", "", std::to_string(seconds), armed_probe());
        },
        overlay, std::move(seams));
  }

  std::function<bool()> armed_probe() const {
    return [this] { return windows_armed(); };
  }

  JsonRequest recording_request() {
    JsonRequest real = HttpClient::as_json_request();
    return [this, real](const std::string& url, const std::string& method, const std::optional<Json>& body,
                        const HttpHeaders& headers, double timeout) -> Json {
      if (before_request) before_request(url);
      static const std::string verify_marker = "/api/device/attendance-state?sessionId=";
      const auto at = url.find(verify_marker);
      const std::string asked = at == std::string::npos ? "" : url.substr(at + verify_marker.size());
      Json answer;
      try {
        answer = real(url, method, body, headers, timeout);
      } catch (...) {
        if (at != std::string::npos) trail.add("verify", asked, "fail", armed_probe());
        if (after_request) after_request(url, "fail");
        throw;
      }
      std::string outcome = "ok";
      if (at != std::string::npos) {
        const auto ok = answer.find("ok");
        const auto active = answer.find("active");
        const auto session = answer.find("sessionId");
        const bool ok_true = ok != answer.end() && ok->is_boolean() && ok->get<bool>();
        const bool confirms = ok_true && active != answer.end() && active->is_boolean() && active->get<bool>() &&
                              session != answer.end() && session->is_string() && session->get<std::string>() == asked;
        outcome = !ok_true ? "fail" : confirms ? "confirm" : "deny";
        trail.add("verify", asked, outcome, armed_probe());
      }
      if (after_request) after_request(url, outcome);
      return answer;
    };
  }

  RunShutdown recording_runner() {
    RunShutdown real = options_.shutdown == Shutdown::Real ? shutdown_runner(options_.timings) : RunShutdown{};
    return [this, real](const std::vector<std::string>& args) -> ShutdownRunResult {
      if (before_shutdown) before_shutdown(args);
      const bool arm = args.size() >= 4 && args[1] == "/s";
      // The session the arming is for: the action lock is held, so the
      // record cannot change under this read.
      const std::string session = arm ? controller->store.timer().session_id : std::string();
      if (real) {
        ShutdownRunResult result = real(args);
        trail.add(arm ? "arm" : "abort", session, arm ? args[3] : "", armed_probe(), result.exit_code);
        return result;
      }
      return trail.locked([&] {
        ShutdownRunResult result;
        if (arm) {
          if (recorded_armed_) {
            result.exit_code = 1190;
            result.stderr_text = "A system shutdown has already been scheduled.(1190)\n";
          } else {
            recorded_armed_ = true;
            recorded_seconds_ = std::stoll(args[3]);
          }
          trail.add("arm", session, args[3], armed_probe(), result.exit_code);
        } else {
          if (recorded_armed_) {
            recorded_armed_ = false;
            recorded_seconds_ = 0;
          } else {
            result.exit_code = 1116;
            result.stderr_text = "Unable to abort the system shutdown because no shutdown was in progress.(1116)\n";
          }
          trail.add("abort", "", "", armed_probe(), result.exit_code);
        }
        return result;
      });
    };
  }

  void add_log(const std::string& line) {
    std::lock_guard lock(log_mutex_);
    logs_.push_back(line);
  }

  Options options_;
  std::filesystem::path shutdown_state_file_;
  std::atomic<bool> recorded_armed_{false};
  std::atomic<long long> recorded_seconds_{0};
  mutable std::mutex log_mutex_;
  std::vector<std::string> logs_;
  std::vector<std::pair<bool, long long>> states_;
};

}  // namespace orvo::test
