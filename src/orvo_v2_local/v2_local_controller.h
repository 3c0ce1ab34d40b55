#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/json.h"
#include "orvo_leave_back_support/shutdown/shutdown_types.h"
#include "orvo_leave_back_support/timings.h"
#include "orvo_v2_local/action_journal.h"
#include "orvo_v2_local/clock.h"
#include "orvo_v2_local/journal_records.h"
#include "orvo_v2_local/overlay_interface.h"
#include "orvo_v2_local/safety_types.h"
#include "platform/sounds.h"

namespace orvo {

class AppConfig;
namespace test {
class ControllerInternals;
}

// The safety controller: the one object through which the application starts,
// ends and inspects a protected Leave. Acceptance writes the journal first and
// answers at once; the safety thread ("Orvo-v2-Safety") then synchronises
// every action with the cloud, supervises the countdown and arms the final
// Windows shutdown only for a Leave the cloud has just confirmed.
//
// The safety thread is detached and never joined. It shares ownership of the
// controller's state, so destroying the controller (or leaving the process)
// while the thread sits in a network call is safe; the destructor only asks
// the thread to stop, and the thread ends once its current pass is over.
// Until then that pass may still call the callbacks it was given (log,
// json_request, run_shutdown, shutdown_state, root): they must not refer to
// anything that dies with the controller's owner (hold such things through a
// shared_ptr in the callback).
//
// Lock order: the action lock, then the journal's lock or the configuration
// lock (never both, each for one operation). Neither of the last two is held
// across a network request or a run of the shutdown command.
class V2LocalController {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Seams the product leaves at their defaults.
  struct Seams {
    std::shared_ptr<platform::Sounds> sounds;  // empty: platform::system_sounds()
    std::shared_ptr<const Clock> clock;        // empty: system_clock()
    Timings timings;
    // A uniform draw from [0, 1] for the retry jitter; empty: a random device.
    std::function<double()> random_unit;
    // Blocks the caller for the given seconds; empty: a real sleep.
    std::function<void(double)> sleep;
    // Runs the given body on a new detached background thread, or throws;
    // empty: a std::thread named "Orvo-v2-Safety".
    std::function<void(std::function<void()>)> start_thread;
  };

  // `root` queues overlay changes on the UI thread. Opens (and creates) the
  // journal at `journal_path`; a journal that cannot be opened fails the
  // construction. Trailing "/" characters of `cloud_origin` are dropped. The
  // thread is not started here.
  V2LocalController(UiPost root, std::filesystem::path journal_path, std::shared_ptr<AppConfig> config,
                    std::string app_version, std::string cloud_origin, LogFn log, JsonRequest json_request,
                    RunShutdown run_shutdown, ShutdownStateCallback shutdown_state,
                    std::shared_ptr<OverlayInterface> overlay, Seams seams = {});
  ~V2LocalController();

  V2LocalController(const V2LocalController&) = delete;
  V2LocalController& operator=(const V2LocalController&) = delete;

 private:
  struct State;
  V2LocalController(std::shared_ptr<State> state, bool owner);

  std::shared_ptr<State> state_;
  bool owner_ = true;

 public:
  // The journal, for reading: the application reads the timer record through
  // it. Only the controller writes it (tests through their friend below).
  const ActionJournal& store;

  // --- thread control
  bool paired() const;
  // Clears the stop request and starts the safety thread unless it runs; then
  // wakes it. Throws when a thread cannot be started.
  void start();
  // The loop ends at its next check; the thread is never joined.
  void stop();
  void wake();
  bool thread_running() const;

  // --- acceptance (any thread; journal failures reach the caller)
  LocalResponse accept_browser_action(const std::string& action, const Json& payload, bool wait_for_cloud = true);
  OutcomeTriple accept_cloud_command(const std::string& action, const Json& payload);
  OutcomeTriple cancel_from_cloud(const std::string& session_id = "");
  // The overlay's Emergency Back; runs on the UI thread (it may ask the user).
  bool emergency_back(bool confirm = true, bool notify = true);
  bool has_active_safety_state();

  std::string auth_header() const;

 private:
  // Tests drive the internal operations below one at a time through this one
  // friend (tests/support/controller_internals.h); nothing else reaches them.
  friend class test::ControllerInternals;

  // --- internal operations
  ActionJournal& _journal();
  Json _device_request(const std::string& path, const std::string& method = "GET",
                       const std::optional<Json>& body = std::nullopt, std::optional<double> timeout_seconds = {});
  std::string _request_id(const std::string& prefix) const;
  // Both under the action lock only.
  LocalResponse _accept_leave(const Json& payload, bool wait_for_cloud = true,
                              const std::string& timer_mode = "BROWSER");
  LocalResponse _accept_back(const Json& payload, bool emergency = false);
  LocalResponse _action_response(const ActionRecord& action, const std::string& pending_message);
  LocalResponse _wait_action_response(const std::string& action_id, double timeout_seconds,
                                      const std::string& pending_message, const std::string& local_action);
  void _emergency_from_overlay();
  // Never fails because of the shutdown command or the configuration save.
  void _cancel_local_shutdown(const std::optional<TimerRecord>& timer = std::nullopt);

  // The body of the safety thread: passes until the stop event is set.
  void _loop();
  // One pass of the loop; gives the seconds to wait before the next one.
  double _loop_once();
  void _recover_from_cloud();
  void _sync_action(const ActionRecord& action);

  void _tick_timer();
  void _arm_final_shutdown(const TimerRecord& verified);
  void _alert(const TimerRecord& timer, long long remaining_seconds, bool final_armed);

  // The safety thread's own time stamps and alert key.
  double last_recovery_attempt() const;
  double last_timer_verify() const;
  const std::string& last_alert_key() const;
  // Whether a wake was pending (the loop's next wait would have ended at
  // once); clears it, as the end of that wait does.
  bool _take_wake();

  // The verification of one Leave session: true when the cloud reports
  // exactly this session as active. Throws on a failed request.
  bool _verify_session(const TimerRecord& timer, double timeout_seconds);
  LocalResponse _accept_back_steps(const Json& payload, bool emergency);
  // The attendance-action request of one action into `body`; false when the
  // action was rescheduled instead (a Back waiting for its Leave).
  bool _build_action_body(const ActionRecord& action, Json& body);
  // Runs "shutdown /a" and logs its result; never fails.
  void _abort_windows_shutdown();
  void _post_show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase);
  void _post_hide();
  void _log(const std::string& line) const;
  double _now() const;
};

}  // namespace orvo
