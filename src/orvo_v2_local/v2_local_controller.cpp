#include "orvo_v2_local/v2_local_controller.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/shutdown_durations.h"
#include "orvo_v2_local/iso_time.h"
#include "orvo_v2_local/safety_helpers.h"
#include "orvo_v2_local/v2_local_controller_state.h"
#include "platform/thread_name.h"

namespace orvo {

using safety::is_safety_active;
using safety::present_text;
using safety::trim;
using safety::upper;

namespace {

constexpr const char* kThreadName = "Orvo-v2-Safety";

void start_detached_thread(std::function<void()> body) {
  std::thread thread([body = std::move(body)] {
    platform::name_current_thread(kThreadName);
    body();
  });
  thread.detach();
}

double random_unit_draw() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string strip_trailing_slashes(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

LocalResponse refusal(int status, const std::string& message, const char* code = nullptr) {
  LocalResponse r{status, Json::object()};
  r.body["ok"] = false;
  if (code) r.body["code"] = code;
  r.body["message"] = message;
  return r;
}

// The answer for an action kept locally while the cloud has not settled it.
// The timer mode goes in only when given, before the message, where callers
// expect it.
LocalResponse local_accepted(const std::string& action_id, const TimerRecord& timer, std::int64_t configured_seconds,
                             double now, const std::string& timer_mode, const std::string& message,
                             const std::string& local_action) {
  LocalResponse r{200, Json::object()};
  r.body["ok"] = true;
  r.body["status"] = "LOCAL_ACCEPTED";
  r.body["localAccepted"] = true;
  r.body["localQueued"] = true;
  r.body["actionId"] = action_id;
  r.body["sessionId"] = timer.session_id;
  r.body["leaveStartedAt"] = utc_iso(timer.started_epoch != 0 ? timer.started_epoch : now);
  r.body["shutdownDueAt"] = utc_iso(timer.deadline_epoch != 0 ? timer.deadline_epoch : now);
  r.body["shutdownSeconds"] = timer.duration_seconds != 0 ? timer.duration_seconds : configured_seconds;
  if (!timer_mode.empty()) r.body["timerMode"] = timer_mode;
  r.body["message"] = message;
  r.body["localAction"] = local_action;
  return r;
}

}  // namespace

V2LocalController::State::State(UiPost root_, const std::filesystem::path& journal_path,
                                std::shared_ptr<AppConfig> config_, std::string app_version_, std::string cloud_origin_,
                                LogFn log_, JsonRequest json_request_, RunShutdown run_shutdown_,
                                ShutdownStateCallback shutdown_state_, std::shared_ptr<OverlayInterface> overlay_,
                                Seams seams)
    : root(std::move(root_)),
      config(std::move(config_)),
      app_version(std::move(app_version_)),
      cloud_origin(strip_trailing_slashes(std::move(cloud_origin_))),
      log(std::move(log_)),
      json_request(std::move(json_request_)),
      run_shutdown(std::move(run_shutdown_)),
      shutdown_state(std::move(shutdown_state_)),
      overlay(std::move(overlay_)),
      sounds(seams.sounds ? std::move(seams.sounds) : platform::system_sounds()),
      clock(seams.clock ? std::move(seams.clock) : system_clock()),
      timings(seams.timings),
      random_unit(seams.random_unit ? std::move(seams.random_unit) : random_unit_draw),
      sleep(seams.sleep ? std::move(seams.sleep)
                        : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }),
      start_thread(seams.start_thread ? std::move(seams.start_thread) : start_detached_thread),
      store(journal_path, clock) {}

V2LocalController::V2LocalController(UiPost root, std::filesystem::path journal_path, std::shared_ptr<AppConfig> config,
                                     std::string app_version, std::string cloud_origin, LogFn log,
                                     JsonRequest json_request, RunShutdown run_shutdown,
                                     ShutdownStateCallback shutdown_state, std::shared_ptr<OverlayInterface> overlay,
                                     Seams seams)
    : state_(std::make_shared<State>(std::move(root), journal_path, std::move(config), std::move(app_version),
                                     std::move(cloud_origin), std::move(log), std::move(json_request),
                                     std::move(run_shutdown), std::move(shutdown_state), std::move(overlay),
                                     std::move(seams))),
      owner_(true),
      store(state_->store) {
  if (!state_->config) throw std::invalid_argument("V2LocalController needs a configuration record.");
  if (state_->overlay) {
    // A weak link: the overlay outlives nothing of ours and must not keep the
    // state alive in a cycle.
    state_->overlay->set_emergency_callback([weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) V2LocalController(std::move(state), false)._emergency_from_overlay();
    });
  }
}

V2LocalController::V2LocalController(std::shared_ptr<State> state, bool owner)
    : state_(std::move(state)), owner_(owner), store(state_->store) {}

ActionJournal& V2LocalController::_journal() {
  return state_->store;
}

V2LocalController::~V2LocalController() {
  // Only the application's handle asks the thread to end; the thread's own
  // handle going away must not stop a thread started after it.
  if (owner_) stop();
}

// --- thread control ---------------------------------------------------------

bool V2LocalController::paired() const {
  try {
    if (!state_->config) return false;
    std::lock_guard lock(state_->config->mutex);
    return state_->config->paired();
  } catch (...) {
    // Asked on every pass and before every request; a device whose pairing
    // cannot be read counts as unpaired, which sends nothing to the cloud and
    // so can never arm a shutdown.
    return false;
  }
}

void V2LocalController::start() {
  const std::shared_ptr<State> state = state_;
  state->stop_event.clear();
  {
    std::lock_guard lock(state->thread_mutex);
    if (!state->thread_running) {
      state->thread_running = true;
      try {
        state->start_thread([state] { V2LocalController(state, false)._loop(); });
      } catch (...) {
        state->thread_running = false;
        throw;
      }
    }
  }
  wake();
}

void V2LocalController::stop() {
  state_->stop_event.set();
  state_->wake_event.set();
}

void V2LocalController::wake() {
  state_->wake_event.set();
}

bool V2LocalController::thread_running() const {
  std::lock_guard lock(state_->thread_mutex);
  return state_->thread_running;
}

void V2LocalController::_loop() {
  State& s = *state_;
  for (;;) {
    while (!s.stop_event.is_set()) {
      double wait = s.timings.SYNC_IDLE_SECONDS;
      try {
        wait = _loop_once();
      } catch (const std::exception& error) {
        _log(std::string("v2 safety loop: ") + error.what());
      } catch (...) {
        _log("v2 safety loop: unknown error");
      }
      s.wake_event.wait_for(wait);
      s.wake_event.clear();
    }
    std::lock_guard lock(s.thread_mutex);
    // A start() after the stop request cleared it again: carry on rather than
    // leave the controller without a thread.
    if (!s.stop_event.is_set()) continue;
    s.thread_running = false;
    return;
  }
}

double V2LocalController::last_recovery_attempt() const {
  return state_->last_recovery_attempt;
}
double V2LocalController::last_timer_verify() const {
  return state_->last_timer_verify;
}
const std::string& V2LocalController::last_alert_key() const {
  return state_->last_alert_key;
}

bool V2LocalController::_take_wake() {
  const bool pending = state_->wake_event.is_set();
  state_->wake_event.clear();
  return pending;
}

// --- device request ---------------------------------------------------------

std::string V2LocalController::auth_header() const {
  std::string device_id;
  {
    std::lock_guard lock(state_->config->mutex);
    device_id = state_->config->device_id;
  }
  // Unprotected outside our hold of the configuration lock: the secret store
  // may be another process.
  return "Device " + device_id + "." + state_->config->device_token();
}

Json V2LocalController::_device_request(const std::string& path, const std::string& method,
                                        const std::optional<Json>& body, std::optional<double> timeout_seconds) {
  if (!paired()) throw std::runtime_error("Orvo Attendance device authorization is not ready.");
  std::string device_id;
  {
    std::lock_guard lock(state_->config->mutex);
    device_id = state_->config->device_id;
  }
  Json sent = body && body->is_object() ? *body : Json::object();
  if (!sent.contains("deviceId")) sent["deviceId"] = device_id;
  if (!sent.contains("appVersion")) sent["appVersion"] = state_->app_version;

  const HttpHeaders headers{{"Authorization", auth_header()}, {"x-device-version", state_->app_version}};
  const bool is_get = upper(method) == "GET";
  return state_->json_request(state_->cloud_origin + path, method, is_get ? std::nullopt : std::optional<Json>(sent),
                              headers, timeout_seconds.value_or(state_->timings.device_request_timeout_seconds));
}

std::string V2LocalController::_request_id(const std::string& prefix) const {
  std::random_device device;
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const unsigned value = device();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = prefix + "-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

// --- acceptance -------------------------------------------------------------

LocalResponse V2LocalController::accept_browser_action(const std::string& action, const Json& payload,
                                                       bool wait_for_cloud) {
  const std::string kind = upper(action);
  if (kind != "LEAVE" && kind != "BACK") return refusal(400, "Unsupported local attendance action.");
  if (!paired()) {
    return refusal(409, "Orvo Attendance is not authorized yet. Keep the application open and complete authorization.",
                   "APPLICATION_NOT_AUTHORIZED");
  }
  std::lock_guard lock(state_->action_lock);
  if (kind == "LEAVE") return _accept_leave(payload, wait_for_cloud, "BROWSER");
  return _accept_back(payload, false);
}

LocalResponse V2LocalController::_accept_leave(const Json& payload, bool wait_for_cloud,
                                               const std::string& timer_mode) {
  std::lock_guard lock(state_->action_lock);
  State& s = *state_;
  const std::string reason = present_text(payload, "reasonId");
  if (reason.empty()) return refusal(400, "Select a Leave reason before leaving.");

  std::string action_id = present_text(payload, "requestId");
  if (action_id.empty()) action_id = present_text(payload, "actionId");
  if (action_id.empty()) action_id = _request_id("leave");
  std::string captured_at = present_text(payload, "clientRequestedAt");
  if (captured_at.empty()) captured_at = present_text(payload, "capturedAt");
  if (captured_at.empty()) captured_at = utc_iso(_now());
  std::string language = present_text(payload, "language");
  if (language.empty()) language = "en";

  // Before the conflict checks: a repeated request is always answered from the
  // journal, whatever the timer does now.
  if (const auto existing = s.store.get_action(action_id)) {
    return _action_response(*existing, "Leave is already saved locally and synchronizing automatically.");
  }

  std::int64_t configured_seconds = 0;
  bool manual_timer_armed = false;
  {
    std::lock_guard config_lock(s.config->mutex);
    configured_seconds = s.config->shutdown_seconds;
    manual_timer_armed =
        s.config->shutdown_session_id == MANUAL_TIMER_SESSION && s.config->shutdown_deadline_epoch > _now();
  }

  const TimerRecord current = s.store.timer();
  // A Leave the recovery took over from the cloud's attendance state before
  // its own command came has no action in the journal: the timer is its only
  // record here. Its command finds it there and never begins it a second time.
  if (current.leave_action_id == action_id) {
    LocalResponse known =
        local_accepted(action_id, current, configured_seconds, _now(), "",
                       is_counting_state(current.state) ? "Leave is already counting down on this computer."
                                                        : "Leave has already ended on this computer.",
                       "LEAVE");
    known.body["localQueued"] = false;
    return known;
  }
  if (is_counting_state(current.state)) {
    return refusal(409, "A Leave countdown is already active. Press Back before starting another Leave.",
                   "ACTIVE_LEAVE_EXISTS");
  }
  if (manual_timer_armed) {
    return refusal(409, "Cancel the manual app auto-shutdown timer before starting a web Leave popup countdown.",
                   "MANUAL_TIMER_ACTIVE");
  }

  const std::string mode = timer_mode == "WEB_POPUP" ? "WEB_POPUP" : "BROWSER";
  Json stored_payload = payload.is_object() ? payload : Json::object();
  stored_payload["timerMode"] = mode;

  // A "WEB_POPUP" Leave brings its own length; a browser Leave uses the
  // configured one. Whatever does not convert falls back to the configuration.
  const long long fallback_seconds = configured_seconds != 0 ? configured_seconds : DEFAULT_MANUAL_SHUTDOWN_SECONDS;
  Json source;
  if (mode == "WEB_POPUP") {
    if (payload.is_object() && payload.contains("shutdownSeconds")) source = payload["shutdownSeconds"];
  } else {
    source = configured_seconds;
  }
  const long long seconds =
      safety::is_present(source) ? safety::whole_seconds(source).value_or(fallback_seconds) : fallback_seconds;
  const long long duration = clamp_shutdown_seconds(seconds);

  // The countdown runs from the captured instant, and its start and deadline
  // go back out as ISO text (in this answer and in every post of the action).
  // An instant that text cannot hold would fail every one of those after the
  // Leave was journaled, so it is refused before anything is written.
  const double started = parse_iso(captured_at, std::nullopt, *s.clock);
  if (!safety::iso_writable(started) || !safety::iso_writable(started + static_cast<double>(duration))) {
    return refusal(400, "The time of this Leave lies outside the dates Orvo Attendance can record.",
                   "INVALID_CAPTURED_AT");
  }

  // One transaction: a failure leaves no Leave behind that would still be
  // posted while the caller hears that it failed.
  s.store.add_leave_and_begin_timer(action_id, reason, captured_at, language, stored_payload, duration);
  _log("v2 Leave " + safety::id8(action_id) + " saved locally; " +
       (mode == "WEB_POPUP" ? "web popup" : "local browser") + " countdown and safe cloud synchronization started.");

  if (!thread_running()) {
    try {
      start();
    } catch (const std::exception& error) {
      s.store.mark_leave_failed(action_id);
      return refusal(500, std::string("Orvo Attendance could not start its protected countdown: ") + error.what(),
                     "LOCAL_SAFETY_LOOP_FAILED");
    }
  }
  wake();

  const TimerRecord timer = s.store.timer();
  _post_show(timer, safety::remaining_seconds(timer.deadline_epoch, _now()), "normal");

  if (wait_for_cloud) {
    return _wait_action_response(action_id, s.timings.leave_cloud_wait_seconds,
                                 "Leave saved safely. Countdown started and cloud synchronization continues "
                                 "automatically.",
                                 "LEAVE");
  }
  return local_accepted(action_id, timer, configured_seconds, _now(), mode,
                        mode == "WEB_POPUP" ? "Leave started. Web popup shutdown countdown is active."
                                            : "Leave started. Auto shutdown countdown is active.",
                        "LEAVE");
}

LocalResponse V2LocalController::_wait_action_response(const std::string& action_id, double timeout_seconds,
                                                       const std::string& pending_message,
                                                       const std::string& local_action) {
  State& s = *state_;
  const double deadline = _now() + timeout_seconds;
  while (_now() < deadline) {
    const auto action = s.store.get_action(action_id);
    if (action && is_settled(action->status)) {
      return _action_response(*action, pending_message);
    }
    s.sleep(s.timings.action_poll_seconds);
  }
  const TimerRecord timer = s.store.timer();
  std::int64_t configured_seconds = 0;
  {
    std::lock_guard lock(s.config->mutex);
    configured_seconds = s.config->shutdown_seconds;
  }
  return local_accepted(action_id, timer, configured_seconds, _now(), "", pending_message, local_action);
}

LocalResponse V2LocalController::_action_response(const ActionRecord& action, const std::string& pending_message) {
  LocalResponse r{200, Json::object()};
  switch (action.status) {
    case ActionStatus::Completed: {
      r.body["ok"] = true;
      r.body["status"] = "COMPLETED";
      r.body["localAccepted"] = true;
      const Json reply = safety::parse_object(action.result_json);  // must outlive the loop below
      for (const auto& [key, value] : reply.items()) r.body[key] = value;
      return r;
    }
    case ActionStatus::Failed:
      r.status = 409;
      r.body["ok"] = false;
      r.body["status"] = "FAILED";
      r.body["message"] = action.last_error && !action.last_error->empty() ? *action.last_error
                                                                           : std::string("Attendance action failed.");
      return r;
    case ActionStatus::Pending:
    case ActionStatus::Retry:
      break;
  }
  r.body["ok"] = true;
  r.body["status"] = "LOCAL_ACCEPTED";
  r.body["localAccepted"] = true;
  r.body["localQueued"] = true;
  r.body["actionId"] = action.action_id;
  r.body["message"] = pending_message;
  return r;
}

LocalResponse V2LocalController::_accept_back(const Json& payload, bool emergency) {
  std::lock_guard lock(state_->action_lock);
  try {
    return _accept_back_steps(payload, emergency);
  } catch (...) {
    // The Back could not be journaled (a full disk, a damaged file): the
    // caller hears of it, but the user's Back must still stop this
    // computer's shutdown. The timer may be unreadable too, so the abort is
    // run as if a shutdown were armed; aborting none is harmless.
    try {
      TimerRecord unknown;
      unknown.final_armed = true;
      _cancel_local_shutdown(unknown);
    } catch (...) {
      // The command and the configuration step ran before the journal step
      // that failed again here; the display still learns the shutdown is gone.
      if (state_->shutdown_state) {
        try {
          state_->shutdown_state(false, 0);
        } catch (...) {
          // A display update only; the journal's failure is what the caller
          // must hear, and it is rethrown below.
        }
      }
    }
    throw;
  }
}

LocalResponse V2LocalController::_accept_back_steps(const Json& payload, bool emergency) {
  State& s = *state_;
  const TimerRecord timer = s.store.timer();

  std::string action_id = present_text(payload, "requestId");
  if (action_id.empty()) action_id = present_text(payload, "actionId");
  if (action_id.empty()) action_id = _request_id("back");
  std::string captured_at = present_text(payload, "clientRequestedAt");
  if (captured_at.empty()) captured_at = present_text(payload, "capturedAt");
  if (captured_at.empty()) captured_at = utc_iso(_now());
  std::string language = present_text(payload, "language");
  if (language.empty()) language = timer.language;
  if (language.empty()) language = "en";
  std::string session = present_text(payload, "sessionId");
  if (session.empty()) session = trim(timer.session_id);
  std::string leave_action_id = present_text(payload, "leaveActionId");
  if (leave_action_id.empty()) leave_action_id = trim(timer.leave_action_id);

  if (const auto existing = s.store.get_action(action_id)) {
    // A repeated Back still aborts whatever shutdown is armed now, but leaves
    // the timer and the overlay to the Back already stored.
    _cancel_local_shutdown(timer);
    return _action_response(*existing, "Back is already saved locally and synchronizing automatically.");
  }

  Json stored_payload = payload.is_object() ? payload : Json::object();
  stored_payload["emergency"] = emergency;
  s.store.add_action(action_id, "BACK", session, leave_action_id, "", captured_at, language, stored_payload);
  s.store.begin_back(action_id, session);
  _cancel_local_shutdown(timer);
  _post_hide();
  _log("v2 Back " + safety::id8(action_id) + " saved locally; countdown and Orvo shutdown cancelled immediately.");
  wake();

  LocalResponse r{200, Json::object()};
  r.body["ok"] = true;
  r.body["status"] = "LOCAL_ACCEPTED";
  r.body["localAccepted"] = true;
  r.body["localQueued"] = true;
  r.body["actionId"] = action_id;
  r.body["sessionId"] = session;
  r.body["message"] =
      "Back saved safely. Automatic shutdown is cancelled and D1 synchronization continues automatically.";
  r.body["shutdownCancelledLocally"] = true;
  r.body["attendanceStatus"] = "ON_SHIFT";
  return r;
}

OutcomeTriple V2LocalController::accept_cloud_command(const std::string& action, const Json& payload) {
  const std::string kind = upper(action);
  const Json body = payload.is_object() ? payload : Json::object();
  LocalResponse response;
  if (kind == "LEAVE") {
    std::lock_guard lock(state_->action_lock);
    response = _accept_leave(body, false, "WEB_POPUP");
  } else if (kind == "BACK") {
    response = accept_browser_action("BACK", body);
  } else {
    return {false, "UNSUPPORTED", "Unsupported v2 cloud action: " + kind};
  }
  const bool ok = response.status == 200 && safety::json_true(response.body, "ok");
  const bool leave = kind == "LEAVE";
  std::string message = safety::json_text(response.body, "message");
  if (message.empty()) message = leave ? "Leave command processed." : "Back command processed.";
  const char* code =
      leave ? (ok ? "V2_LEAVE_ACCEPTED" : "V2_LEAVE_REJECTED") : (ok ? "V2_BACK_ACCEPTED" : "V2_BACK_REJECTED");
  return {ok, code, message};
}

OutcomeTriple V2LocalController::cancel_from_cloud(const std::string& session_id) {
  std::lock_guard lock(state_->action_lock);
  const TimerRecord timer = store.timer();
  const std::string requested = trim(session_id);
  const std::string current = trim(timer.session_id);
  if (!requested.empty() && !current.empty() && requested != current) {
    return {true, "STALE_V2_CANCEL_IGNORED", "Ignored cancellation for an older Leave session."};
  }
  if (!is_safety_active(timer)) return {true, "V2_SAFETY_ALREADY_CLEAR", "No active Orvo countdown was found."};
  _cancel_local_shutdown(timer);
  _journal().set_timer_closed();
  _post_hide();
  wake();
  return {true, "V2_SAFETY_CANCELLED", "Orvo countdown and automatic shutdown were cancelled."};
}

bool V2LocalController::emergency_back(bool confirm, bool notify) {
  const TimerRecord timer = store.timer();
  if (!is_safety_active(timer)) return false;
  const std::string language = timer.language.empty() ? std::string("en") : timer.language;
  // Asked before the action lock is taken: a modal question may stay open for
  // minutes and must not hold up the safety thread's arming or a cloud Back.
  if (confirm && !(state_->overlay && state_->overlay->confirm_emergency(language))) return false;

  LocalResponse response;
  {
    std::lock_guard lock(state_->action_lock);
    Json payload = Json::object();
    payload["requestId"] = _request_id("emergency-back");
    payload["sessionId"] = timer.session_id;
    payload["leaveActionId"] = timer.leave_action_id;
    payload["capturedAt"] = utc_iso(_now());
    payload["language"] = language;
    response = _accept_back(payload, true);
  }
  if (notify && response.status == 200 && state_->overlay) {
    auto overlay = state_->overlay;
    if (state_->root) state_->root([overlay, language] { overlay->notify_back_saved(language); });
  }
  return response.status == 200 && safety::json_true(response.body, "ok");
}

void V2LocalController::_emergency_from_overlay() {
  // Runs inside the UI toolkit's event handler, where an escaping exception
  // would end the whole application and with it the countdown's protection.
  try {
    emergency_back(true, true);
  } catch (const std::exception& error) {
    _log(std::string("Emergency Back could not be saved: ") + error.what());
  } catch (...) {
    _log("Emergency Back could not be saved: unknown error");
  }
}

bool V2LocalController::has_active_safety_state() {
  return is_safety_active(store.timer());
}

void V2LocalController::_cancel_local_shutdown(const std::optional<TimerRecord>& given) {
  State& s = *state_;
  const TimerRecord timer = given ? *given : s.store.timer();
  bool owner_recorded = false;
  {
    std::lock_guard lock(s.config->mutex);
    owner_recorded = !trim(s.config->shutdown_session_id).empty();
  }
  if (timer.final_armed || owner_recorded) _abort_windows_shutdown();
  {
    std::lock_guard lock(s.config->mutex);
    s.config->shutdown_session_id.clear();
    s.config->shutdown_deadline_epoch = 0;
    try {
      s.config->save();
    } catch (...) {
      // The fields are cleared in memory; the next save writes them.
    }
  }
  s.store.set_final_armed(false, 0);
  if (s.shutdown_state) {
    try {
      s.shutdown_state(false, 0);
    } catch (...) {
      // A display update; the cancellation itself has happened.
    }
  }
}

// --- small shared pieces ----------------------------------------------------

void V2LocalController::_abort_windows_shutdown() {
  try {
    const ShutdownRunResult result = state_->run_shutdown({"shutdown", "/a"});
    std::string message = result.message();
    if (message.empty()) message = std::to_string(result.exit_code);
    _log("Local Orvo shutdown cancellation: " + message);
  } catch (const std::exception& error) {
    _log(std::string("Local Orvo shutdown cancellation returned: ") + error.what());
  } catch (...) {
    _log("Local Orvo shutdown cancellation returned: unknown error");
  }
}

void V2LocalController::_post_show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) {
  if (!state_->root || !state_->overlay) return;
  auto overlay = state_->overlay;
  std::lock_guard<std::mutex> guard(state_->overlay_post_lock);
  state_->overlay_hide_posted = false;
  state_->root([overlay, timer, remaining_seconds, phase] { overlay->show(timer, remaining_seconds, phase); });
}

void V2LocalController::_post_hide() {
  if (!state_->root || !state_->overlay) return;
  auto overlay = state_->overlay;
  std::lock_guard<std::mutex> guard(state_->overlay_post_lock);
  if (state_->overlay_hide_posted) return;
  state_->overlay_hide_posted = true;
  state_->root([overlay] { overlay->hide(); });
}

void V2LocalController::_log(const std::string& line) const {
  if (!state_->log) return;
  try {
    state_->log(line);
  } catch (...) {
    // A log line never stops the safety work.
  }
}

double V2LocalController::_now() const {
  return state_->clock->now();
}

}  // namespace orvo
