/*
 * Requests a device approval from the portal, polls until it is granted, and then hands over to
 * the live connection. Network calls and waits run on detached threads that hold an
 * AuthorizationRun of shared objects, reach the application only through its Proxy, and post
 * window work back to it. Start-up, the connection button, the tray's reconnect and a refused
 * token all lead to _begin_auto_authorization or _start_connection, depending on whether the
 * config is paired. bootstrap_in_progress admits one approval worker at a time, and
 * authorization_recovery_in_progress one recovery. The worker's last step clears both.
 */
#include "orvo_leave_back_support/shell/orvo_application.h"

// Pairing this device with an employee account through the portal in the
// browser, and renewing that pairing when the cloud refuses the saved token.

#include <algorithm>
#include <chrono>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/http_client.h"
#include "orvo_leave_back_support/config/app_config.h"
#include "orvo_leave_back_support/config/system_inventory.h"
#include "orvo_leave_back_support/shell/activity_log.h"
#include "orvo_leave_back_support/shell/application_message_box.h"
#include "orvo_leave_back_support/shell/device_authorization.h"
#include "orvo_leave_back_support/shell/main_window.h"
#include "orvo_v2_local/v2_local_controller.h"
#include "platform/secret_store.h"
#include "platform/thread_name.h"

namespace orvo {

namespace {

constexpr const char* kExpired = "Authorization expired. Press Authorize to open the portal again.";

// The approval page as it may be written to the log: should a portal ever put
// the request's secret into the page's address, it does not reach the file.
std::string loggable_url(std::string url, const std::string& secret) {
  // find("") matches at every position, so an empty secret would never let the loop below end.
  if (secret.empty()) return url;
  // The search resumes after the three dots just inserted, so they are never searched again and
  // even a secret made of dots ends the loop. With secret "abc", "?s=abc&t=abc" becomes
  // "?s=...&t=...".
  for (auto at = url.find(secret); at != std::string::npos; at = url.find(secret, at + 3)) {
    url.replace(at, secret.size(), "...");
  }
  return url;
}

}  // namespace

// What a detached worker may touch once the application is gone. The shared pointers keep config,
// log and clock alive for it, and the application itself is reachable only through proxy.
// _connect_when_token_readable fills in just proxy, config, log and timings, so its worker must
// not use the other members.
struct OrvoApplication::AuthorizationRun {
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<AppConfig> config;
  std::shared_ptr<ActivityLog> log;
  JsonRequest json_request;
  std::function<Json()> system_metadata;
  std::shared_ptr<const Clock> clock;
  Timings timings;

  // A gone application counts as an exit.
  bool exit_requested() const {
    // with() skips the lambda when the application is gone, so this starting value is then the
    // answer.
    bool exiting = true;
    proxy->with([&](OrvoApplication& app) { exiting = app.exit_requested; });
    return exiting;
  }
};

// fn runs with the mutex held, so keep it short and post longer work. False means that fn was not
// called.
bool OrvoApplication::Proxy::with(const std::function<void(OrvoApplication&)>& fn) {
  std::lock_guard lock(mutex);
  if (!app) return false;
  fn(*app);
  return true;
}

// force only decides whether a repeated request is logged; it does not start a second worker.
void OrvoApplication::_begin_auto_authorization(bool force) {
  if (update_required) {
    _open_update_download();
    return;
  }
  if (bootstrap_in_progress) {
    if (force) log("Authorization is already waiting for the employee portal.");
    return;
  }
  // Set before the thread starts, so that a second click finds it set. From here on either the
  // worker's final block or the catch below has to clear it, or authorization could not be started
  // again.
  bootstrap_in_progress = true;
  _refresh_connection_button();

  auto run = std::make_shared<AuthorizationRun>();
  run->proxy = proxy_;
  run->config = config;
  run->log = activity_log_;
  run->json_request = options_.json_request ? options_.json_request : HttpClient::as_json_request();
  run->system_metadata = options_.system_metadata ? options_.system_metadata : [] { return system_metadata(); };
  run->clock = clock_;
  run->timings = options_.timings;
  try {
    std::thread([run] {
      platform::name_current_thread("Orvo-Auto-Authorize");
      _auto_authorize(run);
    }).detach();
  } catch (const std::exception& e) {
    bootstrap_in_progress = false;
    // _recover_device_authorization may have set this flag just before calling; with no worker to
    // clear it, later recoveries would be turned away.
    authorization_recovery_in_progress = false;
    log(std::string("Automatic authorization: ") + e.what());
    _refresh_connection_button();
  }
}

// Runs on the worker thread and catches everything, since an exception leaving a detached thread
// would terminate the process. Success, expiry and failed requests all reach the final block that
// clears the flags.
void OrvoApplication::_auto_authorize(const std::shared_ptr<AuthorizationRun>& run) {
  AuthorizationRun& r = *run;
  const std::string origin = PORTAL_URL;
  try {
    r.proxy->with([](OrvoApplication& app) { app.set_state("Opening employee portal", "connecting"); });
    Json body = Json::object();
    {
      std::lock_guard lock(r.config->mutex);
      body["deviceId"] = r.config->device_id;
    }
    const Json inventory = r.system_metadata();
    // The inventory is merged at the top level of the request, beside deviceId; an entry with that
    // same key would replace it.
    for (auto it = inventory.begin(); it != inventory.end(); ++it) body[it.key()] = *it;
    const Json answer =
        r.json_request(origin + "/api/device/bootstrap/start", "POST", body, HttpHeaders{}, HTTP_TIMEOUT_SECONDS);
    const BootstrapStart start = read_bootstrap_start(answer);

    r.log->log("Automatic authorization request created.");
    r.log->log("Opening employee portal. Log in once if the browser is not already logged in.");
    r.proxy->with([&start](OrvoApplication& app) {
      // url and secret are copied into the posted lambda because start belongs to this thread and
      // may be gone when the lambda runs.
      app.post([&app, url = start.approval_url, secret = start.secret] { app.open_approval_page(url, secret); });
    });
    r.proxy->with([](OrvoApplication& app) { app.set_state("Waiting for portal authorization", "connecting"); });

    const double deadline = authorization_deadline(start, r.clock->now(), r.timings);
    const Json poll = {{"requestId", start.request_id}, {"secret", start.secret}};
    bool approved = false;
    // Both conditions are checked before each poll, so an exit is noticed only after the current
    // request and pause have finished. A poll that throws is not repeated: it ends the run through
    // the handlers below.
    while (r.clock->now() < deadline && !r.exit_requested()) {
      const Json status = r.json_request(origin + "/api/device/bootstrap/status", "POST", poll, HttpHeaders{},
                                         r.timings.authorization_status_timeout_seconds);
      if (!approval_granted(status)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(r.timings.authorization_poll_seconds));
        continue;
      }
      const Approval approval = read_approval(status);
      apply_approval(*r.config, approval, PORTAL_URL);
      std::string account;
      std::string device;
      std::int64_t seconds = 0;
      {
        // Copied out under the lock, because the lambdas posted below run later and must not
        // depend on this thread's locals.
        std::lock_guard lock(r.config->mutex);
        account = r.config->account_name;
        device = r.config->device_id;
        seconds = r.config->shutdown_seconds;
      }
      r.proxy->with([&](OrvoApplication& app) {
        app.v2_controller->wake();
        app.post([&app, account] {
          app.account_var = account;
          app.root_->set_account(account);
        });
        app.post([&app, device] {
          app.device_var = device;
          app.root_->set_device(device);
        });
        app.post([&app, seconds] { app.update_shutdown_seconds(seconds); });
      });
      r.log->log("Application authorized automatically for " + approval.email + ".");
      // Posted after the account, device and duration updates, and only once apply_approval has
      // returned without throwing, so a failed approval starts no connection.
      r.proxy->with([](OrvoApplication& app) { app.post([&app] { app._start_connection(); }); });
      approved = true;
      break;
    }
    if (!approved) throw std::runtime_error(kExpired);
  } catch (const std::exception& error) {
    // A refusal that carries update information goes to require_update; any other error shows the
    // window, so that a user who had it hidden learns that approval is needed.
    if (const auto info = update_info_from_exception(error)) {
      r.proxy->with([&](OrvoApplication& app) { app.require_update(*info); });
    } else {
      r.proxy->with([](OrvoApplication& app) { app.set_state("Authorization required", "offline"); });
      r.log->log(std::string("Automatic authorization: ") + error.what());
      r.proxy->with([](OrvoApplication& app) { app.post([&app] { app._show_window(); }); });
    }
  } catch (...) {
    r.proxy->with([](OrvoApplication& app) { app.set_state("Authorization required", "offline"); });
    r.log->log("Automatic authorization: Request failed.");
  }
  r.proxy->with([](OrvoApplication& app) {
    app.bootstrap_in_progress = false;
    app.authorization_recovery_in_progress = false;
    // Posted after the flag is cleared, so this refresh sees the finished state even if an earlier
    // one ran while the flag was still set.
    if (!app.exit_requested) app.post([&app] { app._refresh_connection_button(); });
  });
}

void OrvoApplication::open_approval_page(const std::string& url, const std::string& secret) {
  // A machine without a browser must not leave the user looking at a window
  // that waits silently: the log names the page to open by hand.
  auto by_hand = [log = activity_log_, page = loggable_url(url, secret)](const std::string& error) {
    log->log("The browser could not be opened (" + error +
             "). Open this page in a browser to approve this computer: " + page);
  };
  // by_hand serves twice: it is passed along as the error callback and called below when the
  // result already says that nothing opened. It owns the log and the masked address, so it does
  // not depend on this object. The browser itself gets the unmasked url.
  const auto result = browser_->open_reporting(url, by_hand);
  if (!result.opened) by_hand(result.error);
}

void OrvoApplication::_authorization_rejected(const std::string& /*reason*/) {
  if (exit_requested) return;
  // Repeated rejections are harmless: the first recovery sets authorization_recovery_in_progress,
  // and later ones return at once.
  post([this] { _recover_device_authorization(true); });
}

void OrvoApplication::_confirm_reauthorize() {
  if (update_required || bootstrap_in_progress) return;
  const std::string question =
      "Reauthorize this Windows device?\n\nAttendance records and any active shutdown timer will be preserved. The "
      "employee portal will open to approve a fresh device token.";
  // The state may have changed while the question was open; _recover_device_authorization checks
  // the flags again.
  if (ask_yes_no(question)) _recover_device_authorization(false);
}

void OrvoApplication::_recover_device_authorization(bool automatic) {
  if (exit_requested || update_required || authorization_recovery_in_progress) return;
  if (bootstrap_in_progress) {
    log("Device authorization is already being refreshed.");
    return;
  }
  authorization_recovery_in_progress = true;
  // The old manager is stopped, without an offline announcement, before the credentials it works
  // with are cleared.
  _drop_connection();

  std::string device;
  {
    // Clearing and saving share one lock, so no other holder of this mutex sees the config between
    // the two steps.
    std::lock_guard lock(config->mutex);
    config->clear_device_authorization();
    try {
      config->save();
    } catch (const std::exception& e) {
      // The credentials are gone from memory either way; the new approval
      // saves the file whole.
      log(std::string("Configuration could not be saved: ") + e.what());
    }
    device = config->device_id;
  }
  account_var = "Waiting for authorization";
  device_var = device;
  root_->set_account(account_var);
  root_->set_device(device_var);
  set_state("Authorization required", "offline");
  log(std::string("Device authorization is being refreshed ") + (automatic ? "automatically" : "manually") +
      ". Attendance records, device ID, and shutdown timer state were preserved.");
  _refresh_connection_button();
  _begin_auto_authorization(true);
}

}  // namespace orvo

namespace orvo {

// --- Start-up: a paired device connects, an unpaired one is authorized.

void OrvoApplication::_start_runtime_after_version_check() {
  if (update_required || exit_requested) return;
  bool paired = false;
  try {
    paired = config->paired();
  } catch (...) {
  }
  // If paired() threw, paired is still false and the device goes through authorization.
  if (paired) {
    _connect_when_token_readable();
  } else {
    _begin_auto_authorization(false);
  }
}

void OrvoApplication::_connect_when_token_readable() {
  auto run = std::make_shared<AuthorizationRun>();
  run->proxy = proxy_;
  run->config = config;
  run->log = activity_log_;
  run->timings = options_.timings;
  auto wait_and_connect = [run] {
    platform::name_current_thread("Orvo-Token-Wait");
    // At login the secret store often starts after this program, or is
    // still locked. That costs nothing: the pairing and the protected token
    // stay as they are, and the read is simply tried again. Only the cloud's
    // rejection of the token clears credentials.
    double wait = run->timings.token_read_retry_first_seconds;
    bool waited = false;
    while (!run->exit_requested()) {
      try {
        (void)run->config->device_token();
        break;
      } catch (const platform::SecretStoreError& e) {
        // Logged and shown once per wait, not at each retry.
        if (!waited) {
          run->log->log(std::string("The device token cannot be read yet: ") + e.what() +
                        " The pairing is kept; reading it again automatically.");
          run->proxy->with([](OrvoApplication& app) { app.set_state("Waiting for the keyring", "connecting"); });
        }
        waited = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        wait = std::min(wait * 2, run->timings.token_read_retry_cap_seconds);
      } catch (const std::exception&) {
        // A stored form this system cannot read is no store that is late;
        // the connection reports it.
        break;
      }
    }
    if (run->exit_requested()) return;
    if (waited) run->log->log("The keyring answers; connecting.");
    run->proxy->with([](OrvoApplication& app) {
      app.post([&app] {
        // A recovery or a block meanwhile has decided otherwise.
        if (app.exit_requested || app.update_required || !app.config->paired()) return;
        app._start_connection();
      });
    });
  };
  try {
    std::thread(wait_and_connect).detach();
  } catch (const std::exception& e) {
    log(std::string("The device token could not be read: ") + e.what());
  }
}

// Unlike the connection button, this does not disconnect a running connection: _start_connection
// stops the old manager and replaces it.
void OrvoApplication::_restart_or_authorize() {
  if (config->paired()) {
    log("Manual reconnect requested.");
    _start_connection();
  } else {
    _begin_auto_authorization(true);
  }
}

// The order of the tests matters: a required update comes before everything else, and a running
// connection is stopped before pairing is considered. connection_running means that a manager was
// started, not that the cloud has answered.
void OrvoApplication::_connection_button_action() {
  if (update_required) {
    _open_update_download();
  } else if (connection_running) {
    _disconnect_connection();
  } else if (config->paired()) {
    _start_connection();
  } else {
    _begin_auto_authorization(true);
  }
}

// _start_connection, _disconnect_connection and _drop_connection are in
// orvo_application_connection.cpp.

}  // namespace orvo
